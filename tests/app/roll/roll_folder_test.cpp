// Roll folders: layout, frame names and numbers, the legacy sidecar folder,
// roll.json, the busy list, and the "create_roll" command.
#include <gtest/gtest.h>

#include <thread>

#include "develop/develop_fixture.hpp"
#include "roll/files.hpp"
#include "roll/roll.hpp"
#include "roll_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::roll;
using roll_test::open_roll;
using roll_test::read_text;
using roll_test::write_file;

// A number is read only from a name that starts with exactly "frame-" and goes on with digits.
// Padding is optional, so "frame-12" and "frame-012" both give 12. 4294967295 is the largest value
// 32 bits hold, and one more gives no number instead of wrapping to 0.
TEST(FrameNames, NumbersAndPaths) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> frame;
  } cases[] = {
      {"frame-012-scan.tif", 12}, {"frame-012.jpg", 12},    {"frame-012.json", 12},
      {"frame-12.jpg", 12},       {"frame-1000-scan.tif", 1000}, {"frame-4294967295", 4294967295U},
      {"frame-4294967296", {}},   {"frame-a.jpg", {}},      {"frame-", {}},
      {".frame-003.jpg.tmp", {}}, {"roll.json", {}},        {"Frame-001.jpg", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_number(c.name), c.frame) << c.name;
  }
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "r");
  // Three digits is the least width, not a limit: 7 becomes 007, while 1000 keeps its four digits.
  EXPECT_EQ(roll.photo_jpeg(7), dir.path() / "r/Photos/frame-007.jpg");
  EXPECT_EQ(roll.photo_tiff(1000), dir.path() / "r/Photos/frame-1000.tif");
  EXPECT_EQ(roll.new_original(42, "dng"), dir.path() / "r/Original Scans/frame-042-scan.dng");
  EXPECT_EQ(roll.sidecar(1), dir.path() / "r/.vantrel/frame-001.json");
}

TEST(RollFolder, CreatesLayoutAndNumbersFrames) {
  test_support::TempDir dir;
  // Neither "a" nor "b" exists yet, so opening has to make the missing parents as well as the
  // roll.
  const Roll roll = open_roll(dir.path() / "a" / "b" / "roll");
  for (const char* sub : {"Photos", "Original Scans", ".vantrel"}) {
    EXPECT_TRUE(fs::is_directory(roll.root() / sub)) << sub;
  }
  EXPECT_EQ(roll.next_frame().value(), 1U);
  EXPECT_TRUE(roll_frames(roll).value().empty());
  EXPECT_TRUE(unfinished_frames(roll).value().empty());

  // Each of the three folders gets a different number, so the next number must come from all of
  // them together.
  write_file(roll.photo_jpeg(3), "j");
  write_file(roll.new_original(9, "tif"), "s");
  write_file(roll.sidecar(11), "{}");
  write_file(roll.originals_dir() / ".frame-020-scan.partial.tif", "hidden temporaries never count");
  // The highest of 3, 9 and 11 plus one. Gaps are not filled, and the hidden file numbered 20 has
  // no effect.
  EXPECT_EQ(roll.next_frame().value(), 12U);
  // Only an original scan makes a frame: 3 has just a photo and 11 just a sidecar, so neither is
  // listed.
  EXPECT_EQ(roll_frames(roll).value(), (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(unfinished_frames(roll).value(), (std::vector<std::uint32_t>{9}));

  // A scan not named with the padded base name is dropped unless a
  // correctly named one exists.
  write_file(roll.originals_dir() / "frame-12-scan.tif", "s");
  // frame_number reads 12 from an unpadded name too, so the listing needs this stricter check of
  // its own. Without it, frame 12 would be listed while new_original(12, "tif") names a file that
  // isn't there.
  EXPECT_EQ(roll_frames(roll).value(), (std::vector<std::uint32_t>{9}));
}

TEST(RollFolder, FindsTheOriginalScanByExtension) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "r");
  write_file(roll.originals_dir() / "frame-005-scan.TIF", "upper case is not accepted");
  // With no accepted scan the answer is still a path, the one ending in "tif". Callers must check
  // that it exists. This part needs a file system that tells upper from lower case.
  EXPECT_EQ(roll.original_scan(5), roll.new_original(5, "tif"));
  EXPECT_FALSE(fs::exists(roll.original_scan(5)));
  write_file(roll.new_original(5, "tiff"), "a");
  write_file(roll.new_original(5, "png"), "b");
  const fs::path found = roll.original_scan(5);
  // No order between "tiff" and "png" is promised, so either passes; only "tif" is known to win
  // over both.
  EXPECT_TRUE(found == roll.new_original(5, "tiff") || found == roll.new_original(5, "png")) << found;
  write_file(roll.new_original(5, "tif"), "c");
  EXPECT_EQ(roll.original_scan(5), roll.new_original(5, "tif"));
  // The other scans of frame 5 are still on disk, but only the one original_scan chooses counts as
  // the frame's file.
  EXPECT_EQ(frame_files(roll, 5), (std::vector<fs::path>{roll.new_original(5, "tif")}));
}

TEST(RollFolder, MovesTheLegacySidecarFolder) {
  test_support::TempDir dir;
  // Only the legacy folder: it becomes the sidecar folder.
  fs::create_directories(dir.path() / "one/.kestrova");
  write_file(dir.path() / "one/.kestrova/frame-001.json", "{\"frame\": 1}");
  const Roll one = open_roll(dir.path() / "one");
  EXPECT_FALSE(fs::exists(dir.path() / "one/.kestrova"));
  EXPECT_EQ(read_text(one.sidecar(1)), "{\"frame\": 1}");
  // Both: both stay, the new one is used.
  fs::create_directories(dir.path() / "two/.kestrova");
  fs::create_directories(dir.path() / "two/.vantrel");
  write_file(dir.path() / "two/.kestrova/frame-001.json", "old");
  const Roll two = open_roll(dir.path() / "two");
  EXPECT_TRUE(fs::exists(dir.path() / "two/.kestrova/frame-001.json"));
  // Nothing is merged: the frame's old record stays in the legacy folder and the roll sees no
  // sidecar for it.
  EXPECT_FALSE(fs::exists(two.sidecar(1)));
  // A file named .kestrova is left alone.
  fs::create_directories(dir.path() / "three");
  write_file(dir.path() / "three/.kestrova", "file");
  // The returned roll isn't needed; opening is what would move the folder.
  open_roll(dir.path() / "three");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "three/.kestrova"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "three/.vantrel"));
  // Beneath a file nothing can be made: the system's error text.
  write_file(dir.path() / "plain", "x");
  auto bad = Roll::open_or_create(dir.path() / "plain" / "roll");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a directory (os error 20)");
}

TEST(RollSettings, OrientationReadsAndWrites) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "r");
  const struct {
    const char* text;
    std::uint8_t rot90;
    bool flip;
  } cases[] = {
      {R"({"orientation": {"rot90": 5, "flip_h": true}})", 1, true},
      {R"({"orientation": {"rot90": 300}})", 0, false},
      {R"({"other": 1})", 0, false},
      {R"({"orientation": {"rot90": 2, "crop": [0.1, 0.1, 0.5, 0.5], "film": "bw", "light": 20, "x": 1}, "y": 2})", 2,
       false},
      {R"({"orientation": {"rot90": 1}} trailing)", 0, false},
      {"not json", 0, false},
  };
  for (const auto& c : cases) {
    // The file is rewritten under the same open roll, so orientation() must read it again on each
    // call; a cached value would fail from the second row on.
    write_file(roll.settings_path(), c.text);
    const FrameEdits e = roll.orientation();
    // Quarter turns wrap at four, so 5 reads as 1. Text after the closing brace spoils the whole
    // file, and the turn of 1 in that row is dropped in favour of 0.
    EXPECT_EQ(e.rot90, c.rot90) << c.text;
    EXPECT_EQ(e.flip_h, c.flip) << c.text;
    // Crop, film and light stay unset even in the row that gives all three: a roll's orientation
    // carries only the turn and the flip.
    EXPECT_FALSE(e.crop) << c.text;
    EXPECT_FALSE(e.film) << c.text;
    EXPECT_EQ(e.light, 0) << c.text;
  }
  FrameEdits edits;
  // Writing wraps as reading does: 7 is stored as 3.
  edits.rot90 = 7;
  edits.flip_h = true;
  edits.crop = std::array<float, 4>{0.1F, 0.1F, 0.5F, 0.5F};
  edits.film = Film::Bw;
  edits.dust = true;
  ASSERT_TRUE(roll.set_orientation(edits));
  // The exact text is compared, so key order, indentation and the lack of a final newline all
  // matter. The crop set above is written as null, and film and dust are left out.
  EXPECT_EQ(read_text(roll.settings_path()),
            "{\n  \"orientation\": {\n    \"rot90\": 3,\n    \"flip_h\": true,\n    \"crop\": null\n  }\n}");
  // A successful write must leave no temporary file beside the settings.
  EXPECT_FALSE(fs::exists(roll.sidecar_dir() / ".roll.json.tmp"));
}

TEST(BusyList, ClaimsNestAndHideUnfinishedFrames) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "r");
  write_file(roll.new_original(4, "tif"), "s");
  {
    // The claim lasts as long as this object, so the braces decide when the frame is released.
    auto a = Busy::claim(roll.root(), 4);
    {
      // The same folder written differently is the same roll.
      auto b = Busy::claim(roll.root().string() + "//", 4);
      EXPECT_TRUE(unfinished_frames(roll).value().empty());
      EXPECT_FALSE(claim_unfinished(roll, 4));
    }
    // The inner claim has ended but the outer one still holds. Releasing one claim must not free a
    // frame that another still covers.
    EXPECT_TRUE(is_busy(roll.root(), 4));
    EXPECT_TRUE(unfinished_frames(roll).value().empty());
  }
  EXPECT_FALSE(is_busy(roll.root(), 4));
  EXPECT_EQ(unfinished_frames(roll).value(), (std::vector<std::uint32_t>{4}));
  // A frame whose sidecar exists is finished even without photos.
  write_file(roll.sidecar(4), "{}");
  EXPECT_TRUE(unfinished_frames(roll).value().empty());
  // No claim is held here, so it is the sidecar alone that makes this refuse.
  EXPECT_FALSE(claim_unfinished(roll, 4));
}

// Looking up the next number and claiming it must be one step; otherwise two threads could both
// see 3 as free.
TEST(BusyList, ParallelClaimsNeverShareANumber) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "r");
  write_file(roll.photo_jpeg(2), "j");
  // Sized before any thread starts, so each thread writes only its own element and the vectors
  // need no lock.
  std::vector<std::uint32_t> got(16);
  // Claims are kept here past the end of their threads. If one were released early, its number
  // would be free again and a later thread could rightly get it too.
  std::vector<std::optional<Busy>> guards(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto b = claim_next_frame(roll);
      ASSERT_TRUE(b);
      got[i] = b->frame();
      guards[i].emplace(std::move(*b));
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Threads finish in any order, so only the set of numbers can be checked. Photo 2 exists, which
  // makes the sixteen numbers run from 3 to 18.
  std::ranges::sort(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], 3 + i);
  }
  // Released numbers without files are free again.
  guards.clear();
  EXPECT_EQ(claim_next_frame(roll).value().frame(), 3U);
}

TEST(CreateRollCommand, NamesAndFolders) {
  test_support::TempDir home;
  develop_test::DevelopApp app(home.path());
  const fs::path parent = home.path() / "missing" / "parent";
  // The white space around the name is trimmed, the missing parents are made, and the answer is
  // the new folder's path.
  const auto made = app.ok("create_roll", {{"parent", parent.string()}, {"name", "  Summer 2024 \t"}});
  EXPECT_EQ(made.get<std::string>(), (parent / "Summer 2024").string());
  EXPECT_TRUE(fs::is_directory(parent / "Summer 2024" / "Original Scans"));
  EXPECT_TRUE(fs::is_directory(parent / "Summer 2024" / ".vantrel"));

  auto taken = app.call("create_roll", {{"parent", parent.string()}, {"name", "Summer 2024"}});
  EXPECT_EQ(taken.text, "A folder called \u201cSummer 2024\u201d already exists there.");
  write_file(parent / "file", "x");
  // A plain file takes the name just as a folder does, and the message is the same.
  EXPECT_EQ(app.call("create_roll", {{"parent", parent.string()}, {"name", "file"}}).text,
            "A folder called \u201cfile\u201d already exists there.");
  for (const char* bad : {"", "   ", ".hidden", "a:b", "a/b"}) {
    auto a = app.call("create_roll", {{"parent", parent.string()}, {"name", bad}});
    EXPECT_FALSE(a.ok()) << bad;
    EXPECT_EQ(a.text, "Use a roll name without slashes or colons.") << bad;
  }
  // A backslash is an ordinary character in a file name here, unlike the slash refused above.
  EXPECT_TRUE(app.call("create_roll", {{"parent", parent.string()}, {"name", "back\\slash"}}).ok());
  auto under_file = app.call("create_roll", {{"parent", (parent / "file").string()}, {"name", "x"}});
  EXPECT_EQ(under_file.text, "Not a directory (os error 20)");
  EXPECT_FALSE(app.call("create_roll", {{"parent", parent.string()}}).ok());
}

}  // namespace

// Run from a folder of its own: a roll path resolved against the working
// folder would show up here.
class WorkingFolder {
 public:
  // The old folder is stored in the initialiser, before the body changes it; the other way round,
  // there would be nothing to go back to.
  explicit WorkingFolder(const fs::path& dir) : m_before(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(m_before); }
  // A copy would switch the working folder back a second time when it is destroyed.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path m_before;
};

TEST(RollPaths, EmptyAndRelativeFoldersAreRefusedByEveryRollCommand) {
  test_support::TempDir home;
  develop_test::DevelopApp app(home.path());
  const fs::path cwd = home.path() / "cwd";
  fs::create_directories(cwd);
  const std::string roll = (home.path() / "roll").string();
  // A real roll, so that the save_roll case with a bad parent can only fail on that parent.
  ASSERT_TRUE(Roll::open_or_create(roll));
  const std::string photo = (home.path() / "photo.tif").string();
  write_file(photo, "x");
  // Declared after the temporary folder and so destroyed before it: the process has left "cwd" by
  // the time its parent goes away.
  const WorkingFolder in(cwd);

  const std::string full = "the folder must be a full path, starting with /";
  const std::string empty = "no folder was given";
  const std::string cannot_save =
      "Vantrel can't save in that folder. Click Change and choose another folder, such as Pictures. Your scans are "
      "safe; nothing was saved.";
  const nlohmann::json save_rest = {{"rollName", "Summer"},
                                    {"names", {{{"frame", 1}, {"name", "Beach"}}}},
                                    {"format", "jpeg"},
                                    {"keepOriginals", false}};
  // Fills in both folders on a copy, so one case can spoil the roll and another the parent while
  // the rest stays valid.
  auto save_args = [&](const std::string& r, const std::string& parent) {
    nlohmann::json a = save_rest;
    a["roll"] = r;
    a["parent"] = parent;
    return a;
  };
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  std::vector<Case> cases;
  for (const auto& [bad, reason] : {std::pair{std::string("rolls/Summer"), full}, std::pair{std::string("."), full},
                                    std::pair{std::string(""), empty}}) {
    // Some commands answer with the bare reason and others with this longer form. For the empty
    // path it reads "Couldn't use the folder : no folder was given", with nothing between the
    // space and the colon.
    const std::string wrapped = "Couldn't use the folder " + bad + ": " + reason;
    cases.push_back({"scanner_scan", {{"roll", bad}, {"dpi", 50}, {"gray", false}}, wrapped});
    cases.push_back({"roll_photos", {{"roll", bad}}, reason});
    cases.push_back({"import_into_roll", {{"roll", bad}, {"path", photo}}, wrapped});
    cases.push_back(
        {"scanner_edit_frame", {{"roll", bad}, {"frame", 1}, {"edits", nlohmann::json::object()}}, wrapped});
    cases.push_back({"remove_frame", {{"roll", bad}, {"frame", 1}}, reason});
    cases.push_back({"adopt_advanced_photo",
                     {{"roll", bad}, {"frame", 1}, {"jpeg", photo}, {"tiff", photo}, {"libraryId", "a"}},
                     reason});
    cases.push_back({"save_roll", save_args(bad, home.path().string()), reason});
    // A bad parent gets one fixed message for the user, whichever reason lies behind it.
    cases.push_back({"save_roll", save_args(roll, bad), cannot_save});
    cases.push_back({"create_roll", {{"parent", bad}, {"name", "Summer"}}, wrapped});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const auto answer = app.call(c.command, c.args);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text, c.error);
  }
  // An error answer isn't enough: a command that made "rolls/Summer" before refusing would have
  // left it here.
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST(CreateRollCommand, NamesWithControlCharactersAreRefused) {
  test_support::TempDir home;
  develop_test::DevelopApp app(home.path());
  const fs::path parent = home.path() / "rolls";
  // The length is given for the first name because a plain literal would end at the zero byte and
  // leave just "a". The last name holds U+0085, a control character that takes two bytes in UTF-8,
  // so a check of single bytes below 0x20 would miss it.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("tab\there"), std::string("bell\a"),
                                std::string("del\x7F"), std::string("c1\xC2\x85inside")}) {
    // Dumping as JSON escapes control characters such as the zero byte, which keeps the trace
    // readable.
    SCOPED_TRACE(nlohmann::json(bad).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto a = app.call("create_roll", {{"parent", parent.string()}, {"name", bad}});
    EXPECT_EQ(a.text, "Use a roll name without control characters.");
  }
  // Names are checked before anything is made, so not even the parent exists after five refusals.
  EXPECT_FALSE(fs::exists(parent));
  // White space at the ends is trimmed first, as before.
  EXPECT_TRUE(app.call("create_roll", {{"parent", parent.string()}, {"name", "\tSummer\n"}}).ok());
  // Tab and newline are control characters too, so this name passes only because trimming comes
  // before the check.
  EXPECT_TRUE(fs::is_directory(parent / "Summer"));
}
