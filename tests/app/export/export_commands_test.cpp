// The export and save commands through the router, on images imported and
// developed from scans made in code; every file read back by an independent
// reader.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "util/base64.hpp"
#include "views/pixel_feeds.hpp"
#include "develop/render_settings.hpp"
#include "views/view.hpp"
#include "encode/encode.hpp"
#include "develop/decoding.hpp"
#include "export/full_res.hpp"
#include "export_fixture.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "views/gpu_upload.hpp"
#include "shell/request.hpp"
#include "shell/router.hpp"

namespace {

using export_test::ExportApp;
using export_test::J;
using film_core::image::Image;
namespace fs = std::filesystem;

// The scan is wider than it is tall, so a quarter turn shows in the size read back (240x160
// becomes 160x240). Both sides also divide evenly by the factors used below: half a side gives
// 120x80, with no rounding to argue about.
constexpr std::size_t W = 240;
constexpr std::size_t H = 160;

// The values are given as text a person would type, and the tests read them back as EXIF stores
// them: "1/125" as 0.008, "f/4" as 4, and the minute-exact date with ":00" seconds added.
J meta_override() {
  return J{{"camera", "Kestrel 67"}, {"iso", "400"}, {"shutter", "1/125"}, {"aperture", "f/4"},
           {"date", "2024-05-01T14:30"}, {"note", "pier"}};
}

// `format` goes to the command as it stands and `ext` only names the file, so spellings such as
// "jpeg" and "tiff" are tried too. `depth` is the bits per sample expected in the file; the TIFF
// case without a `bitDepth` expects 16.
struct FormatCase {
  const char* what;
  J format;
  const char* ext;
  int depth;
};

// `crop` is null for the whole picture, else x, y, width and height as fractions of it. The wanted
// size is that of the finished file: half of each side gives 120x80 whatever the angle, and a
// quarter turn swaps the sides.
struct GeometryCase {
  const char* what;
  J crop;
  int rot90;
  bool flip_h;
  double angle;
  std::uint32_t want_w;
  std::uint32_t want_h;
};

TEST(ExportImage, FormatsGeometryAndMetadataReadBack) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(W, H));
  const std::vector<FormatCase> formats = {
      {"jpeg q92", J{{"kind", "jpeg"}, {"quality", 92}}, "jpg", 8},
      {"jpeg limited", J{{"kind", "jpeg"}, {"quality", 92}, {"maxBytes", 6000}}, "jpeg", 8},
      {"png 8", J{{"kind", "png"}, {"bitDepth", 8}}, "png", 8},
      {"png 16", J{{"kind", "png"}, {"bitDepth", 16}}, "png", 16},
      {"tiff 8", J{{"kind", "tiff"}, {"bitDepth", 8}}, "tif", 8},
      {"tiff 16", J{{"kind", "tiff"}}, "tiff", 16},
  };
  const std::vector<GeometryCase> geometries = {
      {"none", nullptr, 0, false, 0.0, W, H},
      {"quarter turn and mirror", nullptr, 1, true, 0.0, H, W},
      {"crop and angle", J::array({0.1, 0.2, 0.5, 0.5}), 0, false, 2.5, 120, 80},
  };
  int n = 0;
  for (const auto& f : formats) {
    for (const auto& g : geometries) {
      // Metadata goes with every second export. Three geometries per format is an odd number, so a
      // geometry that has metadata in one format lacks it in the next; with an even number each
      // geometry would stay on one side. The increment also gives each output its own number.
      const bool with_meta = (n++ % 2) == 0;
      SCOPED_TRACE(std::string(f.what) + ", " + g.what + (with_meta ? ", metadata" : ""));
      const fs::path out = home.path() / ("out" + std::to_string(n) + "." + f.ext);
      J args = export_test::export_args(id, out, f.format);
      args["imageCrop"] = g.crop;
      args["rot90"] = g.rot90;
      args["flipH"] = g.flip_h;
      args["angle"] = g.angle;
      if (with_meta) {
        args["metaOverride"] = meta_override();
      }
      const auto a = app.call("export_image", args);
      ASSERT_TRUE(a.ok()) << a.text;
      // A successful export answers with JSON null; the result is the file alone.
      EXPECT_EQ(a.text, "null");
      const auto r = export_test::read_any(out);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->width, g.want_w);
      EXPECT_EQ(r->height, g.want_h);
      EXPECT_EQ(r->depth, f.depth);
      const auto t = test_support::exiftool_tags(out);
      if (with_meta) {
        EXPECT_EQ(t.at("IFD0:Model"), "Kestrel 67");
        EXPECT_EQ(t.at("ExifIFD:ISO"), "400");
        EXPECT_EQ(t.at("ExifIFD:ExposureTime"), "0.008");
        EXPECT_EQ(t.at("ExifIFD:FNumber"), "4");
        EXPECT_EQ(t.at("ExifIFD:DateTimeOriginal"), "2024:05:01 14:30:00");
        EXPECT_EQ(t.at("IFD0:ImageDescription"), "pier");
      } else {
        // The generated scan brings no camera of its own, so a model tag here could only have
        // leaked in from an override that was not sent.
        EXPECT_EQ(t.count("IFD0:Model"), 0U);
      }
      if (std::string(f.ext) != "png") {
        EXPECT_EQ(t.count("ICC-header:ColorSpaceData"), 1U);
      }
      if (f.format.contains("maxBytes")) {
        EXPECT_LE(fs::file_size(out), 6000U + 2000U);  // the size search runs before EXIF is added
      }
    }
  }
  // No temporary is left beside the files.
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// Checks the export against the view renderer: both get the same edit, crop, turn, mirror, angle,
// strokes and infrared removal, and must give the same picture. An 8-bit PNG is used because it is
// lossless, so coding adds no difference of its own.
TEST(ExportImage, FullResolutionEqualsTheViewAtTheSameSize) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(W, H));
  // One stroke is a line of two points, the other a single point with radius 0. A zero radius does
  // not drop the stroke: its stamp gets a radius of half a pixel, as the stamp checks at the end
  // of the file show.
  const J dust = J::array({J{{"points", J::array({J::array({0.3, 0.4}), J::array({0.35, 0.42})})}, {"r", 0.02}},
                           J{{"points", J::array({J::array({0.7, 0.6})})}, {"r", 0.0}}});
  auto params = app_lib::develop::default_invert_params();
  params.exposure = 0.4F;
  params.contrast = 20.0F;
  params.temp = 6100.0F;
  const fs::path out = home.path() / "full.png";
  J args = export_test::export_args(id, out, J{{"kind", "png"}, {"bitDepth", 8}});
  args["params"] = export_test::params_json(params);
  args["imageCrop"] = J::array({0.05, 0.1, 0.8, 0.75});
  args["rot90"] = 3;
  args["flipV"] = true;
  args["angle"] = -1.5;
  args["dust"] = dust;
  args["irRemoval"] = J{{"enabled", true}, {"sensitivity", 50}};
  const auto a = app.call("export_image", args);
  ASSERT_TRUE(a.ok()) << a.text;
  const auto got = export_test::read_png(out);
  ASSERT_TRUE(got);

  app_lib::views::RenderSource src;
  std::uint32_t src_w = 0;
  std::uint32_t src_h = 0;
  {
    // The block holds the library's lock only while the entry is read; the render below runs after
    // it is released. The view gets the same developed pixels, base, balance and maximum density
    // that belong to this id.
    auto map = app.session().images.lock();
    const auto& entry = map->at(id);
    src = {entry.developed->working, entry.developed->base, entry.developed->measured.balance,
           entry.developed->measured.d_max};
    src_w = entry.metadata.width;
    src_h = entry.metadata.height;
  }
  app_lib::geometry::ViewSpec view;
  // The view's own crop reaches far beyond any picture here, so the view shows the whole of the
  // cropped and turned picture without the test having to work out its size.
  view.crop = {0.0, 0.0, 1e9, 1e9};
  // The output size is taken from the exported file, so this test compares pixels and not the size
  // rule; the sizes themselves are pinned in the test before this one.
  view.out_w = got->width;
  view.out_h = got->height;
  view.geometry.image_crop = app_lib::geometry::Rect{0.05, 0.1, 0.8, 0.75};
  view.geometry.rot90 = 3;
  view.geometry.flip_v = true;
  view.geometry.angle = -1.5F;
  // The strokes are parsed from the very JSON the export was given, so the two sides cannot drift
  // apart when the strokes are edited.
  view.dust = *app_lib::record::read_text<std::vector<app_lib::geometry::DustStroke>>(dust.dump());
  view.ir_removal = {true, 50.0F};
  auto pixels = app_lib::views::render_view_pixels(src, src_w, src_h, params, view);
  ASSERT_TRUE(pixels) << pixels.error();
  ASSERT_EQ(pixels->image.width, got->width);
  const auto want8 = app_lib::encode::to_rgb8(pixels->image, false);
  export_test::Raster want{want8.width, want8.height, 8, {want8.data.begin(), want8.data.end()}};
  // One 8-bit level of difference is allowed, since export and view reach their samples by
  // different routes and a value near a rounding border may fall either way.
  EXPECT_LE(export_test::max_diff(*got, want), 1);
}

// A grey scan goes the library's whole road as the RGB scan of the same grey
// in all three channels: import, develop, views and export give the same
// answers and files.
TEST(ExportImage, AGreyScanGoesTheRoadOfItsRgbTwin) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  Image twin = develop_test::negative_scan(W, H);
  // Infrared is dropped so that the two files differ only in how they hold the grey; `has_ir` is
  // among the answers compared below.
  twin.ir.reset();
  for (auto& p : twin.pixels) {
    p = {p[0], p[0], p[0]};
  }
  // The grey scan is written with one channel and deflate compression, so the two files differ as
  // bytes and can only agree once they are decoded.
  develop_test::TiffLayout grey;
  grey.grey = true;
  grey.compression = COMPRESSION_ADOBE_DEFLATE;
  ASSERT_TRUE(develop_test::write_tiff(home.path() / "grey.tif", twin, grey));
  ASSERT_TRUE(develop_test::write_tiff16(home.path() / "twin.tif", twin));
  std::vector<std::string> answers[2];
  for (const int i : {0, 1}) {
    const fs::path scan = home.path() / (i == 0 ? "grey.tif" : "twin.tif");
    const J imported = app.ok("import_image", {{"path", scan.string()}});
    const std::string id = imported["id"];
    // Two imports that both fell back to the placeholder would also agree with each other, so that
    // case is ruled out before anything is compared.
    EXPECT_NE(imported["thumbnail"], app_lib::develop::PLACEHOLDER_THUMBNAIL);
    const J developed = app.ok("develop_image", {{"id", id}});
    const fs::path out = home.path() / (i == 0 ? "grey-out.tif" : "twin-out.tif");
    ASSERT_TRUE(app.call("export_image", export_test::export_args(id, out, J{{"kind", "tiff"}, {"bitDepth", 16}}))
                    .ok());
    const auto a = app.call("thumbnail", {{"id", id}, {"params", export_test::params_json()}, {"view", J::object()}});
    ASSERT_TRUE(a.ok()) << a.text;
    // Only answers that should not depend on the import are kept; the id and the paths differ
    // between the two scans. They are held as text, so the comparison at the end is exact, with no
    // tolerance.
    answers[i] = {imported["auto_crop"].dump(),         developed["thumbnail"].dump(),
                  developed["metadata"]["width"].dump(), developed["positive"].dump(),
                  developed["has_ir"].dump(),            a.text};
    const auto read = export_test::read_tiff(out);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, W);
    // The 16-bit samples are compared, not the file bytes, so the check rests on the picture and
    // not on how the TIFF is laid out.
    answers[i].push_back(J(read->samples).dump());
  }
  EXPECT_EQ(answers[0], answers[1]);
}

TEST(ExportImage, ErrorsAndWhatTheyLeave) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(60, 40));
  ASSERT_TRUE(develop_test::write_tiff16(home.path() / "raw.tif", develop_test::negative_scan(60, 40)));
  // This scan is imported but never developed, so its id is known to the library and the export
  // must fail for the other reason.
  const std::string undeveloped =
      app.ok("import_image", {{"path", (home.path() / "raw.tif").string()}})["id"].get<std::string>();
  // Debug logging has to be on before the failing exports run. Otherwise the missing timing line
  // checked below would prove nothing, as no line would be written for a success either.
  app.ok("debug_set", {{"enabled", true}});

  const fs::path dir_target = home.path() / "folder.tif";
  fs::create_directory(dir_target);
  const fs::path fifo = home.path() / "pipe.jpg";
  // Opening a FIFO for writing normally blocks until something opens it for reading, and nothing
  // does so here. The export has to refuse it by its file type, or this test would hang instead of
  // failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string id;
    fs::path out;
    J format;
    std::string error;
  };
  // The prefix of a write error names the format and, for PNG, the depth: without a `bitDepth` it
  // reads png16. The name with a NUL is built with an explicit length of 7, because the plain
  // literal would end at the NUL and give the valid name "a".
  const std::vector<Case> cases = {
      {"unknown id", "nope", home.path() / "a.jpg", J{{"kind", "jpeg"}}, "unknown image id"},
      {"unknown kind", id, home.path() / "a.gif", J{{"kind", "gif"}}, "unknown export format: gif"},
      {"kind is case-sensitive", id, home.path() / "a.jpg", J{{"kind", "JPEG"}}, "unknown export format: JPEG"},
      {"a folder", id, dir_target, J{{"kind", "tiff"}}, "tiff write: Is a directory (os error 21)"},
      {"a FIFO", id, fifo, J{{"kind", "jpeg"}}, "jpeg write: not a regular file"},
      {"a device", id, "/dev/null", J{{"kind", "png"}, {"bitDepth", 16}}, "png16 write: not a regular file"},
      {"a NUL", id, home.path() / std::string("a\0b.png", 7), J{{"kind", "png"}},
       "png16 write: file name contained an unexpected NUL byte"},
      {"no folder", id, home.path() / "missing" / "a.png", J{{"kind", "png"}, {"bitDepth", 8}},
       "png8 write: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = app.call("export_image", export_test::export_args(c.id, c.out, c.format));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.text, c.error);
  }
  EXPECT_EQ(
      app.call("export_image", export_test::export_args(undeveloped, home.path() / "u.jpg", J{{"kind", "jpeg"}})).text,
      "not developed");
  // Refused exports must not leave an empty or partial file behind, and the folder used as a
  // target must still be a folder.
  EXPECT_FALSE(fs::exists(home.path() / "a.gif"));
  EXPECT_FALSE(fs::exists(home.path() / "a.jpg"));
  EXPECT_TRUE(fs::is_directory(dir_target));
  // A failed export writes no timing line. The space after the command name is part of the search,
  // so a line for `export_image_hdr` would not count.
  EXPECT_EQ(develop_test::read_text(app.data_dir() / "debug.log").find("export_image "), std::string::npos);

  // A missing geometry key is an argument error.
  J args = export_test::export_args(id, home.path() / "b.jpg", J{{"kind", "jpeg"}});
  args.erase("rot90");
  const auto a = app.call("export_image", args);
  EXPECT_EQ(a.status, 400);

  // Success writes the timing line.
  ASSERT_TRUE(app.call("export_image", export_test::export_args(id, home.path() / "ok.jpg", J{{"kind", "jpeg"}})).ok());
  // The same log now holds the line, which shows that its absence above came from the failures and
  // not from logging being off.
  EXPECT_NE(develop_test::read_text(app.data_dir() / "debug.log").find("PERF export_image "), std::string::npos);
}

TEST(ExportImage, GeometryArgumentsAreReadInTheirOrder) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(60, 40));
  // `changes` are merged into a valid set of arguments first and the `removed` keys are erased
  // afterwards. A null among the changes is stored as a value, so "a null angle" is a wrong type
  // and not a missing key.
  struct Case {
    const char* what;
    const char* command;
    J changes;
    std::vector<std::string> removed;
    std::string error;  // empty: the export succeeds
  };
  // Where two arguments are bad, the error shows the reading order. With `rot90` at 256, one above
  // what a u8 holds, and `flipH` missing, `rot90` is reported; with `angle` and `dust` both
  // missing, `angle` is. The crop alone may be left out, which works like null. The command name
  // in the text follows the command called, although the geometry group is shared.
  const std::vector<Case> cases = {
      {"crop left out", "export_image", J::object(), {"imageCrop"}, ""},
      {"crop given", "export_image", {{"imageCrop", {0.1, 0.1, 0.5, 0.5}}}, {}, ""},
      {"crop of three", "export_image", {{"imageCrop", {0.0, 0.0, 1.0}}}, {},
       "invalid args `imageCrop` for command `export_image`: invalid length 3, expected an array of length 4"},
      {"no mirror", "export_image_hdr", J::object(), {"flipH"},
       "invalid args `flipH` for command `export_image_hdr`: command export_image_hdr missing required key flipH"},
      {"the first failure wins", "export_image", {{"rot90", 256}}, {"flipH"},
       "invalid args `rot90` for command `export_image`: invalid value: integer `256`, expected u8"},
      {"a null angle", "export_image", {{"angle", nullptr}}, {},
       "invalid args `angle` for command `export_image`: invalid type: null, expected f32"},
      {"the group before the strokes", "export_image", J::object(), {"angle", "dust"},
       "invalid args `angle` for command `export_image`: command export_image missing required key angle"},
      {"the upscale reads the same group", "upscale_image", {{"targetLong", 100}}, {"flipV"},
       "invalid args `flipV` for command `upscale_image`: command upscale_image missing required key flipV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    J args = export_test::export_args(id, home.path() / "g.jpg", J{{"kind", "jpeg"}});
    args.update(c.changes);
    for (const auto& key : c.removed) {
      args.erase(key);
    }
    const auto a = app.call(c.command, args);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok()) << a.text;
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.text, c.error);
    }
  }
}

// The EXIF step goes by the file name's extension while the encoder goes by `kind`, so the two can
// disagree. Such a failure must not fail the export: the answer is ok, the reason goes to stderr,
// and the picture stays readable without the tags.
TEST(ExportImage, AnExifFailureIsPrintedAndTheFileWrittenWithoutIt) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(60, 40));
  struct Case {
    fs::path out;
    J format;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {home.path() / "photo", J{{"kind", "jpeg"}}, "exif write: unsupported file extension for EXIF: photo"},
      {home.path() / "really-a-png.jpg", J{{"kind", "png"}, {"bitDepth", 8}}, "exif write: not a JPEG file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.string());
    J args = export_test::export_args(id, c.out, c.format);
    args["metaOverride"] = meta_override();
    // The capture is ended right after the call and before the first assertion. A failing ASSERT
    // returns from the test at once and would leave stderr captured for the tests that follow.
    testing::internal::CaptureStderr();
    const auto a = app.call("export_image", args);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a.ok()) << a.text;
    EXPECT_NE(err.find("[exif] embed failed for " + c.out.string() + ": " + c.reason + "\n"), std::string::npos)
        << err;
    EXPECT_TRUE(export_test::read_any(c.out));
    EXPECT_EQ(test_support::exiftool_tags(c.out).count("IFD0:Model"), 0U);
  }
}

// The export is sent to a symbolic link whose target already exists. The link must remain a link,
// so the new file has to replace the target; a rename onto the link's own path would turn it into
// a plain file.
TEST(ExportImage, ReplacesAnEarlierFileAndKeepsItsMode) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(60, 40));
  const fs::path out = home.path() / "photo.jpg";
  // The old content is no JPEG, so a successful read at the end proves that the target was really
  // replaced.
  test_support::write_file(out, std::string_view("earlier"));
  ::chmod(out.c_str(), 0640);
  const fs::path link = home.path() / "link.jpg";
  fs::create_symlink(out, link);
  ASSERT_TRUE(app.call("export_image", export_test::export_args(id, link, J{{"kind", "jpeg"}})).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(export_test::read_jpeg(out));
  // The mode must still be the 0640 set above: read and write for the owner, read for the group.
  // The mask keeps just the nine permission bits.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// ---- the GPU sequence ----------------------------------------------------------

// Half floats back to single precision.
float half(std::uint16_t h) {
  // A half float has 1 sign bit, 5 exponent bits and 10 fraction bits, from the top down.
  const std::uint32_t s = (h >> 15) & 1U;
  const std::uint32_t e = (h >> 10) & 0x1FU;
  const std::uint32_t m = h & 0x3FFU;
  float v = 0.0F;
  // With a zero exponent there is no hidden leading bit: the value is the fraction times 2^-24,
  // which covers zero and the subnormal numbers.
  if (e == 0) {
    v = std::ldexp(static_cast<float>(m), -24);
  } else {
    // The hidden bit 0x400 is put back, and 25 is the exponent bias of 15 plus the 10 fraction
    // bits. For 0x3C00 the exponent is 15 and the fraction 0, so the result is 1024 * 2^-10 = 1.
    v = std::ldexp(static_cast<float>(m | 0x400U), static_cast<int>(e) - 25);
  }
  return s != 0 ? -v : v;
}

// The JSON travels as base64 because the header must be visible ASCII, while the metadata and the
// path in it may hold any text.
std::string x_meta(const J& meta) { return app_lib::util::base64::encode(std::string_view(meta.dump())); }

// Walks the three calls in the order they depend on each other: `export_begin` prepares the pixels
// and gives the uniforms, `export_pixels` hands the pixels out, and `export_finish` takes the
// rendered result and writes the file. The test stands in for the GPU by running the CPU inversion
// and finish on what it was handed.
TEST(ExportGpu, RoundTripWithABodyRenderedByTheTest) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(W, H));
  auto params = app_lib::develop::default_invert_params();
  params.exposure = 0.3F;
  const J spec = {{"rot90", 1},  {"flip_h", false}, {"flip_v", false},
                  {"angle", 0.0}, {"image_crop", nullptr}, {"dust", J::array()},
                  {"ir_removal", {{"enabled", false}, {"sensitivity", 50}}}};
  const auto begin = app.ok("export_begin", {{"id", id}, {"params", export_test::params_json(params)}, {"spec", spec},
                                          {"maxEdge", W}});
  // The size answered is the one after the quarter turn, so width and height are swapped against
  // the scan. The readback sent to `export_finish` has to use this turned size.
  ASSERT_EQ(begin["w"], H);
  ASSERT_EQ(begin["h"], W);

  // The uniforms are the export's own inversion settings.
  app_lib::export_::ExportSource source;
  {
    auto map = app.session().images.lock();
    const auto& d = *map->at(id).developed;
    source.base = d.base;
    source.d_max = d.measured.d_max;
    source.balance = d.measured.balance;
  }
  const auto inv = app_lib::export_::export_inversion(params, source);
  // Comparing as text also pins the key order and the way numbers are written, not only the
  // values.
  EXPECT_EQ(begin["uniforms"].dump(), app_lib::record::to_text(app_lib::views::resolved_from(inv)));

  const auto px = app.call("export_pixels", {{"id", id}});
  ASSERT_TRUE(px.ok()) << px.text;
  ASSERT_EQ(px.kind, app_lib::shell::Answer::Kind::raw);
  // Each pixel is four half floats of two bytes: 240 * 160 * 8 = 307200 bytes.
  ASSERT_EQ(px.bytes.size(), std::size_t{W} * H * 8);
  // The prepared pixels are handed out once; a second request finds nothing, so a caller has to
  // keep what it received.
  EXPECT_EQ(app.call("export_pixels", {{"id", id}}).text, "no prepared export");

  // The page's part: invert and finish the half floats, read back as floats.
  Image src = Image::filled(H, W);
  for (std::size_t i = 0; i < src.pixels.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Pixel i starts at byte 8 * i and its channel c at 2 * c beyond that, low byte first: the
      // bytes 00 3C make 0x3C00, which is 1. Bytes 6 and 7 hold the alpha and are skipped.
      const std::size_t at = 8 * i + 2 * c;
      src.pixels[i][c] = half(static_cast<std::uint16_t>(px.bytes[at] | (px.bytes[at + 1] << 8)));
    }
  }
  const Image fin = film_core::finish::finish_image(film_core::engine::invert_image_core(src, inv),
                                                    app_lib::develop::finish_from(params));
  // The body uses full 32-bit floats, 4 * 4 = 16 bytes per pixel, although the pixels came out as
  // half floats. This is the layout `export_finish` expects when `bit16` is true; when it is false
  // it expects 4 bytes per pixel.
  std::vector<std::uint8_t> body(fin.pixels.size() * 16);
  for (std::size_t i = 0; i < fin.pixels.size(); ++i) {
    const float v[4] = {fin.pixels[i][0], fin.pixels[i][1], fin.pixels[i][2], 1.0F};
    std::memcpy(body.data() + 16 * i, v, 16);
  }
  const fs::path out = home.path() / "gpu.png";
  const J meta = {{"id", id},
                  {"outPath", out.string()},
                  {"readback", {{"w", H}, {"h", W}, {"bit16", true}}},
                  {"format", {{"kind", "png"}, {"bitDepth", 8}}},
                  {"metaOverride", {{"camera", "GPU"}}}};
  auto& router = app.router();
  const auto done = router.invoke_raw("export_finish", body, {{"x-meta", x_meta(meta)}});
  ASSERT_TRUE(done.ok()) << done.text;
  EXPECT_EQ(done.text, "null");
  EXPECT_EQ(test_support::exiftool_tags(out).at("IFD0:Model"), "GPU");

  // The CPU export of the same image and edit agrees within the half-float
  // rounding of the prepared pixels.
  const fs::path cpu = home.path() / "cpu.png";
  J args = export_test::export_args(id, cpu, J{{"kind", "png"}, {"bitDepth", 8}});
  args["params"] = export_test::params_json(params);
  args["rot90"] = 1;
  ASSERT_TRUE(app.call("export_image", args).ok());
  // Two 8-bit levels are allowed here, because the GPU road works from pixels already rounded to
  // half floats and the CPU export does not.
  EXPECT_LE(export_test::max_diff(*export_test::read_png(out), *export_test::read_png(cpu)), 2);

  // One pixel less than the long side prepares nothing but still answers.
  const J small = app.ok("export_begin", {{"id", id}, {"params", export_test::params_json(params)}, {"spec", spec},
                                          {"maxEdge", W - 1}});
  // The size answered is still the full one, not one reduced to fit 239. The caller learns from
  // `export_pixels` that nothing was prepared.
  EXPECT_EQ(small["w"], H);
  EXPECT_EQ(app.call("export_pixels", {{"id", id}}).text, "no prepared export");
}

TEST(ExportGpu, FinishChecksItsBodyAndHeader) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  auto& router = app.router();
  const fs::path out = home.path() / "f.jpg";
  // Builds the header for a readback of the given size. The id is deliberately unknown to the
  // library: the checks concern header, body and format, and a finished render can still be saved
  // when its image is gone.
  auto meta = [&](std::uint32_t w, std::uint32_t h, bool bit16, J format = J{{"kind", "jpeg"}}) {
    return x_meta({{"id", "not-in-library"},
                   {"outPath", out.string()},
                   {"readback", {{"w", w}, {"h", h}, {"bit16", bit16}}},
                   {"format", std::move(format)},
                   {"metaOverride", nullptr}});
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    app_lib::shell::Headers headers;
    std::string error;
  };
  // The truncated bodies are one byte short of 3 * 2 pixels: 23 of 24 bytes at 4 per pixel, 95 of
  // 96 at 16. The body for the unknown kind has exactly the right size, so that the kind is what
  // gets refused. 65536 * 65536 is 2^32, one more than 32 bits can count.
  const std::vector<Case> cases = {
      {"no header", {1, 2, 3, 4}, {}, "export_finish missing x-meta header"},
      {"not visible ASCII", {1}, {{"x-meta", "ab\x01"}}, "failed to convert header to a str"},
      {"truncated rgba8", std::vector<std::uint8_t>(4 * 6 - 1), {{"x-meta", meta(3, 2, false)}},
       "export_finish: truncated rgba8 readback (23 < 24 bytes)"},
      {"truncated f32", std::vector<std::uint8_t>(16 * 6 - 1), {{"x-meta", meta(3, 2, true)}},
       "export_finish: truncated f32 readback (95 < 96 bytes)"},
      // 16 * w * h wraps to 0 in 64 bits: refused, never read as a short image.
      {"wrapping size", {}, {{"x-meta", meta(0x80000000U, 0x80000000U, true)}},
       "export_finish: readback of 2147483648x2147483648 pixels is too large"},
      {"above 32 bits of pixels", {}, {{"x-meta", meta(65536, 65536, false)}},
       "export_finish: readback of 65536x65536 pixels is too large"},
      {"unknown kind", std::vector<std::uint8_t>(24), {{"x-meta", meta(3, 2, false, J{{"kind", "webp"}})}},
       "unknown export format: webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = router.invoke_raw("export_finish", c.body, c.headers);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.text, c.error);
    EXPECT_FALSE(fs::exists(out));
  }
  // Just the start of the message is compared, since the rest is the decoder's own wording. The
  // call below reaches the same command with JSON arguments instead of a raw body.
  EXPECT_TRUE(router.invoke_raw("export_finish", {}, {{"x-meta", "%%%"}}).text.starts_with("x-meta base64: "));
  EXPECT_EQ(app.call("export_finish", {{"id", "x"}}).text, "export_finish expects a raw byte body");

  // Exactly w * h * 4 bytes, an id that is not in the library: written
  // without EXIF; the long edge reduced.
  std::vector<std::uint8_t> body(4 * 300 * 200, 128);
  const auto a = router.invoke_raw("export_finish", body,
                                   {{"x-meta", meta(300, 200, false, J{{"kind", "jpeg"}, {"resizeLongEdge", 100}})}});
  ASSERT_TRUE(a.ok()) << a.text;
  const auto r = export_test::read_jpeg(out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 100U);
  // The long side goes from 300 to 100, and 200 * 100 / 300 = 66.67 is rounded to 67.
  EXPECT_EQ(r->height, 67U);
  EXPECT_EQ(test_support::exiftool_tags(out).count("IFD0:Model"), 0U);
}

TEST(ExportImage, FourParallelExportsOfDifferentImagesMatchOneByOne) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  std::vector<std::string> ids;
  for (int k = 0; k < 4; ++k) {
    // The widths are 240, 260, 280 and 300, so exports that picked up each other's pixels would
    // differ in size as well as in content.
    ids.push_back(app.developed("neg" + std::to_string(k) + ".tif", develop_test::negative_scan(W + 20 * k, H)));
  }
  const std::vector<J> formats = {J{{"kind", "jpeg"}, {"quality", 92}}, J{{"kind", "tiff"}},
                                  J{{"kind", "png"}, {"bitDepth", 16}}, J{{"kind", "jpeg"}, {"quality", 70}}};
  const std::vector<std::string> exts = {"jpg", "tif", "png", "jpg"};
  auto& router = app.router();
  // The callbacks hold a reference to this vector, so it is sized up front and never grows, and it
  // must outlive every export. Each callback sets just its own promise.
  std::vector<std::promise<app_lib::shell::Answer>> answers(4);
  for (int k = 0; k < 4; ++k) {
    J args = export_test::export_args(ids[k], home.path() / ("par" + std::to_string(k) + "." + exts[k]), formats[k]);
    args["metaOverride"] = J{{"note", "frame " + std::to_string(k)}};
    router.dispatch({"export_image", args, {}}, [&answers, k](app_lib::shell::Answer a) {
      answers[k].set_value(std::move(a));
    });
  }
  for (auto& p : answers) {
    const auto a = p.get_future().get();
    // This is an EXPECT on purpose of lifetime: an ASSERT would leave the test at the first
    // failure and destroy the promises while other exports may still be about to answer.
    EXPECT_TRUE(a.ok()) << a.text;
  }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const fs::path one = home.path() / ("one" + std::to_string(k) + "." + exts[k]);
    J args = export_test::export_args(ids[k], one, formats[k]);
    // The settings must repeat those of the parallel run, note included, because the files are
    // compared byte for byte with their EXIF.
    args["metaOverride"] = J{{"note", "frame " + std::to_string(k)}};
    ASSERT_TRUE(app.call("export_image", args).ok());
    EXPECT_EQ(test_support::read_file(one),
              test_support::read_file(home.path() / ("par" + std::to_string(k) + "." + exts[k])));
  }
}

// ---- Ultra HDR ---------------------------------------------------------------------

TEST(ExportHdr, WritesAnUltraHdrJpegWithExifWhateverTheKind) {
  // The format says PNG, yet the file is a JPEG: this command takes the quality and the long edge
  // from the format and pays no heed to its kind.
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(W, H));
  const fs::path out = home.path() / "hdr.jpg";
  J args = export_test::export_args(id, out, J{{"kind", "png"}, {"quality", 90}, {"resizeLongEdge", 120}});
  args["metaOverride"] = meta_override();
  app.ok("debug_set", {{"enabled", true}});
  const auto a = app.call("export_image_hdr", args);
  ASSERT_TRUE(a.ok()) << a.text;
  const auto t = test_support::exiftool_tags(out);
  EXPECT_EQ(t.at("MPF0:NumberOfImages"), "2");
  EXPECT_EQ(t.at("XMP-hdrgm:Version"), "1.0");
  EXPECT_EQ(t.at("IFD0:Model"), "Kestrel 67");
  const auto size1 = std::stoul(t.at("MPImage1:MPImageLength"));
  // The two lengths in the multi-picture index must add up to the file's size. That holds only if
  // the index counts the EXIF data added to the primary image; a stale length would make readers
  // look for the gain map in the wrong place.
  EXPECT_EQ(size1 + std::stoul(t.at("MPImage2:MPImageLength")), fs::file_size(out));
  const auto map = test_support::run({"exiftool", "-b", "-MPImage2", out.string()});
  const auto gain = test_support::decode_jpeg(std::vector<std::uint8_t>(map.out.begin(), map.out.end()), false);
  ASSERT_TRUE(gain);
  // The gain map has a quarter of the primary's width: 120 / 4 = 30.
  EXPECT_EQ(gain->width, 30U);
  const auto primary = export_test::read_jpeg(out);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->width, 120U);
  EXPECT_EQ(primary->height, 80U);
  EXPECT_NE(develop_test::read_text(app.data_dir() / "debug.log").find("PERF export_image_hdr "), std::string::npos);

  // A write error of this command names the path, where `export_image` names the format.
  EXPECT_EQ(app.call("export_image_hdr", export_test::export_args(id, home.path(), J{{"kind", "jpeg"}})).text,
            "write " + home.path().string() + ": Is a directory (os error 21)");
}

TEST(ExportHdr, ViewsAsDataUrlAndAsHalfFloats) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(W, H));
  // A view's crop is in pixels of the picture, unlike `imageCrop`, which is in fractions; this one
  // covers the whole scan.
  J view = {{"crop", J::array({0, 0, W, H})}, {"out_w", 2}, {"out_h", 1}, {"raw", false}};
  const auto raw = app.ok("encode_hdr_raw", {{"id", id}, {"params", export_test::params_json()}, {"view", view}});
  EXPECT_EQ(raw["width"], 2);
  EXPECT_EQ(raw["height"], 1);
  // Two pixels of four half floats make eight numbers. The fourth and the eighth are alpha, and
  // 15360 is 0x3C00, the half float for 1.
  ASSERT_EQ(raw["rgba16f"].size(), 8U);
  EXPECT_EQ(raw["rgba16f"][3], 15360);
  EXPECT_EQ(raw["rgba16f"][7], 15360);
  EXPECT_EQ(raw.dump().find(' '), std::string::npos);

  view["out_w"] = 60;
  view["out_h"] = 40;
  const auto url = app.ok("encode_hdr", {{"id", id}, {"params", export_test::params_json()}, {"view", view}});
  const std::string text = url.get<std::string>();
  ASSERT_TRUE(text.starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the "data:image/jpeg;base64," prefix checked just above; what follows it
  // is the plain base64.
  const auto bytes = app_lib::util::base64::decode(std::string_view(text).substr(23));
  ASSERT_TRUE(bytes);
  const auto d = test_support::decode_jpeg(*bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 60U);

  // The crop starts at 5000, past the 240x160 picture, so nothing of it is left. The unknown id
  // below is sent with this same view and is still the error reported, so the id is looked up
  // first.
  view["crop"] = J::array({5000, 5000, 10, 10});
  EXPECT_EQ(app.call("encode_hdr", {{"id", id}, {"params", export_test::params_json()}, {"view", view}}).text,
            "empty crop");
  EXPECT_EQ(app.call("encode_hdr_raw", {{"id", "none"}, {"params", export_test::params_json()}, {"view", view}}).text,
            "unknown image id");
}

// ---- saves -----------------------------------------------------------------------------

TEST(Saves, UpscaledImageIsSavedAtItsOwnSizeAsOftenAsAsked) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  const fs::path out = home.path() / "up.png";
  EXPECT_EQ(app.call("save_upscaled", {{"outPath", out.string()}, {"format", {{"kind", "png"}}}}).text,
            "no upscaled image to save");
  {
    // The slot is filled by hand, so no upscale has to run. The block ends the lock before the
    // save, which needs the same slot.
    auto slot = app.session().pending_upscale.lock();
    app_lib::develop::PendingUpscale p;
    p.image = Image::filled(64, 32, {0.25F, 0.5F, 0.75F});
    p.metadata.camera = "Stored";
    *slot = std::move(p);
  }
  // The long edge of 10 has no effect on this save: the file keeps the 64 pixels checked below.
  ASSERT_TRUE(app.call("save_upscaled", {{"outPath", out.string()},
                                         {"format", {{"kind", "png"}, {"bitDepth", 8}, {"resizeLongEdge", 10}}},
                                         {"metaOverride", {{"lens", "x4"}}}})
                  .ok());
  const fs::path tif = home.path() / "up.tif";
  ASSERT_TRUE(app.call("save_upscaled", {{"outPath", tif.string()}, {"format", {{"kind", "tiff"}}}}).ok());
  EXPECT_EQ(export_test::read_png(out)->width, 64U);
  EXPECT_EQ(export_test::read_tiff(tif)->depth, 16);
  const auto t = test_support::exiftool_tags(out);
  // Stored metadata and override are merged field by field: the camera comes from the slot, the
  // lens from the override.
  EXPECT_EQ(t.at("IFD0:Model"), "Stored");
  EXPECT_EQ(t.at("ExifIFD:LensModel"), "x4");
  // Saving does not empty the slot, so the same picture can be saved again in another format, as
  // the TIFF above was.
  EXPECT_TRUE(app.session().pending_upscale.lock()->has_value());
}

TEST(Saves, EnhancedPictureFromBase64WithoutExif) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  Image img = Image::filled(20, 10);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    // Most steps of i / 19 fall between 8-bit values: 1 / 19 is 13.42 / 255. The 16-bit PNG keeps
    // such values apart, so the rounding to 8 bits can be seen after decoding.
    img.pixels[i] = {static_cast<float>(i % 20) / 19.0F, 0.5F, 0.1F};
  }
  const auto png16 = *app_lib::encode::encode_png(img, 16);
  // Line breaks and spaces around the base64 text must not make the decoding fail.
  const std::string b64 = "\n  " + app_lib::util::base64::encode(png16) + "\n";
  const fs::path out = home.path() / "sheet.jpg";
  ASSERT_TRUE(app.call("save_enhanced", {{"outPath", out.string()}, {"imageBase64", b64}, {"format", {{"kind", "jpeg"}}}})
                  .ok());
  // 16-bit samples come back as 8-bit values and are encoded at quality 85.
  const auto decoded = app_lib::export_::image_from_encoded(png16);
  ASSERT_TRUE(decoded);
  for (const auto& p : decoded->pixels) {
    EXPECT_FLOAT_EQ(std::round(p[0] * 255.0F), p[0] * 255.0F);
  }
  EXPECT_EQ(test_support::read_file(out), *app_lib::encode::encode_photo_jpeg(*decoded, 85));
  EXPECT_EQ(test_support::exiftool_tags(out).count("IFD0:Model"), 0U);

  // A data URL is refused at the base64 step: the command takes the bare text without a prefix.
  // The next call passes that step with valid base64 and fails on the picture inside it.
  EXPECT_TRUE(app.call("save_enhanced", {{"outPath", out.string()},
                                         {"imageBase64", "data:image/png;base64," + app_lib::util::base64::encode(png16)},
                                         {"format", {{"kind", "png"}}}})
                  .text.starts_with("decode base64: "));
  EXPECT_TRUE(app.call("save_enhanced", {{"outPath", out.string()},
                                         {"imageBase64", app_lib::util::base64::encode(std::string_view("RIFF0000WEBP"))},
                                         {"format", {{"kind", "png"}}}})
                  .text.starts_with("decode image: "));
  // Other containers decode too.
  for (auto bytes : {*app_lib::encode::encode_photo_tiff(img, false), *app_lib::encode::encode_photo_jpeg(img, 95)}) {
    const auto back = app_lib::export_::image_from_encoded(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 20U);
    EXPECT_EQ(back->height, 10U);
  }
}

// The saved JPEG is the one the picture decoded to samples / 255 gives, over
// every 8-bit value and a height of several encoder strips, at a quality and
// under a size limit.
TEST(Saves, EnhancedJpegIsThePhotoJpegOfTheDecodedPicture) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  Image img = Image::filled(256, 300);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    const std::size_t x = i % 256;
    const std::size_t y = i / 256;
    // Red runs through 0 to 255 along each row, and so does green in another order, since 7 has no
    // factor in common with 256. At x = 100, y = 2, green is 706 % 256 = 194 and blue is 26 + 20 =
    // 46. As whole steps of 1 / 255 the values pass through the 8-bit PNG unchanged.
    img.pixels[i] = {static_cast<float>(x) / 255.0F, static_cast<float>((x * 7 + y * 3) % 256) / 255.0F,
                     static_cast<float>((y * 13 + x / 5) % 256) / 255.0F};
  }
  const auto png8 = *app_lib::encode::encode_png(img, 8);
  const auto decoded = app_lib::export_::image_from_encoded(png8);
  ASSERT_TRUE(decoded);
  const fs::path out = home.path() / "strip.jpg";
  // `quality` and `max_bytes` repeat what `format` says, for the direct call to the encoder, so
  // the two must be changed together.
  const struct {
    J format;
    std::uint8_t quality;
    std::optional<std::uint64_t> max_bytes;
  } cases[] = {
      {{{"kind", "jpeg"}, {"quality", 92}}, 92, std::nullopt},
      {{{"kind", "jpeg"}, {"quality", 95}, {"maxBytes", 40000}}, 95, 40000},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app.call("save_enhanced", {{"outPath", out.string()},
                                           {"imageBase64", app_lib::util::base64::encode(png8)},
                                           {"format", c.format}})
                    .ok());
    // The file must equal the encoder's output byte for byte, so any difference in decoding,
    // quality or size search shows. Both cases write to the same path, the second over the first.
    EXPECT_EQ(test_support::read_file(out),
              *app_lib::encode::encode_photo_jpeg_within(*decoded, c.quality, c.max_bytes))
        << c.format.dump();
  }
}

TEST(FullRes, DownscaleStampsAndMetadataRules) {
  using app_lib::export_::downscale_long_edge;
  EXPECT_EQ(downscale_long_edge(Image::filled(600, 400), 100).height, 67U);
  EXPECT_EQ(downscale_long_edge(Image::filled(600, 10), 1).height, 1U);
  // No limit, 0, the picture's own long side and a longer one each leave the picture as it is: the
  // function reduces but does not enlarge.
  for (const std::optional<std::uint32_t> e : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                               std::optional<std::uint32_t>{600}, std::optional<std::uint32_t>{900}}) {
    EXPECT_EQ(downscale_long_edge(Image::filled(600, 400), e).width, 600U);
  }
  app_lib::geometry::DustStroke s;
  s.points = {{0.5, 0.25}, {1.0, 1.0}};
  s.r = 0.0;
  // Points are scaled from fractions to pixels, 0.5 * 200 = 100 and 0.25 * 100 = 25, with one
  // stamp for each point here. The second stroke has no points and adds none, and the radius of 0
  // is raised to 0.5 pixel.
  const auto stamps = app_lib::export_::export_stamps(std::vector{s, app_lib::geometry::DustStroke{}}, 200, 100);
  ASSERT_EQ(stamps.size(), 2U);
  EXPECT_EQ(stamps[0].x, 100.0F);
  EXPECT_EQ(stamps[0].y, 25.0F);
  EXPECT_EQ(stamps[1].r, 0.5F);

  app_lib::develop::metadata::Metadata stored;
  stored.camera = "Stored";
  stored.width = 5;
  app_lib::export_::MetaOverride o;
  o.camera = "  Model\t";
  o.lens = "   ";
  o.iso = std::nullopt;
  // Override text is trimmed, and text of blanks alone counts as not given, so the lens stays
  // unset here. The width is taken over from the stored metadata.
  const auto m = app_lib::export_::effective_metadata(stored, o);
  EXPECT_EQ(m.camera, "Model");
  EXPECT_EQ(m.lens, std::nullopt);
  EXPECT_EQ(m.width, 5U);
  o.camera = "   ";
  // A blank camera does not erase the stored one; the stored value shows through.
  EXPECT_EQ(app_lib::export_::effective_metadata(stored, o).camera, "Stored");
  EXPECT_EQ(app_lib::export_::effective_metadata(stored, std::nullopt), stored);
}

}  // namespace
