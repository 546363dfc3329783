/*
 * Ends scanner work at exit and finds the helper's folders on disk. The exit path signals the
 * cancel token first and then only tries the scanner lock, so a busy scan sees the stop while its
 * session stays in place.
 */
#include "scan/scan_state.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/paths.hpp"
#include "util/try.hpp"

namespace app_lib::scan {

void release_on_exit(ScanState& state) {
  {
    std::lock_guard lock(state.cancel_mutex);
    if (state.cancel) {
      state.cancel->cancel();
    }
  }
  std::unique_lock lock(state.scanner_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  // Drop the session under the lock: its release stops the helper.
  auto session = std::move(state.scanner);
  state.scanner = nullptr;
  session.reset();
}

std::optional<std::filesystem::path> find_helper_root(
    const std::optional<std::filesystem::path>& resources) {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("KESTROVA_HELPER"); env != nullptr) {
    candidates.emplace_back(env);
  }
  if (resources) {
    candidates.push_back(*resources / "scanner-helper");
  }
  for (const auto& root : candidates) {
    // With the error code form, a missing or unreadable candidate counts as no match and the next
    // one is tried, instead of an exception leaving the search.
    std::error_code ec;
    // is_regular_file follows links; a folder named saned does not qualify.
    if (std::filesystem::is_regular_file(root / "bin" / "saned", ec)) {
      return root;
    }
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> helper_state_dir(const std::filesystem::path& cache_dir) {
  auto dir = cache_dir / "scanner-helper";
  APP_TRY_VOID(platform::create_dir_all(dir));
  return dir;
}

}  // namespace app_lib::scan
