#pragma once
/// The scan workflow's command bodies, registered with the router.

namespace app_lib::shell {
class Router;
}

namespace app_lib::scan {

/// Scanner status, scanning and cancel, the working rolls and their frames,
/// saving a roll, the scan report and the tethered folder.
void register_scan_commands(shell::Router& router);

}  // namespace app_lib::scan
