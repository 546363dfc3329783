#include "util/file_replace.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace app_lib::util {

namespace {

namespace fs = std::filesystem;

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  [[nodiscard]] int get() const noexcept { return m_fd; }
  // The result of close(2), which for some file systems is the first report
  // of a failed write.
  int close() noexcept {
    if (m_fd < 0) {
      return 0;
    }
    const int r = ::close(m_fd);
    m_fd = -1;
    return r;
  }

 private:
  int m_fd;
};

std::unexpected<std::string> os_failure(int err) { return std::unexpected(util::os_error::text(err)); }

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

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_failure(errno);
    }
    if (n == 0) {
      return std::unexpected(std::string("failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The whole file rewritten through its own name and synced.
std::expected<void, std::string> rewrite_in_place(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return os_failure(errno);
  }
  Fd file(fd);
  if (auto w = write_all(file.get(), bytes); !w) {
    return w;
  }
  if (::fsync(file.get()) != 0 || file.close() != 0) {
    return os_failure(errno);
  }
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

std::expected<void, std::string> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto target = checked_target(path);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  fs::path dir = target->parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  // A file that is replaced keeps its permission bits.
  std::optional<mode_t> keep_mode;
  if (struct stat st {}; ::stat(target->c_str(), &st) == 0) {
    keep_mode = st.st_mode & 07777;
  }

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / temporary_name(*target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      const int err = errno;
      // A folder the user may not add to, holding a file the user may
      // write: the file can only be rewritten where it is, as it always
      // could be.
      if ((err == EACCES || err == EPERM) && keep_mode && ::access(target->c_str(), W_OK) == 0) {
        return rewrite_in_place(*target, bytes);
      }
      return os_failure(err);
    }
  }
  if (fd < 0) {
    return os_failure(EEXIST);
  }
  Fd file(fd);
  auto fail = [&](int err) {
    file.close();
    ::unlink(tmp.c_str());
    return os_failure(err);
  };
  if (auto w = write_all(file.get(), bytes); !w) {
    file.close();
    ::unlink(tmp.c_str());
    return w;
  }
  if (keep_mode && ::fchmod(file.get(), *keep_mode) != 0) {
    return fail(errno);
  }
  if (::fsync(file.get()) != 0) {
    return fail(errno);
  }
  if (file.close() != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_failure(err);
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_failure(err);
  }
  // The rename itself lasts once the folder is synced; a folder that cannot
  // be opened or synced (some network file systems) leaves it to the system.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    Fd folder(dfd);
    (void)::fsync(folder.get());
  }
  return {};
}

}  // namespace app_lib::util
