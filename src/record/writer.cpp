/*
 * Builds JSON text in one string, adding commas, line breaks and indentation as values arrive.
 * Each value and key first passes through before_value, which reads a stack with one flag per open
 * container to decide which separator is due; the begin calls push onto that stack and close pops
 * it. Strings go through one quoting template with three sinks, so appending, measuring and
 * writing to a raw pointer agree byte for byte. Callers keep the order: a key is followed by its
 * value, and an end call matches the container opened last.
 */
#include "record/writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "record/number_text.hpp"
#include "util/utf8.hpp"

namespace app_lib::record {

namespace {

// Length of the leading run of bytes that a JSON string holds as they are:
// printable ASCII other than '"' and '\\'. Eight bytes at a time, since long
// texts (thumbnail data URLs) are nearly all such bytes.
std::size_t plain_run(const char* p, std::size_t n) {
  static_assert(std::endian::native == std::endian::little, "the word scan reads bytes little-endian");
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    // Flags bytes >= 0x80, < 0x20, == '"' and == '\\'; the lowest flag is exact.
    const std::uint64_t q = w ^ (ones * 0x22);
    const std::uint64_t b = w ^ (ones * 0x5C);
    // XOR turns a quote or backslash byte into zero, which the subtraction of one then makes
    // borrow. A borrow can spill into higher bytes and flag them wrongly, but not into lower ones,
    // so the first hit is reliable.
    const std::uint64_t special = (w & highs) | ((w - ones * 0x20) & ~w & highs) | ((q - ones) & ~q & highs) |
                                  ((b - ones) & ~b & highs);
    if (special != 0) {
      // The lowest set bit belongs to the earliest byte in memory: a quote in byte 3 sets bit 31,
      // and 31 / 8 gives 3.
      return i + static_cast<std::size_t>(std::countr_zero(special) / 8);
    }
  }
  // Fewer than eight bytes are left; an eight-byte load here would read past the end.
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') {
      break;
    }
  }
  return i;
}

}  // namespace

namespace {

// The quoting rule once, for every kind of output: `out.put(p, n)` takes
// bytes as they are written.
template <class Out>
void quote(Out& out, std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  out.put("\"", 1);
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t run = plain_run(v.data() + i, v.size() - i);
    out.put(v.data() + i, run);
    i += run;
    if (i == v.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      const std::size_t n =
          util::utf8::sequence_length(reinterpret_cast<const unsigned char*>(v.data() + i), v.size() - i);
      if (n == 0) {
        // Only one byte is dropped, so the byte after it gets its own test and a valid character
        // there survives. One input byte becomes three, so the output can outgrow the input.
        out.put("\xef\xbf\xbd", 3);
        ++i;
      } else {
        out.put(v.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.put("\\\"", 2); break;
      case '\\': out.put("\\\\", 2); break;
      case '\b': out.put("\\b", 2); break;
      case '\f': out.put("\\f", 2); break;
      case '\n': out.put("\\n", 2); break;
      case '\r': out.put("\\r", 2); break;
      case '\t': out.put("\\t", 2); break;
      default:
        if (c < 0x20) {
          const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
          out.put(u, 6);
        } else {
          const char one = static_cast<char>(c);
          out.put(&one, 1);
        }
    }
    ++i;
  }
  out.put("\"", 1);
}

struct StringOut {
  std::string& s;
  void put(const char* p, std::size_t n) { s.append(p, n); }
};
struct CountOut {
  std::size_t n = 0;
  void put(const char* /*p*/, std::size_t k) { n += k; }
};
struct PointerOut {
  char* at;
  void put(const char* p, std::size_t n) {
    std::memcpy(at, p, n);
    at += n;
  }
};

}  // namespace

void append_quoted(std::string& out, std::string_view v) {
  StringOut o{out};
  quote(o, v);
}

std::size_t quoted_size(std::string_view v) {
  CountOut o;
  quote(o, v);
  return o.n;
}

char* put_quoted(char* out, std::string_view v) {
  PointerOut o{out};
  quote(o, v);
  return o.at;
}

// The indentation is two spaces per open container, so close pops before calling this and the
// bracket lines up with the line that opened it.
void Writer::newline_indent() {
  m_out.push_back('\n');
  m_out.append(m_has_members.size() * 2, ' ');
}

void Writer::before_value() {
  // The key already wrote the comma and indentation for this member; its value only clears the
  // flag.
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (m_has_members.empty()) {
    return;
  }
  if (m_has_members.back()) {
    m_out.push_back(',');
  }
  m_has_members.back() = true;
  if (m_pretty) {
    newline_indent();
  }
}

void Writer::null() {
  before_value();
  m_out.append("null");
}

void Writer::boolean(bool v) {
  before_value();
  m_out.append(v ? "true" : "false");
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  // The longest values take 20 characters, such as 18446744073709551615 and -9223372036854775808,
  // so to_chars has room and its error code is not read.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  m_out.append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  m_out.append(buf, r.ptr);
}

void Writer::f32(float v) {
  before_value();
  // JSON has no spelling for NaN or infinity. before_value has already run, so null fills the
  // place and the commas stay right.
  if (!std::isfinite(v)) {
    m_out.append("null");
    return;
  }
  append_f32(m_out, v);
}

void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    m_out.append("null");
    return;
  }
  append_f64(m_out, v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_quoted(m_out, v);
}

void Writer::begin_array() {
  // Runs before the push, so the comma and the member flag go to the enclosing container, not the
  // new one.
  before_value();
  m_out.push_back('[');
  m_has_members.push_back(false);
}

void Writer::close(char bracket) {
  // Needs an open container, since back() on an empty stack is undefined. An empty one gets its
  // bracket at once, as [] or {}.
  const bool had = m_has_members.back();
  m_has_members.pop_back();
  if (m_pretty && had) {
    newline_indent();
  }
  m_out.push_back(bracket);
}

void Writer::end_array() { close(']'); }

void Writer::begin_object() {
  before_value();
  m_out.push_back('{');
  m_has_members.push_back(false);
}

void Writer::key(std::string_view k) {
  // In {"a":1,"b":2} the second key finds the member flag set and writes the comma here;
  // m_after_key then lets 2 follow the colon directly.
  before_value();
  append_quoted(m_out, k);
  m_out.append(m_pretty ? ": " : ":");
  m_after_key = true;
}

void Writer::end_object() { close('}'); }

}  // namespace app_lib::record
