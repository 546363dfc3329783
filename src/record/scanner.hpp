#pragma once
/// The tokens of a JSON text, scanned over its bytes: whitespace, the
/// literals, strings (escapes and UTF-8 checked, decoded into a sink or
/// only passed over) and numbers (their extent; converting them is the
/// reader's business). The record layer's text source and the catalog's
/// one-pass compaction of stored records both read JSON through these, so
/// both accept exactly the same texts.
///
/// Every scan takes `p` at the token (just after its first byte for the
/// literals and strings) and advances it. On a fault `p` is left at the
/// offending byte, or at `end` when the text ran out: a reader that
/// reports positions places the error just after that byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace app_lib::record::scan {

/// The deepest nesting of arrays and objects a JSON text may have.
inline constexpr int max_depth = 128;

/// Why a token is not well formed.
enum class Fault : std::uint8_t {
  none,
  eof_value,            // the text ends inside a literal or a number
  eof_string,           // the text ends inside a string
  expected_ident,       // a literal misspelt
  invalid_number,       // a number's syntax broken
  control_character,    // an unescaped byte below 0x20 in a string
  invalid_escape,       // an unknown escape or a bad hex digit
  lone_surrogate,       // a \u escape of half a surrogate pair
  end_of_hex_escape,    // a leading surrogate not followed by a \u escape
  invalid_unicode,      // a string's bytes are not well-formed UTF-8
};

/// The reader's sentence for a fault.
[[nodiscard]] constexpr std::string_view message(Fault f) {
  switch (f) {
    case Fault::none: break;
    case Fault::eof_value: return "EOF while parsing a value";
    case Fault::eof_string: return "EOF while parsing a string";
    case Fault::expected_ident: return "expected ident";
    case Fault::invalid_number: return "invalid number";
    case Fault::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::invalid_escape: return "invalid escape";
    case Fault::lone_surrogate: return "lone leading surrogate in hex escape";
    case Fault::end_of_hex_escape: return "unexpected end of hex escape";
    case Fault::invalid_unicode: return "invalid unicode code point";
  }
  return {};
}

[[nodiscard]] constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
[[nodiscard]] constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] inline const char* skip_ws(const char* p, const char* end) {
  while (p != end && is_ws(*p)) {
    ++p;
  }
  return p;
}

/// The rest of a literal whose first byte was taken ("rue" of true).
[[nodiscard]] inline Fault literal_rest(const char*& p, const char* end, std::string_view rest) {
  for (const char want : rest) {
    if (p == end) {
      return Fault::eof_value;
    }
    if (*p != want) {
      return Fault::expected_ident;
    }
    ++p;
  }
  return Fault::none;
}

/// One digit at least, then every digit that follows (a fraction's or an
/// exponent's digits).
[[nodiscard]] inline Fault digit_run(const char*& p, const char* end) {
  if (p == end) {
    return Fault::eof_value;
  }
  if (!is_digit(*p)) {
    return Fault::invalid_number;
  }
  while (p != end && is_digit(*p)) {
    ++p;
  }
  return Fault::none;
}

/// A number at `p` ("-", digits with one leading zero at most, fraction,
/// exponent). The token is the text passed over; `number_parts` splits it.
[[nodiscard]] inline Fault number(const char*& p, const char* end) {
  if (p != end && *p == '-') {
    ++p;
  }
  if (p == end) {
    return Fault::eof_value;
  }
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) {
      return Fault::invalid_number;
    }
  } else if (is_digit(*p)) {
    while (p != end && is_digit(*p)) {
      ++p;
    }
  } else {
    return Fault::invalid_number;
  }
  if (p != end && *p == '.') {
    ++p;
    if (const Fault f = digit_run(p, end); f != Fault::none) {
      return f;
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) {
      ++p;
    }
    return digit_run(p, end);
  }
  return Fault::none;
}

/// The parts of a number token that `number` accepted.
struct NumberParts {
  bool negative = false;
  std::string_view digits;            // the integer digits
  bool fraction_or_exponent = false;  // written as a float
};

[[nodiscard]] constexpr NumberParts number_parts(std::string_view token) {
  NumberParts parts;
  parts.negative = token.front() == '-';
  const std::size_t begin = parts.negative ? 1 : 0;
  std::size_t end = begin;
  while (end < token.size() && is_digit(token[end])) {
    ++end;
  }
  parts.digits = token.substr(begin, end - begin);
  parts.fraction_or_exponent = end != token.size();
  return parts;
}

/// A string's decoded text, appended to a std::string.
struct AppendTo {
  std::string& out;

  void text(const char* from, const char* to) { out.append(from, static_cast<std::size_t>(to - from)); }
  void byte(char c) { out.push_back(c); }
  void code_point(std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
};

/// A string only checked: notes whether it held escapes.
struct CheckOnly {
  bool escaped = false;

  void text(const char*, const char*) {}
  void byte(char) { escaped = true; }
  void code_point(std::uint32_t) { escaped = true; }
};

namespace detail {

// The bytes a string holds as they stand: printable ASCII but the quote and
// the backslash.
inline constexpr std::array<bool, 256> plain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  }
  return t;
}();

[[nodiscard]] constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Four hex digits of a \u escape.
[[nodiscard]] inline Fault hex4(const char*& p, const char* end, std::uint32_t& v) {
  if (end - p < 4) {
    p = end;
    return Fault::eof_string;
  }
  v = 0;
  for (int k = 0; k < 4; ++k, ++p) {
    const int h = hex_digit(*p);
    if (h < 0) {
      return Fault::invalid_escape;
    }
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return Fault::none;
}

// One escape, `p` at its backslash; a leading surrogate must be followed by
// the escape of a trailing one.
template <class Sink>
[[nodiscard]] Fault escape(const char*& p, const char* end, Sink& sink) {
  ++p;
  if (p == end) {
    return Fault::eof_string;
  }
  switch (*p) {
    case '"': sink.byte('"'); break;
    case '\\': sink.byte('\\'); break;
    case '/': sink.byte('/'); break;
    case 'b': sink.byte('\b'); break;
    case 'f': sink.byte('\f'); break;
    case 'n': sink.byte('\n'); break;
    case 'r': sink.byte('\r'); break;
    case 't': sink.byte('\t'); break;
    case 'u': {
      ++p;
      std::uint32_t high = 0;
      if (const Fault f = hex4(p, end, high); f != Fault::none) {
        return f;
      }
      if (high >= 0xdc00 && high <= 0xdfff) {
        --p;
        return Fault::lone_surrogate;
      }
      if (high < 0xd800 || high > 0xdbff) {
        sink.code_point(high);
        return Fault::none;
      }
      for (const char want : {'\\', 'u'}) {
        if (p == end) {
          return Fault::eof_string;
        }
        if (*p != want) {
          return Fault::end_of_hex_escape;
        }
        ++p;
      }
      std::uint32_t low = 0;
      if (const Fault f = hex4(p, end, low); f != Fault::none) {
        return f;
      }
      if (low < 0xdc00 || low > 0xdfff) {
        --p;
        return Fault::lone_surrogate;
      }
      sink.code_point((((high - 0xd800) << 10) | (low - 0xdc00)) + 0x10000);
      return Fault::none;
    }
    default: return Fault::invalid_escape;
  }
  ++p;
  return Fault::none;
}

}  // namespace detail

/// A string whose opening quote was taken; on success `p` is past the
/// closing one. Its text goes to `sink` in pieces: runs of bytes as they
/// stand, escapes decoded. Bytes that are not UTF-8 are reported at the
/// closing quote, after every other fault the string may hold.
template <class Sink>
[[nodiscard]] Fault string(const char*& p, const char* end, Sink& sink) {
  bool bad_utf8 = false;
  const char* run = p;
  for (;;) {
    // Plain ASCII first: most of every string.
    while (p != end && detail::plain[static_cast<unsigned char>(*p)]) {
      ++p;
    }
    if (p == end) {
      return Fault::eof_string;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t len =
          util::utf8::sequence_length(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
      if (len == 0) {
        bad_utf8 = true;
        ++p;
      } else {
        p += len;
      }
      continue;
    }
    sink.text(run, p);
    if (c == '"') {
      if (bad_utf8) {
        return Fault::invalid_unicode;
      }
      ++p;
      return Fault::none;
    }
    if (c < 0x20) {
      return Fault::control_character;
    }
    if (const Fault f = detail::escape(p, end, sink); f != Fault::none) {
      return f;
    }
    run = p;
  }
}

/// The decoded text of a string token that was scanned before (quotes
/// included).
[[nodiscard]] inline std::string decoded(std::string_view token) {
  std::string out;
  AppendTo sink{out};
  const char* p = token.data() + 1;
  (void)string(p, token.data() + token.size(), sink);
  return out;
}

}  // namespace app_lib::record::scan
