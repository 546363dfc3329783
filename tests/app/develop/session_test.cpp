// The session's own operations: eviction by the least-recently-used stamp,
// replacing entries, cache file names, the entry record the page gets and
// the thumbnails a library load shares with the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "catalog/catalog.hpp"
#include "catalog/persistence.hpp"
#include "develop/catalog_service.hpp"
#include "develop/session.hpp"
#include "support/temp_dir.hpp"

namespace {

using app_lib::develop::CachedImage;
using app_lib::develop::Developed;
using app_lib::develop::Session;

// Stores a resident image under `id`, stamped as the newest.
void add_resident(Session& s, const std::string& id) {
  CachedImage c;
  c.path = "/scans/" + id + ".tif";
  c.thumbnail = "thumb-" + id;
  c.developed = Developed{};
  (void)s.insert_with_id(id, std::move(c));
  auto map = s.images.lock();
  s.touch(map->at(id));
}

// Puts `n` resident images "i0".."i{n-1}" into the session, stamped in that
// order, each with dust maps.
void fill(Session& s, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string id = "i" + std::to_string(i);
    add_resident(s, id);
    s.dust_probs.lock()->emplace(id, app_lib::develop::DustProbs{1, 1, {0.5F}});
    s.healed.lock()->emplace(id, app_lib::develop::HealedImage{"k", {}});
  }
}

std::vector<std::string> resident(Session& s) {
  std::vector<std::string> out;
  auto map = s.images.lock();
  for (const auto& [id, img] : *map) {
    if (img.developed) {
      out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionEviction, StartsAt25AndSparesTheCurrentImage) {
  Session s;
  fill(s, 24);
  EXPECT_TRUE(s.evict_lru("i0").empty());
  // Images without a developed state do not count.
  (void)s.insert_with_id("plain", CachedImage{});
  EXPECT_TRUE(s.evict_lru("i0").empty());

  add_resident(s, "new");
  // The oldest is the current image: it stays, the next oldest goes.
  EXPECT_EQ(s.evict_lru("i0"), std::vector<std::string>{"i1"});
  EXPECT_EQ(resident(s).size(), 24U);
  {
    auto map = s.images.lock();
    const auto& gone = map->at("i1");
    EXPECT_FALSE(gone.developed);
    EXPECT_EQ(gone.thumbnail, "thumb-i1");
    EXPECT_EQ(gone.path, "/scans/i1.tif");
    EXPECT_GT(gone.last_used, 0U);
  }
  EXPECT_FALSE(s.dust_probs.lock()->contains("i1"));
  EXPECT_FALSE(s.healed.lock()->contains("i1"));
  EXPECT_TRUE(s.dust_probs.lock()->contains("i0"));

  // A new develop of the 25th evicts exactly the oldest other than itself.
  add_resident(s, "newer");
  EXPECT_EQ(s.evict_lru("newer"), std::vector<std::string>{"i0"});
}

TEST(SessionEntries, InsertReplacesAndEntriesWriteTheirKeysInOrder) {
  Session s;
  CachedImage developed;
  developed.path = "/a.tif";
  developed.file_name = "a.tif";
  developed.thumbnail = "t";
  developed.developed = Developed{};
  film_core::image::Image with_ir;
  with_ir.ir.emplace();
  developed.developed->working = std::make_shared<const film_core::image::Image>(std::move(with_ir));
  developed.developed->measured.positive = true;
  auto first = s.insert_with_id("x", developed);
  EXPECT_TRUE(first.developed);
  EXPECT_TRUE(first.has_ir);
  EXPECT_FALSE(first.positive);
  EXPECT_EQ(app_lib::develop::entry_of("x", developed).positive, true);

  CachedImage fresh;
  fresh.path = "/b.tif";
  fresh.file_name = "b.tif";
  fresh.metadata.file_size = 12;
  auto entry = s.insert_with_id("x", fresh);
  EXPECT_FALSE(entry.developed);
  EXPECT_FALSE(s.images.lock()->at("x").developed);
  EXPECT_EQ(app_lib::develop::to_json_text(entry),
            R"({"id":"x","path":"/b.tif","file_name":"b.tif","thumbnail":"","metadata":{"camera":null,"lens":null,)"
            R"("iso":null,"shutter":null,"aperture":null,"width":0,"height":0,"file_size":12,"date":null,"note":null},)"
            R"("developed":false,"has_ir":false,"offline":false,"positive":false,"thumb_stale":false,"auto_crop":null})");
  entry.auto_crop = app_lib::develop::AutoCropRect{0.25F, 0.5F, 0.5F, 0.125F};
  const std::string text = app_lib::develop::to_json_text(entry);
  EXPECT_TRUE(text.ends_with(R"("auto_crop":{"x":0.25,"y":0.5,"w":0.5,"h":0.125}})")) << text;
}

TEST(SessionCachePath, FileNameInTheFolderAndOnlyForPlainIds) {
  Session s;
  EXPECT_EQ(s.cache_path("abc"), std::filesystem::path("abc.qxcache"));
  s.set_cache_dir("/data/cache");
  EXPECT_EQ(s.cache_path("abc"), std::filesystem::path("/data/cache/abc.qxcache"));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs"}) {
    EXPECT_FALSE(s.cache_path(bad)) << bad;
  }
  EXPECT_FALSE(s.cache_path(std::string("a\0b", 3)));
  EXPECT_TRUE(s.cache_path("..."));
}

TEST(SessionLibraryLoad, RefillDropsEveryResidentStateAndKeepsTheOtherMembers) {
  auto s = std::make_shared<Session>();
  fill(*s, 3);
  *s->zoom_src.lock() = app_lib::develop::ZoomSource{"i0", {}};
  app_lib::develop::SessionLibrary library(s);

  app_lib::catalog::CatalogImage kept;
  kept.id = "i1";
  kept.path = "/scans/i1.tif";
  kept.file_name = "i1.tif";
  kept.thumbnail = "thumb";
  kept.metadata.text = R"({"camera":"C","width":6000,"height":4000,"file_size":9})";
  app_lib::catalog::CatalogImage broken = kept;
  broken.id = "new";
  broken.metadata.text = R"({"camera":"C","height":4000,"file_size":9})";  // no width
  library.replace_images({kept, broken});

  auto map = s->images.lock();
  ASSERT_EQ(map->size(), 2U);
  for (const auto& [id, img] : *map) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(img.developed);
    EXPECT_EQ(img.last_used, 0U);
  }
  EXPECT_EQ(map->at("i1").metadata.width, 6000U);
  EXPECT_EQ(map->at("i1").metadata.camera, "C");
  EXPECT_EQ(map->at("new").metadata, app_lib::develop::metadata::Metadata{});
  EXPECT_EQ(map->at("new").path, "/scans/i1.tif");
  // The zoom source and the dust maps are not the library's.
  EXPECT_TRUE(s->zoom_src.lock()->has_value());
  EXPECT_EQ(s->dust_probs.lock()->size(), 3U);
  EXPECT_EQ(s->healed.lock()->size(), 3U);
}

// A library loaded again shares the session's unchanged thumbnails instead of
// holding a second copy of each; a thumbnail changed in the catalog since
// comes in as stored. The answers are those of a session that held nothing.
TEST(SessionLibraryLoad, LoadingAgainSharesTheUnchangedThumbnails) {
  test_support::TempDir dir;
  auto catalog = app_lib::catalog::Catalog::open(dir.path() / "catalog.db");
  ASSERT_TRUE(catalog);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "frame" + std::to_string(i) + ".tif";
    auto id = catalog->upsert_image((dir.path() / name).string(), name, "{}",
                                    "data:image/png;base64," + std::string(40 + i, static_cast<char>('A' + i)), i);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto s = std::make_shared<Session>();
  app_lib::develop::SessionLibrary library(s);
  const auto thumbnails = [&s] {
    std::map<std::string, app_lib::util::SharedText> out;
    for (const auto& [id, image] : *s->images.lock()) {
      out.emplace(id, image.thumbnail);
    }
    return out;
  };
  const auto fresh_answer = [&] {
    auto other = std::make_shared<Session>();
    app_lib::develop::SessionLibrary fresh(other);
    return app_lib::catalog::load_catalog(*catalog, fresh, {}).value();
  };

  const std::string first = app_lib::catalog::load_catalog(*catalog, library, {}).value();
  const auto before = thumbnails();
  EXPECT_EQ(first, fresh_answer());
  EXPECT_EQ(app_lib::catalog::load_catalog(*catalog, library, {}).value(), first);
  auto after = thumbnails();
  ASSERT_EQ(after.size(), 3U);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(after.at(id).shares(before.at(id)));
  }

  ASSERT_TRUE(catalog->update_thumbnail(ids[1], "data:image/jpeg;base64,new"));
  const std::string changed = app_lib::catalog::load_catalog(*catalog, library, {}).value();
  EXPECT_EQ(changed, fresh_answer());
  EXPECT_NE(changed.find("data:image/jpeg;base64,new"), std::string::npos);
  after = thumbnails();
  EXPECT_EQ(after.at(ids[1]), "data:image/jpeg;base64,new");
  EXPECT_FALSE(after.at(ids[1]).shares(before.at(ids[1])));
  EXPECT_TRUE(after.at(ids[0]).shares(before.at(ids[0])));
  EXPECT_TRUE(after.at(ids[2]).shares(before.at(ids[2])));
}

}  // namespace

namespace {

// A kept calibration lives as long as its image: only library images get
// one, a new entry under the id drops it, and replacing the image table
// keeps those of the images still there.
TEST(SessionCalibrations, KeptOnlyForLibraryImages) {
  Session s;
  app_lib::develop::KeptCalibration c;
  c.measured.d_max = 2.5F;
  s.keep_calibration("gone", c);
  EXPECT_FALSE(s.kept_calibration("gone"));

  add_resident(s, "a");
  add_resident(s, "b");
  s.keep_calibration("a", c);
  s.keep_calibration("b", c);
  ASSERT_TRUE(s.kept_calibration("a"));
  EXPECT_EQ(s.kept_calibration("a")->measured.d_max, 2.5F);

  add_resident(s, "a");
  EXPECT_FALSE(s.kept_calibration("a"));

  s.images.lock()->erase("b");
  s.keep_calibration("a", c);
  s.forget_calibrations();
  EXPECT_TRUE(s.kept_calibration("a"));
  EXPECT_FALSE(s.kept_calibration("b"));
  s.forget_calibrations(true);
  EXPECT_FALSE(s.kept_calibration("a"));
}

}  // namespace
