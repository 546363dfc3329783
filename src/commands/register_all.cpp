#include "commands/catalog_routes.hpp"
#include "commands/develop.hpp"
#include "commands/diagnostics.hpp"
#include "commands/unavailable.hpp"
#include "router.hpp"

namespace app_lib::router {

// One line per group of commands.
void register_all_commands(Router& router) {
  commands::register_catalog_commands(router);
  commands::register_diagnostics_commands(router);
  commands::register_develop_commands(router);
  commands::register_unavailable_commands(router);
}

}  // namespace app_lib::router
