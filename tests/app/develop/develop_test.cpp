// Import, develop, reload and restart through the commands, on synthetic
// scans written as TIFF files and a real catalog file.
#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <cstring>
#include <png.h>

#include <regex>
#include <thread>

#include "util/base64.hpp"
#include "develop/cache.hpp"
#include "shell/debug_log.hpp"
#include "develop_fixture.hpp"
#include "develop/decoding.hpp"
#include "develop/develop.hpp"
#include "develop/image_sizes.hpp"
#include "develop/seeds.hpp"
#include "film_core/calibrate.hpp"
#include "film_core/classify.hpp"
#include "scans.hpp"

namespace {

using develop_test::DevelopApp;
using J = nlohmann::ordered_json;

// These tests follow an image's developed state through the places that hold it: the session's
// map, the cache file and the catalog. load_catalog serves to empty the memory, and
// ensure_developed or resident_copy to fill it again, from the cache file when that is usable and
// otherwise from the source. In between, tests remove or rewrite the source or the cache file,
// which they reach through DevelopApp::cache_file so that a pending write has landed first. A lock
// taken on the session's map is released before the next command runs.
constexpr const char* PLACEHOLDER =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Rows are packed without padding, three bytes a pixel, so rgb[0] and rgb[2] are the red and blue
// of the top left pixel.
struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Decodes a PNG data URL with libpng.
std::optional<Png> read_png_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) {
    return std::nullopt;
  }
  auto bytes = app_lib::util::base64::decode(std::string_view(url).substr(prefix.size()));
  if (!bytes) {
    return std::nullopt;
  }
  png_image image{};
  // libpng's simplified reader refuses a structure whose version is not set, and needs the other
  // fields zeroed, which the braces above do.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes->data(), bytes->size()) == 0) {
    return std::nullopt;
  }
  // The format is set after the header is read, since that call fills in the file's own, and
  // before PNG_IMAGE_SIZE, which depends on it. A 320 by 213 picture then needs 320 * 213 * 3 =
  // 204480 bytes.
  image.format = PNG_FORMAT_RGB;
  Png out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows. This call also frees the reader's state, whether
  // it succeeds or fails, so no exit needs a clean-up.
  if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
    return std::nullopt;
  }
  return out;
}

class DevelopFlow : public ::testing::Test {
 protected:
  // The name may contain a folder, as in "roll/neg.tif", so the parents are created first. A
  // failed write is recorded as a test failure but the path is still returned.
  std::filesystem::path scan(const std::string& name, const develop_test::Image& img) {
    const auto p = home.path() / "scans" / name;
    std::filesystem::create_directories(p.parent_path());
    EXPECT_TRUE(develop_test::write_tiff16(p, img));
    return p;
  }

  test_support::TempDir home;
};

// The first app lives in a scope of its own and is gone before the second is made on the same
// home, so only what reached the disk carries over.
TEST_F(DevelopFlow, ImportDevelopReloadAndRestart) {
  const auto src = scan("roll/neg.tif", develop_test::negative_scan(1200, 800));
  const auto backup = home.path() / "neg.bak";
  // The source is removed for the restart and put back from this copy later, when a develop from
  // the source is wanted again.
  std::filesystem::copy_file(src, backup);
  const auto file_size = std::filesystem::file_size(src);
  std::string id;
  std::string preview;
  {
    DevelopApp app(home.path());
    const J imported = app.ok("import_image", {{"path", src.string()}});
    id = imported.value("id", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(imported["file_name"], "neg.tif");
    EXPECT_EQ(imported["developed"], false);
    // The scan does carry infrared, but the import's answer does not say so; has_ir turns true
    // with the develop below.
    EXPECT_EQ(imported["has_ir"], false);
    EXPECT_EQ(imported["metadata"].dump(),
              R"({"camera":null,"lens":null,"iso":null,"shutter":null,"aperture":null,"width":0,"height":0,)"
              R"("file_size":)" + std::to_string(file_size) + R"(,"date":null,"note":null})");
    // The undeveloped negative, 320 pixels on the long edge: its rebate band
    // shows the orange mask, brighter in red than in blue.
    const auto png = read_png_url(imported["thumbnail"]);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 320U);
    // 800 * 320 / 1200 is 213.3, rounded to 213.
    EXPECT_EQ(png->height, 213U);
    EXPECT_GT(png->rgb[0], png->rgb[2] + 40);
    ASSERT_TRUE(imported["auto_crop"].is_object());
    EXPECT_EQ(imported["auto_crop"].size(), 4U);
    // The frame is given in fractions of the scan. On the 213 rows of the reduced copy it starts
    // near row 21 and is about 170 rows high; the tolerance of 0.02 is some four rows.
    EXPECT_NEAR(imported["auto_crop"]["y"].get<double>(), 0.1, 0.02);
    EXPECT_NEAR(imported["auto_crop"]["h"].get<double>(), 0.8, 0.03);

    const J developed = app.ok("develop_image", {{"id", id}});
    EXPECT_EQ(developed["developed"], true);
    EXPECT_EQ(developed["has_ir"], true);
    EXPECT_EQ(developed["positive"], false);
    // The frame found at import is not repeated here: the develop's answer leaves the field null.
    EXPECT_EQ(developed["auto_crop"], nullptr);
    EXPECT_EQ(developed["metadata"]["width"], 1200);
    EXPECT_EQ(developed["metadata"]["height"], 800);
    preview = developed["thumbnail"];
    EXPECT_TRUE(preview.starts_with("data:image/jpeg;base64,"));
    {
      // The lock ends with this block, so that the commands after it can take the map.
      auto map = app.session().images.lock();
      const auto& image = map->at(id);
      ASSERT_TRUE(image.developed);
      EXPECT_EQ(image.thumbnail, preview);
      const auto& d = *image.developed;
      // 1200 is below the 2560-pixel limit of the working image, so that one keeps its full size.
      // The analysis image is reduced to 256 on the long edge: 800 * 256 / 1200 = 170.7, giving
      // 171 rows.
      EXPECT_EQ(d.working->width, 1200U);
      EXPECT_EQ(d.analysis.width, 256U);
      EXPECT_EQ(d.analysis.height, 171U);
      EXPECT_TRUE(d.working->has_ir());
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(d.base[c], develop_test::NEGATIVE_BASE[c], 0.01);
      }
      EXPECT_GE(d.measured.d_max, 1.0F);
      EXPECT_LE(d.measured.d_max, 4.0F);
      EXPECT_GE(d.measured.base_confidence, 0.12F);
    }
    const auto raw = develop_test::read_text(app.cache_file(id));
    ASSERT_GE(raw.size(), 5U);
    EXPECT_EQ(raw.substr(0, 4), "QXC2");
    // The byte after the mark is 1 for this scan with infrared; the slide without it, in a later
    // test, has 0 there.
    EXPECT_EQ(raw[4], 1);
    // The catalog holds the same preview and the source's size.
    const J loaded = app.ok("load_catalog");
    ASSERT_EQ(loaded["images"].size(), 1U);
    EXPECT_EQ(loaded["images"][0]["thumbnail"], preview);
    EXPECT_EQ(loaded["images"][0]["metadata"]["width"], 1200);
    EXPECT_EQ(loaded["images"][0]["developed"], true);
    EXPECT_EQ(loaded["images"][0]["has_ir"], true);
    // "developed" in the library's answer means that the image has been developed, not that its
    // pixels are in memory: the load has just dropped those.
    EXPECT_FALSE(app.resident(id));
  }

  // Restart with the source gone: the cache file alone makes it resident.
  std::filesystem::remove(src);
  {
    DevelopApp app(home.path());
    const J loaded = app.ok("load_catalog");
    EXPECT_EQ(loaded["images"][0]["offline"], true);
    const J entry = app.ok("ensure_developed", {{"id", id}});
    EXPECT_EQ(entry["developed"], true);
    EXPECT_EQ(entry["has_ir"], true);
    EXPECT_EQ(entry["positive"], false);
    EXPECT_EQ(entry["thumbnail"], preview);
    EXPECT_TRUE(app.resident(id));

    // What a view starts from: a copy of the resident state, reloaded when
    // evicted; an image never developed has none.
    app.ok("load_catalog");
    // The load just before emptied the memory and the source is gone, so this copy can only come
    // from the cache file.
    const auto copy = app_lib::develop::resident_copy(app.session(), id);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->working->width, 1200U);
    EXPECT_EQ(app_lib::develop::resident_copy(app.session(), "nope").error(), "unknown image id");
    const std::string fresh =
        app.ok("import_image", {{"path", scan("other.tif", develop_test::grey_scan(50, 40)).string()}})["id"];
    // Known but never developed is a different answer from an unknown id, and it does not start a
    // develop.
    EXPECT_EQ(app_lib::develop::resident_copy(app.session(), fresh).error(), "not developed");

    // No cache file and the source back: developed again, file recreated.
    app.ok("load_catalog");
    // The load above must come first. With the state still in memory, ensure_developed could
    // answer without looking for the file, and nothing would be recreated.
    std::filesystem::remove(app.cache_file(id));
    std::filesystem::copy_file(backup, src);
    EXPECT_EQ(app.ok("ensure_developed", {{"id", id}})["developed"], true);
    // cache_file waits for the new write, so the read sees the finished file.
    EXPECT_TRUE(app_lib::develop::cache::read(app.cache_file(id)));

    // A damaged or older cache file is replaced the same way.
    for (const std::string damaged : {"QXC2", "QXC1\x01garbage"}) {
      SCOPED_TRACE(damaged);
      app.ok("load_catalog");
      std::ofstream(app.cache_file(id), std::ios::binary | std::ios::trunc) << damaged;
      EXPECT_EQ(app.ok("ensure_developed", {{"id", id}})["developed"], true);
      EXPECT_TRUE(app_lib::develop::cache::read(app.cache_file(id)));
    }
  }
}

TEST_F(DevelopFlow, FullSizeScanImportsAndDevelops) {
  DevelopApp app(home.path());
  const auto src = scan("full.tif", develop_test::negative_scan(6000, 4000));
  const J imported = app.ok("import_image", {{"path", src.string()}});
  const auto png = read_png_url(imported["thumbnail"]);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 320U);
  EXPECT_EQ(png->height, 213U);
  EXPECT_TRUE(imported["auto_crop"].is_object());
  const J developed = app.ok("develop_image", {{"id", imported["id"]}});
  EXPECT_EQ(developed["metadata"]["width"], 6000);
  EXPECT_EQ(developed["metadata"]["height"], 4000);
  auto map = app.session().images.lock();
  const auto& d = *map->at(imported["id"].get<std::string>()).developed;
  EXPECT_EQ(d.working->width, 2560U);
  // 4000 * 2560 / 6000 = 1706.7, rounded to 1707. Unlike the smaller scans here, this one is over
  // the limit and really is reduced.
  EXPECT_EQ(d.working->height, 1707U);
  EXPECT_EQ(d.analysis.width, 256U);
  EXPECT_TRUE(d.working->has_ir());
  // The scan it read stays in the decode cache, as stored, for the export.
  const auto cached = app.session().decode_cache->lock();
  ASSERT_TRUE(cached->has_value());
  EXPECT_EQ((*cached)->path, src);
  ASSERT_NE((*cached)->samples, nullptr);
  // An entry holds either samples or an image. The full image is built only when a later
  // decode_cached asks for it.
  EXPECT_EQ((*cached)->image, nullptr);
  EXPECT_EQ((*cached)->samples->width, 6000U);
  // Three colour channels and the infrared one.
  EXPECT_EQ((*cached)->samples->channels, 4U);
}

TEST_F(DevelopFlow, SlideAndGreyFrameDevelop) {
  DevelopApp app(home.path());
  const auto slide = scan("slide.tif", develop_test::slide_scan(900, 600));
  const auto grey = scan("grey.tif", develop_test::grey_scan(400, 300));

  const J s = app.ok("import_image", {{"path", slide.string()}});
  ASSERT_TRUE(s["auto_crop"].is_object());
  // The left border is a twelfth of the width, 75 of 900 pixels, and the tolerance is 18 pixels.
  EXPECT_NEAR(s["auto_crop"]["x"].get<double>(), 1.0 / 12, 0.02);
  const J sd = app.ok("develop_image", {{"id", s["id"]}});
  EXPECT_EQ(sd["positive"], true);
  EXPECT_EQ(sd["has_ir"], false);
  EXPECT_EQ(develop_test::read_text(app.cache_file(sd["id"]))[4], 0);
  const std::string slide_id = sd["id"];

  const J g = app.ok("import_image", {{"path", grey.string()}});
  EXPECT_EQ(g["auto_crop"], nullptr);
  const J gd = app.ok("develop_image", {{"id", g["id"]}});
  EXPECT_EQ(gd["developed"], true);
  EXPECT_EQ(gd["metadata"]["width"], 400);

  // A zoom source belongs to one develop of its image: another image's
  // develop keeps it, a new develop of its own image drops it.
  *app.session().zoom_src.lock() = app_lib::develop::ZoomSource{slide_id, develop_test::grey_scan(8, 8)};
  app.ok("develop_image", {{"id", g["id"]}});
  // The temporary lock lasts until the end of this statement only, so the next develop can take
  // the zoom source.
  EXPECT_TRUE(app.session().zoom_src.lock()->has_value());
  app.ok("develop_image", {{"id", slide_id}});
  EXPECT_FALSE(app.session().zoom_src.lock()->has_value());
}

TEST_F(DevelopFlow, TwoDevelopsOfOneImageAtOnce) {
  DevelopApp app(home.path());
  const std::string id = app.ok("import_image", {{"path", scan("n.tif", develop_test::negative_scan(600, 400)).string()}})["id"];
  // Both elements exist before a thread starts and each thread writes its own, so no lock is
  // needed. Growing the vector later would move them under the threads.
  std::vector<app_lib::shell::Answer> answers(2);
  std::vector<std::thread> calls;
  for (auto& a : answers) {
    calls.emplace_back([&app, &a, &id] { a = app.call("develop_image", {{"id", id}}); });
  }
  for (auto& t : calls) {
    t.join();
  }
  // The answers are read after both joins, and the threads use `call` rather than `ok`, which
  // keeps the checks on this thread.
  for (const auto& a : answers) {
    EXPECT_TRUE(a.ok()) << a.text;
  }
  EXPECT_TRUE(app_lib::develop::cache::read(app.cache_file(id)));
  // Nothing but the one cache file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app.cache_dir()), std::filesystem::directory_iterator()), 1);
}

TEST_F(DevelopFlow, UnknownIdsAndTimingLines) {
  DevelopApp app(home.path());
  // Must come before the calls below, whose timing lines are counted in the debug log at the end.
  app.ok("debug_set", {{"enabled", true}});
  // A tampered library row whose id is a path: never a cache file name.
  app_lib::develop::CachedImage tampered;
  // The entry points to a scan that can be decoded, so nothing but its id can make the develop
  // fail.
  tampered.path = scan("t.tif", develop_test::grey_scan(64, 48)).string();
  (void)app.session().insert_with_id("../escape", tampered);

  // "nope" and the empty id are not in the map, while "../escape" is; all three must get the same
  // answer.
  for (const char* id : {"nope", "../escape", ""}) {
    SCOPED_TRACE(id);
    for (const char* command : {"develop_image", "ensure_developed"}) {
      const auto a = app.call(command, {{"id", id}});
      EXPECT_FALSE(a.ok());
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.text, "unknown image id");
    }
  }
  // Joined to the cache folder, "../escape" would end up one level higher, in the data folder,
  // which is where this looks.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "escape.qxcache"));
  // An id of the wrong type is refused while the arguments are read, with 400 instead of 500, and
  // the command itself never runs.
  const auto bad = app.call("develop_image", {{"id", 7}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.text, "invalid args `id` for command `develop_image`: invalid type: integer `7`, expected a string");

  // One timing line per develop_image call that ran, whatever its outcome.
  const std::string log = develop_test::read_text(app.data_dir() / "debug.log");
  // Three ids went to develop_image, which makes three lines. The ensure_developed calls add none,
  // nor does the call with the number 7, as it never ran.
  const std::regex line(R"(\] BE PERF develop_image \d+ms\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 3) << log;
}

TEST_F(DevelopFlow, CacheWriteFailingTwiceStillAnswers) {
  DevelopApp app(home.path());
  const J imported = app.ok("import_image", {{"path", scan("a.tif", develop_test::grey_scan(80, 60)).string()}});
  const std::string id = imported["id"];
  // A folder with content where the cache file belongs: the rename fails.
  std::filesystem::create_directories(app.cache_file(id) / "blocker");
  // The capture starts before the develop, because the writer may fail at any moment after it is
  // handed the file. It ends only after the settle, or the later lines could be missed.
  testing::internal::CaptureStderr();
  const J developed = app.ok("develop_image", {{"id", id}});
  // The answer comes before the cache file is written.
  app.session().cache_writes->settle(id);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(developed["developed"], true);
  EXPECT_TRUE(app.resident(id));
  const auto first = err.find("[cache] write failed for " + id + ": ");
  const auto second = err.find("[cache] write RETRY also failed for " + id + ": ");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  // The first attempt reports its failure together with the notice of a retry, and the second
  // reports its own. A failed write does not undo the develop, which stays in memory.
  EXPECT_LT(first, second);
  EXPECT_NE(err.find("; retrying once\n"), std::string::npos);
  // After eviction the residency check finds no usable file.
  app.ok("load_catalog");
  EXPECT_EQ(app.call("ensure_developed", {{"id", id}}).ok(), true);  // developed again from the source
}

TEST_F(DevelopFlow, AtMost24ResidentAndReloadFromCache) {
  DevelopApp app(home.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 26; ++i) {
    // 26 images are imported but only the first 25 are developed, which leaves the last one as an
    // entry with no developed state.
    const J e = app.ok("import_image",
                       {{"path", scan("f" + std::to_string(i) + ".tif", develop_test::grey_scan(40, 30)).string()}});
    ids.push_back(e["id"]);
  }
  for (int i = 0; i < 25; ++i) {
    app.ok("develop_image", {{"id", ids[static_cast<std::size_t>(i)]}});
  }
  auto resident = [&] {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (app.resident(id)) {
        out.push_back(id);
      }
    }
    return out;
  };
  // The 25th develop evicted exactly the oldest.
  auto now = resident();
  // 25 develops less one eviction leaves 24.
  EXPECT_EQ(now.size(), 24U);
  EXPECT_FALSE(app.resident(ids[0]));
  EXPECT_TRUE(app.resident(ids[24]));
  // Images without a developed state never count.
  EXPECT_FALSE(app.resident(ids[25]));

  // The evicted image keeps its entry and comes back from its cache file;
  // the next oldest makes room.
  std::filesystem::remove(home.path() / "scans" / "f0.tif");
  // Its source has been removed, so success means that the cache file was read. The reload makes
  // it the 25th resident image, and ids[1], now the oldest, has to go.
  const J back = app.ok("ensure_developed", {{"id", ids[0]}});
  EXPECT_EQ(back["developed"], true);
  // 23 is the length of the expected prefix.
  EXPECT_EQ(back["thumbnail"].get<std::string>().substr(0, 23), "data:image/jpeg;base64,");
  EXPECT_TRUE(app.resident(ids[0]));
  EXPECT_FALSE(app.resident(ids[1]));
  EXPECT_EQ(resident().size(), 24U);
}

// Everything a reload from the cache file brings back is what the develop
// left, bit for bit: after an eviction, after a library load, after a
// library load that follows such a reload, and in a new session.
TEST_F(DevelopFlow, AReloadGivesBackTheDevelopedStateBitForBit) {
  const auto src = scan("n.tif", develop_test::negative_scan(600, 400));
  std::string id;
  app_lib::develop::Developed first;
  // Equality is exact, with no tolerance. Sizes are asserted before the memcmp calls so that these
  // stay inside both buffers, at 12 bytes a pixel for three floats. A failed ASSERT leaves only
  // this lambda, and the test goes on.
  auto expect_same = [&](const app_lib::develop::Developed& d) {
    EXPECT_EQ(d.base, first.base);
    EXPECT_EQ(d.measured.base_confidence, first.measured.base_confidence);
    EXPECT_EQ(d.measured.d_max, first.measured.d_max);
    EXPECT_EQ(d.measured.positive_score, first.measured.positive_score);
    EXPECT_EQ(d.measured.balance, first.measured.balance);
    EXPECT_EQ(d.measured.positive, first.measured.positive);
    ASSERT_EQ(d.working->width, first.working->width);
    ASSERT_EQ(d.working->height, first.working->height);
    ASSERT_TRUE(d.working->ir.has_value());
    EXPECT_EQ(std::memcmp(d.working->pixels.data(), first.working->pixels.data(), d.working->pixels.size() * 12), 0);
    EXPECT_EQ(*d.working->ir, *first.working->ir);
    ASSERT_EQ(d.analysis.pixels.size(), first.analysis.pixels.size());
    EXPECT_EQ(std::memcmp(d.analysis.pixels.data(), first.analysis.pixels.data(), d.analysis.pixels.size() * 12), 0);
    EXPECT_EQ(d.analysis.ir, first.analysis.ir);
  };
  {
    DevelopApp app(home.path());
    id = app.ok("import_image", {{"path", src.string()}})["id"];
    app.ok("develop_image", {{"id", id}});
    {
      auto map = app.session().images.lock();
      first = *map->at(id).developed;
      // Copying the state copies only the pointer to the working image. The clone gives the
      // reference its own pixels, so that a later comparison cannot be of a buffer with itself.
      first.working = std::make_shared<const film_core::image::Image>(first.working->clone());
    }
    for (const char* when : {"after a library load", "after a second library load"}) {
      SCOPED_TRACE(when);
      app.ok("load_catalog");
      // If the state were still in memory, the copy would show nothing about the cache file.
      ASSERT_FALSE(app.resident(id));
      const auto copy = app_lib::develop::resident_copy(app.session(), id);
      ASSERT_TRUE(copy) << copy.error();
      expect_same(*copy);
    }
  }
  SCOPED_TRACE("in a new session");
  DevelopApp app(home.path());
  // The first app is gone by now, and with it the measurements it kept in memory, so this reload
  // has to give the same values without them.
  app.ok("load_catalog");
  const auto copy = app_lib::develop::resident_copy(app.session(), id);
  ASSERT_TRUE(copy) << copy.error();
  expect_same(*copy);
}

// A develop's measurements are kept for the cache file it wrote, through
// library loads, and never stand for another file: one rewritten with the
// same base but other pixels is measured again. Deleting the image forgets
// them.
TEST_F(DevelopFlow, KeptMeasurementsBelongToOneCacheFile) {
  DevelopApp app(home.path());
  const std::string id = app.ok("import_image", {{"path", scan("n.tif", develop_test::negative_scan(600, 400)).string()}})["id"];
  app.ok("develop_image", {{"id", id}});
  const auto file = app.cache_file(id);
  const auto kept = app.session().kept_calibration(id);
  ASSERT_TRUE(kept);
  // The identity is taken from the finished file, since cache_file settled the write above. It is
  // what ties the kept measurements to this one file.
  EXPECT_EQ(kept->file, app_lib::develop::cache::identity_of(file));
  const float developed_dmax = kept->measured.d_max;
  app.ok("load_catalog");
  ASSERT_TRUE(app.session().kept_calibration(id));

  auto contents = app_lib::develop::cache::read(file);
  ASSERT_TRUE(contents) << contents.error();
  film_core::image::Image denser = contents->working.clone();
  // Halving every value adds log10(2), about 0.3, to the density against the unchanged base, so
  // the old Dmax no longer fits.
  for (auto& px : denser.pixels) {
    for (float& v : px) {
      v *= 0.5F;
    }
  }
  // The base is left as it was on purpose: a check that compared only bases would take the kept
  // measurements for this file too.
  ASSERT_TRUE(app_lib::develop::cache::write(file, contents->base, denser, contents->analysis));
  // Empties the memory so that ensure_developed has to open the rewritten file.
  app.ok("load_catalog");
  app.ok("ensure_developed", {{"id", id}});
  {
    auto map = app.session().images.lock();
    const auto& d = *map->at(id).developed;
    EXPECT_NE(d.measured.d_max, developed_dmax);
    // The expected values come from running each measurement directly on the pixels just written,
    // so the reload must match them exactly.
    EXPECT_EQ(d.measured.d_max, app_lib::develop::develop_dmax(denser, contents->base));
    EXPECT_EQ(d.measured.balance, film_core::calibrate::sample_channel_balance(denser, contents->base));
    EXPECT_EQ(d.measured.base_confidence, film_core::calibrate::detect_rebate_base(denser).score);
    EXPECT_EQ(d.measured.positive_score, film_core::classify::classify_positive(denser).confidence);
  }
  // Measuring again also replaces the kept entry, which now belongs to the rewritten file.
  EXPECT_EQ(app.session().kept_calibration(id)->file, app_lib::develop::cache::identity_of(file));

  app.ok("delete_image", {{"id", id}, {"deleteFile", false}});
  EXPECT_FALSE(app.session().kept_calibration(id));
}

TEST_F(DevelopFlow, ReloadKeepsTheStoredBaseAndRecomputesTheRest) {
  DevelopApp app(home.path());
  const std::string id = app.ok("import_image", {{"path", scan("n.tif", develop_test::negative_scan(600, 400)).string()}})["id"];
  app.ok("develop_image", {{"id", id}});
  app_lib::develop::Developed first;
  {
    auto map = app.session().images.lock();
    // Taken before the file is rewritten, as the reference for the values that must not depend on
    // the stored base.
    first = *map->at(id).developed;
  }
  // A base no detector would pick, written into the image's cache file.
  const std::array<float, 3> stored{0.42F, 0.33F, 0.21F};
  auto contents = app_lib::develop::cache::read(app.cache_file(id));
  ASSERT_TRUE(contents) << contents.error();
  // Working and analysis images go back unchanged, so any difference after the reload comes from
  // the base alone.
  ASSERT_TRUE(app_lib::develop::cache::write(app.cache_file(id), stored, contents->working, contents->analysis));

  app.ok("load_catalog");
  ASSERT_FALSE(app.resident(id));
  app.ok("ensure_developed", {{"id", id}});
  auto map = app.session().images.lock();
  const auto& d = *map->at(id).developed;
  // The base is taken from the file as it stands; detecting it again would give the rebate's
  // colour instead.
  EXPECT_EQ(d.base, stored);
  // The rebate confidence and the verdict come from the stored working image.
  EXPECT_EQ(d.measured.base_confidence, first.measured.base_confidence);
  EXPECT_EQ(d.measured.positive, first.measured.positive);
  EXPECT_EQ(d.measured.positive_score, first.measured.positive_score);
  // Dmax and balance are measured again with the stored base.
  EXPECT_EQ(d.measured.d_max, app_lib::develop::develop_dmax(*d.working, stored));
  // The expected values use the reloaded working image and the stored base, the same two inputs
  // the reload has.
  EXPECT_EQ(d.measured.balance, film_core::calibrate::sample_channel_balance(*d.working, stored));
}

TEST_F(DevelopFlow, ACacheThatPassesItsChecksumButCannotBeRightIsDevelopedAgain) {
  DevelopApp app(home.path());
  const std::string id = app.ok("import_image", {{"path", scan("n.tif", develop_test::negative_scan(600, 400)).string()}})["id"];
  app.ok("develop_image", {{"id", id}});
  // Kept for the whole test: it supplies the sound parts of each bad file, and the values that the
  // new develop must bring back.
  auto good = app_lib::develop::cache::read(app.cache_file(id));
  ASSERT_TRUE(good) << good.error();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A square image against the analysis of a 600 by 400 scan: 1:1 and 3:2 cannot come from the
  // same picture.
  const film_core::image::Image other = film_core::image::Image::filled(300, 300, {0.5F, 0.4F, 0.3F});
  struct Case {
    const char* label;
    std::array<float, 3> base;
    const film_core::image::Image* working;
  };
  // The entries point into `good` and `other`, which must outlive the loop.
  const Case cases[] = {
      {"NaN base", {nan, 0.5F, 0.5F}, &good->working},
      {"infinite base", {0.5F, inf, 0.5F}, &good->working},
      {"zero base", {0.0F, 0.0F, 0.0F}, &good->working},
      {"working image of another shape", good->base, &other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The file is written by the normal writer, so its checksum is right, and only a look at the
    // values themselves can reject it.
    ASSERT_TRUE(app_lib::develop::cache::write(app.cache_file(id), c.base, *c.working, good->analysis));
    app.ok("load_catalog");
    ASSERT_FALSE(app.resident(id));
    EXPECT_EQ(app.ok("ensure_developed", {{"id", id}})["developed"], true);
    const auto again = app_lib::develop::cache::read(app.cache_file(id));
    ASSERT_TRUE(again) << again.error();
    // Getting the old base back shows that the scan was developed again and its result stored. The
    // next case then overwrites that good file.
    EXPECT_EQ(again->base, good->base);
    EXPECT_EQ(again->working.width, good->working.width);
    auto map = app.session().images.lock();
    // A NaN or infinite base let through would reach Dmax, which is measured against it.
    EXPECT_TRUE(std::isfinite(map->at(id).developed->measured.d_max));
  }
}

TEST_F(DevelopFlow, UndecodableFilesImportWithThePlaceholder) {
  DevelopApp app(home.path());
  const auto corrupt = home.path() / "broken.tif";
  // It starts like a little-endian TIFF, so the extension and first bytes fit and the decoder
  // fails further on. The text is 21 bytes long, the size expected below.
  std::ofstream(corrupt, std::ios::binary) << "II*-not really a tiff";
  const auto heic = home.path() / "photos" / "x.heic";
  std::filesystem::create_directories(heic.parent_path());
  std::ofstream(heic, std::ios::binary) << std::string(1000, 'h');
  for (const auto& [path, name, size] : {std::tuple{corrupt, "broken.tif", 21}, std::tuple{heic, "x.heic", 1000}}) {
    SCOPED_TRACE(name);
    const J e = app.ok("import_image", {{"path", path.string()}});
    // A file that cannot be decoded is still imported, with its name and size; only the picture,
    // the frame and the dimensions are missing.
    EXPECT_EQ(e["thumbnail"], PLACEHOLDER);
    EXPECT_EQ(std::string(PLACEHOLDER).size(), 118U);
    EXPECT_EQ(e["file_name"], name);
    EXPECT_EQ(e["auto_crop"], nullptr);
    EXPECT_EQ(e["metadata"]["file_size"], size);
    EXPECT_EQ(e["metadata"]["width"], 0);
    // Developing it fails with the decoder's own text.
    const auto d = app.call("develop_image", {{"id", e["id"]}});
    EXPECT_FALSE(d.ok());
  }
  // The extension is none of TIFF, JPEG or PNG, so the develop answers with the RAW sentence
  // without trying another decoder.
  const auto raw = app.call("develop_image", {{"id", app.ok("import_image", {{"path", heic.string()}})["id"]}});
  EXPECT_EQ(raw.text,
            "raw decode error: Camera RAW files aren't supported in Vantrel. Scan to TIFF (or export a TIFF) and open "
            "that instead.");
}

}  // namespace

namespace {

// The develop's measurements are those of each step run alone on its working
// image: the base from its rebate, the Dmax inside the frame found on the
// image's own 320-pixel copy, and the balance against that base.
TEST_F(DevelopFlow, TheDevelopMeasuresAsEachStepAlone) {
  namespace dev = app_lib::develop;
  struct Case {
    const char* name;
    develop_test::Image img;
  };
  // A negative with a rebate, a positive and a plain grey frame, so that the steps are compared on
  // different kinds of scan.
  for (const Case& c : {Case{"negative.tif", develop_test::negative_scan(1200, 800)},
                        Case{"slide.tif", develop_test::slide_scan(900, 600)},
                        Case{"grey.tif", develop_test::grey_scan(400, 300)}}) {
    SCOPED_TRACE(c.name);
    const auto path = scan(c.name, c.img).string();
    // No decode cache is passed here or to decode_working below, so both read the file for
    // themselves and neither can lean on the other's result.
    const auto computed = dev::develop_compute(path, nullptr);
    ASSERT_TRUE(computed) << computed.error();
    const auto reduced = dev::decode_working(path, dev::WORKING_EDGE, nullptr);
    ASSERT_TRUE(reduced) << reduced.error();
    const film_core::image::Image& working = reduced->working;
    const auto rebate = film_core::calibrate::detect_rebate_base(working);
    // The order matters: the rebate gives the base, and Dmax and balance are then measured against
    // that base. A different base would change both.
    const auto base = dev::develop_base(working, rebate);
    // Exact equality again: the develop may combine the steps, but not change a single bit of
    // their results.
    EXPECT_EQ(computed->base, base);
    EXPECT_EQ(computed->measured.base_confidence, rebate.score);
    EXPECT_EQ(computed->measured.positive, film_core::classify::classify_positive(working).positive);
    EXPECT_EQ(computed->measured.d_max, dev::develop_dmax(working, base));
    EXPECT_EQ(computed->measured.balance, film_core::calibrate::sample_channel_balance(working, base));
  }
}

}  // namespace
