#include "util/durable.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/utf8.hpp"
#include "util/try.hpp"

namespace app_lib::util {

Written write_all(int fd, std::span<const std::uint8_t> bytes) {
  return fd_io::write_all(fd, bytes.data(), bytes.size());
}

Written write_all(int fd, std::string_view bytes) { return fd_io::write_all(fd, bytes.data(), bytes.size()); }

ssize_t read_some(int fd, void* buffer, std::size_t size) { return fd_io::read_some(fd, buffer, size); }

ssize_t read_full(int fd, void* buffer, std::size_t size) { return fd_io::read_full(fd, buffer, size); }

ssize_t pread_full(int fd, void* buffer, std::size_t size, off_t offset) {
  return fd_io::pread_full(fd, buffer, size, offset);
}

std::expected<std::string, int> read_all(int fd) { return fd_io::read_all(fd); }

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const FaultHook> g_hook;  // guarded by g_hook_mutex

/// 0 to go on, or the error number the step fails with (a test's hook).
int fault(Step step, const fs::path& path) {
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  return hook && *hook ? (*hook)(step, path) : 0;
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

bool exists_nofollow(const fs::path& path) {
  struct stat st{};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool exists_follow(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string exists_text(const fs::path& path) {
  return fmt::format("{} already exists; refusing to overwrite", path_text(path));
}

/// Writes every byte, asking the fault hook before each write; the error
/// number, or -1 for a write without progress.
int write_all_steps(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
  return fd_io::write_all(fd, data, size, [&] { return fault(Step::write, path); }).error;
}

/// Bytes written before their write-back is started, for the files
/// written in pieces.
constexpr std::size_t WRITEBACK_STEP = std::size_t{16} << 20;
/// The same for a replacement written while its content is still being
/// made: its write-back then runs beside the making, and the sync that puts
/// it in place waits for little more than the last step.
constexpr std::size_t STREAMED_WRITEBACK_STEP = std::size_t{1} << 20;

/// Starts the write-back of the bytes [from, from + len) of `fd` without
/// waiting for it, so that the sync that follows the last piece finds less
/// to write. Only advice: a failure is left for that sync to report.
void start_writeback(int fd, std::size_t from, std::size_t len) {
  (void)::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

std::atomic<std::uint64_t> g_sync_ns{0};

/// fsync, retried while interrupted; the error number or 0.
int fsync_timed(int fd) {
  const auto t0 = std::chrono::steady_clock::now();
  int rc = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      rc = errno;
      break;
    }
  }
  g_sync_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));
  return rc;
}

int sync_fd(int fd, const fs::path& path) {
  if (const int e = fault(Step::sync_file, path); e != 0) {
    return e;
  }
  return fsync_timed(fd);
}

std::string errtext(const fs::path& path, int e) {
  if (e == -1) {
    return fmt::format("{}: failed to write whole buffer", path_text(path));
  }
  return path_error(path, e);
}

std::atomic<std::uint64_t> g_temp_counter{0};

/// A new file at the first of the names `next_name` gives (at most
/// `attempts` of them) that nothing holds yet; `named` is that name. On a
/// failure `named` is empty and the error is the system's, EEXIST when every
/// name tried was taken.
template <class NextName>
std::expected<File, int> create_exclusive(NextName&& next_name, std::uint64_t attempts, fs::path& named) {
  for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
    named = next_name();
    const int fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return File(fd);
    }
    if (errno != EEXIST) {
      const int e = errno;
      named.clear();
      return std::unexpected(e);
    }
  }
  named.clear();
  return std::unexpected(EEXIST);
}

/// An unnamed file in `dir` (O_TMPFILE), or, where the file system has
/// none, a hidden one with a unique name; `named` is set to that name.
std::expected<File, int> open_temp(const fs::path& dir, const fs::path& final_path, fs::path& named) {
  named.clear();
  if (const int e = fault(Step::create, final_path); e != 0) {
    return std::unexpected(e);
  }
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    return File(fd);
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return std::unexpected(errno);
  }
  if (errno == ENOENT && !exists_follow(dir)) {
    return std::unexpected(ENOENT);
  }
  // A counter's names: one is always free, so the names are never used up.
  return create_exclusive(
      [&] {
        return dir / fmt::format(".{}.{}-{}.part", final_path.filename().string(), ::getpid(),
                                 g_temp_counter.fetch_add(1));
      },
      std::numeric_limits<std::uint64_t>::max(), named);
}

/// Gives the complete temporary its final name, never replacing anything.
int link_temp(const File& file, const fs::path& named, const fs::path& final_path) {
  if (const int e = fault(Step::link, final_path); e != 0) {
    return e;
  }
  int rc = 0;
  if (named.empty()) {
    const std::string proc = fmt::format("/proc/self/fd/{}", file.fd());
    rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = ::link(named.c_str(), final_path.c_str());
  }
  return rc == 0 ? 0 : errno;
}

void remove_quietly(const fs::path& path) {
  if (!path.empty()) {
    (void)::unlink(path.c_str());
  }
}

int sync_dir_errno(const fs::path& dir) {
  if (const int e = fault(Step::sync_dir, dir); e != 0) {
    return e;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  File f(fd);
  return fsync_timed(fd);
}

/// Writes a complete, synced file under `path` from a producer of its bytes.
template <class Fill>
Done write_through_temp(const fs::path& path, Fill&& fill) {
  const fs::path dir = parent_or_dot(path);
  if (exists_nofollow(path)) {
    return std::unexpected(path_error(path, EEXIST));
  }
  fs::path named;
  auto file = open_temp(dir, path, named);
  if (!file) {
    return std::unexpected(path_error(path, file.error()));
  }
  int e = fill(*file);
  if (e == 0) {
    e = sync_fd(file->fd(), path);
  }
  if (e == 0) {
    e = link_temp(*file, named, path);
  }
  if (!named.empty()) {
    (void)fault(Step::unlink, named);
    remove_quietly(named);
  }
  if (e != 0) {
    return std::unexpected(errtext(path, e));
  }
  if (auto c = file->close(); !c) {
    remove_quietly(path);
    return std::unexpected(fmt::format("{}: {}", path_text(path), c.error()));
  }
  if (const int d = sync_dir_errno(dir); d != 0) {
    // The file is complete; only its name may not survive a power loss.
    return std::unexpected(path_error(dir, d));
  }
  return {};
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = o.m_fd;
    o.m_fd = -1;
  }
  return *this;
}

File::~File() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

Done File::close() {
  if (m_fd < 0) {
    return {};
  }
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(os_error::text(errno));
  }
  return {};
}

std::uint64_t sync_nanoseconds() { return g_sync_ns.load(); }

void set_fault_hook(FaultHook hook) {
  auto p = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(p);
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

std::string path_error(const fs::path& path, int errnum) {
  return fmt::format("{}: {}", path_text(path), os_error::text(errnum));
}

std::expected<File, std::string> create_new(const fs::path& path) {
  if (const int e = fault(Step::create, path); e != 0) {
    return std::unexpected(path_error(path, e));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(path_error(path, errno));
  }
  return File(fd);
}

Done write_new(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_through_temp(path, [&](File& f) { return write_all_steps(f.fd(), bytes.data(), bytes.size(), path); });
}

Done write_new(const fs::path& path, Pieces pieces) {
  return write_through_temp(path, [&](File& f) {
    std::size_t written = 0;
    std::size_t started = 0;
    for (const auto piece : pieces) {
      if (const int e = write_all_steps(f.fd(), piece.data(), piece.size(), path); e != 0) {
        return e;
      }
      written += piece.size();
      if (written - started >= WRITEBACK_STEP) {
        start_writeback(f.fd(), started, written - started);
        started = written;
      }
    }
    return 0;
  });
}

namespace {

/// The sink of `write_new`'s producer form: the temporary's bytes, each
/// write asked of the fault hook, write-back started as they grow.
class TempSink final : public ByteSink {
 public:
  TempSink(int fd, const fs::path& path) : m_fd(fd), m_path(path) {}
  Done append(std::span<const std::uint8_t> bytes) override {
    if (m_error != 0) {
      return std::unexpected(errtext(m_path, m_error));
    }
    if (const int e = write_all_steps(m_fd, bytes.data(), bytes.size(), m_path); e != 0) {
      m_error = e;
      return std::unexpected(errtext(m_path, e));
    }
    m_written += bytes.size();
    if (m_written - m_started >= WRITEBACK_STEP) {
      start_writeback(m_fd, m_started, m_written - m_started);
      m_started = m_written;
    }
    return {};
  }
  Done overwrite(std::uint64_t at, std::span<const std::uint8_t> bytes) override {
    if (m_error == 0 && (at > m_written || bytes.size() > m_written - at)) {
      m_error = EINVAL;
    }
    if (m_error == 0) {
      m_error = fault(Step::write, m_path);
    }
    if (m_error == 0) {
      m_error = fd_io::pwrite_all(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(at)).error;
    }
    if (m_error != 0) {
      return std::unexpected(errtext(m_path, m_error));
    }
    return {};
  }
  /// The first write error, or 0.
  [[nodiscard]] int error() const { return m_error; }

 private:
  int m_fd;
  const fs::path& m_path;
  std::size_t m_written = 0;
  std::size_t m_started = 0;
  int m_error = 0;
};

}  // namespace

Done write_new(const fs::path& path, const Producer& make) {
  std::optional<std::string> own_error;
  auto done = write_through_temp(path, [&](File& f) {
    TempSink sink(f.fd(), path);
    if (auto made = make(sink); !made) {
      if (sink.error() != 0) {
        return sink.error();
      }
      own_error = std::move(made.error());
      return ECANCELED;
    }
    return sink.error();
  });
  if (!done && own_error) {
    return std::unexpected(std::move(*own_error));
  }
  return done;
}

Done write_new(const fs::path& path, std::string_view bytes) {
  return write_new(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

fs::path replace_temp(const fs::path& target) {
  const std::string name = target.has_filename() ? path_text(target.filename()) : std::string();
  return target.parent_path() / ("." + name + ".tmp");
}

Done replace_file(const fs::path& target, const Writer& writer) {
  const fs::path temp = replace_temp(target);
  remove_quietly(temp);
  if (auto w = writer(temp); !w) {
    remove_quietly(temp);
    return w;
  }
  if (const int e = fault(Step::link, target); e != 0) {
    remove_quietly(temp);
    return std::unexpected(path_error(target, e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    remove_quietly(temp);
    return std::unexpected(path_error(target, e));
  }
  if (const int d = sync_dir_errno(parent_or_dot(target)); d != 0) {
    return std::unexpected(path_error(parent_or_dot(target), d));
  }
  return {};
}

Done sync_dir(const fs::path& dir) {
  if (const int e = sync_dir_errno(dir); e != 0) {
    return std::unexpected(path_error(dir, e));
  }
  return {};
}

Done link_into_place(const fs::path& temp, const fs::path& dest) {
  if (const int e = fault(Step::link, dest); e != 0) {
    return std::unexpected(path_error(dest, e));
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the no-replace rename: a hard link refuses a
      // taken name just the same.
      if (::link(temp.c_str(), dest.c_str()) == 0) {
        remove_quietly(temp);
        e = 0;
      } else {
        e = errno;
      }
    }
    if (e == EEXIST) {
      return std::unexpected(exists_text(dest));
    }
    if (e != 0) {
      return std::unexpected(path_error(dest, e));
    }
  }
  return sync_dir(parent_or_dot(dest));
}

namespace {

/// The copy of `move_file` across file systems.
Done copy_move(const fs::path& from, const fs::path& to) {
  if (auto done = copy_new(from, to); !done) {
    if (done.error() == path_error(to, EEXIST)) {
      return std::unexpected(exists_text(to));
    }
    return done;
  }
  const int ue = fault(Step::unlink, from);
  if (ue != 0 || ::unlink(from.c_str()) != 0) {
    const int e = ue != 0 ? ue : errno;
    remove_quietly(to);
    return std::unexpected(path_error(from, e));
  }
  (void)sync_dir_errno(parent_or_dot(from));
  return {};
}

}  // namespace

Done copy_new(const fs::path& from, const fs::path& to) {
  const int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) {
    return std::unexpected(path_error(from, errno));
  }
  File in(src);
  int read_error = 0;
  auto done = write_through_temp(to, [&](File& out) -> int {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      const ssize_t n = read_some(in.fd(), buf.data(), buf.size());
      if (n < 0) {
        read_error = errno;
        return errno;
      }
      if (n == 0) {
        return 0;
      }
      if (const int e = write_all_steps(out.fd(), buf.data(), static_cast<std::size_t>(n), to); e != 0) {
        return e;
      }
    }
  });
  if (!done && read_error != 0) {
    return std::unexpected(path_error(from, read_error));
  }
  return done;
}

Done move_file(const fs::path& from, const fs::path& to) {
  if (exists_follow(to) || exists_nofollow(to)) {
    return std::unexpected(exists_text(to));
  }
  if (const int e = fault(Step::link, to); e != 0) {
    if (e != EXDEV) {
      return std::unexpected(path_error(to, e));
    }
    return copy_move(from, to);
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    (void)sync_dir_errno(parent_or_dot(to));
    if (parent_or_dot(to) != parent_or_dot(from)) {
      (void)sync_dir_errno(parent_or_dot(from));
    }
    return {};
  }
  int e = errno;
  if (e == EEXIST) {
    return std::unexpected(exists_text(to));
  }
  if (e == EINVAL || e == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) {
        const int ue = errno;
        remove_quietly(to);
        return std::unexpected(path_error(from, ue));
      }
      (void)sync_dir_errno(parent_or_dot(to));
      return {};
    }
    e = errno;
    if (e == EEXIST) {
      return std::unexpected(exists_text(to));
    }
  }
  // Another volume, or a source that is gone: the copy path reports it.
  return copy_move(from, to);
}

// ---- The bytes form of replace_file ----

namespace {

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error::text(err)); }

// A name no other writer picks: the target's name hidden behind a dot, with
// a random part, so that parallel exports never share a temporary.
std::string temporary_name(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<std::uint64_t>(::getpid()) << 32;
  }
  r ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
  return fmt::format(".{}.{:016x}.tmp", target.filename().native(), r);
}

// One piece written, with the texts of this form: the system's bare error
// text.
Done write_piece(int fd, std::span<const std::uint8_t> piece) {
  const Written w = write_all(fd, piece);
  if (w.error == -1) {
    return std::unexpected(std::string("failed to write whole buffer"));
  }
  if (w.error != 0) {
    return os_failure(w.error);
  }
  return {};
}

// The write loop over every piece in turn.
Done write_all_bare(int fd, Pieces pieces) {
  std::size_t written = 0;
  std::size_t started = 0;
  for (const auto piece : pieces) {
    APP_TRY_VOID(write_piece(fd, piece));
    written += piece.size();
    if (pieces.size() > 1 && written - started >= WRITEBACK_STEP) {
      start_writeback(fd, started, written - started);
      started = written;
    }
  }
  return {};
}

// The whole file rewritten through its own name and synced.
Done rewrite_in_place(const fs::path& path, Pieces bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return os_failure(errno);
  }
  File file(fd);
  if (auto w = write_all_bare(file.fd(), bytes); !w) {
    return w;
  }
  if (::fsync(file.fd()) != 0 || ::close(file.release()) != 0) {
    return os_failure(errno);
  }
  return {};
}

// What a replacement of `target` starts from: the folder it is in and the
// permission bits a replaced file keeps.
struct ReplaceTarget {
  fs::path target;
  fs::path dir;
  std::optional<mode_t> keep_mode;
};

std::expected<ReplaceTarget, std::string> replace_target(const fs::path& path) {
  APP_TRY(target, checked_target(path));
  ReplaceTarget t;
  t.dir = target->parent_path();
  if (t.dir.empty()) {
    t.dir = ".";
  }
  if (struct stat st {}; ::stat(target->c_str(), &st) == 0) {
    t.keep_mode = st.st_mode & 07777;
  }
  t.target = std::move(*target);
  return t;
}

// The temporary beside the target, named in `tmp`; a closed file where the
// folder takes no new file but the target may be rewritten where it is.
std::expected<File, std::string> open_replacement(const ReplaceTarget& t, fs::path& tmp) {
  auto file = create_exclusive([&] { return t.dir / temporary_name(t.target); }, 16, tmp);
  if (file) {
    return std::move(*file);
  }
  const int err = file.error();
  // A folder the user may not add to, holding a file the user may write:
  // the file can only be rewritten where it is, as it always could be.
  if ((err == EACCES || err == EPERM) && t.keep_mode && ::access(t.target.c_str(), W_OK) == 0) {
    return File();
  }
  return os_failure(err);
}

// Closes `file` on a thread of its own, where closing the last reference
// to a large unlinked file does not hold up the caller; closed here when no
// thread can be started.
void release_later(File file) {
  if (!file.is_open()) {
    return;
  }
  const int fd = file.release();
  try {
    std::thread([fd] { (void)::close(fd); }).detach();
  } catch (...) {
    (void)::close(fd);
  }
}

// The complete temporary synced and renamed over the target, and the folder
// synced; the temporary is removed on a failure.
Done put_in_place(File& file, const fs::path& tmp, const ReplaceTarget& t) {
  auto fail = [&](int err) {
    (void)::close(file.release());
    ::unlink(tmp.c_str());
    return os_failure(err);
  };
  if (t.keep_mode && ::fchmod(file.fd(), *t.keep_mode) != 0) {
    return fail(errno);
  }
  if (::fsync(file.fd()) != 0) {
    return fail(errno);
  }
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_failure(err);
  }
  // The file replaced is held open across the rename, so that freeing its
  // blocks (tens of milliseconds for a large photo) happens when it is
  // closed, after the new file is in place, rather than inside the rename.
  File replaced(t.keep_mode ? ::open(t.target.c_str(), O_PATH | O_CLOEXEC) : -1);
  if (::rename(tmp.c_str(), t.target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_failure(err);
  }
  // The rename itself lasts once the folder is synced; a folder that cannot
  // be opened or synced (some network file systems) leaves it to the system.
  if (const int dfd = ::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    File folder(dfd);
    (void)::fsync(folder.fd());
  }
  release_later(std::move(replaced));
  return {};
}

}  // namespace

std::expected<fs::path, std::string> checked_target(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string(NUL_IN_PATH));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return os_failure(err);
    }
    // Nothing there, unless a link points at nothing: writing through it
    // would create a file somewhere the user never named.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0) {
      return std::unexpected(std::string(NOT_REGULAR));
    }
    return path;
  }
  if (S_ISDIR(st.st_mode)) {
    return os_failure(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::string(NOT_REGULAR));
  }
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Replace the file the link names and keep the link.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      return os_failure(errno);
    }
    fs::path resolved(real);
    std::free(real);  // NOLINT: allocated by realpath
    return resolved;
  }
  return path;
}

Done replace_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return replace_file(path, Pieces(one));
}

Done replace_file(const fs::path& path, Pieces bytes) {
  APP_TRY(target, replace_target(path));
  fs::path tmp;
  APP_TRY(file, open_replacement(*target, tmp));
  if (!file->is_open()) {
    return rewrite_in_place(target->target, bytes);
  }
  if (auto w = write_all_bare(file->fd(), bytes); !w) {
    (void)::close(file->release());
    ::unlink(tmp.c_str());
    return w;
  }
  return put_in_place(*file, tmp, *target);
}

std::expected<Replacement, std::string> Replacement::start(const fs::path& path) {
  APP_TRY(target, replace_target(path));
  Replacement r;
  APP_TRY(file, open_replacement(*target, r.m_temp));
  if (!file->is_open()) {
    r.m_held.emplace();
  }
  r.m_file = std::move(*file);
  r.m_target = std::move(target->target);
  r.m_dir = std::move(target->dir);
  r.m_keep_mode = target->keep_mode;
  return r;
}

Replacement::Replacement(Replacement&& o) noexcept
    : m_target(std::move(o.m_target)),
      m_dir(std::move(o.m_dir)),
      m_temp(std::move(o.m_temp)),
      m_file(std::move(o.m_file)),
      m_keep_mode(o.m_keep_mode),
      m_held(std::move(o.m_held)),
      m_written(o.m_written),
      m_writeback_from(o.m_writeback_from),
      m_failed(o.m_failed) {
  o.m_temp.clear();
  o.m_held.reset();
  o.m_failed = true;
}

Replacement::~Replacement() {
  if (m_file.is_open()) {
    (void)::close(m_file.release());
  }
  if (!m_temp.empty()) {
    ::unlink(m_temp.c_str());
  }
}

Done Replacement::fail(std::string text) {
  m_failed = true;
  if (m_file.is_open()) {
    (void)::close(m_file.release());
  }
  if (!m_temp.empty()) {
    ::unlink(m_temp.c_str());
    m_temp.clear();
  }
  m_held.reset();
  return std::unexpected(std::move(text));
}

Done Replacement::append(std::span<const std::uint8_t> bytes) {
  if (m_failed) {
    return std::unexpected(std::string("the file was abandoned"));
  }
  if (m_held) {
    m_held->insert(m_held->end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto w = write_piece(m_file.fd(), bytes); !w) {
    return fail(std::move(w.error()));
  }
  m_written += bytes.size();
  if (m_written - m_writeback_from >= STREAMED_WRITEBACK_STEP) {
    start_writeback(m_file.fd(), m_writeback_from, m_written - m_writeback_from);
    m_writeback_from = m_written;
  }
  return {};
}

Done Replacement::overwrite(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  if (m_failed) {
    return std::unexpected(std::string("the file was abandoned"));
  }
  const std::size_t end = m_held ? m_held->size() : m_written;
  if (at > end || bytes.size() > end - at) {
    return fail(os_failure(EINVAL).error());
  }
  if (m_held) {
    std::copy(bytes.begin(), bytes.end(), m_held->begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }
  const Written w = fd_io::pwrite_all(m_file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(at));
  if (!w) {
    return fail(w.error == -1 ? std::string("failed to write whole buffer") : os_error::text(w.error));
  }
  return {};
}

Done Replacement::finish() {
  if (m_failed) {
    return std::unexpected(std::string("the file was abandoned"));
  }
  m_failed = true;  // nothing more after this
  const ReplaceTarget t{m_target, m_dir, m_keep_mode};
  if (m_held) {
    const std::span<const std::uint8_t> one[] = {*m_held};
    auto done = rewrite_in_place(m_target, Pieces(one));
    m_held.reset();
    return done;
  }
  const fs::path tmp = std::move(m_temp);
  m_temp.clear();
  return put_in_place(m_file, tmp, t);
}

}  // namespace app_lib::util
