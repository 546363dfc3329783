#pragma once
/// The window "main": a GTK window holding the web view that shows the
/// embedded page from vantrel://localhost/ and sends the page's commands to
/// the router. Main thread only.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace app_lib::shell {
class AppHandle;
class Router;
}  // namespace app_lib::shell

namespace app_lib::window {

/// The page's origin in the window.
inline constexpr std::string_view kPageOrigin = "vantrel://localhost";

/// A rectangle in physical pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

/// Where the setup hook puts the window on a monitor: 90% of its size,
/// centred (rounded half away from zero; the position uses the unrounded
/// size).
PixelRect initial_window_rect(const PixelRect& monitor);

/// Where the web process module of the command channel is (lib/vantrel/
/// web-extensions beside the executable's folder); none when not built.
std::optional<std::string> web_extensions_dir();

class MainWindow {
 public:
  /// Creates the window hidden, with its web view, the custom scheme and the
  /// page scripts, and starts loading the entry document.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(shell::Router& router, shell::AppHandle& app);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  [[nodiscard]] GtkWindow* gtk_window() const noexcept;
  [[nodiscard]] WebKitWebView* web_view() const noexcept;

  /// The monitor that holds the window, else the primary one (physical
  /// pixels); none when the display reports no monitor.
  [[nodiscard]] std::optional<PixelRect> monitor() const;
  /// Size and position in physical pixels (GTK works in logical ones).
  void set_size_physical(int width, int height);
  void move_physical(int x, int y);
  [[nodiscard]] std::optional<std::pair<int, int>> inner_size_physical() const;
  /// The window's frame position in physical pixels.
  [[nodiscard]] std::pair<int, int> position_physical() const;
  void show();

  /// Delivers an event to the page (main thread).
  void deliver_event(std::string_view name, const std::string& payload);

  /// Called when the window is closed; the default ends the main loop.
  void on_close(std::function<void()> fn);
  /// Asks for a restart of the process (handled by whoever runs the loop).
  void on_restart(std::function<void()> fn);
  void request_restart();

  /// Runs a script in the page and hands its result, as JSON text, to
  /// `done` (an error text on failure). Promises are awaited. Main thread.
  void evaluate(const std::string& function_body, std::function<void(std::expected<std::string, std::string>)> done);

  /// True until the window is destroyed; for threads that post requests.
  [[nodiscard]] std::shared_ptr<std::atomic<bool>> alive_flag() const;

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

/// Sends every event of `app` to the page in `window`, on the main thread;
/// answers the listener's id.
std::uint64_t forward_events(shell::AppHandle& app, MainWindow& window);

/// Starts the short relayout nudge on its own thread: after 400 ms the
/// window is narrowed by 80 px, after 150 ms more it gets its size back.
void start_relayout_nudge(MainWindow& window);

}  // namespace app_lib::window
