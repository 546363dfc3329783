#pragma once
/// Field tables: a record is declared once, as its name and one entry per
/// field in declaration order (key, member, and what the field takes when it
/// is absent), and that one table drives reading from an object or from an
/// array of the values, writing, and defaults.
///
///   constexpr auto table = record::record<geometry::ViewSpec>("ViewSpec",
///       record::required("crop", &geometry::ViewSpec::crop),
///       record::defaulted("finish", &geometry::ViewSpec::finish, record::as_initialised),
///       record::embed(&geometry::ViewSpec::geometry, view_geometry),  // a group's five fields
///       record::defaulted("dust", &geometry::ViewSpec::dust));        // absent: empty
///
/// A struct that several records carry as one member (a field group) is
/// declared as a `group` of its fields, with the keys and absences of one
/// wire form, and placed among a record's fields with `embed`: its fields
/// then count, read and write as the record's own, at that place.
///
/// Reading an object visits its keys in the source's order (ascending byte
/// order for a parsed value, document order for a text): unknown keys are
/// skipped, a value of the wrong type ends the reading at once, and only
/// after the last key are absent fields resolved in declaration order (the
/// first absent required one is "missing field `{}`"). Reading an array
/// takes the values in declaration order; an array that stops before a field
/// without a default is "invalid length {n}, expected struct {Name} with
/// {count} elements".
///
/// Included by the source files that define a record's hooks; headers only
/// need record/fwd.hpp.

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "record/json.hpp"
#include "util/try.hpp"

namespace app_lib::record {

/// What a field takes when it is absent.
enum class Absence : std::uint8_t {
  required,           ///< an error in both forms
  defaulted,          ///< its default in both forms
  none_in_object,     ///< an optional field: none when its key is missing, required in the array form
};

/// A default made by value-initialising the member: 0, false, empty, none.
struct ValueInit {};

/// A default taken from the member's initialiser in the struct declaration,
/// so that the value is written once.
struct AsInitialised {};
inline constexpr AsInitialised as_initialised{};

template <class C, class M, class D, bool OmitDefault>
struct Field {
  using Record = C;
  using Member = M;
  static constexpr bool omit = OmitDefault;

  std::string_view key;
  M C::*member;
  Absence absence;
  D provider;

  /// Leaves the key out of written text when the value equals its default.
  [[nodiscard]] constexpr Field<C, M, D, true> omit_when_default() const { return {key, member, absence, provider}; }

  [[nodiscard]] M& get(C& owner) const { return owner.*member; }
  [[nodiscard]] const M& get(const C& owner) const { return owner.*member; }

  [[nodiscard]] M make_default() const {
    if constexpr (std::is_same_v<D, ValueInit>) {
      return M{};
    } else if constexpr (std::is_same_v<D, AsInitialised>) {
      static const C initialised{};
      return initialised.*member;
    } else {
      return M(provider());
    }
  }
};

template <class C, class M>
constexpr Field<C, M, ValueInit, false> required(std::string_view key, M C::*member) {
  return {key, member, Absence::required, {}};
}

/// A field whose absent value is the value-initialised member.
template <class C, class M>
constexpr Field<C, M, ValueInit, false> defaulted(std::string_view key, M C::*member) {
  return {key, member, Absence::defaulted, {}};
}

/// A field whose absent value comes from `provider()`, or from the member's
/// initialiser when the provider is `as_initialised`.
template <class C, class M, class D>
constexpr Field<C, M, D, false> defaulted(std::string_view key, M C::*member, D provider) {
  return {key, member, Absence::defaulted, provider};
}

/// An optional field that is none when its key is missing from an object,
/// but must be given (as null or a value) in the array form.
template <class C, class M>
constexpr Field<C, std::optional<M>, ValueInit, false> none_in_object(std::string_view key,
                                                                      std::optional<M> C::*member) {
  return {key, member, Absence::none_in_object, {}};
}

/// The fields of a field group G, in the order, with the keys and the
/// absences of one wire form.
template <class G, class... F>
struct Group {
  std::tuple<F...> fields;
};

template <class G, class... F>
constexpr Group<G, F...> group(F... fields) {
  static_assert((std::is_same_v<typename F::Record, G> && ...), "every field must belong to the group");
  return {std::tuple<F...>{fields...}};
}

/// A field F of a group G seen as a field of the record C that holds the
/// group in `group`.
template <class C, class G, class F>
struct Embedded {
  using Record = C;
  using Member = typename F::Member;
  static constexpr bool omit = F::omit;

  std::string_view key;
  Absence absence;
  G C::*group;
  F field;

  [[nodiscard]] Member& get(C& owner) const { return field.get(owner.*group); }
  [[nodiscard]] const Member& get(const C& owner) const { return field.get(owner.*group); }
  [[nodiscard]] Member make_default() const { return field.make_default(); }
};

/// The fields of a group as they stand in a record's table.
template <class C, class G, class... F>
struct Embedding {
  std::tuple<Embedded<C, G, F>...> fields;
};

/// Places the fields of `fields` among a record's fields, read into and
/// written from its member `member`.
template <class C, class G, class... F>
constexpr Embedding<C, G, F...> embed(G C::*member, const Group<G, F...>& fields) {
  return std::apply(
      [&](const F&... f) { return Embedding<C, G, F...>{{Embedded<C, G, F>{f.key, f.absence, member, f}...}}; },
      fields.fields);
}

template <class C, class... F>
struct RecordTable {
  static constexpr std::size_t size = sizeof...(F);

  std::string_view name;
  std::tuple<F...> fields;

  [[nodiscard]] std::size_t index_of(std::string_view key) const {
    // The position of the key, or `size` when the record has no such key.
    std::size_t i = 0;
    std::apply([&](const auto&... f) { (void)((f.key == key || (++i, false)) || ...); }, fields);
    return i;
  }
};

namespace detail {

template <class F>
constexpr std::tuple<F> fields_of(const F& field) {
  return {field};
}

template <class C, class G, class... F>
constexpr std::tuple<Embedded<C, G, F>...> fields_of(const Embedding<C, G, F...>& embedding) {
  return embedding.fields;
}

template <class C, class... F>
constexpr RecordTable<C, F...> make_table(std::string_view name, const std::tuple<F...>& fields) {
  static_assert((std::is_same_v<typename F::Record, C> && ...), "every field must belong to the record");
  return {name, fields};
}

}  // namespace detail

/// A record's table from its fields and embedded groups, in declaration order.
template <class C, class... P>
constexpr auto record(std::string_view name, P... parts) {
  return detail::make_table<C>(name, std::tuple_cat(detail::fields_of(parts)...));
}

namespace detail {

template <class C, class F>
Result<void> read_into(Source& s, const F& f, C& out) {
  APP_TRY(v, Codec<typename F::Member>::read(s));
  f.get(out) = std::move(*v);
  return {};
}

template <class C, class Table, std::size_t... I>
Result<void> read_field_at(Source& s, const Table& t, std::size_t index, C& out, std::index_sequence<I...>) {
  Result<void> r;
  (void)((index == I ? (r = read_into(s, std::get<I>(t.fields), out), true) : false) || ...);
  return r;
}

template <class C, class... F>
Result<C> read_object(Source& s, const RecordTable<C, F...>& t) {
  constexpr std::size_t n = sizeof...(F);
  C out{};
  std::bitset<n> seen;
  APP_TRY_VOID(each_member(s, [&](std::string&& key) -> Result<void> {
    const std::size_t i = t.index_of(key);
    if (i == n) {
      return s.skip_value();
    }
    // Only a text can repeat a key; a parsed object has each key once.
    if (seen[i]) {
      return std::unexpected(s.locate(errors::duplicate_field(key)));
    }
    seen[i] = true;
    return read_field_at(s, t, i, out, std::index_sequence_for<F...>{});
  }));
  std::optional<Error> missing;
  std::size_t i = 0;
  auto resolve = [&](const auto& f) {
    if (!missing && !seen[i]) {
      switch (f.absence) {
        case Absence::required: missing = s.locate(errors::missing_field(f.key)); break;
        case Absence::defaulted:
        case Absence::none_in_object: f.get(out) = f.make_default(); break;
      }
    }
    ++i;
  };
  std::apply([&](const auto&... f) { (resolve(f), ...); }, t.fields);
  if (missing) {
    return std::unexpected(std::move(*missing));
  }
  return out;
}

template <class C, class... F>
Result<C> read_array(Source& s, const RecordTable<C, F...>& t) {
  APP_TRY_VOID(s.begin_array());
  C out{};
  std::optional<Error> failed;
  std::size_t i = 0;
  auto take = [&](const auto& f) {
    if (failed) {
      return;
    }
    const auto more = s.next_element();
    if (!more) {
      failed = more.error();
    } else if (*more) {
      if (auto r = read_into(s, f, out); !r) {
        failed = std::move(r.error());
      }
    } else if (f.absence == Absence::defaulted) {
      f.get(out) = f.make_default();
    } else {
      (void)s.end_array();
      failed = s.locate(errors::invalid_length(i, fmt::format("struct {} with {} elements", t.name, t.size)));
    }
    ++i;
  };
  std::apply([&](const auto&... f) { (take(f), ...); }, t.fields);
  if (failed) {
    return std::unexpected(std::move(*failed));
  }
  APP_TRY_VOID(s.end_array());
  return out;
}

}  // namespace detail

/// Reads a record as an object or as an array of its values.
template <class C, class... F>
Result<C> read_table(Source& s, const RecordTable<C, F...>& t) {
  APP_TRY(k, s.peek());
  if (*k == Kind::object) {
    return detail::read_object(s, t);
  }
  if (*k == Kind::array) {
    return detail::read_array(s, t);
  }
  return std::unexpected(s.invalid_type(fmt::format("struct {}", t.name)));
}

/// Writes a record as an object with its keys in declaration order.
template <class C, class... F>
void write_table(Writer& w, const RecordTable<C, F...>& t, const C& v) {
  w.begin_object();
  auto put = [&](const auto& f) {
    using Fd = std::remove_cvref_t<decltype(f)>;
    if constexpr (Fd::omit) {
      if (f.get(v) == f.make_default()) {
        return;
      }
    }
    w.key(f.key);
    Codec<typename Fd::Member>::write(w, f.get(v));
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, t.fields);
  w.end_object();
}

/// An enumeration written as the text of its value, read from that text
/// or from the one-key object {"text": null}.
template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> values;
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&values)[N]) {
  EnumTable<E, N> t{name, {}};
  for (std::size_t i = 0; i < N; ++i) {
    t.values[i] = values[i];
  }
  return t;
}

template <class E, std::size_t N>
Result<E> read_table(Source& s, const EnumTable<E, N>& t) {
  APP_TRY(variant, s.begin_variant());
  std::optional<E> found;
  for (const auto& [value, text] : t.values) {
    if (text == variant->name) {
      found = value;
    }
  }
  if (!found) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) {
      names[i] = t.values[i].second;
    }
    return std::unexpected(s.locate(errors::unknown_variant(variant->name, names.data(), N)));
  }
  if (variant->has_content) {
    APP_TRY_VOID(s.end_unit_variant());
  }
  return *found;
}

template <class E, std::size_t N>
void write_table(Writer& w, const EnumTable<E, N>& t, E v) {
  for (const auto& [value, text] : t.values) {
    if (value == v) {
      w.string(text);
      return;
    }
  }
  w.null();
}

}  // namespace app_lib::record

/// Defines the hooks declared by APP_LIB_JSON_RECORD from a record or
/// enumeration table.
#define APP_LIB_JSON_DEFINE(Type, table)                                                             \
  std::expected<Type, ::app_lib::record::Error> json_read(::app_lib::record::Source& source,           \
                                                        ::app_lib::record::Tag<Type>) {              \
    return ::app_lib::record::read_table(source, table);                                             \
  }                                                                                                \
  [[maybe_unused]] std::string_view json_name(::app_lib::record::Tag<Type>) { return (table).name; } \
  void json_write(::app_lib::record::Writer& writer, const Type& value) {                            \
    ::app_lib::record::write_table(writer, table, value);                                            \
  }
