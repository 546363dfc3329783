#pragma once
/// Routes of the library and persistence commands: each reads its arguments
/// and states and calls its body in library.hpp or persistence.hpp.
///
/// The bodies that need the develop session take it as the managed state
/// `commands::LibrarySession` (field `session`), which start-up registers
/// beside the `Session`.

namespace app_lib::router {
class Router;
}

namespace app_lib::commands {

void register_catalog_commands(router::Router& router);

}  // namespace app_lib::commands
