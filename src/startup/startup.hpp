#pragma once
/// Start-up and exit: the managed states in their order, the setup hook that
/// prepares the window and the data folder, and the exit handling.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "shell/app.hpp"

namespace app_lib::window {
class MainWindow;
}

namespace app_lib::startup {

/// Registers the first five managed states, in order: Session, TetherState,
/// ScanState, TelemetryState, HdrSurfaceState.
void register_states(shell::AppHandle& app);

/// The setup hook: sizes, centres and shows `window` (when there is one),
/// creates the data folder and the cache folder, registers the debug log
/// (off), opens the catalog, reads the debug-mode preference and registers
/// the catalog. An error is fatal to start-up.
std::expected<void, std::string> setup(shell::AppHandle& app, window::MainWindow* window);

/// The size of the developed-image cache of the registered Session, for the
/// memory sampler.
std::function<std::uint64_t()> cache_bytes_of(shell::AppHandle& app);

/// The exit event: cancels a running scan and releases an idle scanner.
void on_exit(shell::AppHandle& app);

}  // namespace app_lib::startup
