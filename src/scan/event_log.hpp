#pragma once
/// The scan event log: scan-events.log in the data folder, one line per
/// event at the scanner ("{UTC time} {text}\n", oldest first), halved when
/// it grows past 256 KiB. The scan report quotes its newest lines.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::scan {

/// The log is trimmed when it is larger than this many bytes.
inline constexpr std::uint64_t EVENT_LOG_LIMIT = 262'144;

/// scan-events.log in the data folder; none when the data folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> events_path(shell::AppHandle& app);

/// Appends one event line. Never fails: every error is swallowed.
void record(shell::AppHandle& app, std::string_view text);

/// The same on a given log file. Appends and trims of the whole process take
/// one lock, so no append is lost to a trim; a trim writes the kept half to
/// a temporary beside the log and renames it over the log, so a crash leaves
/// either the old log or the trimmed one. A line is written in one call, and
/// one the disk takes only in part is cut off again: the log holds whole
/// lines only.
void record_at(const std::filesystem::path& log, std::string_view text);

/// The part of a log `content` that a trim keeps: everything after the first
/// line feed at or after the middle byte, or the second half from the middle
/// byte when it holds no line feed.
[[nodiscard]] std::string_view trimmed_part(std::string_view content);

}  // namespace app_lib::scan
