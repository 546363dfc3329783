// Opening the catalog file and bringing it to the current schema version.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <film_core/wb.hpp>
#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "catalog/db.hpp"
#include "catalog/schema.hpp"
#include "util/try.hpp"

namespace app_lib::catalog {

namespace {

// Read-write, create, URI file names, no per-connection mutex: the catalog's
// own mutex serialises all use of the connection.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(OPEN_FLAGS == 0x8046);

constexpr int BUSY_TIMEOUT_MS = 5000;

// The first version: four tables. IF NOT EXISTS lets a file whose first
// migration was interrupted by an older build (tables made, version still 0)
// be brought up to date instead of failing at every start.
constexpr const char* CREATE_TABLES =
    "CREATE TABLE IF NOT EXISTS images (\n"
    "  id        TEXT PRIMARY KEY,\n"
    "  path      TEXT UNIQUE NOT NULL,\n"
    "  file_name TEXT NOT NULL,\n"
    "  metadata  TEXT NOT NULL,\n"
    "  thumbnail TEXT NOT NULL,\n"
    "  added_at  INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS edits (\n"
    "  image_id    TEXT PRIMARY KEY,\n"
    "  params_json TEXT,\n"
    "  crop_json   TEXT,\n"
    "  dust_json   TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS prefs (\n"
    "  key   TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS app_state (\n"
    "  key   TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n";

// Exposure was reset to 0 when the exposure model changed.
constexpr const char* RESET_EXPOSURE =
    "UPDATE edits\n"
    "SET params_json = json_set(params_json, '$.exposure', 0)\n"
    "WHERE params_json IS NOT NULL\n"
    "AND json_valid(params_json)\n"
    "AND json_extract(params_json, '$.exposure') IS NOT NULL;";

// Negatives move to exposure baseline 2 (+2.25 EV); every record is marked,
// so a record carrying `baseline_v` is never shifted again.
constexpr const char* REBASE_EXPOSURE =
    "UPDATE edits\n"
    "SET params_json = json_set(params_json,\n"
    "'$.exposure', json_extract(params_json, '$.exposure') + 2.25,\n"
    "'$.baseline_v', 2)\n"
    "WHERE params_json IS NOT NULL\n"
    "AND json_valid(params_json)\n"
    "AND json_extract(params_json, '$.baseline_v') IS NULL\n"
    "AND json_extract(params_json, '$.exposure') IS NOT NULL\n"
    "AND COALESCE(json_extract(params_json, '$.positive'), 0) = 0;\n"
    "UPDATE edits\n"
    "SET params_json = json_set(params_json, '$.baseline_v', 2)\n"
    "WHERE params_json IS NOT NULL\n"
    "AND json_valid(params_json)\n"
    "AND json_extract(params_json, '$.baseline_v') IS NULL;";

constexpr ColumnAddition META_JSON{"edits", "meta_json", "TEXT"};
constexpr ColumnAddition THUMB_VERSION{"images", "thumb_version", "INTEGER NOT NULL DEFAULT 0"};

DbResult<std::int64_t> read_user_version(sqlite3* db) {
  APP_TRY(stmt, db::Stmt::prepare(db, "PRAGMA user_version"));
  APP_TRY(row, stmt->step());
  if (!*row) {
    return std::unexpected(db::catalog_error("PRAGMA user_version returned no row"));
  }
  return stmt->integer(0);
}

DbResult<void> set_wal_journal(sqlite3* db) {
  APP_TRY(stmt, db::Stmt::prepare(db, "PRAGMA journal_mode = WAL"));
  APP_TRY(row, stmt->step());
  // SQLite answers the mode it ended in; anything but "wal" means the log
  // could not be set up (for example a folder that cannot be written).
  auto mode = *row ? stmt->text(0) : DbResult<std::string>(std::string());
  if (!mode || *mode != "wal") {
    return std::unexpected(db::catalog_error(
        fmt::format("cannot switch the journal to write-ahead logging (mode {})", mode ? *mode : "unknown")));
  }
  return {};
}

// A JSON number of a 32-bit float result, or null when it is not finite.
nlohmann::json number_or_null(float v) {
  if (!std::isfinite(v)) {
    return nullptr;
  }
  return static_cast<double>(v);
}

// JSON number to 32-bit float, overflowing to infinity like a float cast.
float as_f32(const nlohmann::json& v) {
  const double d = v.get<double>();
  if (std::isnan(d)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (d > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::numeric_limits<float>::infinity();
  }
  if (d < -static_cast<double>(std::numeric_limits<float>::max())) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

DbResult<void> run_cascade(sqlite3* db, std::int64_t version) {
  if (version < 1) {
    if (auto ok = db::exec(db, CREATE_TABLES); !ok) {
      return ok;
    }
  }
  if (version <= 1) {
    if (auto ok = add_column_if_missing(db, META_JSON); !ok) {
      return ok;
    }
  }
  if (version <= 2) {
    if (auto ok = add_column_if_missing(db, THUMB_VERSION); !ok) {
      return ok;
    }
  }
  if (version <= 3) {
    if (auto ok = db::exec(db, RESET_EXPOSURE); !ok) {
      return ok;
    }
  }
  if (version <= 4) {
    if (auto ok = migrate_wb_to_absolute(db); !ok) {
      return ok;
    }
  }
  if (version <= 5) {
    if (auto ok = db::exec(db, REBASE_EXPOSURE); !ok) {
      return ok;
    }
  }
  return db::exec(db, "PRAGMA user_version = 6");
}

}  // namespace

DbResult<void> add_column_if_missing(sqlite3* db, const ColumnAddition& addition) {
  // Table and column names come only from the fixed additions above, never
  // from outside input, so they can be spliced into the statement text.
  APP_TRY(info, db::Stmt::prepare(db, fmt::format("PRAGMA table_info({})", addition.table)));
  for (;;) {
    APP_TRY(row, info->step());
    if (!*row) {
      break;
    }
    auto name = info->text_view(1);
    if (name && *name == addition.column) {
      return {};
    }
  }
  return db::exec(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {};", addition.table, addition.column,
                                  addition.declaration)
                          .c_str());
}

std::optional<std::string> wb_to_absolute(std::string_view params_json) {
  nlohmann::json record = nlohmann::json::parse(params_json, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    return std::nullopt;
  }
  std::array<float, 3> baseline{1.0F, 1.0F, 1.0F};
  if (auto it = record.find("wb_baseline"); it != record.end() && it->is_array() && it->size() == 3 &&
                                            (*it)[0].is_number() && (*it)[1].is_number() &&
                                            (*it)[2].is_number()) {
    baseline = {as_f32((*it)[0]), as_f32((*it)[1]), as_f32((*it)[2])};
  }
  constexpr float UNIT_TOLERANCE = 0.0001F;
  if (std::abs(baseline[0] - 1.0F) < UNIT_TOLERANCE && std::abs(baseline[1] - 1.0F) < UNIT_TOLERANCE &&
      std::abs(baseline[2] - 1.0F) < UNIT_TOLERANCE) {
    return std::nullopt;
  }
  auto number_at = [&](const char* key, float fallback) {
    auto it = record.find(key);
    return it != record.end() && it->is_number() ? as_f32(*it) : fallback;
  };
  const float temp = number_at("temp", 5500.0F);
  const float tint = number_at("tint", 0.0F);
  const auto gains = film_core::wb::wb_from_kelvin(temp, tint / film_core::wb::TINT_SCALE);
  const std::array<float, 3> combined{baseline[0] * gains[0], baseline[1] * gains[1], baseline[2] * gains[2]};
  const film_core::wb::Cct cct = film_core::wb::gains_to_cct(combined);
  record["temp"] = number_or_null(cct.kelvin);
  record["tint"] = number_or_null(cct.tint * film_core::wb::TINT_SCALE);
  record["wb_baseline"] = nlohmann::json::array({1.0, 1.0, 1.0});
  try {
    // Compact, keys in ascending byte order (the object is a sorted map).
    return record.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

DbResult<void> migrate_wb_to_absolute(sqlite3* db) {
  struct Row {
    std::string id;
    std::string json;
  };
  std::vector<Row> rows;
  {
    APP_TRY(select, db::Stmt::prepare(
        db, "SELECT image_id, params_json FROM edits WHERE params_json IS NOT NULL AND json_valid(params_json)"));
    for (;;) {
      APP_TRY(more, select->step());
      if (!*more) {
        break;
      }
      APP_TRY(id, select->text(0));
      APP_TRY(json, select->text(1));
      rows.push_back({std::move(*id), std::move(*json)});
    }
  }
  for (const Row& row : rows) {
    auto converted = wb_to_absolute(row.json);
    if (!converted) {
      continue;
    }
    APP_TRY(update, db::Stmt::prepare(db, "UPDATE edits SET params_json = ?2 WHERE image_id = ?1"));
    if (auto ok = update->bind(1, row.id); !ok) {
      return ok;
    }
    if (auto ok = update->bind(2, *converted); !ok) {
      return ok;
    }
    if (auto ok = update->run(); !ok) {
      return ok;
    }
  }
  return {};
}

DbResult<Catalog> Catalog::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (auto nul = name.find('\0'); nul != std::string::npos) {
    return std::unexpected(db::catalog_error(fmt::format("nul byte found in provided data at position: {}", nul)));
  }
  auto state = std::make_unique<State>();
  const int rc = sqlite3_open_v2(name.c_str(), &state->db, OPEN_FLAGS, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(db::error_of(state->db, rc));
  }
  sqlite3* db = state->db;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);

  // SQLite falls back to read-only when the file cannot be written; a
  // catalog that cannot store edits is refused before anything is written.
  if (sqlite3_db_readonly(db, "main") == 1) {
    return std::unexpected(DbError{SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)});
  }
  // The version is read before the journal mode is set, so that a file this
  // build does not understand keeps every byte it had.
  APP_TRY(version, read_user_version(db));
  if (*version > SCHEMA_VERSION) {
    return std::unexpected(db::catalog_error(fmt::format(
        "the catalog has schema version {}, newer than this version of Vantrel reads ({})", *version,
        SCHEMA_VERSION)));
  }
  APP_TRY_VOID(set_wal_journal(db));
  // Every commit reaches the disk before the command answers: a save that
  // was acknowledged survives a crash of the process and of the machine.
  APP_TRY_VOID(db::exec(db, "PRAGMA synchronous = FULL"));
  // Reading the library maps the file instead of copying it page by page
  // through the page cache; writes still go through the write-ahead log.
  APP_TRY_VOID(db::exec(db, "PRAGMA mmap_size = 1073741824"));
  // All steps and the version write commit together: a failure anywhere
  // leaves the file as it was, and no step can be applied twice.
  APP_TRY_VOID(db::in_transaction(db, "BEGIN IMMEDIATE", [&] { return run_cascade(db, *version); }));
  return Catalog(std::move(state));
}

Catalog::Catalog(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Catalog::Catalog(Catalog&&) noexcept = default;
Catalog& Catalog::operator=(Catalog&&) noexcept = default;
Catalog::~Catalog() = default;

}  // namespace app_lib::catalog
