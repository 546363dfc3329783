#pragma once
/// Usage reporting: the application records and sends nothing. The one flag
/// exists because the page can switch it; every writer stores off.

#include <atomic>
#include "shell/state_field.hpp"

namespace app_lib::shell::telemetry {

struct TelemetryState {
  std::atomic<bool> enabled{false};

  /// The only write there is: usage reporting stays off whatever was asked.
  void store_off() noexcept { enabled.store(false, std::memory_order_relaxed); }
};

}  // namespace app_lib::shell::telemetry

template <>
struct app_lib::shell::StateField<app_lib::shell::telemetry::TelemetryState> {
  static constexpr std::string_view name = "state";
};
