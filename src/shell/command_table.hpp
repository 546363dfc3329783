#pragma once
/// The declaration of every command the page may send: its name, how it
/// runs (at once on the main thread, or as a task), its arguments and its
/// answer. The router's table is this one; the page client's table
/// (web/src/lib/client/command_table.ts) is compared with it by a test, and
/// a body that reads an argument its row does not name fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace app_lib::shell {

enum class Runs : std::uint8_t { main, task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
  /// The arguments as "key:Type" words separated by blanks; "key?:Type" may
  /// be left out or null. A command with a raw body has "body:bytes" and its
  /// request headers as "name:header".
  std::string_view args;
  /// The answer: a record or value type, "text", "null", or "raw" for bytes.
  /// A final "?" means that null may answer instead.
  std::string_view answer;

  [[nodiscard]] constexpr bool raw_answer() const noexcept { return answer == "raw"; }
  /// The argument keys in table order (header names included).
  [[nodiscard]] std::vector<std::string_view> arg_keys() const;
  /// True when `key` is one of the arguments.
  [[nodiscard]] bool has_arg(std::string_view key) const;
  /// The declared type of the argument `key`; empty when there is none.
  [[nodiscard]] std::string_view arg_type(std::string_view key) const;
  /// True when the argument `key` holds paths (types path, paths, PathMoves).
  [[nodiscard]] bool names_paths(std::string_view key) const;
};

/// Every command in table order.
[[nodiscard]] std::span<const CommandInfo> command_table();
/// The table row of `name` (exact bytes), or null.
[[nodiscard]] const CommandInfo* find_command(std::string_view name);

}  // namespace app_lib::shell
