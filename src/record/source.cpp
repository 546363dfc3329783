/*
 * Two readers stand behind one set of calls. One walks a parsed JSON tree by moving a pointer to
 * the current value and keeping a stack of open containers; the other moves a byte position
 * through JSON text and checks syntax as it goes. A caller peeks, then takes a scalar or begins a
 * container, asks for the next element or key until none is left, and ends the container. In the
 * text reader the colon after a key stays pending until the value is asked for, so peeking comes
 * before taking. Text errors carry line and column, while errors from the tree have no position.
 */
#include "record/source.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/scanner.hpp"
#include "util/try.hpp"

namespace app_lib::record {

// The tag decides which of the three fields is meaningful. The floating case leaves the switch so
// that the function ends in a return on every path.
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

// Names the value for the "invalid type" message. Scalars show their content, while containers are
// only named, so a large array or map does not end up in the error text.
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

// The position inside one open container. An array uses `index`, the number of elements handed out
// so far; an object uses `next`, the first member not yet handed out.
struct ValueSource::Frame {
  const nlohmann::json* container;
  std::size_t index = 0;                           // arrays
  nlohmann::json::object_t::const_iterator next;  // objects
};

ValueSource::ValueSource(const nlohmann::json& root) : m_cur(&root) {}

// Defined here and not in the header because destroying the vector of frames needs the complete
// Frame type.
ValueSource::~ValueSource() = default;

// Binary and discarded values have no JSON text form and come out as `other`, which none of the
// take or begin calls accepts.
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

// Brings the library's three number types to the form the text reader yields: a non-negative
// integer is unsigned even if the tree stores it as signed, so a signed 5 and the text "5" give
// equal Numbers.
Result<Number> ValueSource::take_number() {
  Number n;
  // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
  // reading one above the int64 maximum as signed would change it.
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
  // Same limit as the text reader: max_depth - 1 open containers are accepted. If max_depth were
  // 4, three could be open and the fourth would fail here with size() + 1 == 4.
  if (m_frames.size() + 1 >= static_cast<std::size_t>(max_depth)) {
    return std::unexpected(Error{std::string(recursion_limit)});
  }
  m_frames.push_back(Frame{m_cur, 0, {}});
  return {};
}

// Needs an open array on top of the stack. The index moves on as the element is handed out, not
// when it is read, so a caller may leave the element untouched and still go on to the next one.
Result<bool> ValueSource::next_element() {
  auto& f = m_frames.back();
  if (f.index >= f.container->size()) {
    return false;
  }
  m_cur = &(*f.container)[f.index++];
  return true;
}

Result<void> ValueSource::end_array() {
  // Copied, not referenced, because the frame is used after pop_back() has destroyed the original.
  const Frame f = m_frames.back();
  m_frames.pop_back();
  m_cur = f.container;
  // With three elements and only two handed out, index 2 is below size 3 and the error reports
  // length 3. The frame is already popped by then.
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

// Makes the member's value current and steps past it in the same call. At the end it returns an
// empty optional and leaves the current value as it was. The key is copied, so the caller owns it.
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

// Nothing to do: next_element() or next_key() has already moved the frame past this value, and the
// tree was parsed beforehand, so there is no syntax left to check.
Result<void> ValueSource::skip_value() { return {}; }

Error ValueSource::invalid_type(std::string_view expected) {
  return errors::invalid_type(describe_value(*m_cur), expected);
}

// A plain string is a variant without content. An object must have exactly one member, whose value
// becomes current so that the content can be read next. No frame is pushed, so end_unit_variant()
// has nothing to pop.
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

constexpr std::string_view eof_value = scan::message(scan::Fault::eof_value);
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_number = scan::message(scan::Fault::invalid_number);
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";

// Whether a literal whose conversion left the double range was too large
// (true) or too small (false): the decimal position of its first
// significant digit, plus its exponent.
bool literal_overflows(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') {
    ++i;
  }
  // Counts digits before the point from the first significant one, or minus the zeros between the
  // point and that digit. "1e400" gives 1 + 400 = 401, too large; "0.001e-400" gives -2 - 400 =
  // -402, too small.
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
  // All digits are zero, so no exponent can make the value large.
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
      // The cap keeps a very long exponent from overflowing `exp`; a billion is already far
      // outside the double range, so only the sign of the sum matters.
      exp = std::min<long long>(exp * 10 + (lit[i] - '0'), 1'000'000'000LL);
    }
    if (neg) {
      exp = -exp;
    }
  }
  return magnitude + exp > 0;
}

}  // namespace

Error TextSource::error_at(std::size_t at) const {
  Error e;
  const std::size_t i = std::min(at, m_text.size());
  const auto before = m_text.substr(0, i);
  const auto nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  e.column = i - line_start;
  return e;
}

Error TextSource::locate(Error e) const {
  if (e.line != 0) {
    return e;
  }
  const Error at = error_at(m_pos);
  e.line = at.line;
  e.column = at.column;
  return e;
}

Error TextSource::error_here(std::string_view message) const { return locate(Error{std::string(message)}); }

// Counts the next byte as if it had been read, whereas error_here() stops at the last byte
// consumed. The reader itself does not move.
Error TextSource::error_peek(std::string_view message) const {
  Error e = error_at(m_pos + 1);
  e.message = std::string(message);
  return e;
}

// `at` must point into m_text, where the scanner stopped. Moving m_pos as well makes a later
// locate() agree with this error; at the end of the text there is no byte to step over, hence the
// clamp.
Error TextSource::fault(scan::Fault f, const char* at) {
  // Reading stops just after the offending byte.
  m_pos = std::min(static_cast<std::size_t>(at - m_text.data()) + 1, m_text.size());
  return error_here(scan::message(f));
}

// Consumes the whitespace but not the character it returns. An empty result means the end of the
// text.
std::optional<char> TextSource::skip_ws() {
  m_pos = static_cast<std::size_t>(scan::skip_ws(m_text.data() + m_pos, m_text.data() + m_text.size()) - m_text.data());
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

// Takes the colon that next_key() left pending, once. peek(), invalid_type() and begin_variant()
// come through here; the take and begin calls for plain values do not, and expect m_pos to be on
// the value's first byte already.
Result<void> TextSource::value_start() {
  if (m_colon_pending) {
    m_colon_pending = false;
    return colon();
  }
  return {};
}

// Judges by the first byte only, so "nul" peeks as null and fails in take_null(). Calling it again
// is harmless: the colon is gone and m_pos rests on the value.
Result<Kind> TextSource::peek() {
  APP_TRY_VOID(value_start());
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
      if (*c == '-' || scan::is_digit(*c)) {
        return Kind::number;
      }
  }
  return std::unexpected(error_peek(expected_value));
}

Result<void> TextSource::ident(std::string_view rest) {
  const char* p = m_text.data() + m_pos;
  if (const auto f = scan::literal_rest(p, m_text.data() + m_text.size(), rest); f != scan::Fault::none) {
    return std::unexpected(fault(f, p));
  }
  m_pos = static_cast<std::size_t>(p - m_text.data());
  return {};
}

Result<void> TextSource::take_null() {
  ++m_pos;  // 'n'
  return ident("ull");
}

Result<bool> TextSource::take_bool() {
  // Relies on peek() having seen 't' or 'f'; anything but 't' is matched against "false".
  const char c = m_text[m_pos++];
  if (c == 't') {
    APP_TRY_VOID(ident("rue"));
    return true;
  }
  APP_TRY_VOID(ident("alse"));
  return false;
}

// The scanner checks the grammar first. Integer literals are then built digit by digit, and the
// whole literal is converted to a double only if it has a fraction or exponent or does not fit 64
// bits.
Result<Number> TextSource::take_number() {
  const char* const start = m_text.data() + m_pos;
  const char* p = start;
  if (const auto f = scan::number(p, m_text.data() + m_text.size()); f != scan::Fault::none) {
    return std::unexpected(fault(f, p));
  }
  m_pos = static_cast<std::size_t>(p - m_text.data());
  const std::string_view lit(start, static_cast<std::size_t>(p - start));
  const scan::NumberParts t = scan::number_parts(lit);
  // The integer digits in 64 bits; a literal too large for them becomes a
  // float.
  std::uint64_t significand = 0;
  bool is_float = t.fraction_or_exponent;
  for (const char d : t.digits) {
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 collected, a next
    // digit 5 gives exactly the uint64 maximum and passes; a 6 lowers the bound to
    // 1844674407370955160 and turns the number into a float.
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      is_float = true;
      break;
    }
    significand = significand * 10 + digit;
  }
  Number n;
  if (!is_float) {
    if (!t.negative) {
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
  double v = 0.0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars reports too large and too small with the same code and leaves `v` unchanged, so the
  // literal itself has to tell them apart. Too large is an error; too small becomes a zero that
  // keeps its sign.
  if (r.ec == std::errc::result_out_of_range) {
    if (literal_overflows(lit)) {
      return std::unexpected(error_here("number out of range"));
    }
    v = t.negative ? -0.0 : 0.0;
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

// Starts just after the opening quote and ends just after the closing one. Shared by string values
// and object keys.
Result<std::string> TextSource::string_body() {
  std::string out;
  scan::AppendTo sink{out};
  const char* p = m_text.data() + m_pos;
  if (const auto f = scan::string(p, m_text.data() + m_text.size(), sink); f != scan::Fault::none) {
    return std::unexpected(fault(f, p));
  }
  m_pos = static_cast<std::size_t>(p - m_text.data());
  return out;
}

Result<std::string> TextSource::take_string() {
  ++m_pos;  // '"'
  return string_body();
}

// Spends one level of depth before consuming the bracket, so that the recursion error points at
// the bracket itself. leave() gives the level back once the closing bracket has been read.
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

// Leaves the closing bracket for end_array(). For "[1,2]" the first call stops at 1, the second
// consumes the comma and stops at 2, the third sees the bracket and returns false.
Result<bool> TextSource::next_element() {
  const auto c = skip_ws();
  if (!c) {
    return std::unexpected(error_peek(eof_list));
  }
  auto& top = m_open.back();
  if (*c == ']') {
    return false;
  }
  // No comma is due before the first element. In "[,1]" this still returns true, and the following
  // peek() rejects the comma with "expected value".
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

// Succeeds only at the closing bracket. If a caller stops after the 1 in "[1,2]", the comma is
// followed by a 2 and the result is "trailing characters"; in "[1,]" it is "trailing comma".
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
  // Both branches above have made sure that m_pos is on the opening quote.
  ++m_pos;
  APP_TRY(key, string_body());
  (void)skip_ws();
  // The colon is not checked yet, so a caller that rejects the key can report that before a
  // missing colon is noticed.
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

// Works in a loop instead of recursing, so nesting in the text does not deepen the call stack;
// m_open does the bookkeeping, and the depth limit still applies through enter().
Result<void> TextSource::skip_value() {
  // The caller may itself be inside open containers, so the value is finished when the stack is
  // back to this size, not when it is empty. For [1,{"a":2}] it grows to base + 2 at the inner
  // object and returns to base at the last bracket.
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
        // A key was read, so its value is next; the peek() at the top of the outer loop takes the
        // colon.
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

// Reads a scalar in order to quote it, so the reader ends up after it and the error is placed at
// its last byte: for "true" at the start of the text, column 4. A syntax error in the value is
// returned instead of the type error. Arrays and objects are only named, and their bracket stays
// unread.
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
      if (*c != '-' && !scan::is_digit(*c)) {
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

// In the object form this consumes the brace and the name and stops before the colon, without
// setting the pending flag or adding to m_open. end_unit_variant() relies on that: it reads the
// colon and the closing brace itself.
Result<Variant> TextSource::begin_variant() {
  APP_TRY_VOID(value_start());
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
  // The variant's object counts as a level of nesting like any other; end_unit_variant() gives it
  // back.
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
  // take_null() skips its first byte unchecked, so the 'n' has to be confirmed here.
  if (*c != 'n') {
    return std::unexpected(invalid_type("unit"));
  }
  if (auto r = take_null(); !r) {
    return r;
  }
  const auto d = skip_ws();
  if (!d) {
    // Placed at the reader's position, without counting the next byte as error_peek() would.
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
  // Tests whether a character is present, not its value, so even a zero byte after the value
  // counts as trailing.
  if (skip_ws()) {
    return std::unexpected(error_peek(trailing_characters));
  }
  return {};
}

}  // namespace app_lib::record
