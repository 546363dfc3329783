// The library and persistence command bodies against a real catalog file and
// real folders.

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "catalog/library.hpp"
#include "catalog/persistence.hpp"
#include "memory_session.hpp"
#include "support.hpp"

namespace {

using app_lib::catalog::Catalog;
using catalog_test::MemorySession;
using catalog_test::RawDb;
using catalog_test::TempDir;
using nlohmann::json;

// Gives each test its own temporary folder with a real catalog database, a session kept in memory
// and a list that collects perf lines. GoogleTest builds a new fixture object per test, so no
// rows, files or session entries carry over from one test to the next.
class LibraryCommands : public ::testing::Test {
 protected:
  // The folders must exist before the tests write into them. A failed assertion here is fatal, so
  // GoogleTest skips the test body and nothing dereferences the empty `catalog`.
  void SetUp() override {
    std::filesystem::create_directories(cache_dir);
    std::filesystem::create_directories(files);
    auto opened = Catalog::open(dir / "catalog.db");
    ASSERT_TRUE(opened) << opened.error().message;
    catalog.emplace(std::move(*opened));
  }

  // Creates the parent folders from the joined path, so `name` may contain subfolders such as
  // "tree/c/d.tif". The default content is 4 bytes long, and the load test relies on that size in
  // the metadata.
  std::string touch(const std::string& name, const std::string& bytes = "data") {
    const std::string p = (files / name).string();
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    catalog_test::write_file(p, bytes);
    return p;
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
  // caller gets a null JSON value, and its `.at("id")` then throws, which also fails the test. The
  // error text is read only when the check fails.
  json import(const std::string& path) {
    auto answer = app_lib::catalog::import_image(*catalog, session, perf, path);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(*answer) : json();
  }

  json load() {
    auto answer = app_lib::catalog::load_catalog(*catalog, session, perf);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(*answer) : json();
  }

  // The order of these members matters: they are initialised from top to bottom, `cache_dir` and
  // `files` are built from `dir`, and `session` takes `cache_dir`. Destruction runs the other way,
  // so the catalog is gone before the temporary folder object.
  TempDir dir;
  std::filesystem::path cache_dir = dir.path() / "cache";
  std::filesystem::path files = dir.path() / "files";
  // Empty until SetUp has opened the database.
  std::optional<Catalog> catalog;
  MemorySession session{cache_dir};
  std::vector<std::string> perf_lines;
  // Captures `this`, so the function must not outlive the fixture. Both commands that take it add
  // to the same `perf_lines`.
  app_lib::shell::PerfLog perf = [this](const std::string& line) { perf_lines.push_back(line); };
};

TEST_F(LibraryCommands, ImportTwiceKeepsTheIdTimeAndEdits) {
  const std::string p = touch("a.tif", "12345");
  const json first = import(p);
  const std::string id = first.at("id");
  EXPECT_EQ(first.at("file_name"), "a.tif");
  ASSERT_EQ(perf_lines.size(), 1U);
  EXPECT_TRUE(perf_lines[0].starts_with("import_image ") && perf_lines[0].ends_with("ms")) << perf_lines[0];
  ASSERT_TRUE(app_lib::catalog::save_edits(*catalog, id, R"({"exposure":1})"));
  // A second connection to the same file, used to read and change rows behind the command's back.
  // The time 5 is a marker: a second import that wrote a fresh time would replace it.
  RawDb db(dir / "catalog.db");
  db.exec("UPDATE images SET added_at = 5");

  // The file grows from 5 to 7 bytes under the same path. The metadata must follow to 7 while the
  // id, the added time and the edits stay as they were.
  catalog_test::write_file(p, "1234567");
  const json second = import(p);
  EXPECT_EQ(second.at("id"), id);
  EXPECT_EQ(*db.value("SELECT added_at FROM images"), "5");
  EXPECT_EQ(json::parse(*db.value("SELECT metadata FROM images")).at("file_size"), 7);
  EXPECT_EQ(*db.value("SELECT params_json FROM edits"), R"({"exposure":1})");
  EXPECT_EQ(session.entries.at(id).path, p);
}

// The session double is told to fail. The command must pass its text on unchanged and leave
// neither an image row nor a session entry behind.
TEST_F(LibraryCommands, ImportErrorIsAnsweredUnchangedAndStoresNothing) {
  session.import_error = "png encode: zero-sized image";
  auto answer = app_lib::catalog::import_image(*catalog, session, perf, touch("a.tif"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "png encode: zero-sized image");
  EXPECT_EQ(*RawDb(dir / "catalog.db").value("SELECT count(*) FROM images"), "0");
  EXPECT_TRUE(session.entries.empty());
}

TEST_F(LibraryCommands, FollowMovesAnswersTheImagesThatMoved) {
  EXPECT_EQ(app_lib::catalog::library_follow_moves(*catalog, session, {}).value(), "[]");
  const std::string a = import(touch("a.tif")).at("id");
  const std::string b = import(touch("b.tif")).at("id");
  const std::string a_path = (files / "a.tif").string();
  const std::string b_path = (files / "b.tif").string();
  // The second move aims at the path `a` has just taken and leaves no trace in the answer; the
  // fourth starts from the same `b_path` and is the one that counts. The unknown path adds
  // nothing, so four moves yield two entries.
  auto answer = app_lib::catalog::library_follow_moves(
      *catalog, session,
      {{a_path, "/rolls/Roll 1/frame 01.tif"}, {b_path, "/rolls/Roll 1/frame 01.tif"}, {"/unknown", "/x"},
       {b_path, "/rolls/Roll 1/"}});
  ASSERT_TRUE(answer);
  // Compared as text, so the key order and the order of the entries are checked too. The new path
  // keeps its trailing slash, while the file name is its last real component, "Roll 1".
  EXPECT_EQ(*answer, R"([{"id":")" + a + R"(","path":"/rolls/Roll 1/frame 01.tif","file_name":"frame 01.tif"},)" +
                         R"({"id":")" + b + R"(","path":"/rolls/Roll 1/","file_name":"Roll 1"}])");
  EXPECT_EQ(session.entries.at(a).path, "/rolls/Roll 1/frame 01.tif");
  EXPECT_EQ(session.entries.at(a).file_name, "frame 01.tif");
  EXPECT_EQ(catalog->id_for_path("/rolls/Roll 1/"), b);

  // A path without a last component keeps the whole path as its name.
  auto up = app_lib::catalog::library_follow_moves(*catalog, session, {{"/rolls/Roll 1/", "/rolls/.."}});
  EXPECT_EQ(json::parse(up.value()).at(0).at("file_name"), "/rolls/..");
}

// Covers both values of the last argument: with false the image file stays on disk, with true the
// command also tries to trash it.
TEST_F(LibraryCommands, DeleteRemovesSessionCatalogAndCacheAndTrashesWhenAsked) {
  const std::string p = touch("gone.tif");
  const std::string id = import(p).at("id");
  ASSERT_TRUE(app_lib::catalog::save_edits(*catalog, id, "{}"));
  catalog_test::write_file(session.cache_path(id), "QXC2\x01");

  EXPECT_EQ(app_lib::catalog::delete_image(*catalog, session, id, false).value(), "null");
  EXPECT_TRUE(session.entries.empty());
  // One query adds the rows of both tables, so "0" proves that the edits went together with the
  // image.
  EXPECT_EQ(*RawDb(dir / "catalog.db").value("SELECT (SELECT count(*) FROM images) + (SELECT count(*) FROM edits)"),
            "0");
  EXPECT_FALSE(std::filesystem::exists(session.cache_path(id)));
  EXPECT_TRUE(std::filesystem::exists(p));

  // Asked to delete the file of an image the session does not know: the
  // catalog rows and the cache file still go.
  const std::string other = import(touch("other.tif")).at("id");
  session.entries.clear();
  catalog_test::write_file(session.cache_path(other), "x");
  // The error comes back although the rows and the cache file are gone, so a caller must not read
  // it as "nothing was deleted".
  auto unknown = app_lib::catalog::delete_image(*catalog, session, other, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown image");
  EXPECT_EQ(catalog->id_for_path((files / "other.tif").string()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(session.cache_path(other)));
}

TEST_F(LibraryCommands, DeletedFileGoesToTheTrash) {
  // The Trash lives in the data folder; GLib reads XDG_DATA_HOME once per
  // process, so every test of this program shares one.
  static const TempDir data_home;
  ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  const std::string p = (data_home.path() / "to trash.tif").string();
  catalog_test::write_file(p, "pixels");
  // Registers the image by hand in the catalog and then in the session, since the file lies in the
  // shared data folder and not under `files`.
  auto id = catalog->upsert_image(p, "to trash.tif", "{}", "data:", 1);
  ASSERT_TRUE(id);
  session.entries[*id] = MemorySession::Entry{p, "to trash.tif", "data:", "{}", false};
  auto answer = app_lib::catalog::delete_image(*catalog, session, *id, true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(std::filesystem::exists(p));
  // Finding the same bytes under Trash/files shows that the file was moved there and not simply
  // unlinked.
  EXPECT_EQ(catalog_test::read_text((data_home.path() / "Trash/files/to trash.tif").string()), "pixels");

  // A file that is already gone answers the system's error.
  const std::string missing = (data_home.path() / "missing.tif").string();
  // This id exists in the session but has no catalog row. The command still gets as far as the
  // missing file and answers with that error.
  session.entries["m"] = MemorySession::Entry{missing, "missing.tif", "", "{}", false};
  auto failed = app_lib::catalog::delete_image(*catalog, session, "m", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// Follows the stale flag through its cycle: set after an import, cleared when a thumbnail is
// saved, and set again by invalidation.
TEST_F(LibraryCommands, ThumbnailsAreStoredAndInvalidated) {
  const std::string id = import(touch("a.tif")).at("id");
  EXPECT_EQ(load().at("images").at(0).at("thumb_stale"), true);
  EXPECT_EQ(app_lib::catalog::save_thumbnail(*catalog, session, id, "data:new").value(), "null");
  const json loaded = load();
  EXPECT_EQ(loaded.at("images").at(0).at("thumb_stale"), false);
  EXPECT_EQ(loaded.at("images").at(0).at("thumbnail"), "data:new");
  EXPECT_EQ(app_lib::catalog::invalidate_thumbnails(*catalog, {id}).value(), "null");
  EXPECT_EQ(load().at("images").at(0).at("thumb_stale"), true);
}

TEST_F(LibraryCommands, ResetKeepsPreferencesAndEmptiesTheCache) {
  const std::string id = import(touch("a.tif")).at("id");
  ASSERT_TRUE(app_lib::catalog::save_edits(*catalog, id, "{}"));
  ASSERT_TRUE(app_lib::catalog::save_pref(*catalog, "language", "fr"));
  ASSERT_TRUE(app_lib::catalog::save_app_state(*catalog, "screen", "library"));
  catalog_test::write_file(session.cache_path(id), "QXC2");
  // Ends in .tmp and not in .qxcache, so the reset must leave it alone even though it lies in the
  // cache folder.
  catalog_test::write_file((cache_dir / "keep.qxcache.tmp").string(), "tmp");

  EXPECT_EQ(app_lib::catalog::reset_all_data(*catalog, session).value(), "null");
  EXPECT_FALSE(std::filesystem::exists(session.cache_path(id)));
  EXPECT_TRUE(std::filesystem::exists(cache_dir / "keep.qxcache.tmp"));
  EXPECT_EQ(app_lib::catalog::load_catalog(*catalog, session, perf).value(),
            R"({"images":[],"edits":[],"prefs":{"language":"fr"},"app_state":{}})");
}

// The answer is the byte count as decimal text: 1000 + 24 = 1024, then 0 once the folder has been
// emptied. The second call still makes the same three session calls in the same order, although it
// frees nothing.
TEST_F(LibraryCommands, ClearImageCacheAnswersTheBytesFreed) {
  catalog_test::write_file((cache_dir / "a.qxcache").string(), std::string(1000, 'x'));
  catalog_test::write_file((cache_dir / "b.qxcache").string(), std::string(24, 'x'));
  EXPECT_EQ(app_lib::catalog::clear_image_cache(session).value(), "1024");
  EXPECT_EQ(app_lib::catalog::clear_image_cache(session).value(), "0");
  EXPECT_EQ(session.calls, (std::vector<std::string>{"clear_qxcache", "drop_developed", "clear_auto_dust",
                                                     "clear_qxcache", "drop_developed", "clear_auto_dust"}));
}

// In byte order '.' (0x2E) comes before 'B' (0x42), which comes before 'a' (0x61), so a
// case-insensitive or locale sort would fail here. The links to a file and to a folder are left
// out, and the empty folder adds no entry.
TEST_F(LibraryCommands, ListDirFilesWalksRegularFilesInByteOrder) {
  touch("tree/b.jpg");
  touch("tree/a.jpg");
  touch("tree/B.jpg");
  touch("tree/.hidden");
  touch("tree/c/d.tif");
  std::filesystem::create_directories(files / "tree/empty");
  std::filesystem::create_symlink(files / "tree/a.jpg", files / "tree/link.jpg");
  std::filesystem::create_directory_symlink(files / "tree/c", files / "tree/linked dir");
  const std::string tree = (files / "tree").string();
  // The trailing slash must not show up doubled in the answered paths.
  auto answer = app_lib::catalog::list_dir_files(tree + "/");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), (json{tree + "/.hidden", tree + "/B.jpg", tree + "/a.jpg", tree + "/b.jpg",
                                        tree + "/c/d.tif"}));

  auto missing = app_lib::catalog::list_dir_files(tree + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(LibraryCommands, ListDirFilesSkipsUnreadableSubfolders) {
  touch("tree/a.jpg");
  touch("tree/locked/x.jpg");
  namespace fs = std::filesystem;
  // The walk may run as another user, who needs to read and enter each folder on the way down to
  // the tree.
  for (const fs::path& p : {dir.path(), files, files / "tree"}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(files / "tree/locked", fs::perms::none);
  const std::string tree = (files / "tree").string();
  // Turns a failure into text with a prefix, so it shows up as a mismatch in the final comparison.
  auto walk = [&tree] {
    auto answer = app_lib::catalog::list_dir_files(tree);
    return answer ? *answer : "error: " + answer.error();
  };
  // Root is not held back by permission bits and would read the locked folder, so under root the
  // walk runs through `as_nobody`.
  const std::string answer = ::geteuid() == 0 ? catalog_test::as_nobody(walk) : walk();
  // Restored before the check, so that the temporary folder can be cleaned up whatever the result.
  fs::permissions(files / "tree/locked", fs::perms::owner_all);
  // Braces around one string build a JSON array with one element, not a plain string.
  EXPECT_EQ(answer, json{tree + "/a.jpg"}.dump());
}

TEST_F(LibraryCommands, PathsExistFollowsLinks) {
  const std::string a = touch("a.jpg");
  std::filesystem::create_symlink(files / "nowhere", files / "broken");
  EXPECT_EQ(app_lib::catalog::paths_exist({}).value(), "[]");
  // The link exists but its target does not, so it counts as missing; a folder counts as existing.
  EXPECT_EQ(app_lib::catalog::paths_exist({a, (files / "broken").string(), (files / "b.jpg").string(), files.string()}).value(),
            "[true,false,false,true]");
}

TEST_F(LibraryCommands, UniquePathFindsTheFirstFreeName) {
  const std::string d = files.string();
  touch("b.jpg");
  touch("b (1).jpg");
  touch("b");
  touch(".profile");
  touch("c.");
  touch("x.tar.gz");
  struct Case {
    std::string given;
    std::string expected;
  };
  // The number goes before the last dot, so "x.tar.gz" becomes "x.tar (1).gz" and "c." becomes "c
  // (1).". A leading dot does not start an extension, hence ".profile (1)". For "b.jpg" the name
  // with (1) is taken too, which leads to (2). A path in a folder that does not exist is free and
  // comes back unchanged.
  const std::vector<Case> cases = {
      {d + "/b.jpg", d + "/b (2).jpg"},
      {d + "/b", d + "/b (1)"},
      {d + "/.profile", d + "/.profile (1)"},
      {d + "/c.", d + "/c (1)."},
      {d + "/x.tar.gz", d + "/x.tar (1).gz"},
      {d + "/free.jpg", d + "/free.jpg"},
      {d + "/no/such/folder/a.jpg", d + "/no/such/folder/a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(json::parse(app_lib::catalog::unique_path(c.given).value()), c.expected);
  }
}

// With the plain name and the numbers 1 to 9999 all taken, the given path comes back as it is. The
// answer can therefore name an existing file, and callers must be ready for that.
TEST_F(LibraryCommands, UniquePathGivesUpAfter9999) {
  touch("full.jpg");
  for (int n = 1; n <= 9999; ++n) {
    catalog_test::write_file((files / ("full (" + std::to_string(n) + ").jpg")).string(), "");
  }
  const std::string given = (files / "full.jpg").string();
  EXPECT_EQ(json::parse(app_lib::catalog::unique_path(given).value()), given);
}

// Shares the whole fixture and merely groups these tests under a suite name of their own.
class PersistenceCommands : public LibraryCommands {};

TEST_F(PersistenceCommands, LoadCatalogAnswersTheWholeLibraryAndRefillsTheSession) {
  EXPECT_EQ(app_lib::catalog::load_catalog(*catalog, session, perf).value(),
            R"({"images":[],"edits":[],"prefs":{},"app_state":{}})");
  ASSERT_EQ(perf_lines.size(), 1U);
  EXPECT_TRUE(perf_lines[0].starts_with("load_catalog ") && perf_lines[0].ends_with("ms"));

  struct Image {
    std::string name;
    std::optional<std::string> cache;  // cache file bytes, none for no file
    bool developed;
    bool has_ir;
  };
  // Any cache file makes an image developed, even one of three bytes or with the older "QXC1"
  // start. Infrared is reported only for "QXC2" followed by the byte 1; 0 and 2 both give false.
  // The entry with the zero byte passes the length 5, because without it the string would end
  // after "QXC2".
  const std::vector<Image> images = {
      {"none.tif", std::nullopt, false, false},  {"short.tif", std::string("QXC"), true, false},
      {"ir.tif", std::string("QXC2\x01zz"), true, true}, {"no-ir.tif", std::string("QXC2\x00", 5), true, false},
      {"flag2.tif", std::string("QXC2\x02"), true, false}, {"old.tif", std::string("QXC1\x01"), true, false},
  };
  RawDb db(dir / "catalog.db");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < images.size(); ++i) {
    ids.push_back(import(touch(images[i].name)).at("id"));
    // Gives the images the times 0 to 5, so that the loaded order is known and the loop below can
    // match them by index.
    db.exec("UPDATE images SET added_at = " + std::to_string(i) + " WHERE id = '" + ids.back() + "'");
    if (images[i].cache) {
      catalog_test::write_file(session.cache_path(ids.back()), *images[i].cache);
    }
  }
  std::filesystem::remove(files / "ir.tif");  // moved away: offline, still developed
  // Text that is not valid JSON must not make the load fail; it comes back as a null `meta`.
  ASSERT_TRUE(app_lib::catalog::save_meta(*catalog, ids[0], "{not json"));
  // Edits can be saved for an id that has no image row, and the load answers them as well.
  ASSERT_TRUE(app_lib::catalog::save_edits(*catalog, "no-such-image", R"({"exposure":0.5})"));
  // Loading must replace the session's entries and not add to them, so this one has to disappear.
  session.entries["stale"] = MemorySession::Entry{};

  const json answer = load();
  ASSERT_EQ(answer.at("images").size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i].name);
    const json& image = answer.at("images").at(i);
    EXPECT_EQ(image.at("id"), ids[i]);
    EXPECT_EQ(image.at("developed"), images[i].developed);
    EXPECT_EQ(image.at("has_ir"), images[i].has_ir);
    EXPECT_EQ(image.at("offline"), images[i].name == "ir.tif");
    EXPECT_EQ(image.at("positive"), false);
    EXPECT_EQ(image.at("metadata").at("file_size"), 4);
  }
  // The parsed form loses the key order; check it in the text.
  const std::string text = app_lib::catalog::load_catalog(*catalog, session, perf).value();
  EXPECT_NE(text.find(R"("id":")" + ids[0] + R"(","path":")"), std::string::npos);
  // Matches "none.tif", the one image without a cache file and thus the one with
  // "developed":false.
  EXPECT_NE(text.find(R"(,"offline":false,"developed":false,"has_ir":false,"positive":false,"thumb_stale":true})"),
            std::string::npos);

  ASSERT_EQ(answer.at("edits").size(), 2U);
  for (const json& e : answer.at("edits")) {
    // Looks at the id and not at the position, so the test does not depend on the order of the
    // edits.
    if (e.at("image_id") == ids[0]) {
      EXPECT_TRUE(e.at("meta").is_null());
    } else {
      EXPECT_EQ(e.at("image_id"), "no-such-image");
      EXPECT_EQ(e.at("params"), (json{{"exposure", 0.5}}));
    }
  }
  EXPECT_EQ(session.entries.size(), images.size());
  EXPECT_FALSE(session.entries.contains("stale"));
}

TEST_F(PersistenceCommands, SavesStoreTextAsReceived) {
  // The space after the colon is deliberate: parsing and writing the JSON again would drop it, and
  // the comparison below would fail.
  ASSERT_EQ(app_lib::catalog::save_crop(*catalog, "i", R"({"x": 0.25})").value(), "null");
  ASSERT_EQ(app_lib::catalog::save_dust(*catalog, "i", "[]").value(), "null");
  ASSERT_EQ(app_lib::catalog::save_pref(*catalog, "k", "1").value(), "null");
  ASSERT_EQ(app_lib::catalog::save_pref(*catalog, "k", "2").value(), "null");
  ASSERT_EQ(app_lib::catalog::save_app_state(*catalog, "s", "{\"a\":1}").value(), "null");
  RawDb db(dir / "catalog.db");
  EXPECT_EQ(*db.value("SELECT crop_json FROM edits WHERE image_id = 'i'"), R"({"x": 0.25})");
  const json answer = load();
  EXPECT_EQ(answer.at("prefs"), (json{{"k", "2"}}));
  // The value stays a string that happens to hold JSON; it is not turned into an object.
  EXPECT_EQ(answer.at("app_state"), (json{{"s", "{\"a\":1}"}}));
}

TEST_F(PersistenceCommands, DatabaseFailuresAnswerSqliteText) {
  // Dropping the tables through a second connection makes the open catalog's next statements fail
  // with an error of SQLite's own.
  RawDb(dir / "catalog.db").exec("DROP TABLE edits; DROP TABLE prefs;");
  EXPECT_EQ(app_lib::catalog::save_edits(*catalog, "i", "{}").error(), "no such table: edits");
  EXPECT_EQ(app_lib::catalog::save_pref(*catalog, "k", "v").error(), "no such table: prefs");
  session.entries["kept"] = MemorySession::Entry{};
  EXPECT_EQ(app_lib::catalog::load_catalog(*catalog, session, perf).error(), "no such table: edits");
  // A failed load must leave the session as it was, so its entries may be replaced only after the
  // reading has succeeded. No perf line is written either.
  EXPECT_TRUE(session.entries.contains("kept"));
  EXPECT_TRUE(perf_lines.empty());
}

}  // namespace
