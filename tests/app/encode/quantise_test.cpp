// The vector sample conversion against the scalar rule it stands for, on
// every float that lands near a rounding boundary and on the odd values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "encode/encode.hpp"
#include "encode/quantise.hpp"
#include "film_core/image.hpp"
#include "film_core/numeric.hpp"

namespace {

float clamp01(float v) { return v > 0.0F ? (v < 1.0F ? v : 1.0F) : 0.0F; }

TEST(QuantiseKernel, MatchesTheScalarRuleBitForBit) {
  std::vector<float> in = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::infinity(), -0.0F, -0.2F, 1.7F, 1.0F, 0.5F};
  for (const float scale : {255.0F, 65535.0F}) {
    for (int k = 0; k <= static_cast<int>(scale); k += (scale > 300.0F ? 97 : 1)) {
      // The values whose scaled form lies just around k + 0.5.
      float v = (static_cast<float>(k) + 0.5F) / scale;
      for (int step = 0; step < 4; ++step) {
        v = std::nextafter(v, 0.0F);
      }
      for (int step = 0; step < 8; ++step) {
        in.push_back(v);
        v = std::nextafter(v, 2.0F);
      }
    }
  }
  for (const float scale : {255.0F, 65535.0F}) {
    SCOPED_TRACE(scale);
    std::vector<std::uint16_t> got16(in.size());
    app_lib::encode::detail::quantise_u16(in.data(), got16.data(), in.size(), scale);
    std::vector<std::uint8_t> got8(in.size());
    app_lib::encode::detail::quantise_u8(in.data(), got8.data(), in.size(), 255.0F);
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(got16[i], film_core::numeric::sat_round<std::uint16_t>(clamp01(in[i]) * scale)) << in[i];
      ASSERT_EQ(got8[i], film_core::numeric::sat_round<std::uint8_t>(clamp01(in[i]) * 255.0F)) << in[i];
    }
  }
}

// The JPEG of an image whose raster is made band by band while it is
// encoded is the JPEG of the whole raster made first.
TEST(QuantiseKernel, BandedJpegEqualsTheWholeRasterJpeg) {
  using app_lib::encode::JpegKind;
  for (const std::size_t h : {1UL, 31UL, 33UL, 517UL}) {
    SCOPED_TRACE(h);
    film_core::image::Image img = film_core::image::Image::filled(611, h);
    std::uint32_t s = static_cast<std::uint32_t>(h);
    for (auto& p : img.pixels) {
      for (auto& v : p) {
        s = s * 1664525U + 1013904223U;
        v = static_cast<float>(s >> 8) / 16777216.0F * 1.2F - 0.1F;
      }
    }
    const auto raster = app_lib::encode::to_rgb8(img, false);
    EXPECT_EQ(*app_lib::encode::encode_photo_jpeg(img, 92), *app_lib::encode::encode_rgb8_jpeg(raster, 92, JpegKind::Photo));
    EXPECT_EQ(*app_lib::encode::encode_jpeg_bytes(img, 0), *app_lib::encode::encode_rgb8_jpeg(raster, 1, JpegKind::Preview));
  }
}

}  // namespace
