#pragma once
/// The export and save commands: the GPU export sequence ("export_begin",
/// "export_pixels", "export_finish"), the CPU exports ("export_image",
/// "export_image_hdr"), the HDR views ("encode_hdr", "encode_hdr_raw") and
/// the saves ("save_enhanced", "save_upscaled").

namespace app_lib::shell {
class Router;
}

namespace app_lib::export_ {

/// Registers the nine bodies.
void register_export_commands(shell::Router& router);

}  // namespace app_lib::export_
