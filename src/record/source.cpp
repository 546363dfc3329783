#include "record/source.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/try.hpp"

namespace app_lib::record {

std::string describe(const Number& n) {
  switch (n.tag) {
    case Number::Tag::unsigned_int: return unexpected_text::unsigned_integer(n.u);
    case Number::Tag::signed_int: return unexpected_text::signed_integer(n.i);
    case Number::Tag::floating: break;
  }
  return unexpected_text::floating(n.f);
}

// ---------------------------------------------------------------------------
// ValueSource

namespace {

std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return unexpected_text::boolean(v.get<bool>());
    case T::number_unsigned: return unexpected_text::unsigned_integer(v.get<std::uint64_t>());
    case T::number_integer: return unexpected_text::signed_integer(v.get<std::int64_t>());
    case T::number_float: return unexpected_text::floating(v.get<double>());
    case T::string: return unexpected_text::string(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
  }
  return "null";
}

}  // namespace

Result<Kind> ValueSource::peek() {
  using T = nlohmann::json::value_t;
  switch (m_cur->type()) {
    case T::null: return Kind::null;
    case T::boolean: return Kind::boolean;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: return Kind::number;
    case T::string: return Kind::string;
    case T::array: return Kind::array;
    case T::object: return Kind::object;
    case T::binary:
    case T::discarded: break;
  }
  return Kind::other;
}

Result<void> ValueSource::take_null() {
  if (!m_cur->is_null()) {
    return std::unexpected(invalid_type("unit"));
  }
  return {};
}

Result<bool> ValueSource::take_bool() {
  if (!m_cur->is_boolean()) {
    return std::unexpected(invalid_type("a boolean"));
  }
  return m_cur->get<bool>();
}

Result<Number> ValueSource::take_number() {
  Number n;
  if (m_cur->is_number_unsigned()) {
    n.tag = Number::Tag::unsigned_int;
    n.u = m_cur->get<std::uint64_t>();
  } else if (m_cur->is_number_integer()) {
    const auto i = m_cur->get<std::int64_t>();
    if (i >= 0) {
      n.tag = Number::Tag::unsigned_int;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.tag = Number::Tag::signed_int;
      n.i = i;
    }
  } else if (m_cur->is_number_float()) {
    n.tag = Number::Tag::floating;
    n.f = m_cur->get<double>();
  } else {
    return std::unexpected(invalid_type("a number"));
  }
  return n;
}

Result<std::string> ValueSource::take_string() {
  if (!m_cur->is_string()) {
    return std::unexpected(invalid_type("a string"));
  }
  return m_cur->get_ref<const std::string&>();
}

Result<void> ValueSource::begin_array() {
  if (!m_cur->is_array()) {
    return std::unexpected(invalid_type("a sequence"));
  }
  if (m_frames.size() + 1 >= static_cast<std::size_t>(max_depth)) {
    return std::unexpected(Error{std::string(recursion_limit)});
  }
  m_frames.push_back(Frame{m_cur, 0, {}});
  return {};
}

Result<bool> ValueSource::next_element() {
  auto& f = m_frames.back();
  if (f.index >= f.container->size()) {
    return false;
  }
  m_cur = &(*f.container)[f.index++];
  return true;
}

Result<void> ValueSource::end_array() {
  const Frame f = m_frames.back();
  m_frames.pop_back();
  m_cur = f.container;
  if (f.index < f.container->size()) {
    return std::unexpected(errors::invalid_length(f.container->size(), "fewer elements in array"));
  }
  return {};
}

Result<void> ValueSource::begin_object() {
  if (!m_cur->is_object()) {
    return std::unexpected(invalid_type("a map"));
  }
  if (m_frames.size() + 1 >= static_cast<std::size_t>(max_depth)) {
    return std::unexpected(Error{std::string(recursion_limit)});
  }
  const auto& obj = m_cur->get_ref<const nlohmann::json::object_t&>();
  m_frames.push_back(Frame{m_cur, 0, obj.begin()});
  return {};
}

Result<std::optional<std::string>> ValueSource::next_key() {
  auto& f = m_frames.back();
  const auto& obj = f.container->get_ref<const nlohmann::json::object_t&>();
  if (f.next == obj.end()) {
    return std::optional<std::string>{};
  }
  m_cur = &f.next->second;
  std::optional<std::string> key = f.next->first;
  ++f.next;
  return key;
}

Result<void> ValueSource::end_object() {
  const Frame f = m_frames.back();
  m_frames.pop_back();
  m_cur = f.container;
  const auto& obj = f.container->get_ref<const nlohmann::json::object_t&>();
  if (f.next != obj.end()) {
    return std::unexpected(errors::invalid_length(obj.size(), "fewer elements in map"));
  }
  return {};
}

Result<void> ValueSource::skip_value() { return {}; }

Error ValueSource::invalid_type(std::string_view expected) {
  return errors::invalid_type(describe_value(*m_cur), expected);
}

Result<Variant> ValueSource::begin_variant() {
  if (m_cur->is_string()) {
    return Variant{m_cur->get<std::string>(), false};
  }
  if (m_cur->is_object()) {
    const auto& obj = m_cur->get_ref<const nlohmann::json::object_t&>();
    if (obj.size() != 1) {
      return std::unexpected(errors::invalid_value("map", "map with a single key"));
    }
    Variant v{obj.begin()->first, true};
    m_cur = &obj.begin()->second;
    return v;
  }
  return std::unexpected(invalid_type("string or map"));
}

Result<void> ValueSource::end_unit_variant() {
  if (!m_cur->is_null()) {
    return std::unexpected(invalid_type("unit"));
  }
  return {};
}

// ---------------------------------------------------------------------------
// TextSource

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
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

void append_utf8(std::string& out, std::uint32_t cp) {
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

// Whether a literal whose conversion left the double range was too large
// (true) or too small (false): the decimal position of its first
// significant digit, plus its exponent.
bool literal_overflows(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') {
    ++i;
  }
  long long magnitude = 0;
  bool seen_significant = false;
  bool after_point = false;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    const char c = lit[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!seen_significant) {
      if (c == '0') {
        if (after_point) {
          --magnitude;
        }
        continue;
      }
      seen_significant = true;
    }
    if (!after_point) {
      ++magnitude;
    }
  }
  if (!seen_significant) {
    return false;
  }
  long long exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) {
      neg = lit[i] == '-';
      ++i;
    }
    for (; i < lit.size(); ++i) {
      exp = std::min<long long>(exp * 10 + (lit[i] - '0'), 1'000'000'000LL);
    }
    if (neg) {
      exp = -exp;
    }
  }
  return magnitude + exp > 0;
}

}  // namespace

Error TextSource::locate(Error e) const {
  if (e.line != 0) {
    return e;
  }
  const std::size_t i = std::min(m_pos, m_text.size());
  const auto before = m_text.substr(0, i);
  const auto nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  e.column = i - line_start;
  return e;
}

Error TextSource::error_here(std::string_view message) const { return locate(Error{std::string(message)}); }

Error TextSource::error_peek(std::string_view message) const {
  Error e{std::string(message)};
  const std::size_t i = std::min(m_pos + 1, m_text.size());
  const auto before = m_text.substr(0, i);
  const auto nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  e.column = i - line_start;
  return e;
}

std::optional<char> TextSource::skip_ws() {
  while (m_pos < m_text.size() && is_ws(m_text[m_pos])) {
    ++m_pos;
  }
  if (m_pos >= m_text.size()) {
    return std::nullopt;
  }
  return m_text[m_pos];
}

Result<void> TextSource::colon() {
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_object));
  }
  if (*c != ':') {
    return std::unexpected(error_peek("expected `:`"));
  }
  ++m_pos;
  return {};
}

Result<void> TextSource::value_start() {
  if (m_colon_pending) {
    m_colon_pending = false;
    return colon();
  }
  return {};
}

Result<Kind> TextSource::peek() {
  if (auto r = value_start(); !r) {
    return std::unexpected(r.error());
  }
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_value));
  }
  switch (*c) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      if (*c == '-' || is_digit(*c)) {
        return Kind::number;
      }
  }
  return std::unexpected(error_peek(expected_value));
}

Result<void> TextSource::ident(std::string_view rest) {
  for (char want : rest) {
    if (m_pos >= m_text.size()) {
      return std::unexpected(error_here(eof_value));
    }
    const char got = m_text[m_pos++];
    if (got != want) {
      return std::unexpected(error_here("expected ident"));
    }
  }
  return {};
}

Result<void> TextSource::take_null() {
  ++m_pos;  // 'n'
  return ident("ull");
}

Result<bool> TextSource::take_bool() {
  const char c = m_text[m_pos++];
  if (c == 't') {
    if (auto r = ident("rue"); !r) {
      return std::unexpected(r.error());
    }
    return true;
  }
  if (auto r = ident("alse"); !r) {
    return std::unexpected(r.error());
  }
  return false;
}

Result<Number> TextSource::take_number() {
  const std::size_t start = m_pos;
  bool positive = true;
  if (m_text[m_pos] == '-') {
    positive = false;
    ++m_pos;
  }
  if (m_pos >= m_text.size()) {
    return std::unexpected(error_here(eof_value));
  }
  const char first = m_text[m_pos++];
  std::uint64_t significand = 0;
  bool overflowed = false;
  if (first == '0') {
    // One leading zero only.
    if (m_pos < m_text.size() && is_digit(m_text[m_pos])) {
      return std::unexpected(error_peek(invalid_number));
    }
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    while (m_pos < m_text.size() && is_digit(m_text[m_pos])) {
      const auto digit = static_cast<std::uint64_t>(m_text[m_pos] - '0');
      if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflowed = true;  // too large for 64 bits: the literal becomes a float
      }
      if (!overflowed) {
        significand = significand * 10 + digit;
      }
      ++m_pos;
    }
  } else {
    return std::unexpected(error_here(invalid_number));
  }
  return number_tail(start, positive, significand, overflowed);
}

Result<Number> TextSource::number_tail(std::size_t start, bool positive, std::uint64_t significand,
                                       bool overflowed) {
  bool is_float = overflowed;
  if (m_pos < m_text.size() && m_text[m_pos] == '.') {
    is_float = true;
    ++m_pos;
    if (m_pos >= m_text.size()) {
      return std::unexpected(error_peek(eof_value));
    }
    if (!is_digit(m_text[m_pos])) {
      return std::unexpected(error_peek(invalid_number));
    }
    while (m_pos < m_text.size() && is_digit(m_text[m_pos])) {
      ++m_pos;
    }
  }
  if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
    is_float = true;
    ++m_pos;
    if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) {
      ++m_pos;
    }
    if (m_pos >= m_text.size()) {
      return std::unexpected(error_here(eof_value));
    }
    if (!is_digit(m_text[m_pos++])) {
      return std::unexpected(error_here(invalid_number));
    }
    while (m_pos < m_text.size() && is_digit(m_text[m_pos])) {
      ++m_pos;
    }
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.tag = Number::Tag::unsigned_int;
      n.u = significand;
    } else if (significand == 0) {
      // "-0" is the float negative zero, as a float it keeps its sign.
      n.tag = Number::Tag::floating;
      n.f = -0.0;
    } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.tag = Number::Tag::signed_int;
      n.i = static_cast<std::int64_t>(0 - significand);
    } else {
      n.tag = Number::Tag::floating;
      n.f = -static_cast<double>(significand);
    }
    return n;
  }
  const auto lit = m_text.substr(start, m_pos - start);
  double v = 0.0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    if (literal_overflows(lit)) {
      return std::unexpected(error_here("number out of range"));
    }
    v = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc{} || r.ptr != lit.data() + lit.size()) {
    return std::unexpected(error_here(invalid_number));
  }
  if (v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity()) {
    return std::unexpected(error_here("number out of range"));
  }
  n.tag = Number::Tag::floating;
  n.f = v;
  return n;
}

Result<std::string> TextSource::string_body() {
  std::string out;
  for (;;) {
    // Copy the run of ordinary bytes in one go.
    std::size_t run = m_pos;
    while (run < m_text.size()) {
      const auto c = static_cast<unsigned char>(m_text[run]);
      if (c == '"' || c == '\\' || c < 0x20) {
        break;
      }
      ++run;
    }
    out.append(m_text.substr(m_pos, run - m_pos));
    m_pos = run;
    if (m_pos >= m_text.size()) {
      return std::unexpected(error_here(eof_string));
    }
    const char c = m_text[m_pos++];
    if (c == '"') {
      if (!util::utf8::valid(out)) {
        return std::unexpected(error_here("invalid unicode code point"));
      }
      return out;
    }
    if (c != '\\') {
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (m_pos >= m_text.size()) {
      return std::unexpected(error_here(eof_string));
    }
    const char esc = m_text[m_pos++];
    switch (esc) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [this]() -> Result<std::uint32_t> {
          if (m_text.size() - m_pos < 4) {
            m_pos = m_text.size();
            return std::unexpected(error_here(eof_string));
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(m_text[m_pos++]);
            if (h < 0) {
              return std::unexpected(error_here(invalid_escape));
            }
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        APP_TRY(n1, hex4());
        if (*n1 >= 0xdc00 && *n1 <= 0xdfff) {
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        if (*n1 < 0xd800 || *n1 > 0xdbff) {
          append_utf8(out, *n1);
          break;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        for (char want : {'\\', 'u'}) {
          if (m_pos >= m_text.size()) {
            return std::unexpected(error_here(eof_string));
          }
          if (m_text[m_pos++] != want) {
            return std::unexpected(error_here("unexpected end of hex escape"));
          }
        }
        APP_TRY(n2, hex4());
        if (*n2 < 0xdc00 || *n2 > 0xdfff) {
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        append_utf8(out, (((*n1 - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000);
        break;
      }
      default: return std::unexpected(error_here(invalid_escape));
    }
  }
}

Result<std::string> TextSource::take_string() {
  ++m_pos;  // '"'
  return string_body();
}

Result<void> TextSource::enter(bool object) {
  if (--m_depth_left == 0) {
    return std::unexpected(error_peek(recursion_limit));
  }
  ++m_pos;  // '[' or '{'
  m_open.push_back(Open{object, true});
  return {};
}

void TextSource::leave() {
  m_open.pop_back();
  ++m_depth_left;
}

Result<void> TextSource::begin_array() { return enter(false); }

Result<bool> TextSource::next_element() {
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_list));
  }
  auto& top = m_open.back();
  if (*c == ']') {
    return false;
  }
  if (top.first) {
    top.first = false;
    return true;
  }
  if (*c != ',') {
    return std::unexpected(error_peek("expected `,` or `]`"));
  }
  ++m_pos;
  const auto d = skip_ws();
  if (!d) {
    return std::unexpected(error_peek(eof_value));
  }
  if (*d == ']') {
    return std::unexpected(error_peek(trailing_comma));
  }
  return true;
}

Result<void> TextSource::end_array() {
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_list));
  }
  if (*c == ']') {
    ++m_pos;
    leave();
    return {};
  }
  if (*c == ',') {
    ++m_pos;
    const auto d = skip_ws();
    return std::unexpected(error_peek(d && *d == ']' ? trailing_comma : trailing_characters));
  }
  return std::unexpected(error_peek(trailing_characters));
}

Result<void> TextSource::begin_object() { return enter(true); }

Result<std::optional<std::string>> TextSource::next_key() {
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_object));
  }
  auto& top = m_open.back();
  if (*c == '}') {
    return std::optional<std::string>{};
  }
  if (top.first) {
    top.first = false;
    if (*c != '"') {
      return std::unexpected(error_peek("key must be a string"));
    }
  } else {
    if (*c != ',') {
      return std::unexpected(error_peek("expected `,` or `}`"));
    }
    ++m_pos;
    const auto d = skip_ws();
    if (!d) {
      return std::unexpected(error_peek(eof_value));
    }
    if (*d == '}') {
      return std::unexpected(error_peek(trailing_comma));
    }
    if (*d != '"') {
      return std::unexpected(error_peek("key must be a string"));
    }
  }
  ++m_pos;
  APP_TRY(key, string_body());
  (void)skip_ws();
  m_colon_pending = true;
  return std::optional<std::string>{std::move(*key)};
}

Result<void> TextSource::end_object() {
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_object));
  }
  if (*c == '}') {
    ++m_pos;
    leave();
    return {};
  }
  return std::unexpected(error_peek(*c == ',' ? trailing_comma : trailing_characters));
}

Result<void> TextSource::skip_value() {
  const std::size_t base = m_open.size();
  for (;;) {
    APP_TRY(k, peek());
    Result<void> step;
    switch (*k) {
      case Kind::null: step = take_null(); break;
      case Kind::boolean: step = map_ok<void>(take_bool(), [](bool) {}); break;
      case Kind::number: step = map_ok<void>(take_number(), [](const Number&) {}); break;
      case Kind::string: step = map_ok<void>(take_string(), [](const std::string&) {}); break;
      case Kind::array: step = begin_array(); break;
      case Kind::object: step = begin_object(); break;
      case Kind::other: step = std::unexpected(error_peek(expected_value)); break;
    }
    if (!step) {
      return step;
    }
    // Move to the next value still to be passed over, closing what ended.
    for (;;) {
      if (m_open.size() == base) {
        return {};
      }
      if (m_open.back().object) {
        APP_TRY(key, next_key());
        if (*key) {
          break;
        }
        if (auto r = end_object(); !r) {
          return r;
        }
      } else {
        APP_TRY(more, next_element());
        if (*more) {
          break;
        }
        if (auto r = end_array(); !r) {
          return r;
        }
      }
    }
  }
}

Error TextSource::invalid_type(std::string_view expected) {
  if (auto r = value_start(); !r) {
    return r.error();
  }
  const auto c = skip_ws();
  if (!c) {
    return error_peek(eof_value);
  }
  std::string unexpected;
  switch (*c) {
    case 'n': {
      if (auto r = take_null(); !r) {
        return r.error();
      }
      unexpected = "null";
      break;
    }
    case 't':
    case 'f': {
      const auto b = take_bool();
      if (!b) {
        return b.error();
      }
      unexpected = unexpected_text::boolean(*b);
      break;
    }
    case '"': {
      const auto s = take_string();
      if (!s) {
        return s.error();
      }
      unexpected = unexpected_text::string(*s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) {
        return error_peek(expected_value);
      }
      const auto n = take_number();
      if (!n) {
        return n.error();
      }
      unexpected = describe(*n);
    }
  }
  return locate(errors::invalid_type(unexpected, expected));
}

Result<Variant> TextSource::begin_variant() {
  if (auto r = value_start(); !r) {
    return std::unexpected(r.error());
  }
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_value));
  }
  if (*c == '"') {
    APP_TRY(name, take_string());
    return Variant{std::move(*name), false};
  }
  if (*c != '{') {
    return std::unexpected(error_peek(expected_value));
  }
  if (--m_depth_left == 0) {
    return std::unexpected(error_peek(recursion_limit));
  }
  ++m_pos;
  const auto d = skip_ws();
  if (!d) {
    return std::unexpected(error_peek(eof_value));
  }
  if (*d != '"') {
    return std::unexpected(invalid_type("variant identifier"));
  }
  APP_TRY(name, take_string());
  return Variant{std::move(*name), true};
}

Result<void> TextSource::end_unit_variant() {
  if (auto r = colon(); !r) {
    return r;
  }
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_value));
  }
  if (*c != 'n') {
    return std::unexpected(invalid_type("unit"));
  }
  if (auto r = take_null(); !r) {
    return r;
  }
  const auto d = skip_ws();
  if (!d) {
    return std::unexpected(error_here(eof_object));
  }
  if (*d != '}') {
    return std::unexpected(error_here(expected_value));
  }
  ++m_pos;
  ++m_depth_left;
  return {};
}

Result<void> TextSource::finish() {
  if (skip_ws()) {
    return std::unexpected(error_peek(trailing_characters));
  }
  return {};
}

}  // namespace app_lib::record
