#pragma once
/// Texts of paths as the page sees them, and the checks every path a scan
/// command receives goes through before anything opens it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "roll/roll_commands.hpp"

namespace app_lib::scan {

/// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

/// A path as text (invalid UTF-8 replaced).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

/// The last component of `path` when it is an ordinary name (a trailing
/// "/" ignored), else the whole path; invalid UTF-8 replaced.
[[nodiscard]] std::string file_name_text(std::string_view path);

/// "the path contains a NUL character": a path with a NUL byte would be cut
/// short by every system call, so it is refused before use.
inline constexpr std::string_view NUL_IN_PATH = roll::NUL_IN_PATH;

/// A roll folder, or the folder a roll is saved in, which the command may
/// create: refused when `roll::roll_folder_path` refuses it (a NUL, empty,
/// not a full path), or when something other than a folder (links
/// followed) is there. The error is the reason, "Not a directory (os error
/// 20)" for a file in the way.
[[nodiscard]] std::expected<std::filesystem::path, std::string> folder_arg(std::string_view text);

/// A path that must name an existing regular file (links followed), so that
/// opening it never waits on a pipe or a device. The error is the reason:
/// the system's text for a missing file, "not a regular file" otherwise.
[[nodiscard]] std::expected<std::filesystem::path, std::string> regular_file_arg(std::string_view text);

}  // namespace app_lib::scan
