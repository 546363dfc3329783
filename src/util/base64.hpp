#pragma once
/// Base64 with the standard alphabet ("+" and "/") and "=" padding, as data
/// URLs and the export header carry it. The decoder is strict: padding is
/// required, unused trailing bits must be zero, no line breaks or spaces.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::util::base64 {

/// The Base64 text of `bytes`, padded with "=" to a multiple of four.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
/// The Base64 text of the bytes of `text` (UTF-8 stays bytes).
[[nodiscard]] std::string encode(std::string_view text);

/// The bytes of a Base64 text, or a message naming the first fault:
/// "invalid symbol {byte}, offset {i}", "invalid length {n}",
/// "invalid padding", "invalid last symbol {byte}, offset {i}" (a last
/// symbol whose unused bits are not zero).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace app_lib::util::base64
