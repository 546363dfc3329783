#pragma once
/// The six commands of the HDR preview surface.

namespace app_lib::shell {
class Router;
}

namespace app_lib::hdr_surface {

void register_hdr_surface_commands(shell::Router& router);

}  // namespace app_lib::hdr_surface
