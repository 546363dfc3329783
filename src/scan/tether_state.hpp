#pragma once
/// The tethered-folder state: the running folder watcher, if any.

#include <memory>
#include <mutex>

namespace app_lib::scan::tether {

class Watcher;

struct TetherState {
  std::mutex mutex;
  /// The watcher started by "tether_start"; dropping it stops it.
  std::shared_ptr<Watcher> watcher;
};

}  // namespace app_lib::scan::tether
