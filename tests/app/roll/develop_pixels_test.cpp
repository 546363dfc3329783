// The frame develop's photo pixels, pinned: the 16-bit samples of the photo
// TIFF of scans wide enough for the grain matching to blur (long edge above
// 1.5 times the working edge), hashed and compared with the digests the
// whole-image chain gave before the render became one pass over bands of
// rows. The vector maths is free of fused multiply-adds, so every
// instruction set gives the same samples. The digests were taken again when
// the inversion and finishing kernels became cheaper: that moved 0.4 to
// 0.6 % of these samples by one 16-bit code and none by more (the film
// core's KernelReference test holds the kernels to that).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jpeg_read.hpp"
#include "roll/develop.hpp"
#include "roll/records.hpp"
#include "roll_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::roll;

// FNV-1a over the photo TIFF's samples, with its size; 0 when it cannot be
// read.
std::uint64_t tiff_digest(const fs::path& p, std::uint32_t& w, std::uint32_t& h) {
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(p.c_str(), "r");
  if (t == nullptr) {
    return 0;
  }
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint8_t> line(TIFFScanlineSize(t));
  std::uint64_t d = 1469598103934665603ULL;
  for (std::uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(t, line.data(), y, 0) != 1) {
      TIFFClose(t);
      return 0;
    }
    for (const std::uint8_t b : line) {
      d = (d ^ b) * 1099511628211ULL;
    }
  }
  TIFFClose(t);
  return d;
}

std::uint64_t fnv(std::uint64_t d, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    d = (d ^ p[i]) * 1099511628211ULL;
  }
  return d;
}

// FNV-1a over a JPEG's decoded samples and its size: the same for any file
// a decoder reads as the same picture. 0 when it cannot be decoded.
std::uint64_t jpeg_digest(const std::vector<std::uint8_t>& bytes) {
  const auto px = test_support::decode_jpeg(bytes, false);
  if (!px) {
    return 0;
  }
  const std::uint32_t dims[3] = {px->width, px->height, static_cast<std::uint32_t>(px->components)};
  return fnv(fnv(1469598103934665603ULL, reinterpret_cast<const std::uint8_t*>(dims), sizeof dims),
             px->samples.data(), px->samples.size());
}

struct PixelCase {
  const char* name;
  std::size_t w;
  std::size_t h;
  FrameEdits edits;
  std::uint32_t photo_w;
  std::uint32_t photo_h;
  std::uint64_t digest;
};

FrameEdits edits_of(std::uint8_t rot90, bool flip, std::optional<std::array<float, 4>> crop, std::optional<Film> film,
                    bool dust, std::int8_t light, std::int8_t warmth, std::int8_t contrast) {
  FrameEdits e;
  e.rot90 = rot90;
  e.flip_h = flip;
  e.crop = crop;
  e.film = film;
  e.dust = dust;
  e.light = light;
  e.warmth = warmth;
  e.contrast = contrast;
  return e;
}

TEST(RenderFramePixels, PhotoSamplesMatchTheWholeImageChain) {
  const std::vector<PixelCase> cases = {
      {"colour negative, no edits", 4000, 120, {}, 4000, 120, 0x470ab369382fec4fULL},
      {"infrared dust, sliders", 4000, 120, edits_of(0, false, std::nullopt, std::nullopt, true, 30, -20, 15), 4000,
       120, 0xfbc298d4054d9bacULL},
      {"turned, mirrored, cropped", 4000, 96,
       edits_of(1, true, std::array<float, 4>{0.1F, 0.2F, 0.7F, 0.5F}, std::nullopt, false, 0, 0, 0), 67, 2000,
       0x2efd8a8ab8af2d6eULL},
      {"black-and-white film", 4000, 96, edits_of(2, false, std::nullopt, Film::Bw, false, -10, 0, 40), 4000, 96,
       0xcc1911ba9c73932bULL},
      {"wider grain radius", 10240, 40, {}, 10240, 40, 0x40bab120aec4b367ULL},
      {"frame found inside the rebate", 4000, 2400, {}, 4000, 1925, 0xdf9f68b3f0f2ff19ULL},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const Roll roll = roll_test::open_roll(dir.path() / "roll");
    roll_test::put_scan(roll, 1, develop_test::negative_scan(c.w, c.h));
    auto r = render_frame(roll, 1, Source{RecoveredSource{}}, c.edits.normalized(), "2026-01-01T00:00:00Z",
                          std::nullopt, place_new());
    ASSERT_TRUE(r) << r.error();
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    const std::uint64_t d = tiff_digest(roll.photo_tiff(1), w, h);
    EXPECT_EQ(w, c.photo_w);
    EXPECT_EQ(h, c.photo_h);
    EXPECT_EQ(d, c.digest);
  }
}

// Everything the frame develop gives, pinned on scans that take each of
// its branches: the photo TIFF's samples, the photo JPEG and the preview as
// decoded, and the sidecar's record of what was decided and measured (film
// kind, dust, the frame, film base, Dmax, balance and the whole look).
// Taken again with the cheaper inversion and finishing kernels: 0.4-0.5 %
// of the photo's samples moved by one 16-bit code, none further, and the
// recorded look's values by at most 2e-5.
TEST(RenderFramePixels, EveryOutputMatchesItsPinnedDigest) {
  struct OutputCase {
    const char* name;
    develop_test::Image scan;
    FrameEdits edits;
    std::uint64_t tiff;
    std::uint64_t jpeg;
    std::uint64_t preview;
    std::uint64_t conversion;
  };
  const std::vector<OutputCase> cases = {
      {"colour negative", develop_test::negative_scan(3000, 2000), {},
       0xb235f36cd7836ad8ULL, 0xd26ca8c09c903a65ULL, 0x746d791a5255205bULL, 0x1bad94b38a0e5c74ULL},
      {"infrared dust, sliders", develop_test::negative_scan(3000, 2000),
       edits_of(0, false, std::nullopt, std::nullopt, true, 30, -20, 15),
       0x4d203e7b26dc39a3ULL, 0x6f3084a743b24762ULL, 0x3ae88bb3e5207c88ULL, 0xe3580ceed0e2e9a5ULL},
      {"dust found in the picture of black-and-white film", develop_test::negative_scan(3000, 2000),
       edits_of(3, true, std::array<float, 4>{0.1F, 0.1F, 0.8F, 0.7F}, Film::Bw, true, 0, 0, -25),
       0x80af949a03070fa6ULL, 0x4fc3440a2f7681a8ULL, 0x88e5b110d9339c87ULL, 0x308fa7c9b4358ee1ULL},
      {"slide", develop_test::slide_scan(3000, 2000), {},
       0x3669d2ac95d12730ULL, 0x11f54f019f953c9fULL, 0x4c5c8e25b24160c1ULL, 0x522d6cd048926a0eULL},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const Roll roll = roll_test::open_roll(dir.path() / "roll");
    roll_test::put_scan(roll, 1, c.scan);
    auto r = render_frame(roll, 1, Source{RecoveredSource{}}, c.edits.normalized(), "2026-01-01T00:00:00Z",
                          std::nullopt, place_new());
    ASSERT_TRUE(r) << r.error();
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    const std::string jpeg = roll_test::read_text(roll.photo_jpeg(1));
    const auto sidecar = nlohmann::ordered_json::parse(roll_test::read_text(roll.sidecar(1)));
    const std::string conversion = sidecar.at("conversion").dump();
    EXPECT_EQ(tiff_digest(roll.photo_tiff(1), w, h), c.tiff);
    EXPECT_EQ(jpeg_digest({jpeg.begin(), jpeg.end()}), c.jpeg);
    EXPECT_EQ(jpeg_digest(r->preview_jpeg), c.preview);
    EXPECT_EQ(fnv(1469598103934665603ULL, reinterpret_cast<const std::uint8_t*>(conversion.data()), conversion.size()),
              c.conversion)
        << conversion;
    EXPECT_EQ(sidecar.at("photo_size"), nlohmann::ordered_json::array({r->width, r->height}));
  }
}

}  // namespace
