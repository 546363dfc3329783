// "render_view" and "thumbnail" through the router on developed images made
// in code, read back with libjpeg.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "develop/render_settings.hpp"
#include "geometry/convert.hpp"
#include "shell/debug_log.hpp"
#include "encode/encode.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "develop/scans.hpp"
#include "views/view.hpp"
#include "views_fixture.hpp"

namespace {

using app_lib::develop::InvertParams;
using namespace views_test;
namespace convert = app_lib::geometry::convert;

class ViewCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.emplace(home.path()); }

  J view(J crop, std::uint32_t out_w, std::uint32_t out_h) {
    return J{{"crop", std::move(crop)}, {"out_w", out_w}, {"out_h", out_h}, {"raw", true}};
  }

  app_lib::shell::Answer render(const std::string& id, const J& v, const J& params = params_json()) {
    return app->call("render_view", {{"id", id}, {"params", params}, {"view", v}});
  }

  test_support::TempDir home;
  std::optional<ViewsApp> app;
};

struct RawCase {
  const char* name;
  std::uint8_t rot90;
  std::uint32_t src_w, src_h;
  std::array<double, 4> crop;
  std::uint32_t out_w, out_h;
  // The expected cut of the oriented 60 x 40 working image, in its pixels.
  std::size_t x, y, w, h;
};

// The raw view is the scan itself (gamma 1/2.2), so each case shows exactly
// which pixels the geometry picked.
TEST_F(ViewCommands, RawViewsPickTheRequestedPixels) {
  const Image working = ramp(60, 40);
  app->add("img", developed(working.clone()), 6000, 4000);
  const RawCase cases[] = {
      // One quarter turn: the oriented picture is 40 wide and the scale uses
      // the source height (40 / 4000), not its width.
      {"quarter turn", 1, 6000, 4000, {0, 0, 2000, 6000}, 20, 60, 0, 0, 20, 60},
      // A half turn scales by the source width (60 / 6000).
      {"half turn", 2, 6000, 4000, {0, 0, 3000, 4000}, 30, 40, 0, 0, 30, 40},
      {"whole picture", 0, 6000, 4000, {0, 0, 6000, 4000}, 60, 40, 0, 0, 60, 40},
      {"negative origin", 0, 6000, 4000, {-500, -500, 2000, 1000}, 20, 10, 0, 0, 20, 10},
      {"offset", 0, 6000, 4000, {1000, 500, 3000, 2000}, 30, 20, 10, 5, 30, 20},
      // A crop of width 0 still shows a one-pixel strip.
      {"zero width", 0, 6000, 4000, {3000, 0, 0, 4000}, 1, 40, 30, 0, 1, 40},
      // A source size never recorded: M = 1, the scale is the working width.
      {"unknown source size", 0, 0, 0, {0, 0, 1, 1}, 60, 40, 0, 0, 60, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->add("img", developed(working.clone()), c.src_w, c.src_h);
    J v = view({c.crop[0], c.crop[1], c.crop[2], c.crop[3]}, c.out_w, c.out_h);
    v["rot90"] = c.rot90;
    const auto a = render("img", v);
    ASSERT_TRUE(a.ok()) << a.text;
    const auto got = decode_url_answer(a.text);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, c.out_w);
    ASSERT_EQ(got->height, c.out_h);
    const Image want = convert::crop(convert::orient(working, c.rot90, false, false), c.x, c.y, c.w, c.h);
    EXPECT_LE(max_diff(*got, app_lib::encode::to_rgb8(want, true).data), 8);
  }
}

TEST_F(ViewCommands, RawViewGeometryRotationAndSizes) {
  const Image working = ramp(60, 40);
  app->add("img", developed(working.clone()), 6000, 4000);
  const J whole{0, 0, 6000, 4000};

  auto raw_bytes = [&](J v, const J& params = params_json()) {
    const auto a = render("img", v, params);
    EXPECT_TRUE(a.ok()) << a.text;
    return a.text;
  };
  const std::string straight = raw_bytes(view(whole, 60, 40));
  J tiny = view(whole, 60, 40);
  tiny["angle"] = 0.00005;
  EXPECT_EQ(raw_bytes(tiny), straight);
  J tilted = view(whole, 60, 40);
  tilted["angle"] = -0.5;
  EXPECT_NE(raw_bytes(tilted), straight);

  // The raw view ignores the record, strokes, infrared removal and finish.
  auto other = app_lib::develop::default_invert_params();
  other.exposure = 2.0F;
  other.temp = 3000.0F;
  J busy = view(whole, 60, 40);
  busy["dust"] = J::array({{{"points", {{0.5, 0.5}}}, {"r", 0.1}}});
  busy["ir_removal"] = {{"enabled", true}, {"sensitivity", 90}};
  busy["finish"] = false;
  EXPECT_EQ(raw_bytes(busy, params_json(other)), straight);

  // out_w 0 gives a one-pixel-wide picture; a larger size is resampled.
  auto a = decode_url_answer(raw_bytes(view(whole, 0, 40)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 1U);
  EXPECT_EQ(a->height, 40U);
  a = decode_url_answer(raw_bytes(view(whole, 120, 7)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 120U);
  EXPECT_EQ(a->height, 7U);
}

TEST_F(ViewCommands, FailuresAndImpossibleSizes) {
  app->add("img", developed(ramp(60, 40)), 6000, 4000);
  app->add("fresh", std::nullopt);
  const J whole{0, 0, 6000, 4000};

  auto a = render("img", view({7000, 0, 100, 100}, 10, 10));
  EXPECT_EQ(a.text, "empty crop");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(render("nope", view(whole, 10, 10)).text, "unknown image id");
  EXPECT_EQ(render("fresh", view(whole, 10, 10)).text, "not developed");
  // A size the page cannot mean is refused before anything is allocated.
  a = render("img", view(whole, 4294967295U, 4294967295U));
  EXPECT_EQ(a.text, "image size 4294967295x4294967295 is too large");
  // A malformed view never reaches the body.
  a = app->call("render_view", {{"id", "img"}, {"params", params_json()}, {"view", {{"crop", whole}}}});
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.text.find("invalid args `view` for command `render_view`"), std::string::npos) << a.text;
}

// The geometry runs on the working image first; inversion, healing and
// finishing only see the output pixels.
TEST_F(ViewCommands, InvertsAndFinishesTheResizedCut) {
  Image working = ramp(80, 60);
  for (auto& p : working.pixels) {
    for (auto& v : p) {
      v = 0.05F + 0.6F * v;  // a negative's transmission range
    }
  }
  const std::array<float, 3> base{0.8F, 0.55F, 0.35F};
  app->add("neg", developed(working.clone(), base, 2.2F), 8000, 6000);
  auto rec = app_lib::develop::default_invert_params();
  rec.exposure = 0.5F;
  rec.contrast = 20.0F;
  J v{{"crop", {1000, 1000, 4000, 3000}}, {"out_w", 60}, {"out_h", 30}, {"raw", false}, {"rot90", 1},
      {"angle", 2.0}, {"image_crop", {0.1, 0.0, 0.8, 1.0}}};

  const Image o = convert::orient(working, 1, false, false);
  const Image r = convert::rotate(o, 2.0F);
  const Image pic = convert::crop(r, 6, 0, 48, 80);  // crop_px of the image crop on 60 x 80
  const Image cut = convert::crop(pic, 10, 10, 40, 30);  // s = 60 / 6000
  const Image z = convert::resize_to(cut, 60, 30);
  const auto inv = app_lib::develop::inversion_from(rec, base, 2.2F, {1.0F, 1.0F, 1.0F});
  const Image body = film_core::engine::invert_image_core(z, inv);

  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "inversion body");
    v["finish"] = finish;
    const auto a = render("neg", v, params_json(rec));
    ASSERT_TRUE(a.ok()) << a.text;
    const auto got = decode_url_answer(a.text);
    ASSERT_TRUE(got);
    const Image want = finish ? film_core::finish::finish_image(body, app_lib::develop::finish_from(rec)) : body;
    EXPECT_LE(max_diff(*got, app_lib::encode::to_rgb8(want, false).data), 8);
    // The very JPEG of those pixels at quality 88.
    EXPECT_EQ(J::parse(a.text), *app_lib::encode::to_jpeg_b64(want, false, 88));
  }

  // The thumbnail of the same picture (smaller than 320 pixels, so not
  // reduced): inverted and finished, at quality 82.
  const J t{{"rot90", 1}, {"angle", 2.0}, {"image_crop", {0.1, 0.0, 0.8, 1.0}}};
  const auto a = app->call("thumbnail", {{"id", "neg"}, {"params", params_json(rec)}, {"view", t}});
  ASSERT_TRUE(a.ok()) << a.text;
  const Image thumb = film_core::finish::finish_image(film_core::engine::invert_image_core(pic, inv),
                                                      app_lib::develop::finish_from(rec));
  EXPECT_EQ(J::parse(a.text), *app_lib::encode::to_jpeg_b64(thumb, false, 82));
}

// A dark speck near the corner of a cropped picture, brushed out once in
// picture coordinates, is healed in a zoomed view of that corner and in the
// thumbnail alike.
TEST_F(ViewCommands, StrokesLandAtTheSamePicturePositionInViewAndThumbnail) {
  Image working = Image::filled(300, 200, {0.5F, 0.5F, 0.5F});
  for (std::size_t y = 59; y <= 61; ++y) {
    for (std::size_t x = 84; x <= 86; ++x) {
      working.at(x, y) = {0.0F, 0.0F, 0.0F};  // picture pixel (10, 10)
    }
  }
  app->add("img", developed(std::move(working), {1.0F, 1.0F, 1.0F}), 3000, 2000);
  const J image_crop{0.25, 0.25, 0.5, 0.5};  // picture: working (75, 50) + 150 x 100
  const J stroke = J::array({{{"points", {{10.5 / 150.0, 10.5 / 100.0}}}, {"r", 4.0 / 150.0}}});

  auto speck_in_view = [&](bool brushed) {
    J v{{"crop", {0, 0, 600, 400}}, {"out_w", 120}, {"out_h", 80}, {"raw", false}, {"finish", false},
        {"image_crop", image_crop}};
    if (brushed) {
      v["dust"] = stroke;
    }
    const auto a = render("img", v, positive_params());
    EXPECT_TRUE(a.ok()) << a.text;
    const auto d = decode_url_answer(a.text);
    return d ? int{d->at(21, 21)[1]} : -1;  // picture (10.5, 10.5) at 2x
  };
  auto speck_in_thumb = [&](bool brushed) {
    J t{{"image_crop", image_crop}, {"edge", 75}};
    if (brushed) {
      t["dust"] = stroke;
    }
    const auto a = app->call("thumbnail", {{"id", "img"}, {"params", positive_params()}, {"view", t}});
    EXPECT_TRUE(a.ok()) << a.text;
    const auto d = decode_url_answer(a.text);
    EXPECT_TRUE(d && d->width == 75 && d->height == 50);
    return d ? int{d->at(5, 5)[1]} : -1;
  };
  const int grey = speck_in_view(true);
  EXPECT_GT(grey, 150);
  EXPECT_LT(speck_in_view(false), grey - 60);
  EXPECT_GT(speck_in_thumb(true), 150);
  EXPECT_LT(speck_in_thumb(false), speck_in_thumb(true) - 40);
}

TEST_F(ViewCommands, ThumbnailEdges) {
  app->add("img", developed(ramp(400, 300)));
  struct Case {
    std::optional<std::uint32_t> edge;
    std::uint32_t w, h;
  };
  for (const Case c : {Case{std::nullopt, 320, 240}, Case{200, 200, 150}, Case{0, 1, 1}, Case{1000, 400, 300}}) {
    SCOPED_TRACE(c.edge ? std::to_string(*c.edge) : "none");
    J t = J::object();
    if (c.edge) {
      t["edge"] = *c.edge;
    }
    const auto a = app->call("thumbnail", {{"id", "img"}, {"params", params_json()}, {"view", t}});
    ASSERT_TRUE(a.ok()) << a.text;
    const auto d = decode_url_answer(a.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.w);
    EXPECT_EQ(d->height, c.h);
  }
}

TEST_F(ViewCommands, HdrThumbnailIsAnUltraHdrJpeg) {
  app->add("img", developed(ramp(64, 48)));
  auto rec = app_lib::develop::default_invert_params();
  rec.hdr = true;
  testing::internal::CaptureStderr();
  const auto a = app->call("thumbnail", {{"id", "img"}, {"params", params_json(rec)}, {"view", J::object()}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(err, "");  // no fallback to a standard JPEG
  const std::string url = J::parse(a.text).get<std::string>();
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  const auto bytes = app_lib::util::base64::decode(std::string_view(url).substr(23));
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_NE(text.find(std::string("MPF\0MM", 6)), std::string::npos);
  EXPECT_NE(text.find("hdrgm:GainMapMax="), std::string::npos);
  const auto d = decode_jpeg(*bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 64U);
  EXPECT_EQ(d->height, 48U);
}

TEST_F(ViewCommands, TimingLinesOnlyForRendersThatRan) {
  app->add("img", developed(ramp(60, 40)), 6000, 4000);
  ASSERT_TRUE(app->call("debug_set", {{"enabled", true}}).ok());
  ASSERT_TRUE(render("img", view({0, 0, 6000, 4000}, 30, 20)).ok());
  EXPECT_EQ(render("img", view({9000, 0, 10, 10}, 30, 20)).text, "empty crop");
  EXPECT_EQ(render("gone", view({0, 0, 10, 10}, 30, 20)).text, "unknown image id");
  ASSERT_TRUE(app->call("thumbnail", {{"id", "img"}, {"params", params_json()}, {"view", J::object()}}).ok());
  ASSERT_TRUE(app->call("debug_set", {{"enabled", false}}).ok());
  const std::string text = develop_test::read_text(app->data_dir() / "debug.log");
  const std::regex line(R"(\[\+\d{8,}ms\] BE PERF (render_view|thumbnail) \d+ms)");
  std::vector<std::string> ops;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    ops.push_back((*it)[1]);
  }
  // The empty crop failed inside the render and still has its line.
  EXPECT_EQ(ops, (std::vector<std::string>{"render_view", "render_view", "thumbnail"}));
}

// A render takes the working image by its shared reference: a develop that
// replaces the image meanwhile leaves the render its own picture, and the
// old image lives exactly as long as the render still holds it.
TEST_F(ViewCommands, ARenderKeepsItsPictureWhenTheImageIsDevelopedAgain) {
  const auto path = home.path() / "scans" / "neg.tif";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(develop_test::write_tiff16(path, develop_test::negative_scan(300, 200)));
  const std::string id = app->ok("import_image", {{"path", path.string()}})["id"];
  app->ok("develop_image", {{"id", id}});
  const J thumb_args = {{"id", id}, {"params", params_json()}, {"view", J::object()}};
  const auto first = app->call("thumbnail", thumb_args);
  ASSERT_TRUE(first.ok()) << first.text;

  auto held = app_lib::views::view_source(app->session(), id);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(develop_test::write_tiff16(path, develop_test::slide_scan(300, 200)));
  app->ok("develop_image", {{"id", id}});
  const auto second = app->call("thumbnail", thumb_args);
  ASSERT_TRUE(second.ok()) << second.text;
  EXPECT_NE(second.text, first.text);

  // The held picture still renders the first develop's thumbnail, byte for byte.
  const auto again = app_lib::views::thumbnail_compute(held->source, app_lib::develop::default_invert_params(),
                                                       app_lib::geometry::ThumbView{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(app_lib::record::to_text(*again), first.text);
  {
    auto map = app->session().images.lock();
    EXPECT_NE(map->at(id).developed->working, held->source.working);
  }
  // The first develop's cache file is written after its answer and shares the
  // picture until it lands.
  app->session().cache_writes->settle(id);
  EXPECT_EQ(held->source.working.use_count(), 1);
}


// Drafts of a roll longer than the resident limit: once every frame has a
// thumbnail, drawing them again with any settings reloads nothing and pushes
// no frame out, and each answer is the one a resident frame gives.
TEST_F(ViewCommands, RollThumbnailsKeepResidencyAndTheirPixels) {
  const std::size_t frames = app_lib::develop::MAX_RESIDENT + 4;
  std::vector<std::string> ids;
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto path = home.path() / "scans" / ("f" + std::to_string(i) + ".tif");
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(develop_test::write_tiff16(path, develop_test::negative_scan(300 + 4 * i, 200)));
    ids.push_back(app->ok("import_image", {{"path", path.string()}})["id"]);
    paths.push_back(path);
    app->ok("develop_image", {{"id", ids.back()}});
  }
  auto brighter = app_lib::develop::default_invert_params();
  brighter.exposure = 1.0F;
  // Frames in roll order, or last to first.
  const auto pass = [&](const J& params, bool backwards = false) {
    std::vector<std::string> answers;
    auto order = ids;
    if (backwards) {
      std::ranges::reverse(order);
    }
    for (const auto& id : order) {
      const auto a = app->call("thumbnail", {{"id", id}, {"params", params}, {"view", J::object()}});
      EXPECT_TRUE(a.ok()) << a.text;
      answers.push_back(a.text);
    }
    return answers;
  };
  const auto resident = [&] {
    std::vector<std::string> out;
    auto map = app->session().images.lock();
    for (const auto& id : ids) {
      if (map->at(id).developed) {
        out.push_back(id);
      }
    }
    return out;
  };
  const auto first = pass(params_json());
  const auto kept = resident();
  EXPECT_EQ(kept.size(), app_lib::develop::MAX_RESIDENT);
  const auto bright = pass(params_json(brighter), true);
  EXPECT_EQ(resident(), kept);
  EXPECT_EQ(pass(params_json()), first);
  EXPECT_NE(bright, first);

  // A frame developed again and then pushed out draws its new picture.
  const std::string& again = ids.front();
  ASSERT_TRUE(develop_test::write_tiff16(paths.front(), develop_test::slide_scan(300, 200)));
  app->ok("develop_image", {{"id", again}});
  const J args = {{"id", again}, {"params", params_json()}, {"view", J::object()}};
  const auto redeveloped = app->call("thumbnail", args);
  ASSERT_TRUE(redeveloped.ok()) << redeveloped.text;
  EXPECT_NE(redeveloped.text, first.front());
  const J whole = {{"crop", {0, 0, 10, 10}}, {"out_w", 8}, {"out_h", 8}, {"raw", true}};
  for (std::size_t i = 1; i <= app_lib::develop::MAX_RESIDENT; ++i) {
    ASSERT_TRUE(render(ids[i], whole).ok());
  }
  ASSERT_EQ(std::ranges::count(resident(), again), 0);
  EXPECT_EQ(app->call("thumbnail", args).text, redeveloped.text);
}

// A roll longer than the resident limit, developed and never drawn: the
// first pass of draft thumbnails (the view the roll's drafts send for an
// untouched frame) reloads no frame, and each answer is byte for byte the
// one the reload path gives, in a session where the evicted frames keep no
// thumbnail source.
TEST_F(ViewCommands, FirstRollPassDrawsEvictedFramesWithoutReloading) {
  const std::size_t frames = app_lib::develop::MAX_RESIDENT + 3;
  const J untouched = {{"image_crop", nullptr}, {"rot90", 0}, {"flip_h", false}, {"flip_v", false}, {"angle", 0}};
  const auto develop_roll = [&](ViewsApp& a, const std::filesystem::path& root) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < frames; ++i) {
      const auto path = root / "scans" / ("f" + std::to_string(i) + ".tif");
      std::filesystem::create_directories(path.parent_path());
      EXPECT_TRUE(develop_test::write_tiff16(path, develop_test::negative_scan(300 + 4 * i, 200)));
      ids.push_back(a.ok("import_image", {{"path", path.string()}})["id"]);
      a.ok("develop_image", {{"id", ids.back()}});
    }
    return ids;
  };
  const auto resident = [](ViewsApp& a, const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    auto map = a.session().images.lock();
    for (const auto& id : ids) {
      if (map->at(id).developed) {
        out.push_back(id);
      }
    }
    return out;
  };
  const auto pass = [&](ViewsApp& a, const std::vector<std::string>& ids) {
    std::vector<std::string> answers;
    for (const auto& id : ids) {
      const auto answer = a.call("thumbnail", {{"id", id}, {"params", params_json()}, {"view", untouched}});
      EXPECT_TRUE(answer.ok()) << answer.text;
      answers.push_back(answer.text);
    }
    return answers;
  };

  const auto ids = develop_roll(*app, home.path());
  const auto before = resident(*app, ids);
  ASSERT_EQ(before.size(), app_lib::develop::MAX_RESIDENT);
  const auto drawn = pass(*app, ids);
  EXPECT_EQ(resident(*app, ids), before);

  test_support::TempDir other;
  ViewsApp plain(other.path());
  const auto plain_ids = develop_roll(plain, other.path());
  {
    auto map = plain.session().images.lock();
    for (auto& [id, image] : *map) {
      if (!image.developed) {
        image.thumb_source.reset();
      }
    }
  }
  const auto plain_before = resident(plain, plain_ids);
  const auto reloaded = pass(plain, plain_ids);
  // The comparison is with frames that really were reloaded.
  EXPECT_NE(resident(plain, plain_ids), plain_before);
  EXPECT_EQ(drawn, reloaded);
}

// Evicted frames are given sources however many go, and the most recently
// used MAX_KEPT_THUMB_SOURCES of them are all that stay.
TEST_F(ViewCommands, SourcesMadeOnEvictionStayWithinTheKeptLimit) {
  namespace dev = app_lib::develop;
  auto& session = app->session();
  const std::size_t count = dev::MAX_RESIDENT + dev::MAX_KEPT_THUMB_SOURCES + 6;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back("e" + std::to_string(i));
    dev::Developed d;
    d.working = std::make_shared<const Image>(Image::filled(6, 4, {0.5F, 0.4F, 0.3F}));
    app->add(ids.back(), std::move(d));
    auto map = session.images.lock();
    session.touch(map->at(ids.back()));
  }
  const auto evicted = session.evict_lru(ids.back());
  ASSERT_EQ(evicted.size(), count - dev::MAX_RESIDENT);
  auto map = session.images.lock();
  for (std::size_t i = 0; i < evicted.size(); ++i) {
    const bool newest = i >= evicted.size() - dev::MAX_KEPT_THUMB_SOURCES;
    const auto& source = map->at(ids[i]).thumb_source;
    EXPECT_EQ(source != nullptr, newest) << ids[i];
    if (source) {
      EXPECT_EQ(source->image->width, 6U);
      EXPECT_EQ(source->key, dev::thumb_source_key(app_lib::geometry::ThumbView{}));
    }
  }
}

}  // namespace
