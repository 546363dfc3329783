#pragma once
/// The one list of command groups: every area's bodies registered with a
/// router.

namespace app_lib::shell {
class Router;
}

namespace app_lib::startup {

/// Registers every group's bodies with `router`.
void register_all_commands(shell::Router& router);

}  // namespace app_lib::startup
