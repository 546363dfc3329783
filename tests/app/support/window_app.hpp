#pragma once
#include <functional>
// The application's real window under a private X server, set up the way
// start-up does, plus helpers that run the main loop and evaluate scripts in
// the page. Tests call open() first and check ok().

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "platform/main_loop.hpp"
#include "window/window.hpp"
#include "shell/router.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace test_support {

using Clock = std::chrono::steady_clock;

/// Runs the main loop until `done` or the deadline.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

/// Runs `body` (a function body) in the page and answers its JSON result.
inline std::expected<nlohmann::json, std::string> eval(app_lib::window::MainWindow& w, const std::string& body) {
  std::optional<std::expected<std::string, std::string>> out;
  w.evaluate(body, [&](std::expected<std::string, std::string> r) { out = std::move(r); });
  if (!spin_until([&] { return out.has_value(); }, std::chrono::seconds(30))) {
    return std::unexpected(std::string("script timed out"));
  }
  if (!*out) {
    return std::unexpected(out->error());
  }
  return nlohmann::json::parse(**out, nullptr, false);
}

/// The window with its router and states, on a temporary data folder.
struct WindowApp {
  Xvfb x{1920, 1080};
  TempDir home;
  app_lib::shell::AppHandle app;
  std::optional<app_lib::shell::Router> router;
  std::unique_ptr<app_lib::window::MainWindow> window;
  /// When the window began to be made, on both clocks (the page's paint
  /// times are wall-clock based).
  Clock::time_point started;
  std::chrono::system_clock::time_point started_wall;
  std::string error;
  /// Bodies a test puts in place of the real ones: registered first, so the
  /// real registration of those names is refused.
  std::function<void(app_lib::shell::Router&)> test_bodies;

  /// Creates the window and runs the start-up hook; false (with `error`) on failure.
  bool open() {
    if (!x.ok()) {
      error = "Xvfb did not start";
      return false;
    }
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
      error = "gtk_init_check failed";
      return false;
    }
    app_lib::platform::mark_main_thread();
    app_lib::startup::register_states(app);
    router.emplace(app);
    if (test_bodies) {
      test_bodies(*router);
    }
    app_lib::startup::register_all_commands(*router);
    started = Clock::now();
    started_wall = std::chrono::system_clock::now();
    auto created = app_lib::window::MainWindow::create(*router, app);
    if (!created) {
      error = created.error();
      return false;
    }
    window = std::move(*created);
    app.set_main_window(window.get());
    app_lib::window::forward_events(app, *window);
    if (auto ok = app_lib::startup::setup(app, window.get()); !ok) {
      error = ok.error();
      return false;
    }
    return true;
  }

  /// Milliseconds since the window began to be made.
  [[nodiscard]] long long elapsed_ms() const {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  }

  /// Milliseconds from the start of the window to a wall-clock time in
  /// milliseconds since the epoch.
  [[nodiscard]] double ms_from_start(double epoch_ms) const {
    const auto start = std::chrono::duration<double, std::milli>(started_wall.time_since_epoch()).count();
    return epoch_ms - start;
  }

  ~WindowApp() { app.set_main_window(nullptr); }
};

}  // namespace test_support
