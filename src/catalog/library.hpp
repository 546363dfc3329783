#pragma once
/// Bodies of the library commands: import, follow moves, delete, thumbnails,
/// reset, clear the image cache, and the page's questions about files. Each
/// takes its decoded arguments and the states it needs, and answers compact
/// JSON text or the error sentence.

#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "shell/answer.hpp"
#include "catalog/session_interface.hpp"

namespace app_lib::catalog {

/// "import_image": imports the file at `path` into the catalog and the
/// session; answers its ImageEntry. Runs the decode on the calling thread,
/// so the router runs it as a task, off the main thread.
[[nodiscard]] shell::JsonAnswer import_image(catalog::Catalog& catalog, LibrarySession& session, const shell::PerfLog& perf,
                                      const std::string& path);

/// "library_follow_moves": [old path, new path] pairs of files that moved;
/// answers the moved images as [{"id","path","file_name"}]. Never fails.
[[nodiscard]] shell::JsonAnswer library_follow_moves(catalog::Catalog& catalog, LibrarySession& session,
                                              const std::vector<std::pair<std::string, std::string>>& moves);

/// "delete_image": removes the image from the session, the catalog and the
/// cache folder, and with `delete_file` moves its file to the Trash.
[[nodiscard]] shell::JsonAnswer delete_image(catalog::Catalog& catalog, LibrarySession& session, const std::string& id,
                                      bool delete_file);

/// "save_thumbnail": stores the thumbnail and marks it current.
[[nodiscard]] shell::JsonAnswer save_thumbnail(catalog::Catalog& catalog, LibrarySession& session, const std::string& id,
                                        const std::string& thumbnail);

/// "invalidate_thumbnails": marks the thumbnails of `ids` stale.
[[nodiscard]] shell::JsonAnswer invalidate_thumbnails(catalog::Catalog& catalog, const std::vector<std::string>& ids);

/// "reset_all_data": empties the library and interface state (preferences
/// stay) and removes the developed-image cache files.
[[nodiscard]] shell::JsonAnswer reset_all_data(catalog::Catalog& catalog, LibrarySession& session);

/// "clear_image_cache": removes the cache files and every developed image
/// from memory; answers the bytes freed. Never fails.
[[nodiscard]] shell::JsonAnswer clear_image_cache(LibrarySession& session);

/// "list_dir_files": every regular file under `dir`, recursively, sorted by
/// byte order.
[[nodiscard]] shell::JsonAnswer list_dir_files(const std::string& dir);

/// "paths_exist": one boolean per path. Never fails.
[[nodiscard]] shell::JsonAnswer paths_exist(const std::vector<std::string>& paths);

/// "unique_path": `path` itself when it is free, else the first free
/// "stem (n).ext" beside it. Never fails.
[[nodiscard]] shell::JsonAnswer unique_path(const std::string& path);

/// The recursive walk behind "list_dir_files": appends the regular files
/// under `dir` (symbolic links are not followed, unreadable subfolders and
/// entries and paths that are not UTF-8 are skipped). Fails only when `dir`
/// itself cannot be read, with the operating system's error number.
[[nodiscard]] std::expected<void, int> collect_files(const std::string& dir, std::vector<std::string>& files);

}  // namespace app_lib::catalog
