#pragma once
/// Bodies of the persistence commands: the library load and the six saves
/// through which the page stores what the user does.

#include <string>

#include "catalog/catalog.hpp"
#include "shell/answer.hpp"
#include "catalog/session_interface.hpp"

namespace app_lib::catalog {

/// "load_catalog": the whole library (images, edits, prefs, app_state), with
/// each image's developed and infrared flags read from its cache file; the
/// session's table of images is replaced by the catalog's content.
[[nodiscard]] shell::JsonAnswer load_catalog(const catalog::Catalog& catalog, LibrarySession& session,
                                      const shell::PerfLog& perf);

/// "save_edits", "save_crop", "save_dust", "save_meta": one JSON text of one
/// image, stored as received. Answer null.
[[nodiscard]] shell::JsonAnswer save_edits(catalog::Catalog& catalog, const std::string& id, const std::string& params_json);
[[nodiscard]] shell::JsonAnswer save_crop(catalog::Catalog& catalog, const std::string& id, const std::string& crop_json);
[[nodiscard]] shell::JsonAnswer save_dust(catalog::Catalog& catalog, const std::string& id, const std::string& dust_json);
[[nodiscard]] shell::JsonAnswer save_meta(catalog::Catalog& catalog, const std::string& id, const std::string& meta_json);

/// "save_pref", "save_app_state": one key/value text pair. Answer null.
[[nodiscard]] shell::JsonAnswer save_pref(catalog::Catalog& catalog, const std::string& key, const std::string& value);
[[nodiscard]] shell::JsonAnswer save_app_state(catalog::Catalog& catalog, const std::string& key, const std::string& value);

}  // namespace app_lib::catalog
