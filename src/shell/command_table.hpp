#pragma once
/// The declaration of every command the page may send: its name, how it
/// runs (at once on the main thread, or as a task), its arguments and its
/// answer. The router's table is this one; the page client's table
/// (web/src/lib/client/command_table.ts) is generated from it
/// (shell/page_table.hpp), and a body that reads an argument or a request
/// header its row does not declare, or reads it as a type the row does not
/// give it (a record of another name among them), fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace app_lib::shell {

enum class Runs : std::uint8_t { main, task };

/// What an argument holds on the wire. A path (or paths, or the path_moves
/// pairs) is text that names a file or folder: the router refuses it when it
/// holds a NUL character. The export, roll, scan and tether commands take
/// their folders and files as text and refuse a NUL in their own words.
enum class ArgType : std::uint8_t {
  text,
  path,
  texts,
  paths,
  path_moves,  ///< [from, to] pairs of paths
  boolean,
  bools,
  u8,
  u32,
  u64,
  f32,
  u16s,
  rect,    ///< [x, y, w, h], each 0..1 of the picture's width or height
  rgb,     ///< [r, g, b] as 32-bit floats
  json,    ///< any value
  record,  ///< a record or enumeration of the record layer, or a list of one, named by ArgInfo::record
  bytes,   ///< the raw body of a raw command
  header,  ///< a request header of a raw command, read with Call::header
};

/// One argument of a row.
struct ArgInfo {
  std::string_view key;
  ArgType type = ArgType::text;
  /// May be left out or null.
  bool optional = false;
  /// When `type` is record: the name its table gives the record ("ViewSpec"),
  /// or for a list of records the element's name with "[]" ("DustStroke[]").
  /// A body's read of the argument must name the same shape.
  std::string_view record;

  constexpr ArgInfo() = default;
  constexpr ArgInfo(std::string_view k, ArgType t) : key(k), type(t) {}
  constexpr ArgInfo(std::string_view k, std::string_view record_name)
      : key(k), type(ArgType::record), record(record_name) {}
};

/// A row's arguments in order; rows splice shared groups with `+`.
class ArgList {
 public:
  static constexpr std::size_t capacity = 12;

  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<ArgInfo> args) {
    for (const ArgInfo& a : args) {
      push(a);
    }
  }

  [[nodiscard]] constexpr std::span<const ArgInfo> items() const { return {m_items.data(), m_size}; }

  friend constexpr ArgList operator+(ArgList a, const ArgList& b) {
    for (const ArgInfo& x : b.items()) {
      a.push(x);
    }
    return a;
  }

 private:
  constexpr void push(const ArgInfo& a) {
    if (m_size == capacity) {
      throw "a command row holds more arguments than ArgList::capacity";  // fails the constant evaluation
    }
    m_items[m_size++] = a;
  }

  std::array<ArgInfo, capacity> m_items{};
  std::size_t m_size = 0;
};

/// `a` as an argument that may be left out or null.
constexpr ArgInfo opt(ArgInfo a) {
  a.optional = true;
  return a;
}

struct CommandInfo {
  std::string_view name;
  Runs runs;
  ArgList args;
  /// The answer: a record or value type, "text", "null", or "raw" for bytes.
  /// A final "?" means that null may answer instead.
  std::string_view answer;

  [[nodiscard]] constexpr bool raw_answer() const noexcept { return answer == "raw"; }
  /// The argument `key`, or null when the row has none.
  [[nodiscard]] constexpr const ArgInfo* arg(std::string_view key) const noexcept {
    for (const ArgInfo& a : args.items()) {
      if (a.key == key) {
        return &a;
      }
    }
    return nullptr;
  }
  /// True when `key` is one of the arguments.
  [[nodiscard]] constexpr bool has_arg(std::string_view key) const noexcept { return arg(key) != nullptr; }
  /// True when the argument `key` holds paths (path, paths, path_moves).
  [[nodiscard]] constexpr bool names_paths(std::string_view key) const noexcept {
    const ArgInfo* a = arg(key);
    return a != nullptr && (a->type == ArgType::path || a->type == ArgType::paths || a->type == ArgType::path_moves);
  }
};

/// The name of an argument type as the table's readers print it ("text",
/// "u32"); a record's own name for a record.
[[nodiscard]] std::string_view type_name(const ArgInfo& arg);

/// Every command in table order.
[[nodiscard]] std::span<const CommandInfo> command_table();
/// The table row of `name` (exact bytes), or null.
[[nodiscard]] const CommandInfo* find_command(std::string_view name);

}  // namespace app_lib::shell
