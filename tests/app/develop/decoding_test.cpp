// The decoding front door: dispatch by extension, linearisation of
// display-encoded TIFF positives, the reduction of a scan straight from its
// samples, the one-entry decode cache, and the import work on files the
// decoders refuse.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "develop/decoding.hpp"
#include "encode/encode.hpp"
#include "geometry/convert.hpp"
#include "film_core/autocrop.hpp"
#include "film_core/classify.hpp"
#include "film_core/decode.hpp"
#include "scans.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace {

using develop_test::Image;

const std::string kRawSentence =
    "raw decode error: Camera RAW files aren't supported in Vantrel. Scan to TIFF (or export a TIFF) and open that "
    "instead.";

class Decoding : public ::testing::Test {
 protected:
  std::string tiff(const std::string& name, const Image& img) {
    const auto p = dir.path() / name;
    EXPECT_TRUE(develop_test::write_tiff16(p, img));
    return p.string();
  }
  test_support::TempDir dir;
};

TEST_F(Decoding, ExtensionPicksTheDecoder) {
  const Image img = develop_test::grey_scan(16, 8);
  for (const char* name : {"scan.TIF", "scan.TIFF", "frame.dng", "Frame.DnG", ".tif", "noext", "frame.nef"}) {
    tiff(name, img);
  }
  {
    auto png = app_lib::encode::write_png(img, dir.path() / "a.PNG", 8);
    ASSERT_TRUE(png);
    std::filesystem::copy_file(dir.path() / "a.PNG", dir.path() / "tiff-named.tif");
  }
  struct Case {
    const char* name;
    bool ok;
    bool is_tiff;
  };
  for (const Case& c : {Case{"scan.TIF", true, true}, {"scan.TIFF", true, true}, {"a.PNG", true, false},
                        {"frame.dng", true, false}, {"Frame.DnG", true, false}, {".tif", false, false},
                        {"noext", false, false}, {"frame.nef", false, false}, {"tiff-named.tif", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    auto any = app_lib::develop::decode_any(path);
    auto scan = app_lib::develop::decode_scan_unchecked(path);
    EXPECT_EQ(any.has_value(), c.ok);
    EXPECT_EQ(scan.has_value(), c.ok);
    if (scan) {
      EXPECT_EQ(scan->tiff, c.is_tiff);
      EXPECT_EQ(scan->image.width, 16U);
    }
  }
  // Everything without a TIFF, JPEG or PNG extension goes the RAW way.
  EXPECT_EQ(app_lib::develop::decode_any((dir.path() / ".tif").string()).error(), kRawSentence);
  EXPECT_EQ(app_lib::develop::decode_any((dir.path() / "frame.nef").string()).error(), kRawSentence);
  // No second decoder is tried.
  EXPECT_EQ(app_lib::develop::decode_any((dir.path() / "tiff-named.tif").string()).error(),
            film_core::decode::decode_tiff(dir.path() / "tiff-named.tif").error().to_string());
}

TEST_F(Decoding, DisplayEncodedTiffPositivesAreLinearised) {
  const auto slide = tiff("slide.tif", develop_test::slide_scan(300, 200));
  // Mostly dark but still contrasty: a positive that looks linear.
  Image dark_slide = develop_test::slide_scan(300, 200);
  for (auto& px : dark_slide.pixels) {
    for (float& v : px) {
      v = v * v * v;
    }
  }
  const auto dark = tiff("dark.tif", dark_slide);
  const auto neg = tiff("neg.tif", develop_test::negative_scan(300, 200));

  const Image raw = *film_core::decode::decode_tiff(slide);
  ASSERT_TRUE(film_core::classify::classify_positive(raw).positive);
  ASSERT_TRUE(film_core::decode::looks_display_encoded(raw));
  const Image lin = *app_lib::develop::decode_any(slide);
  for (std::size_t i : {std::size_t{0}, raw.pixels.size() / 2, raw.pixels.size() - 7}) {
    for (int c = 0; c < 3; ++c) {
      const float v = raw.pixels[i][c];
      const float want = v <= 0.04045F ? v / 12.92F : std::pow((v + 0.055F) / 1.055F, 2.4F);
      EXPECT_EQ(lin.pixels[i][c], want);
    }
  }
  // 0.5 of the sRGB curve is about 0.214 linear.
  EXPECT_NEAR(std::pow((0.5F + 0.055F) / 1.055F, 2.4F), 0.214F, 1e-3F);

  for (const std::string& p : {dark, neg}) {
    SCOPED_TRACE(p);
    const Image as_decoded = *film_core::decode::decode_tiff(p);
    const Image got = *app_lib::develop::decode_any(p);
    ASSERT_EQ(got.pixels.size(), as_decoded.pixels.size());
    EXPECT_EQ(std::memcmp(got.pixels.data(), as_decoded.pixels.data(), got.pixels.size() * 12), 0);
    EXPECT_EQ(got.has_ir(), as_decoded.has_ir());
  }
  ASSERT_TRUE(film_core::classify::classify_positive(*film_core::decode::decode_tiff(dark)).positive);
  ASSERT_FALSE(film_core::decode::looks_display_encoded(*film_core::decode::decode_tiff(dark)));
  // The scan path never linearises.
  const auto unchecked = app_lib::develop::decode_scan_unchecked(slide);
  EXPECT_EQ(std::memcmp(unchecked->image.pixels.data(), raw.pixels.data(), raw.pixels.size() * 12), 0);
}

// An 8-bit RGB(A) scanner TIFF, or a Deflate-compressed 16-bit one in
// strips of 16 rows (inflated on several threads, rows in any order).
bool write_tiff_variant(const std::filesystem::path& path, const Image& img, bool eight_bit) {
  develop_test::TiffLayout layout;
  layout.bits = eight_bit ? 8 : 16;
  layout.compression = eight_bit ? COMPRESSION_NONE : COMPRESSION_ADOBE_DEFLATE;
  layout.rows_per_strip = 16;
  layout.mode = "w";
  return develop_test::write_tiff(path, img, layout);
}

void expect_same_image(const Image& got, const Image& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_EQ(got.pixels.size(), want.pixels.size());
  EXPECT_EQ(std::memcmp(got.pixels.data(), want.pixels.data(), got.pixels.size() * sizeof(got.pixels[0])), 0);
  ASSERT_EQ(got.has_ir(), want.has_ir());
  if (got.ir) {
    ASSERT_EQ(got.ir->size(), want.ir->size());
    EXPECT_EQ(std::memcmp(got.ir->data(), want.ir->data(), got.ir->size() * sizeof(float)), 0);
  }
}

// The develop reduces a scanner TIFF from its samples, colour and infrared
// in one pass, without the full-size image: every bit must be that of the
// proxies of the decoded image, for each sample depth and layout, a scan
// already small enough, and the positive that is linearised first. The
// measurements read from the samples must be those of the decoded image.
TEST_F(Decoding, ReducedScanIsTheProxyOfTheDecode) {
  Image no_ir = develop_test::negative_scan(2700, 300);
  no_ir.ir.reset();
  const std::vector<std::string> files = {
      tiff("wide.tif", develop_test::negative_scan(2700, 300)),
      tiff("wide-rgb.tif", no_ir),
      tiff("small.tif", develop_test::negative_scan(600, 400)),
      tiff("tall.TIFF", develop_test::negative_scan(97, 2900)),
      tiff("slide.tif", develop_test::slide_scan(2600, 260)),
  };
  std::vector<std::string> all = files;
  for (const bool eight : {true, false}) {
    for (const bool ir : {true, false}) {
      Image img = develop_test::negative_scan(2650, 240);
      if (!ir) {
        img.ir.reset();
      }
      const auto p = dir.path() / (std::string(eight ? "eight" : "deflate") + (ir ? "-ir" : "") + ".tif");
      ASSERT_TRUE(write_tiff_variant(p, img, eight));
      all.push_back(p.string());
    }
  }
  // Grey scans, 8 and 16 bits: reduced from one channel of samples.
  for (const std::uint16_t bits : {8, 16}) {
    develop_test::TiffLayout layout;
    layout.bits = bits;
    layout.compression = COMPRESSION_ADOBE_DEFLATE;
    layout.rows_per_strip = 16;
    layout.grey = true;
    const auto p = dir.path() / fmt::format("grey{}.tif", bits);
    ASSERT_TRUE(develop_test::write_tiff(p, develop_test::negative_scan(2650, 240), layout));
    all.push_back(p.string());
  }
  {
    ASSERT_TRUE(app_lib::encode::write_png(develop_test::slide_scan(2600, 200), dir.path() / "slide.png", 8));
    all.push_back((dir.path() / "slide.png").string());
  }
  // The slide is the one that must be linearised.
  ASSERT_TRUE(film_core::decode::looks_display_encoded(*film_core::decode::decode_tiff(files[4])));
  const auto samples = film_core::decode::decode_tiff_samples(files[4]);
  ASSERT_TRUE(samples);
  EXPECT_TRUE(film_core::classify::classify_positive(*samples).positive);
  EXPECT_TRUE(film_core::decode::looks_display_encoded(*samples));

  for (const std::string& p : all) {
    SCOPED_TRACE(p);
    const auto decoded = app_lib::develop::decode_any(p);
    ASSERT_TRUE(decoded);
    const auto reduced = app_lib::develop::decode_working(p, 2560);
    ASSERT_TRUE(reduced) << reduced.error();
    EXPECT_EQ(reduced->width, decoded->width);
    EXPECT_EQ(reduced->height, decoded->height);
    expect_same_image(reduced->working, app_lib::geometry::convert::proxy(*decoded, 2560));
    expect_same_image(reduced->source.reduced(256), app_lib::geometry::convert::proxy(*decoded, 256));
    if (p.ends_with(".png")) {
      continue;
    }
    const auto tiff_samples = film_core::decode::decode_tiff_samples(p);
    ASSERT_TRUE(tiff_samples);
    const Image raw = *film_core::decode::decode_tiff(p);
    expect_same_image(tiff_samples->to_image(), raw);
    EXPECT_EQ(film_core::classify::classify_positive(*tiff_samples), film_core::classify::classify_positive(raw));
    // The colour spreads on the whole scan and inside a frame, with gains.
    for (const auto& area : {std::optional<film_core::autocrop::CropRect>{},
                             std::optional<film_core::autocrop::CropRect>{{0.05F, 0.1F, 0.8F, 0.75F}}}) {
      EXPECT_EQ(film_core::classify::spread_with_gains(*tiff_samples, area, {1.0F, 0.7F, 1.3F}),
                film_core::classify::spread_with_gains(raw, area, {1.0F, 0.7F, 1.3F}));
      EXPECT_EQ(film_core::classify::tint_free_spread(*tiff_samples, area),
                film_core::classify::tint_free_spread(raw, area));
    }
  }

  for (const char* name : {"missing.tif", "missing.png"}) {
    const std::string p = (dir.path() / name).string();
    const auto reduced = app_lib::develop::decode_working(p, 2560);
    ASSERT_FALSE(reduced);
    EXPECT_EQ(reduced.error(), app_lib::develop::decode_any(p).error());
  }
  std::ofstream(dir.path() / "broken.tif") << "II*\0not a tiff";
  const std::string broken = (dir.path() / "broken.tif").string();
  ASSERT_FALSE(app_lib::develop::decode_working(broken, 2560));
  EXPECT_EQ(app_lib::develop::decode_working(broken, 2560).error(), app_lib::develop::decode_any(broken).error());
}

TEST_F(Decoding, CachedDecodeIsSharedUntilTheFileChanges) {
  const auto a = tiff("a.tif", develop_test::grey_scan(20, 10));
  const auto b = tiff("b.tif", develop_test::grey_scan(30, 10));
  app_lib::develop::DecodeCacheSlot slot;

  const auto first = app_lib::develop::decode_cached(slot, a);
  ASSERT_TRUE(first);
  const auto again = app_lib::develop::decode_cached(slot, (dir.path() / "." / "a.tif").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());

  // A new modification time decodes again; the old reference stays valid.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  const auto changed = app_lib::develop::decode_cached(slot, a);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ((*first)->width, 20U);
  EXPECT_EQ((*slot.lock())->mtime_secs, 1'000'000'000);
  EXPECT_EQ((*slot.lock())->mtime_nanos, 5U);

  // Another file replaces the entry; a missing one fails and leaves it.
  const auto other = app_lib::develop::decode_cached(slot, b);
  ASSERT_TRUE(other);
  EXPECT_EQ((*slot.lock())->image.get(), other->get());
  const auto missing = app_lib::develop::decode_cached(slot, (dir.path() / "gone.tif").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("io error: ")) << missing.error();
  EXPECT_EQ((*slot.lock())->image.get(), other->get());
}

// The develop leaves what it decoded in the decode cache, and the export's
// read of the same unchanged file takes it from there: shown by a file whose
// bytes are replaced under the same modification time, which the cache still
// answers with the first decode. A negative scan stays as its samples until
// then; a linearised positive and a display file are kept as their image.
TEST_F(Decoding, TheDevelopsDecodeServesTheExport) {
  const std::string png = (dir.path() / "slide.png").string();
  ASSERT_TRUE(app_lib::encode::write_png(develop_test::slide_scan(300, 200), png, 8));
  Image rgb = develop_test::negative_scan(320, 200);
  rgb.ir.reset();
  const auto eight = dir.path() / "eight.tif";
  ASSERT_TRUE(write_tiff_variant(eight, develop_test::negative_scan(310, 190), true));
  struct Case {
    std::string path;
    bool as_samples;
  };
  const std::vector<Case> cases = {
      {tiff("neg.tif", develop_test::negative_scan(330, 210)), true},
      {tiff("rgb.tif", rgb), true},
      {eight.string(), true},
      {tiff("slide.tif", develop_test::slide_scan(300, 200)), false},
      {png, false},
  };
  const std::string other = tiff("other.tif", develop_test::grey_scan(40, 30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Image want = *app_lib::develop::decode_any(c.path);
    app_lib::develop::DecodeCacheSlot slot;
    ASSERT_TRUE(app_lib::develop::decode_cached(slot, other));
    ASSERT_TRUE(app_lib::develop::decode_working(c.path, 256, &slot));
    {
      auto entry = slot.lock();
      ASSERT_TRUE(entry->has_value());
      EXPECT_EQ((*entry)->path, c.path);
      EXPECT_EQ((*entry)->samples != nullptr, c.as_samples);
      EXPECT_EQ((*entry)->image == nullptr, c.as_samples);
    }
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    std::filesystem::copy_file(other, c.path, std::filesystem::copy_options::overwrite_existing);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0);

    const auto got = app_lib::develop::decode_cached(slot, c.path);
    ASSERT_TRUE(got) << got.error();
    expect_same_image(**got, want);
    const auto again = app_lib::develop::decode_cached(slot, c.path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), got->get());
    EXPECT_EQ((*slot.lock())->samples, nullptr);
  }
  // Without a slot, or for a file that fails, nothing is kept.
  app_lib::develop::DecodeCacheSlot slot;
  const auto first = app_lib::develop::decode_cached(slot, other);
  ASSERT_TRUE(first);
  ASSERT_FALSE(app_lib::develop::decode_working((dir.path() / "gone.tif").string(), 256, &slot));
  EXPECT_EQ((*slot.lock())->image.get(), first->get());
}

// The import leaves a scanner TIFF's samples in the decode cache, and the
// develop's reduction of the same unchanged file takes them from there
// instead of reading the file again: shown, as above, by bytes replaced
// under the same modification time. A positive that the decode linearises
// leaves no samples, and the slot keeps what it held.
TEST_F(Decoding, TheImportsDecodeServesTheDevelop) {
  const auto eight = dir.path() / "eight.tif";
  ASSERT_TRUE(write_tiff_variant(eight, develop_test::negative_scan(310, 190), true));
  struct Case {
    std::string path;
    bool kept;
  };
  const std::vector<Case> cases = {
      {tiff("neg.tif", develop_test::negative_scan(330, 210)), true},
      {eight.string(), true},
      {tiff("slide.tif", develop_test::slide_scan(300, 200)), false},
  };
  const std::string other = tiff("other.tif", develop_test::grey_scan(40, 30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto want = app_lib::develop::decode_working(c.path, 256);
    ASSERT_TRUE(want) << want.error();
    app_lib::develop::DecodeCacheSlot slot;
    const auto first = app_lib::develop::decode_cached(slot, other);
    ASSERT_TRUE(first);
    const auto imported = app_lib::develop::import_compute(c.path, &slot);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->thumbnail, app_lib::develop::import_compute(c.path)->thumbnail);
    if (!c.kept) {
      EXPECT_EQ((*slot.lock())->image.get(), first->get());
      continue;
    }
    EXPECT_EQ((*slot.lock())->path, c.path);
    ASSERT_NE((*slot.lock())->samples, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    std::filesystem::copy_file(other, c.path, std::filesystem::copy_options::overwrite_existing);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0);

    const auto got = app_lib::develop::decode_working(c.path, 256, &slot);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, want->width);
    EXPECT_EQ(got->height, want->height);
    expect_same_image(got->working, want->working);
    expect_same_image(got->source.reduced(64), want->source.reduced(64));
  }
}

TEST_F(Decoding, ImportWork) {
  const auto small = tiff("small.tif", develop_test::grey_scan(200, 100));
  const auto imported = app_lib::develop::import_compute(small);
  ASSERT_TRUE(imported);
  EXPECT_TRUE(imported->thumbnail.starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(imported->file_name, "small.tif");
  EXPECT_FALSE(imported->auto_crop);
  EXPECT_EQ(imported->metadata_json,
            R"({"camera":null,"lens":null,"iso":null,"shutter":null,"aperture":null,"width":0,"height":0,"file_size":)" +
                std::to_string(std::filesystem::file_size(small)) + R"(,"date":null,"note":null})");

  // A TIFF without an extension is still read as one at import.
  std::filesystem::copy_file(small, dir.path() / "plain");
  EXPECT_NE(app_lib::develop::import_compute((dir.path() / "plain").string())->thumbnail, app_lib::develop::PLACEHOLDER_THUMBNAIL);

  for (const auto& [path, name] : {std::pair{(dir.path() / "missing.tif").string(), std::string("missing.tif")},
                                   {(dir.path() / "sub" / "..").string(), std::string("image")}}) {
    SCOPED_TRACE(path);
    const auto r = app_lib::develop::import_compute(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->thumbnail, app_lib::develop::PLACEHOLDER_THUMBNAIL);
    EXPECT_EQ(r->file_name, name);
    EXPECT_EQ(r->metadata.file_size, 0U);
    EXPECT_FALSE(r->auto_crop);
  }
}

// The import's thumbnail and frame are those of the whole decode reduced to
// 320 pixels, byte for byte, for every layout a scanner writes (the import
// does not linearise a display-encoded positive, unlike the develop).
TEST_F(Decoding, ImportThumbnailIsTheFullDecodeReduced) {
  struct Case {
    const char* name;
    Image img;
    develop_test::TiffLayout layout;
  };
  std::vector<Case> cases;
  cases.push_back({"negative-ir.tif", develop_test::negative_scan(1200, 800), {}});
  Image rgb = develop_test::negative_scan(900, 1300);
  rgb.ir.reset();
  cases.push_back({"negative-rgb.TIFF", rgb, {.compression = COMPRESSION_ADOBE_DEFLATE, .rows_per_strip = 7}});
  cases.push_back({"slide-8bit.tif", develop_test::slide_scan(700, 500), {.bits = 8, .mode = "w"}});
  cases.push_back({"grey.tif", develop_test::slide_scan(640, 333), {.grey = true}});
  cases.push_back({"tiny.tif", develop_test::negative_scan(150, 90), {}});
  cases.push_back({"no-extension", develop_test::negative_scan(500, 700), {}});
  cases.push_back({"frame.dng", develop_test::slide_scan(420, 300), {}});
  bool framed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    ASSERT_TRUE(develop_test::write_tiff(path, c.img, c.layout));
    const auto decoded = film_core::decode::decode_tiff(path);
    ASSERT_TRUE(decoded);
    const Image small = app_lib::geometry::convert::proxy(*decoded, app_lib::develop::IMPORT_EDGE);
    const auto png = app_lib::encode::encode_png_rgb8(app_lib::encode::to_rgb8(small, true));
    ASSERT_TRUE(png);
    const auto imported = app_lib::develop::import_compute(path);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->thumbnail, "data:image/png;base64," + app_lib::util::base64::encode(*png));
    EXPECT_EQ(imported->auto_crop, film_core::autocrop::detect_film_frame_crop(small));
    framed = framed || imported->auto_crop.has_value();
  }
  EXPECT_TRUE(framed) << "no case exercises the frame detection";
}

}  // namespace
