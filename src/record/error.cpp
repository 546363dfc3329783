/*
 * Builds the record layer's error values and the wording they share. The functions in
 * unexpected_text name the value that was found, and their result goes into invalid_type or
 * invalid_value as its first argument. Errors made here have no position, so to_string gives the
 * bare message until a line is filled in.
 */
#include "record/error.hpp"

#include <fmt/format.h>

#include "film_core/debug_text.hpp"
#include "record/number_text.hpp"

namespace app_lib::record {

std::string Error::to_string() const {
  // Lines count from 1, which leaves 0 free to mean that no position is known.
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

// Reads count entries from names, and the wording follows the count: two give "`a` or `b`", three
// give "one of `a`, `b`, `c`".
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
// Uses the record layer's own number formatter instead of fmt's default for doubles.
std::string floating(double v) { return fmt::format("floating point `{}`", format_f64(v)); }
std::string boolean(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// The quotes around the text come from quoted, not from this function.
std::string string(std::string_view v) { return "string " + film_core::debug_text::quoted(v); }

}  // namespace unexpected_text

}  // namespace app_lib::record
