// "cache_size" and "library_ids_for_paths" through the router.
#include <gtest/gtest.h>

#include <fstream>

#include "views_fixture.hpp"

namespace {

using namespace views_test;

// Checks, against real files in a temporary directory, how cache bytes are summed and which
// requested paths are answered with ids. This helper creates the parent directory first, because
// an output stream does not, and writes exactly n bytes so that the sums are known.
void write_bytes(const std::filesystem::path& p, std::size_t n) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(SessionQueries, CacheSizeCountsOnlyCacheFiles) {
  test_support::TempDir home;
  ViewsApp app(home.path());
  EXPECT_EQ(app.call("cache_size").text, "0");
  const auto dir = app.cache_dir();
  write_bytes(dir / "a.qxcache", 100);
  write_bytes(dir / "b.qxcache", 23);
  write_bytes(dir / "c.qxcache.tmp", 1000);  // a writer's leftover
  write_bytes(dir / "sub" / "d.qxcache", 1000);
  write_bytes(dir / "notes.txt", 1000);
  // Only 100 + 23 count; the subdirectory is not searched.
  EXPECT_EQ(app.call("cache_size").text, "123");
}

TEST(SessionQueries, IdsOfCataloguedPathsThatMovedAway) {
  test_support::TempDir home;
  ViewsApp app(home.path());
  const auto kept = home.path() / "kept.tif";
  write_bytes(kept, 10);
  const std::string moved = (home.path() / "moved.tif").string();
  const std::string meta = R"({"width":0,"height":0,"file_size":0})";
  auto kept_id = app.catalog().upsert_image(kept.string(), "kept.tif", meta, "", 1);
  auto moved_id = app.catalog().upsert_image(moved, "moved.tif", meta, "", 2);
  ASSERT_TRUE(kept_id && moved_id);
  const J paths{kept.string(), moved, (home.path() / "never.tif").string(), moved};
  const auto a = app.call("library_ids_for_paths", {{"paths", paths}});
  ASSERT_TRUE(a.ok()) << a.text;
  // The existing file and the uncatalogued path are left out without a placeholder, and a path
  // asked for twice is answered twice.
  EXPECT_EQ(J::parse(a.text), J({*moved_id, *moved_id}));
  EXPECT_EQ(app.call("library_ids_for_paths", {{"paths", J::array()}}).text, "[]");
}

}  // namespace
