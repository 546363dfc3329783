#pragma once
/// Routes of the library and persistence commands: each reads its arguments
/// and states and calls its body in library.hpp or persistence.hpp.
///
/// The bodies that need the develop session take it as the managed state
/// `catalog::LibrarySession` (field `session`), which start-up registers
/// beside the `Session`.

namespace app_lib::shell {
class Router;
}

namespace app_lib::catalog {

void register_catalog_commands(shell::Router& router);

}  // namespace app_lib::catalog
