// Crashes on real files: a child process runs one roll operation and is
// killed (SIGKILL) at its k-th write, sync, link or removal step, for every k
// until the operation completes. After each kill no final name holds a
// partial file, no scan is lost, and the roll opens and recovers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "jpeg_read.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "roll/produce.hpp"
#include "roll/save.hpp"
#include "roll_fixture.hpp"

// Each test gives crash_every_step a mode, a step that prepares a folder and a check. For k = 1, 2
// and so on, the harness starts this same test binary again, filtered to RollCrash.Child, and
// passes the mode, k and the folder through environment variables. The child counts steps in a
// fault hook and kills itself at the k-th. The parent learns from the wait status whether that
// happened and then inspects the files left behind. The first child that exits normally ends the
// loop, and its result is checked too, with killed false.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace util = app_lib::util;
using namespace app_lib::roll;
using roll_test::open_roll;
using roll_test::read_text;
using roll_test::write_file;

// A file cut short differs from this in length, so comparing the whole text exposes a partial
// write.
const std::string BIG(300000, 'b');

// Old and new contents have the same length and differ only in the letter, so a mix of the two
// equals neither.
std::string pattern(char c) { return std::string(200000, c); }

/// The operation the child runs in `dir`.
void child_op(const std::string& mode, const fs::path& dir) {
  // Results are dropped on purpose of the protocol: the child exits with 0 even when an operation
  // returns an error, and the parent judges only the files.
  if (mode == "write_new") {
    (void)util::write_new(dir / "photo.tif", BIG);
  } else if (mode == "replace") {
    (void)util::replace_file(dir / "roll.json", [](const fs::path& p) { return util::write_new(p, pattern('n')); });
  } else if (mode == "move") {
    (void)util::move_file(dir / "scan.tif", fs::path(read_text(dir / "other")) / "scan.tif");
  } else if (mode == "save") {
    const Roll roll = *Roll::open_or_create(dir / "work");
    (void)save_roll(roll, dir / "saved", "Roll", {{1, "a"}, {2, "b"}, {3, "c"}}, PhotoFormat::Jpeg, true);
  } else if (mode == "develop") {
    const Roll roll = *Roll::open_or_create(dir / "work");
    (void)develop_frame(roll, 1, Source{RecoveredSource{}});
  } else if (mode == "edit") {
    // The quarter turn is what the parent looks for in the sidecar once an edit has completed.
    const Roll roll = *Roll::open_or_create(dir / "work");
    (void)edit_frame(roll, 1, FrameEdits{.rot90 = 1});
  }
}

TEST(RollCrash, Child) {
  const char* mode = std::getenv("VANTREL_ROLL_CRASH_MODE");
  if (mode == nullptr) {
    GTEST_SKIP() << "runs only as the child of the crash tests";
  }
  // The step and the folder are read without a check because run_child sets them together with the
  // mode.
  const int at = std::atoi(std::getenv("VANTREL_ROLL_CRASH_AT"));
  int count = 0;
  // With k = 3 the hook returns 0 for the first two steps and kills at the third. SIGKILL cannot
  // be caught, so no destructor or cleanup code gets to tidy the folder.
  util::set_fault_hook([&](util::Step, const fs::path&) {
    if (++count == at) {
      ::kill(::getpid(), SIGKILL);
    }
    return 0;
  });
  child_op(mode, std::getenv("VANTREL_ROLL_CRASH_DIR"));
  // Exiting here skips the test framework's own reporting and the static destructors; status 0
  // tells the parent that the operation ran to its end.
  std::_Exit(0);
}

/// Runs the child; true when it was killed, false when it completed.
bool run_child(const std::string& mode, const fs::path& dir, int at) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text = {"VANTREL_ROLL_CRASH_MODE=" + mode, "VANTREL_ROLL_CRASH_AT=" + std::to_string(at),
                                       "VANTREL_ROLL_CRASH_DIR=" + dir.string()};
  // The inherited variables follow the three above, so a lookup from the front finds this run's
  // values first.
  for (char** e = environ; *e != nullptr; ++e) {
    env_text.emplace_back(*e);
  }
  // The pointers are taken only once env_text is full: growing the vector moves its strings, and a
  // short string's characters move with it.
  std::vector<char*> envp;
  for (auto& s : env_text) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=RollCrash.Child";
  std::string quiet = "--gtest_brief=1";
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), quiet.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by another signal, such as a segmentation fault, also returns true, but the failed
  // expectation makes crash_every_step stop.
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

/// For k = 1, 2, ...: fresh state, a child killed at step k, the check;
/// until a child completes. Returns how many kills were checked.
template <class Prepare, class Check>
int crash_every_step(const std::string& mode, Prepare prepare, Check check) {
  int kills = 0;
  for (int at = 1; at < 200; ++at) {
    test_support::TempDir dir;
    prepare(dir.path());
    const bool killed = run_child(mode, dir.path(), at);
    check(dir.path(), killed);
    // A failed ASSERT in a check returns only from that check, so the loop has to look for
    // failures itself. Stopping at the first one lets the message name the step.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << mode << " killed at step " << at;
      return kills;
    }
    if (!killed) {
      return kills;
    }
    // The completing run is not counted: an operation with 5 steps is killed for k = 1 to 5,
    // completes at k = 6 and returns 5.
    ++kills;
  }
  ADD_FAILURE() << mode << " never completed";
  return kills;
}

// Opening proves only that the header and directory can be read, so every row is decoded as well.
// A missing or zero height counts as incomplete.
bool tiff_complete(const fs::path& p) {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* t = TIFFOpen(p.c_str(), "r");
  if (t == nullptr) {
    return false;
  }
  std::uint32_t h = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint8_t> line(TIFFScanlineSize(t));
  bool ok = h > 0;
  for (std::uint32_t y = 0; y < h && ok; ++y) {
    ok = TIFFReadScanline(t, line.data(), y, 0) == 1;
  }
  TIFFClose(t);
  return ok;
}

// The file must end in the JPEG end marker FF D9 as well as decode, since a decoder may fill in a
// truncated picture and still succeed. The casts matter where char is signed: 0xFF would compare
// as -1.
bool jpeg_complete(const fs::path& p) {
  const std::string s = read_text(p);
  return s.size() > 4 && static_cast<unsigned char>(s[s.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(s[s.size() - 1]) == 0xD9 &&
         test_support::decode_jpeg(std::vector<std::uint8_t>(s.begin(), s.end())).has_value();
}

/// No visible name but `allowed` in a folder (hidden temporaries may stay).
void only_names(const fs::path& dir, const std::set<std::string>& allowed) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.front() != '.') {
      EXPECT_TRUE(allowed.contains(name)) << e.path();
    }
  }
}

TEST(RollCrash, WriteNewAndReplaceFile) {
  const int a = crash_every_step("write_new", [](const fs::path&) {}, [](const fs::path& dir, bool) {
    const fs::path p = dir / "photo.tif";
    if (fs::exists(p)) {
      EXPECT_EQ(read_text(p), BIG);
    }
    only_names(dir, {"photo.tif"});
  });
  // A lower bound on the kills, because a hook that was never reached would let the first child
  // complete and every check pass.
  EXPECT_GE(a, 4);
  const int b = crash_every_step(
      "replace", [](const fs::path& dir) { write_file(dir / "roll.json", pattern('o')); },
      [](const fs::path& dir, bool killed) {
        const std::string now = read_text(dir / "roll.json");
        // The name existed beforehand, so at every step it must hold one whole version; only a
        // completed run must hold the new one.
        EXPECT_TRUE(now == pattern('o') || now == pattern('n'));
        if (!killed) {
          EXPECT_EQ(now, pattern('n'));
        }
        only_names(dir, {"roll.json"});
      });
  EXPECT_GE(b, 4);
}

// A rename cannot cross file systems, so here the move has to copy the scan and then remove the
// source.
TEST(RollCrash, MoveAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat a{};
  struct stat b{};
  if (::stat(shm.c_str(), &b) != 0 || ::stat(fs::temp_directory_path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const int kills = crash_every_step(
      "move",
      [&](const fs::path& dir) {
        // This folder lies outside the temporary one, so its name is derived from it, and its path
        // is stored in the file "other" for the child and the check to read.
        const fs::path other = shm / (dir.filename().string() + "-move");
        fs::remove_all(other);
        fs::create_directories(other);
        write_file(dir / "other", other.string());
        write_file(dir / "scan.tif", BIG);
      },
      [&](const fs::path& dir, bool killed) {
        const fs::path other = read_text(dir / "other");
        const bool src = fs::exists(dir / "scan.tif");
        const bool dst = fs::exists(other / "scan.tif");
        // Both copies may exist after a kill between the copy and the removal of the source, but
        // each one present must be whole.
        EXPECT_TRUE(src || dst) << "the scan is lost";
        if (src) {
          EXPECT_EQ(read_text(dir / "scan.tif"), BIG);
        }
        if (dst) {
          EXPECT_EQ(read_text(other / "scan.tif"), BIG);
        }
        if (!killed) {
          EXPECT_FALSE(src);
        }
        only_names(other, {"scan.tif"});
        // The temporary folder's cleanup does not reach the second file system.
        fs::remove_all(other);
      });
  EXPECT_GE(kills, 4);
}

// A sidecar naming its frame's files in the working roll.
std::string sidecar_of(std::uint32_t n) {
  // The fixed "00" gives the three-digit name only for single-digit frames: 1 becomes frame-001.
  const std::string base = "frame-00" + std::to_string(n);
  return "{\n  \"frame\": " + std::to_string(n) + ",\n  \"original_scan\": {\n    \"file\": \"Original Scans/" + base +
         "-scan.tif\",\n    \"sha256\": \"\"\n  },\n  \"photos\": [\n    \"Photos/" + base + ".tif\",\n    \"Photos/" +
         base + ".jpg\"\n  ]\n}";
}

TEST(RollCrash, SaveRollKeepsEveryFile) {
  const int kills = crash_every_step(
      "save",
      [](const fs::path& dir) {
        const Roll roll = open_roll(dir / "work");
        for (std::uint32_t n = 1; n <= 3; ++n) {
          write_file(roll.new_original(n, "tif"), "scan " + std::to_string(n));
          write_file(roll.photo_jpeg(n), "jpeg " + std::to_string(n));
          write_file(roll.sidecar(n), sidecar_of(n));
        }
      },
      [](const fs::path& dir, bool killed) {
        const Roll roll = open_roll(dir / "work");
        const fs::path r = dir / "saved" / "Roll";
        const char* titles[] = {"a", "b", "c"};
        for (std::uint32_t n = 1; n <= 3; ++n) {
          const fs::path kept = r / (std::string(titles[n - 1]) + ".jpg");
          const fs::path neg = r / "Negatives" / (std::string(titles[n - 1]) + ".tif");
          // Comparing two existence flags for inequality demands exactly one place: a file in both
          // rolls fails just as one in neither does.
          EXPECT_NE(fs::exists(roll.photo_jpeg(n)), fs::exists(kept)) << n;
          EXPECT_NE(fs::exists(roll.new_original(n, "tif")), fs::exists(neg)) << n;
          EXPECT_EQ(read_text(fs::exists(neg) ? neg : roll.new_original(n, "tif")), "scan " + std::to_string(n));
          // The sidecar is in the working roll as it was, or complete in the
          // saved one naming the files there, or both for a moment.
          const fs::path side = r / ".vantrel" / (std::string(titles[n - 1]) + ".json");
          EXPECT_TRUE(fs::exists(roll.sidecar(n)) || fs::exists(side)) << n;
          if (fs::exists(roll.sidecar(n))) {
            EXPECT_EQ(read_text(roll.sidecar(n)), sidecar_of(n));
          }
          if (fs::exists(side)) {
            const auto saved = nlohmann::json::parse(read_text(side), nullptr, false);
            // The path must have been rewritten for the saved roll: for frame 1, "Original
            // Scans/frame-001-scan.tif" becomes "Negatives/a.tif".
            EXPECT_EQ(saved["original_scan"]["file"], "Negatives/" + std::string(titles[n - 1]) + ".tif") << n;
          }
          if (!killed) {
            EXPECT_TRUE(fs::exists(kept) && fs::exists(neg));
            EXPECT_TRUE(fs::exists(side) && !fs::exists(roll.sidecar(n)));
          }
        }
      });
  // Three frames with a scan, a photo and a sidecar each make nine files to move.
  EXPECT_GE(kills, 9);
}

// Shared by first develop and edit. The state left by the kill is inspected before recovery, which
// changes the folder.
void check_frame(const fs::path& dir, bool killed, bool edited) {
  const fs::path root = dir / "work";
  const Roll roll = open_roll(root);
  ASSERT_TRUE(fs::exists(roll.new_original(1, "tif"))) << "the scan is lost";
  if (fs::exists(roll.photo_tiff(1))) {
    EXPECT_TRUE(tiff_complete(roll.photo_tiff(1)));
  }
  if (fs::exists(roll.photo_jpeg(1))) {
    EXPECT_TRUE(jpeg_complete(roll.photo_jpeg(1)));
  }
  // A sidecar may exist only once both photos are in place, so its presence marks a finished
  // frame.
  if (fs::exists(roll.sidecar(1))) {
    EXPECT_FALSE(nlohmann::json::parse(read_text(roll.sidecar(1)), nullptr, false).is_discarded());
    EXPECT_TRUE(fs::exists(roll.photo_tiff(1)) && fs::exists(roll.photo_jpeg(1)));
  }
  only_names(roll.photos_dir(), {"frame-001.tif", "frame-001.jpg"});
  only_names(roll.sidecar_dir(), {"frame-001.json"});
  if (!killed) {
    EXPECT_TRUE(fs::exists(roll.sidecar(1)));
  }
  // The roll recovers what the crash left unfinished.
  EXPECT_TRUE(recover_frames(roll).empty());
  EXPECT_TRUE(unfinished_frames(roll).value().empty());
  // No existence test guards these two: whatever step the kill hit, recovery must have produced
  // both photos.
  EXPECT_TRUE(tiff_complete(roll.photo_tiff(1)));
  EXPECT_TRUE(jpeg_complete(roll.photo_jpeg(1)));
  (void)edited;
}

TEST(RollCrash, DevelopAndReDevelop) {
  const auto prepare = [](const fs::path& dir) {
    const Roll roll = open_roll(dir / "work");
    roll_test::put_scan(roll, 1, develop_test::negative_scan(96, 64));
  };
  const int first = crash_every_step("develop", prepare,
                                     [](const fs::path& dir, bool killed) { check_frame(dir, killed, false); });
  EXPECT_GE(first, 12);
  const int again = crash_every_step(
      "edit",
      [&](const fs::path& dir) {
        // The edit starts from a frame developed in the parent, where no hook is installed, so the
        // kills fall only in the edit.
        prepare(dir);
        const Roll roll = open_roll(dir / "work");
        ASSERT_TRUE(develop_frame(roll, 1, Source{RecoveredSource{}}));
      },
      [](const fs::path& dir, bool killed) {
        // This also recovers the roll, so the sidecar read below is the one left after recovery.
        check_frame(dir, killed, true);
        const Roll roll = open_roll(dir / "work");
        const auto sidecar = nlohmann::json::parse(read_text(roll.sidecar(1)));
        // The sidecar is the old one or the new one, never a mix.
        EXPECT_EQ(sidecar.contains("edited"), sidecar.contains("edits"));
        // A killed edit may leave either version; only a completed one must record the turn.
        if (!killed) {
          EXPECT_EQ(sidecar["edits"]["rot90"], 1);
        }
      });
  EXPECT_GE(again, 12);
}

}  // namespace
