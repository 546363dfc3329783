/*
 * Encodes small synthetic pictures to JPEG, TIFF and PNG and checks the results with readers that
 * do not share the encoder's code: libjpeg, libtiff, libpng and ExifTool. The JPEG and PNG readers
 * parse a byte buffer into a plain record, and the tests compare that record with expected tables,
 * samples and metadata. Quantisation is tested first, because the sample values expected from the
 * file formats follow from its rounding. Error tests pin the full message or its prefix, and
 * several also check that a failed encode leaves no file behind.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "util/base64.hpp"
#include "encode/encode.hpp"
#include "film_scanner/icc.hpp"
#include "test_support.hpp"

namespace {

namespace enc = app_lib::encode;
using film_core::image::Image;
using Bytes = std::vector<std::uint8_t>;

// NaN and the infinities need explicit handling in the encoder, since converting them straight to
// an integer is undefined in C++.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// ---- an independent JPEG reader: libjpeg's decoder -----------------------

struct ReadError {
  // Has to stay the first member: libjpeg only knows a pointer to this part, and the handler below
  // casts it back to the whole `ReadError`.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg requires that this handler does not return, and its default one ends the process. The
// jump goes back to the `setjmp` in `read_jpeg`, which then sees the value 1.
extern "C" void read_error_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ReadError*>(cinfo->err)->jump, 1); }

// What `read_jpeg` found in a file. `ok` is set as the last step of a complete decode, so check it
// before trusting the other members.
struct JpegInfo {
  bool ok = false;
  unsigned width = 0, height = 0;
  bool progressive = false;
  bool jfif = false;
  // The unit starts at -1, which no file can yield, because 0 is a real value meaning that the
  // densities give just an aspect ratio.
  int jfif_major = 0, jfif_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
  int component_ids[3] = {};
  int h_samp[3] = {}, v_samp[3] = {};
  std::uint16_t luma_q[64] = {}, chroma_q[64] = {};
  // Entry k counts the codes of k bits. Entry 0 is unused, hence 17 entries for 16 code lengths.
  std::uint8_t dc_luma_bits[17] = {}, ac_luma_bits[17] = {};
  Bytes icc;
  Bytes pixels;  // decoded RGB
};

// Decodes a JPEG from memory and notes its header, tables, profile and pixels on the way. It
// expects a colour file that defines quantisation tables 0 and 1, as both are read without a
// check.
JpegInfo read_jpeg(const Bytes& file) {
  JpegInfo info;
  jpeg_decompress_struct d;
  ReadError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = read_error_exit;
  // The jump target must exist before the first call that can fail. An error in a later libjpeg
  // call lands here, where the decoder's memory is released.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    info.ok = false;
    return info;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  // ICC profiles travel in APP2 markers, which libjpeg discards unless told to keep them. This
  // must come before the header is read, or `jpeg_read_icc_profile` would find nothing.
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  info.width = d.image_width;
  info.height = d.image_height;
  info.progressive = d.progressive_mode != 0;
  info.jfif = d.saw_JFIF_marker != 0;
  info.jfif_major = d.JFIF_major_version;
  info.jfif_minor = d.JFIF_minor_version;
  info.density_unit = d.density_unit;
  info.x_density = d.X_density;
  info.y_density = d.Y_density;
  for (int c = 0; c < 3 && c < d.num_components; ++c) {
    info.component_ids[c] = d.comp_info[c].component_id;
    info.h_samp[c] = d.comp_info[c].h_samp_factor;
    info.v_samp[c] = d.comp_info[c].v_samp_factor;
  }
  // libjpeg stores these values in natural order, not in the file's zigzag order, so they compare
  // index by index with the K1 tables.
  for (int i = 0; i < 64; ++i) {
    info.luma_q[i] = d.quant_tbl_ptrs[0]->quantval[i];
    info.chroma_q[i] = d.quant_tbl_ptrs[1]->quantval[i];
  }
  for (int i = 0; i < 17; ++i) {
    info.dc_luma_bits[i] = d.dc_huff_tbl_ptrs[0]->bits[i];
    info.ac_luma_bits[i] = d.ac_huff_tbl_ptrs[0]->bits[i];
  }
  JOCTET* icc = nullptr;
  unsigned int icc_len = 0;
  // Joins the profile from its marker segments into a buffer from malloc, which the caller has to
  // free.
  if (jpeg_read_icc_profile(&d, &icc, &icc_len)) {
    info.icc.assign(icc, icc + icc_len);
    std::free(icc);
  }
  // Reading the header picks a default output colour space, so the choice has to be made after it
  // and before decompression starts.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  // The output size is settled by `jpeg_start_decompress`, so the buffer cannot be sized earlier.
  info.pixels.resize(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    // `output_scanline` advances with each row read, so it serves both as loop counter and as row
    // offset.
    JSAMPROW row = info.pixels.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  info.ok = true;
  return info;
}

// The luminance and chrominance tables of ITU T.81 Annex K.1, natural order.
constexpr int K1_LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int K1_CHROMA[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                               24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Code counts by length of the standard DC and AC luminance tables (K.3).
constexpr std::uint8_t K3_DC_LUMA_BITS[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// The counts add up to 162 codes, 125 of them 16 bits long. Huffman tables optimised for a picture
// would generally have other counts, so a match shows that the standard ones are in use.
constexpr std::uint8_t K3_AC_LUMA_BITS[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};

// libjpeg's mapping from quality to a table entry. At quality 92 the scale is 200 - 184 = 16, so
// 16 becomes (256 + 50) / 100 = 3. At 100 the scale is 0 and the lower clamp gives 1; at 1 it is
// 5000, and 16 would become 800 but for the limit of 255. `q` must not be 0.
int scaled(int base, int q) {
  const int s = q < 50 ? 5000 / q : 200 - 2 * q;
  return std::clamp((base * s + 50) / 100, 1, 255);
}

// Checks what photo and preview JPEGs have in common; density and profile differ and are left to
// the callers. A failed ASSERT leaves just this helper, and the calling test carries on.
void expect_standard_jpeg(const JpegInfo& j, int quality) {
  ASSERT_TRUE(j.ok);
  EXPECT_FALSE(j.progressive);
  EXPECT_TRUE(j.jfif);
  EXPECT_EQ(j.jfif_major, 1);
  EXPECT_EQ(j.jfif_minor, 2);
  // Sampling factors of 1 by 1 for all three components mean that chroma is kept at full
  // resolution.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(j.component_ids[c], c + 1);
    EXPECT_EQ(j.h_samp[c], 1);
    EXPECT_EQ(j.v_samp[c], 1);
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(j.luma_q[i], scaled(K1_LUMA[i], quality)) << i;
    EXPECT_EQ(j.chroma_q[i], scaled(K1_CHROMA[i], quality)) << i;
  }
  for (int i = 0; i < 16; ++i) {
    // The expected lists start at code length 1, libjpeg's arrays at the unused length 0, hence
    // the shift by one.
    EXPECT_EQ(j.dc_luma_bits[i + 1], K3_DC_LUMA_BITS[i]) << i;
    EXPECT_EQ(j.ac_luma_bits[i + 1], K3_AC_LUMA_BITS[i]) << i;
  }
}

// A smooth ramp that JPEG reproduces closely. Red and green stay below 1, for instance at most 63
// / 64 for a width of 64.
Image gradient(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      img.at(x, y) = {static_cast<float>(x) / static_cast<float>(w), static_cast<float>(y) / static_cast<float>(h),
                      0.25F};
    }
  }
  return img;
}

// Random pixels compress badly, so the file size reacts clearly to the quality. The fixed seed
// gives the same picture on each call, which the byte comparisons rely on.
Image noise(std::size_t w, std::size_t h) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0F, 1.0F);
  Image img = Image::filled(w, h);
  for (auto& p : img.pixels) {
    p = {u(rng), u(rng), u(rng)};
  }
  return img;
}

// ---- quantisation -----------------------------------------------------------

TEST(Quantise, EightBitClampsRoundsAwayFromZeroAndZeroesNaN) {
  struct Case {
    float v;
    std::uint8_t linear, gamma;
  };
  // Linear 0.5 gives 127.5, which rounds up to 128. With gamma it gives 186, as 0.5 to the power 1
  // / 2.2 times 255 is 186.08; the piecewise sRGB curve would give 188.
  const Case cases[] = {
      {-0.2F, 0, 0},   {0.5F, 128, 186}, {1.7F, 255, 255}, {NaN, 0, 0},
      {Inf, 255, 255}, {-Inf, 0, 0},     {1.0F, 255, 255}, {0.0F, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    const Image img = Image::filled(1, 1, {c.v, c.v, c.v});
    const enc::Rgb8 lin = enc::to_rgb8(img, false);
    const enc::Rgb8 gam = enc::to_rgb8(img, true);
    ASSERT_EQ(lin.data.size(), 3U);
    EXPECT_EQ(lin.data[0], c.linear);
    EXPECT_EQ(gam.data[0], c.gamma);
  }
  // Three different channel values show the order within a pixel, and two pixels show that they
  // are packed without padding.
  const enc::Rgb8 mixed = enc::to_rgb8(Image::filled(2, 1, {-0.2F, 0.5F, 1.7F}), false);
  EXPECT_EQ(mixed.width, 2U);
  EXPECT_EQ(mixed.height, 1U);
  EXPECT_EQ(mixed.data, (Bytes{0, 128, 255, 0, 128, 255}));
}

TEST(Quantise, SixteenBit) {
  const Image img = Image::filled(1, 1, {1.0F, 0.5F, NaN});
  const enc::Rgb16 r = enc::to_rgb16(img);
  // Half of 65535 is 32767.5 and rounds up to 32768; in the next check a quarter is 16383.75 and
  // becomes 16384.
  EXPECT_EQ(r.data, (std::vector<std::uint16_t>{65535, 32768, 0}));
  const enc::Rgb16 o = enc::to_rgb16(Image::filled(1, 1, {2.0F, -1.0F, 0.25F}));
  EXPECT_EQ(o.data, (std::vector<std::uint16_t>{65535, 0, 16384}));
}

// ---- JPEG -------------------------------------------------------------------

TEST(Jpeg, PhotoJpegIsBaselineFourFourFourWithDensityAndProfile) {
  const Image img = gradient(64, 48);
  auto bytes = enc::encode_photo_jpeg(img, 92);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // SOI, then APP0 straight away.
  ASSERT_GE(bytes->size(), 4U);
  EXPECT_EQ((Bytes(bytes->begin(), bytes->begin() + 4)), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
  const JpegInfo j = read_jpeg(*bytes);
  expect_standard_jpeg(j, 92);
  EXPECT_EQ(j.width, 64U);
  EXPECT_EQ(j.height, 48U);
  // Unit 1 is dots per inch, so the photo is marked as 300 dpi.
  EXPECT_EQ(j.density_unit, 1);
  EXPECT_EQ(j.x_density, 300);
  EXPECT_EQ(j.y_density, 300);
  const auto profile = film_scanner::icc::photo_profile();
  EXPECT_EQ(j.icc, Bytes(profile.begin(), profile.end()));
  // The picture survives: a smooth gradient decodes within a few levels.
  const enc::Rgb8 want = enc::to_rgb8(img, false);
  int worst = 0;
  for (std::size_t i = 0; i < want.data.size(); ++i) {
    worst = std::max(worst, std::abs(int{want.data[i]} - int{j.pixels[i]}));
  }
  // The limit holds for the worst single channel value in the picture, not for an average.
  EXPECT_LE(worst, 4);
}

TEST(Jpeg, PreviewJpegHasAspectDensityAndNoProfile) {
  // A size of 33 by 17 is one pixel more than whole 8-pixel blocks in both directions, so the
  // encoder has to fill up partial blocks at the right and bottom edges.
  for (int q : {82, 88, 85}) {
    SCOPED_TRACE(q);
    auto bytes = enc::encode_jpeg_bytes(gradient(33, 17), static_cast<std::uint8_t>(q));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const JpegInfo j = read_jpeg(*bytes);
    expect_standard_jpeg(j, q);
    EXPECT_EQ(j.density_unit, 0);
    EXPECT_EQ(j.x_density, 1);
    EXPECT_EQ(j.y_density, 1);
    EXPECT_TRUE(j.icc.empty());
  }
}

TEST(Jpeg, DataUrlCarriesAPreviewJpeg) {
  const Image img = Image::filled(8, 8, {0.5F, 0.5F, 0.5F});
  auto url = enc::to_jpeg_b64(img, true, 88);
  ASSERT_TRUE(url.has_value()) << url.error();
  const std::string prefix = "data:image/jpeg;base64,";
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  ASSERT_EQ(url->rfind(prefix, 0), 0U);
  // FF D8 FF E0 in Base64.
  EXPECT_EQ(url->substr(prefix.size(), 5), "/9j/4");
  auto bytes = app_lib::util::base64::decode(std::string_view(*url).substr(prefix.size()));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  const JpegInfo j = read_jpeg(*bytes);
  expect_standard_jpeg(j, 88);
  EXPECT_TRUE(j.icc.empty());
  // Gamma on: 0.5 encodes as 186.
  EXPECT_NEAR(j.pixels[0], 186, 1);
}

TEST(Jpeg, ExiftoolReadsPhotoAndPreviewFiles) {
  test_support::TempDir dir;
  const auto photo = dir / "photo.jpg";
  ASSERT_TRUE(enc::write_jpeg(gradient(40, 30), photo, 92, std::nullopt).has_value());
  auto t = test_support::exiftool_tags(photo);
  EXPECT_EQ(t["JFIF:JFIFVersion"], "1 2");
  EXPECT_EQ(t["JFIF:ResolutionUnit"], "1");
  EXPECT_EQ(t["JFIF:XResolution"], "300");
  EXPECT_EQ(t["JFIF:YResolution"], "300");
  EXPECT_EQ(t["ICC_Profile:ProfileDescription"], "sRGB");
  EXPECT_EQ(t["File:EncodingProcess"], "0");  // baseline DCT, Huffman coding
  EXPECT_EQ(t["File:YCbCrSubSampling"], "1 1");
  EXPECT_EQ(t["File:ImageWidth"], "40");
  EXPECT_EQ(t["File:ImageHeight"], "30");

  const auto preview = dir / "preview.jpg";
  auto bytes = enc::encode_jpeg_bytes(gradient(40, 30), 88);
  ASSERT_TRUE(bytes.has_value());
  test_support::write_file(preview, *bytes);
  auto p = test_support::exiftool_tags(preview);
  EXPECT_EQ(p["JFIF:ResolutionUnit"], "0");
  EXPECT_EQ(p["JFIF:XResolution"], "1");
  EXPECT_EQ(p.count("ICC_Profile:ProfileDescription"), 0U);
}

TEST(Jpeg, QualityIsClampedToOneToHundred) {
  test_support::TempDir dir;
  const Image img = noise(24, 24);
  struct Case {
    int asked, used;
  };
  // 255 is the largest value the parameter's type can hold. Zero has to be raised to 1, because
  // the scaling formula divides by the quality.
  for (const Case c : {Case{0, 1}, Case{255, 100}, Case{101, 100}}) {
    SCOPED_TRACE(c.asked);
    const auto path = dir / ("q" + std::to_string(c.asked) + ".jpg");
    ASSERT_TRUE(enc::write_jpeg(img, path, static_cast<std::uint8_t>(c.asked), std::nullopt).has_value());
    auto same = enc::encode_photo_jpeg(img, static_cast<std::uint8_t>(c.used));
    ASSERT_TRUE(same.has_value());
    // The file must equal, byte for byte, an encode at the clamped quality, which also needs the
    // encoder to give the same bytes each time.
    EXPECT_EQ(test_support::read_file(path), *same);
    expect_standard_jpeg(read_jpeg(*same), c.used);
  }
}

TEST(Jpeg, MaxBytesFindsTheHighestQualityThatFits) {
  test_support::TempDir dir;
  const Image img = noise(48, 48);
  auto at = [&](int q) {
    auto b = enc::encode_photo_jpeg(img, static_cast<std::uint8_t>(q));
    EXPECT_TRUE(b.has_value());
    return *b;
  };
  const Bytes q1 = at(1);
  const Bytes q60 = at(60);
  const Bytes q61 = at(61);
  // The case between 60 and 61 needs two different sizes. Their halved sum rounds down, so it is
  // at least the size of 60 and still below that of 61.
  ASSERT_LT(q60.size(), q61.size());
  struct Case {
    const char* name;
    int quality;
    std::uint64_t limit;
    Bytes expected;
  };
  // A size equal to the limit counts as fitting. When even quality 1 is too large, the file is
  // written at quality 1 all the same instead of failing.
  const Case cases[] = {
      {"limit 0 keeps quality 1", 92, 0, q1},
      {"below quality 1 keeps quality 1", 92, q1.size() - 1, q1},
      {"between 60 and 61", 92, (q60.size() + q61.size()) / 2, q60},
      {"exactly the size of 60", 92, q60.size(), q60},
      {"large enough for all", 92, 1ULL << 40, at(92)},
      {"quality 255 with room", 255, 1ULL << 40, at(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "out.jpg";
    ASSERT_TRUE(enc::write_jpeg(img, path, static_cast<std::uint8_t>(c.quality), c.limit).has_value());
    EXPECT_EQ(test_support::read_file(path), c.expected);
  }
}

TEST(Jpeg, ErrorsNameTheirStepAndNeverEndTheProcess) {
  test_support::TempDir dir;
  const std::string dims = "jpeg encode: The Image's dimensions are either too small or too large";
  // JPEG stores width and height in 16 bits, so 65536 is the first size that cannot be written,
  // and an empty side is refused as well.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{0, 0}, {0, 5}, {65536, 1}, {1, 65536}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const Image img = Image::filled(w, h);
    auto a = enc::encode_photo_jpeg(img, 92);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), dims);
    auto b = enc::to_jpeg_b64(img, false, 88);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), dims);
    const auto path = dir / "never.jpg";
    auto c = enc::write_jpeg(img, path, 92, 1000);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), dims);
    // A refused picture must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Wider than the encoder library takes: its own message, through our
  // error handler rather than an exit.
  auto wide = enc::encode_jpeg_bytes(Image::filled(65501, 1), 88);
  ASSERT_FALSE(wide.has_value());
  // 65501 fits the format's 16 bits but is one over libjpeg's own limit, so the error comes from a
  // different layer than the ones above.
  EXPECT_EQ(wide.error(), "jpeg encode: Maximum supported image dimension is 65500 pixels");

  auto missing = enc::write_jpeg(Image::filled(4, 4), dir / "no-such-folder" / "a.jpg", 92, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "jpeg write: No such file or directory (os error 2)");
}

// ---- photo TIFF ----------------------------------------------------------------

TEST(PhotoTiff, SamplesProfileAndResolutionReadBack) {
  test_support::TempDir dir;
  Image img = Image::filled(5, 3, {1.0F, 0.5F, NaN});
  // The last pixel differs from the rest, so reading it back proves that row and column positions
  // survive. With five pixels of three samples its values sit at 12, 13 and 14 in row 2.
  img.at(4, 2) = {-1.0F, 2.0F, 0.25F};
  struct Case {
    bool sixteen;
    std::vector<std::uint16_t> first, last;
  };
  // The 8-bit values follow the same rounding: 127.5 becomes 128 and 0.25 * 255 = 63.75 becomes
  // 64.
  const Case cases[] = {{true, {65535, 32768, 0}, {0, 65535, 16384}}, {false, {255, 128, 0}, {0, 255, 64}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sixteen);
    const auto path = dir / (c.sixteen ? "p16.tif" : "p8.tif");
    auto w = enc::write_photo_tiff(img, path, c.sixteen);
    ASSERT_TRUE(w.has_value()) << w.error();
    auto bytes = enc::encode_photo_tiff(img, c.sixteen);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(test_support::read_file(path), *bytes);

    // Turns off libtiff's warnings for the whole process, not just for this file.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint16_t bits = 0;
    std::uint16_t unit = 0;
    float xres = 0;
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    EXPECT_EQ(bits, c.sixteen ? 16 : 8);
    EXPECT_EQ(unit, RESUNIT_INCH);
    EXPECT_EQ(xres, 300.0F);
    std::uint32_t len = 0;
    void* icc = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &icc), 1);
    const auto profile = film_scanner::icc::photo_profile();
    // The profile's memory belongs to the open TIFF, so it is compared before `TIFFClose`.
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + len),
              Bytes(profile.begin(), profile.end()));
    Bytes line(TIFFScanlineSize(t));
    // Returns sample `i` of the current line at either depth. libtiff delivers 16-bit samples in
    // the machine's byte order, and they are joined low byte first here, which presumes a
    // little-endian machine.
    auto sample = [&](std::size_t i) {
      return c.sixteen ? static_cast<std::uint16_t>(line[2 * i] | (line[2 * i + 1] << 8)) : std::uint16_t{line[i]};
    };
    ASSERT_EQ(TIFFReadScanline(t, line.data(), 0, 0), 1);
    EXPECT_EQ((std::vector<std::uint16_t>{sample(0), sample(1), sample(2)}), c.first);
    ASSERT_EQ(TIFFReadScanline(t, line.data(), 1, 0), 1);  // compressed rows read in order
    ASSERT_EQ(TIFFReadScanline(t, line.data(), 2, 0), 1);
    EXPECT_EQ((std::vector<std::uint16_t>{sample(12), sample(13), sample(14)}), c.last);
    TIFFClose(t);
  }
}

// A float picture of several strips, with values outside 0..1 and NaN, must
// keep the bytes its file had when it was first quantised whole and then
// encoded, however the quantising and the strips are spread out.
TEST(PhotoTiff, FloatPictureOfSeveralStripsKeepsItsBytes) {
  Image img = Image::filled(1203, 517);
  std::uint32_t state = 777;
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 0; x < img.width; ++x) {
      // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on each run. The next
      // line takes the top 12 bits, giving noise from 0 to just under 0.01.
      state = state * 1664525U + 1013904223U;
      const float noise = static_cast<float>(state >> 20) / 4096.0F * 0.01F;
      // Runs from about -0.1 in the first corner to about 1.37 in the last, so both clamps are
      // exercised.
      const float v = static_cast<float>(x) / 1000.0F + static_cast<float>(y) / 2000.0F - 0.1F + noise;
      img.at(x, y) = {v, 1.0F - v, (x + y) % 97 == 0 ? NaN : v * 0.5F};
    }
  }
  // The 64-bit FNV-1a hash, which stands in for keeping the whole expected file in the test.
  const auto fnv1a = [](const Bytes& b) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const std::uint8_t c : b) {
      h = (h ^ c) * 1099511628211ULL;
    }
    return h;
  };
  // The digests cover the complete files, so a change to tags, compression or strip layout breaks
  // them just as a changed sample does. On a mismatch the new digest is printed in hex.
  const std::pair<bool, std::uint64_t> cases[] = {{true, 0xf15b1ef1d1950ef3ULL}, {false, 0x6ce3d389db6d83eaULL}};
  for (const auto& [sixteen, digest] : cases) {
    SCOPED_TRACE(sixteen);
    auto bytes = enc::encode_photo_tiff(img, sixteen);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(fnv1a(*bytes), digest) << std::hex << fnv1a(*bytes);
  }
}

TEST(PhotoTiff, ErrorsNameTheirStep) {
  test_support::TempDir dir;
  auto empty = enc::encode_photo_tiff(Image{}, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "tiff write: TIFF error: Format error: Invalid dimensions: 0x0.");
  auto nowhere = enc::write_photo_tiff(Image::filled(2, 2), dir / "missing" / "p.tif", true);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), "tiff write: No such file or directory (os error 2)");
}

// ---- PNG --------------------------------------------------------------------

struct PngRead {
  // Stays false when libpng reports an error, because it is set after the whole file has been
  // read.
  bool ok = false;
  png_uint_32 width = 0, height = 0;
  int depth = 0, color_type = -1;
  std::vector<std::string> chunks;
  int zlib_level = -1;  // the compression level the first IDAT's zlib header names (0 fastest .. 3 best)
  Bytes rows;  // raw row bytes as stored (16-bit big-endian)
};

PngRead read_png(const Bytes& file) {
  PngRead r;
  // Chunk names straight from the file.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    // A chunk starts with its length, four bytes with the highest first, followed by a four-letter
    // name.
    const std::size_t len = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                            (std::size_t{file[at + 2]} << 8) | file[at + 3];
    r.chunks.emplace_back(reinterpret_cast<const char*>(file.data() + at + 4), 4);
    if (r.chunks.back() == "IDAT" && r.zlib_level < 0 && len >= 2 && at + 10 <= file.size()) {
      // The chunk's data begins at `at + 8` with the two-byte zlib header, whose second byte holds
      // the level in its top two bits. Later IDAT chunks continue the same stream and have no
      // header of their own.
      r.zlib_level = file[at + 9] >> 6;
    }
    // The 12 bytes are the length, the name and the checksum, four each.
    at += 12 + len;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Src {
    const Bytes* b;
    std::size_t at;
  } src{&file, 0};
  // Without handlers of our own, libpng reports an error by jumping back here, and the record is
  // returned with `ok` still false.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return r;
  }
  png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<Src*>(png_get_io_ptr(p));
    // A truncated file becomes a libpng error instead of a read past the end of the buffer.
    if (s->at + n > s->b->size()) {
      png_error(p, "short");
    }
    std::memcpy(out, s->b->data() + s->at, n);
    s->at += n;
  });
  png_read_info(png, info);
  r.width = png_get_image_width(png, info);
  r.height = png_get_image_height(png, info);
  r.depth = png_get_bit_depth(png, info);
  r.color_type = png_get_color_type(png, info);
  // No transformations are requested, so a row has the stored layout: three samples per pixel of
  // one or two bytes.
  const std::size_t stride = png_get_rowbytes(png, info);
  r.rows.resize(stride * r.height);
  for (png_uint_32 y = 0; y < r.height; ++y) {
    png_read_row(png, r.rows.data() + y * stride, nullptr);
  }
  // Reads on to the end chunk, so damage after the last row is noticed too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  r.ok = true;
  return r;
}

TEST(Png, DepthAndSamplesReadBack) {
  test_support::TempDir dir;
  const Image img = Image::filled(3, 2, {1.0F, 0.5F, NaN});
  struct Case {
    int asked, depth;
  };
  // Only 16 gives a 16-bit file; 12 and 0 fall back to 8 bits and are not refused.
  for (const Case c : {Case{16, 16}, Case{8, 8}, Case{12, 8}, Case{0, 8}}) {
    SCOPED_TRACE(c.asked);
    const auto path = dir / "out.png";
    auto w = enc::write_png(img, path, static_cast<std::uint8_t>(c.asked));
    ASSERT_TRUE(w.has_value()) << w.error();
    const PngRead r = read_png(test_support::read_file(path));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.width, 3U);
    EXPECT_EQ(r.height, 2U);
    EXPECT_EQ(r.depth, c.depth);
    EXPECT_EQ(r.color_type, PNG_COLOR_TYPE_RGB);
    // Nothing but the image: no colour, gamma or size chunks.
    for (const auto& name : r.chunks) {
      EXPECT_TRUE(name == "IHDR" || name == "IDAT" || name == "IEND") << name;
    }
    if (c.depth == 16) {
      // PNG stores the high byte first, so 32768 appears as 0x80, 0x00.
      EXPECT_EQ((Bytes(r.rows.begin(), r.rows.begin() + 6)), (Bytes{0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}));
    } else {
      EXPECT_EQ((Bytes(r.rows.begin(), r.rows.begin() + 3)), (Bytes{255, 128, 0}));
    }
    auto t = test_support::exiftool_tags(path);
    EXPECT_EQ(t["PNG:BitDepth"], std::to_string(c.depth));
    EXPECT_EQ(t["PNG:ColorType"], "2");
  }
}

// The import's thumbnail is deflated at the fastest level; exported files
// keep the encoder's default. Both hold the raster's pixels.
TEST(Png, ThumbnailRasterIsDeflatedFastAndExportsAtTheDefault) {
  enc::Rgb8 raster;
  raster.width = 97;
  raster.height = 41;
  for (std::uint32_t i = 0; i < raster.width * raster.height * 3; ++i) {
    // A varied byte pattern without long runs, so misplaced rows or channels would show in the
    // comparison with the raster.
    raster.data.push_back(static_cast<std::uint8_t>((i * 37U) ^ (i >> 5U)));
  }
  const auto thumb = enc::encode_png_rgb8(raster);
  ASSERT_TRUE(thumb.has_value()) << thumb.error();
  const PngRead t = read_png(*thumb);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.zlib_level, 0);
  // The stored rows carry no padding, so they equal the raster's 97 * 41 * 3 = 11931 bytes
  // directly.
  EXPECT_EQ(t.rows, raster.data);

  test_support::TempDir dir;
  const auto path = dir / "export.png";
  ASSERT_TRUE(enc::write_png(Image::filled(5, 4, {0.25F, 0.5F, 0.75F}), path, 8).has_value());
  // Level 2 in the zlib header marks the default compression.
  EXPECT_EQ(read_png(test_support::read_file(path)).zlib_level, 2);
}

TEST(Png, ErrorsNameTheirDepth) {
  test_support::TempDir dir;
  const auto nowhere = dir / "missing" / "x.png";
  auto a = enc::write_png(Image::filled(2, 2), nowhere, 16);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "png16 write: No such file or directory (os error 2)");
  auto b = enc::write_png(Image::filled(2, 2), nowhere, 8);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "png8 write: No such file or directory (os error 2)");
  const auto empty = dir / "empty.png";
  auto c = enc::write_png(Image::filled(0, 3), empty, 8);
  ASSERT_FALSE(c.has_value());
  // Just the prefix is pinned, as the rest of the message is left open here.
  EXPECT_EQ(c.error().rfind("png8 write: ", 0), 0U) << c.error();
  EXPECT_FALSE(std::filesystem::exists(empty));
}

}  // namespace
