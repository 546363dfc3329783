#pragma once
/// The private saned: a child process bound to 127.0.0.1 on a free port, with
/// a configuration rebuilt at every start and credentials made up for it.
///
/// Helper folder (read only): `bin/saned`, `sane.d/` (dll.conf, saned.conf,
/// backend configuration), `lib/sane` (backend libraries).
/// State folder (written): `helper.pid`, `helper.log`, `sane.d/`.

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "film_scanner/net.hpp"
#include "film_scanner/types.hpp"

namespace film_scanner::helper {

using types::ScanError;

/// 24 characters drawn uniformly from A-Z, a-z, 0-9 by the operating
/// system's secure random source.
[[nodiscard]] std::expected<std::string, ScanError> random_credential();

/// The running daemon. Exists only after a successful start; dropping it
/// stops the daemon.
class HelperProcess {
 public:
  /// Removes a stale daemon of an earlier run, rebuilds the configuration,
  /// starts the daemon and waits until it listens. Up to three attempts
  /// when the daemon fails to come up.
  [[nodiscard]] static std::expected<HelperProcess, ScanError> start(const std::filesystem::path& helper_root,
                                                                     const std::filesystem::path& state_dir);

  HelperProcess(HelperProcess&&) noexcept;
  HelperProcess& operator=(HelperProcess&&) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  /// SIGTERM to the daemon's process group, up to 2 s for it to end, then
  /// SIGKILL to the group, a wait for the daemon and removal of the pid
  /// file. Does nothing when already stopped.
  void stop();

  /// True while the daemon has not exited. Does not reap it, so its
  /// process group stays ours to signal.
  [[nodiscard]] bool running() const;

  /// The last 2000 bytes of the log as text (empty when unreadable).
  [[nodiscard]] std::string log_tail() const;

  [[nodiscard]] const std::string& user() const;
  [[nodiscard]] const std::string& password() const;
  [[nodiscard]] const net::SocketAddr& addr() const;
  /// The daemon's process id, 0 once stopped.
  [[nodiscard]] pid_t pid() const;
  [[nodiscard]] const std::filesystem::path& log_path() const;
  [[nodiscard]] const std::filesystem::path& pid_file() const;

 private:
  struct Impl;
  explicit HelperProcess(std::unique_ptr<Impl> impl);
  static std::expected<HelperProcess, ScanError> start_once(const std::filesystem::path& root,
                                                            const std::filesystem::path& state);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace film_scanner::helper
