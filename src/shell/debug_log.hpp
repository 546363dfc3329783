#pragma once
/// The opt-in debug log, "debug.log" in the data folder: timing lines of the
/// heavy commands, memory samples, panics and the page's console output.
/// Off unless switched on; while off a write costs one lock and nothing else.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include "shell/state_field.hpp"

namespace app_lib::shell::debug_log {

/// Log file size above which the log is cut back, and what it keeps.
inline constexpr std::uint64_t kTrimAbove = 10'485'760;
inline constexpr std::uint64_t kKeepAfterTrim = 5'242'880;

/// One line as the log writes it: "[+{ms:08}ms] {src} {level} {msg}\n" with
/// every line feed and carriage return of the message made a space.
std::string format_line(std::uint64_t elapsed_ms, std::string_view src, std::string_view level,
                        std::string_view msg);

/// What a trim keeps of a log of `content`: the bytes after the first line
/// feed in its last kKeepAfterTrim bytes, else exactly those bytes; a log no
/// longer than that is kept whole.
std::string_view trim_keep(std::string_view content);

/// A cheap copyable handle on the one shared log.
class DebugLog {
 public:
  using Clock = std::chrono::steady_clock;

  /// A log on `path`, switched off; touches no file. Time stamps count from
  /// `start` (normally now, i.e. start-up).
  explicit DebugLog(std::filesystem::path path, Clock::time_point start = Clock::now());

  /// Switches the log on (opens the file for appending, creating it). On
  /// failure the log stays off; nothing is reported.
  void enable() const;
  /// Switches the log off.
  void disable() const;
  /// Empties the file, keeping the log's on or off state.
  void clear() const;
  [[nodiscard]] bool is_on() const;
  /// Appends one line while the log is on; never fails.
  void write(std::string_view src, std::string_view level, std::string_view msg) const;

  [[nodiscard]] const std::filesystem::path& path() const;

  /// Copies of one log are equal.
  friend bool operator==(const DebugLog& a, const DebugLog& b) noexcept { return a.m_inner == b.m_inner; }

 private:
  friend void start_mem_sampler(DebugLog log, std::function<std::uint64_t()> cache_bytes);
  struct Inner;
  std::shared_ptr<Inner> m_inner;
};

/// A fatal error raised on purpose, carrying where it was raised. Task and
/// thread boundaries catch it (and every other exception) and report it.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what, std::source_location where = std::source_location::current())
      : std::runtime_error(what), m_where(where) {}
  [[nodiscard]] const std::source_location& location() const noexcept { return m_where; }

 private:
  std::source_location m_where;
};

/// Installs the panic hook of `log`: on every panic it writes
/// "{file}:{line} {payload}" at level PANIC (while the log is on), then hands
/// on to the hook below it. A log gets one hook however often this is called,
/// so a panic is logged once; hooks are never removed.
void install_panic_hook(DebugLog log);

/// Runs the panic hooks for a panic at `where`; a payload that is not text
/// is given as nullopt ("<non-string panic>"). The bottom hook prints the
/// panic to standard error.
void report_panic(const std::source_location& where, const std::optional<std::string>& payload);
void report_panic(std::string_view file, std::uint32_t line, const std::optional<std::string>& payload);

/// Starts a detached thread that writes "rss={MiB} cache={bytes}" at level
/// MEM at once and then about every 10 s, and ends within about a second
/// after it finds the log off. A log has one sampler at a time: a new one
/// takes over and the one before it ends at its next check without writing.
void start_mem_sampler(DebugLog log, std::function<std::uint64_t()> cache_bytes);

/// Resident memory of this process in bytes (0 when it cannot be read).
std::uint64_t resident_bytes();

}  // namespace app_lib::shell::debug_log

template <>
struct app_lib::shell::StateField<app_lib::shell::debug_log::DebugLog> {
  static constexpr std::string_view name = "log";
};
