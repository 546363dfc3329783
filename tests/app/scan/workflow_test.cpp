// The scan workflow on the real path: a private saned with the test backend,
// scans into a working roll with progress, cancel and a helper killed in the
// middle, the roll's photos, frame edits, imports, removal to the trash and
// saving the roll.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_read.hpp"
#include "scan_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class Workflow : public ::testing::Test {
 protected:
  Workflow() {
    // A picture with content, a small area: 80 x 100 mm.
    m_app.test_conf({"test-picture \"Color pattern\""});
    m_progress_id = m_app.app().events().listen("scan://progress", [this](std::string_view, const std::string& p) {
      const float f = json::parse(p).at("fraction").get<float>();
      std::function<void(float)> hook;
      {
        const std::lock_guard lock(m_mutex);
        m_fractions.push_back(f);
        hook = m_hook;
      }
      if (hook) {
        hook(f);
      }
    });
  }
  ~Workflow() override { m_app.app().events().unlisten(m_progress_id); }

  std::string new_roll() { return m_app.ok("working_roll_start").get<std::string>(); }
  app_lib::shell::Answer scan(const std::string& roll, std::uint32_t dpi = 50, bool gray = false) {
    {
      const std::lock_guard lock(m_mutex);
      m_fractions.clear();
    }
    return m_app.router().invoke("scanner_scan", {{"roll", roll}, {"dpi", dpi}, {"gray", gray}});
  }
  json scan_ok(const std::string& roll, std::uint32_t dpi = 50, bool gray = false) {
    const auto a = scan(roll, dpi, gray);
    EXPECT_TRUE(a.ok()) << a.text;
    return a.ok() ? json::parse(a.text) : json();
  }
  std::vector<float> fractions() {
    const std::lock_guard lock(m_mutex);
    return m_fractions;
  }
  void on_progress(std::function<void(float)> hook) {
    const std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
  }
  // Many small records with a delay: a scan of about a second.
  void slow_scans() {
    m_app.test_conf({"read-limit true", "read-limit-size 4096", "read-delay true", "read-delay-duration 20000"});
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    const std::string log = scan_test::read_text(m_app.events_log());
    std::size_t at = 0;
    while (at < log.size()) {
      const std::size_t end = log.find('\n', at);
      lines.push_back(log.substr(at + 21, end - at - 21));  // after "{time} "
      at = end + 1;
    }
    return lines;
  }
  fs::path trash() const { return fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files"; }
  std::size_t trashed() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(trash(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  scan_test::ScanApp m_app;
  std::uint64_t m_progress_id = 0;
  std::mutex m_mutex;
  std::vector<float> m_fractions;
  std::function<void(float)> m_hook;
};

TEST_F(Workflow, StatusThenScanIntoAWorkingRoll) {
  const std::string roll = new_roll();
  const fs::path unsaved = m_app.home() / "Pictures" / "Vantrel" / ".Unsaved scans";
  EXPECT_EQ(fs::path(roll).parent_path(), unsaved);
  EXPECT_TRUE(std::regex_match(fs::path(roll).filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ( \d+)?)")));
  EXPECT_TRUE(m_app.ok("scanner_status")["connected"]);
  EXPECT_EQ(m_app.ok("unsaved_rolls"), json::array());  // no frames yet

  const json r = scan_ok(roll, 100);
  // Every key, in order, on the wire.
  const std::string text = m_app.router().invoke("roll_photos", {{"roll", roll}}).text;
  std::size_t at = 0;
  for (const char* key : {"frame", "roll", "original_scan", "photo_jpeg", "photo_tiff", "width", "height", "preview",
                          "edits", "auto_crop", "advanced", "bw", "dust_spots"}) {
    const std::size_t found = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(r["frame"], 1);
  EXPECT_EQ(r["roll"], roll);
  EXPECT_EQ(r["original_scan"], (fs::path(roll) / "Original Scans" / "frame-001-scan.tif").string());
  EXPECT_EQ(r["photo_jpeg"], (fs::path(roll) / "Photos" / "frame-001.jpg").string());
  EXPECT_EQ(r["photo_tiff"], (fs::path(roll) / "Photos" / "frame-001.tif").string());
  for (const char* key : {"original_scan", "photo_jpeg", "photo_tiff"}) {
    EXPECT_GT(fs::file_size(r[key].get<std::string>()), 1000U) << key;
  }
  EXPECT_TRUE(fs::exists(fs::path(roll) / ".vantrel" / "frame-001.json"));
  EXPECT_GT(r["width"].get<int>(), 50);
  EXPECT_GT(r["height"].get<int>(), 50);
  EXPECT_EQ(r["advanced"], false);

  // Progress: first 0, last 1, never going back.
  const auto f = fractions();
  ASSERT_GE(f.size(), 2U);
  EXPECT_EQ(f.front(), 0.0F);
  EXPECT_EQ(f.back(), 1.0F);
  EXPECT_TRUE(std::ranges::is_sorted(f));

  // The listing and the photos of the roll.
  EXPECT_EQ(m_app.ok("unsaved_rolls"), json::parse(R"([{"roll":")" + roll + R"(","photos":1}])"));
  const json photos = m_app.ok("roll_photos", {{"roll", roll}});
  ASSERT_EQ(photos.size(), 1U);
  EXPECT_EQ(photos[0]["width"], r["width"]);
  EXPECT_EQ(photos[0]["edits"], r["edits"]);
  const std::string preview = photos[0]["preview"];
  EXPECT_TRUE(preview.starts_with("data:image/jpeg;base64,"));

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "check: found Noname frontend-tester [1200, 1]");
  // The whole seconds the scan took depend on the machine (a sanitizer
  // build may take one).
  const std::string done =
      fmt::format("scan: ok frame 1 at 100 dpi, {}x{}, ", r["width"].get<int>(), r["height"].get<int>());
  EXPECT_TRUE(lines[1].starts_with(done) && lines[1].ends_with("s") &&
              lines[1].find_first_not_of("0123456789", done.size()) == lines[1].size() - 1)
      << lines[1];
}

// Black-and-white film is scanned in grey: the one-channel scan develops,
// lists and is kept like a colour one, and nothing is left to recover.
TEST_F(Workflow, GreyScansDevelopLikeColourOnes) {
  const std::string roll = new_roll();
  const json r = scan_ok(roll, 100, true);
  ASSERT_EQ(r["frame"], 1);
  EXPECT_EQ(r["bw"], true);
  EXPECT_GT(r["width"].get<int>(), 50);
  EXPECT_TRUE(r["preview"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  const json sidecar = json::parse(scan_test::read_text(fs::path(roll) / ".vantrel" / "frame-001.json"));
  EXPECT_EQ(sidecar["source"]["mode"], "Gray");
  EXPECT_EQ(sidecar["conversion"]["film"], "bw");
  // The original scan is the scanner's one channel, as received.
  TIFF* t = TIFFOpen(r["original_scan"].get<std::string>().c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint16_t spp = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFClose(t);
  EXPECT_EQ(spp, 1);

  const json photos = m_app.ok("roll_photos", {{"roll", roll}});
  ASSERT_EQ(photos.size(), 1U);
  EXPECT_EQ(photos[0]["width"], r["width"]);
  EXPECT_EQ(photos[0]["bw"], true);
  for (const auto& line : log_lines()) {
    EXPECT_FALSE(line.starts_with("recover:")) << line;
  }
  const json edited = m_app.ok("scanner_edit_frame", {{"roll", roll}, {"frame", 1}, {"edits", {{"rot90", 1}}}});
  EXPECT_EQ(edited["width"], r["height"]);

  // Left without its sidecar, the grey frame is recovered at the listing.
  fs::remove(fs::path(roll) / ".vantrel" / "frame-001.json");
  fs::remove(r["photo_jpeg"].get<std::string>());
  const json again = m_app.ok("roll_photos", {{"roll", roll}});
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0]["bw"], true);
  EXPECT_EQ(json::parse(scan_test::read_text(fs::path(roll) / ".vantrel" / "frame-001.json"))["source"]["kind"],
            "recovered");
}

// A frame whose photo is damaged is listed, marked with why, beside the
// readable frames, whose records are as ever; the listing logs it.
TEST_F(Workflow, AnUnreadablePhotoIsListedMarked) {
  const std::string roll = new_roll();
  const json one = scan_ok(roll);
  const std::string good = m_app.router().invoke("roll_photos", {{"roll", roll}}).text;
  const fs::path src = m_app.scratch() / "frame.jpg";
  fs::copy_file(one["photo_jpeg"].get<std::string>(), src);
  const std::string bytes = scan_test::read_text(src);
  for (int n = 2; n <= 4; ++n) {
    ASSERT_TRUE(m_app.ok("import_into_roll", {{"roll", roll}, {"path", src.string()}}).is_object());
  }
  const fs::path photos = fs::path(roll) / "Photos";
  struct Damage {
    std::uint32_t frame;
    std::string content;
    const char* reason;  // the end of the decoder's sentence
  };
  const Damage damages[] = {
      {2, "", "Empty input file"},
      {3, "plain text, not a picture", "Not a JPEG file: starts with 0x70 0x6c"},
      {4, bytes.substr(0, 120), ""},  // cut inside its headers
  };
  for (const Damage& d : damages) {
    sane_test::write_file(photos / fmt::format("frame-{:03}.jpg", d.frame), d.content);
  }
  // A named pipe in a photo's place is never opened: the listing would wait
  // for a writer for ever.
  ASSERT_TRUE(m_app.ok("import_into_roll", {{"roll", roll}, {"path", src.string()}}).is_object());
  fs::remove(photos / "frame-005.jpg");
  ASSERT_EQ(::mkfifo((photos / "frame-005.jpg").c_str(), 0600), 0);
  const json list = m_app.ok("roll_photos", {{"roll", roll}});
  ASSERT_EQ(list.size(), 5U);
  EXPECT_EQ(list[4]["unreadable"], (photos / "frame-005.jpg").string() + ": not a regular file");
  EXPECT_EQ(list[0].dump(), json::parse(good)[0].dump());  // a readable frame's record is unchanged
  EXPECT_FALSE(list[0].contains("unreadable"));
  const auto lines = log_lines();
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.frame);
    const json& f = list[d.frame - 1];
    EXPECT_EQ(f["frame"], d.frame);
    EXPECT_EQ(f["preview"], "");
    EXPECT_EQ(f["width"], 0);
    EXPECT_EQ(f["height"], 0);
    EXPECT_TRUE(fs::exists(f["original_scan"].get<std::string>()));
    const std::string jpeg = (photos / fmt::format("frame-{:03}.jpg", d.frame)).string();
    const std::string why = f["unreadable"];
    EXPECT_TRUE(why.starts_with(jpeg + ": ") && why.ends_with(d.reason)) << why;
    EXPECT_NE(std::ranges::find(lines, fmt::format("photos: frame {} of {} UNREADABLE — {}", d.frame, roll, why)),
              lines.end());
  }
}

TEST_F(Workflow, CancelInTheMiddleOfAScan) {
  slow_scans();
  const std::string roll = new_roll();
  std::atomic<bool> sent{false};
  on_progress([&](float f) {
    if (f > 0.0F && f < 1.0F && !sent.exchange(true)) {
      EXPECT_EQ(m_app.router().invoke("scanner_cancel").text, "null");
    }
  });
  const auto a = scan(roll);
  EXPECT_EQ(a.text, "Scan cancelled.");
  EXPECT_TRUE(sent);
  EXPECT_TRUE(m_app.ok("roll_photos", {{"roll", roll}}).empty());
  EXPECT_TRUE(fs::is_empty(fs::path(roll) / "Original Scans"));
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(scan: FAILED at 50 dpi after \d+s — Scan cancelled\.)")))
      << lines.back();

  // A cancel with no scan running changes nothing, and the next scan works.
  on_progress({});
  EXPECT_EQ(m_app.router().invoke("scanner_cancel").text, "null");
  EXPECT_EQ(scan_ok(roll)["frame"], 1);
}

TEST_F(Workflow, HelperKilledMidScanThenTheNextScanWorks) {
  const std::string roll = new_roll();
  const json first = scan_ok(roll);
  slow_scans();
  // The slow settings come with a new helper: restart it by killing this one
  // between scans (the next scan restarts it once).
  const auto pid_of = [&] { return std::stoi(scan_test::read_text(m_app.helper_state() / "helper.pid")); };
  ::kill(-pid_of(), SIGKILL);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scan_ok(roll)["frame"], 2);

  const int before = pid_of();
  std::atomic<bool> killed{false};
  on_progress([&](float f) {
    if (f > 0.0F && f < 1.0F && !killed.exchange(true)) {
      ::kill(-before, SIGKILL);
      std::this_thread::sleep_for(200ms);  // let it die before the client notices
    }
  });
  const auto broken = scan(roll);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(killed);
  EXPECT_NE(broken.text, "Scan cancelled.");
  // The scanner session recovered: a new helper, the device reopened with
  // the same settings, and the next scan makes the same frame as before.
  on_progress({});
  EXPECT_NE(pid_of(), before);
  const json next = scan_ok(roll);
  EXPECT_EQ(next["frame"], 3);
  EXPECT_EQ(next["width"], first["width"]);
  EXPECT_EQ(next["height"], first["height"]);
  const auto lines = log_lines();
  EXPECT_NE(std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("scan: FAILED at 50 dpi"); }),
            lines.end());
}

TEST_F(Workflow, RollPathsAreCheckedFirst) {
  const fs::path file = m_app.scratch() / "a file";
  sane_test::write_file(file, "x");
  const std::string beneath = (file / "roll").string();
  EXPECT_EQ(m_app.error("scanner_scan", {{"roll", beneath}, {"dpi", 50}, {"gray", false}}),
            "Couldn't use the folder " + beneath + ": Not a directory (os error 20)");
  EXPECT_EQ(m_app.error("scanner_scan", {{"roll", std::string("/tmp/a\0b", 8)}, {"dpi", 50}, {"gray", false}}),
            std::string("Couldn't use the folder /tmp/a\0b: the path contains a NUL character", 67));
  // Nothing was started.
  EXPECT_FALSE(fs::exists(m_app.helper_state() / "helper.pid"));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "scan: FAILED at 50 dpi after 0s — Couldn't use the folder " + beneath +
                          ": Not a directory (os error 20)");
}

TEST_F(Workflow, EditImportRemoveAdoptAndSave) {
  const std::string roll = new_roll();
  const json one = scan_ok(roll);
  // A quarter turn: kept as the roll's orientation for the next frames.
  const json edited = m_app.ok("scanner_edit_frame", {{"roll", roll}, {"frame", 1}, {"edits", {{"rot90", 1}}}});
  EXPECT_EQ(edited["edits"]["rot90"], 1);
  EXPECT_EQ(edited["width"], one["height"]);
  const json two = scan_ok(roll);
  EXPECT_EQ(two["frame"], 2);
  EXPECT_EQ(two["edits"]["rot90"], 1);

  // Import: a file, a missing file, a pipe (refused at once).
  const json three = m_app.ok("import_into_roll", {{"roll", roll}, {"path", one["photo_jpeg"]}});
  EXPECT_EQ(three["frame"], 3);
  const std::string missing = (m_app.scratch() / "gone.tif").string();
  EXPECT_EQ(m_app.error("import_into_roll", {{"roll", roll}, {"path", missing}}),
            "Couldn't import gone.tif: it couldn't be found (if it's on an external drive, check it's plugged in).");
  const fs::path pipe = m_app.scratch() / "pipe.tif";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(m_app.error("import_into_roll", {{"roll", roll}, {"path", pipe.string()}}),
            "Couldn't import pipe.tif: Vantrel can't read it as a photo. The file may be damaged, empty, or a kind it "
            "doesn't know.");
  auto lines = log_lines();
  EXPECT_NE(std::ranges::find(lines, "import: FAILED — " + missing + ": No such file or directory (os error 2)"),
            lines.end());
  EXPECT_NE(std::ranges::find(lines, fmt::format("import: ok frame 3, {}x{}", three["width"].get<int>(),
                                                 three["height"].get<int>())),
            lines.end());

  // Adopt photos finished elsewhere.
  const fs::path photos = fs::path(roll) / "Photos";
  fs::copy_file(two["photo_jpeg"].get<std::string>(), photos / ".fine-tuned-2.jpg");
  fs::copy_file(two["photo_tiff"].get<std::string>(), photos / ".fine-tuned-2.tif");
  const json adopted = m_app.ok("adopt_advanced_photo", {{"roll", roll},
                                                         {"frame", 2},
                                                         {"jpeg", (photos / ".fine-tuned-2.jpg").string()},
                                                         {"tiff", (photos / ".fine-tuned-2.tif").string()},
                                                         {"libraryId", "abc"}});
  EXPECT_EQ(adopted["advanced"], true);
  EXPECT_EQ(adopted["width"], two["width"]);

  // Remove frame 3: its files go to the trash.
  const std::size_t trashed_before = trashed();
  EXPECT_EQ(m_app.router().invoke("remove_frame", {{"roll", roll}, {"frame", 3}}).text, "null");
  EXPECT_FALSE(fs::exists(three["photo_jpeg"].get<std::string>()));
  EXPECT_FALSE(fs::exists(three["original_scan"].get<std::string>()));
  EXPECT_EQ(trashed(), trashed_before + 4);
  EXPECT_EQ(m_app.router().invoke("remove_frame", {{"roll", roll}, {"frame", 9}}).text, "null");

  // Save frame 1 of the two: frame 2 stays in the working roll.
  const fs::path parent = m_app.scratch() / "Rolls";
  fs::create_directories(parent);
  const json saved = m_app.ok("save_roll", {{"roll", roll},
                                            {"parent", parent.string()},
                                            {"rollName", "Summer"},
                                            {"names", {{{"frame", 1}, {"name", "Beach"}}}},
                                            {"format", "jpeg"},
                                            {"keepOriginals", false}});
  EXPECT_EQ(saved, json::parse(R"({"folder":")" + (parent / "Summer").string() + R"(","photos":[")" +
                               (parent / "Summer" / "Beach.jpg").string() + R"("],"originals":[]})"));
  EXPECT_TRUE(fs::exists(parent / "Summer" / "Beach.jpg"));
  EXPECT_FALSE(fs::exists(one["original_scan"].get<std::string>()));  // leftovers of frame 1 trashed
  EXPECT_TRUE(fs::exists(two["original_scan"].get<std::string>()));
  EXPECT_EQ(m_app.ok("unsaved_rolls"), json::parse(R"([{"roll":")" + roll + R"(","photos":1}])"));

  // Saving the rest moves the whole working roll to the trash.
  const json rest = m_app.ok("save_roll", {{"roll", roll},
                                           {"parent", parent.string()},
                                           {"rollName", "Summer"},
                                           {"names", json::array({json::array({2, "Dune"})})},
                                           {"format", "tiff"},
                                           {"keepOriginals", true}});
  EXPECT_EQ(rest["folder"], (parent / "Summer 2").string());
  EXPECT_EQ(rest["photos"], json::array({(parent / "Summer 2" / "Dune.tif").string()}));
  EXPECT_EQ(rest["originals"].size(), 1U);
  EXPECT_FALSE(fs::exists(roll));
  EXPECT_EQ(m_app.ok("unsaved_rolls"), json::array());

  // A failed save is logged raw and answered with its sentence.
  const std::string other = new_roll();
  EXPECT_EQ(m_app.error("save_roll", {{"roll", other},
                                      {"parent", parent.string()},
                                      {"rollName", "X"},
                                      {"names", json::array()},
                                      {"format", "jpeg"},
                                      {"keepOriginals", false}}),
            "There are no photos to save.");
  lines = log_lines();
  EXPECT_EQ(lines.back(), "save: FAILED — There are no photos to save.");
}

TEST_F(Workflow, WorkingRollsInTheSameSecondAndTheUnsavedListing) {
  // Two starts in the same second (retried when the clock ticks between).
  std::string a;
  std::string b;
  for (int attempt = 0; attempt < 5; ++attempt) {
    a = new_roll();
    b = new_roll();
    if (fs::path(b).filename().string().size() > fs::path(a).filename().string().size()) {
      break;
    }
  }
  EXPECT_EQ(fs::path(b).filename().string(), fs::path(a).filename().string() + " 2");
  // A file with the next candidate's name counts as taken.
  const fs::path unsaved = fs::path(a).parent_path();
  sane_test::write_file(unsaved / "not a roll", "x");
  fs::create_directories(unsaved / "empty");
  EXPECT_EQ(m_app.ok("unsaved_rolls"), json::array());
  EXPECT_TRUE(fs::is_directory(unsaved / "empty" / "Photos"));  // opened, so repaired
}

}  // namespace
