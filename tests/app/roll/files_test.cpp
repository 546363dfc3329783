// The naming, hashing and path helpers of the roll code, on real files.
#include <gtest/gtest.h>

#include "roll/files.hpp"
#include "roll_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::roll;
using roll_test::write_file;

// Numbering starts at 2 and skips names in use, so with "Photo" and "Photo 2" present the answer
// is "Photo 3". An empty extension adds no dot.
TEST(Names, FreePathAndSafeName) {
  test_support::TempDir dir;
  write_file(dir.path() / "Photo.jpg", "");
  write_file(dir.path() / "Photo 2.jpg", "");
  write_file(dir.path() / "Roll", "");
  EXPECT_EQ(free_path(dir.path(), "Photo", "jpg"), dir.path() / "Photo 3.jpg");
  EXPECT_EQ(free_path(dir.path(), "Roll", ""), dir.path() / "Roll 2");
  EXPECT_EQ(free_path(dir.path(), "Beach", "jpg"), dir.path() / "Beach.jpg");
  // Dots are stripped only at the front, and a name with nothing left becomes "Photo". Trimming
  // comes before the cut to 120 characters: 119 letters plus " b" lose the b and keep the space.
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
    // The limit counts characters, not bytes: 130 stray bytes become 120 replacement characters of
    // three bytes each, 360 bytes in all.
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
  write_file(dir.path() / "empty", "");
  write_file(dir.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(dir.path() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir.path() / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir.path() / "none").error(),
            (dir.path() / "none").string() + ": No such file or directory (os error 2)");
  // The last second of a leap day, so an error in the day count or in the rounding would show in
  // the date.
  EXPECT_EQ(utc_text(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  // Times before 1970 are held at zero.
  EXPECT_EQ(utc_text(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_now().size(), 20U);
  EXPECT_EQ(rel("/r/roll", "/r/roll/Photos/frame-001.tif"), "Photos/frame-001.tif");
  // A slash after the root and a doubled slash in the path must not leak into the result.
  EXPECT_EQ(rel("/r/roll/", "/r/roll//Original Scans/frame-001-scan.tif"), "Original Scans/frame-001-scan.tif");
  // A path outside the root comes back unchanged.
  EXPECT_EQ(rel("/r/other", "/r/roll/Photos/x.tif"), "/r/roll/Photos/x.tif");
}

}  // namespace
