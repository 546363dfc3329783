/*
 * Passes one router by reference through the registration function of each command group in turn,
 * so that a single call fills it. A new group needs its header included above and its own call in
 * the list, or this function leaves its commands out. None of the calls hands back a result that
 * is looked at here, so the function itself cannot report a failed registration.
 */
#include "startup/register_all.hpp"

#include "views/analysis.hpp"
#include "views/baked_pixels.hpp"
#include "catalog/catalog_routes.hpp"
#include "develop/develop.hpp"
#include "startup/diagnostics.hpp"
#include "views/film_base.hpp"
#include "views/pixel_feeds.hpp"
#include "views/session_queries.hpp"
#include "shell/unavailable.hpp"
#include "views/view.hpp"
#include "export/commands.hpp"
#include "hdr_surface/commands.hpp"
#include "retouch/commands.hpp"
#include "roll/roll_commands.hpp"
#include "scan/commands.hpp"
#include "shell/router.hpp"

namespace app_lib::startup {

// One line per group of commands.
void register_all_commands(shell::Router& router) {
  catalog::register_catalog_commands(router);
  startup::register_diagnostics_commands(router);
  develop::register_develop_commands(router);
  views::register_view_commands(router);
  views::register_analysis_commands(router);
  views::register_film_base_commands(router);
  views::register_pixel_feed_commands(router);
  views::register_baked_pixel_commands(router);
  views::register_session_query_commands(router);
  shell::register_unavailable_commands(router);
  // The namespace ends in an underscore because `export` is a C++ keyword.
  export_::register_export_commands(router);
  hdr_surface::register_hdr_surface_commands(router);
  roll::register_roll_commands(router);
  retouch::register_retouch_commands(router);
  scan::register_scan_commands(router);
}

}  // namespace app_lib::startup
