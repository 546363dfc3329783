#include "scan/folders.hpp"

#include "platform/paths.hpp"

namespace app_lib::scan {

std::expected<std::filesystem::path, std::string> default_rolls_dir() {
  auto home = platform::home_dir();
  if (!home) {
    return std::unexpected(std::move(home.error()));
  }
  return *home / "Pictures" / "Vantrel";
}

std::expected<std::filesystem::path, std::string> unsaved_dir() {
  auto rolls = default_rolls_dir();
  if (!rolls) {
    return std::unexpected(std::move(rolls.error()));
  }
  return *rolls / ".Unsaved scans";
}

}  // namespace app_lib::scan
