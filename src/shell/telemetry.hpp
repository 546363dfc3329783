#pragma once
/// Usage reporting: the application records and sends nothing. The one flag
/// exists because the page can switch it; every writer stores off.

#include <atomic>

namespace app_lib::shell::telemetry {

struct TelemetryState {
  std::atomic<bool> enabled{false};

  /// The only write there is: usage reporting stays off whatever was asked.
  void store_off() noexcept { enabled.store(false, std::memory_order_relaxed); }
};

}  // namespace app_lib::shell::telemetry
