// Ultra HDR files read back by independent readers: exiftool for the
// multi-picture index and the XMP of both images, libjpeg for the pixels of
// the base image and of the gain map found through the index.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encode/encode.hpp"
#include "encode/hdr.hpp"
#include "jpeg_read.hpp"
#include "test_support.hpp"

namespace {

using film_core::image::Image;
using Bytes = std::vector<std::uint8_t>;
using Tags = std::map<std::string, std::string>;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr double OFFSET = 1.0 / 64.0;

double tag_number(const Tags& tags, const std::string& key) {
  const auto it = tags.find(key);
  if (it == tags.end()) {
    ADD_FAILURE() << "no tag " << key;
    return NaN;
  }
  return std::stod(it->second);
}

std::string tag(const Tags& tags, const std::string& key) {
  const auto it = tags.find(key);
  return it == tags.end() ? "<none>" : it->second;
}

// Smooth colours with a fine ripple: something for both coders to work on.
Image ramp(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const auto fx = static_cast<float>(x);
      const auto fy = static_cast<float>(y);
      img.at(x, y) = {(fx + fy) / static_cast<float>(w + h), 0.5F + 0.4F * std::sin(fx * 0.3F),
                      fy / static_cast<float>(h)};
    }
  }
  return img;
}

std::optional<test_support::JpegPixels> decode(const Bytes& bytes) { return test_support::decode_jpeg(bytes, false); }

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// The file as exiftool sees it, with the gain map cut out where the
// multi-picture index says it lies.
struct Read {
  Bytes file;
  Tags tags;
  std::string semantics;  // of the directory's items, one a line
  Bytes map;
  Tags map_tags;
};

Read read_back(const Bytes& file) {
  test_support::TempDir dir;
  Read r;
  r.file = file;
  test_support::write_file(dir / "hdr.jpg", file);
  r.tags = test_support::exiftool_tags(dir / "hdr.jpg");
  r.semantics =
      test_support::run({"exiftool", "-s3", "-a", "-XMP-Container:DirectoryItemSemantic", (dir / "hdr.jpg").string()})
          .out;
  const auto start = static_cast<std::size_t>(tag_number(r.tags, "MPImage2:MPImageStart"));
  const auto length = static_cast<std::size_t>(tag_number(r.tags, "MPImage2:MPImageLength"));
  if (start + length <= file.size()) {
    r.map.assign(file.begin() + static_cast<std::ptrdiff_t>(start),
                 file.begin() + static_cast<std::ptrdiff_t>(start + length));
    test_support::write_file(dir / "map.jpg", r.map);
    r.map_tags = test_support::exiftool_tags(dir / "map.jpg");
  }
  return r;
}

Image ramp_hdr(const Image& sdr, float gain) {
  Image hdr = sdr.clone();
  for (auto& p : hdr.pixels) {
    for (auto& v : p) {
      v *= gain;
    }
  }
  return hdr;
}

// The payload of the first APP2 segment whose payload begins with
// `signature`, or none.
std::optional<Bytes> app2_payload(const Bytes& jpeg, const std::string& signature) {
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const std::size_t len = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (jpeg[i + 1] == 0xE2 && len - 2 >= signature.size() &&
        std::string(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4),
                    jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4 + signature.size())) == signature) {
      return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4 + signature.size()),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
    }
    i += 2 + len;
  }
  return std::nullopt;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

TEST(UltraHdr, RefusesInputsItCannotEncode) {
  struct Case {
    const char* name;
    Image sdr;
    Image hdr;
    std::string text;
  };
  Image wrapped = Image::filled(2, 2);  // width x height wraps around to 0
  wrapped.width = std::size_t{1} << 62;
  wrapped.height = 8;
  Image short_buffer = Image::filled(4, 4);
  short_buffer.pixels.pop_back();
  const std::vector<Case> cases = {
      {"empty", Image{}, Image{}, "sdr image has zero dimension"},
      {"zero height before mismatch", Image::filled(5, 0), Image::filled(7, 7), "sdr image has zero dimension"},
      {"mismatch", Image::filled(100, 80), Image::filled(80, 100), "sdr/hdr dimension mismatch: 100x80 vs 80x100"},
      {"short sdr", short_buffer, Image::filled(4, 4), "pixel buffer shorter than width*height"},
      {"short hdr", Image::filled(4, 4), short_buffer, "pixel buffer shorter than width*height"},
      {"wrapping size", wrapped, wrapped, "pixel buffer shorter than width*height"},
      {"too wide for JPEG", Image::filled(65536, 1), Image::filled(65536, 1),
       "encode: Error { code: UHDR_CODEC_ERROR, detail: Some(\"jpeg encode: The Image's dimensions are either too "
       "small or too large\") }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = app_lib::encode::hdr::encode_gain_map_jpeg(c.sdr, c.hdr, 90);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(UltraHdr, ReadersFindBothImagesAndTheirMetadata) {
  const Image sdr = ramp(64, 48);
  const auto file = app_lib::encode::hdr::encode_gain_map_jpeg(sdr, ramp_hdr(sdr, 1.8F), 90);
  ASSERT_TRUE(file.has_value()) << file.error();
  const Read r = read_back(*file);

  // The multi-picture index: two images, the base first from offset 0.
  EXPECT_EQ(tag(r.tags, "MPF0:MPFVersion"), "0100");
  EXPECT_EQ(tag(r.tags, "MPF0:NumberOfImages"), "2");
  EXPECT_EQ(tag(r.tags, "MPImage1:MPImageStart"), "0");
  EXPECT_EQ(tag(r.tags, "MPImage1:MPImageType"), "196608");  // baseline primary image
  EXPECT_EQ(tag_number(r.tags, "MPImage1:MPImageLength") + tag_number(r.tags, "MPImage2:MPImageLength"),
            static_cast<double>(file->size()));
  ASSERT_FALSE(r.map.empty());

  // The base image's XMP: the gain-map version and the directory, whose
  // length of the gain map agrees with the index.
  EXPECT_EQ(tag(r.tags, "XMP-hdrgm:Version"), "1.0");
  EXPECT_EQ(tag(r.tags, "MPImage1:MPImageFlags"), "4");  // representative image
  EXPECT_EQ(r.semantics, "Primary\nGainMap\n");
  EXPECT_EQ(tag(r.tags, "XMP-Container:DirectoryItemLength"), std::to_string(r.map.size()));

  // The gain map: a one-channel JPEG at a quarter of the size, with its own
  // XMP.
  EXPECT_EQ(tag(r.map_tags, "File:ColorComponents"), "1");
  EXPECT_EQ(tag(r.map_tags, "File:ImageWidth"), "16");
  EXPECT_EQ(tag(r.map_tags, "File:ImageHeight"), "12");
  EXPECT_EQ(tag(r.map_tags, "XMP-hdrgm:Version"), "1.0");
  EXPECT_EQ(tag(r.map_tags, "XMP-hdrgm:Gamma"), "1");
  EXPECT_EQ(tag(r.map_tags, "XMP-hdrgm:OffsetSDR"), "0.015625");
  EXPECT_EQ(tag(r.map_tags, "XMP-hdrgm:OffsetHDR"), "0.015625");
  EXPECT_EQ(tag(r.map_tags, "XMP-hdrgm:HDRCapacityMin"), "0");
  EXPECT_EQ(tag(r.map_tags, "XMP-hdrgm:BaseRenditionIsHDR"), "False");
  const double gm_min = tag_number(r.map_tags, "XMP-hdrgm:GainMapMin");
  const double gm_max = tag_number(r.map_tags, "XMP-hdrgm:GainMapMax");
  EXPECT_LE(gm_min, 0.0);
  EXPECT_GT(gm_max, 0.5);
  EXPECT_EQ(tag_number(r.map_tags, "XMP-hdrgm:HDRCapacityMax"), gm_max);

  // libjpeg decodes both images.
  const auto base = decode(r.file);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->width, 64U);
  EXPECT_EQ(base->height, 48U);
  EXPECT_EQ(base->components, 3);
  const auto map = decode(r.map);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->width, 16U);
  EXPECT_EQ(map->height, 12U);
  EXPECT_EQ(map->components, 1);

  // The binary metadata: only the versions in the base image, the full
  // record in the gain map, agreeing with the gain map's XMP.
  const std::string iso("urn:iso:std:iso:ts:21496:-1", 28);
  const auto base_iso = app2_payload(r.file, iso);
  ASSERT_TRUE(base_iso);
  EXPECT_EQ(*base_iso, (Bytes{0, 0, 0, 0}));
  const auto map_iso = app2_payload(r.map, iso);
  ASSERT_TRUE(map_iso);
  ASSERT_EQ(map_iso->size(), 5U + 2 * 8 + 5 * 8);
  EXPECT_EQ((*map_iso)[4], 0x40);  // one channel, base colour space
  auto fraction = [&](std::size_t at, bool is_signed) {
    const std::uint32_t n = be32(*map_iso, at);
    const double num = is_signed ? static_cast<double>(static_cast<std::int32_t>(n)) : static_cast<double>(n);
    return num / static_cast<double>(be32(*map_iso, at + 4));
  };
  EXPECT_EQ(fraction(5, false), 0.0);  // base headroom
  EXPECT_FLOAT_EQ(fraction(13, false), gm_max);
  EXPECT_FLOAT_EQ(fraction(21, true), gm_min);
  EXPECT_FLOAT_EQ(fraction(29, true), gm_max);
  EXPECT_EQ(fraction(37, false), 1.0);
  EXPECT_EQ(fraction(45, true), OFFSET);
  EXPECT_EQ(fraction(53, true), OFFSET);
}

TEST(UltraHdr, BaseImageIsThePlainJpegOfTheStandardRendering) {
  Image sdr = ramp(96, 64);
  for (std::size_t i = 0; i < sdr.pixels.size(); i += 7) {
    sdr.pixels[i] = {0.9F, 0.1F, 0.4F};  // some detail for the coder
  }
  const auto file = app_lib::encode::hdr::encode_gain_map_jpeg(sdr, ramp_hdr(sdr, 2.5F), 88);
  ASSERT_TRUE(file.has_value()) << file.error();
  const auto plain = app_lib::encode::encode_jpeg_bytes(sdr, 88);
  ASSERT_TRUE(plain.has_value());
  const auto a = decode(*file);
  const auto b = decode(*plain);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->samples.size(), b->samples.size());
  int worst = 0;
  for (std::size_t i = 0; i < a->samples.size(); ++i) {
    worst = std::max(worst, std::abs(int{a->samples[i]} - int{b->samples[i]}));
  }
  EXPECT_LE(worst, 1);
}

TEST(UltraHdr, StandardSamplesRoundHalvesUpAndClamp) {
  // Grey 8 x 8 blocks survive quality 100 unchanged.
  const std::vector<std::pair<float, int>> cases = {{0.5F, 128}, {0.498F, 127}, {1.3F, 255}, {-0.2F, 0}, {NaN, 0}};
  Image sdr = Image::filled(8 * cases.size(), 8);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < sdr.width; ++x) {
      const float v = cases[x / 8].first;
      sdr.at(x, y) = {v, v, v};
    }
  }
  const auto file = app_lib::encode::hdr::encode_gain_map_jpeg(sdr, sdr, 100);
  ASSERT_TRUE(file.has_value()) << file.error();
  const auto base = decode(*file);
  ASSERT_TRUE(base);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].first);
    EXPECT_EQ(base->at(8 * c + 4, 4), cases[c].second);
  }
}

TEST(UltraHdr, GainMapRestoresTheExtendedLuminance) {
  struct Case {
    const char* name;
    float sdr;
    float hdr;
    double hdr_linear;  // what the map must restore
  };
  const std::vector<Case> cases = {
      {"same", 0.5F, 0.5F, srgb_to_linear(128.0 / 255.0)},
      {"white", 1.0F, 1.0F, 1.0},
      {"twice the standard white", 1.0F, 1.0F + 1.0F / 2.2748816F, 2.0},
      {"extended 2.0", 1.0F, 2.0F, 3.2748816},
      {"negative", 0.5F, -0.5F, 0.0},
      {"NaN", 0.25F, NaN, 0.0},
  };
  // 32 x 32 blocks: 8 x 8 in the quarter-size map, so that each block's
  // centre is flat after coding in both images.
  const std::size_t edge = 32;
  Image sdr = Image::filled(edge * cases.size(), edge);
  Image hdr = Image::filled(edge * cases.size(), edge);
  for (std::size_t y = 0; y < edge; ++y) {
    for (std::size_t x = 0; x < sdr.width; ++x) {
      const Case& c = cases[x / edge];
      sdr.at(x, y) = {c.sdr, c.sdr, c.sdr};
      hdr.at(x, y) = {c.hdr, c.hdr, c.hdr};
    }
  }
  const auto file = app_lib::encode::hdr::encode_gain_map_jpeg(sdr, hdr, 95);
  ASSERT_TRUE(file.has_value()) << file.error();
  const Read r = read_back(*file);
  const double lo = tag_number(r.map_tags, "XMP-hdrgm:GainMapMin");
  const double hi = tag_number(r.map_tags, "XMP-hdrgm:GainMapMax");
  const auto base = decode(r.file);
  const auto map = decode(r.map);
  ASSERT_TRUE(base && map);
  const double step = (hi - lo) / 255.0;  // one code of the map, in log2
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    const std::size_t x = edge * c + edge / 2;
    const double y_sdr = srgb_to_linear(base->at(x, edge / 2) / 255.0);
    const double log_boost = lo + (hi - lo) * (map->at(x / 4, edge / 8) / 255.0);
    const double restored = (y_sdr + OFFSET) * std::exp2(log_boost) - OFFSET;
    EXPECT_NEAR(std::log2((restored + OFFSET) / (cases[c].hdr_linear + OFFSET)), 0.0, 1.5 * step)
        << "restored " << restored << " for " << cases[c].hdr_linear;
  }
  // The range spans exactly the content here: black under mid-grey below,
  // 3.27 over white above.
  EXPECT_NEAR(lo, std::log2(OFFSET / (srgb_to_linear(128.0 / 255.0) + OFFSET)), 1e-5);
  EXPECT_NEAR(hi, std::log2((3.2748816 + OFFSET) / (1.0 + OFFSET)), 1e-3);
}

TEST(UltraHdr, EqualRenderingsStillDeclareAHeadroom) {
  // Black and white, exact in both renderings: boost 1 everywhere.
  Image sdr = Image::filled(32, 16);
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 16; x < 32; ++x) {
      sdr.at(x, y) = {1.0F, 1.0F, 1.0F};
    }
  }
  const auto file = app_lib::encode::hdr::encode_gain_map_jpeg(sdr, sdr, 90);
  ASSERT_TRUE(file.has_value()) << file.error();
  const Read r = read_back(*file);
  EXPECT_EQ(tag_number(r.map_tags, "XMP-hdrgm:GainMapMin"), 0.0);
  EXPECT_GT(tag_number(r.map_tags, "XMP-hdrgm:HDRCapacityMax"), 0.0);
  const auto map = decode(r.map);
  ASSERT_TRUE(map);
  for (std::size_t i = 0; i < map->samples.size(); ++i) {
    ASSERT_LE(map->samples[i], 1) << i;
  }
}

}  // namespace
