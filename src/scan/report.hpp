#pragma once
/// The scan report a user saves from Settings when something went wrong at
/// the scanner: system, application and scanner facts, then the newest lines
/// of the scan event log. It holds no credential: the scanner facts are the
/// status sentences, and the helper's log, which alone sees the daemon's
/// configuration, is not part of it.

#include <expected>
#include <string>
#include <string_view>

#include "scan/status.hpp"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::scan {

/// The event lines the report lists.
inline constexpr std::size_t REPORT_EVENTS = 300;

/// The system's name and version from an os-release text: PRETTY_NAME, else
/// NAME and VERSION; "unknown" when it names neither.
[[nodiscard]] std::string system_version(std::string_view os_release);

/// The report's text.
[[nodiscard]] std::string report_text(const ScannerStatus& status, std::string_view made, std::string_view system,
                                      std::string_view events_log);

/// Writes `text` to `path` (created or truncated). Only a regular file or a
/// new name is written: a pipe, a device or a folder is refused before
/// anything waits on it. The error is the reason.
[[nodiscard]] std::expected<void, std::string> write_report_file(std::string_view path, std::string_view text);

/// "save_scan_report" (path): the status under the scanner lock, the facts,
/// the log, the file. The error is "Couldn't save the report: {}".
[[nodiscard]] std::expected<void, std::string> save_scan_report(shell::AppHandle& app, ScanState& state,
                                                                std::string_view path);

}  // namespace app_lib::scan
