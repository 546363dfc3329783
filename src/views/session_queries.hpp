#pragma once
/// Two small library questions the router answers itself: the bytes the
/// developed-image disk cache holds, and which catalogued scans have moved
/// away from their paths.

#include <string>
#include <vector>

namespace app_lib::catalog {
class Catalog;
}

namespace app_lib::shell {
class Router;
}

namespace app_lib::views {

/// In the order given, the catalog ids of the paths that no longer exist
/// (metadata unreadable, links followed); uncatalogued paths give nothing,
/// repeated paths repeat their id.
[[nodiscard]] std::vector<std::string> library_ids_for_paths(const catalog::Catalog& catalog,
                                                             const std::vector<std::string>& paths);

/// "cache_size" and "library_ids_for_paths".
void register_session_query_commands(shell::Router& router);

}  // namespace app_lib::views
