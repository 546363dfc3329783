#pragma once
/// The roll command the router answers itself: "create_roll".

#include <expected>
#include <string>
#include <string_view>

#include "roll/roll.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::roll {

/// The reasons a folder the page names for a roll (a roll, or the folder a
/// roll is made or saved in) is refused before anything opens it.
inline constexpr std::string_view NUL_IN_PATH = "the path contains a NUL character";
inline constexpr std::string_view NO_FOLDER_GIVEN = "no folder was given";
inline constexpr std::string_view NOT_A_FULL_PATH = "the folder must be a full path, starting with /";

/// `text` as the path of a roll folder, or the reason it cannot be one: a
/// NUL would cut it short at every system call, and an empty or relative
/// path would be resolved against whatever folder the process started in.
[[nodiscard]] std::expected<fs::path, std::string> roll_folder_path(std::string_view text);

/// Makes the roll folder parent/NAME (NAME trimmed of white space) with its
/// sub-folders and answers its path. Errors: "Couldn't use the folder
/// {parent}: {reason}" for a parent `roll_folder_path` refuses, "Use a roll
/// name without slashes or colons." (empty, ":" or "/", or a leading "."),
/// "Use a roll name without control characters.", "A folder called “{}”
/// already exists there.", the file system's error text.
[[nodiscard]] std::expected<std::string, std::string> create_roll(const std::string& parent, const std::string& name);

/// "create_roll".
void register_roll_commands(shell::Router& router);

}  // namespace app_lib::roll
