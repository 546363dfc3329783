// The frame develop on synthetic scans: the files it writes (read back by
// libtiff, libjpeg and exiftool), the sidecar's form, the automatic look
// against the develop session's own analyses, dust, black-and-white film,
// orientation and a scan that changes while it is converted.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <nlohmann/json.hpp>

#include "develop/develop_fixture.hpp"
#include "film_core/decode.hpp"
#include "film_core/dust.hpp"
#include "roll/develop.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "roll/produce.hpp"
#include "roll/records.hpp"
#include "roll_fixture.hpp"
#include "jpeg_read.hpp"
#include "record/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = app_lib::util;
using namespace app_lib::roll;
using J = nlohmann::ordered_json;
using roll_test::open_roll;
using roll_test::put_scan;
using roll_test::read_text;

// Parsed as ordered JSON, so the keys keep the order they have in the file and tests can check it.
// Text that is not JSON makes the parse throw, which fails the calling test.
J sidecar_of(const Roll& roll, std::uint32_t frame) { return J::parse(read_text(roll.sidecar(frame))); }

// What the tests need to know of a written TIFF, filled in by read_tiff through libtiff rather
// than the roll code, so a photo counts as good only if an independent reader accepts it.
struct TiffInfo {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint16_t bits = 0;
  std::uint16_t spp = 0;
  bool icc = false;
  // Samples of the row at half the height, interleaved by pixel: with three samples, pixel k
  // begins at index 3k. The values make sense only for 16-bit files, as the bytes are taken in
  // pairs.
  std::vector<std::uint16_t> row0;
};

// Returns nullopt both when the file does not open and when one of its rows fails to decode, so a
// value also means that the whole picture could be read.
std::optional<TiffInfo> read_tiff(const fs::path& p) {
  // The handler belongs to the whole process, not to this file handle, so warnings stay off after
  // this call; errors are still printed.
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(p.c_str(), "r");
  if (t == nullptr) {
    return std::nullopt;
  }
  TiffInfo i;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &i.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &i.h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &i.bits);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &i.spp);
  std::uint32_t len = 0;
  void* icc = nullptr;
  // The profile bytes belong to the open handle and end with TIFFClose, so only the fact that a
  // profile of non-zero length exists is kept.
  i.icc = TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &icc) == 1 && len > 0;
  std::vector<std::uint8_t> line(TIFFScanlineSize(t));
  bool ok = true;
  // All rows are read in order although one is kept, since a damaged strip anywhere in the picture
  // has to make the result empty. The first failure ends the loop.
  for (std::uint32_t y = 0; y < i.h && ok; ++y) {
    ok = TIFFReadScanline(t, line.data(), y, 0) == 1;
    // The middle row lies in the picture rather than at its edge: with 200 rows it is row 100.
    // libtiff hands samples over in the machine's byte order, so the bytes can be copied straight
    // into 16-bit values.
    if (y == i.h / 2) {
      i.row0.resize(line.size() / 2);
      std::memcpy(i.row0.data(), line.data(), line.size());
    }
  }
  TIFFClose(t);
  return ok ? std::optional(i) : std::nullopt;
}

// Goes through read_text and turns its chars into the unsigned bytes that the JPEG decoder takes.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const std::string s = read_text(p);
  return {s.begin(), s.end()};
}

TEST(RenderFrame, WritesPhotosAndSidecarThatReadersAccept) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  // Developing without edits is what the key list below relies on: neither "edits" nor "edited"
  // may appear in this sidecar.
  auto r = develop_frame(roll, 1, Source{RecoveredSource{}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->photo_tiff, roll.photo_tiff(1));
  EXPECT_EQ(r->photo_jpeg, roll.photo_jpeg(1));
  EXPECT_EQ(r->sidecar, roll.sidecar(1));

  const auto tiff = read_tiff(roll.photo_tiff(1));
  ASSERT_TRUE(tiff);
  EXPECT_EQ(tiff->bits, 16);
  EXPECT_EQ(tiff->spp, 3);
  EXPECT_TRUE(tiff->icc);
  EXPECT_EQ(tiff->w, r->width);
  EXPECT_EQ(tiff->h, r->height);
  const auto jpeg = test_support::decode_jpeg(bytes_of(roll.photo_jpeg(1)));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, r->width);
  EXPECT_EQ(jpeg->height, r->height);
  const auto preview = test_support::decode_jpeg(r->preview_jpeg);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width, r->width);  // smaller than 2048: kept
  auto tags = roll_test::exiftool_tags(roll.photo_jpeg(1));
  EXPECT_EQ(tags["ICC_Profile:ProfileDescription"], "sRGB");
  EXPECT_EQ(tags["JFIF:XResolution"], "300");
  auto ttags = roll_test::exiftool_tags(roll.photo_tiff(1));
  EXPECT_EQ(ttags["IFD0:BitsPerSample"], "16 16 16");
  EXPECT_EQ(ttags["ICC_Profile:ProfileDescription"], "sRGB");

  // The sidecar: keys in order, what is absent left out, no final newline.
  const std::string text = read_text(roll.sidecar(1));
  EXPECT_NE(text.back(), '\n');
  const J sc = J::parse(text);
  // Collected in file order and compared as a list, so a missing key, an extra key and two swapped
  // keys all fail.
  std::vector<std::string> keys;
  for (const auto& [k, v] : sc.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"frame", "created", "app", "app_version", "source", "original_scan",
                                            "photos", "photo_size", "conversion", "convert_seconds"}));
  EXPECT_EQ(sc["frame"], 1);
  EXPECT_EQ(sc["app"], "Vantrel");
  EXPECT_EQ(sc["app_version"], "1.0.0");
  // A UTC time to the second such as 2024-01-01T00:00:00Z has 10 + 1 + 8 + 1 = 20 characters; the
  // value itself depends on the clock.
  EXPECT_EQ(sc["created"].get<std::string>().size(), 20U);
  EXPECT_EQ(sc["original_scan"]["file"], "Original Scans/frame-001-scan.tif");
  // Hashed again from the file on disk, so the sidecar has to describe the scan as it is stored
  // now.
  EXPECT_EQ(sc["original_scan"]["sha256"], sha256_file(roll.new_original(1, "tif")).value());
  EXPECT_EQ(sc["photos"], J::parse(R"(["Photos/frame-001.tif", "Photos/frame-001.jpg"])"));
  EXPECT_EQ(sc["photo_size"], J::array({r->width, r->height}));
  std::vector<std::string> ckeys;
  for (const auto& [k, v] : sc["conversion"].items()) {
    ckeys.push_back(k);
  }
  EXPECT_EQ(ckeys, (std::vector<std::string>{"engine", "film", "film_detected", "dust_spots", "positive_input", "crop",
                                             "film_base", "d_max", "channel_balance", "settings"}));
  EXPECT_EQ(sc["conversion"]["engine"], "film-core Cineon density, automatic settings");
  EXPECT_EQ(sc["conversion"]["film"], "color");
  EXPECT_EQ(sc["conversion"]["film_detected"], true);
  EXPECT_EQ(sc["conversion"]["dust_spots"], 0);
  EXPECT_EQ(sc["conversion"]["positive_input"], false);
  EXPECT_EQ(sc["conversion"]["settings"]["mode"], "d");
  // Searched in the raw text because parsing would hide the layout: two spaces for each level and
  // one member to a line.
  EXPECT_NE(text.find("\n  \"source\": {\n    \"kind\": \"recovered\"\n  },\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"settings\": {\n      \"mode\": \"d\",\n"), std::string::npos);
  // A sidecar without "edits" has to read back as the default edits, not as an error.
  EXPECT_EQ(frame_edits(roll, 1), FrameEdits{});
  EXPECT_FALSE(frame_is_bw(roll, 1));
  // The helper's empty result and the sidecar's null crop both mean that no automatic crop was
  // found, so they must agree whichever way this scan comes out.
  EXPECT_EQ(frame_auto_crop(roll, 1).has_value(), !sc["conversion"]["crop"].is_null());

  // A first develop never replaces: a second one is refused up front.
  EXPECT_EQ(develop_frame(roll, 1, Source{RecoveredSource{}}).error(),
            roll.photo_tiff(1).string() + " already exists; refusing to overwrite");
}

TEST(RenderFrame, AutomaticLookEqualsTheDevelopSessionsLook) {
  test_support::TempDir home;
  develop_test::DevelopApp app(home.path());
  const Roll roll = open_roll(home.path() / "roll");
  const fs::path scan = put_scan(roll, 1, develop_test::negative_scan(600, 400));
  ASSERT_TRUE(develop_frame(roll, 1, Source{RecoveredSource{}}));
  const J conv = sidecar_of(roll, 1)["conversion"];
  const J seeded = conv["settings"];

  // The session opens the same scan file that the roll has developed, so both sides analyse the
  // same pixels.
  const std::string id = app.ok("import_image", {{"path", scan.string()}})["id"];
  app.ok("develop_image", {{"id", id}});
  // The session's analyses, run in the order of the automatic look, on the
  // same film frame.
  nlohmann::json params = nlohmann::json::parse(app_lib::record::to_text(app_lib::develop::default_invert_params()));
  params["positive"] = false;
  nlohmann::json args = {{"id", id}, {"params", params}};
  // A null crop means the automatic look used no crop. The key is then left out of the request
  // instead of being sent as null.
  if (!conv["crop"].is_null()) {
    args["crop"] = conv["crop"];
  }
  // args holds a copy of params, so each analysis sees earlier results only after params has been
  // assigned into args again. Here temp and tint are measured with all that has been set so far
  // and replace the former pair.
  auto as_shot = [&] {
    args["params"] = params;
    const J wb = app.ok("as_shot_wb", args);
    params["temp"] = wb["temp"];
    params["tint"] = wb["tint"];
  };
  // The order matters because each result is an input of the next: white balance, then brightness
  // under that balance, then white balance again at the new exposure, then the three zones. The
  // neutral tint comes last and overwrites the tint that as_shot left.
  as_shot();
  args["params"] = params;
  params["exposure"] = app.ok("auto_brightness", args)["exposure"];
  as_shot();
  args["params"] = params;
  const J zones = app.ok("per_zone_wb", args);
  params["pz_sh"] = zones["sh"];
  params["pz_mid"] = zones["mid"];
  params["pz_hi"] = zones["hi"];
  args["params"] = params;
  params["tint"] = app.ok("neutral_tint", args);

  // Compared one by one as printed text first, so a failure names the setting that differs. The
  // comparison after the loop then covers the whole set, without regard to key order.
  for (const char* key : {"temp", "tint", "exposure", "pz_sh", "pz_mid", "pz_hi", "positive"}) {
    EXPECT_EQ(J(params[key]).dump(), seeded[key].dump()) << key;
  }
  EXPECT_EQ(nlohmann::json::parse(seeded.dump()), params);
}

// The infrared pass counts the 8-connected regions of pixels the healing
// changed: here counted against a copy of the whole scan healed apart, on a
// scan with several separate specks, one of them on the border.
TEST(RenderFrame, InfraredDustSpotsAreTheRegionsTheHealingChanged) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  develop_test::Image scan = develop_test::negative_scan(240, 160);
  // Each entry is x, y and a reach r, giving a square of 2r + 1 pixels a side, so r = 0 is a
  // single pixel. Squares are clipped at the picture's edge: {0, 159, 1} covers x 0 to 1 and y 158
  // to 159, four pixels.
  for (const auto& [x, y, r] : std::vector<std::array<std::size_t, 3>>{{30, 40, 2}, {31, 120, 1}, {200, 20, 3},
                                                                        {120, 80, 0}, {0, 159, 1}, {239, 70, 2}}) {
    // The coordinates are unsigned, so y - r is taken only when y is greater than r; otherwise it
    // could wrap to a huge number and the speck would never be drawn.
    for (std::size_t j = y > r ? y - r : 0; j <= std::min<std::size_t>(y + r, 159); ++j) {
      for (std::size_t i = x > r ? x - r : 0; i <= std::min<std::size_t>(x + r, 239); ++i) {
        (*scan.ir)[j * 240 + i] = 0.05F;
      }
    }
  }
  put_scan(roll, 1, scan);
  FrameEdits dust;
  dust.dust = true;
  ASSERT_TRUE(render_frame(roll, 1, Source{RecoveredSource{}}, dust, "c", std::nullopt, place_new()));

  // Starts from the stored file and not from the scan in memory, so the healing here works on
  // decoded pixels as the develop does.
  const auto decoded = film_core::decode::decode_tiff(roll.original_scan(1));
  ASSERT_TRUE(decoded);
  develop_test::Image healed = decoded->clone();
  const auto mask = film_core::dust::ir_defect_mask(healed.width, healed.height, *decoded->ir, 50.0F);
  film_core::dust::inpaint_masked(healed, mask, 3);
  const std::size_t w = healed.width;
  const std::size_t h = healed.height;
  // 0 is an unchanged pixel, 1 a changed pixel not yet assigned to a region, and 2 one already
  // counted.
  std::vector<std::uint8_t> changed(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    // The regions come from what the healing altered, not from the mask: a masked pixel whose
    // healed value equals the old one belongs to no region.
    changed[i] = healed.pixels[i] != decoded->pixels[i] ? 1 : 0;
  }
  int regions = 0;
  for (std::size_t start = 0; start < w * h; ++start) {
    if (changed[start] != 1) {
      continue;
    }
    ++regions;
    // Flood fill with its own stack. A pixel is set to 2 when it is pushed, not when it is popped,
    // so it is stacked once even if several neighbours reach it.
    std::vector<std::size_t> todo{start};
    changed[start] = 2;
    while (!todo.empty()) {
      const std::size_t i = todo.back();
      todo.pop_back();
      for (std::ptrdiff_t dy = -1; dy <= 1; ++dy) {
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          // Signed arithmetic lets a neighbour fall to -1 and be rejected by the bounds test.
          // Working on x and y separately also keeps the last pixel of one row from touching the
          // first of the next.
          const auto x = static_cast<std::ptrdiff_t>(i % w) + dx;
          const auto y = static_cast<std::ptrdiff_t>(i / w) + dy;
          if (x >= 0 && y >= 0 && x < static_cast<std::ptrdiff_t>(w) && y < static_cast<std::ptrdiff_t>(h) &&
              changed[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] == 1) {
            changed[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 2;
            todo.push_back(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x));
          }
        }
      }
    }
  }
  // Keeps the comparison below from passing trivially with few or no regions on both sides. Six
  // specks were drawn.
  EXPECT_GE(regions, 5);
  EXPECT_EQ(sidecar_of(roll, 1)["conversion"]["dust_spots"].get<int>(), regions);
}

TEST(RenderFrame, DustFilmKindAndOrientation) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  // Dust on with an infrared plane: the infrared pass.
  put_scan(roll, 1, roll_test::small_negative());
  FrameEdits dust;
  dust.dust = true;
  auto a = render_frame(roll, 1, Source{RecoveredSource{}}, dust, "2024-01-01T00:00:00Z", std::nullopt, place_new());
  ASSERT_TRUE(a) << a.error();
  J sc = sidecar_of(roll, 1);
  EXPECT_EQ(sc["conversion"]["dust_method"], "infrared");
  EXPECT_GT(sc["conversion"]["dust_spots"].get<int>(), 0);
  // Only the dust setting differs from the defaults, yet the turn, flip and crop are written as
  // well, while film and sliders at their defaults are left out.
  EXPECT_EQ(sc["edits"], J::parse(R"({"rot90": 0, "flip_h": false, "crop": null, "dust": true})"));
  EXPECT_EQ(sc["created"], "2024-01-01T00:00:00Z");

  // Forced black-and-white with dust: the speck finder, equal channels, no
  // detection, not positive.
  put_scan(roll, 2, roll_test::small_negative());
  // The scan is a colour negative, so a black-and-white result can come only from the forced film
  // kind; film_detected is false for the same reason.
  FrameEdits bw;
  bw.film = Film::Bw;
  bw.dust = true;
  bw.rot90 = 1;
  // The created and edited texts are given by the caller and stored as they stand, which is why
  // short markers will do here.
  auto b = render_frame(roll, 2, Source{RecoveredSource{}}, bw, "c", std::string("e"), place_new());
  ASSERT_TRUE(b) << b.error();
  sc = sidecar_of(roll, 2);
  EXPECT_EQ(sc["conversion"]["dust_method"], "found in the picture");
  EXPECT_EQ(sc["conversion"]["film"], "bw");
  EXPECT_EQ(sc["conversion"]["film_detected"], false);
  EXPECT_EQ(sc["conversion"]["positive_input"], false);
  EXPECT_EQ(sc["edited"], "e");
  EXPECT_TRUE(frame_is_bw(roll, 2));
  // A quarter turn makes the landscape scan portrait.
  EXPECT_GT(b->height, b->width);
  EXPECT_EQ(sc["photo_size"], J::array({b->width, b->height}));
  const auto t = read_tiff(roll.photo_tiff(2));
  ASSERT_TRUE(t);
  // Steps through the middle row one pixel at a time. Writing the bound as x + 2 < size avoids
  // subtracting from an unsigned size, which would wrap for an empty row.
  for (std::size_t x = 0; x + 2 < t->row0.size(); x += 3) {
    ASSERT_EQ(t->row0[x], t->row0[x + 1]);
    ASSERT_EQ(t->row0[x], t->row0[x + 2]);
  }
  // A user crop of the left half.
  put_scan(roll, 3, roll_test::small_negative());
  FrameEdits cropped;
  // The crop is given in fractions of the picture, not in pixels.
  cropped.crop = std::array<float, 4>{0.0F, 0.0F, 0.5F, 1.0F};
  auto c = render_frame(roll, 3, Source{RecoveredSource{}}, cropped, "c", std::nullopt, place_new());
  ASSERT_TRUE(c);
  // Dividing by 2.0 keeps the half of an odd width: 301 gives 150.5, and the tolerance of one
  // pixel then accepts 150 as well as 151.
  EXPECT_NEAR(static_cast<double>(c->width), a->width / 2.0, 1.0);
  EXPECT_EQ(c->height, a->height);
}

TEST(RenderFrame, SlidersMoveTheLook) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  // Both frames get the same scan, so their automatic settings agree and any difference between
  // the sidecars comes from the sliders.
  put_scan(roll, 2, roll_test::small_negative());
  ASSERT_TRUE(render_frame(roll, 1, Source{RecoveredSource{}}, {}, "c", std::nullopt, place_new()));
  FrameEdits e;
  e.light = 100;
  e.warmth = 100;
  e.contrast = 100;
  ASSERT_TRUE(render_frame(roll, 2, Source{RecoveredSource{}}, e, "c", std::nullopt, place_new()));
  const J s1 = sidecar_of(roll, 1)["conversion"]["settings"];
  const J s2 = sidecar_of(roll, 2)["conversion"]["settings"];
  // Full light adds 1.25 to the automatic exposure, held within -5 to 5: an automatic 4.2 would
  // end at 5.0 and not at 5.45.
  EXPECT_NEAR(s2["exposure"].get<double>(), std::clamp(s1["exposure"].get<double>() + 1.25, -5.0, 5.0), 1e-5);
  // Warmth moves in mired, a million divided by the temperature, and full warmth takes off 50.
  // From 5000 that is 200 - 50 = 150 mired, or about 6667, which is then held within 2000 to
  // 25000.
  const double mired = 1e6 / s1["temp"].get<double>() - 50.0;
  EXPECT_NEAR(s2["temp"].get<double>(), std::clamp(1e6 / mired, 2000.0, 25000.0), 0.05);
  EXPECT_NEAR(s2["contrast"].get<double>(), s1["contrast"].get<double>() + 45.0, 1e-4);
}

TEST(RenderFrame, AScanChangedWhileConvertingGetsNoSidecar) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  const fs::path scan = put_scan(roll, 1, roll_test::small_negative());
  // The hook is called at the steps of durable file writing, and returning 0 lets the step go on.
  // Appending a byte to the scan just as the JPEG is created places the change after the
  // conversion has begun and before the sidecar is written.
  util::set_fault_hook([&](util::Step s, const fs::path& p) {
    if (s == util::Step::create && p == roll.photo_jpeg(1)) {
      std::ofstream(scan, std::ios::app) << "x";
    }
    return 0;
  });
  auto r = develop_frame(roll, 1, Source{RecoveredSource{}});
  // The hook is global and holds references to locals of this test, so it has to be cleared before
  // they go out of scope.
  util::set_fault_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), scan.string() + " changed while converting");
  // The finished photos stay, but without a sidecar the frame still counts as unfinished.
  EXPECT_TRUE(fs::exists(roll.photo_tiff(1)));
  EXPECT_TRUE(fs::exists(roll.photo_jpeg(1)));
  EXPECT_FALSE(fs::exists(roll.sidecar(1)));
  EXPECT_EQ(unfinished_frames(roll).value(), (std::vector<std::uint32_t>{1}));
  // A missing scan: the fingerprint's error, nothing written.
  auto missing = develop_frame(roll, 2, Source{RecoveredSource{}});
  EXPECT_EQ(missing.error(), roll.new_original(2, "tif").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(roll.photo_tiff(2)));
}

}  // namespace
