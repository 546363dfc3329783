#pragma once
/// The command bodies of learned-model retouch and colour match.

namespace app_lib::shell {
class Router;
}

namespace app_lib::retouch {

/// "autodust_status", "upscaler_status", "upscale_image", "upscale_enhanced",
/// "color_match_params", "reference_thumb".
void register_retouch_commands(shell::Router& router);

}  // namespace app_lib::retouch
