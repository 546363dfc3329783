#pragma once
/// The JSON writer: compact (no whitespace at all) or pretty (two spaces of
/// indentation per level, one member per line, ": " after keys, empty
/// containers as [] and {}, no final newline).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::record {

class Writer {
 public:
  explicit Writer(bool pretty) : m_pretty(pretty) {}

  void null();
  void boolean(bool v);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  /// Shortest text that reads back to the same 32-bit float; null when not finite.
  void f32(float v);
  /// Shortest text that reads back to the same 64-bit float; null when not finite.
  void f64(double v);
  void string(std::string_view v);

  void begin_array();
  void end_array();
  void begin_object();
  /// The key of the next member; its value follows.
  void key(std::string_view k);
  void end_object();

  [[nodiscard]] std::string take() { return std::move(m_out); }

 private:
  void before_value();
  void newline_indent();
  void close(char bracket);

  bool m_pretty;
  bool m_after_key = false;
  std::string m_out;
  std::vector<bool> m_has_members;  // per open container
};

/// Appends `v` as a quoted JSON string: the quotation mark, the backslash
/// and control characters escaped, everything else as it is. Bytes that are
/// not UTF-8 become U+FFFD so that the text stays valid.
void append_quoted(std::string& out, std::string_view v);

/// The number of bytes `append_quoted` writes for `v`.
[[nodiscard]] std::size_t quoted_size(std::string_view v);

/// Writes what `append_quoted` appends at `out`, which has room for
/// `quoted_size(v)` bytes; returns the end of what it wrote.
char* put_quoted(char* out, std::string_view v);

}  // namespace app_lib::record
