#pragma once
/// The scan workflow's command bodies, registered with the router.

namespace app_lib::router {
class Router;
}

namespace app_lib::scan {

/// Scanner status, cancel, scan report, tethered folder and the rolls
/// folders.
void register_scan_commands(router::Router& router);

}  // namespace app_lib::scan
