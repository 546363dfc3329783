// The crash-safe file steps every area uses (create new, replace, move
// without replacing), on real files: races staged through the fault seam, a
// move across file systems, and a full disk on a small tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "test_support.hpp"
#include "util/durable.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = app_lib::util;
using test_support::read_text;
using test_support::tree;
using test_support::write_file;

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
  write_file(dir.path() / "b.bin", "old");
  auto again = util::write_new(dir.path() / "b.bin", std::string_view("new"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (dir.path() / "b.bin").string() + ": File exists (os error 17)");
  EXPECT_EQ(read_text(dir.path() / "b.bin"), "old");
  // A name taken between the start and the end of the write is never
  // replaced: the link at the end refuses it.
  {
    HookGuard hook([&](util::Step s, const fs::path& path) {
      if (s == util::Step::link && path.filename() == "c.bin") {
        write_file(path, "someone else");
      }
      return 0;
    });
    auto raced = util::write_new(dir.path() / "c.bin", std::string_view("mine"));
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), (dir.path() / "c.bin").string() + ": File exists (os error 17)");
  }
  EXPECT_EQ(read_text(dir.path() / "c.bin"), "someone else");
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
  EXPECT_EQ(read_text(target), "one");
  write_file(dir.path() / ".roll.json.tmp", "left by a crash");
  ASSERT_TRUE(util::replace_file(target, writer("two")));
  EXPECT_EQ(read_text(target), "two");
  auto failed = util::replace_file(target, [](const fs::path& p) -> util::Done {
    write_file(p, "half");
    return std::unexpected(std::string("writer failed"));
  });
  EXPECT_EQ(failed.error(), "writer failed");
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"roll.json"}));
  EXPECT_EQ(util::replace_temp(dir.path() / "frame-004.jpg"), dir.path() / ".frame-004.jpg.tmp");
}

TEST(MoveFile, NeverReplacesADestination) {
  test_support::TempDir dir;
  write_file(dir.path() / "a", "A");
  write_file(dir.path() / "b", "B");
  EXPECT_EQ(util::move_file(dir.path() / "a", dir.path() / "b").error(),
            (dir.path() / "b").string() + " already exists; refusing to overwrite");
  EXPECT_EQ(read_text(dir.path() / "a"), "A");
  EXPECT_EQ(read_text(dir.path() / "b"), "B");
  // A destination that appears after the check is still not replaced.
  {
    HookGuard hook([&](util::Step s, const fs::path& p) {
      if (s == util::Step::link && p.filename() == "c") {
        write_file(p, "C");
      }
      return 0;
    });
    EXPECT_EQ(util::move_file(dir.path() / "a", dir.path() / "c").error(),
              (dir.path() / "c").string() + " already exists; refusing to overwrite");
  }
  EXPECT_EQ(read_text(dir.path() / "a"), "A");
  EXPECT_EQ(read_text(dir.path() / "c"), "C");
  EXPECT_EQ(util::move_file(dir.path() / "gone", dir.path() / "d").error(),
            (dir.path() / "gone").string() + ": No such file or directory (os error 2)");
  ASSERT_TRUE(util::move_file(dir.path() / "a", dir.path() / "d"));
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(read_text(dir.path() / "d"), "A");
}

TEST(MoveFile, CopiesAcrossFileSystems) {
  test_support::TempDir dir;
  const test_support::TempDir shm("/dev/shm");
  if (!shm.made()) {
    GTEST_SKIP() << "no /dev/shm here";
  }
  const fs::path& other = shm.path();
  struct stat a{};
  struct stat b{};
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  std::string big(3 << 20, 'x');
  big[12345] = 'y';
  write_file(dir.path() / "scan.tif", big);
  ASSERT_TRUE(util::move_file(dir.path() / "scan.tif", other / "scan.tif"));
  EXPECT_FALSE(fs::exists(dir.path() / "scan.tif"));
  EXPECT_EQ(read_text(other / "scan.tif"), big);
  EXPECT_EQ(tree(other), (std::set<std::string>{"scan.tif"}));
  // Taken across the volume: refused, the source stays.
  write_file(dir.path() / "again.tif", "S");
  write_file(other / "again.tif", "D");
  EXPECT_FALSE(util::move_file(dir.path() / "again.tif", other / "again.tif"));
  EXPECT_EQ(read_text(dir.path() / "again.tif"), "S");
  EXPECT_EQ(read_text(other / "again.tif"), "D");
  // A copy whose source cannot be removed leaves only the source.
  {
    HookGuard hook([](util::Step s, const fs::path& p) { return s == util::Step::unlink && p.filename() == "last.tif" ? EACCES : 0; });
    write_file(dir.path() / "last.tif", "L");
    EXPECT_EQ(util::move_file(dir.path() / "last.tif", other / "last.tif").error(),
              (dir.path() / "last.tif").string() + ": Permission denied (os error 13)");
  }
  EXPECT_EQ(read_text(dir.path() / "last.tif"), "L");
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
  write_file(dir.path() / "scan.tif", big);
  auto copy = util::move_file(dir.path() / "scan.tif", mnt / "scan.tif");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), (mnt / "scan.tif").string() + ": No space left on device (os error 28)");
  EXPECT_EQ(read_text(dir.path() / "scan.tif"), big);
  EXPECT_TRUE(tree(mnt).empty());
  // The space of the failed temporaries is free again.
  EXPECT_TRUE(util::write_new(mnt / "small.bin", std::string(200 << 10, 's')));
}

}  // namespace
