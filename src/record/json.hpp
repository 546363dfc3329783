#pragma once
/// The record layer: reading values from a parsed JSON value or from a JSON
/// text, and writing them as compact or pretty JSON text.
///
/// Supported: bool; 8- to 64-bit integers (an integer literal in range, never
/// a float); float and double (any number, nearest value); std::string;
/// std::optional (null is none); std::vector; std::array (exactly N
/// elements); std::pair (two elements); std::map with text keys;
/// nlohmann::json and nlohmann::ordered_json (any value); and every record declared with
/// APP_LIB_JSON_RECORD. Error texts are the readers' standard sentences
/// ("invalid type: floating point `12.5`, expected u32", "missing field
/// `mode`", ...); a text reader adds " at line {} column {}".

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "record/fwd.hpp"
#include "record/source.hpp"
#include "record/writer.hpp"
#include "util/try.hpp"

namespace app_lib::record {

/// Reading and writing of one type. Specialised below for the standard
/// types; records and enumerations reach theirs through their hooks.
template <class T>
struct Codec;

template <class T>
concept HasHooks = requires(Source& s, Writer& w, const T& v) {
  { json_read(s, Tag<T>{}) } -> std::same_as<Result<T>>;
  json_write(w, v);
};

namespace detail {

template <class T>
struct ListOf {
  using type = void;
};
template <class E, class A>
struct ListOf<std::vector<E, A>> {
  using type = E;
};

}  // namespace detail

/// The name of T's shape as a command row gives it: a record's or an
/// enumeration's name from its table ("ViewSpec"), a list of those as the
/// element's name with "[]" ("DustStroke[]"), and empty for a type whose
/// shape has no name (numbers, texts, tuples).
template <class T>
std::string shape_name() {
  if constexpr (requires { json_name(Tag<T>{}); }) {
    return std::string(json_name(Tag<T>{}));
  } else if constexpr (!std::is_void_v<typename detail::ListOf<T>::type>) {
    std::string element = shape_name<typename detail::ListOf<T>::type>();
    return element.empty() ? element : element + "[]";
  } else {
    return {};
  }
}

template <HasHooks T>
struct Codec<T> {
  static Result<T> read(Source& s) { return json_read(s, Tag<T>{}); }
  static void write(Writer& w, const T& v) { json_write(w, v); }
};

/// Reads one value of type T from a source.
template <class T>
Result<T> read_value(Source& s) {
  return Codec<T>::read(s);
}

/// Writes one value of type T.
template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

namespace detail {

template <class T>
Result<T> fail(Source& s, Error e) {
  return std::unexpected(s.locate(std::move(e)));
}

/// Nearest 32-bit float of a double; beyond the range an infinity.
inline float to_f32(double d) {
  // Halfway between the largest float and the next power of two: from
  // there on the nearest value is infinite.
  constexpr double limit = 3.4028235677973366e38;
  if (d >= limit) {
    return std::numeric_limits<float>::infinity();
  }
  if (d <= -limit) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

template <class T>
consteval std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

}  // namespace detail

/// Walks the members of the object that is the next value: `f(key)` reads
/// (or skips) each member's value; the object is closed after the last.
template <class F>
Result<void> each_member(Source& s, F&& f) {
  if (auto r = s.begin_object(); !r) {
    return r;
  }
  for (;;) {
    APP_TRY(key, s.next_key());
    if (!*key) {
      break;
    }
    if (auto r = f(std::move(**key)); !r) {
      return r;
    }
  }
  return s.end_object();
}

/// Walks the elements of the array that is the next value: `f()` reads each.
template <class F>
Result<void> each_element(Source& s, F&& f) {
  if (auto r = s.begin_array(); !r) {
    return r;
  }
  for (;;) {
    APP_TRY(more, s.next_element());
    if (!*more) {
      break;
    }
    if (auto r = f(); !r) {
      return r;
    }
  }
  return s.end_array();
}

template <>
struct Codec<bool> {
  static Result<bool> read(Source& s) {
    APP_TRY(k, s.peek());
    if (*k != Kind::boolean) {
      return std::unexpected(s.invalid_type("a boolean"));
    }
    return s.take_bool();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static constexpr std::string_view name = detail::integer_name<T>();

  static Result<T> read(Source& s) {
    APP_TRY(k, s.peek());
    if (*k != Kind::number) {
      return std::unexpected(s.invalid_type(name));
    }
    APP_TRY(n, s.take_number());
    switch (n->tag) {
      case Number::Tag::unsigned_int:
        if (std::in_range<T>(n->u)) {
          return static_cast<T>(n->u);
        }
        return detail::fail<T>(s, errors::invalid_value(unexpected_text::unsigned_integer(n->u), name));
      case Number::Tag::signed_int:
        if (std::in_range<T>(n->i)) {
          return static_cast<T>(n->i);
        }
        return detail::fail<T>(s, errors::invalid_value(unexpected_text::signed_integer(n->i), name));
      case Number::Tag::floating: break;
    }
    return detail::fail<T>(s, errors::invalid_type(unexpected_text::floating(n->f), name));
  }

  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
};

template <std::floating_point T>
  requires(std::is_same_v<T, float> || std::is_same_v<T, double>)
struct Codec<T> {
  static constexpr std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";

  static T convert(const Number& n) {
    if constexpr (std::is_same_v<T, float>) {
      switch (n.tag) {
        case Number::Tag::unsigned_int: return static_cast<float>(n.u);
        case Number::Tag::signed_int: return static_cast<float>(n.i);
        case Number::Tag::floating: break;
      }
      return detail::to_f32(n.f);
    } else {
      switch (n.tag) {
        case Number::Tag::unsigned_int: return static_cast<double>(n.u);
        case Number::Tag::signed_int: return static_cast<double>(n.i);
        case Number::Tag::floating: break;
      }
      return n.f;
    }
  }

  static Result<T> read(Source& s) {
    APP_TRY(k, s.peek());
    if (*k != Kind::number) {
      return std::unexpected(s.invalid_type(name));
    }
    return map_ok<T>(s.take_number(), convert);
  }

  static void write(Writer& w, T v) {
    if constexpr (std::is_same_v<T, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Source& s) {
    APP_TRY(k, s.peek());
    if (*k != Kind::string) {
      return std::unexpected(s.invalid_type("a string"));
    }
    return s.take_string();
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Source& s) {
    APP_TRY(k, s.peek());
    if (*k == Kind::null) {
      APP_TRY_VOID(s.take_null());
      return std::optional<T>{};
    }
    return map_ok<std::optional<T>>(Codec<T>::read(s), [](T&& v) { return std::optional<T>{std::move(v)}; });
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(Source& s) {
    APP_TRY(k, s.peek());
    if (*k != Kind::array) {
      return std::unexpected(s.invalid_type("a sequence"));
    }
    std::vector<T> out;
    APP_TRY_VOID(each_element(s, [&]() -> Result<void> {
      APP_TRY(v, Codec<T>::read(s));
      out.push_back(std::move(*v));
      return {};
    }));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) {
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
};

namespace detail {

/// Reads exactly the elements of a fixed-size sequence; `expected` names
/// it ("an array of length 3", "a tuple of size 2").
template <class Out, class ReadAt>
Result<Out> read_fixed(Source& s, std::size_t count, std::string_view expected, ReadAt read_at) {
  APP_TRY(k, s.peek());
  if (*k != Kind::array) {
    return std::unexpected(s.invalid_type(expected));
  }
  APP_TRY_VOID(s.begin_array());
  Out out{};
  for (std::size_t i = 0; i < count; ++i) {
    APP_TRY(more, s.next_element());
    if (!*more) {
      (void)s.end_array();
      return fail<Out>(s, errors::invalid_length(i, expected));
    }
    APP_TRY_VOID(read_at(out, i));
  }
  APP_TRY_VOID(s.end_array());
  return out;
}

}  // namespace detail

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected() {
    return N == 0 ? std::string("an empty array") : "an array of length " + std::to_string(N);
  }
  static Result<std::array<T, N>> read(Source& s) {
    return detail::read_fixed<std::array<T, N>>(s, N, expected(),
                                                [&s](std::array<T, N>& out, std::size_t i) -> Result<void> {
                                                  APP_TRY(v, Codec<T>::read(s));
                                                  out[i] = std::move(*v);
                                                  return {};
                                                });
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) {
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(Source& s) {
    return detail::read_fixed<std::pair<A, B>>(
        s, 2, "a tuple of size 2", [&s](std::pair<A, B>& out, std::size_t i) -> Result<void> {
          if (i == 0) {
            APP_TRY(v, Codec<A>::read(s));
            out.first = std::move(*v);
          } else {
            APP_TRY(v, Codec<B>::read(s));
            out.second = std::move(*v);
          }
          return {};
        });
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(Source& s) {
    APP_TRY(k, s.peek());
    if (*k != Kind::object) {
      return std::unexpected(s.invalid_type("a map"));
    }
    std::map<std::string, T> out;
    APP_TRY_VOID(each_member(s, [&](std::string&& key) -> Result<void> {
      APP_TRY(v, Codec<T>::read(s));
      out.insert_or_assign(std::move(key), std::move(*v));
      return {};
    }));
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

/// Any JSON value. From a text, a key given twice keeps its last value.
template <>
struct Codec<nlohmann::json> {
  static Result<nlohmann::json> read(Source& s);
  static void write(Writer& w, const nlohmann::json& v);
};

/// The same with the members of every object kept in the order read, for a
/// stored file that is changed and written back.
template <>
struct Codec<nlohmann::ordered_json> {
  static Result<nlohmann::ordered_json> read(Source& s);
  static void write(Writer& w, const nlohmann::ordered_json& v);
};

/// Reads a T from a parsed JSON value. The error is the reader's sentence.
template <class T>
std::expected<T, std::string> read(const nlohmann::json& value) {
  ValueSource s(value);
  auto r = Codec<T>::read(s);
  if (!r) {
    return std::unexpected(r.error().to_string());
  }
  return std::move(*r);
}

/// Reads a T from a JSON text; only whitespace may follow the value. The
/// error is the reader's sentence followed by " at line {} column {}".
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  TextSource s(text);
  auto r = Codec<T>::read(s);
  if (!r) {
    return std::unexpected(r.error().to_string());
  }
  if (auto f = s.finish(); !f) {
    return std::unexpected(f.error().to_string());
  }
  return std::move(*r);
}

/// Compact JSON text: no whitespace at all.
template <class T>
std::string to_text(const T& value) {
  Writer w(false);
  Codec<T>::write(w, value);
  return w.take();
}

/// Pretty JSON text: two-space indentation, keys in declared order, no
/// final newline.
template <class T>
std::string to_pretty(const T& value) {
  Writer w(true);
  Codec<T>::write(w, value);
  return w.take();
}

}  // namespace app_lib::record
