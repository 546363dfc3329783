#pragma once
/// The commands that would download model files or call an outside image
/// service: they take their arguments and answer that the feature is not
/// available, doing nothing else.

namespace app_lib::shell {
class Router;
}

namespace app_lib::shell {

void register_unavailable_commands(shell::Router& router);

}  // namespace app_lib::shell
