#pragma once
/// The page client's command table (web/src/lib/client/command_table.ts),
/// written from the native one: the typed arguments and answer of every
/// command and the argument keys the client's test walks. The file is
/// checked in, so the page builds without a native build; a native test
/// keeps it identical to this text, and the `page_command_table` build
/// target writes it again after a row changes.

#include <expected>
#include <string>

namespace app_lib::shell {

/// The whole TypeScript file, or the sentence naming a row's type that has
/// no TypeScript spelling yet (add it to the type lists in page_table.cpp).
[[nodiscard]] std::expected<std::string, std::string> page_command_table();

}  // namespace app_lib::shell
