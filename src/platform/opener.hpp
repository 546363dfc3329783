#pragma once
/// Opening things with other applications: links in the system's default
/// application, files revealed in the file manager, the trash.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::platform {

/// True for the addresses the page may hand to other applications: secure
/// web addresses, mail addresses and telephone numbers. Never file: or the
/// application's own scheme.
[[nodiscard]] bool url_allowed(std::string_view url);

/// Opens an allowed address in the default application.
std::expected<void, std::string> open_url(std::string_view url);

/// Shows a file in the file manager (the FileManager1 D-Bus service), or
/// opens its folder when no such service answers.
std::expected<void, std::string> reveal(const std::filesystem::path& path);

/// Moves a file or folder to the freedesktop trash; the error is GIO's text.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace app_lib::platform
