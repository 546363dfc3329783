#pragma once
/// The application's folders on this platform.

#include <expected>
#include <filesystem>
#include <string>

namespace app_lib::platform {

/// $XDG_DATA_HOME/com.vantrel.app (default ~/.local/share/com.vantrel.app).
/// A relative XDG value is ignored, as the XDG rules say. Fails when no home
/// folder is known.
std::expected<std::filesystem::path, std::string> data_dir();

/// $XDG_CACHE_HOME/com.vantrel.app (default ~/.cache/com.vantrel.app).
std::expected<std::filesystem::path, std::string> cache_dir();

/// The resources folder: share/vantrel beside the executable's folder (in the
/// build tree, <build>/share/vantrel).
std::expected<std::filesystem::path, std::string> resource_dir();

/// The user's home folder: HOME, else the account's home; none when unknown.
std::expected<std::filesystem::path, std::string> home_dir();

/// Creates a folder with all missing parents (0777 less the umask); an
/// existing folder is not an error. The error is the system's text.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

}  // namespace app_lib::platform
