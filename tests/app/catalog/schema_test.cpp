// Opening catalog files of every schema version, and files that must be
// refused.

#include <unistd.h>

#include <film_core/wb.hpp>
#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "support.hpp"

namespace {

using app_lib::catalog::Catalog;
using catalog_test::RawDb;
using catalog_test::TempDir;
using nlohmann::json;

// The schema as the first version created it, statement for statement.
constexpr const char* FIRST_VERSION_TABLES =
    "BEGIN;\n"
    "CREATE TABLE images (\n"
    "  id        TEXT PRIMARY KEY,\n"
    "  path      TEXT UNIQUE NOT NULL,\n"
    "  file_name TEXT NOT NULL,\n"
    "  metadata  TEXT NOT NULL,\n"
    "  thumbnail TEXT NOT NULL,\n"
    "  added_at  INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE edits (\n"
    "  image_id    TEXT PRIMARY KEY,\n"
    "  params_json TEXT,\n"
    "  crop_json   TEXT,\n"
    "  dust_json   TEXT\n"
    ");\n"
    "CREATE TABLE prefs (\n"
    "  key   TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE app_state (\n"
    "  key   TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "COMMIT;";

// A catalog file as a build of schema `version` (1..6, or higher) left it.
void make_fixture(const std::string& path, int version) {
  // Columns are added as the versions did: meta_json from 2, thumb_version from 3. From 4 on the
  // tables look like those of 3 and only the number differs, which is also how a version above 6
  // is made.
  RawDb db(path);
  db.exec(FIRST_VERSION_TABLES);
  if (version >= 2) {
    db.exec("ALTER TABLE edits ADD COLUMN meta_json TEXT;");
  }
  if (version >= 3) {
    db.exec("ALTER TABLE images ADD COLUMN thumb_version INTEGER NOT NULL DEFAULT 0;");
  }
  db.exec("PRAGMA user_version = " + std::to_string(version));
}

std::vector<std::string> columns(RawDb& db, const std::string& table) {
  std::vector<std::string> names;
  for (auto& row : db.rows("SELECT name FROM pragma_table_info(?1)", {table})) {
    names.push_back(*row[0]);
  }
  return names;
}


TEST(CatalogOpen, NewFileGetsTheCurrentSchema) {
  TempDir dir;
  const std::string path = dir / "catalog.db";
  auto catalog = Catalog::open(path);
  ASSERT_TRUE(catalog) << catalog.error().message;
  RawDb db(path);
  EXPECT_EQ(*db.value("PRAGMA user_version"), "6");
  // WAL mode is stored in the file, so this second connection sees what the open has set.
  EXPECT_EQ(*db.value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(columns(db, "images"),
            (std::vector<std::string>{"id", "path", "file_name", "metadata", "thumbnail", "added_at", "thumb_version"}));
  EXPECT_EQ(columns(db, "edits"),
            (std::vector<std::string>{"image_id", "params_json", "crop_json", "dust_json", "meta_json"}));
  EXPECT_EQ(columns(db, "prefs"), (std::vector<std::string>{"key", "value"}));
  EXPECT_EQ(columns(db, "app_state"), (std::vector<std::string>{"key", "value"}));
  // SQLite makes its own indexes for PRIMARY KEY and UNIQUE, with NULL in the sql column; the
  // filter leaves those out.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type IN ('index','trigger') AND sql IS NOT NULL").size(),
            0U);
}

// The temperature and tint that folding `baseline` into (temp, tint) gives.
std::pair<double, double> folded(std::array<float, 3> baseline, float temp, float tint) {
  // The gains of temp and tint are multiplied channel by channel with the baseline, and the
  // product is turned back into a temperature and tint. Stored tint is 150 times the one film_core
  // uses, so 15 goes in as 0.1 and the result is scaled back up. Keep the arithmetic in float: the
  // tests compare for exact equality.
  const auto g = film_core::wb::wb_from_kelvin(temp, tint / 150.0F);
  const auto cct = film_core::wb::gains_to_cct({baseline[0] * g[0], baseline[1] * g[1], baseline[2] * g[2]});
  return {static_cast<double>(cct.kelvin), static_cast<double>(cct.tint * 150.0F)};
}

struct MigrationCase {
  const char* name;
  int version;
  std::optional<std::string> stored;  // params_json, NULL when none
  std::optional<json> expected;       // parsed params after the open; none: text unchanged
};

json wb_case(double exposure) {
  // The expected baseline is neutral because its effect now sits in temp and tint; keeping both
  // would apply it twice.
  auto [k, t] = folded({1.2F, 1.0F, 0.8F}, 6000.0F, 15.0F);
  return json{{"wb_baseline", {1.0, 1.0, 1.0}}, {"temp", k}, {"tint", t}, {"exposure", exposure}, {"baseline_v", 2}};
}

json wb_default_temp_case() {
  // With neither temp nor tint stored, folding starts from 5500 and 0. No exposure is stored
  // either, so none appears in the result.
  auto [k, t] = folded({1.2F, 1.0F, 0.8F}, 5500.0F, 0.0F);
  return json{{"wb_baseline", {1.0, 1.0, 1.0}}, {"temp", k}, {"tint", t}, {"baseline_v", 2}};
}

std::vector<MigrationCase> migration_cases() {
  return {
      {"v2_exposure_reset_then_rebased", 2, R"({"exposure":1.5})", json{{"exposure", 2.25}, {"baseline_v", 2}}},
      {"v3_exposure_reset_then_rebased", 3, R"({"exposure": 1.5, "temp": 5000})",
       json{{"exposure", 2.25}, {"temp", 5000}, {"baseline_v", 2}}},
      {"v5_positive_keeps_exposure", 5, R"({"exposure":1.0,"positive":true})",
       json{{"exposure", 1.0}, {"positive", true}, {"baseline_v", 2}}},
      {"v5_positive_false_is_rebased", 5, R"({"exposure":0.5,"positive":false})",
       json{{"exposure", 2.75}, {"positive", false}, {"baseline_v", 2}}},
      {"v5_no_exposure_gets_only_the_mark", 5, R"({"temp":5000})", json{{"temp", 5000}, {"baseline_v", 2}}},
      {"v5_already_rebased_is_untouched", 5, R"({"exposure":1.0,"baseline_v":2})", std::nullopt},
      {"v4_near_unit_baseline_is_not_folded", 4, R"({"wb_baseline":[1.00005,0.99995,1],"temp":6000,"tint":3})",
       json{{"wb_baseline", {1.00005, 0.99995, 1}}, {"temp", 6000}, {"tint", 3}, {"baseline_v", 2}}},
      {"v4_baseline_is_folded_into_temp_and_tint", 4,
       R"({"wb_baseline":[1.2,1,0.8],"temp":6000,"tint":15,"exposure":0.5})", wb_case(2.75)},
      {"v4_missing_temp_counts_as_5500", 4, R"({"wb_baseline":[1.2,1,0.8]})", wb_default_temp_case()},
      {"v4_two_element_baseline_is_not_folded", 4, R"({"wb_baseline":[1.2,0.8],"temp":6000})",
       json{{"wb_baseline", {1.2, 0.8}}, {"temp", 6000}, {"baseline_v", 2}}},
      {"v1_null_params_untouched", 1, std::nullopt, std::nullopt},
      {"v1_invalid_json_untouched", 1, "not json {", std::nullopt},
      {"v1_unfinished_object_untouched", 1, R"({"exposure":1.5,"wb_baseline":[1.2,1,0.8])", std::nullopt},
      {"v6_runs_no_step", 6, R"({"exposure":1.5})", std::nullopt},
  };
}

// GoogleTest finds this overload by the argument's type and prints the case name on failure;
// without it the parameter would be shown as raw bytes.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class CatalogMigration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(CatalogMigration, StoredRecordAfterOpen) {
  const MigrationCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "catalog.db";
  make_fixture(path, c.version);
  {
    // The block ends the life of this connection before the catalog opens the file.
    RawDb db(path);
    db.exec("INSERT INTO images (id, path, file_name, metadata, thumbnail, added_at) "
            "VALUES ('a', '/scans/a.tif', 'a.tif', '{}', 'data:,', 1)");
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO edits (image_id, params_json, crop_json) VALUES ('a', ?1, '{\"x\":1}')", -1,
                       &stmt, nullptr);
    // A parameter left unbound is NULL in SQLite, which is how a case without stored text gets its
    // NULL.
    if (c.stored) {
      sqlite3_bind_text(stmt, 1, c.stored->c_str(), -1, SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
  }
  auto catalog = Catalog::open(path);
  ASSERT_TRUE(catalog) << catalog.error().message;
  RawDb db(path);
  EXPECT_EQ(*db.value("PRAGMA user_version"), "6");
  const auto params = db.value("SELECT params_json FROM edits WHERE image_id = 'a'");
  // Changed records are compared as parsed JSON, so key order and spacing do not matter. Records
  // that must not change are compared as text, where NULL matches an empty optional.
  if (c.expected) {
    ASSERT_TRUE(params);
    EXPECT_EQ(json::parse(*params), *c.expected) << *params;
  } else {
    EXPECT_EQ(params, c.stored);
  }
  // The rows themselves survive every step, with the added columns filled.
  EXPECT_EQ(*db.value("SELECT crop_json FROM edits WHERE image_id = 'a'"), R"({"x":1})");
  EXPECT_EQ(db.value("SELECT meta_json FROM edits WHERE image_id = 'a'"), std::nullopt);
  EXPECT_EQ(*db.value("SELECT thumb_version FROM images WHERE id = 'a'"), "0");
}

// The case name becomes part of the test name, so each must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, CatalogMigration, ::testing::ValuesIn(migration_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CatalogMigration, FoldedRecordIsWrittenCompactWithSortedKeys) {
  TempDir dir;
  const std::string path = dir / "catalog.db";
  make_fixture(path, 4);
  // The keys are stored out of order and with a space, so sorting and compacting both show in the
  // resulting text.
  RawDb(path).exec(R"(INSERT INTO edits (image_id, params_json) VALUES ('a', '{"zeta":1, "wb_baseline":[2,1,1]}'))");
  ASSERT_TRUE(Catalog::open(path));
  const std::string text = *RawDb(path).value("SELECT params_json FROM edits");
  // Step E wrote sorted compact text; the rebase then appended its mark.
  const auto [k, t] = folded({2.0F, 1.0F, 1.0F}, 5500.0F, 0.0F);
  json folded_record{{"temp", k}, {"tint", t}, {"wb_baseline", {1.0, 1.0, 1.0}}, {"zeta", 1}};
  std::string expected = folded_record.dump();
  // Inserts before the closing brace, so baseline_v ends up behind zeta, out of sorted order.
  expected.insert(expected.size() - 1, ",\"baseline_v\":2");
  EXPECT_EQ(text, expected);
}

TEST(CatalogMigration, InterruptedFirstVersionIsCompleted) {
  // Tables made, version never written: an older build failed after its
  // first step.
  TempDir dir;
  const std::string path = dir / "catalog.db";
  make_fixture(path, 1);
  // Version 0 is also what a new file reports, yet here the tables and meta_json exist already
  // while thumb_version does not. The open has to add just what is absent; creating a table or
  // column again would be an SQL error.
  RawDb(path).exec("PRAGMA user_version = 0; ALTER TABLE edits ADD COLUMN meta_json TEXT;");
  auto catalog = Catalog::open(path);
  ASSERT_TRUE(catalog) << catalog.error().message;
  RawDb db(path);
  EXPECT_EQ(*db.value("PRAGMA user_version"), "6");
  EXPECT_EQ(columns(db, "edits"),
            (std::vector<std::string>{"image_id", "params_json", "crop_json", "dust_json", "meta_json"}));
  EXPECT_EQ(columns(db, "images").back(), "thumb_version");
}

TEST(CatalogMigration, FailureMidwayLeavesTheFileAsItWasAndTheNextOpenCompletes) {
  TempDir dir;
  const std::string path = dir / "catalog.db";
  make_fixture(path, 2);
  {
    RawDb db(path);
    db.exec(R"(INSERT INTO edits (image_id, params_json) VALUES ('a', '{"exposure":1.5}'))");
    // A row whose id the white-balance step cannot read as text.
    db.exec(R"(INSERT INTO edits (image_id, params_json) VALUES (x'3432', '{"exposure":1.0}'))");
  }
  auto failed = Catalog::open(path);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("invalid column type Blob"), std::string::npos) << failed.error().message;
  {
    RawDb db(path);
    // All steps stand or fall together: the version, the exposure of the valid row and the column
    // list must be as before. Six columns mean that thumb_version was not left behind.
    EXPECT_EQ(*db.value("PRAGMA user_version"), "2");
    EXPECT_EQ(*db.value("SELECT params_json FROM edits WHERE image_id = 'a'"), R"({"exposure":1.5})");
    EXPECT_EQ(columns(db, "images").size(), 6U);
    // With a text id in place of the blob, the next open can read every row and finish the
    // upgrade.
    db.exec("UPDATE edits SET image_id = 'b' WHERE image_id = x'3432'");
  }
  ASSERT_TRUE(Catalog::open(path));
  ASSERT_TRUE(Catalog::open(path));  // a second open changes nothing more
  RawDb db(path);
  // The value is 2.25 and not 4.5, so the second open did not add again.
  EXPECT_EQ(json::parse(*db.value("SELECT params_json FROM edits WHERE image_id = 'a'")),
            (json{{"exposure", 2.25}, {"baseline_v", 2}}));
}

struct BadFileCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::string error;  // expected error text
  bool read_only = false;
};

std::vector<BadFileCase> bad_file_cases() {
  return {
      {"not_sqlite",
       [](const std::string& path) { catalog_test::write_file(path, std::string(4096, 'x') + "not a catalog"); },
       "file is not a database"},
      {"newer_version",
       [](const std::string& path) {
         make_fixture(path, 9);
         RawDb(path).exec(R"(INSERT INTO edits (image_id, params_json) VALUES ('a', '{"exposure":1.5}'))");
       },
       "the catalog has schema version 9, newer than this version of Vantrel reads (6)"},
      {"read_only", [](const std::string& path) { make_fixture(path, 5); }, "attempt to write a readonly database",
       true},
  };
}

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class CatalogBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(CatalogBadFile, IsRefusedAndLeftUntouched) {
  const BadFileCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "catalog.db";
  c.make(path);
  const std::string before = catalog_test::read_text(path);
  std::string error;
  if (c.read_only) {
    // The file loses write permission while the folder keeps all of its own, so the refusal comes
    // from the file itself and another user can still reach it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    auto attempt = [&path] {
      auto catalog = Catalog::open(path);
      return catalog ? std::string("opened") : catalog.error().message;
    };
    // The superuser writes whatever the permissions say.
    error = ::geteuid() == 0 ? catalog_test::as_nobody(attempt) : attempt();
  } else {
    auto catalog = Catalog::open(path);
    ASSERT_FALSE(catalog);
    error = catalog.error().message;
  }
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(catalog_test::read_text(path), before);
  // A leftover log file would show that the open had begun to work in WAL mode before it refused
  // the file.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(Files, CatalogBadFile, ::testing::ValuesIn(bad_file_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CatalogOpen, PathWithNulByteFails) {
  // The explicit length of 11 keeps the zero byte and b.db in the string; without it the string
  // would end after /tmp/a. Those 6 characters take positions 0 to 5, which puts the zero byte at
  // 6.
  auto catalog = Catalog::open(std::filesystem::path(std::string("/tmp/a\0b.db", 11)));
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message, "nul byte found in provided data at position: 6");
}

}  // namespace
