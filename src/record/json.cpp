#include "record/json.hpp"

#include <nlohmann/json.hpp>

#include "util/try.hpp"

namespace app_lib::record {

Result<nlohmann::json> Codec<nlohmann::json>::read(Source& s) {
  // Nesting is bounded by the source, which refuses more than max_depth
  // open containers, so the recursion stays shallow.
  APP_TRY(k, s.peek());
  switch (*k) {
    case Kind::null:
      return map_ok<nlohmann::json>(s.take_null(), [] { return nlohmann::json(nullptr); });
    case Kind::boolean: return map_ok<nlohmann::json>(s.take_bool(), [](bool b) { return nlohmann::json(b); });
    case Kind::number:
      return map_ok<nlohmann::json>(s.take_number(), [](const Number& n) {
        switch (n.tag) {
          case Number::Tag::unsigned_int: return nlohmann::json(n.u);
          case Number::Tag::signed_int: return nlohmann::json(n.i);
          case Number::Tag::floating: break;
        }
        return nlohmann::json(n.f);
      });
    case Kind::string:
      return map_ok<nlohmann::json>(s.take_string(), [](std::string&& v) { return nlohmann::json(std::move(v)); });
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      auto r = each_element(s, [&]() -> Result<void> {
        APP_TRY(v, read(s));
        out.push_back(std::move(*v));
        return {};
      });
      if (!r) {
        return std::unexpected(std::move(r.error()));
      }
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      auto r = each_member(s, [&](std::string&& key) -> Result<void> {
        APP_TRY(v, read(s));
        out[std::move(key)] = std::move(*v);
        return {};
      });
      if (!r) {
        return std::unexpected(std::move(r.error()));
      }
      return out;
    }
    case Kind::other: break;
  }
  return std::unexpected(s.invalid_type("any valid JSON value"));
}

void Codec<nlohmann::json>::write(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: w.null(); return;
    case T::boolean: w.boolean(v.get<bool>()); return;
    case T::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); return;
    case T::number_integer: w.signed_integer(v.get<std::int64_t>()); return;
    case T::number_float: w.f64(v.get<double>()); return;
    case T::string: w.string(v.get_ref<const std::string&>()); return;
    case T::array:
      w.begin_array();
      for (const auto& e : v) {
        write(w, e);
      }
      w.end_array();
      return;
    case T::object:
      w.begin_object();
      for (const auto& [key, value] : v.items()) {
        w.key(key);
        write(w, value);
      }
      w.end_object();
      return;
  }
}

}  // namespace app_lib::record
