#pragma once
/// The scan workflow's shared state: the scanner slot, locked for the whole
/// of every scanner operation, and the cancel slot, locked only for a moment,
/// so that a cancel never waits for a scan.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "film_scanner/types.hpp"
#include "shell/state_field.hpp"

namespace film_scanner::scanner {
class Scanner;
}

namespace app_lib::scan {

/// The scanner library's stop flag: copies share one flag, polled by the
/// data channel between records.
using CancelToken = film_scanner::types::CancelToken;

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

/// The folder that holds the scanner helper (the SANE daemon at bin/saned with
/// its backends and configuration): the folder named by KESTROVA_HELPER when
/// that is set, then "scanner-helper" inside the resources folder when one is
/// known. The first candidate whose bin/saned is a regular file (links
/// followed) wins; none qualifies gives nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_helper_root(
    const std::optional<std::filesystem::path>& resources);

/// "scanner-helper" inside the given per-application cache folder, created
/// with any missing parents. The error is the file system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> helper_state_dir(
    const std::filesystem::path& cache_dir);

}  // namespace app_lib::scan

template <>
struct app_lib::shell::StateField<app_lib::scan::ScanState> {
  static constexpr std::string_view name = "state";
};
