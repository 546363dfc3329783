/*
 * Hands one router to the registration function of each command group in turn, across the
 * commands, roll and scan namespaces. The groups keep their own route lists, so this code knows no
 * command names. A new group needs its header included above and a call in the function below;
 * without that call its commands are not added here.
 */
#include "commands/analysis.hpp"
#include "commands/baked_pixels.hpp"
#include "commands/catalog_routes.hpp"
#include "commands/develop.hpp"
#include "commands/diagnostics.hpp"
#include "commands/film_base.hpp"
#include "commands/pixel_feeds.hpp"
#include "commands/session_queries.hpp"
#include "commands/unavailable.hpp"
#include "commands/view.hpp"
#include "roll/roll_commands.hpp"
#include "router.hpp"
#include "scan/commands.hpp"

namespace app_lib::router {

// One line per group of commands.
void register_all_commands(Router& router) {
  commands::register_catalog_commands(router);
  commands::register_diagnostics_commands(router);
  commands::register_develop_commands(router);
  commands::register_view_commands(router);
  commands::register_analysis_commands(router);
  commands::register_film_base_commands(router);
  commands::register_pixel_feed_commands(router);
  commands::register_baked_pixel_commands(router);
  commands::register_session_query_commands(router);
  commands::register_unavailable_commands(router);
  roll::register_roll_commands(router);
  scan::register_scan_commands(router);
}

}  // namespace app_lib::router
