/*
 * Answers both commands with plain JSON values: each body takes what it needs from the call, where
 * a failed APP_TRY ends it early, and the path question then goes to a function that works on the
 * catalog alone.
 */
#include "views/session_queries.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "develop/cache.hpp"
#include "catalog/catalog.hpp"
#include "shell/command_error.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "develop/session.hpp"

namespace app_lib::views {

std::vector<std::string> library_ids_for_paths(const catalog::Catalog& catalog,
                                               const std::vector<std::string>& paths) {
  std::vector<std::string> ids;
  for (const std::string& path : paths) {
    struct stat st {};
    // Any failure of stat counts as moved away, so a dangling link gives the id too. Of a present
    // path, a missing catalogued one and a missing uncatalogued one, only the second adds an id.
    if (::stat(path.c_str(), &st) == 0) {
      continue;
    }
    if (auto id = catalog.id_for_path(path)) {
      ids.push_back(std::move(*id));
    }
  }
  return ids;
}

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

BodyResult cache_size_body(Call& call) {
  APP_TRY(session, call.state<develop::Session>());
  return Reply::json(nlohmann::json(develop::cache::qxcache_bytes((*session)->cache_dir())));
}

BodyResult library_ids_for_paths_body(Call& call) {
  APP_TRY(paths, call.arg<std::vector<std::string>>("paths"));
  APP_TRY(cat, call.state<catalog::Catalog>());
  return Reply::json(nlohmann::json(library_ids_for_paths(**cat, *paths)));
}

}  // namespace

void register_session_query_commands(shell::Router& router) {
  router.add("cache_size", cache_size_body);
  router.add("library_ids_for_paths", library_ids_for_paths_body);
}

}  // namespace app_lib::views
