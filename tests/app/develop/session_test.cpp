// The session's own operations: eviction by the least-recently-used stamp,
// replacing entries, cache file names and the entry record the page gets.
#include <gtest/gtest.h>

#include <algorithm>

#include "develop/catalog_service.hpp"
#include "develop/session.hpp"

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
  developed.developed->positive = true;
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

}  // namespace
