#pragma once
/// The result of a command body: the answer as compact JSON text, or the
/// error sentence the page shows.

#include <expected>
#include <functional>
#include <string>

namespace app_lib::shell {

using JsonAnswer = std::expected<std::string, std::string>;

/// The answer of a body that answers nothing.
inline constexpr const char* NULL_ANSWER = "null";

/// Receives a body's timing line ("load_catalog 12ms"); the shell hands in
/// the debug log's writer at level PERF from the native side.
using PerfLog = std::function<void(const std::string& line)>;

}  // namespace app_lib::shell
