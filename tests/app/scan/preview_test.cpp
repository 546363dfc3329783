// The preview of an existing frame's photo: fitted into 2048 x 2048, small
// photos enlarged, the photo's own size reported.
#include <gtest/gtest.h>

#include <filesystem>

#include "encode/encode.hpp"
#include "jpeg_read.hpp"
#include "sane_support.hpp"
#include "scan/frames.hpp"

namespace {

namespace fs = std::filesystem;

TEST(JpegPreview, FittedInto2048) {
  sane_test::TempDir tmp;
  struct Case {
    std::uint32_t w, h, pw, ph;
  };
  for (const Case c : {Case{1000, 500, 2048, 1024}, Case{4096, 3000, 2048, 1500}, Case{300, 2400, 256, 2048}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    app_lib::encode::Rgb8 raster{c.w, c.h, std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 3)};
    for (std::size_t i = 0; i < raster.data.size(); ++i) {
      raster.data[i] = static_cast<std::uint8_t>((i / 3) % c.w * 255 / c.w);  // a ramp across
    }
    auto jpeg = app_lib::encode::encode_rgb8_jpeg(raster, 90, app_lib::encode::JpegKind::Photo);
    ASSERT_TRUE(jpeg);
    const fs::path path = tmp.path() / "photo.jpg";
    sane_test::write_file(path, std::string(jpeg->begin(), jpeg->end()));
    auto preview = app_lib::scan::jpeg_preview(path);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->width, c.w);
    EXPECT_EQ(preview->height, c.h);
    const auto decoded = test_support::decode_jpeg(preview->jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.pw);
    EXPECT_EQ(decoded->height, c.ph);
    // The ramp survives the resampling: dark on the left, bright on the right.
    EXPECT_LT(decoded->at(2, decoded->height / 2), 20);
    EXPECT_GT(decoded->at(decoded->width - 3, decoded->height / 2), 230);
  }
  sane_test::write_file(tmp.path() / "bad.jpg", "not a jpeg");
  const auto bad = app_lib::scan::jpeg_preview(tmp.path() / "bad.jpg");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with((tmp.path() / "bad.jpg").string() + ": ")) << bad.error();
}

}  // namespace
