#pragma once
/// Where the record readers take their values from. Two sources exist:
/// a parsed value (the arguments of a command: object keys unique and in
/// ascending byte order) and a JSON text (stored files and headers: keys in
/// document order, repeated keys visible, errors located by line and column).
/// Readers walk either one through the same calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "record/error.hpp"
#include "record/scanner.hpp"

namespace app_lib::record {

template <class T>
using Result = std::expected<T, Error>;

/// The value of a successful result passed through `f`; errors pass unchanged.
template <class R, class T, class F>
Result<R> map_ok(Result<T>&& r, F&& f) {
  if (!r) {
    return std::unexpected(std::move(r.error()));
  }
  if constexpr (std::is_void_v<R>) {
    if constexpr (std::is_void_v<T>) {
      f();
    } else {
      f(std::move(*r));
    }
    return {};
  } else if constexpr (std::is_void_v<T>) {
    return f();
  } else {
    return f(std::move(*r));
  }
}

/// The kind of the next value.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object, other };

/// A JSON number as written: an integer literal that fits 64 bits stays an
/// integer (unsigned when not negative); anything else is a float.
struct Number {
  enum class Tag : std::uint8_t { unsigned_int, signed_int, floating };
  Tag tag = Tag::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

/// "integer `5`", "floating point `1.5`".
[[nodiscard]] std::string describe(const Number& n);

/// The name of an enumeration variant and whether it came with a content
/// (the one-key object form {"name": null}).
struct Variant {
  std::string name;
  bool has_content = false;
};

/// The nesting of arrays and objects at which the readers stop with
/// "recursion limit exceeded": they accept max_depth - 1 levels.
inline constexpr int max_depth = scan::max_depth;

class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source() = default;

  /// Kind of the next value, without taking it.
  virtual Result<Kind> peek() = 0;
  virtual Result<void> take_null() = 0;
  virtual Result<bool> take_bool() = 0;
  virtual Result<Number> take_number() = 0;
  virtual Result<std::string> take_string() = 0;

  /// Enters the array that is the next value.
  virtual Result<void> begin_array() = 0;
  /// True when another element follows; it is then the next value.
  virtual Result<bool> next_element() = 0;
  /// Leaves the array; elements left unread are an error.
  virtual Result<void> end_array() = 0;

  /// Enters the object that is the next value.
  virtual Result<void> begin_object() = 0;
  /// The next key, whose value is then the next value; none at the end.
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Result<void> end_object() = 0;

  /// Passes over the next value (its syntax is still checked).
  virtual Result<void> skip_value() = 0;

  /// "invalid type: {the next value}, expected {expected}", located.
  virtual Error invalid_type(std::string_view expected) = 0;
  /// Places an error that has no position at the reader's position.
  virtual Error locate(Error e) const = 0;

  /// Reads the variant of an enumeration: a string, or an object with one
  /// key whose value is the variant's content.
  virtual Result<Variant> begin_variant() = 0;
  /// Checks that a variant's content is null and closes its object.
  virtual Result<void> end_unit_variant() = 0;

 protected:
  static constexpr std::string_view recursion_limit = "recursion limit exceeded";
};

/// A parsed JSON value (the payload of a command).
class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root);
  ~ValueSource() override;

  Result<Kind> peek() override;
  Result<void> take_null() override;
  Result<bool> take_bool() override;
  Result<Number> take_number() override;
  Result<std::string> take_string() override;
  Result<void> begin_array() override;
  Result<bool> next_element() override;
  Result<void> end_array() override;
  Result<void> begin_object() override;
  Result<std::optional<std::string>> next_key() override;
  Result<void> end_object() override;
  Result<void> skip_value() override;
  Error invalid_type(std::string_view expected) override;
  Error locate(Error e) const override { return e; }
  Result<Variant> begin_variant() override;
  Result<void> end_unit_variant() override;

 private:
  struct Frame;  // an open array or object
  const nlohmann::json* m_cur;
  std::vector<Frame> m_frames;
};

/// A JSON text, read as it streams: an error names the line and column
/// where reading stopped.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : m_text(text) {}

  Result<Kind> peek() override;
  Result<void> take_null() override;
  Result<bool> take_bool() override;
  Result<Number> take_number() override;
  Result<std::string> take_string() override;
  Result<void> begin_array() override;
  Result<bool> next_element() override;
  Result<void> end_array() override;
  Result<void> begin_object() override;
  Result<std::optional<std::string>> next_key() override;
  Result<void> end_object() override;
  Result<void> skip_value() override;
  Error invalid_type(std::string_view expected) override;
  Error locate(Error e) const override;
  Result<Variant> begin_variant() override;
  Result<void> end_unit_variant() override;

  /// After the value: only whitespace may follow.
  Result<void> finish();

 private:
  [[nodiscard]] std::optional<char> skip_ws();
  [[nodiscard]] Error error_at(std::size_t at) const;               // no message yet
  [[nodiscard]] Error error_here(std::string_view message) const;  // at the reader's position
  [[nodiscard]] Error error_peek(std::string_view message) const;  // at the next character
  [[nodiscard]] Error fault(scan::Fault f, const char* at);          // a token's fault at `at`
  Result<void> value_start();  // takes the colon after a key
  Result<void> ident(std::string_view rest);
  Result<std::string> string_body();
  Result<void> colon();
  Result<void> enter(bool object);
  void leave();

  std::string_view m_text;
  std::size_t m_pos = 0;
  int m_depth_left = max_depth;
  bool m_colon_pending = false;
  struct Open {
    bool object;
    bool first;  // no member read yet
  };
  std::vector<Open> m_open;
};

}  // namespace app_lib::record
