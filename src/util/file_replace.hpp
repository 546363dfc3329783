#pragma once
/// Putting a finished file in place without ever exposing a half-written
/// one: the bytes go to a hidden temporary beside the target, are synced,
/// and are renamed over the target; the folder is synced after the rename.
/// A failed or interrupted write leaves the file that was there before
/// untouched (an interrupted one may leave its hidden temporary behind).
/// Only where the folder takes no new file but the file itself is writable
/// is the file rewritten in place, as nothing else can replace it.
///
/// The target must be a new name or a regular file (a symbolic link is
/// followed to the file it names); a folder, FIFO, device or socket is
/// refused, and so is a path with a NUL byte, which the system would cut
/// short at the NUL. A replaced file keeps its permission bits; a new one
/// gets 0666 less the umask. Errors are the system's texts
/// ("No space left on device (os error 28)").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace app_lib::util {

/// The error of a path whose bytes include a NUL.
inline constexpr const char* NUL_IN_PATH = "file name contained an unexpected NUL byte";
/// The error of a target that exists and is not a regular file (a folder
/// answers the system's "Is a directory (os error 21)" instead).
inline constexpr const char* NOT_REGULAR = "not a regular file";

/// The file the bytes will end up in: `path` itself for a new name or a
/// regular file, the file a symbolic link names, or the error above.
[[nodiscard]] std::expected<std::filesystem::path, std::string> checked_target(const std::filesystem::path& path);

/// Writes `bytes` to `path` through a synced temporary and a rename.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes);

}  // namespace app_lib::util
