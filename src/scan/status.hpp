#pragma once
/// The scanner slot's first use, the choice of the scanner among the
/// devices the helper reports, and the scanner status the scanning screen
/// asks for before it lets the user scan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "film_scanner/scanner.hpp"
#include "film_scanner/types.hpp"
#include "scan/scan_state.hpp"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::scan {

/// "The scanner component is missing. Reinstall Vantrel."
inline constexpr std::string_view HELPER_MISSING = "The scanner component is missing. Reinstall Vantrel.";

/// The answer of "scanner_status" and the scanner facts of the scan report.
struct ScannerStatus {
  bool connected = false;
  std::string vendor;
  std::string model;
  std::vector<std::uint32_t> resolutions;  ///< dots per inch, largest first
  std::optional<std::uint32_t> quick_dpi;
  std::optional<std::uint32_t> archive_dpi;
  std::optional<std::string> message;  ///< the user sentence when not connected

  [[nodiscard]] static ScannerStatus not_connected(std::string message);
};

/// The status as a compact JSON object, keys in declared order.
[[nodiscard]] std::string status_json(const ScannerStatus& status);

/// The Quick and Archive resolutions offered for these capabilities: the
/// listed resolutions nearest 1800 (below Archive) and 3600; for a range, 1800
/// and 3600 clamped to its bounds.
struct OfferedDpis {
  std::optional<std::uint32_t> quick;
  std::optional<std::uint32_t> archive;
};
[[nodiscard]] OfferedDpis offered_dpis(const film_scanner::types::Capabilities& caps);

/// The first device whose vendor is "plustek" in any case, else the first
/// device; none for an empty list.
[[nodiscard]] std::optional<film_scanner::types::DeviceInfo> pick_device(
    const std::vector<film_scanner::types::DeviceInfo>& devices);

/// The running scanner of the slot, started when the slot is empty. Call it
/// with the scanner lock held. The error is already a user sentence (or the
/// file system's text for the helper's state folder).
[[nodiscard]] std::expected<film_scanner::scanner::Scanner*, std::string> scanner(
    shell::AppHandle& app, std::shared_ptr<film_scanner::scanner::Scanner>& slot);

/// Finds, opens and reads the capabilities of the scanner, under the scanner
/// lock. Never fails: a failure is the not-connected answer.
[[nodiscard]] ScannerStatus status(shell::AppHandle& app, ScanState& state);

/// The event-log line of a status: "check: found {vendor} {model} [..]" or
/// "check: no scanner — {message}".
[[nodiscard]] std::string check_line(const ScannerStatus& status);

/// A list of numbers as [3600, 1800, 600].
[[nodiscard]] std::string debug_list(const std::vector<std::uint32_t>& values);

}  // namespace app_lib::scan
