#pragma once
/// The sentences the scanning screen shows for failures: a scanner error, a
/// failed roll save and a failed import, each turned into words a
/// photographer can act on. Pure text functions; the callers write the raw
/// texts to the scan event log first.

#include <string>
#include <string_view>

#include "film_scanner/types.hpp"

namespace app_lib::scan {

/// "No scanner found. Plug it in, switch it on, and try again."
inline constexpr std::string_view NO_SCANNER = "No scanner found. Plug it in, switch it on, and try again.";
/// "Scan cancelled."
inline constexpr std::string_view SCAN_CANCELLED = "Scan cancelled.";

/// The sentence for a scanner library error.
[[nodiscard]] std::string friendly(const film_scanner::types::ScanError& error);

/// The sentence for a failed roll save: the save's own user sentences pass
/// through, anything else gets a reason and the reassurance that nothing
/// was lost.
[[nodiscard]] std::string friendly_save_error(std::string_view text);

/// "Couldn't import {name}: {reason}." for a failed import of `path`.
[[nodiscard]] std::string friendly_import_error(std::string_view path, std::string_view text);

}  // namespace app_lib::scan
