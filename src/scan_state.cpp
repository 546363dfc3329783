#include "scan_state.hpp"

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

}  // namespace app_lib::scan
