// Large JPEGs are coded in strips on several threads and joined by restart
// markers. What a viewer sees must not change: the decoded pixels of a
// large photo, preview and grey JPEG are pinned to those of the single-run
// coder the program had before, and the joined file must be exactly what
// libjpeg itself writes in one run with a restart interval of one MCU row.

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <vector>

#include "develop/metadata.hpp"
#include "encode/encode.hpp"
#include "export/exif.hpp"
#include "film_scanner/icc.hpp"
#include "jpeg_read.hpp"
#include "test_support.hpp"

namespace {

namespace enc = app_lib::encode;
using film_core::image::Image;
using Bytes = std::vector<std::uint8_t>;

// Wider and taller than a multiple of the 8-pixel block, large enough to be
// coded in strips.
constexpr std::size_t W = 1501;
constexpr std::size_t H = 1109;

// A soft diagonal ramp with noise on it, so that every block has detail and
// the DC values drift across the strips.
Image fixture() {
  Image img = Image::filled(W, H);
  std::uint32_t s = 12345;
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      auto& p = img.pixels[y * W + x];
      for (int c = 0; c < 3; ++c) {
        s = s * 1664525U + 1013904223U;
        const float ramp = static_cast<float>(x + y * (c + 1)) / static_cast<float>(W + H * 3);
        p[c] = ramp + (static_cast<float>(s >> 8) / 16777216.0F - 0.5F) * 0.2F;
      }
    }
  }
  return img;
}

enc::Gray8 grey_of(const enc::Rgb8& rgb) {
  enc::Gray8 g{rgb.width, rgb.height, {}};
  g.data.resize(std::size_t{rgb.width} * rgb.height);
  for (std::size_t i = 0; i < g.data.size(); ++i) {
    g.data[i] = rgb.data[3 * i + 1];
  }
  return g;
}

std::uint64_t fnv1a(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const std::uint8_t v : b) {
    h = (h ^ v) * 1099511628211ULL;
  }
  return h;
}

Bytes decoded(const Bytes& jpeg) {
  auto p = test_support::decode_jpeg(jpeg, false);
  EXPECT_TRUE(p.has_value());
  if (!p) {
    return {};
  }
  EXPECT_EQ(p->width, W);
  EXPECT_EQ(p->height, H);
  return p->samples;
}

struct Fail {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
extern "C" void fail_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<Fail*>(c->err)->jump, 1); }

// libjpeg run once over the whole raster with the program's settings and a
// restart marker after every MCU row.
Bytes libjpeg_with_restarts(const std::uint8_t* samples, int components, int quality, bool photo) {
  jpeg_compress_struct c;
  Fail fail;
  c.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = fail_exit;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(fail.jump) != 0) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = W;
  c.image_height = H;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = FALSE;
  c.dct_method = JDCT_ISLOW;
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  c.JFIF_minor_version = 2;
  c.density_unit = photo ? 1 : 0;
  c.X_density = photo ? 300 : 1;
  c.Y_density = photo ? 300 : 1;
  c.restart_interval = (W + 7) / 8;
  jpeg_start_compress(&c, TRUE);
  if (photo) {
    const auto profile = film_scanner::icc::photo_profile();
    jpeg_write_icc_profile(&c, profile.data(), static_cast<unsigned int>(profile.size()));
  }
  const std::size_t stride = W * static_cast<std::size_t>(components);
  while (c.next_scanline < c.image_height) {
    auto* row = const_cast<JSAMPLE*>(samples + std::size_t{c.next_scanline} * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes b(out, out + size);
  std::free(out);
  return b;
}

struct Case {
  const char* name;
  std::uint64_t pixels_digest;  // of the decoded samples of the single-run coder's file
};

TEST(JpegStrips, DecodedPixelsAreThoseOfTheSingleRunCoder) {
  const Image img = fixture();
  const enc::Rgb8 rgb = enc::to_rgb8(img, false);
  const Bytes photo = *enc::encode_photo_jpeg(img, 92);
  const Bytes preview = *enc::encode_jpeg_bytes(img, 88);
  const Bytes grey = *enc::encode_gray8_jpeg(grey_of(rgb), 90, enc::JpegKind::Preview);
  for (const auto& [name, bytes, want] :
       {std::tuple{"photo q92", photo, 5023555460641452705ULL}, std::tuple{"preview q88", preview, 515482825145108045ULL},
        std::tuple{"grey q90", grey, 16603563487982693143ULL}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fnv1a(decoded(bytes)), want);
  }
}

// The strips joined with RST7 between them make the file libjpeg writes in
// one run with a restart after every MCU row: the same headers (with the
// whole height and one DRI), the same entropy-coded data, RST0..RST7 in turn.
TEST(JpegStrips, JoinedFileIsLibjpegsOwnRestartCoding) {
  const Image img = fixture();
  const enc::Rgb8 rgb = enc::to_rgb8(img, false);
  const enc::Gray8 grey = grey_of(rgb);
  struct Run {
    const char* name;
    Bytes ours;
    Bytes single;
  };
  const Run runs[] = {
      {"photo q92", *enc::encode_photo_jpeg(img, 92), libjpeg_with_restarts(rgb.data.data(), 3, 92, true)},
      {"raster photo q75", *enc::encode_rgb8_jpeg(rgb, 75, enc::JpegKind::Photo),
       libjpeg_with_restarts(rgb.data.data(), 3, 75, true)},
      {"preview q88", *enc::encode_jpeg_bytes(img, 88), libjpeg_with_restarts(rgb.data.data(), 3, 88, false)},
      {"grey q90", *enc::encode_gray8_jpeg(grey, 90, enc::JpegKind::Preview),
       libjpeg_with_restarts(grey.data.data(), 1, 90, false)},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.single.empty());
    EXPECT_EQ(r.ours.size(), r.single.size());
    EXPECT_TRUE(r.ours == r.single);
    // Every restart marker in order: one between each two MCU rows.
    std::size_t markers = 0;
    bool in_order = true;
    for (std::size_t i = 0; i + 1 < r.ours.size(); ++i) {
      if (r.ours[i] == 0xFF && r.ours[i + 1] >= 0xD0 && r.ours[i + 1] <= 0xD7) {
        in_order = in_order && r.ours[i + 1] == 0xD0 + markers % 8;
        ++markers;
      }
    }
    EXPECT_EQ(markers, (H + 7) / 8 - 1);
    EXPECT_TRUE(in_order);
  }
}

// exiftool, an independent reader of the headers, sees one baseline picture
// of the whole size, with the EXIF an export puts in front of it; the
// embedding leaves the scan and its restart markers as they were.
TEST(JpegStrips, ExiftoolReadsTheJoinedFileAsOneBaselinePicture) {
  test_support::TempDir dir;
  const auto path = dir / "strips.jpg";
  Bytes file = *enc::encode_photo_jpeg(fixture(), 92);
  const Bytes pixels = decoded(file);
  app_lib::develop::metadata::Metadata m;
  m.camera = "Strip camera";
  ASSERT_TRUE(app_lib::export_::embed_exif(file, path, m).has_value());
  EXPECT_EQ(decoded(file), pixels);
  test_support::write_file(path, file);
  auto t = test_support::exiftool_tags(path);
  EXPECT_EQ(t["IFD0:Model"], "Strip camera");
  EXPECT_EQ(t["File:EncodingProcess"], "0");
  EXPECT_EQ(t["File:YCbCrSubSampling"], "1 1");
  EXPECT_EQ(t["File:ImageWidth"], std::to_string(W));
  EXPECT_EQ(t["File:ImageHeight"], std::to_string(H));
  EXPECT_EQ(t["ICC_Profile:ProfileDescription"], "sRGB");
  EXPECT_EQ(t["JFIF:XResolution"], "300");
}

// The coder fed row by row, in any order and from several threads at once
// (as the band pass finishes its rows), gives the bytes of the coder handed
// the whole picture: for a picture coded in strips, with a short last strip,
// and for one too small for strips.
TEST(JpegStrips, RowsHandedInAnyOrderGiveTheWholePicturesFile) {
  const Image large = fixture();
  Image small = Image::filled(203, 61);
  for (std::size_t i = 0; i < small.pixels.size(); ++i) {
    small.pixels[i] = large.pixels[i * 7 % large.pixels.size()];
  }
  for (const auto& [name, img, quality] :
       {std::tuple{"in strips", &large, std::uint8_t{92}}, std::tuple{"one run", static_cast<const Image*>(&small), std::uint8_t{0}}}) {
    SCOPED_TRACE(name);
    auto rows = enc::PhotoJpegRows::start(img->width, img->height, quality);
    ASSERT_TRUE(rows) << rows.error();
    // Every row once, in a shuffled order, split among four threads.
    std::vector<std::size_t> order(img->height);
    for (std::size_t y = 0; y < order.size(); ++y) {
      order[y] = y;
    }
    std::uint32_t s = 99;
    for (std::size_t i = order.size(); i > 1; --i) {
      s = s * 1664525U + 1013904223U;
      std::swap(order[i - 1], order[s % i]);
    }
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < order.size(); i += 4) {
          rows->put_row(order[i], reinterpret_cast<const float*>(img->pixels.data() + order[i] * img->width));
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    auto bytes = rows->finish();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(*bytes == *enc::encode_photo_jpeg(*img, quality));
  }
  auto refused = enc::PhotoJpegRows::start(70000, 10, 92);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "jpeg encode: The Image's dimensions are either too small or too large");
}

}  // namespace
