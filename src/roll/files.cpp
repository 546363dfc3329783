#include "roll/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace app_lib::roll {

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

/// Writes every byte; the error number, or -1 for a write without progress.
int write_all(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
  constexpr std::size_t limit = 0x7ffff000;  // the largest single write Linux performs
  while (size > 0) {
    if (const int e = fault(Step::write, path); e != 0) {
      return e;
    }
    const ssize_t n = ::write(fd, data, std::min(size, limit));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (n == 0) {
      return -1;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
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
  for (;;) {
    named = dir / fmt::format(".{}.{}-{}.part", final_path.filename().string(), ::getpid(),
                              g_temp_counter.fetch_add(1));
    const int h = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (h >= 0) {
      return File(h);
    }
    if (errno != EEXIST) {
      const int e = errno;
      named.clear();
      return std::unexpected(e);
    }
  }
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
    return std::unexpected(util::os_error::text(errno));
  }
  return {};
}

std::uint64_t sync_nanoseconds() { return g_sync_ns.load(); }

void set_fault_hook(FaultHook hook) {
  auto p = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(p);
}

std::string path_text(const fs::path& path) { return util::utf8::lossy(path.native()); }

std::string path_error(const fs::path& path, int errnum) {
  return fmt::format("{}: {}", path_text(path), util::os_error::text(errnum));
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
  return write_through_temp(path, [&](File& f) { return write_all(f.fd(), bytes.data(), bytes.size(), path); });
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
      const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        read_error = errno;
        return errno;
      }
      if (n == 0) {
        return 0;
      }
      if (const int e = write_all(out.fd(), buf.data(), static_cast<std::size_t>(n), to); e != 0) {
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

fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext) {
  auto name = [&](std::string_view base) {
    return ext.empty() ? std::string(base) : fmt::format("{}.{}", base, ext);
  };
  fs::path candidate = folder / name(stem);
  for (std::uint64_t n = 2; exists_follow(candidate) || exists_nofollow(candidate); ++n) {
    candidate = folder / name(fmt::format("{} {}", stem, n));
  }
  return candidate;
}

namespace {

struct CodePoint {
  std::uint32_t cp;
  std::size_t at;
  std::size_t len;
};

std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = util::utf8::sequence_length(p + i, s.size() - i);
    std::uint32_t cp = 0xFFFD;
    if (len == 0) {
      len = 1;
    } else if (len == 1) {
      cp = p[i];
    } else {
      cp = p[i] & (0xFFU >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (p[i + k] & 0x3FU);
      }
    }
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

bool control_character(std::uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(decode(text), [](const CodePoint& c) { return control_character(c.cp); });
}

std::string trim_space(std::string_view s) {
  const auto cps = decode(s);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && unicode_space(cps[b].cp)) {
    ++b;
  }
  while (e > b && unicode_space(cps[e - 1].cp)) {
    --e;
  }
  if (b == e) {
    return {};
  }
  return std::string(s.substr(cps[b].at, cps[e - 1].at + cps[e - 1].len - cps[b].at));
}

std::string safe_name(std::string_view title) {
  std::string mapped;
  for (const auto& c : decode(title)) {
    if (c.cp == '/' || c.cp == ':' || c.cp == '\\' || control_character(c.cp)) {
      mapped += '-';
    } else if (c.len == 1 && c.cp == 0xFFFD) {
      mapped += "\xEF\xBF\xBD";
    } else {
      mapped.append(title.substr(c.at, c.len));
    }
  }
  std::string t = trim_space(mapped);
  const std::size_t dots = t.find_first_not_of('.');
  t = trim_space(dots == std::string::npos ? std::string_view() : std::string_view(t).substr(dots));
  const auto cps = decode(t);
  if (cps.size() > 120) {
    t.resize(cps[120].at);
  }
  return t.empty() ? std::string("Photo") : t;
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(path_error(path, errno));
  }
  File f(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("sha256: digest unavailable"));
  }
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(util::os_error::text(errno));
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += fmt::format("{:02x}", md[i]);
  }
  return hex;
}

std::string utc_text(std::int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  const std::int64_t days = seconds / 86400;
  const std::int64_t sod = seconds % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) {
    ++y;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string rel(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path& whole) {
    while (it != whole.end() && (it->empty() || *it == ".")) {
      ++it;
    }
  };
  for (;;) {
    skip_empty(r, root);
    skip_empty(p, path);
    if (r == root.end()) {
      break;
    }
    if (p == path.end() || *r != *p) {
      return path_text(path);
    }
    ++r;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == ".") {
      continue;
    }
    if (!out.empty()) {
      out += '/';
    }
    out += path_text(*p);
  }
  return out;
}

}  // namespace app_lib::roll
