/*
 * Writes small TIFF, DNG, PNG and JPEG files into a temporary folder, decodes them and compares
 * the result with the samples that went in. A TiffSpec describes a file; the fixtures write it,
 * and expect_decoded works out from the same spec what the decoder must return. Files that have to
 * fail are made either from a spec, from a hand-built header, or by changing bytes in a good file,
 * and their tests check the error kind and often the exact text. The last test needs no files and
 * checks the guess whether an image is display encoded.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "file_fixtures.hpp"
#include "film_core/decode.hpp"

namespace {

using film_core::decode::ColorKind;
using film_core::decode::ColorType;
using film_core::decode::decode_ldr;
using film_core::decode::decode_raw;
using film_core::decode::decode_tiff;
using film_core::decode::DecodeErrorKind;
using film_core::decode::looks_display_encoded;
using film_core::image::Image;
using fixtures::TiffSpec;

// The image a spec should decode to: RGB from the first three samples (a
// grey sample in all three, white-is-zero flipped), infrared from the
// fourth, each divided by the full scale.
void expect_decoded(const Image& img, const TiffSpec& s) {
  // Samples given in the spec win; otherwise the fixture's pattern is generated again, so the
  // expectation depends on the pattern being the same on each call.
  auto v = s.values.empty() ? fixtures::pattern(s) : s.values;
  const float scale = s.bits == 8 ? 255.0F : 65535.0F;
  const std::uint64_t full = s.bits == 8 ? 255 : 65535;
  for (std::uint64_t& x : v) {
    // Cuts a wider value down to the bit depth of the file before the flip, because full - x would
    // wrap around for an x above full.
    x &= full;
    if (s.photometric == PHOTOMETRIC_MINISWHITE) {
      x = full - x;
    }
  }
  // The size checks come before the pixel loop, which indexes v by the image's own pixel count. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(img.width, s.width);
  ASSERT_EQ(img.height, s.height);
  ASSERT_TRUE(img.consistent());
  ASSERT_EQ(img.has_ir(), s.samples == 4);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // The comparison is exact, so the decoder has to arrive at the same float as this single
      // division. A grey file has one sample per pixel, hence index i * 1 + 0 for all three
      // channels.
      ASSERT_EQ(img.pixels[i][c], static_cast<float>(v[i * s.samples + (s.samples == 1 ? 0 : c)]) / scale) << i;
    }
    if (s.samples == 4) {
      ASSERT_EQ((*img.ir)[i], static_cast<float>(v[i * 4 + 3]) / scale) << i;
    }
  }
}

struct Variant {
  // Serves as both the trace text and the file name, so names have to differ within a table and be
  // valid in a path.
  const char* name;
  TiffSpec spec;
};

TiffSpec spec_with(auto&& change) {
  TiffSpec s;
  // Neither 37 nor 11 is a multiple of the 16-pixel tile: three tiles cover 48 columns, of which
  // the last has 5 real ones, and one tile row has 11 real rows.
  s.width = 37;
  s.height = 11;
  change(s);
  return s;
}

TEST(DecodeTiff, LayoutsAndCodecs) {
  // Each row changes a few things from the default spec, so a failure points to the layout, byte
  // order, codec or grey handling that its name gives.
  const Variant variants[] = {
      {"rgb16 II", spec_with([](TiffSpec&) {})},
      {"rgb16 MM", spec_with([](TiffSpec& s) { s.big_endian = true; })},
      {"rgba16 infrared", spec_with([](TiffSpec& s) { s.samples = 4; })},
      {"rgb8", spec_with([](TiffSpec& s) { s.bits = 8; })},
      {"rgba8 MM", spec_with([](TiffSpec& s) { s.bits = 8; s.samples = 4; s.big_endian = true; })},
      {"bigtiff", spec_with([](TiffSpec& s) { s.bigtiff = true; s.samples = 4; })},
      {"bigtiff MM", spec_with([](TiffSpec& s) { s.bigtiff = true; s.big_endian = true; })},
      {"lzw", spec_with([](TiffSpec& s) { s.compression = COMPRESSION_LZW; })},
      {"deflate predictor", spec_with([](TiffSpec& s) { s.compression = COMPRESSION_ADOBE_DEFLATE; s.predictor = 2; })},
      {"packbits 8", spec_with([](TiffSpec& s) { s.bits = 8; s.compression = COMPRESSION_PACKBITS; })},
      {"one strip", spec_with([](TiffSpec& s) { s.rows_per_strip = 11; })},
      {"one row per strip", spec_with([](TiffSpec& s) { s.rows_per_strip = 1; })},
      {"gray16", spec_with([](TiffSpec& s) { s.samples = 1; s.photometric = PHOTOMETRIC_MINISBLACK; })},
      {"gray8 MM", spec_with([](TiffSpec& s) {
         s.samples = 1; s.bits = 8; s.photometric = PHOTOMETRIC_MINISBLACK; s.big_endian = true; })},
      {"gray16 deflate predictor", spec_with([](TiffSpec& s) {
         s.samples = 1; s.photometric = PHOTOMETRIC_MINISBLACK; s.compression = COMPRESSION_ADOBE_DEFLATE;
         s.predictor = 2; })},
      {"gray16 white is zero", spec_with([](TiffSpec& s) { s.samples = 1; s.photometric = PHOTOMETRIC_MINISWHITE; })},
      {"gray8 white is zero tiles", spec_with([](TiffSpec& s) {
         s.samples = 1; s.bits = 8; s.photometric = PHOTOMETRIC_MINISWHITE; s.tile = 16; })},
  };
  fixtures::TempDir dir;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const auto path = dir.file(std::string(v.name) + ".tif");
    fixtures::write_tiff(path, {v.spec});
    const auto img = decode_tiff(path);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(img.has_value()) << img.error().to_string();
    expect_decoded(*img, v.spec);
  }
}

// Tiles are clipped at the right and bottom edges; a tiled file gives the
// same image as the striped file of the same samples.
TEST(DecodeTiff, TiledFilesDecodeLikeTheirStripedTwins) {
  struct Tiled {
    const char* name;
    TiffSpec spec;
    // False for a codec that does not give back the written samples; such a row is compared with
    // its striped twin only.
    bool lossless = true;
  };
  const Tiled variants[] = {
      {"rgb16 edge tiles", spec_with([](TiffSpec& s) { s.tile = 16; })},
      {"rgba16 MM lzw 3x3 tiles", spec_with([](TiffSpec& s) {
         // With a height of 40 the 37 x 40 image needs three tiles each way, so one tile lies
         // fully inside and the others meet the right edge, the bottom edge or both where they are
         // last.
         s.height = 40; s.samples = 4; s.big_endian = true; s.compression = COMPRESSION_LZW; s.tile = 16; })},
      {"rgb8 deflate predictor", spec_with([](TiffSpec& s) {
         s.bits = 8; s.compression = COMPRESSION_ADOBE_DEFLATE; s.predictor = 2; s.tile = 16; })},
      {"rgba8 packbits bigtiff", spec_with([](TiffSpec& s) {
         s.bits = 8; s.samples = 4; s.compression = COMPRESSION_PACKBITS; s.bigtiff = true; s.tile = 32; })},
      {"one tile larger than the image", spec_with([](TiffSpec& s) { s.tile = 64; })},
      // Tiles and strips on the same 8 x 8 block grid: the same coded blocks.
      {"jpeg rgb8", spec_with([](TiffSpec& s) {
         s.width = 48; s.height = 32; s.bits = 8; s.compression = COMPRESSION_JPEG; s.rows_per_strip = 16;
         s.tile = 16; }), false},
  };
  fixtures::TempDir dir;
  for (const Tiled& v : variants) {
    SCOPED_TRACE(v.name);
    TiffSpec striped = v.spec;
    // The twin differs in nothing but the layout: a tile size of 0 makes the fixture write strips.
    striped.tile = 0;
    const auto tiled_path = dir.file(std::string(v.name) + " tiled.tif");
    const auto striped_path = dir.file(std::string(v.name) + " striped.tif");
    fixtures::write_tiff(tiled_path, {v.spec});
    fixtures::write_tiff(striped_path, {striped});
    TIFF* t = TIFFOpen(tiled_path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    // Confirms through libtiff that the fixture really wrote tiles. Without this the test could
    // compare two striped files and pass without reading a tile.
    const bool written_tiled = TIFFIsTiled(t) != 0;
    TIFFClose(t);
    ASSERT_TRUE(written_tiled);
    const auto tiled = decode_tiff(tiled_path);
    const auto twin = decode_tiff(striped_path);
    ASSERT_TRUE(tiled.has_value()) << tiled.error().to_string();
    ASSERT_TRUE(twin.has_value()) << twin.error().to_string();
    if (v.lossless) {
      expect_decoded(*tiled, v.spec);
    }
    ASSERT_EQ(tiled->width, twin->width);
    ASSERT_EQ(tiled->height, twin->height);
    EXPECT_TRUE(tiled->pixels == twin->pixels);
    EXPECT_EQ(tiled->ir, twin->ir);
  }
}

TEST(DecodeTiff, FullScaleAndFirstDirectoryOnly) {
  fixtures::TempDir dir;
  TiffSpec first;
  first.samples = 4;
  // The second directory differs from the first in width, depth and channel count, so any mix-up
  // of the two would show in the size, the scale or the infrared plane.
  TiffSpec second;
  second.width = 9;
  second.bits = 8;
  const auto path = dir.file("two.tif");
  fixtures::write_tiff(path, {first, second});
  const auto img = decode_tiff(path);
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  expect_decoded(*img, first);
  // The pattern starts with a pixel at full scale and one at zero; these have to come out as
  // exactly 1 and 0, with no rounding at either end.
  EXPECT_EQ(img->pixels[0], (film_core::image::Rgb{1.0F, 1.0F, 1.0F}));
  EXPECT_EQ((*img->ir)[0], 1.0F);
  EXPECT_EQ(img->pixels[1], (film_core::image::Rgb{0.0F, 0.0F, 0.0F}));
}

struct Refusal {
  const char* name;
  TiffSpec spec;
  DecodeErrorKind kind;
  const char* text;  // display text, or its beginning for reader errors
};

TEST(DecodeTiff, RefusedColourTypesAndLayouts) {
  // The rows fall into two groups. A colour type that can be named is refused with its name and
  // bit depth, while a layout that is refused otherwise gives a general TIFF error.
  const Refusal cases[] = {
      {"gray32 float", spec_with([](TiffSpec& s) {
         s.samples = 1; s.bits = 32; s.sample_format = SAMPLEFORMAT_IEEEFP; s.photometric = PHOTOMETRIC_MINISBLACK; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: Gray(32)"},
      {"graya16", spec_with([](TiffSpec& s) { s.samples = 2; s.photometric = PHOTOMETRIC_MINISBLACK; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: GrayA(16)"},
      {"float32", spec_with([](TiffSpec& s) { s.bits = 32; s.sample_format = SAMPLEFORMAT_IEEEFP; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: RGB(32)"},
      {"float64", spec_with([](TiffSpec& s) { s.bits = 64; s.sample_format = SAMPLEFORMAT_IEEEFP; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: RGB(64)"},
      {"signed16", spec_with([](TiffSpec& s) { s.sample_format = SAMPLEFORMAT_INT; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: RGB(16)"},
      {"palette8", spec_with([](TiffSpec& s) { s.samples = 1; s.bits = 8; s.photometric = PHOTOMETRIC_PALETTE; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: Palette(8)"},
      {"cmyk8", spec_with([](TiffSpec& s) { s.samples = 4; s.bits = 8; s.photometric = PHOTOMETRIC_SEPARATED; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: CMYK(8)"},
      {"ycbcr8", spec_with([](TiffSpec& s) { s.bits = 8; s.photometric = PHOTOMETRIC_YCBCR; }),
       DecodeErrorKind::UnsupportedColor, "unsupported color type: YCbCr(8)"},
      {"half float", spec_with([](TiffSpec& s) { s.sample_format = SAMPLEFORMAT_IEEEFP; }), DecodeErrorKind::Tiff,
       "tiff error: "},
      {"cfa", spec_with([](TiffSpec& s) { s.samples = 1; s.photometric = PHOTOMETRIC_CFA; }), DecodeErrorKind::Tiff,
       "tiff error: "},
      {"planar", spec_with([](TiffSpec& s) { s.planar = PLANARCONFIG_SEPARATE; }), DecodeErrorKind::Tiff,
       "tiff error: "},
      {"huge tag", spec_with([](TiffSpec& s) { s.description.assign(1'100'000, 'x'); }), DecodeErrorKind::Tiff,
       "tiff error: "},
  };
  fixtures::TempDir dir;
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.name);
    const auto path = dir.file(std::string(r.name) + ".tif");
    fixtures::write_tiff(path, {r.spec});
    const auto img = decode_tiff(path);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().kind, r.kind);
    // Reader errors are compared by prefix because the rest of their text is not fixed here; the
    // colour refusals are fixed to the last character just below.
    EXPECT_TRUE(img.error().to_string().starts_with(r.text)) << img.error().to_string();
    if (r.kind == DecodeErrorKind::UnsupportedColor) {
      EXPECT_EQ(img.error().to_string(), r.text);
    }
  }
}

// Damaged and hostile files: each must end in an error, never in a read past
// a buffer (this table also runs under AddressSanitizer).
TEST(DecodeTiff, DamagedFiles) {
  fixtures::TempDir dir;
  const auto good = dir.file("good.tif");
  TiffSpec s;
  s.width = 64;
  s.height = 48;
  s.samples = 4;
  fixtures::write_tiff(good, {s});
  const auto bytes = fixtures::read_bytes(good);
  TiffSpec deflated = s;
  deflated.compression = COMPRESSION_ADOBE_DEFLATE;
  // All 48 rows go into one strip, so damage in that strip cannot miss the image data by falling
  // between pieces.
  deflated.rows_per_strip = 48;
  const auto zgood = dir.file("zgood.tif");
  fixtures::write_tiff(zgood, {deflated});
  const auto zbytes = fixtures::read_bytes(zgood);

  struct Damage {
    const char* name;
    std::vector<std::uint8_t> content;
  };
  std::vector<std::uint8_t> jpeg_magic{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  std::vector<std::uint8_t> flipped = bytes;
  // Corrupt the offset of the first directory.
  flipped[4] = 0xFF;
  flipped[5] = 0xFF;
  flipped[6] = 0xFF;
  flipped[7] = 0x7F;
  std::vector<std::uint8_t> zcut(zbytes.begin(), zbytes.end());
  // Damage the middle of the compressed strip.
  for (std::size_t i = 40; i < 200 && i < zcut.size(); ++i) {
    zcut[i] ^= 0x5A;
  }
  const Damage cases[] = {
      {"empty", {}},
      {"jpeg bytes", jpeg_magic},
      {"header only", {'I', 'I', 42, 0}},
      {"bad magic", {'I', 'I', 41, 0, 8, 0, 0, 0}},
      {"cut in half", {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)}},
      {"directory offset beyond the end", flipped},
      {"corrupt deflate data", zcut},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    const auto path = dir.file(std::string(d.name) + ".tif");
    fixtures::write_bytes(path, d.content);
    const auto img = decode_tiff(path);
    ASSERT_FALSE(img.has_value());
    // The kind has to be Tiff even for the empty file and the JPEG bytes: they open and read, so
    // this is not an Io error.
    EXPECT_EQ(img.error().kind, DecodeErrorKind::Tiff) << img.error().to_string();
  }

  struct Raw {
    const char* name;
    std::uint32_t w;
    std::uint32_t h;
    // The byte count that the header states for the strip or tile; `present` is how many bytes
    // really follow. Setting them apart gives a truncated file, or a huge one that takes no disk
    // space.
    std::uint64_t declared;
    std::uint64_t present;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t tile = 0;  // one square tile of this size instead of the strip
    bool limit = false;      // refused by a size limit from the header, before reading
  };
  constexpr auto deflate = COMPRESSION_ADOBE_DEFLATE;
  // The limit rows each cross one limit. 18000 x 10000 x 6 is 1,080,000,000 bytes, just over 1
  // GiB. A 6000 x 2000 image needs only 72,000,000, so there it is the stated 200,000,000
  // compressed bytes that are refused. The 16 x 16 image is tiny, but its single 16384-pixel tile
  // would decode to 1,610,612,736 bytes.
  const Raw raws[] = {
      {"strip cut short", 64, 48, 64 * 48 * 6, 1000},
      {"absurd dimensions", 100000, 100000, 4000, 4000, COMPRESSION_NONE, 0, true},
      {"18000x10000 16-bit RGB", 18000, 10000, 1'080'000'000ULL, 64, COMPRESSION_NONE, 0, true},
      {"compressed strip over the limit", 6000, 2000, 200'000'000ULL, 64, deflate, 0, true},
      {"compressed strip cut short", 64, 48, 4000, 100, deflate},
      {"zero width", 0, 10, 60, 60},
      {"tile cut short", 64, 64, 64 * 64 * 6, 1000, COMPRESSION_NONE, 64},
      {"compressed tile cut short", 64, 64, 4000, 100, deflate, 64},
      {"tile over the decoded limit", 16, 16, 64, 64, COMPRESSION_NONE, 16384, true},
      {"compressed tile over the limit", 4096, 4096, 200'000'000ULL, 64, deflate, 4096, true},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.name);
    const auto path = dir.file(std::string(r.name) + ".tif");
    fixtures::write_raw_rgb16_tiff(path, r.w, r.h, r.declared, r.present, r.compression, r.tile, r.tile);
    const auto img = decode_tiff(path);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().kind, DecodeErrorKind::Tiff) << img.error().to_string();
    // The kind alone cannot tell a limit from a short read, as both are Tiff errors and these
    // files hold few data bytes. The message shows that the size was refused and not the lack of
    // data.
    if (r.limit) {
      EXPECT_NE(img.error().message.find("more than the limit"), std::string::npos) << img.error().message;
    }
  }
  // The hand-built headers themselves are sound: with all their data they decode.
  for (const std::uint32_t tile : {0U, 64U}) {
    SCOPED_TRACE(tile);
    const auto whole = dir.file("whole.tif");
    fixtures::write_raw_rgb16_tiff(whole, 64, 64, 64 * 64 * 6, 64 * 64 * 6, COMPRESSION_NONE, tile, tile);
    const auto img = decode_tiff(whole);
    ASSERT_TRUE(img.has_value()) << img.error().to_string();
    // Both bytes of the sample are 0x80, so the value is 32896 in either byte order, about 0.502
    // of full scale.
    EXPECT_EQ(img->pixels[0][0], static_cast<float>(0x8080) / 65535.0F);
  }
}

TEST(DecodeTiff, SizeLimitFromTheHeader) {
  // 7000 x 6000 x 3 x 2 = 252,000,000 bytes of samples, and a 35 mm frame at
  // 4800 dpi with infrared, 7200 x 4800 x 4 x 2 = 276,480,000: under the limit.
  fixtures::TempDir dir;
  for (const auto& [w, h, spp] : {std::tuple{7000U, 6000U, 3}, std::tuple{7200U, 4800U, 4}}) {
    SCOPED_TRACE(w);
    TiffSpec s;
    s.width = w;
    s.height = h;
    s.samples = static_cast<std::uint16_t>(spp);
    // Splits the image into strips of 25,200,000 and 34,560,000 decoded bytes, so that only the
    // total comes near the image limit.
    s.rows_per_strip = 600;
    s.compression = COMPRESSION_ADOBE_DEFLATE;
    // Samples of zero deflate to very little, which keeps files that decode to a quarter of a
    // gigabyte small on disk.
    s.zeros = true;
    const auto path = dir.file("big.tif");
    fixtures::write_tiff(path, {s});
    const auto img = decode_tiff(path);
    ASSERT_TRUE(img.has_value()) << img.error().to_string();
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
    EXPECT_EQ(img->has_ir(), spp == 4);
    // The first pixel is at full scale even in a file of zeros, so the corners show that real data
    // arrived and not just a cleared buffer.
    EXPECT_EQ(img->pixels[0][0], 1.0F);
    EXPECT_EQ(img->pixels.back()[2], 0.0F);
  }
}

// The limit is 1 GiB of decoded samples, a grey file counted as the three
// channels it becomes; the refusal comes from the header, before any read.
TEST(DecodeTiff, OneGibibyteOfSamplesIsTheLimit) {
  fixtures::TempDir dir;
  const auto path = dir.file("limit.tif");
  const std::string refusal =
      "tiff error: an image of 16384x10923 pixels needs 1073774592 bytes of samples, more than the limit of "
      "1073741824";
  // 16384 x 10923 x 6 is 1,073,774,592 bytes, 32,768 over the limit. Only 64 bytes of data follow
  // the header, and the text still speaks of the size, so the refusal comes before the strip is
  // read.
  fixtures::write_raw_rgb16_tiff(path, 16384, 10923, 64, 64);
  EXPECT_EQ(decode_tiff(path).error().to_string(), refusal);
  // The reader that keeps integer samples has to apply the same limit with the same words.
  EXPECT_EQ(film_core::decode::decode_tiff_samples(path).error().to_string(), refusal);

  // Just under the limit the header passes; this file's one compressed
  // strip is then refused by the strip limit instead.
  fixtures::write_raw_rgb16_tiff(path, 16384, 10922, 16384ULL * 10922 * 6, 64, COMPRESSION_ADOBE_DEFLATE);
  const std::string under = decode_tiff(path).error().to_string();
  EXPECT_EQ(under.find("bytes of samples"), std::string::npos) << under;
  EXPECT_NE(under.find("strip 0 holds"), std::string::npos) << under;

  TiffSpec grey;
  grey.width = 16384;
  grey.height = 10923;
  // On disk this file has 2 bytes a pixel, 357,924,864 in all and well under the limit. Counted as
  // three channels it reaches the same total as the RGB file, so the refusal text is the same.
  grey.samples = 1;
  grey.photometric = PHOTOMETRIC_MINISBLACK;
  grey.rows_per_strip = 1024;
  grey.compression = COMPRESSION_ADOBE_DEFLATE;
  grey.zeros = true;
  fixtures::write_tiff(path, {grey});
  EXPECT_EQ(decode_tiff(path).error().to_string(), refusal);
}

// Deflate files decode on several threads when their strips or tiles are big
// enough; the samples must be those of the same file without compression,
// whatever the bit depth, byte order, predictor and edge pieces.
TEST(DecodeTiff, DeflateFilesDecodeLikeUncompressed) {
  auto deflate = [](auto&& change) {
    TiffSpec s;
    // 77 rows in strips of 8 make nine full strips and a last one of 5 rows. With tiles of 64 the
    // image is 5 across and 2 down, with 45 real columns in the last column and 13 real rows in
    // the last row.
    s.width = 301;
    s.height = 77;
    // Gives 14,448 decoded bytes a strip for 16-bit RGB. The 8-bit rows of the table double the
    // strip height, and the row with one-line strips is 1400 wide, to keep pieces from getting too
    // small for the threaded path.
    s.rows_per_strip = 8;
    s.compression = COMPRESSION_ADOBE_DEFLATE;
    change(s);
    return s;
  };
  const Variant variants[] = {
      {"rgb16 strips", deflate([](TiffSpec&) {})},
      {"rgba16 strips predictor", deflate([](TiffSpec& s) { s.samples = 4; s.predictor = 2; })},
      {"rgba16 MM strips predictor", deflate([](TiffSpec& s) { s.samples = 4; s.predictor = 2; s.big_endian = true; })},
      {"rgb16 MM strips", deflate([](TiffSpec& s) { s.big_endian = true; })},
      {"rgb8 strips predictor", deflate([](TiffSpec& s) { s.bits = 8; s.rows_per_strip = 16; s.predictor = 2; })},
      {"rgba8 strips", deflate([](TiffSpec& s) { s.bits = 8; s.samples = 4; s.rows_per_strip = 16; })},
      {"rgb16 one row per strip", deflate([](TiffSpec& s) { s.width = 1400; s.height = 13; s.rows_per_strip = 1; })},
      {"rgb16 deflate code 32946", deflate([](TiffSpec& s) { s.compression = COMPRESSION_DEFLATE; s.predictor = 2; })},
      {"rgba16 tiles predictor", deflate([](TiffSpec& s) { s.samples = 4; s.predictor = 2; s.tile = 64; })},
      {"rgb16 MM bigtiff tiles predictor", deflate([](TiffSpec& s) {
         s.big_endian = true; s.bigtiff = true; s.predictor = 2; s.tile = 64; })},
      {"rgb8 tiles", deflate([](TiffSpec& s) { s.bits = 8; s.tile = 64; })},
      {"rgba8 tiles predictor", deflate([](TiffSpec& s) { s.bits = 8; s.samples = 4; s.predictor = 2; s.tile = 64; })},
      {"rgba16 tiles taller than wide image", deflate([](TiffSpec& s) {
         s.width = 70; s.height = 300; s.samples = 4; s.tile = 32; })},
  };
  fixtures::TempDir dir;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    TiffSpec plain = v.spec;
    plain.compression = COMPRESSION_NONE;
    // Predictor 1 means no differencing. It has to be reset with the compression, or the twin
    // would still ask for a predictor without a codec that applies it.
    plain.predictor = 1;
    const auto packed_path = dir.file(std::string(v.name) + ".tif");
    const auto plain_path = dir.file(std::string(v.name) + " plain.tif");
    fixtures::write_tiff(packed_path, {v.spec});
    fixtures::write_tiff(plain_path, {plain});
    const auto packed = decode_tiff(packed_path);
    const auto twin = decode_tiff(plain_path);
    ASSERT_TRUE(packed.has_value()) << packed.error().to_string();
    ASSERT_TRUE(twin.has_value()) << twin.error().to_string();
    // Checks against the spec as well as the twin, since a mistake that both files share would
    // pass the comparison of the two.
    expect_decoded(*packed, v.spec);
    EXPECT_TRUE(packed->pixels == twin->pixels);
    EXPECT_EQ(packed->ir, twin->ir);
    // The display reader shares the strip and tile reading.
    const auto shown = decode_ldr(packed_path);
    // The display reader applies its own conversion afterwards, so its two results are compared
    // with each other and not with the spec.
    const auto shown_twin = decode_ldr(plain_path);
    ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
    ASSERT_TRUE(shown_twin.has_value()) << shown_twin.error().to_string();
    EXPECT_TRUE(shown->pixels == shown_twin->pixels);
  }
}

// The byte count of one strip or tile in a little-endian classic file, set
// to `value` in place (the counts are an out-of-line array of SHORTs or LONGs).
void set_piece_byte_count(std::vector<std::uint8_t>& f, std::uint16_t tag, std::uint32_t piece, std::uint32_t value) {
  // Reads n bytes at a position as a little-endian number, least significant byte first.
  auto get = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      v |= static_cast<std::uint32_t>(f[at + static_cast<std::size_t>(i)]) << (8 * i);
    }
    return v;
  };
  const std::size_t ifd = get(4, 4);
  const std::uint32_t entries = get(ifd, 2);
  for (std::uint32_t e = 0; e < entries; ++e) {
    // The entries follow a 2-byte count and take 12 bytes each: tag at 0, type at 2, number of
    // values at 4, value or offset at 8.
    const std::size_t at = ifd + 2 + std::size_t{e} * 12;
    if (get(at, 2) != tag) {
      continue;
    }
    // Type 3 is SHORT, two bytes per value; anything else is handled as a four-byte LONG. A value
    // above 65535 written to a SHORT array keeps its low 16 bits only.
    const int size = get(at + 2, 2) == 3 ? 2 : 4;
    const std::size_t slot = get(at + 8, 4) + std::size_t{piece} * static_cast<std::size_t>(size);
    for (int i = 0; i < size; ++i) {
      f[slot + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return;
  }
  FAIL() << "no tag " << tag;
}

// A damaged strip or tile in a file that decodes on several threads gives
// the reader's own error, as it did when every file decoded in one thread.
TEST(DecodeTiff, DamagedDeflatePiecesGiveTheReadersError) {
  fixtures::TempDir dir;
  TiffSpec strips;
  strips.width = 301;
  strips.height = 77;
  strips.samples = 4;
  strips.rows_per_strip = 8;
  strips.compression = COMPRESSION_ADOBE_DEFLATE;
  strips.predictor = 2;
  TiffSpec tiles = strips;
  tiles.tile = 64;
  struct Piece {
    std::uint64_t offset;
    std::uint64_t bytes;
  };
  auto written = [&](const TiffSpec& s, const char* name, std::uint32_t piece) {
    const auto path = dir.file(name);
    fixtures::write_tiff(path, {s});
    TIFF* t = TIFFOpen(path.c_str(), "r");
    // An EXPECT and not an ASSERT, because this lambda returns a value and an ASSERT needs a
    // function that returns void.
    EXPECT_NE(t, nullptr);
    // Asks libtiff where the writer put the piece, as the place of compressed data depends on the
    // size of the pieces before it.
    const Piece p{TIFFGetStrileOffset(t, piece), TIFFGetStrileByteCount(t, piece)};
    TIFFClose(t);
    return std::pair{fixtures::read_bytes(path), p};
  };
  auto [strip_file, strip4] = written(strips, "strips.tif", 4);
  auto [tile_file, tile3] = written(tiles, "tiles.tif", 3);
  auto flip = [](std::vector<std::uint8_t> f, const Piece& p) {
    // Changes the stretch from a third to a half of the compressed bytes, so the stream begins
    // well and breaks in the middle. The file is taken by value here and in the two helpers below,
    // which gives each case its own copy of the good file.
    for (std::uint64_t i = p.bytes / 3; i < p.bytes / 2; ++i) {
      f[p.offset + i] ^= 0x5A;
    }
    return f;
  };
  auto cut = [](std::vector<std::uint8_t> f, std::uint16_t tag, std::uint32_t piece, const Piece& p) {
    // Halves the stated size but leaves the bytes in place: the stream ends early although the
    // file is complete.
    set_piece_byte_count(f, tag, piece, static_cast<std::uint32_t>(p.bytes / 2));
    return f;
  };
  auto beyond = [](std::vector<std::uint8_t> f, std::uint16_t tag, std::uint32_t piece, const Piece& p) {
    // States 100 bytes more than the file has from the start of the piece to its end, so the read
    // comes up 100 short whatever the size of the piece.
    set_piece_byte_count(f, tag, piece, static_cast<std::uint32_t>(f.size() - p.offset + 100));
    return f;
  };
  struct Damage {
    const char* name;
    std::vector<std::uint8_t> content;
    const char* text;
  };
  // The row numbers follow from the piece. Strip 4 starts at row 4 x 8 = 32. For tile 3 the number
  // is 3 x 64 = 192, which is no row of this 77-row image. The failed read names row 24, the start
  // of strip 3, and its two byte counts differ by the 100 added above; both change if the
  // fixture's compressed sizes or file layout change.
  const Damage cases[] = {
      {"corrupt strip", flip(strip_file, strip4), "tiff error: Decoding error at scanline 32"},
      {"strip cut short", cut(strip_file, TIFFTAG_STRIPBYTECOUNTS, 4, strip4), "tiff error: Decoding error at scanline 32"},
      {"strip past the end of the file", beyond(strip_file, TIFFTAG_STRIPBYTECOUNTS, 4, strip4), "tiff error: Read error at scanline 24; got 1214 bytes, expected 1314"},
      {"corrupt tile", flip(tile_file, tile3), "tiff error: Decoding error at scanline 192"},
      {"tile cut short", cut(tile_file, TIFFTAG_TILEBYTECOUNTS, 3, tile3), "tiff error: Decoding error at scanline 192"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    const auto path = dir.file(std::string(d.name) + ".tif");
    fixtures::write_bytes(path, d.content);
    const auto img = decode_tiff(path);
    ASSERT_FALSE(img.has_value());
    // Compares the whole text, because the threaded path has to hand on the reader's own message,
    // with its row number, and not one of its own.
    EXPECT_EQ(img.error().to_string(), d.text);
  }
}

// The scanner samples take uncompressed and Deflate strips straight into
// their buffer on several threads: the same samples as the reader's, with
// a short last strip, either byte order and white-is-zero grey, and the
// reader's own error when a strip is not all in the file.
TEST(DecodeTiff, ScannerSamplesReadInPlaceAreTheReaders) {
  auto striped = [](auto&& change) {
    TiffSpec s;
    s.width = 301;
    s.height = 77;
    s.samples = 4;
    // Leaves a last strip of 5 rows, as 77 is 9 x 8 + 5; with 16 rows a strip the last has 13. The
    // default here is uncompressed, and two rows of the table ask for Deflate.
    s.rows_per_strip = 8;
    change(s);
    return s;
  };
  const Variant variants[] = {
      {"rgba16", striped([](TiffSpec&) {})},
      {"rgb16 MM", striped([](TiffSpec& s) { s.samples = 3; s.big_endian = true; })},
      {"rgb8 bigtiff", striped([](TiffSpec& s) { s.samples = 3; s.bits = 8; s.rows_per_strip = 16; s.bigtiff = true; })},
      {"gray16 white is zero", striped([](TiffSpec& s) {
         s.samples = 1; s.photometric = PHOTOMETRIC_MINISWHITE; s.rows_per_strip = 16; })},
      {"rgba16 MM deflate predictor", striped([](TiffSpec& s) {
         s.big_endian = true; s.compression = COMPRESSION_ADOBE_DEFLATE; s.predictor = 2; })},
      {"gray8 white is zero deflate", striped([](TiffSpec& s) {
         s.samples = 1; s.bits = 8; s.photometric = PHOTOMETRIC_MINISWHITE; s.rows_per_strip = 32;
         s.compression = COMPRESSION_ADOBE_DEFLATE; })},
  };
  fixtures::TempDir dir;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const auto path = dir.file(std::string(v.name) + ".tif");
    fixtures::write_tiff(path, {v.spec});
    const auto samples = film_core::decode::decode_tiff_samples(path);
    ASSERT_TRUE(samples.has_value()) << samples.error().to_string();
    // The samples keep the channel count and depth of the file: a grey file stays at one channel
    // here and becomes three only in to_image.
    EXPECT_EQ(samples->channels, v.spec.samples);
    EXPECT_EQ(samples->bits, v.spec.bits);
    expect_decoded(samples->to_image(), v.spec);
  }

  const auto good = dir.file("good.tif");
  // The first variant is uncompressed 16-bit RGBA, so the size of a strip follows from its rows
  // alone: 301 x 8 x 8 = 19,264 bytes.
  fixtures::write_tiff(good, {variants[0].spec});
  TIFF* t = TIFFOpen(good.c_str(), "r");
  ASSERT_NE(t, nullptr);
  const std::uint64_t strip4 = TIFFGetStrileOffset(t, 4);
  TIFFClose(t);
  auto bytes = fixtures::read_bytes(good);
  // A strip whose count runs past the end still has all the samples the
  // reader reads, so the file decodes.
  const auto beyond = dir.file("beyond.tif");
  // Changes a copy, since `bytes` has to stay intact for the case of the cut strip below.
  auto long_count = bytes;
  set_piece_byte_count(long_count, TIFFTAG_STRIPBYTECOUNTS, 4,
                       static_cast<std::uint32_t>(long_count.size() - strip4 + 100));
  fixtures::write_bytes(beyond, long_count);
  const auto read_beyond = film_core::decode::decode_tiff_samples(beyond);
  ASSERT_TRUE(read_beyond.has_value()) << read_beyond.error().to_string();
  // A count that is too long is harmless here, unlike in the Deflate case above, because the
  // decoder knows how many bytes an uncompressed strip needs and these are all in the file.
  expect_decoded(read_beyond->to_image(), variants[0].spec);

  // A strip that starts 100 bytes before the end of the file is cut short.
  const auto cut = dir.file("cut.tif");
  // Here the helper changes an offset and not a count. Strip 4 now starts where only 100 of its
  // 19,264 bytes are left, and these are the two numbers in the expected error.
  set_piece_byte_count(bytes, TIFFTAG_STRIPOFFSETS, 4, static_cast<std::uint32_t>(bytes.size() - 100));
  fixtures::write_bytes(cut, bytes);
  const auto read_cut = film_core::decode::decode_tiff_samples(cut);
  ASSERT_FALSE(read_cut.has_value());
  // The row in the text is the largest 32-bit number and no row of the image; it is compared as it
  // stands because the message has to be the reader's own.
  EXPECT_EQ(read_cut.error().to_string(), "tiff error: Read error at scanline 4294967295; got 100 bytes, expected 19264");
}

TEST(DecodeTiff, OpenFailures) {
  fixtures::TempDir dir;
  const auto missing = decode_tiff(dir.file("missing.tif"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DecodeErrorKind::Io);
  EXPECT_TRUE(missing.error().to_string().starts_with("io error: ")) << missing.error().to_string();
  // The explicit length of 7 keeps the NUL in the name; without it the string would end after "a".
  // A C interface would cut the name in the same place and open some other file, so the name has
  // to be refused.
  const auto nul = decode_tiff(std::string("a\0b.tif", 7));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, DecodeErrorKind::Io);
}

// A named pipe would hold a blocking open until a writer came; it and a
// folder are refused at once, whichever reader the name leads to.
TEST(DecodeFiles, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  fixtures::TempDir dir;
  // No process opens the other end of these pipes, so a decoder that blocked on opening would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.file("pipe.tif").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder.png"));
  const auto tiff = decode_tiff(dir.file("pipe.tif"));
  ASSERT_FALSE(tiff.has_value());
  // The same refusal appears under two kinds: an io error from the TIFF reader, and an image
  // decode error from the display reader.
  EXPECT_EQ(tiff.error().to_string(), "io error: not a regular file");
  for (const char* name : {"pipe.jpg", "folder.png"}) {
    SCOPED_TRACE(name);
    const auto img = decode_ldr(dir.file(name));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().to_string(), "image decode error: not a regular file");
  }
}

TEST(DecodeRaw, ExtensionRules) {
  fixtures::TempDir dir;
  TiffSpec s;
  // The case of the extension does not matter, and a file accepted by name decodes exactly like a
  // TIFF.
  for (const char* name : {"scan.DNG", "scan.Dng", "scan.dng"}) {
    SCOPED_TRACE(name);
    fixtures::write_tiff(dir.file(name), {s});
    const auto img = decode_raw(dir.file(name));
    ASSERT_TRUE(img.has_value());
    expect_decoded(*img, s);
  }
  const std::string camera =
      "raw decode error: Camera RAW files aren't supported in Vantrel. Scan to TIFF (or export a TIFF) and open "
      "that instead.";
  // All four files hold a valid TIFF, so the name alone causes the refusal. A name that is just
  // ".dng" has no extension, and of "archive.dng.cr2" only the last part counts.
  for (const char* name : {"photo.nef", "noextension", ".dng", "archive.dng.cr2"}) {
    SCOPED_TRACE(name);
    fixtures::write_tiff(dir.file(name), {s});
    const auto img = decode_raw(dir.file(name));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().kind, DecodeErrorKind::Raw);
    EXPECT_EQ(img.error().to_string(), camera);
  }
  // The name passes but the content is no TIFF, so the TIFF error is wrapped in an explanation.
  // The test fixes the text on both sides of it and leaves the reader's own words open.
  fixtures::write_bytes(dir.file("camera.dng"), {0xFF, 0xD8, 0xFF});
  const auto bad = decode_raw(dir.file("camera.dng"));
  ASSERT_FALSE(bad.has_value());
  const std::string text = bad.error().to_string();
  EXPECT_TRUE(text.starts_with("raw decode error: This DNG couldn't be read (tiff error: ")) << text;
  EXPECT_TRUE(text.ends_with("). Vantrel reads linear scanner DNGs and TIFFs, not camera RAW DNGs.")) << text;
}

// The expected sRGB-to-linear value, computed in double so that its own rounding stays far below
// the tolerances used with it.
double srgb(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

TEST(DecodeLdr, PngDepthsAndKinds) {
  fixtures::TempDir dir;
  // 8-bit RGB with the codes around the linear segment's end (10/255 is
  // below 0.04045, 11/255 above).
  const std::vector<std::uint16_t> rgb{0, 10, 11, 255, 128, 64};
  fixtures::write_png(dir.file("rgb.png"), 2, 1, PNG_COLOR_TYPE_RGB, 8, rgb);
  auto img = decode_ldr(dir.file("rgb.png"));
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  ASSERT_EQ(img->width, 2U);
  EXPECT_FALSE(img->has_ir());
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    EXPECT_NEAR(img->pixels[i / 3][i % 3], srgb(rgb[i] / 255.0), 1e-7) << i;
  }
  EXPECT_EQ(img->pixels[1][0], 1.0F);

  // 16-bit grey: each value into all three channels; the codes on both sides of 0.04045.
  const std::vector<std::uint16_t> grey{2650, 2651, 65535, 0};
  fixtures::write_png(dir.file("grey16.png"), 4, 1, PNG_COLOR_TYPE_GRAY, 16, grey);
  img = decode_ldr(dir.file("grey16.png"));
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  for (std::size_t i = 0; i < grey.size(); ++i) {
    EXPECT_NEAR(img->pixels[i][0], srgb(grey[i] / 65535.0), 1e-8) << i;
    EXPECT_EQ(img->pixels[i][0], img->pixels[i][1]);
    EXPECT_EQ(img->pixels[i][0], img->pixels[i][2]);
  }
  // An exact comparison, which fixes the order of the float operations: scale to 0..1 first, then
  // divide by 12.92.
  EXPECT_EQ(img->pixels[0][0], (2650.0F / 65535.0F) / 12.92F);

  // Alpha is dropped, not composited.
  fixtures::write_png(dir.file("rgba.png"), 1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {255, 0, 0, 0});
  // Expects no file under this spelling, which needs a file system that tells upper from lower
  // case.
  img = decode_ldr(dir.file("rgba.PNG"));
  EXPECT_FALSE(img.has_value());  // the name is what chooses the file
  img = decode_ldr(dir.file("rgba.png"));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->pixels[0], (film_core::image::Rgb{1.0F, 0.0F, 0.0F}));

  // The indices are 1 then 0, and palette entry 1 is white, so the pixels come out in the opposite
  // order to the palette.
  fixtures::write_png(dir.file("pal.png"), 2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {0, 0, 0, 255, 255, 255});
  img = decode_ldr(dir.file("pal.png"));
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  EXPECT_EQ(img->pixels[0], (film_core::image::Rgb{1.0F, 1.0F, 1.0F}));
  EXPECT_EQ(img->pixels[1], (film_core::image::Rgb{0.0F, 0.0F, 0.0F}));
}

TEST(DecodeLdr, JpegAndTiff) {
  fixtures::TempDir dir;
  // 40 x 20: dark left half, bright right half, stored with "rotate 90" in EXIF.
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      const std::uint8_t v = x < 20 ? 20 : 230;
      px.insert(px.end(), {v, v, v});
    }
  }
  fixtures::write_jpeg(dir.file("rot.jpg"), 40, 20, 3, px, 6);
  auto img = decode_ldr(dir.file("rot.jpg"));
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  // Applying the orientation would give 20 x 40; the decoder is expected to keep the stored
  // layout.
  EXPECT_EQ(img->width, 40U);
  EXPECT_EQ(img->height, 20U);
  // Both probes lie well away from the edge at x = 20, where JPEG coding blurs dark and bright
  // together. The bright one has the wider tolerance because the curve is steeper there, so one
  // code step moves the linear value further.
  EXPECT_NEAR(img->at(5, 10)[0], srgb(20 / 255.0), 0.01);
  EXPECT_NEAR(img->at(35, 10)[1], srgb(230 / 255.0), 0.02);

  std::vector<std::uint8_t> grey(16 * 8, 128);
  fixtures::write_jpeg(dir.file("grey.JPEG"), 16, 8, 1, grey);
  img = decode_ldr(dir.file("grey.JPEG"));
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  EXPECT_EQ(img->pixels[0][0], img->pixels[0][2]);
  EXPECT_NEAR(img->pixels[0][0], srgb(128 / 255.0), 0.005);

  // TIFF through the display decoder: grey is accepted, alpha dropped, sRGB applied.
  TiffSpec g;
  // Grey with alpha, which decode_tiff refuses, is accepted by the display reader.
  g.samples = 2;
  g.bits = 8;
  g.photometric = PHOTOMETRIC_MINISBLACK;
  fixtures::write_tiff(dir.file("ga.tif"), {g});
  img = decode_ldr(dir.file("ga.tif"));
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  EXPECT_FALSE(img->has_ir());
  const auto v = fixtures::pattern(g);
  // With two samples a pixel, v[4] is the grey value of pixel 2; v[5] is its alpha.
  EXPECT_NEAR(img->pixels[2][1], srgb(v[4] / 255.0), 1e-6);
  TiffSpec cmyk;
  cmyk.samples = 4;
  cmyk.bits = 8;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  fixtures::write_tiff(dir.file("cmyk.tiff"), {cmyk});
  img = decode_ldr(dir.file("cmyk.tiff"));
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().to_string(), "image decode error: unsupported color type: CMYK(8)");
}

TEST(DecodeLdr, Failures) {
  fixtures::TempDir dir;
  std::vector<std::uint8_t> px(64 * 64 * 3, 90);
  fixtures::write_jpeg(dir.file("ok.jpg"), 64, 64, 3, px);
  const auto jpeg = fixtures::read_bytes(dir.file("ok.jpg"));
  fixtures::write_png(dir.file("ok.png"), 64, 64, PNG_COLOR_TYPE_RGB, 8, std::vector<std::uint16_t>(64 * 64 * 3, 7));
  const auto png = fixtures::read_bytes(dir.file("ok.png"));
  // A PNG header claiming 30000 x 30000 16-bit RGBA: 7.2 GB decoded.
  std::vector<std::uint8_t> huge = png;
  const std::uint8_t dims[] = {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 16, 6};
  // The header fields start at byte 16, after the 8-byte signature, the 4-byte length and the
  // 4-byte chunk name. 0x7530 is 30000, and 16 and 6 set the depth and RGBA.
  std::copy(std::begin(dims), std::end(dims), huge.begin() + 16);
  // The checksum covers the chunk name and its 13 data bytes, 17 in all from byte 12. It has to
  // match the new header, or the file would be refused for a bad checksum before its size
  // mattered.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17));
  for (int i = 0; i < 4; ++i) {
    huge[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
  };
  // Besides damaged files, the table holds good pictures under the wrong name: the extension
  // chooses the reader, and the content is not used to find another one.
  const Case cases[] = {
      {"cut.jpg", {jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2)}},
      {"cut.png", {png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)}},
      {"empty.jpg", {}},
      {"empty.png", {}},
      {"jpeg-named.png", jpeg},
      {"png-named.jpg", png},
      {"huge.png", huge},
      {"picture.bmp", png},
      {"noextension", png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_bytes(dir.file(c.name), c.content);
    const auto img = decode_ldr(dir.file(c.name));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().kind, DecodeErrorKind::Image);
    EXPECT_TRUE(img.error().to_string().starts_with("image decode error: ")) << img.error().to_string();
  }
  const auto missing = decode_ldr(dir.file("missing.jpg"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "image decode error: No such file or directory");
}

TEST(LooksDisplayEncoded, MedianOfTheSample) {
  // An image without pixels has no median, and the answer is false.
  EXPECT_FALSE(looks_display_encoded(Image{}));
  // 39,999 pixels: all are looked at, and the middle one decides.
  Image all = Image::filled(39'999, 1, {0.1F, 0.1F, 0.1F});
  // 19,999 pixels stay dark and 19,999 become bright, so the one at 19,999 is the median. Moving
  // it from 0.3 to 0.2 crosses the 0.25 threshold and turns the answer round.
  for (std::size_t i = 20'000; i < all.pixels.size(); ++i) {
    all.pixels[i] = {0.9F, 0.9F, 0.9F};
  }
  all.pixels[19'999] = {0.3F, 0.3F, 0.3F};
  EXPECT_TRUE(looks_display_encoded(all));
  all.pixels[19'999] = {0.2F, 0.2F, 0.2F};
  EXPECT_FALSE(looks_display_encoded(all));
  // 40,000 pixels: every second one, so the bright odd pixels are not seen.
  Image half = Image::filled(200, 200, {0.1F, 0.1F, 0.1F});
  // If all pixels were looked at, half would be bright and the upper middle value would be 0.9.
  // The step of 2 lands on the even positions only, which are all 0.1.
  for (std::size_t i = 1; i < half.pixels.size(); i += 2) {
    half.pixels[i] = {0.9F, 0.9F, 0.9F};
  }
  EXPECT_FALSE(looks_display_encoded(half));
  // A median of exactly 0.25 is not above 0.25.
  Image quarter = Image::filled(10, 10, {0.0F, 0.25F / 0.7152F, 0.0F});
  // Makes sure that float rounding has not moved the product off 0.25, as the test of the strict
  // comparison would otherwise mean nothing.
  ASSERT_EQ(0.7152F * quarter.pixels[0][1], 0.25F);
  EXPECT_FALSE(looks_display_encoded(quarter));
  // NaN sorts above every number in the total order.
  Image nan = Image::filled(3, 1, {NAN, NAN, NAN});
  // One zero and two NaN leave NaN in the middle, and NaN > 0.25 is false.
  nan.pixels[0] = {0.0F, 0.0F, 0.0F};
  EXPECT_FALSE(looks_display_encoded(nan));
}

}  // namespace
