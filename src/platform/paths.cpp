/*
 * Works out the application's folders from the environment, the account database and the
 * executable's own location. Nothing is cached, and finding a folder does not create it: callers
 * use create_dir_all for that.
 */
#include "platform/paths.hpp"
#include "util/try.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace app_lib::platform {

namespace {

constexpr const char* kAppFolder = "com.vantrel.app";

std::expected<std::filesystem::path, std::string> xdg_base(const char* var, const char* fallback) {
  // An unset, empty or relative value falls through to the default under the home folder.
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v) / kAppFolder;
  }
  APP_TRY(home, home_dir());
  return *home / fallback / kAppFolder;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    return std::filesystem::path(h);
  }
  // Backs the strings that pw points to, so it must outlive the reads of pw_dir below.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r also returns 0 when the account has no entry; only a null out tells that case
  // apart.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr &&
      out->pw_dir[0] != '\0') {
    return std::filesystem::path(out->pw_dir);
  }
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::expected<std::filesystem::path, std::string> cache_dir() { return xdg_base("XDG_CACHE_HOME", ".cache"); }

std::expected<std::filesystem::path, std::string> resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  // Goes up from the file to its folder and then to that folder's parent: /usr/bin/app gives
  // /usr/share/vantrel.
  return (exe.parent_path().parent_path() / "share" / "vantrel").lexically_normal();
}

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace app_lib::platform
