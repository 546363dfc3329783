#pragma once
/// The commands that would download model files or call an outside image
/// service: they take their arguments and answer that the feature is not
/// available, doing nothing else.

namespace app_lib::router {
class Router;
}

namespace app_lib::commands {

void register_unavailable_commands(router::Router& router);

}  // namespace app_lib::commands
