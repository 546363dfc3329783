#include "scan/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "shell/app.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"

namespace app_lib::scan {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  util::File file(fd);
  auto content = util::read_all(fd);
  if (!content) {
    return std::nullopt;
  }
  return std::move(*content);
}

// One write per line, so a line is never split between calls; a write the
// disk cut short (full, or over the file-size limit) is taken back to
// `size_before`, or the next line would be glued to the fragment.
void append_line(int fd, off_t size_before, std::string_view line) {
  ssize_t n = 0;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<std::size_t>(n) < line.size()) {
    (void)::ftruncate(fd, size_before);
  }
}

// Replaces the log with its newer half through a temporary in the same
// folder: the rename either happens whole or not at all.
void trim(const std::filesystem::path& log) {
  const auto content = read_all(log);
  if (!content) {
    return;
  }
  const std::string_view kept = trimmed_part(*content);
  std::string tmpl = (log.parent_path() / ("." + log.filename().string() + ".trim-XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  const bool ok = ::fchmod(fd, 0644) == 0 && util::write_all(fd, kept) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmpl.c_str(), log.c_str()) != 0) {
    ::unlink(tmpl.c_str());
  }
}

}  // namespace

std::string_view trimmed_part(std::string_view content) {
  const std::string_view second = content.substr(content.size() / 2);
  const std::size_t lf = second.find('\n');
  if (lf == std::string_view::npos) {
    return second;
  }
  return second.substr(lf + 1);
}

std::optional<std::filesystem::path> events_path(shell::AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) {
    return std::nullopt;
  }
  return *dir / "scan-events.log";
}

void record_at(const std::filesystem::path& log, std::string_view text) {
  std::string line = roll::utc_now();
  line += ' ';
  for (const char c : text) {
    if (c == '\n') {
      line += " / ";
    } else {
      line += c;
    }
  }
  line += '\n';

  const std::lock_guard lock(log_mutex());
  struct stat st {};
  if (::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > EVENT_LOG_LIMIT) {
    trim(log);
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    return;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    append_line(fd, opened.st_size, line);
  }
  ::close(fd);
}

void record(shell::AppHandle& app, std::string_view text) {
  try {
    if (auto path = events_path(app)) {
      record_at(*path, text);
    }
  } catch (...) {
    // The log never fails its caller.
  }
}

}  // namespace app_lib::scan
