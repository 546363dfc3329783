/*
 * Builds both paths from the home folder by joining names, so the unsaved folder moves whenever
 * the default rolls folder does.
 */
#include "scan/folders.hpp"

#include "platform/paths.hpp"
#include "util/try.hpp"

namespace app_lib::scan {

std::expected<std::filesystem::path, std::string> default_rolls_dir() {
  APP_TRY(home, platform::home_dir());
  return *home / "Pictures" / "Vantrel";
}

std::expected<std::filesystem::path, std::string> unsaved_dir() {
  APP_TRY(rolls, default_rolls_dir());
  return *rolls / ".Unsaved scans";
}

}  // namespace app_lib::scan
