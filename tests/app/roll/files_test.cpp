// The crash-safe writes and moves and the naming helpers of the roll code,
// on real files: races staged through the fault seam, a move across file
// systems, and a full disk on a small tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

#include "roll/files.hpp"
#include "util/durable.hpp"
#include "roll_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = app_lib::util;
using namespace app_lib::roll;
using roll_test::slurp;
using roll_test::spit;
using roll_test::tree;

struct HookGuard {
  explicit HookGuard(util::FaultHook h) { util::set_fault_hook(std::move(h)); }
  ~HookGuard() { util::set_fault_hook(nullptr); }
};

TEST(WriteNew, CreatesCompleteFilesOnly) {
  test_support::TempDir dir;
  const fs::path p = dir.path() / "a.bin";
  ASSERT_TRUE(util::write_new(p, std::string_view("")));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0U);
  spit(dir.path() / "b.bin", "old");
  auto again = util::write_new(dir.path() / "b.bin", std::string_view("new"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (dir.path() / "b.bin").string() + ": File exists (os error 17)");
  EXPECT_EQ(slurp(dir.path() / "b.bin"), "old");
  // A name taken between the start and the end of the write is never
  // replaced: the link at the end refuses it.
  {
    HookGuard hook([&](util::Step s, const fs::path& path) {
      if (s == util::Step::link && path.filename() == "c.bin") {
        spit(path, "someone else");
      }
      return 0;
    });
    auto raced = util::write_new(dir.path() / "c.bin", std::string_view("mine"));
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), (dir.path() / "c.bin").string() + ": File exists (os error 17)");
  }
  EXPECT_EQ(slurp(dir.path() / "c.bin"), "someone else");
  // A failed write or sync leaves nothing, not even a temporary.
  for (util::Step failing : {util::Step::write, util::Step::sync_file}) {
    HookGuard hook([&](util::Step s, const fs::path&) { return s == failing ? EIO : 0; });
    auto failed = util::write_new(dir.path() / "d.bin", std::string_view("bytes"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (dir.path() / "d.bin").string() + ": Input/output error (os error 5)");
  }
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
  auto missing = util::write_new(dir.path() / "no" / "x", std::string_view("x"));
  EXPECT_EQ(missing.error(), (dir.path() / "no" / "x").string() + ": No such file or directory (os error 2)");
}

TEST(ReplaceFile, OldTargetStaysUntilTheRename) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "roll.json";
  const auto writer = [](std::string text) {
    return [text](const fs::path& p) { return util::write_new(p, std::string_view(text)); };
  };
  ASSERT_TRUE(util::replace_file(target, writer("one")));
  EXPECT_EQ(slurp(target), "one");
  spit(dir.path() / ".roll.json.tmp", "left by a crash");
  ASSERT_TRUE(util::replace_file(target, writer("two")));
  EXPECT_EQ(slurp(target), "two");
  auto failed = util::replace_file(target, [](const fs::path& p) -> util::Done {
    spit(p, "half");
    return std::unexpected(std::string("writer failed"));
  });
  EXPECT_EQ(failed.error(), "writer failed");
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"roll.json"}));
  EXPECT_EQ(util::replace_temp(dir.path() / "frame-004.jpg"), dir.path() / ".frame-004.jpg.tmp");
}

TEST(MoveFile, NeverReplacesADestination) {
  test_support::TempDir dir;
  spit(dir.path() / "a", "A");
  spit(dir.path() / "b", "B");
  EXPECT_EQ(util::move_file(dir.path() / "a", dir.path() / "b").error(),
            (dir.path() / "b").string() + " already exists; refusing to overwrite");
  EXPECT_EQ(slurp(dir.path() / "a"), "A");
  EXPECT_EQ(slurp(dir.path() / "b"), "B");
  // A destination that appears after the check is still not replaced.
  {
    HookGuard hook([&](util::Step s, const fs::path& p) {
      if (s == util::Step::link && p.filename() == "c") {
        spit(p, "C");
      }
      return 0;
    });
    EXPECT_EQ(util::move_file(dir.path() / "a", dir.path() / "c").error(),
              (dir.path() / "c").string() + " already exists; refusing to overwrite");
  }
  EXPECT_EQ(slurp(dir.path() / "a"), "A");
  EXPECT_EQ(slurp(dir.path() / "c"), "C");
  EXPECT_EQ(util::move_file(dir.path() / "gone", dir.path() / "d").error(),
            (dir.path() / "gone").string() + ": No such file or directory (os error 2)");
  ASSERT_TRUE(util::move_file(dir.path() / "a", dir.path() / "d"));
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(slurp(dir.path() / "d"), "A");
}

TEST(MoveFile, CopiesAcrossFileSystems) {
  test_support::TempDir dir;
  std::error_code ec;
  const fs::path other = fs::path("/dev/shm") / dir.path().filename();
  fs::create_directories(other, ec);
  if (ec) {
    GTEST_SKIP() << "no /dev/shm here";
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{other};
  struct stat a{};
  struct stat b{};
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  std::string big(3 << 20, 'x');
  big[12345] = 'y';
  spit(dir.path() / "scan.tif", big);
  ASSERT_TRUE(util::move_file(dir.path() / "scan.tif", other / "scan.tif"));
  EXPECT_FALSE(fs::exists(dir.path() / "scan.tif"));
  EXPECT_EQ(slurp(other / "scan.tif"), big);
  EXPECT_EQ(tree(other), (std::set<std::string>{"scan.tif"}));
  // Taken across the volume: refused, the source stays.
  spit(dir.path() / "again.tif", "S");
  spit(other / "again.tif", "D");
  EXPECT_FALSE(util::move_file(dir.path() / "again.tif", other / "again.tif"));
  EXPECT_EQ(slurp(dir.path() / "again.tif"), "S");
  EXPECT_EQ(slurp(other / "again.tif"), "D");
  // A copy whose source cannot be removed leaves only the source.
  {
    HookGuard hook([](util::Step s, const fs::path& p) { return s == util::Step::unlink && p.filename() == "last.tif" ? EACCES : 0; });
    spit(dir.path() / "last.tif", "L");
    EXPECT_EQ(util::move_file(dir.path() / "last.tif", other / "last.tif").error(),
              (dir.path() / "last.tif").string() + ": Permission denied (os error 13)");
  }
  EXPECT_EQ(slurp(dir.path() / "last.tif"), "L");
  EXPECT_FALSE(fs::exists(other / "last.tif"));
}

TEST(DiskFull, WritesAndCopiesLeaveNothingPartial) {
  test_support::TempDir dir;
  const fs::path mnt = dir.path() / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string big(1 << 20, 'z');
  auto full = util::write_new(mnt / "photo.tif", big);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), (mnt / "photo.tif").string() + ": No space left on device (os error 28)");
  spit(dir.path() / "scan.tif", big);
  auto copy = util::move_file(dir.path() / "scan.tif", mnt / "scan.tif");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), (mnt / "scan.tif").string() + ": No space left on device (os error 28)");
  EXPECT_EQ(slurp(dir.path() / "scan.tif"), big);
  EXPECT_TRUE(tree(mnt).empty());
  // The space of the failed temporaries is free again.
  EXPECT_TRUE(util::write_new(mnt / "small.bin", std::string(200 << 10, 's')));
}

TEST(Names, FreePathAndSafeName) {
  test_support::TempDir dir;
  spit(dir.path() / "Photo.jpg", "");
  spit(dir.path() / "Photo 2.jpg", "");
  spit(dir.path() / "Roll", "");
  EXPECT_EQ(free_path(dir.path(), "Photo", "jpg"), dir.path() / "Photo 3.jpg");
  EXPECT_EQ(free_path(dir.path(), "Roll", ""), dir.path() / "Roll 2");
  EXPECT_EQ(free_path(dir.path(), "Beach", "jpg"), dir.path() / "Beach.jpg");
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/b:c", "a-b-c"},
      {"  ..hidden ", "hidden"},
      {"...", "Photo"},
      {"", "Photo"},
      {"tab\there\x7f", "tab-here-"},
      {"back\\slash", "back-slash"},
      {"Été 2024 №5", "Été 2024 №5"},
      {"\u00a0 nbsp \u3000", "nbsp"},
      {"trailing. ", "trailing."},
      {std::string(200, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + " b", std::string(119, 'a') + " "},
      {std::string(130, '\xc3') , std::string(120 * 3, '\xef')},
  };
  for (const auto& c : cases) {
    if (c.in.size() == 130 && c.in[0] == '\xc3') {
      // Stray bytes become U+FFFD, one character each.
      std::string expect;
      for (int i = 0; i < 120; ++i) {
        expect += "\xEF\xBF\xBD";
      }
      EXPECT_EQ(safe_name(c.in), expect);
      continue;
    }
    EXPECT_EQ(safe_name(c.in), c.out) << c.in;
  }
}

TEST(Helpers, HashTimeAndRelativePaths) {
  test_support::TempDir dir;
  spit(dir.path() / "empty", "");
  spit(dir.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(dir.path() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir.path() / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir.path() / "none").error(),
            (dir.path() / "none").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(utc_text(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_now().size(), 20U);
  EXPECT_EQ(rel("/r/roll", "/r/roll/Photos/frame-001.tif"), "Photos/frame-001.tif");
  EXPECT_EQ(rel("/r/roll/", "/r/roll//Original Scans/frame-001-scan.tif"), "Original Scans/frame-001-scan.tif");
  EXPECT_EQ(rel("/r/other", "/r/roll/Photos/x.tif"), "/r/roll/Photos/x.tif");
}

}  // namespace
