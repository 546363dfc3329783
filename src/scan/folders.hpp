#pragma once
/// Where rolls go: the default rolls folder the page proposes for saving,
/// and the hidden folder of unsaved (working) rolls inside it.

#include <expected>
#include <filesystem>
#include <string>

namespace app_lib::scan {

/// Pictures/Vantrel in the home folder; "unknown path" without a home
/// folder. Nothing is created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_rolls_dir();

/// ".Unsaved scans" inside the default rolls folder. Nothing is created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> unsaved_dir();

}  // namespace app_lib::scan
