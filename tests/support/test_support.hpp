#pragma once
// Helpers the test programs share: a temporary folder that removes itself, a
// small disk to fill,
// whole-file reads and writes, the list of a folder's entries, and running an outside reader (exiftool) with its
// output captured.

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

/// A fresh folder, removed with all its contents when the object goes, also
/// when the test fails.
class TempDir {
 public:
  /// Under the system's temporary folder; a test cannot go on without it.
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {
    if (!made()) {
      std::abort();
    }
  }
  /// Under `parent` (a second file system such as /dev/shm); where none can
  /// be made there, `made()` is false, so that the test can skip.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string tmpl = (parent / "vantrel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      m_path = tmpl;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!made()) {
      return;
    }
    std::error_code ec;
    // Folders made read-only by a test, itself among them, must be writable
    // again to go.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
    std::filesystem::remove_all(m_path, ec);
  }
  [[nodiscard]] bool made() const { return !m_path.empty(); }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

/// A tmpfs of `size` (a mount option's size, such as "256k") mounted at `at`,
/// for the tests of a full disk; unmounted when the object goes. Where this
/// process may not mount, `mounted()` is false, so that the test can skip.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, const std::string& size) : m_path(std::move(at)) {
    std::filesystem::create_directories(m_path);
    m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (m_mounted) {
      ::umount2(m_path.c_str(), MNT_DETACH);
    }
  }
  [[nodiscard]] bool mounted() const { return m_mounted; }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  bool m_mounted = false;
};

/// The whole file as bytes (or as the container asked for); empty when it
/// cannot be read.
template <class Bytes = std::vector<std::uint8_t>>
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The whole file as text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) { return read_file<std::string>(p); }

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// Every entry below `dir`, as paths relative to it, sorted.
inline std::set<std::string> tree(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

struct RunResult {
  int status = -1;
  std::string out;
};

/// Runs a program (found on PATH) with the given arguments, no shell, and
/// captures its standard output.
inline RunResult run(const std::vector<std::string>& args) {
  RunResult r;
  int fds[2];
  if (::pipe(fds) != 0) {
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/// Every tag exiftool reads from a file, as "Group:Name" -> value, with
/// numbers in their plain form (-n).
inline std::map<std::string, std::string> exiftool_tags(const std::filesystem::path& file) {
  std::map<std::string, std::string> tags;
  const RunResult r = run({"exiftool", "-args", "-G1", "-n", "-a", file.string()});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2 || line[0] != '-') {
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    tags.emplace(line.substr(1, eq - 1), line.substr(eq + 1));
  }
  return tags;
}

}  // namespace test_support
