#pragma once
/// The application handle: what every command body can reach besides its
/// arguments — the managed states, event emission, the folders, the main
/// thread and the main window.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/app_context.hpp"
#include "shell/events.hpp"
#include "shell/states.hpp"

namespace app_lib::window {
class MainWindow;
}

namespace app_lib::shell {

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  [[nodiscard]] States& states() noexcept { return m_states; }
  [[nodiscard]] shell::events::Events& events() noexcept { return m_events; }
  [[nodiscard]] const AppContext& context() const noexcept { return app_context(); }

  /// The per-application data folder (not created here).
  [[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir() const;
  /// The per-application cache folder (not created here).
  [[nodiscard]] std::expected<std::filesystem::path, std::string> cache_dir() const;
  /// The application's resources folder.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir() const;

  /// Runs `fn` on the main thread's loop and returns at once; fails with the
  /// loop's text once it is gone.
  std::expected<void, std::string> run_on_main(std::function<void()> fn) const;

  /// The window "main", or null when there is none (test bridge, tests).
  /// Use it on the main thread only.
  [[nodiscard]] window::MainWindow* main_window() const noexcept { return m_main_window.load(); }
  void set_main_window(window::MainWindow* w) noexcept { m_main_window.store(w); }

 private:
  // Events outlive the states: a state's threads may still emit while it
  // shuts down.
  shell::events::Events m_events;
  States m_states;
  std::atomic<window::MainWindow*> m_main_window{nullptr};
};

}  // namespace app_lib::shell
