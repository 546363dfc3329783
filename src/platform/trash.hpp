#pragma once
/// Moving a file to the user's Trash (the freedesktop trash, through GIO).

#include <expected>
#include <string>

namespace app_lib::platform {

/// Moves the file or folder at `path` (absolute) to the Trash; the error is
/// GIO's own message.
[[nodiscard]] std::expected<void, std::string> move_to_trash(const std::string& path);

}  // namespace app_lib::platform
