#pragma once
/// The scan workflow's shared state: the scanner slot, locked for the whole
/// of every scanner operation, and the cancel slot, locked only for a moment,
/// so that a cancel never waits for a scan.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace film_scanner::scanner {
class Scanner;
}

namespace app_lib::scan {

/// A shared stop flag handed to a running scan.
class CancelToken {
 public:
  CancelToken() : m_flag(std::make_shared<std::atomic<bool>>(false)) {}
  /// Asks the scan to stop at its next check (a release store).
  void cancel() const noexcept { m_flag->store(true, std::memory_order_release); }
  [[nodiscard]] bool is_cancelled() const noexcept { return m_flag->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> m_flag;
};

struct ScanState {
  /// Held for the whole of every scanner operation, a scan included.
  std::mutex scanner_mutex;
  /// The open scanner session, if any. Dropping it closes the scanner and
  /// stops the local helper.
  std::shared_ptr<film_scanner::scanner::Scanner> scanner;

  std::mutex cancel_mutex;
  /// Present while a scan may be running.
  std::optional<CancelToken> cancel;
};

/// What the exit event does: cancels a running scan through its token, and
/// drops the scanner session when no scanner operation holds its lock (the
/// exit never waits for a scan).
void release_on_exit(ScanState& state);

}  // namespace app_lib::scan
