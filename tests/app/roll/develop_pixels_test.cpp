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

}  // namespace
