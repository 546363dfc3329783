#pragma once
/// The tethered-folder state: the running folder watcher, if any, and the
/// threads that wait for its new files to settle.

#include <memory>
#include <mutex>
#include "shell/state_field.hpp"

namespace app_lib::scan::tether {

class Watcher;
class Announcer;

struct TetherState {
  TetherState() = default;
  TetherState(const TetherState&) = delete;
  TetherState& operator=(const TetherState&) = delete;
  /// Stops the watcher and ends the waiting threads without announcing.
  ~TetherState();

  std::mutex mutex;
  /// The watcher started by "tether_start"; dropping it stops it.
  std::shared_ptr<Watcher> watcher;
  /// Shared by every watcher of the process: files already waited for are
  /// still announced after their watcher stopped.
  std::shared_ptr<Announcer> announcer;
};

}  // namespace app_lib::scan::tether

template <>
struct app_lib::shell::StateField<app_lib::scan::tether::TetherState> {
  static constexpr std::string_view name = "state";
};
