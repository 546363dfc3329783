/*
 * Assembles a plain-text report from the scanner's status, the system's release text and the event
 * log, and writes it to a path the user chose. Gathering is lenient: a missing release file or log
 * only leaves its part of the report thin. Writing is strict, and its failure is the one error the
 * caller gets. Formatting is kept apart from file access, so the text functions work on strings
 * alone.
 */
#include "scan/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "util/os_error.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "scan/event_log.hpp"
#include "scan/text.hpp"

namespace app_lib::scan {

namespace {

#if defined(__aarch64__)
constexpr std::string_view ARCH = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view ARCH = "x86_64";
#else
constexpr std::string_view ARCH = "unknown";
#endif

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Blank input has to leave here, as the length computed below is meaningless without a first
  // character.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The value of KEY=value, unquoted ("..." or '...').
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  // After a last line without a newline, `at` becomes size + 1 and ends the loop. When it equals
  // the size, `substr` still accepts it and yields an empty line.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = trim(text.substr(at, end - at));
    at = end + 1;
    // Requiring '=' straight after the key keeps "VERSION" from matching a "VERSION_ID=" line. The
    // length test comes first so that the index stays inside the line. The first matching line
    // wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string_view value = line.substr(key.size() + 1);
      // A minimum length of 2 stops a lone quote from being taken as both the opening and the
      // closing one.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the character after it kept as it is, so \" gives a quote; a
        // backslash at the very end stays.
        if (value[i] == '\\' && i + 1 < value.size()) {
          ++i;
        }
        out += value[i];
      }
      return out;
    }
  }
  return std::nullopt;
}

// A file that cannot be opened reads the same as an empty one, which the callers here accept.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string debug_option(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string system_version(std::string_view os_release) {
  if (auto pretty = os_release_value(os_release, "PRETTY_NAME"); pretty && !pretty->empty()) {
    return lossy_utf8(*pretty);
  }
  const auto name = os_release_value(os_release, "NAME");
  const auto version = os_release_value(os_release, "VERSION");
  if (!name && !version) {
    return "unknown";
  }
  // Trimming removes the space left over when one part is absent: NAME alone gives "Debian " and
  // then "Debian". The trimmed view points into the temporary formatted string, so it must be used
  // within this statement.
  return lossy_utf8(trim(fmt::format("{} {}", name.value_or(""), version.value_or(""))));
}

std::string report_text(const ScannerStatus& status, std::string_view made, std::string_view system,
                        std::string_view events_log) {
  std::string out = "Vantrel scan report\n";
  out += fmt::format("Made: {}\n", made);
  out += fmt::format("App: 1.0.0 (linux, {})\n", ARCH);
  out += fmt::format("Linux: {}\n\n", system);
  if (status.connected) {
    out += fmt::format("Scanner: {} {} (connected)\n", status.vendor, status.model);
    out += fmt::format("Resolutions: {}\n", debug_list(status.resolutions));
    out += fmt::format("Quick: {}  Archive: {}\n", debug_option(status.quick_dpi), debug_option(status.archive_dpi));
  } else {
    out += fmt::format("Scanner: not connected — {}\n", status.message.value_or(""));
  }
  out += "\nRecent scan events (newest first):\n";

  // The views point into `events_log`, so no line is copied until it is written out.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The strict comparison means a final newline adds no empty line: "a\nb\n" gives two lines.
  while (at < events_log.size()) {
    std::size_t end = events_log.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = events_log.size();
    }
    std::string_view line = events_log.substr(at, end - at);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    at = end + 1;
  }
  // With 305 lines `first` is 5, and the loop writes indexes 304 down to 5, which is 300 lines.
  // Counting with `i` one above the index avoids unsigned wrap at zero.
  const std::size_t first = lines.size() > REPORT_EVENTS ? lines.size() - REPORT_EVENTS : 0;
  for (std::size_t i = lines.size(); i > first; --i) {
    out += lossy_utf8(lines[i - 1]);
    out += '\n';
  }
  return out;
}

std::expected<void, std::string> write_report_file(std::string_view path, std::string_view text) {
  // `open` takes a C string that ends at the first NUL, so such a path would silently name a
  // different file.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(NUL_IN_PATH));
  }
  const std::string p(path);
  // Opened without waiting and without truncating, then checked: only a
  // regular file is emptied and written.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return std::unexpected(util::os_error::text(errno));
  }
  struct stat st {};
  // Checking the open descriptor and not the path means the file examined is the very one written.
  // Nothing has been emptied at this point, so a refusal leaves existing content alone.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (::ftruncate(fd, 0) != 0 || !util::write_all(fd, text)) {
    // `close` may overwrite `errno`, so the cause is copied first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(util::os_error::text(err));
  }
  // Some file systems report a failed write only on closing, so this result decides success too.
  if (::close(fd) != 0) {
    return std::unexpected(util::os_error::text(errno));
  }
  return {};
}

std::expected<void, std::string> save_scan_report(shell::AppHandle& app, ScanState& state, std::string_view path) {
  const ScannerStatus scanner = status(app, state);
  const std::string system = system_version(read_text("/etc/os-release"));
  std::string log;
  // Without a path for the log the report is still made, with an empty event list.
  if (auto events = events_path(app)) {
    log = read_text(*events);
  }
  const std::string text = report_text(scanner, roll::utc_now(), system, log);
  if (auto written = write_report_file(path, text); !written) {
    return std::unexpected(fmt::format("Couldn't save the report: {}", written.error()));
  }
  return {};
}

}  // namespace app_lib::scan
