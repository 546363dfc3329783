/*
 * Reads and writes JSON of any shape for both nlohmann value types. Each direction is one
 * recursive template: reading peeks at the kind of the next value and takes it from the source,
 * and writing walks the value and emits it to the writer. The Codec members at the end bind the
 * templates to the two types, so the header needs only forward declarations.
 */
#include "record/json.hpp"

#include <nlohmann/json.hpp>

#include "util/try.hpp"

namespace app_lib::record {

namespace {

// One reader and one writer for both value kinds: keys sorted
// (nlohmann::json) or kept in the order of the text (nlohmann::ordered_json).
template <class Json>
Result<Json> read_any(Source& s) {
  // Nesting is bounded by the source, which refuses more than max_depth
  // open containers, so the recursion stays shallow.
  APP_TRY(k, s.peek());
  switch (*k) {
    case Kind::null:
      return map_ok<Json>(s.take_null(), [] { return Json(nullptr); });
    case Kind::boolean: return map_ok<Json>(s.take_bool(), [](bool b) { return Json(b); });
    case Kind::number:
      // The tag picks the constructor, so integers keep their exact 64-bit value instead of
      // passing through a double.
      return map_ok<Json>(s.take_number(), [](const Number& n) {
        switch (n.tag) {
          case Number::Tag::unsigned_int: return Json(n.u);
          case Number::Tag::signed_int: return Json(n.i);
          case Number::Tag::floating: break;
        }
        return Json(n.f);
      });
    case Kind::string:
      return map_ok<Json>(s.take_string(), [](std::string&& v) { return Json(std::move(v)); });
    case Kind::array: {
      Json out = Json::array();
      // each_element opens and closes the array; the callback must consume exactly one value each
      // time. An error in a nested value ends the whole read.
      APP_TRY_VOID(each_element(s, [&]() -> Result<void> {
        APP_TRY(v, read_any<Json>(s));
        out.push_back(std::move(*v));
        return {};
      }));
      return out;
    }
    case Kind::object: {
      Json out = Json::object();
      APP_TRY_VOID(each_member(s, [&](std::string&& key) -> Result<void> {
        APP_TRY(v, read_any<Json>(s));
        // Assigning through the key makes the last of two equal keys win. In an ordered_json the
        // member keeps the place of its first appearance.
        out[std::move(key)] = std::move(*v);
        return {};
      }));
      return out;
    }
    case Kind::other: break;
  }
  // Reached only for Kind::other, as the other kinds return inside the switch.
  return std::unexpected(s.invalid_type("any valid JSON value"));
}

template <class Json>
void write_any(Writer& w, const Json& v) {
  using T = typename Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    // Discarded and binary values have no JSON form, so they are written as null.
    case T::binary: w.null(); return;
    case T::boolean: w.boolean(v.template get<bool>()); return;
    case T::number_unsigned: w.unsigned_integer(v.template get<std::uint64_t>()); return;
    case T::number_integer: w.signed_integer(v.template get<std::int64_t>()); return;
    case T::number_float: w.f64(v.template get<double>()); return;
    // Borrows the stored string instead of copying it.
    case T::string: w.string(v.template get_ref<const std::string&>()); return;
    case T::array:
      w.begin_array();
      for (const auto& e : v) {
        write_any(w, e);
      }
      w.end_array();
      return;
    case T::object:
      w.begin_object();
      for (const auto& [key, value] : v.items()) {
        // The key has to go out before its value, whatever the value's kind.
        w.key(key);
        write_any(w, value);
      }
      w.end_object();
      return;
  }
}

}  // namespace

Result<nlohmann::json> Codec<nlohmann::json>::read(Source& s) { return read_any<nlohmann::json>(s); }
void Codec<nlohmann::json>::write(Writer& w, const nlohmann::json& v) { write_any(w, v); }

Result<nlohmann::ordered_json> Codec<nlohmann::ordered_json>::read(Source& s) {
  return read_any<nlohmann::ordered_json>(s);
}
void Codec<nlohmann::ordered_json>::write(Writer& w, const nlohmann::ordered_json& v) { write_any(w, v); }

}  // namespace app_lib::record
