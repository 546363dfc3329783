/*
 * Checks the ICC profile returned by photo_profile() byte by byte at fixed offsets, then has
 * exiftool read the same bytes as an independent opinion. The small big-endian and text readers
 * take an offset into the span and serve the byte-level tests. The tests fetch the profile
 * themselves and share no state, so they can run in any order. Offsets are written as literals, so
 * moving or resizing a tag means updating the tag table, the tag bodies and the curve checks
 * together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "film_scanner/icc.hpp"
#include "test_support.hpp"

namespace {

// The shifted bytes are widened to unsigned 32 bits first, because a byte of 0x80 or more shifted
// by 24 would not fit an int. The caller must keep at + 3 inside the span.
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
}
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
// The length is passed explicitly, so NUL bytes stay in the string and take part in the
// comparison.
std::string text(std::span<const std::uint8_t> p, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(p.data() + at), n};
}

TEST(PhotoProfile, HeaderAndTagTableAsLaidOut) {
  const auto p = film_scanner::icc::photo_profile();
  // Stops the test on a wrong size, since the reads below index up to fixed offsets. 2512 is the
  // curve offset 452 plus its 2060 bytes.
  ASSERT_EQ(p.size(), 2512U);
  EXPECT_EQ(be32(p, 0), 2512U);
  EXPECT_EQ(be32(p, 4), 0U);
  EXPECT_EQ(be32(p, 8), 0x02100000U);
  EXPECT_EQ(text(p, 12, 12), "mntrRGB XYZ ");
  const std::uint16_t date[] = {2026, 1, 1, 0, 0, 0};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(be16(p, 24 + 2 * i), date[i]);
  }
  EXPECT_EQ(text(p, 36, 4), "acsp");
  for (std::size_t i = 40; i < 68; ++i) {
    EXPECT_EQ(p[i], 0) << i;
  }
  // Fixed-point numbers with 16 fraction bits: 63190 / 65536 is 0.9642, 65536 is 1 and 54061 /
  // 65536 is 0.8249.
  EXPECT_EQ(be32(p, 68), 63190U);
  EXPECT_EQ(be32(p, 72), 65536U);
  EXPECT_EQ(be32(p, 76), 54061U);
  for (std::size_t i = 80; i < 128; ++i) {
    EXPECT_EQ(p[i], 0) << i;
  }
  EXPECT_EQ(be32(p, 128), 9U);
  struct Entry {
    const char* sig;
    std::uint32_t offset, size;
  };
  // Nine 12-byte entries from 132 end at 240, where the first body starts. Bodies begin on
  // multiples of 4, so desc ends at 335 and cprt starts at 336. The three curves share one body.
  const Entry table[] = {{"desc", 240, 95},   {"cprt", 336, 33},   {"wtpt", 372, 20},
                         {"rXYZ", 392, 20},   {"gXYZ", 412, 20},   {"bXYZ", 432, 20},
                         {"rTRC", 452, 2060}, {"gTRC", 452, 2060}, {"bTRC", 452, 2060}};
  for (std::size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(table[i].sig);
    EXPECT_EQ(text(p, 132 + 12 * i, 4), table[i].sig);
    EXPECT_EQ(be32(p, 136 + 12 * i), table[i].offset);
    EXPECT_EQ(be32(p, 140 + 12 * i), table[i].size);
  }
}

TEST(PhotoProfile, TagBodies) {
  const auto p = film_scanner::icc::photo_profile();
  // desc: type, reserved, ASCII count 5, "sRGB\0", then only zeros up to cprt.
  EXPECT_EQ(text(p, 240, 4), "desc");
  EXPECT_EQ(be32(p, 244), 0U);
  EXPECT_EQ(be32(p, 248), 5U);
  EXPECT_EQ(text(p, 252, 5), std::string("sRGB\0", 5));
  for (std::size_t i = 257; i < 336; ++i) {
    EXPECT_EQ(p[i], 0) << i;
  }
  EXPECT_EQ(text(p, 336, 8), std::string("text\0\0\0\0", 8));
  EXPECT_EQ(text(p, 344, 25), std::string("No copyright, use freely\0", 25));
  EXPECT_EQ(text(p, 369, 3), std::string(3, '\0'));
  // Rows follow the table order: white point, then red, green and blue.
  const std::uint32_t xyz[4][3] = {{63190, 65536, 54061}, {28578, 14581, 912}, {25241, 46981, 6362}, {9376, 3972, 46799}};
  for (std::size_t t = 0; t < 4; ++t) {
    const std::size_t at = 372 + 20 * t;
    SCOPED_TRACE(at);
    EXPECT_EQ(text(p, at, 8), std::string("XYZ \0\0\0\0", 8));
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(be32(p, at + 8 + 4 * k), xyz[t][k]);
    }
  }
}

TEST(PhotoProfile, CurveIsTheSrgbDecodingCurve) {
  const auto p = film_scanner::icc::photo_profile();
  EXPECT_EQ(text(p, 452, 8), std::string("curv\0\0\0\0", 8));
  EXPECT_EQ(be32(p, 460), 1024U);
  EXPECT_EQ(be16(p, 464), 0);
  EXPECT_EQ(be16(p, 464 + 2 * 1023), 65535);
  // Linear segment and a point on the power segment, worked by hand:
  // 65535 * (10/1023) / 12.92 = 49.58 -> 50; 65535 * ((512/1023 + 0.055) / 1.055)^2.4 = 14056.85 -> 14057.
  EXPECT_EQ(be16(p, 464 + 2 * 10), 50);
  EXPECT_EQ(be16(p, 464 + 2 * 512), 14057);
  // Equal neighbours are allowed, because rounding to 16 bits may repeat a value in the dark end.
  std::uint16_t prev = 0;
  for (std::size_t i = 1; i < 1024; ++i) {
    const std::uint16_t v = be16(p, 464 + 2 * i);
    EXPECT_GE(v, prev) << i;
    prev = v;
  }
}

TEST(PhotoProfile, ExiftoolReadsItAsAnSrgbDisplayProfile) {
  test_support::TempDir dir;
  const auto p = film_scanner::icc::photo_profile();
  const auto file = dir / "photo.icc";
  test_support::write_file(file, std::vector<std::uint8_t>(p.begin(), p.end()));
  auto tags = test_support::exiftool_tags(file);
  EXPECT_EQ(tags["ICC-header:ProfileVersion"], "528");  // 2.1.0 as exiftool counts it
  EXPECT_EQ(tags["ICC-header:ProfileClass"], "mntr");
  EXPECT_EQ(tags["ICC-header:ColorSpaceData"], "RGB");
  EXPECT_EQ(tags["ICC-header:ProfileConnectionSpace"], "XYZ");
  EXPECT_EQ(tags["ICC-header:ProfileDateTime"], "2026:01:01 00:00:00");
  EXPECT_EQ(tags["ICC_Profile:ProfileDescription"], "sRGB");
  EXPECT_EQ(tags["ICC_Profile:ProfileCopyright"], "No copyright, use freely");
  EXPECT_EQ(tags["ICC_Profile:MediaWhitePoint"], "0.9642 1 0.82491");
}

}  // namespace
