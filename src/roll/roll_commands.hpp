#pragma once
/// The roll command the router answers itself: "create_roll".

#include <expected>
#include <string>

#include "roll/roll.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::roll {

/// Makes the roll folder parent/NAME (NAME trimmed of white space) with its
/// sub-folders and answers its path. Errors: "Use a roll name without
/// slashes or colons." (empty, ":" or "/", or a leading "."), "A folder
/// called “{}” already exists there.", the file system's error text.
[[nodiscard]] std::expected<std::string, std::string> create_roll(const std::string& parent, const std::string& name);

/// "create_roll".
void register_roll_commands(shell::Router& router);

}  // namespace app_lib::roll
