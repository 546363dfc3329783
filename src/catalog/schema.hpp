#pragma once
// The migration steps of the catalog, exposed to the catalog's own tests.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"

namespace app_lib::catalog {

/// A column that a later schema version added to a table. Only the fixed
/// additions of the migrations exist; their names are never outside input.
struct ColumnAddition {
  const char* table;
  const char* column;
  const char* declaration;
};

/// Adds the column unless the table already has one of that name (exact,
/// case-sensitive).
[[nodiscard]] DbResult<void> add_column_if_missing(sqlite3* db, const ColumnAddition& addition);

/// One stored edit record with its per-channel white-balance baseline folded
/// into temperature and tint, as compact JSON with sorted keys; none when the
/// record is left as it is (not JSON, not an object, a unit baseline).
[[nodiscard]] std::optional<std::string> wb_to_absolute(std::string_view params_json);

/// Rewrites every stored edit record through `wb_to_absolute`.
[[nodiscard]] DbResult<void> migrate_wb_to_absolute(sqlite3* db);

}  // namespace app_lib::catalog
