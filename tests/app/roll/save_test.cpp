// Saving a roll: names, formats, originals and sidecars, failures that undo
// every move, and a parent on another file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "roll/files.hpp"
#include "util/durable.hpp"
#include "roll/produce.hpp"
#include "roll/save.hpp"
#include "roll_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = app_lib::util;
using namespace app_lib::roll;
using roll_test::open_roll;
using roll_test::read_text;
using roll_test::write_file;
using roll_test::tree;

/// A finished-looking frame: scan, both photos and a sidecar, each holding
/// its own name so that moves can be followed.
void fake_frame(const Roll& roll, std::uint32_t n, const std::string& scan_ext = "tif", bool sidecar = true) {
  write_file(roll.new_original(n, scan_ext), "scan " + std::to_string(n));
  write_file(roll.photo_jpeg(n), "jpeg " + std::to_string(n));
  write_file(roll.photo_tiff(n), "tiff " + std::to_string(n));
  if (sidecar) {
    write_file(roll.sidecar(n), "{\"frame\": " + std::to_string(n) + "}");
  }
}

TEST(SaveRoll, NamesPhotosOriginalsAndSidecars) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "work");
  fake_frame(roll, 1);
  fake_frame(roll, 2, "dng");
  fake_frame(roll, 3, "tif", false);
  fake_frame(roll, 4);
  const fs::path parent = dir.path() / "Pictures" / "Vantrel";
  auto saved = save_roll(roll, parent, "Summer: 2024", {{1, "Beach"}, {2, "Beach"}, {3, "  "}}, PhotoFormat::Jpeg,
                         true);
  ASSERT_TRUE(saved) << saved.error();
  const fs::path r = parent / "Summer- 2024";
  EXPECT_EQ(saved->folder, r);
  EXPECT_EQ(saved->photos, (std::vector<fs::path>{r / "Beach.jpg", r / "Beach 2.jpg", r / "Photo.jpg"}));
  EXPECT_EQ(saved->originals, (std::vector<fs::path>{r / "Negatives/Beach.tif", r / "Negatives/Beach 2.dng",
                                                     r / "Negatives/Photo.tif"}));
  EXPECT_EQ(tree(r), (std::set<std::string>{"Beach.jpg", "Beach 2.jpg", "Photo.jpg", "Negatives", "Negatives/Beach.tif",
                                            "Negatives/Beach 2.dng", "Negatives/Photo.tif", ".vantrel",
                                            ".vantrel/Beach.json", ".vantrel/Beach 2.json"}));
  EXPECT_EQ(read_text(r / "Beach 2.jpg"), "jpeg 2");
  EXPECT_EQ(read_text(r / "Negatives/Beach 2.dng"), "scan 2");
  EXPECT_EQ(read_text(r / ".vantrel/Beach.json"), "{\"frame\": 1}");
  // The other format and the frames not asked for stay in the working roll.
  EXPECT_EQ(frame_files(roll, 1), (std::vector<fs::path>{roll.photo_tiff(1)}));
  EXPECT_EQ(frame_files(roll, 4).size(), 4U);

  // A taken roll name gets " 2"; a name of dots gives "Photo"; TIFF leaves
  // the JPEGs behind, and without originals nothing else is made.
  auto second = save_roll(roll, parent, "Summer: 2024", {{4, "x"}}, PhotoFormat::Tiff, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->folder, parent / "Summer- 2024 2");
  EXPECT_EQ(tree(second->folder), (std::set<std::string>{"x.tif"}));
  EXPECT_TRUE(second->originals.empty());
  EXPECT_TRUE(fs::exists(roll.photo_jpeg(4)));
  fake_frame(roll, 5);
  EXPECT_EQ(save_roll(roll, parent, " ... ", {{5, "y"}}, PhotoFormat::Jpeg, false).value().folder, parent / "Photo");
}

TEST(SaveRoll, FailuresUndoEveryMove) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "work");
  fake_frame(roll, 1);
  fake_frame(roll, 2);
  const auto before = tree(roll.root());
  EXPECT_EQ(save_roll(roll, dir.path(), "R", {}, PhotoFormat::Jpeg, true).error(), "There are no photos to save.");
  EXPECT_EQ(save_roll(roll, dir.path(), "R", {{1, "a"}, {7, "b"}}, PhotoFormat::Jpeg, true).error(),
            "Photo 7 is missing from the scans.");
  EXPECT_FALSE(fs::exists(dir.path() / "R"));
  // The same frame twice: the second move finds its source gone.
  auto twice = save_roll(roll, dir.path(), "R", {{1, "a"}, {1, "b"}}, PhotoFormat::Jpeg, true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), roll.photo_jpeg(1).string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(tree(roll.root()), before);
  EXPECT_FALSE(fs::exists(dir.path() / "R"));
  // A destination that appears during the save: refused and undone.
  util::set_fault_hook([&](util::Step s, const fs::path& p) {
    if (s == util::Step::link && p.filename() == "b.tif" && !fs::exists(p)) {
      write_file(p, "someone else's file");
    }
    return 0;
  });
  auto raced = save_roll(roll, dir.path(), "R", {{1, "a"}, {2, "b"}}, PhotoFormat::Jpeg, true);
  util::set_fault_hook(nullptr);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), (dir.path() / "R/Negatives/b.tif").string() + " already exists; refusing to overwrite");
  EXPECT_EQ(tree(roll.root()), before);
  EXPECT_EQ(read_text(roll.photo_jpeg(1)), "jpeg 1");
  // Only that file is left in the new folder, which therefore stays.
  EXPECT_EQ(tree(dir.path() / "R"), (std::set<std::string>{"Negatives", "Negatives/b.tif"}));
}

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps) {
  for (const auto& [from, to] : swaps) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST(SaveRoll, SavedSidecarsNameTheFilesWhereTheyAre) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "work");
  for (std::uint32_t n = 1; n <= 3; ++n) {
    roll_test::put_scan(roll, n, roll_test::small_negative());
    ASSERT_TRUE(develop_frame(roll, n, Source{RecoveredSource{}}));
  }
  const std::string one = read_text(roll.sidecar(1));
  const std::string two = read_text(roll.sidecar(2));

  // A failed save leaves every working sidecar as it was and no copy behind.
  const auto before = tree(roll.root());
  util::set_fault_hook([&](util::Step s, const fs::path& p) { return s == util::Step::link && p.filename() == "Dunes.tif" ? EIO : 0; });
  auto failed = save_roll(roll, dir.path(), "Failed", {{1, "Beach"}, {2, "Dunes"}}, PhotoFormat::Jpeg, true);
  util::set_fault_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(tree(roll.root()), before);
  EXPECT_EQ(read_text(roll.sidecar(1)), one);
  EXPECT_FALSE(fs::exists(dir.path() / "Failed"));

  auto saved = save_roll(roll, dir.path(), "Summer", {{1, "Beach"}, {2, "Dunes"}}, PhotoFormat::Jpeg, true);
  ASSERT_TRUE(saved) << saved.error();
  const fs::path r = dir.path() / "Summer";
  // The same record byte for byte, but for the scan and the photos, which
  // are named where they now are; the TIFF photo stayed behind.
  const std::string kept = read_text(r / ".vantrel/Beach.json");
  EXPECT_EQ(kept, replaced(one, {{"\"Original Scans/frame-001-scan.tif\"", "\"Negatives/Beach.tif\""},
                                 {"\"Photos/frame-001.tif\"", "\"\""},
                                 {"\"Photos/frame-001.jpg\"", "\"Beach.jpg\""}}));
  EXPECT_EQ(read_text(r / ".vantrel/Dunes.json"),
            replaced(two, {{"\"Original Scans/frame-002-scan.tif\"", "\"Negatives/Dunes.tif\""},
                           {"\"Photos/frame-002.tif\"", "\"\""},
                           {"\"Photos/frame-002.jpg\"", "\"Dunes.jpg\""}}));
  // It leads from the photo back to its negative.
  const auto record = nlohmann::json::parse(kept);
  EXPECT_EQ(sha256_file(r / record["original_scan"]["file"].get<std::string>()).value(),
            record["original_scan"]["sha256"]);
  EXPECT_TRUE(fs::is_regular_file(r / record["photos"][1].get<std::string>()));
  // The working roll's sidecars left with their frames.
  EXPECT_FALSE(fs::exists(roll.sidecar(1)));
  EXPECT_FALSE(fs::exists(roll.sidecar(2)));

  auto tiff = save_roll(roll, dir.path(), "Winter", {{3, "Snow"}}, PhotoFormat::Tiff, true);
  ASSERT_TRUE(tiff) << tiff.error();
  const auto snow = nlohmann::json::parse(read_text(dir.path() / "Winter/.vantrel/Snow.json"));
  EXPECT_EQ(snow["original_scan"]["file"], "Negatives/Snow.tif");
  EXPECT_EQ(snow["photos"], nlohmann::json::array({"Snow.tif", ""}));
  EXPECT_EQ(snow["frame"], 3);

  // A pipe in a sidecar's place is never opened (it would hold the save):
  // it moves as it is.
  fake_frame(roll, 4, "tif", false);
  ASSERT_EQ(::mkfifo(roll.sidecar(4).c_str(), 0600), 0);
  auto piped = save_roll(roll, dir.path(), "Pipe", {{4, "p"}}, PhotoFormat::Jpeg, true);
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_TRUE(fs::is_fifo(dir.path() / "Pipe/.vantrel/p.json"));
}

TEST(SaveRoll, ParentOnAnotherFileSystem) {
  test_support::TempDir dir;
  const test_support::TempDir shm("/dev/shm");
  const fs::path& other = shm.path();
  struct stat a{};
  struct stat b{};
  if (!shm.made() || ::stat(dir.path().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const Roll roll = open_roll(dir.path() / "work");
  fake_frame(roll, 1);
  auto saved = save_roll(roll, other, "Roll", {{1, "One"}}, PhotoFormat::Tiff, true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(other / "Roll/One.tif"), "tiff 1");
  EXPECT_EQ(read_text(other / "Roll/Negatives/One.tif"), "scan 1");
  EXPECT_EQ(tree(other / "Roll"), (std::set<std::string>{"One.tif", "Negatives", "Negatives/One.tif", ".vantrel",
                                                         ".vantrel/One.json"}));
  EXPECT_EQ(frame_files(roll, 1), (std::vector<fs::path>{roll.photo_jpeg(1)}));
}

}  // namespace
