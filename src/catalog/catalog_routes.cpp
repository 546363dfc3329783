/*
 * Turns named page commands into calls of the library and persistence functions and their results
 * into replies. A handler first reads its arguments from the call, then fetches the shared states
 * it needs, and passes the plain values on; a failure at any of these steps ends the handler
 * before the body runs, so nothing has been changed by then. Results leave through one helper,
 * which gives success and failure the same form for the router. The handlers keep no state of
 * their own, and registration at the end ties each to its command name.
 */
#include "catalog/catalog_routes.hpp"

#include <utility>

#include "catalog/catalog.hpp"
#include "catalog/library.hpp"
#include "catalog/session_interface.hpp"
#include "catalog/persistence.hpp"
#include "shell/debug_log.hpp"
#include "shell/command_error.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"

namespace app_lib::catalog {

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

// Takes the body's result by value so that the JSON text can be moved into the reply instead of
// copied, which matters for a whole library with its thumbnails. A failed result is returned as
// the route's own error.
BodyResult answer(shell::JsonAnswer a) {
  APP_TRY(text, std::move(a));
  return Reply::json_text(std::move(*text));
}

/// The timing lines of the bodies go to the debug log at level PERF.
shell::PerfLog perf_of(const std::shared_ptr<shell::debug_log::DebugLog>& log) {
  // Capturing the shared pointer by value keeps the log alive for as long as any copy of the
  // returned callback exists, even after the route has returned.
  return [log](const std::string& line) { log->write("BE", "PERF", line); };
}

BodyResult load_catalog_route(Call& c) {
  APP_TRY(cat, c.state<catalog::Catalog>());
  APP_TRY(session, c.state<LibrarySession>());
  APP_TRY(log, c.state<shell::debug_log::DebugLog>());
  return answer(load_catalog(**cat, **session, perf_of(*log)));
}

BodyResult import_image_route(Call& c) {
  APP_TRY(path, c.arg<std::string>("path"));
  APP_TRY(cat, c.state<catalog::Catalog>());
  APP_TRY(session, c.state<LibrarySession>());
  APP_TRY(log, c.state<shell::debug_log::DebugLog>());
  return answer(import_image(**cat, **session, perf_of(*log), *path));
}

// Needs neither catalog nor session, so it works on the path alone and does not depend on those
// states being registered. The same holds for the next two routes.
BodyResult unique_path_route(Call& c) {
  APP_TRY(path, c.arg<std::string>("path"));
  return answer(unique_path(*path));
}

BodyResult paths_exist_route(Call& c) {
  APP_TRY(paths, c.arg<std::vector<std::string>>("paths"));
  return answer(paths_exist(*paths));
}

BodyResult list_dir_files_route(Call& c) {
  APP_TRY(dir, c.arg<std::string>("dir"));
  return answer(list_dir_files(*dir));
}

BodyResult invalidate_thumbnails_route(Call& c) {
  APP_TRY(ids, c.arg<std::vector<std::string>>("ids"));
  APP_TRY(cat, c.state<catalog::Catalog>());
  return answer(invalidate_thumbnails(**cat, *ids));
}

// Unlike the invalidation above, this also hands over the session, so the body can work on the
// session as well as the stored row.
BodyResult save_thumbnail_route(Call& c) {
  APP_TRY(id, c.arg<std::string>("id"));
  APP_TRY(thumbnail, c.arg<std::string>("thumbnail"));
  APP_TRY(cat, c.state<catalog::Catalog>());
  APP_TRY(session, c.state<LibrarySession>());
  return answer(save_thumbnail(**cat, **session, *id, *thumbnail));
}

BodyResult delete_image_route(Call& c) {
  APP_TRY(id, c.arg<std::string>("id"));
  APP_TRY(delete_file, c.arg<bool>("deleteFile"));
  APP_TRY(cat, c.state<catalog::Catalog>());
  APP_TRY(session, c.state<LibrarySession>());
  return answer(delete_image(**cat, **session, *id, *delete_file));
}

BodyResult library_follow_moves_route(Call& c) {
  // The extra parentheses are required: the comma inside the pair type would otherwise split the
  // macro's argument in two.
  APP_TRY(moves, (c.arg<std::vector<std::pair<std::string, std::string>>>("moves")));
  APP_TRY(cat, c.state<catalog::Catalog>());
  APP_TRY(session, c.state<LibrarySession>());
  return answer(library_follow_moves(**cat, **session, *moves));
}

// Takes no argument, so reaching this route is enough to start the reset.
BodyResult reset_all_data_route(Call& c) {
  APP_TRY(cat, c.state<catalog::Catalog>());
  APP_TRY(session, c.state<LibrarySession>());
  return answer(reset_all_data(**cat, **session));
}

BodyResult clear_image_cache_route(Call& c) {
  APP_TRY(session, c.state<LibrarySession>());
  return answer(clear_image_cache(**session));
}

/// The saves of one image's record text.
template <shell::JsonAnswer (*Save)(catalog::Catalog&, const std::string&, const std::string&)>
BodyResult save_record(Call& c, const char* first, const char* second) {
  // Both values are strings, so the compiler cannot catch keys given in the wrong order: the JSON
  // text would then be passed as the id. For save_crop, "id" is read into the first value and
  // "cropJson" into the second.
  APP_TRY(a, c.arg<std::string>(first));
  APP_TRY(b, c.arg<std::string>(second));
  APP_TRY(cat, c.state<catalog::Catalog>());
  return answer(Save(**cat, *a, *b));
}

}  // namespace

void register_catalog_commands(shell::Router& router) {
  router.add("load_catalog", load_catalog_route);
  router.add("import_image", import_image_route);
  router.add("unique_path", unique_path_route);
  router.add("paths_exist", paths_exist_route);
  router.add("list_dir_files", list_dir_files_route);
  router.add("invalidate_thumbnails", invalidate_thumbnails_route);
  router.add("save_thumbnail", save_thumbnail_route);
  router.add("delete_image", delete_image_route);
  router.add("library_follow_moves", library_follow_moves_route);
  router.add("reset_all_data", reset_all_data_route);
  router.add("clear_image_cache", clear_image_cache_route);
  // The template fixes which body runs, while the small lambda supplies the argument names. These
  // must match the keys the page sends; note that the edits travel as "paramsJson".
  router.add("save_edits", [](Call& c) { return save_record<save_edits>(c, "id", "paramsJson"); });
  router.add("save_crop", [](Call& c) { return save_record<save_crop>(c, "id", "cropJson"); });
  router.add("save_dust", [](Call& c) { return save_record<save_dust>(c, "id", "dustJson"); });
  router.add("save_meta", [](Call& c) { return save_record<save_meta>(c, "id", "metaJson"); });
  // The last two are addressed by a setting's key rather than an image id, but have the same
  // two-string shape and so share the helper.
  router.add("save_pref", [](Call& c) { return save_record<save_pref>(c, "key", "value"); });
  router.add("save_app_state", [](Call& c) { return save_record<save_app_state>(c, "key", "value"); });
}

}  // namespace app_lib::catalog
