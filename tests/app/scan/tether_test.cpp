// The tethered-folder watcher: which names count, files that are still being
// written, and what must never be announced (folders, links leading out of
// the folder, files in sub-folders).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "scan/tether.hpp"
#include "shell/router_fixture.hpp"
#include "sane_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TetherNames, WhichNewEntriesAreCandidates) {
  // Matching ignores case, as JPG and TIF pass, and the last extension decides: photo.jpg.part
  // fails on "part" although it contains ".jpg". A leading dot or tilde rejects a name even when
  // its extension is accepted. The byte 0xFF can't occur in UTF-8, so that row covers a name that
  // isn't valid text.
  const std::pair<const char*, bool> cases[] = {
      {"IMG_0001.JPG", true},  {"a.jpeg", true},        {"b.png", true},      {"c.dng", true},
      {"d.TIF", true},         {"e.tiff", true},        {"IMG_0001.HEIC", false}, {".IMG_0001.jpg", false},
      {"~IMG_0001.jpg", false}, {"photo.jpg.part", false}, {"x.jpg.TMP", false}, {"x.xmp", false},
      {"noextension", false},  {"bad\xFF.jpg", false},   {"trailing.", false},
  };
  for (const auto& [name, accepted] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app_lib::scan::tether::accepted_name(name), accepted);
  }
}

// Collects the announced paths.
class Announced {
 public:
  // The lock lets the listener add a path while the test body waits or copies the list. Paths are
  // kept in order of arrival and duplicates stay, so a double announcement remains visible to the
  // tests.
  void add(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    m_paths.push_back(path);
    m_changed.notify_all();
  }
  bool wait_for(const std::string& path, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so a path announced earlier returns at once and
    // tests may wait for several paths in any order. On timeout the result is false.
    return m_changed.wait_for(lock, timeout, [&] { return std::ranges::find(m_paths, path) != m_paths.end(); });
  }
  // Returns true as soon as the list holds at least count entries, repeats included. The size is
  // tested before the deadline, so a count reached at the last moment still succeeds.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout, const std::function<void()>& meanwhile) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    while (m_paths.size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      // The callback runs unlocked so that it doesn't hold up add(), and may itself call paths()
      // without deadlocking.
      lock.unlock();
      meanwhile();
      lock.lock();
      // A notification sent while the lock was released is missed here, which costs at most about
      // 20 ms before the loop looks at the size again. The short wait also keeps the callback
      // sampling when nothing arrives.
      m_changed.wait_for(lock, 20ms);
    }
    return true;
  }
  std::vector<std::string> paths() {
    const std::lock_guard lock(m_mutex);
    return m_paths;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_paths;
};

class TetherTest : public ::testing::Test {
 protected:
  TetherTest() {
    // The folder must exist before start(), which answers "not a folder" for a missing path.
    fs::create_directories(m_folder);
    m_fx.app().events().listen("tether://new-file", [this](std::string_view, const std::string& payload) {
      m_announced.add(nlohmann::json::parse(payload).at("path").get<std::string>());
    });
  }
  app_lib::shell::Answer start(const std::string& dir) { return m_fx.router().invoke("tether_start", {{"dir", dir}}); }

  test_support::AppFixture m_fx;
  test_support::TempDir m_tmp;
  // Initialized from m_tmp, so it has to stay declared after it.
  fs::path m_folder = m_tmp.path() / "camera";
  Announced m_announced;
};

TEST_F(TetherTest, FileWrittenSlowlyIsAnnouncedOnceItStopsGrowing) {
  ASSERT_TRUE(start(m_folder.string()).ok());
  const fs::path photo = m_folder / "IMG_0001.JPG";
  // Written in pieces, each 150 ms apart: never two equal sizes 250 ms apart
  // while the writer still writes... except when the scheduler stalls, so
  // the check is only that the announcement comes after the last piece.
  FILE* f = std::fopen(photo.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 8; ++i) {
    std::fputs("0123456789abcdef", f);
    // Without the flush stdio could hold all 128 bytes back until fclose, and the file would not
    // grow step by step.
    std::fflush(f);
    std::this_thread::sleep_for(150ms);
  }
  std::fclose(f);
  // Taken after the loop's last 150 ms pause, so the limit below counts from the close, not from
  // the last piece.
  const auto last_write = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_announced.wait_for(photo.string(), 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - last_write, 1500ms);
  // Eight pieces of 16 bytes make 128.
  EXPECT_EQ(fs::file_size(photo), 128U);
}

TEST_F(TetherTest, OnlyRegularFilesOfTheFolderItself) {
  ASSERT_TRUE(start(m_folder.string()).ok());
  test_support::TempDir outside;
  sane_test::write_file(outside.path() / "secret.jpg", "outside data");
  // None of these may be announced.
  fs::create_directories(m_folder / "x.jpg");                                  // a folder
  fs::create_symlink(outside.path() / "secret.jpg", m_folder / "link.jpg");   // leads out
  fs::create_directories(m_folder / "sub");
  sane_test::write_file(m_folder / "sub" / "deep.jpg", "in a sub-folder");
  sane_test::write_file(m_folder / "IMG_0002.HEIC", "not accepted");
  ::mkfifo((m_folder / "pipe.jpg").c_str(), 0600);
  // These are.
  sane_test::write_file(m_folder / "inside.png", "png data");
  // The link's target lies inside the folder, so it counts, and it is announced under the link's
  // own path, not the target's.
  fs::create_symlink(m_folder / "inside.png", m_folder / "alias.png");
  sane_test::write_file(m_folder / "photo.jpg.part", "partial");
  // The name becomes acceptable only through the rename, so a file that arrives this way has to be
  // noticed without any write under its final name.
  fs::rename(m_folder / "photo.jpg.part", m_folder / "photo.jpg");

  ASSERT_TRUE(m_announced.wait_for((m_folder / "inside.png").string(), 3s));
  ASSERT_TRUE(m_announced.wait_for((m_folder / "alias.png").string(), 3s));
  ASSERT_TRUE(m_announced.wait_for((m_folder / "photo.jpg").string(), 3s));
  std::this_thread::sleep_for(700ms);  // time for any wrong announcement
  auto paths = m_announced.paths();
  // The order of announcements isn't fixed, so the list is sorted to match the alphabetical one
  // expected.
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{(m_folder / "alias.png").string(), (m_folder / "inside.png").string(),
                                             (m_folder / "photo.jpg").string()}));
}

TEST_F(TetherTest, StartAndStop) {
  sane_test::write_file(m_tmp.path() / "file.jpg", "x");
  const auto not_folder = start((m_tmp.path() / "file.jpg").string());
  EXPECT_EQ(not_folder.text, "not a folder: " + (m_tmp.path() / "file.jpg").string());
  EXPECT_EQ(start((m_tmp.path() / "missing").string()).text, "not a folder: " + (m_tmp.path() / "missing").string());
  // The explicit lengths keep the NUL: 6 bytes for the path, and 14 + 6 = 20 for the answer. Cut
  // at the NUL, the path would be /tmp, an existing folder, and the start would not be refused.
  EXPECT_EQ(start(std::string("/tmp\0x", 6)).text, std::string("not a folder: /tmp\0x", 20));
  EXPECT_TRUE(m_fx.router().invoke("tether_stop").ok());  // nothing running

  // A second start replaces the first watcher; after a stop nothing new is
  // announced.
  const fs::path other = m_tmp.path() / "other";
  fs::create_directories(other);
  ASSERT_TRUE(start(m_folder.string()).ok());
  ASSERT_TRUE(start(other.string()).ok());
  sane_test::write_file(m_folder / "old.jpg", "x");
  sane_test::write_file(other / "new.jpg", "x");
  ASSERT_TRUE(m_announced.wait_for((other / "new.jpg").string(), 3s));
  ASSERT_TRUE(m_fx.router().invoke("tether_stop").ok());
  sane_test::write_file(other / "after.jpg", "x");
  std::this_thread::sleep_for(700ms);
  // The exact list proves both halves: old.jpg would show the first watcher still running,
  // after.jpg the second surviving its stop.
  EXPECT_EQ(m_announced.paths(), std::vector<std::string>{(other / "new.jpg").string()});
}

std::size_t thread_count() {
  // Linux lists one entry per thread of the process in this directory.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(TetherTest, ManyFilesAtOnceAreEachAnnouncedOnceFromAFewThreads) {
  // Counted before the start, so threads the fixture already runs don't weigh against the watcher.
  const std::size_t threads_before = thread_count();
  ASSERT_TRUE(start(m_folder.string()).ok());
  constexpr int files = 3000;
  std::vector<std::string> expected;
  for (int i = 0; i < files; ++i) {
    const fs::path photo = m_folder / fmt::format("IMG_{:04}.JPG", i);
    sane_test::write_file(photo, "jpeg data");
    expected.push_back(photo.string());
  }
  // A few files are renamed over themselves: a second event for a path
  // still waited for announces it once all the same.
  for (int i = 0; i < 10; ++i) {
    // Counts down from IMG_2999 to IMG_2990, the files written last and so the likeliest to be
    // still waited for.
    const fs::path photo = m_folder / fmt::format("IMG_{:04}.JPG", files - 1 - i);
    sane_test::write_file(m_folder / "photo.jpg.part", "jpeg data");
    fs::rename(m_folder / "photo.jpg.part", photo);
  }
  std::size_t most = thread_count();
  // The thread count is sampled on each round of the wait, since a peak could be over by the time
  // the last file is announced.
  EXPECT_TRUE(m_announced.wait_for_count(files, 30s, [&] { most = std::max(most, thread_count()); }))
      << m_announced.paths().size();
  std::this_thread::sleep_for(700ms);  // time for a second announcement
  auto paths = m_announced.paths();
  std::ranges::sort(paths);
  std::ranges::sort(expected);
  // Sorting keeps duplicates, so a path announced twice makes the lists differ just as a missing
  // one does.
  EXPECT_EQ(paths, expected);
  // The watcher's thread and its pollers, nothing per file.
  EXPECT_LE(most, threads_before + 1 + app_lib::scan::tether::Announcer::POLLERS) << threads_before;
}

TEST(TetherAnnouncer, EmptyFileIsGivenUp) {
  test_support::TempDir tmp;
  sane_test::write_file(tmp.path() / "empty.jpg", "");
  std::vector<fs::path> announced;
  testing::internal::CaptureStderr();
  {
    // The short times let the giving up happen within the 600 ms sleep. The vector is declared
    // outside the block because the callback refers to it, and it is read only once the Announcer
    // is gone.
    app_lib::scan::tether::Announcer a([&](const fs::path& p) { announced.push_back(p); }, {20ms, 300ms});
    a.watch(tmp.path(), tmp.path() / "empty.jpg");
    std::this_thread::sleep_for(600ms);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(announced.empty());
  // Comparing the whole captured text also shows that the message is printed once, with nothing
  // else beside it.
  EXPECT_EQ(err, "[tether] file never stabilized: " + (tmp.path() / "empty.jpg").string() + "\n");
}

}  // namespace
