#pragma once
/// UTF-8 checks shared by the code that turns bytes from disk into text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace app_lib::util::utf8 {

/// Length of the well-formed UTF-8 sequence that starts at `p` (n bytes
/// available), or 0 when it is not one: overlong forms, surrogates and values
/// past U+10FFFF are refused. An ASCII byte is a sequence of length 1.
[[nodiscard]] inline std::size_t sequence_length(const unsigned char* p, std::size_t n) {
  if (n == 0) {
    return 0;
  }
  const unsigned char c = p[0];
  if (c < 0x80) {
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1FU;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0FU;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07U;
  } else {
    return 0;
  }
  if (n < len) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0U) != 0x80U) {
      return 0;
    }
    cp = (cp << 6) | (p[k] & 0x3FU);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

/// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
[[nodiscard]] inline bool valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  while (n > 0) {
    if (*p < 0x80) {
      ++p;
      --n;
      continue;
    }
    const std::size_t len = sequence_length(p, n);
    if (len == 0) {
      return false;
    }
    p += len;
    n -= len;
  }
  return true;
}

/// The text with every byte that starts no well-formed sequence replaced
/// by U+FFFD, so that it can be shown or written as JSON.
[[nodiscard]] inline std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (n > 0) {
    const std::size_t len = sequence_length(p, n);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      --n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
  }
  return out;
}

}  // namespace app_lib::util::utf8
