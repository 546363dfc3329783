#pragma once
/// The diagnostics commands: debug mode, the debug log and its saved report,
/// and the usage-reporting commands that record nothing.

#include <string>
#include <string_view>

namespace app_lib::shell {
class Router;
}

namespace app_lib::startup {

/// The saved report of a log: a summary of errors, memory use and command
/// timings, followed by the log text itself.
std::string debug_report(std::string_view log_text, std::string_view app_version, std::string_view os_name);

void register_diagnostics_commands(shell::Router& router);

}  // namespace app_lib::startup
