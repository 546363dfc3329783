// The file "export_image" writes holds the bytes of the finished float
// picture (`finish_full_res`) encoded by `write_export`, whatever road the
// command takes to them: for every format, with and without healing, crop,
// texture, turns and a reduction, on a scan large enough that the JPEG is
// coded in strips and the grain is matched.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "export/full_res.hpp"
#include "export/writer.hpp"
#include "export_fixture.hpp"
#include "record/json.hpp"

namespace {

using export_test::ExportApp;
using export_test::J;
namespace dev = app_lib::develop;
namespace geo = app_lib::geometry;
namespace ex = app_lib::export_;

std::vector<char> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a over a file's bytes.
std::uint64_t file_digest(const std::filesystem::path& p) {
  std::uint64_t d = 1469598103934665603ULL;
  for (const char c : file_bytes(p)) {
    d = (d ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
  }
  return d;
}

struct Case {
  const char* name;
  ex::ExportFormat format;
  geo::PictureGeometry geometry;
  std::vector<geo::DustStroke> dust;
  geo::IrRemoval ir;
  dev::InvertParams params = dev::default_invert_params();
};

J dust_json(const std::vector<geo::DustStroke>& dust) {
  J out = J::array();
  for (const auto& s : dust) {
    J points = J::array();
    for (const auto& p : s.points) {
      points.push_back(J::array({p[0], p[1]}));
    }
    out.push_back(J{{"points", points}, {"r", s.r}});
  }
  return out;
}

TEST(ExportBytes, TheFileIsTheFinishedPictureEncoded) {
  test_support::TempDir home;
  ExportApp app(home.path());
  // 1.2 MP, wide enough (above 1.5 times the working edge) to match grain.
  const std::string id = app.developed("scan.tif", develop_test::negative_scan(4000, 300));
  const std::vector<geo::DustStroke> strokes{{{{0.2, 0.5}, {0.25, 0.55}}, 0.004}, {{{0.8, 0.3}}, 0.002}};
  const geo::PictureGeometry crop{geo::Rect{0.1, 0.15, 0.6, 0.7}, 0, false, false, 0.0F};
  dev::InvertParams textured = dev::default_invert_params();
  textured.texture = 30.0F;
  const auto format = [](const char* kind, std::uint8_t depth, std::uint8_t quality,
                          std::optional<std::uint64_t> max_bytes = std::nullopt,
                          std::optional<std::uint32_t> long_edge = std::nullopt) {
    return ex::ExportFormat{kind, depth, quality, max_bytes, long_edge};
  };
  const auto jpeg = format("jpeg", 16, 92);
  const auto tiff16 = format("tiff", 16, 85);
  const std::vector<Case> cases = {
      {"jpeg", jpeg, {}, {}, {}},
      {"jpeg, infrared removal and strokes", jpeg, {}, strokes, {true, 50.0F}},
      {"jpeg, crop", jpeg, crop, {}, {true, 80.0F}},
      {"jpeg within a size", format("jpeg", 16, 95, 150000), {}, {}, {}},
      {"jpeg, reduced", format("jpeg", 16, 80, std::nullopt, 1500), {}, {}, {}},
      {"jpeg, texture", jpeg, {}, {}, {true, 50.0F}, textured},
      {"jpeg, quarter turn", jpeg, {std::nullopt, 1, true, false, 0.0F}, strokes, {}},
      {"tiff 16", tiff16, {}, {}, {}},
      {"tiff 16, infrared removal, crop", tiff16, crop, strokes, {true, 50.0F}},
      {"tiff 8, texture", format("tiff", 8, 85), {}, {}, {}, textured},
      {"tiff 8, infrared removal", format("tiff", 8, 85), {}, {}, {true, 50.0F}},
      {"png 16", format("png", 16, 85), {}, {}, {true, 50.0F}},
      {"png 8, crop", format("png", 8, 85), crop, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension the EXIF writer goes by.
    const std::string ext = c.format.kind == "jpeg" ? ".jpg" : c.format.kind == "tiff" ? ".tif" : ".png";
    const auto out = home.path() / ("out" + ext);
    J args = export_test::export_args(id, out, J::parse(app_lib::record::to_text(c.format)));
    args["params"] = export_test::params_json(c.params);
    args["dust"] = dust_json(c.dust);
    args["irRemoval"] = {{"enabled", c.ir.enabled}, {"sensitivity", c.ir.sensitivity}};
    if (c.geometry.image_crop) {
      const geo::Rect& r = *c.geometry.image_crop;
      args["imageCrop"] = J::array({r[0], r[1], r[2], r[3]});
    }
    args["rot90"] = c.geometry.rot90;
    args["flipH"] = c.geometry.flip_h;
    args["flipV"] = c.geometry.flip_v;
    args["angle"] = c.geometry.angle;
    const auto a = app.call("export_image", args);
    ASSERT_TRUE(a.ok()) << a.text;

    auto finished = ex::finish_full_res(app.session(), id, c.params, c.geometry, c.dust, c.ir);
    ASSERT_TRUE(finished) << finished.error();
    const auto want = home.path() / ("want" + ext);
    const auto exif = ex::effective_metadata(finished->metadata, std::nullopt);
    ASSERT_TRUE(
        ex::write_export(ex::downscale_long_edge(std::move(finished->image), c.format.resizeLongEdge), want, c.format,
                         &exif));
    const std::vector<char> got = file_bytes(out);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got == file_bytes(want)) << got.size() << " bytes against " << file_bytes(want).size();
  }
}

// The JPEG files "export_image" writes straight from the band pass, pinned
// byte for byte as the pass quantised every band into a full-size raster
// that was then coded in strips: a change in how the rows reach the coder
// must leave every byte where it was. The vector maths is free of fused
// multiply-adds, so every instruction set gives these files.
TEST(ExportBytes, TheJpegFilesMatchTheirPinnedDigests) {
  test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("scan.tif", develop_test::negative_scan(4000, 300));
  struct Pinned {
    const char* name;
    std::uint8_t quality;
    std::vector<geo::DustStroke> dust;
    std::optional<geo::Rect> crop;
    geo::IrRemoval ir;
    float texture;
    std::uint64_t digest;
  };
  const std::vector<geo::DustStroke> strokes{{{{0.2, 0.5}, {0.25, 0.55}}, 0.004}, {{{0.8, 0.3}}, 0.002}};
  const std::vector<Pinned> cases = {
      {"quality 92", 92, {}, std::nullopt, {}, 0.0F, 0x3fd3b20f5ae5fb1bULL},
      {"infrared removal and strokes", 92, strokes, std::nullopt, {true, 50.0F}, 0.0F, 0xbdfe3ce292bbbe01ULL},
      {"crop, quality 75", 75, {}, geo::Rect{0.1, 0.15, 0.6, 0.7}, {true, 80.0F}, 0.0F, 0x33a2882067a75035ULL},
      {"texture", 92, {}, std::nullopt, {true, 50.0F}, 30.0F, 0xc8b3974afaa73d6bULL},
  };
  for (const Pinned& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = home.path() / "pinned.jpg";
    dev::InvertParams params = dev::default_invert_params();
    params.texture = c.texture;
    J args = export_test::export_args(id, out, {{"kind", "jpeg"}, {"quality", c.quality}});
    args["params"] = export_test::params_json(params);
    args["dust"] = dust_json(c.dust);
    args["irRemoval"] = {{"enabled", c.ir.enabled}, {"sensitivity", c.ir.sensitivity}};
    if (c.crop) {
      args["imageCrop"] = J::array({(*c.crop)[0], (*c.crop)[1], (*c.crop)[2], (*c.crop)[3]});
    }
    const auto a = app.call("export_image", args);
    ASSERT_TRUE(a.ok()) << a.text;
    EXPECT_EQ(file_digest(out), c.digest) << std::hex << "0x" << file_digest(out);
  }
}

}  // namespace
