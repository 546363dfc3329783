#pragma once
/// Reading a JPEG file back as 8-bit RGB: the photos of a roll, to show them
/// and to check a photo before it is taken into a roll.

#include <expected>
#include <filesystem>
#include <string>

#include "encode/encode.hpp"

namespace app_lib::encode {

/// The whole picture of a JPEG file as 8-bit RGB. The error is the decoder's
/// text ("Not a JPEG file: starts with 0x74 0x65") or the system's when the
/// file cannot be opened, "not a regular file" for a folder, a pipe or a
/// device (never opened); warnings (a file cut short) are not errors.
[[nodiscard]] std::expected<Rgb8, std::string> read_jpeg_rgb8(const std::filesystem::path& path);

}  // namespace app_lib::encode
