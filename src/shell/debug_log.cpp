/*
 * Appends time-stamped lines to a file, with one mutex guarding each log's state. The open
 * descriptor is itself the on or off state, so a failed open simply leaves the log off. Every line
 * goes through write_locked, which formats it, cuts the file back when it would grow past the
 * limit, and appends. Panics reach the logs through a process-wide list of handles, and a detached
 * sampler thread shares the log's inner state. The log mutex is not recursive, so report_panic
 * must not be called while holding it.
 */
#include "shell/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/durable.hpp"

namespace app_lib::shell::debug_log {

namespace {

std::uint64_t file_length(const std::filesystem::path& p) {
  struct stat st {};
  // A file that cannot be examined counts as empty, which fits a log that is about to be created.
  if (::stat(p.c_str(), &st) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

int open_for_append(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return std::nullopt;
  }
  return s;
}

/// Replaces the file's content through a new file beside it and a rename,
/// so that a crash midway leaves either the old or the new content. Errors
/// are ignored: the old file then stays as it was.
void replace_content(const std::filesystem::path& target, std::string_view content) {
  static std::atomic<std::uint64_t> counter{0};
  // Process id and counter keep names apart between processes and threads, as in
  // "debug.log.4021-0.tmp". The file must share the target's folder, since rename cannot cross
  // file systems.
  const std::filesystem::path tmp =
      target.string() + fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return;
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  const bool ok = util::write_all(fd, content) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
  }
}

std::mutex g_hooks_mutex;
std::vector<DebugLog>& hooks() {
  // Never freed, so that a panic on a detached thread during process exit still finds a live list.
  static auto* v = new std::vector<DebugLog>();
  return *v;
}

}  // namespace

std::string format_line(std::uint64_t elapsed_ms, std::string_view src, std::string_view level,
                        std::string_view msg) {
  // 1234 ms gives "[+00001234ms]"; the eight digits are a minimum, so longer times widen the
  // field.
  std::string line = fmt::format("[+{:08}ms] {} {} ", elapsed_ms, src, level);
  const std::size_t head = line.size();
  line.append(msg);
  for (std::size_t i = head; i < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\r') {
      line[i] = ' ';
    }
  }
  line.push_back('\n');
  return line;
}

std::string_view trim_keep(std::string_view content) {
  if (content.size() <= kKeepAfterTrim) {
    return content;
  }
  // The cut usually falls inside a line, hence the search for the next line feed. Of 6,000,000
  // bytes the tail starts at offset 757,120. The result is a view into `content`, which must
  // outlive it.
  const std::string_view tail = content.substr(content.size() - kKeepAfterTrim);
  const auto nl = tail.find('\n');
  return nl == std::string_view::npos ? tail : tail.substr(nl + 1);
}

struct DebugLog::Inner {
  std::filesystem::path path;
  Clock::time_point start;
  std::mutex mutex;
  int fd = -1;  // the open file while the log is on
  // Running count of the file's bytes, so that a write needs no stat call to check the limit.
  std::atomic<std::uint64_t> size{0};
  /// The number of the sampler that may write; earlier ones end.
  std::uint64_t sampler = 0;

  // Runs when the last handle is gone; a running sampler holds one too.
  ~Inner() {
    if (fd >= 0) {
      ::close(fd);
    }
  }

  // Both helpers expect the mutex held.
  void open_locked() {
    // Appending keeps what an earlier run wrote, so the count starts from the existing length, not
    // from zero.
    const std::uint64_t len = file_length(path);
    const int f = open_for_append(path);
    if (f < 0) {
      return;
    }
    fd = f;
    size.store(len);
  }
  bool close_locked() {
    if (fd < 0) {
      return false;
    }
    ::close(fd);
    fd = -1;
    return true;
  }
  void write_locked(std::string_view src, std::string_view level, std::string_view msg);
};

void DebugLog::Inner::write_locked(std::string_view src, std::string_view level, std::string_view msg) {
  if (fd < 0) {
    return;
  }
  const auto now = Clock::now();
  // A start time still ahead would give a negative difference, which the unsigned cast would turn
  // into a huge number.
  const std::uint64_t ms =
      now < start ? 0
                  : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  std::string line;
  try {
    line = format_line(ms, src, level, msg);
  } catch (...) {
    return;  // out of memory: the line is dropped
  }

  // With 10,485,700 bytes in the file a 60-byte line still fits exactly, while a 61-byte line
  // triggers the cut.
  if (size.load() + line.size() > kTrimAbove) {
    // Close first: the rename puts a new file under this path, and the old descriptor would go on
    // appending to the replaced one.
    close_locked();
    if (auto content = read_file(path)) {
      const std::string_view keep = trim_keep(*content);
      if (keep.size() != content->size()) {
        replace_content(path, keep);
      }
    }
    const int f = open_for_append(path);
    if (f < 0) {
      return;  // the log is off from now on; this line is lost
    }
    fd = f;
    // Measured again rather than assumed, because reading or replacing may have failed and left
    // the old, long file in place.
    size.store(file_length(path));
  }

  // Adds the count write_all reports, not the line's length, so a partial write does not skew the
  // size.
  size.fetch_add(util::write_all(fd, line).bytes);
}

DebugLog::DebugLog(std::filesystem::path path, Clock::time_point start) : m_inner(std::make_shared<Inner>()) {
  m_inner->path = std::move(path);
  m_inner->start = start;
}

const std::filesystem::path& DebugLog::path() const { return m_inner->path; }

void DebugLog::enable() const {
  std::lock_guard lock(m_inner->mutex);
  // Opening again would overwrite `fd` and leak the descriptor already held.
  if (m_inner->fd >= 0) {
    return;
  }
  m_inner->open_locked();
}

void DebugLog::disable() const {
  std::lock_guard lock(m_inner->mutex);
  m_inner->close_locked();
}

void DebugLog::clear() const {
  std::lock_guard lock(m_inner->mutex);
  const bool was_on = m_inner->close_locked();
  // Creates the file if it is missing, even while the log is off. If the reopening below fails, a
  // log that was on ends up off.
  const int f = ::open(m_inner->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f >= 0) {
    ::close(f);
  }
  m_inner->size.store(0);
  if (was_on) {
    m_inner->open_locked();
  }
}

bool DebugLog::is_on() const {
  std::lock_guard lock(m_inner->mutex);
  return m_inner->fd >= 0;
}

void DebugLog::write(std::string_view src, std::string_view level, std::string_view msg) const {
  std::lock_guard lock(m_inner->mutex);
  m_inner->write_locked(src, level, msg);
}

void install_panic_hook(DebugLog log) {
  std::lock_guard lock(g_hooks_mutex);
  auto& chain = hooks();
  // Equality means the same inner state, not the same path: two logs built separately on one path
  // each get a hook.
  if (std::find(chain.begin(), chain.end(), log) == chain.end()) {
    chain.push_back(std::move(log));
  }
}

void report_panic(std::string_view file, std::uint32_t line, const std::optional<std::string>& payload) {
  // Works on a copy, so the hook mutex is not held during file writes and other threads can
  // install hooks meanwhile.
  std::vector<DebugLog> chain;
  {
    std::lock_guard lock(g_hooks_mutex);
    chain = hooks();
  }
  const std::string text = payload ? *payload : std::string("<non-string panic>");
  const std::string msg = fmt::format("{}:{} {}", file, line, text);
  // The newest hook runs first and hands on to the one below it.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    it->write("BE", "PANIC", msg);
  }
  std::fputs(fmt::format("panic at {}:{}: {}\n", file, line, text).c_str(), stderr);
}

void report_panic(const std::source_location& where, const std::optional<std::string>& payload) {
  report_panic(where.file_name(), where.line(), payload);
}

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Fields: size resident shared ... in pages.
  const auto sp = text.find(' ');
  if (sp == std::string::npos) {
    return 0;
  }
  std::uint64_t pages = 0;
  // from_chars skips no blanks and stops at the next non-digit. For "5000 1200 300" it reads 1200,
  // which with 4096-byte pages gives 4,915,200 bytes.
  const char* b = text.data() + sp + 1;
  const char* e = text.data() + text.size();
  if (std::from_chars(b, e, pages).ec != std::errc{}) {
    return 0;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? pages * static_cast<std::uint64_t>(page) : 0;
}

// Switch the log on before calling this: a thread whose first check finds it off ends without a
// sample, and a later enable does not bring it back.
void start_mem_sampler(DebugLog log, std::function<std::uint64_t()> cache_bytes) {
  std::uint64_t me = 0;
  {
    std::lock_guard lock(log.m_inner->mutex);
    // Taking a new number retires the previous sampler: once this becomes 2, the thread holding 1
    // fails its next check.
    me = ++log.m_inner->sampler;
  }
  std::thread([inner = log.m_inner, me, cache_bytes = std::move(cache_bytes)] {
    // While the log is on and no newer sampler took over.
    auto mine = [&] {
      std::lock_guard lock(inner->mutex);
      return inner->fd >= 0 && inner->sampler == me;
    };
    try {
      while (mine()) {
        // Shifting by 20 rounds down to whole MiB, so 4,915,200 bytes show as 4.
        const std::uint64_t rss = resident_bytes() >> 20;
        // Called without the log's mutex, so the callback may itself write to the log.
        const std::uint64_t cache = cache_bytes ? cache_bytes() : 0;
        const std::string msg = fmt::format("rss={} cache={}", rss, cache);
        {
          std::lock_guard lock(inner->mutex);
          // Checked again because a newer sampler may have started during the measuring. The off
          // state needs no test here, as write_locked drops the line.
          if (inner->sampler != me) {
            return;
          }
          inner->write_locked("BE", "MEM", msg);
        }
        for (int i = 0; i < 10; ++i) {
          if (!mine()) {
            return;
          }
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
    } catch (...) {
      // An exception leaving a thread's function would end the process. Unwinding has already
      // released the log's mutex, which the hook takes again.
      report_panic(std::source_location::current(), std::nullopt);
    }
  }).detach();
}

}  // namespace app_lib::shell::debug_log
