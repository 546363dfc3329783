/*
 * Encodes and decodes the basic items of the SANE network format: big-endian 32-bit words, counted
 * strings, pointer markers and array lengths. Writers append to a Buffer, while getters pull bytes
 * from a Reader through read_exact, with get_word as the first step of the others. A getter checks
 * a value after taking it from the stream, so a rejected item is already consumed and decoding
 * cannot simply be retried. Strings are also checked as UTF-8 before they are handed out.
 */
#include "film_scanner/wire.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "film_core/try.hpp"

namespace film_scanner::wire {

// A short read still copies and consumes what is left: asking for 4 bytes with 3 remaining fills
// 3, moves to the end and then fails.
std::expected<void, IoError> MemoryReader::read_exact(std::span<std::uint8_t> out) {
  const std::size_t take = std::min(out.size(), remaining());
  std::memcpy(out.data(), m_bytes.data() + m_pos, take);
  m_pos += take;
  if (take < out.size()) {
    return std::unexpected(IoError::unexpected_eof());
  }
  return {};
}

// Shifting the unsigned form puts the highest byte first: 258 becomes 00 00 01 02 and -1 becomes
// FF FF FF FF.
void put_word(Buffer& buf, std::int32_t w) {
  const auto u = static_cast<std::uint32_t>(w);
  buf.push_back(static_cast<std::uint8_t>(u >> 24));
  buf.push_back(static_cast<std::uint8_t>(u >> 16));
  buf.push_back(static_cast<std::uint8_t>(u >> 8));
  buf.push_back(static_cast<std::uint8_t>(u));
}

// The length counts the final NUL, so "abc" is sent as 4, three letters and 0. An absent string is
// the word 0 alone, while an empty one is length 1 plus the NUL.
std::expected<void, IoError> put_string(Buffer& buf, std::optional<std::string_view> text) {
  if (!text) {
    put_word(buf, 0);
    return {};
  }
  // Equality is refused too, since adding the NUL would overflow the length word. Testing before
  // the first write leaves the buffer unchanged on failure.
  if (text->size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(IoError{types::IoKind::InvalidInput, "SANE string is too long", 0});
  }
  put_word(buf, static_cast<std::int32_t>(text->size() + 1));
  buf.insert(buf.end(), text->begin(), text->end());
  buf.push_back(0);
  return {};
}

std::expected<std::int32_t, IoError> get_word(Reader& r) {
  std::uint8_t b[4];
  FILM_TRY_VOID(r.read_exact(b));
  // Each byte is widened first, because shifting a promoted signed int by 24 could run into its
  // sign bit.
  const std::uint32_t u = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                          std::uint32_t{b[3]};
  return static_cast<std::int32_t>(u);
}

// Appends in steps of at most 1 MiB, so a large announced length does not size the vector before
// data arrives. After a failure the last step's bytes remain in the output.
std::expected<void, IoError> read_bytes(Reader& r, std::size_t n, std::vector<std::uint8_t>& out) {
  constexpr std::size_t step = std::size_t{1} << 20;
  std::size_t done = 0;
  while (done < n) {
    const std::size_t take = std::min(step, n - done);
    const std::size_t at = out.size();
    out.resize(at + take);
    FILM_TRY_VOID(r.read_exact(std::span(out).subspan(at, take)));
    done += take;
  }
  return {};
}

std::expected<std::optional<std::string>, IoError> get_string(Reader& r) {
  FILM_TRY(len, get_word(r));
  if (*len < 0) {
    return std::unexpected(IoError::invalid_data("negative SANE string length"));
  }
  if (*len == 0) {
    return std::optional<std::string>{};
  }
  std::vector<std::uint8_t> bytes;
  FILM_TRY_VOID(read_bytes(r, static_cast<std::size_t>(*len), bytes));
  // Calling back() is valid because length 0 has already returned above.
  if (bytes.back() != 0) {
    return std::unexpected(IoError::invalid_data("SANE string has no NUL"));
  }
  std::string text(bytes.begin(), bytes.end() - 1);
  if (auto ok = check_utf8(text); !ok) {
    return std::unexpected(IoError::invalid_data(ok.error()));
  }
  return std::optional<std::string>{std::move(text)};
}

// The word is a null flag, so the result is inverted: 0 means a value follows and gives true, 1
// means null and gives false.
std::expected<bool, IoError> get_pointer(Reader& r) {
  FILM_TRY(marker, get_word(r));
  if (*marker == 0) {
    return true;
  }
  if (*marker == 1) {
    return false;
  }
  return std::unexpected(IoError::invalid_data("invalid SANE pointer marker " + std::to_string(*marker)));
}

// The result is only what the stream announces, up to 2147483647, and does not show that so many
// elements follow.
std::expected<std::size_t, IoError> get_array_length(Reader& r) {
  FILM_TRY(n, get_word(r));
  if (*n < 0) {
    return std::unexpected(IoError::invalid_data("negative SANE array length"));
  }
  return static_cast<std::size_t>(*n);
}

// Errors give the index of the sequence's first byte, and distinguish wrong bytes from text that
// ends too early.
std::expected<void, std::string> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto invalid = [](std::size_t n_bytes, std::size_t at) {
    return std::unexpected("invalid utf-8 sequence of " + std::to_string(n_bytes) + " bytes from index " +
                           std::to_string(at));
  };
  auto incomplete = [](std::size_t at) {
    return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(at));
  };
  auto cont = [](unsigned char c) { return (c & 0xC0U) == 0x80U; };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so they are
    // refused as first bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
    } else {
      return invalid(1, i);
    }
    if (i + 1 >= n) {
      return incomplete(i);
    }
    const unsigned char c1 = s[i + 1];
    bool second_ok = false;
    if (width == 2) {
      second_ok = cont(c1);
    } else if (width == 3) {
      // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
      // surrogate.
      second_ok = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
                  : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                                : cont(c1);
    } else {
      // The same idea for four bytes: F0 needs at least 90, and F4 at most 8F to stay within
      // U+10FFFF.
      second_ok = (c == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
                  : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                                : cont(c1);
    }
    if (!second_ok) {
      return invalid(1, i);
    }
    // Here k is also the number of good bytes so far: E2 82 28 is reported as an invalid sequence
    // of 2 bytes.
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) {
        return incomplete(i);
      }
      if (!cont(s[i + k])) {
        return invalid(k, i);
      }
    }
    i += width;
  }
  return {};
}

}  // namespace film_scanner::wire
