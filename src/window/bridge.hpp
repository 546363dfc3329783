#pragma once
/// The test bridge: the command router, the events and the page files over
/// loopback HTTP, so that a browser or a test drives the very same router
/// without a window. Bound to 127.0.0.1 only; commands and the event stream
/// need the token printed at start, and requests from another origin are
/// refused. Runs on the main loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace app_lib::shell {
class AppHandle;
class Router;
}  // namespace app_lib::shell

namespace app_lib::window {

/// How long a connection may wait between requests (or for its first
/// request) before the bridge closes it.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{60'000};

class Bridge {
 public:
  Bridge(shell::Router& router, shell::AppHandle& app, std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// Starts listening on 127.0.0.1:`port` (0 picks a free port); answers the
  /// port.
  std::expected<std::uint16_t, std::string> listen(std::uint16_t port);

  [[nodiscard]] const std::string& token() const noexcept;
  [[nodiscard]] std::uint16_t port() const noexcept;
  /// "http://127.0.0.1:PORT/?token=TOKEN"
  [[nodiscard]] std::string url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

/// A fresh secret of 32 hexadecimal digits from the system's random source.
std::string random_token();

}  // namespace app_lib::window
