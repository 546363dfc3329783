#pragma once
/// The export and save commands: the GPU export sequence ("export_begin",
/// "export_pixels", "export_finish"), the CPU exports ("export_image",
/// "export_image_hdr"), the HDR views ("encode_hdr", "encode_hdr_raw") and
/// the saves ("save_enhanced", "save_upscaled").

#include "geometry/picture_geometry.hpp"
#include "shell/command_error.hpp"

namespace app_lib::shell {
class Call;
class Router;
}  // namespace app_lib::shell

namespace app_lib::export_ {

/// The picture geometry of "export_image", "export_image_hdr" and
/// "upscale_image": "imageCrop" (may be left out or null), then "rot90",
/// "flipH", "flipV" and "angle" (required), read in that order.
[[nodiscard]] shell::Result<geometry::PictureGeometry> geometry_args(shell::Call& call);

/// Registers the nine bodies.
void register_export_commands(shell::Router& router);

}  // namespace app_lib::export_
