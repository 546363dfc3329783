#pragma once
/// The reading error of the record layer and the standard texts it carries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace app_lib::record {

/// A reading failure. Errors of a parsed value carry no position; errors of a
/// text carry the line and column (1-based) where the reader stopped.
struct Error {
  std::string message;
  std::size_t line = 0;  ///< 0: no position known
  std::size_t column = 0;

  /// The message, followed by " at line {} column {}" when a position is known.
  [[nodiscard]] std::string to_string() const;
};

/// The reader's standard sentences.
namespace errors {

/// "invalid type: {unexpected}, expected {expected}"
[[nodiscard]] Error invalid_type(std::string_view unexpected, std::string_view expected);
/// "invalid value: {unexpected}, expected {expected}"
[[nodiscard]] Error invalid_value(std::string_view unexpected, std::string_view expected);
/// "invalid length {len}, expected {expected}"
[[nodiscard]] Error invalid_length(std::size_t len, std::string_view expected);
/// "missing field `{key}`"
[[nodiscard]] Error missing_field(std::string_view key);
/// "duplicate field `{key}`"
[[nodiscard]] Error duplicate_field(std::string_view key);
/// "unknown variant `{name}`, expected ..." naming the allowed variants.
[[nodiscard]] Error unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

}  // namespace errors

/// How a value found in the input is named in an error: "integer `5`",
/// "floating point `1.5`", "string \"a\"".
namespace unexpected_text {

[[nodiscard]] std::string unsigned_integer(std::uint64_t v);
[[nodiscard]] std::string signed_integer(std::int64_t v);
[[nodiscard]] std::string floating(double v);
[[nodiscard]] std::string boolean(bool v);
[[nodiscard]] std::string string(std::string_view v);

}  // namespace unexpected_text

}  // namespace app_lib::record
