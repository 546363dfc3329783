// "develop_image" answers before its cache file is written. What reads or
// removes cache files must still see each develop's file as if it had been
// written before the answer.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "develop/cache.hpp"
#include "develop/cache_writes.hpp"
#include "develop_fixture.hpp"
#include "scans.hpp"

namespace {

using develop_test::DevelopApp;
using J = nlohmann::ordered_json;

// The first three tests go through the commands of a whole DevelopApp on a temporary home, and run
// one that reads or removes cache files directly after develop_image. They settle nothing in
// between, because that would close the gap under test. The last two drive CacheWrites itself with
// small filled images, and settle before they look at the disk or at what the callbacks recorded.
class DeferredCacheWrite : public ::testing::Test {
 protected:
  std::filesystem::path scan(const std::string& name) {
    const auto p = home.path() / "scans" / name;
    std::filesystem::create_directories(p.parent_path());
    EXPECT_TRUE(develop_test::write_tiff16(p, develop_test::negative_scan(1200, 800)));
    return p;
  }

  test_support::TempDir home;
};

TEST_F(DeferredCacheWrite, DeleteOrClearRightAfterADevelopLeavesNoFile) {
  struct Case {
    const char* command;
    bool with_id;
  };
  // Each round makes a new DevelopApp on the same home, so a later case starts from the catalog
  // and folders the earlier ones left, with its own import and develop.
  for (const Case c : {Case{"delete_image", true}, Case{"clear_image_cache", false}, Case{"reset_all_data", false}}) {
    SCOPED_TRACE(c.command);
    DevelopApp app(home.path());
    const std::string id = app.ok("import_image", {{"path", scan("a.tif").string()}})["id"];
    app.ok("develop_image", {{"id", id}});
    nlohmann::json args = nlohmann::json::object();
    if (c.with_id) {
      args = {{"id", id}, {"deleteFile", false}};
    }
    app.ok(c.command, args);
    // A write still waiting or running would land after the check below and go unseen, so
    // everything is settled before the folder is looked at.
    app.session().cache_writes->settle_all();
    EXPECT_FALSE(std::filesystem::exists(app.cache_dir() / (id + ".qxcache")));
  }
}

TEST_F(DeferredCacheWrite, AnImageEvictedBeforeItsFileLandsReloadsFromThatFile) {
  DevelopApp app(home.path());
  const auto src = scan("b.tif");
  const std::string id = app.ok("import_image", {{"path", src.string()}})["id"];
  app.ok("develop_image", {{"id", id}});
  {
    // Dropping only the developed state, and keeping the entry, is what an eviction does. The
    // braces release the map before ensure_developed needs it.
    auto map = app.session().images.lock();
    map->at(id).developed.reset();
  }
  // Without its source, only the cache file can make the image resident.
  std::filesystem::remove(src);
  const J again = app.ok("ensure_developed", {{"id", id}});
  EXPECT_EQ(again["developed"], true);
  EXPECT_EQ(again["has_ir"], true);
  EXPECT_TRUE(app.resident(id));
}

TEST_F(DeferredCacheWrite, TheLibraryLoadedRightAfterADevelopCountsItDeveloped) {
  DevelopApp app(home.path());
  const std::string id = app.ok("import_image", {{"path", scan("c.tif").string()}})["id"];
  app.ok("develop_image", {{"id", id}});
  const J snapshot = app.ok("load_catalog");
  ASSERT_EQ(snapshot["images"].size(), 1U);
  EXPECT_EQ(snapshot["images"][0]["developed"], true);
  EXPECT_EQ(snapshot["images"][0]["has_ir"], true);
}

TEST_F(DeferredCacheWrite, TheLastFileHandedOverForAnIdIsTheOneThatStays) {
  auto writes = std::make_shared<app_lib::develop::CacheWrites>();
  const auto path = home.path() / "cache" / "x.qxcache";
  const auto working = std::make_shared<const film_core::image::Image>(film_core::image::Image::filled(300, 200));
  // All five rounds use the same id and path, and the first base value tells them apart: 0.1 for
  // round 1 up to 0.5 for round 5, the one expected on disk.
  for (int round = 1; round <= 5; ++round) {
    writes->submit("x", path, {0.1F * static_cast<float>(round), 0.5F, 0.5F}, working,
                   film_core::image::Image::filled(30, 20));
  }
  writes->settle("x");
  auto contents = app_lib::develop::cache::read(path);
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_FLOAT_EQ(contents->base[0], 0.5F);
}

// The files are compressed at a lower CPU priority than the commands, in the
// scheduler's background class; a command that writes a waiting file itself
// must keep its own priority and class.
TEST_F(DeferredCacheWrite, OnlyTheBackgroundWriterRunsAtTheLowerPriority) {
  // On Linux the nice value belongs to a thread, so the thread's own id is passed and the answer
  // is that of whichever thread runs the lambda.
  const auto nice_of_this_thread = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int before = nice_of_this_thread();
  const int class_before = ::sched_getscheduler(0);
  const std::thread::id caller = std::this_thread::get_id();
  struct Seen {
    bool on_caller;
    int nice;
    int scheduling;
  };
  std::mutex m;
  std::vector<Seen> seen;
  auto writes = std::make_shared<app_lib::develop::CacheWrites>();
  const auto working = std::make_shared<const film_core::image::Image>(film_core::image::Image::filled(300, 200));
  // The callback runs later, on either thread, and holds references to this test's locals. It must
  // not use `i` or `id`, which are gone once submit returns.
  const auto submit = [&](int i) {
    const std::string id = "f" + std::to_string(i);
    writes->submit(id, home.path() / "cache" / (id + ".qxcache"), {0.5F, 0.5F, 0.5F}, working,
                   film_core::image::Image::filled(30, 20), [&] {
                     std::lock_guard lock(m);
                     seen.push_back({std::this_thread::get_id() == caller, nice_of_this_thread(), ::sched_getscheduler(0)});
                   });
  };
  // The first file is left to the writer; the others are settled at once,
  // so that this thread writes whichever the writer has not started.
  submit(0);
  // Gives the writer up to 1000 waits of 10 ms, ten seconds. The lock is held only for the look at
  // `seen`, so the callback can get in.
  for (int wait = 0; wait < 1000 && [&] { std::lock_guard lock(m); return seen.empty(); }(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 1; i < 6; ++i) {
    submit(i);
  }
  writes->settle_all();
  // One entry per file: none is written twice, even when both threads could have taken it. After
  // settle_all the list is read without the lock.
  ASSERT_EQ(seen.size(), 6U);
  EXPECT_FALSE(seen[0].on_caller);
  for (const Seen& s : seen) {
    // A new thread starts with its creator's nice value, so a test already run at 19 expects 19
    // from the writer too, hence the maximum.
    EXPECT_EQ(s.nice, s.on_caller ? before : std::max(before, app_lib::develop::CacheWrites::WRITER_NICE));
    EXPECT_EQ(s.scheduling, s.on_caller ? class_before : SCHED_IDLE);
  }
  EXPECT_EQ(nice_of_this_thread(), before);
  EXPECT_EQ(::sched_getscheduler(0), class_before);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::filesystem::exists(home.path() / "cache" / ("f" + std::to_string(i) + ".qxcache")));
  }
}

}  // namespace
