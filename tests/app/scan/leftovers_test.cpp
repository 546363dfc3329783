// Which saved rolls leave their leftovers to the trash: only working rolls
// directly in the unsaved folder, never when the save went inside the roll.
#include <gtest/gtest.h>

#include <filesystem>

#include "sane_support.hpp"
#include "scan/frames.hpp"

namespace {

namespace fs = std::filesystem;
using app_lib::scan::may_trash_leftovers;

TEST(Leftovers, OnlyWorkingRollsSavedElsewhere) {
  sane_test::TempDir tmp;
  const fs::path unsaved = tmp.path() / "Vantrel" / ".Unsaved scans";
  const fs::path roll = unsaved / "2024-05-01T09-30-00Z";
  const fs::path kept = tmp.path() / "Elsewhere" / "Roll";
  const fs::path saved = tmp.path() / "Vantrel" / "Summer";
  for (const auto& d : {roll / "inside", kept, saved}) {
    fs::create_directories(d);
  }
  // The link sits outside the unsaved folder while its target is inside, so comparing the paths as
  // text would give the wrong answer; they have to be resolved first.
  fs::create_directory_symlink(roll, tmp.path() / "link to roll");
  struct Case {
    const char* name;
    fs::path roll;
    fs::path target;
    bool trash;
  };
  // The answer is true only when the resolved roll lies in the unsaved folder and the target
  // exists outside that roll. Saving to `roll / "inside"` gives false, since trashing the roll
  // would take the saved photos with it.
  const Case cases[] = {
      {"a working roll saved elsewhere", roll, saved, true},
      {"reached through a link", tmp.path() / "link to roll", saved, true},
      {"saved inside the roll itself", roll, roll / "inside", false},
      {"saved as the roll itself", roll, roll, false},
      {"a roll kept outside the unsaved folder", kept, saved, false},
      {"a target that does not exist", roll, tmp.path() / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_trash_leftovers(unsaved, c.roll, c.target), c.trash);
  }
  // Roll and target would pass here; the missing unsaved folder alone makes the answer false.
  EXPECT_FALSE(may_trash_leftovers(tmp.path() / "no unsaved folder", roll, saved));
}

}  // namespace
