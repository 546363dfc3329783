/*
 * Converts between bytes and Base64 text by packing three bytes into a 24-bit number and cutting
 * it into four 6-bit symbols, or the reverse. Both directions rest on one alphabet: encoding
 * indexes it, and decoding uses a reverse table built from it at compile time. Decoding checks the
 * symbols, then the length, then the padding, and its group loop relies on all three having
 * passed.
 */
#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace app_lib::util::base64 {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

// Entries outside the alphabet stay at INVALID, which cannot clash with a symbol's value, as those
// end at 63. "=" is among them.
constexpr std::array<std::uint8_t, 256> make_reverse() {
  std::array<std::uint8_t, 256> r{};
  r.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    r[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return r;
}

constexpr std::array<std::uint8_t, 256> REVERSE = make_reverse();

std::string symbol_error(std::string_view what, std::string_view text, std::size_t i) {
  return fmt::format("{} {}, offset {}", what, static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols, and no bytes give an
  // empty text.
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = ALPHABET[(v >> 6) & 63];
    out[o++] = ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      v |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::string encode(std::string_view text) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  // Padding may only close the text; any other "=" is a stray symbol.
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  const std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i) {
    if (REVERSE[static_cast<unsigned char>(text[i])] == INVALID) {
      return std::unexpected(symbol_error("invalid symbol", text, i));
    }
  }
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {}", text.size()));
  }
  // "A===" passes the length check but would leave one symbol, 6 bits, too few for a byte.
  if (pad > 2) {
    return std::unexpected(std::string("invalid padding"));
  }

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v <<= 6;
      // Padded places still shift in zeros, so the first byte is at bits 16 to 23 in every group.
      if (k < symbols) {
        v |= REVERSE[static_cast<unsigned char>(text[i + k])];
      }
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (symbols >= 3) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    if (symbols == 4) {
      out.push_back(static_cast<std::uint8_t>(v));
    }
    // Bits the last symbol carries beyond the final byte must be zero, so
    // that every byte string has exactly one accepted text.
    const std::uint32_t unused = symbols == 2 ? (v & 0xFFFFU) : (symbols == 3 ? (v & 0xFFU) : 0U);
    // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000, whose low 16 bits are not zero, and
    // is refused at offset 1.
    if (unused != 0) {
      return std::unexpected(symbol_error("invalid last symbol", text, i + symbols - 1));
    }
  }
  return out;
}

}  // namespace app_lib::util::base64
