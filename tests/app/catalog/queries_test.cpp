// Operations of an open catalog on a real file.

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "record/json.hpp"
#include "support.hpp"

namespace {

using app_lib::catalog::Catalog;
using app_lib::catalog::canonical_json;
using app_lib::catalog::KvTable;
using catalog_test::RawDb;
using catalog_test::TempDir;

// Serves as the existence check passed to load_images and snapshot. The test paths are made up, so
// this keeps them from counting as offline.
const auto ALL_EXIST = [](const std::string&) { return true; };

// Each test gets a fresh instance, so it begins with an empty catalog in a folder of its own.
// Member order matters: path is built from dir, and catalog is declared last so that it is
// destroyed before the folder object.
class CatalogQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Catalog::open(path);
    ASSERT_TRUE(opened) << opened.error().message;
    catalog.emplace(std::move(*opened));
  }

  // Takes the file name from behind the last slash: in /scans/a.tif rfind gives 6 and substr(7)
  // gives a.tif. Without a slash, npos + 1 wraps to 0 and the whole path is the name. A failed
  // import is reported and gives an empty id, since ASSERT cannot be used in a function that
  // returns a value.
  std::string add(const std::string& p, std::int64_t added_at = 100) {
    auto id = catalog->upsert_image(p, p.substr(p.rfind('/') + 1), R"({"width":1})", "data:thumb", added_at);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }

  TempDir dir;
  std::string path = dir / "catalog.db";
  std::optional<Catalog> catalog;
};

TEST_F(CatalogQueries, ImportingAPathTwiceKeepsOneRowItsTimeVersionAndEdits) {
  const std::string id = add("/scans/a.tif", 100);
  // The shape of a random UUID: the third group starts with the version digit 4, the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  ASSERT_TRUE(catalog->update_thumbnail(id, "data:current"));
  ASSERT_TRUE(catalog->save_params(id, R"({"exposure":1})"));

  // Every argument but the path differs from the first import, so the row below shows which
  // columns an import overwrites (name, metadata, thumbnail) and which it leaves (added_at stays
  // 100, not 999).
  auto again = catalog->upsert_image("/scans/a.tif", "renamed.tif", R"({"width":2})", "data:new", 999);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, id);
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT file_name, metadata, thumbnail, added_at, thumb_version FROM images"),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"renamed.tif", R"({"width":2})", "data:new", "100", "7"}}));
  EXPECT_EQ(*db.value("SELECT params_json FROM edits WHERE image_id = ?1", {id}), R"({"exposure":1})");
  EXPECT_NE(add("/scans/b.tif"), id);
}

TEST_F(CatalogQueries, MoveImageFollowsOnlyFreePathsOfKnownImages) {
  const std::string a = add("/scans/a.tif");
  const std::string b = add("/scans/b.tif");
  // The result has two layers: the outer one is false on a database error, the inner one is empty
  // when nothing was moved. A path already taken and an unknown source both belong to the inner
  // layer.
  auto taken = catalog->move_image("/scans/a.tif", "/scans/b.tif", "b.tif");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::nullopt);
  auto unknown = catalog->move_image("/scans/none.tif", "/rolls/none.tif", "none.tif");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);
  auto moved = catalog->move_image("/scans/a.tif", "/rolls/1/a b.tif", "a b.tif");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, a);
  EXPECT_EQ(catalog->id_for_path("/rolls/1/a b.tif"), a);
  EXPECT_EQ(catalog->id_for_path("/scans/a.tif"), std::nullopt);
  EXPECT_EQ(catalog->id_for_path("/scans/b.tif"), b);
  EXPECT_EQ(catalog->id_for_path("/scans/B.tif"), std::nullopt);  // exact, case-sensitive
  EXPECT_EQ(*RawDb(path).value("SELECT file_name FROM images WHERE id = ?1", {a}), "a b.tif");
}

TEST_F(CatalogQueries, ThumbnailStalenessFollowsTheThumbnailVersion) {
  const std::string a = add("/a.tif", 1);
  const std::string b = add("/b.tif", 2);
  const std::string c = add("/c.tif", 3);
  // One flag per image in load order, which follows import time, so the positions stand for a, b
  // and c with times 1, 2 and 3.
  auto stale = [&] {
    std::vector<bool> out;
    const auto images = catalog->load_images(ALL_EXIST).value();
    for (const auto& image : images) {
      out.push_back(image.thumb_stale);
    }
    return out;
  };
  EXPECT_EQ(stale(), (std::vector<bool>{true, true, true}));
  ASSERT_TRUE(catalog->update_thumbnail(a, "data:x"));
  auto changed = catalog->update_image_render(b, "data:y", R"({"width":9})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(catalog->update_image_render("nobody", "data:y", "{}").value(), 0);
  EXPECT_EQ(stale(), (std::vector<bool>{false, false, true}));
  // Unknown ids are skipped and an empty list is a success, so only a turns stale again while b
  // keeps its state.
  ASSERT_TRUE(catalog->invalidate_thumbnails({a, "nobody"}));
  ASSERT_TRUE(catalog->invalidate_thumbnails({}));
  EXPECT_EQ(stale(), (std::vector<bool>{true, false, true}));
  (void)c;
}

TEST_F(CatalogQueries, LoadReadsStoredTextAsJsonOrNull) {
  const std::string a = add("/a.tif", 2);
  const std::string b = add("/b.tif", 1);
  // Goes past Catalog to store text that is not JSON; the load has to turn it into null instead of
  // failing.
  RawDb(path).exec("UPDATE images SET metadata = 'not json' WHERE path = '/a.tif'");
  ASSERT_TRUE(catalog->save_params(a, R"({"b": [1, 2], "a": {"y": true, "x": null}})"));
  ASSERT_TRUE(catalog->save_meta(a, R"({"camera":)"));
  ASSERT_TRUE(catalog->save_crop(b, "[1,2,3]"));

  auto images = catalog->load_images([](const std::string& p) { return p == "/a.tif"; });
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 2U);
  EXPECT_EQ((*images)[0].path, "/b.tif");  // oldest import first
  EXPECT_TRUE((*images)[0].offline);
  EXPECT_EQ((*images)[0].metadata.text, R"({"width":1})");
  EXPECT_FALSE((*images)[1].offline);
  EXPECT_TRUE((*images)[1].metadata.is_null());

  auto edits = catalog->load_edits();
  ASSERT_TRUE(edits);
  ASSERT_EQ(edits->size(), 2U);
  for (const auto& e : *edits) {
    if (e.image_id == a) {
      // The stored text had b before a and y before x, with spaces. Loading returns it compact
      // with keys sorted at both levels, while the array keeps its order.
      EXPECT_EQ(e.params.text, R"({"a":{"x":null,"y":true},"b":[1,2]})");
      EXPECT_TRUE(e.meta.is_null());
      EXPECT_TRUE(e.crop.is_null());
    } else {
      EXPECT_EQ(e.crop.text, "[1,2,3]");
      EXPECT_TRUE(e.params.is_null());
      EXPECT_TRUE(e.dust.is_null());
    }
  }
}

TEST_F(CatalogQueries, AValueOfAnotherStorageClassFailsTheLoad) {
  add("/a.tif");
  // The bytes spell 12, but SQLite's text affinity does not convert a blob, so the value stays a
  // blob and the load refuses it by storage class. The index in the message counts from 0. One
  // such row fails the whole load.
  RawDb(path).exec("UPDATE images SET thumbnail = x'3132'");
  auto images = catalog->load_images(ALL_EXIST);
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().message, "invalid column type Blob at index 4, name thumbnail");

  RawDb(path).exec("INSERT INTO edits (image_id, dust_json) VALUES ('x', x'00')");
  EXPECT_FALSE(catalog->load_edits());
  RawDb(path).exec("INSERT INTO prefs (key, value) VALUES ('k', x'31')");
  EXPECT_FALSE(catalog->load_kv(KvTable::prefs));
  EXPECT_FALSE(catalog->snapshot(ALL_EXIST));
}

TEST_F(CatalogQueries, SavesInsertOrReplaceOneColumn) {
  // No image row has this id: edits are saved without one, and the columns the save does not name
  // stay NULL.
  ASSERT_TRUE(catalog->save_crop("no-image", R"({"x":0.1})"));
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT params_json, crop_json, dust_json, meta_json FROM edits"),
            (std::vector<std::vector<std::optional<std::string>>>{{std::nullopt, R"({"x":0.1})", std::nullopt,
                                                                   std::nullopt}}));
  // Saving does not check the text. Whether it is JSON matters only on loading, where bad text
  // becomes null.
  ASSERT_TRUE(catalog->save_params("no-image", "not even json"));
  ASSERT_TRUE(catalog->save_dust("no-image", "[]"));
  EXPECT_EQ(db.rows("SELECT params_json, crop_json, dust_json FROM edits"),
            (std::vector<std::vector<std::optional<std::string>>>{{"not even json", R"({"x":0.1})", "[]"}}));

  ASSERT_TRUE(catalog->save_pref("theme", "dark"));
  ASSERT_TRUE(catalog->save_pref("theme", "light"));
  ASSERT_TRUE(catalog->save_app_state("screen", "library"));
  EXPECT_EQ(catalog->load_kv(KvTable::prefs).value(), (std::map<std::string, std::string>{{"theme", "light"}}));
  EXPECT_EQ(catalog->load_kv(KvTable::app_state).value(),
            (std::map<std::string, std::string>{{"screen", "library"}}));
}

TEST_F(CatalogQueries, DeleteAndResetRemoveWhatTheySay) {
  const std::string a = add("/a.tif");
  const std::string b = add("/b.tif");
  ASSERT_TRUE(catalog->save_params(a, "{}"));
  ASSERT_TRUE(catalog->save_params(b, "{}"));
  ASSERT_TRUE(catalog->delete_image(a));
  ASSERT_TRUE(catalog->delete_image("not-there"));
  RawDb db(path);
  // group_concat joins all ids into one string, so equality with b proves both that b is left and
  // that nothing else is.
  EXPECT_EQ(*db.value("SELECT group_concat(id) FROM images"), b);
  EXPECT_EQ(*db.value("SELECT group_concat(image_id) FROM edits"), b);

  ASSERT_TRUE(catalog->save_pref("lang", "de"));
  ASSERT_TRUE(catalog->save_app_state("k", "v"));
  ASSERT_TRUE(catalog->reset_content());
  // Counts cannot be negative, so a sum of 0 means all three tables are empty. Preferences are
  // left out of it because they must survive the reset.
  EXPECT_EQ(*db.value("SELECT (SELECT count(*) FROM images) + (SELECT count(*) FROM edits) + "
                      "(SELECT count(*) FROM app_state)"),
            "0");
  EXPECT_EQ(*db.value("SELECT value FROM prefs WHERE key = 'lang'"), "de");
}

TEST_F(CatalogQueries, ConcurrentWritersAreSerialised) {
  // The threads share one Catalog object. Thread and loop number make each path unique, as in
  // /t2/17, so 4 times 50 imports must give 200 rows; a lost or merged write lowers the count.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto id = catalog->upsert_image(p, "f", "{}", "data:", i);
        ASSERT_TRUE(id) << id.error().message;
        ASSERT_TRUE(catalog->save_params(*id, "{}"));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(catalog->load_images(ALL_EXIST).value().size(), 200U);
  EXPECT_EQ(catalog->load_edits().value().size(), 200U);
}

struct CanonicalCase {
  const char* text;
  std::optional<std::string> expected;
};

TEST(CanonicalJson, CompactsSortsAndRefuses) {
  // Both sides of the nesting limit: 128 open brackets are accepted, 129 are refused.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<CanonicalCase> cases = {
      {" { \"b\" : 1 , \"a\" : [ 1.50 , -0 , 2e10 ] } ", R"({"a":[1.50,-0,2e10],"b":1})"},
      {R"({"z":{"d":1,"c":2},"y":[{"b":1,"a":2}]})", R"({"y":[{"a":2,"b":1}],"z":{"c":2,"d":1}})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      // Written over its own text: members reordered behind the reading
      // position at every level.
      {" {\n \"z\" : { \"d\" : \"x  y\" ,\t\"c\" : [ 2 , { \"b\" : 1 , \"a\" : 0 } ] } , \"a\" : true } ",
       R"({"a":true,"z":{"c":[2,{"a":0,"b":1}],"d":"x  y"}})"},
      {R"({"\u0062":1,"a":2})", R"({"a":2,"\u0062":1})"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {R"("\ud83d\ude00 \n \/")", R"("\ud83d\ude00 \n \/")"},
      {"true", "true"},
      {" null ", "null"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{\"a\":1,}", std::nullopt},
      {"[1,]", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"NaN", std::nullopt},
      {"'a'", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
      {"\"\\udc00\"", std::nullopt},
      {"\"\\x41\"", std::nullopt},
      {"\"tab\there\"", std::nullopt},
      {"\"\xC3\x28\"", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},
      {"{\"a\":1} x", std::nullopt},
      {"", std::nullopt},
      {"{\"a\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_json(c.text), c.expected);
  }
  EXPECT_EQ(canonical_json(deep_ok), deep_ok);
  EXPECT_EQ(canonical_json(too_deep), std::nullopt);
}

// The stored-record check and the record layer's text reader share one
// tokenizer: a text's syntax is either good for both or for neither (only
// the reader goes on to refuse numbers beyond the double range).
TEST(CanonicalJson, RefusesWhatTheRecordReaderRefuses) {
  const std::vector<std::string> texts = {
      R"({"b":[1,-0,2.5e-3,1E+2],"a":"\u00e9\ud83d\ude00"})", "[true,false,null]", "\"\xF0\x9F\x98\x80\"",
      "tru", "nul", "-", "-x", "1e", "1e+", "1.e3", "00", "[1 2]", "{\"a\" 1}", "{1:2}", "[1,]", "\"\\u12\"",
      "\"\\u12g4\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"\\q\"", "\"\xC3\"", "\"\xF4\x90\x80\x80\"",
      "\"\xC3\\n\"", "\"a\x1F\"", "\"open", "[\"\xFF\" \x01]",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // Only agreement is checked, so a change that made both sides accept [1,] would pass here; the
    // fixed table in the test above is what catches it.
    EXPECT_EQ(canonical_json(t).has_value(), app_lib::record::read_text<nlohmann::json>(t).has_value());
  }
}

TEST(SnapshotText, KeysInDeclaredOrder) {
  app_lib::catalog::CatalogSnapshot empty;
  EXPECT_EQ(app_lib::catalog::to_json_text(empty), R"({"images":[],"edits":[],"prefs":{},"app_state":{}})");

  app_lib::catalog::CatalogSnapshot snap;
  snap.images.push_back({.id = "i1",
                         .path = "/a \"b\"\\c\n",
                         .file_name = "f\x01\xff",
                         .metadata = {R"({"w":1})"},
                         .thumbnail = "data:",
                         .offline = true,
                         .developed = true,
                         .has_ir = false,
                         .positive = false,
                         .thumb_stale = true});
  // Record text goes into the output as JSON, without quotes around it, and an empty record is
  // written as null.
  snap.edits.push_back({.image_id = "i1", .params = {"[1]"}, .crop = {}, .dust = {"{}"}, .meta = {}});
  snap.prefs = {{"b", "2"}, {"a", "1"}};
  snap.app_state = {{"k", "v"}};
  EXPECT_EQ(app_lib::catalog::to_json_text(snap),
            "{\"images\":[{\"id\":\"i1\",\"path\":\"/a \\\"b\\\"\\\\c\\n\",\"file_name\":\"f\\u0001\xEF\xBF\xBD\","
            "\"metadata\":{\"w\":1},\"thumbnail\":\"data:\",\"offline\":true,\"developed\":true,\"has_ir\":false,"
            "\"positive\":false,\"thumb_stale\":true}],"
            "\"edits\":[{\"image_id\":\"i1\",\"params\":[1],\"crop\":null,\"dust\":{},\"meta\":null}],"
            "\"prefs\":{\"a\":\"1\",\"b\":\"2\"},\"app_state\":{\"k\":\"v\"}}");
}

}  // namespace
