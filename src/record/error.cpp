#include "record/error.hpp"

#include <fmt/format.h>

#include "record/number_text.hpp"

namespace app_lib::record {

std::string Error::to_string() const {
  if (line == 0) {
    return message;
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace errors {

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

Error invalid_length(std::size_t len, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", len, expected)};
}

Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

Error duplicate_field(std::string_view key) { return Error{fmt::format("duplicate field `{}`", key)}; }

Error unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  if (count == 0) {
    return Error{fmt::format("unknown variant `{}`, there are no variants", name)};
  }
  std::string expected;
  if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        expected += ", ";
      }
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return Error{fmt::format("unknown variant `{}`, expected {}", name, expected)};
}

}  // namespace errors

namespace unexpected_text {

std::string unsigned_integer(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string signed_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string floating(double v) { return fmt::format("floating point `{}`", format_f64(v)); }
std::string boolean(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string string(std::string_view v) {
  // The text in double quotes, with quotes, backslashes and control
  // characters escaped so that the sentence stays on one line.
  std::string out = "string \"";
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(v[i + 1]) <= 0x9f) {
          // C1 control characters, U+0080..U+009F
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(v[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace unexpected_text

}  // namespace app_lib::record
