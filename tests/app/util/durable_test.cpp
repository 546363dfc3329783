// The crash-safe file steps every area uses (create new, replace, move
// without replacing), on real files: races staged through the fault seam, a
// move across file systems, and a full disk on a small tmpfs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "util/durable.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = app_lib::util;
using test_support::read_text;
using test_support::tree;
using test_support::write_file;

// The span points into the caller's text and copies nothing, so the text must outlive it. The
// string literals passed below live for the whole run.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keeps a fault hook set for one scope. The hook is asked at each step it is told of: 0 lets the
// real step run, an errno value makes the step fail with that error. The hooks below capture
// locals by reference, so the destructor has to clear them before those locals go. It clears and
// does not restore an earlier hook, so guards must not be nested.
struct HookGuard {
  explicit HookGuard(util::FaultHook h) { util::set_fault_hook(std::move(h)); }
  ~HookGuard() { util::set_fault_hook(nullptr); }
};

TEST(WriteNew, CreatesCompleteFilesOnly) {
  test_support::TempDir dir;
  const fs::path p = dir.path() / "a.bin";
  // Zero bytes still have to make a file: an empty file is a complete result, not a missing one.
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
    // The hook runs just before the real link, puts a rival file under the final name and returns
    // 0, so the link itself goes ahead and meets EEXIST (17). An existence check at the start
    // could not catch this.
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
    // Both rounds use the same name on purpose: if the failed write of the first round left d.bin
    // behind, the second would report error 17 instead of the expected 5.
    HookGuard hook([&](util::Step s, const fs::path&) { return s == failing ? EIO : 0; });
    auto failed = util::write_new(dir.path() / "d.bin", std::string_view("bytes"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (dir.path() / "d.bin").string() + ": Input/output error (os error 5)");
  }
  // The whole listing is compared, so a leftover temporary would show as an extra name. c.bin is
  // there only because the hook wrote it.
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
  // The error names the path that was asked for, even though it is the parent folder that is
  // missing.
  auto missing = util::write_new(dir.path() / "no" / "x", std::string_view("x"));
  EXPECT_EQ(missing.error(), (dir.path() / "no" / "x").string() + ": No such file or directory (os error 2)");
}

// A new file written while its bytes are made: complete or absent, the
// producer's own error as it is, and each write seen by the fault seam.
TEST(WriteNew, AProducersFileAppearsOnlyOnceMade) {
  test_support::TempDir dir;
  const fs::path p = dir.path() / "photo.tif";
  // The producer appends 4 + 6 + 5 bytes, then goes back and overwrites the first four:
  // "xxxx-strip-tail" becomes "head-strip-tail" with its length unchanged. The final name must
  // stay absent after each append.
  const auto made = util::write_new(p, [&](util::ByteSink& out) -> util::Done {
    for (std::string_view piece : {"xxxx", "-strip", "-tail"}) {
      if (auto a = out.append(bytes_of(piece)); !a) {
        return a;
      }
      EXPECT_FALSE(fs::exists(p));
    }
    return out.overwrite(0, bytes_of("head"));
  });
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_text(p), "head-strip-tail");

  // One row per way to fail. `failing` is the step at which the hook injects EIO, and `error` is
  // the exact text write_new must hand back.
  struct Case {
    const char* name;
    util::Step failing;
    std::string error;
  };
  const fs::path q = dir.path() / "other.tif";
  const std::vector<Case> cases = {
      {"own error", util::Step::create, "the fingerprint changed"},
      {"write", util::Step::write, q.string() + ": Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int writes = 0;
    // The count goes up before it is tested, so "one" is written and the fault hits "two". In the
    // "own error" row the create step comes while the count is still 0, so nothing is injected and
    // the producer reaches its own error.
    HookGuard hook([&](util::Step s, const fs::path&) {
      writes += s == util::Step::write ? 1 : 0;
      return s == c.failing && writes == 2 ? EIO : 0;
    });
    const auto failed = util::write_new(q, [&](util::ByteSink& out) -> util::Done {
      if (auto a = out.append(bytes_of("one")); !a) {
        return a;
      }
      if (auto a = out.append(bytes_of("two")); !a) {
        return a;
      }
      // Reached only when both appends succeed. In the "write" row the append's error has to be
      // returned first, or the wrong message would come out.
      return std::unexpected(std::string("the fingerprint changed"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    // Two appends give two write steps in both rows, so small pieces are not gathered into one
    // write before the fault seam sees them.
    EXPECT_EQ(writes, 2);
  }
  // Nothing has been appended yet, so byte 0 is already past the end. An overwrite may only change
  // bytes that exist and never extends the file, hence EINVAL (22).
  const auto past = util::write_new(q, [&](util::ByteSink& out) { return out.overwrite(0, bytes_of("x")); });
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), q.string() + ": Invalid argument (os error 22)");
  const auto taken = util::write_new(p, [&](util::ByteSink&) -> util::Done { return {}; });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), p.string() + ": File exists (os error 17)");
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"photo.tif"}));
}

TEST(ReplaceFile, OldTargetStaysUntilTheRename) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "roll.json";
  // The text is captured by value because the returned lambda outlives the parameter. It writes
  // through write_new, which refuses an existing name, so replace_file has to hand it a free
  // temporary name.
  const auto writer = [](std::string text) {
    return [text](const fs::path& p) { return util::write_new(p, std::string_view(text)); };
  };
  ASSERT_TRUE(util::replace_file(target, writer("one")));
  EXPECT_EQ(read_text(target), "one");
  // This is the name replace_file uses for its own temporary. If the stale file were not cleared
  // first, the writer's write_new would fail with "File exists" and the target could not be
  // replaced again.
  write_file(dir.path() / ".roll.json.tmp", "left by a crash");
  ASSERT_TRUE(util::replace_file(target, writer("two")));
  EXPECT_EQ(read_text(target), "two");
  // The writer leaves a partial temporary and then fails. replace_file must remove that file and
  // pass the error on unchanged, with no path put in front.
  auto failed = util::replace_file(target, [](const fs::path& p) -> util::Done {
    write_file(p, "half");
    return std::unexpected(std::string("writer failed"));
  });
  EXPECT_EQ(failed.error(), "writer failed");
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"roll.json"}));
  // The temporary sits in the target's own folder, with a dot before the name and .tmp after it.
  // Being in the same folder keeps the final rename within one file system.
  EXPECT_EQ(util::replace_temp(dir.path() / "frame-004.jpg"), dir.path() / ".frame-004.jpg.tmp");
}

// A file replaced while its bytes are still being made: the target keeps
// its old bytes and mode until the finish, and an unfinished or failed
// replacement leaves nothing beside it.
TEST(Replacement, TheTargetStaysUntilTheFinish) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "photo.tif";
  write_file(target, "earlier");
  ::chmod(target.c_str(), 0640);
  {
    auto r = util::Replacement::start(target);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->append(bytes_of("xxxx-one")));
    ASSERT_TRUE(r->append(bytes_of("-two")));
    // "xxxx-one" and "-two" make 12 bytes; patching the first four gives "head-one-two".
    ASSERT_TRUE(r->overwrite(0, bytes_of("head")));
    EXPECT_EQ(read_text(target), "earlier");
    // The two names are the old target and the temporary beside it.
    EXPECT_EQ(tree(dir.path()).size(), 2U);
    ASSERT_TRUE(r->finish());
    // A finished replacement takes no more bytes, so the file now in place cannot be changed
    // through it.
    EXPECT_FALSE(r->append(bytes_of("late")));
  }
  EXPECT_EQ(read_text(target), "head-one-two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions. The new file must
  // carry the 0640 set on the old one.
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  // A new name gets a new file.
  {
    auto r = util::Replacement::start(dir.path() / "new.tif");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->append(bytes_of("new")));
    ASSERT_TRUE(r->finish());
  }
  EXPECT_EQ(read_text(dir.path() / "new.tif"), "new");
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"photo.tif", "new.tif"}));
  // Given up before the finish, or failing, the temporary goes and the
  // target stays.
  {
    // Leaving the block without finish() is what gives the replacement up; the destructor does the
    // cleaning.
    auto r = util::Replacement::start(target);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->append(bytes_of("half")));
  }
  {
    auto r = util::Replacement::start(target);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->append(bytes_of("half")));
    // "half" is 4 bytes long, and 4 bytes from offset 2 would end at 6, so the range is refused.
    // Unlike write_new, Replacement reports the error without a path.
    const auto past = r->overwrite(2, bytes_of("long"));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "Invalid argument (os error 22)");
    // A failed step sticks: finish() refuses although the append before it worked, so a file with
    // a missing patch never reaches the target.
    EXPECT_FALSE(r->finish());
  }
  EXPECT_EQ(read_text(target), "head-one-two");
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"photo.tif", "new.tif"}));
  // The targets `replace_file` refuses are refused before anything is made.
  const auto refused = util::Replacement::start(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
}

TEST(Replacement, AFullDiskFailsTheAppendAndLeavesTheTarget) {
  test_support::TempDir dir;
  const test_support::SmallDisk disk(dir.path() / "small", "256k");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const fs::path& mnt = disk.path();
  write_file(mnt / "photo.tif", "earlier");
  const std::vector<std::uint8_t> strip(64 << 10, 7);
  auto r = util::Replacement::start(mnt / "photo.tif");
  ASSERT_TRUE(r);
  util::Done last;
  // `last` starts as a success and the loop stops at the first failure, so the message checked is
  // that of the failing append. Eight strips of 64 KiB make 512 KiB, twice the disk, so one of
  // them must fail.
  for (int i = 0; i < 8 && last; ++i) {
    last = r->append(strip);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_text(mnt / "photo.tif"), "earlier");
  // `r` is still alive here, so the temporary has to go when the append fails, not only in the
  // destructor.
  EXPECT_EQ(tree(mnt), (std::set<std::string>{"photo.tif"}));
}

// Where the folder takes no new file, the file is rewritten in place, and
// only by the finish. (Root may add to any folder.)
TEST(Replacement, InAReadOnlyFolderTheFileIsRewrittenByTheFinish) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write into any folder";
  }
  test_support::TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  write_file(locked / "photo.tif", "earlier");
  // Without write permission on the folder no name can be added or removed, but the existing file
  // can still be opened for writing through its own mode.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  {
    auto r = util::Replacement::start(locked / "photo.tif");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->append(bytes_of("xx-new")));
    ASSERT_TRUE(r->overwrite(0, bytes_of("in")));
    EXPECT_EQ(read_text(locked / "photo.tif"), "earlier");
    ASSERT_TRUE(r->finish());
  }
  // The new text is 6 bytes and the old one was 7, so the rewrite must also cut the file:
  // otherwise the last "r" of "earlier" would remain.
  EXPECT_EQ(read_text(locked / "photo.tif"), "in-new");
  {
    auto r = util::Replacement::start(locked / "photo.tif");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->append(bytes_of("dropped")));
  }
  EXPECT_EQ(read_text(locked / "photo.tif"), "in-new");
  // There is no other.tif to rewrite in place and the folder takes no new name, so start() itself
  // fails with EACCES (13).
  const auto refused = util::Replacement::start(locked / "other.tif");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  // Write permission has to come back before `dir` goes, because the files in a locked folder
  // cannot be removed.
  fs::permissions(locked, fs::perms::owner_all);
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
    // The rival appears at the link step, after the early check has passed. The caller gets the
    // same refusal text either way and need not tell the two cases apart.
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
  // On one file system the move could be done without copying, and the copy path this test is for
  // would not run.
  if (a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  // 3 MiB with a single odd byte: a copy that stops early, or that loses or shifts a block, would
  // no longer compare equal.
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
    // The copy succeeds, then removing the source fails with EACCES. The move has to take its copy
    // back, so that the file does not end up in both places, and the error names the source.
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
  const test_support::SmallDisk disk(dir.path() / "small", "256k");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const fs::path& mnt = disk.path();
  // 1 MiB is four times the size of the disk, so neither the write nor the copy can fit.
  const std::string big(1 << 20, 'z');
  auto full = util::write_new(mnt / "photo.tif", big);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), (mnt / "photo.tif").string() + ": No space left on device (os error 28)");
  write_file(dir.path() / "scan.tif", big);
  // The source is outside the small disk, so the move has to copy and runs out of space midway.
  // The error names the destination, where the space is missing, and the source must stay whole.
  auto copy = util::move_file(dir.path() / "scan.tif", mnt / "scan.tif");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), (mnt / "scan.tif").string() + ": No space left on device (os error 28)");
  EXPECT_EQ(read_text(dir.path() / "scan.tif"), big);
  EXPECT_TRUE(tree(mnt).empty());
  // The space of the failed temporaries is free again.
  EXPECT_TRUE(util::write_new(mnt / "small.bin", std::string(200 << 10, 's')));
}

}  // namespace
