#include "cache.hpp"

#include <sys/stat.h>

namespace app_lib::cache {

std::uint64_t qxcache_bytes(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    return 0;
  }
  std::uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const auto& p = it->path();
    if (p.extension() != ".qxcache") {
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace app_lib::cache
