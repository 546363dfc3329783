// The HDR preview surface: the uniform block's bytes at their offsets, the
// tone table, the epoch rule of the main-thread bodies on the software
// surface, the upload texts, the commands through the router, and the
// software surface against the film core's extended-range finishing.
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <cstring>

#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "develop/render_settings.hpp"
#include "hdr_surface/bodies.hpp"
#include "hdr_surface/shader.hpp"
#include "hdr_surface/uniforms.hpp"
#include "platform/main_loop.hpp"
#include "util/half_float.hpp"
#include "views/gpu_upload.hpp"
#include "views/views_fixture.hpp"

namespace {

namespace hs = app_lib::hdr_surface;
using film_core::image::Image;
using views_test::J;

std::uint32_t u32_at(const hs::UniformBlock& b, std::size_t at) {
  return static_cast<std::uint32_t>(hs::i32_at(b, at));
}

hs::Resolved neutral(const app_lib::develop::InvertParams& p, std::uint32_t clip = 0, std::uint32_t out_w = 200,
                     std::uint32_t out_h = 100) {
  app_lib::geometry::ViewSpec view;
  view.out_w = out_w;
  view.out_h = out_h;
  app_lib::geometry::GeomArg geom{{0, 0}, {1, 1}, {0, 0}, {1, 1}, 0.0, 1.0, {1, 0, 0, 1}};
  return hs::build_uniforms(p, {{0.8F, 0.5F, 0.3F}, 2.0F, {1.1F, 1.0F, 0.9F}}, view, clip, geom);
}

TEST(HdrUniforms, BlockBytesAtTheirOffsets) {
  auto p = app_lib::develop::default_invert_params();
  p.exposure = 1.0F;
  const auto r = neutral(p, hs::pack_clip({false, true, false}), 0, 100);
  const auto& b = r.block;
  EXPECT_EQ(b.size(), 864U);
  // The identity matrices, column by column with zero padding words.
  const float m[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(hs::f32_at(b, hs::off::m_pre + 4 * i), m[i]);
    EXPECT_EQ(hs::f32_at(b, hs::off::m_post + 4 * i), m[i]);
  }
  EXPECT_EQ(hs::f32_at(b, hs::off::texel), 1.0F);  // out_w 0 counts as 1
  EXPECT_EQ(hs::f32_at(b, hs::off::texel + 4), 1.0F / 100.0F);
  EXPECT_EQ(u32_at(b, hs::off::gamma), 0x3EE8BA2EU);
  EXPECT_EQ(hs::f32_at(b, hs::off::print_exposure), 2.0F);
  EXPECT_EQ(hs::i32_at(b, hs::off::mode), 3);
  EXPECT_EQ(hs::i32_at(b, hs::off::tone_mode), 1);
  EXPECT_EQ(hs::f32_at(b, hs::off::d_max), 2.0F);
  EXPECT_EQ(hs::f32_at(b, hs::off::base), 0.8F);
  EXPECT_EQ(hs::f32_at(b, hs::off::base + 12), 0.0F);
  EXPECT_EQ(hs::f32_at(b, hs::off::cam_balance), 1.1F);
  EXPECT_EQ(hs::f32_at(b, hs::off::orient + 12), 1.0F);
  EXPECT_EQ(hs::f32_at(b, hs::off::view_scale + 4), 1.0F);
  // {"low": true} packs to 0x100: low on only.
  EXPECT_EQ(hs::pack_clip({false, true, false}), 0x100U);
  EXPECT_EQ(hs::f32_at(b, hs::off::clip_high_on), 0.0F);
  EXPECT_EQ(hs::f32_at(b, hs::off::clip_low_on), 1.0F);
  EXPECT_EQ(hs::f32_at(b, hs::off::finalize_body), 1.0F);
  EXPECT_EQ(hs::i32_at(b, hs::off::pc_count), 0);

  // Nine point colours: eight written. "Subtractive" in another case is gain.
  auto q = p;
  q.wb_mode = "Subtractive";
  for (int k = 0; k < 9; ++k) {
    q.pc_samples.push_back({static_cast<float>(10 * k), 0.5F, 0.5F, 10.0F, 0.0F, 0.0F, 0.0F, 50.0F});
  }
  const auto r2 = neutral(q);
  EXPECT_EQ(hs::i32_at(r2.block, hs::off::pc_count), 8);
  EXPECT_EQ(hs::f32_at(r2.block, hs::off::pc_hue + 4 * 7), 70.0F);
  EXPECT_EQ(hs::i32_at(r2.block, hs::off::wb_mode), 0);
  q.wb_mode = "subtractive";
  EXPECT_EQ(hs::i32_at(neutral(q).block, hs::off::wb_mode), 1);
}

TEST(HdrUniforms, ToneTableRoundsHalfAwayFromZero) {
  EXPECT_EQ(hs::lut_byte(1.2F), 255);
  EXPECT_EQ(hs::lut_byte(-0.1F), 0);
  EXPECT_EQ(hs::lut_byte(0.5F), 128);
  EXPECT_EQ(hs::lut_byte(std::nanf("")), 0);
  const auto r = neutral(app_lib::develop::default_invert_params());
  ASSERT_EQ(r.lut.size(), 1024U);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(r.lut[4 * i], i);  // identity curves
    EXPECT_EQ(r.lut[4 * i + 3], 255);
  }
}

// Runs what the commands posted.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(HdrSurfaceBodies, EpochRuleLazySurfaceAndUploadTexts) {
  app_lib::platform::mark_main_thread();
  hs::HdrSurfaceState s;
  const auto r = neutral(app_lib::develop::default_invert_params());
  const std::vector<std::uint8_t> one_px(8, 0);
  // set_uniforms before any source only keeps its epoch.
  hs::set_uniforms_body(s, {r.block, r.lut, {0, 0, 4, 4, 1}, 5});
  EXPECT_FALSE(s.surface);
  EXPECT_EQ(s.last_epoch, 5U);
  // An older source is dropped: nothing made, nothing printed.
  testing::internal::CaptureStderr();
  hs::set_source_body(s, {r.block, r.lut, {0, 0, 4, 4, 1}, 4, one_px, 1, 1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(s.surface);
  // Equal epochs apply: the surface is made and shown.
  hs::set_source_body(s, {r.block, r.lut, {0, 0, 4, 4, 1}, 5, one_px, 1, 1});
  ASSERT_TRUE(s.surface);
  EXPECT_FALSE(s.surface->hidden());
  EXPECT_EQ(s.surface->intermediate_builds(), 1U);
  // The same size again keeps the intermediate target; a new size replaces it.
  hs::set_source_body(s, {r.block, r.lut, {0, 0, 4, 4, 1}, 6, one_px, 1, 1});
  EXPECT_EQ(s.surface->intermediate_builds(), 1U);
  // A newer hide, then an older set_uniforms: it stays hidden.
  hs::hide_body(s, 9);
  hs::set_uniforms_body(s, {r.block, r.lut, {0, 0, 4, 4, 1}, 8});
  EXPECT_TRUE(s.surface->hidden());

  struct Case {
    std::function<void()> act;
    const char* line;
  };
  const std::vector<std::uint8_t> seven(7, 0);
  const std::vector<std::uint8_t> short_lut(1023, 0);
  const Case cases[] = {
      {[&] { hs::set_source_body(s, {r.block, r.lut, {}, 10, seven, 1, 1}); },
       "[hdr] source upload failed: source buffer too small: 7 < 8 (1x1x8)\n"},
      {[&] { hs::set_source_body(s, {r.block, r.lut, {}, 10, one_px, 0, 1}); },
       "[hdr] source upload failed: zero source dimensions\n"},
      {[&] { hs::set_uniforms_body(s, {r.block, short_lut, {}, 10}); },
       "[hdr] LUT upload failed: LUT buffer too small: 1023 < 1024\n"},
      {[&] { hs::show_body(s, {std::vector<std::uint16_t>(3), 1, 1, {}}); },
       "[hdr] texture upload failed: rgba16f buffer too small: 3 < 4 (1x1x4)\n"},
      // 2^31 x 2^31 x 4 words is 2^64: taken modulo 2^64 it would pass any
      // buffer and the upload would read far past this one.
      {[&] { hs::show_body(s, {std::vector<std::uint16_t>(4), 1U << 31, 1U << 31, {}}); },
       "[hdr] texture upload failed: texture of 2147483648x2147483648 is above the surface's limit of 16384 "
       "pixels a side\n"},
      {[&] { hs::set_source_body(s, {r.block, r.lut, {}, 10, one_px, 1U << 31, 1U << 31}); },
       "[hdr] source upload failed: texture of 2147483648x2147483648 is above the surface's limit of 16384 "
       "pixels a side\n"},
      // One side past the limit is refused even with every word there.
      {[&] { hs::show_body(s, {std::vector<std::uint16_t>(16385 * 4), 16385, 1, {}}); },
       "[hdr] texture upload failed: texture of 16385x1 is above the surface's limit of 16384 pixels a side\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    c.act();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  // The failed requests still raised the mark.
  EXPECT_EQ(s.last_epoch, 10U);

  // Off the main thread a body says so and does nothing.
  std::string off;
  std::thread([&] {
    testing::internal::CaptureStderr();
    hs::set_source_body(s, {r.block, r.lut, {}, 11, one_px, 1, 1});
    off = testing::internal::GetCapturedStderr();
  }).join();
  EXPECT_EQ(off, "[hdr] set_source closure not on main thread; ignoring\n");
  EXPECT_EQ(s.last_epoch, 10U);
}

TEST(HdrSurfaceBodies, RectSizesTheDrawableAndReblitsOnly) {
  app_lib::platform::mark_main_thread();
  hs::HdrSurfaceState s;
  // A ready frame of 2 x 1: red, then half-grey above 1.0.
  const std::vector<std::uint16_t> frame{app_lib::util::f32_to_f16(1.0F), 0, 0, 0x3C00,
                                         app_lib::util::f32_to_f16(2.0F), app_lib::util::f32_to_f16(2.0F),
                                         app_lib::util::f32_to_f16(2.0F), 0x3C00};
  hs::show_body(s, {frame, 2, 1, {10, 10, 2, 1, 1.0}});
  ASSERT_TRUE(s.surface);
  const auto f = s.surface->last_frame();
  ASSERT_EQ(f.width, 2U);
  EXPECT_EQ(f.rgba[0], 1.0F);
  EXPECT_EQ(f.rgba[4], 2.0F);
  // A rect of width 0 gives a drawable one pixel wide; dpr 0.5 draws at 1.
  hs::set_rect_body(s, {0, 0, 0, 3, 0.5});
  EXPECT_EQ(s.surface->drawable().width, 1U);
  EXPECT_EQ(s.surface->drawable().height, 3U);
  EXPECT_EQ(s.surface->last_frame().height, 3U);
  hs::set_rect_body(s, {0, 0, 3, 2, 2.0});
  EXPECT_EQ(s.surface->drawable().width, 6U);
}

TEST(HdrSurfaceCommands, RectsParseAsFiveKeysOrFiveNumbersAndBodiesRunOnTheLoop) {
  app_lib::platform::mark_main_thread();
  test_support::TempDir home;
  views_test::ViewsApp app(home.path());
  const auto state = app.handle().states().get<hs::HdrSurfaceState>();
  ASSERT_TRUE(state);
  struct Case {
    J rect;
    bool ok;
  };
  const Case cases[] = {
      {J::array({0, 0, 2, 1, 1}), true},
      {J{{"x", 0}, {"y", 0}, {"w", 2.5}, {"h", 1}, {"dpr", 2}, {"extra", true}}, true},
      {J::array({0, 0, 2, 1}), false},
      {J::array({0, 0, 2, 1, 1, 1}), false},
      {J{{"x", 0}, {"y", 0}, {"w", 2}, {"h", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rect.dump());
    const auto a = app.call("hdr_surface_set_rect", {{"rect", c.rect}});
    EXPECT_EQ(a.ok(), c.ok) << a.text;
    if (!c.ok) {
      EXPECT_EQ(a.status, 400);
    }
  }
  pump();
  // set_rect never makes a surface; show does.
  EXPECT_FALSE(state->surface);
  app.ok("hdr_surface_show", {{"rgba16f", J::array({0x3C00, 0, 0, 0x3C00})},
                              {"width", 1},
                              {"height", 1},
                              {"rect", J::array({0, 0, 1, 1, 1})}});
  pump();
  ASSERT_TRUE(state->surface);
  EXPECT_EQ(state->surface->last_frame().rgba[0], 1.0F);
  // Sides whose product wraps in 64 bits are refused on the loop, and the
  // frame shown before stays.
  testing::internal::CaptureStderr();
  app.ok("hdr_surface_show", {{"rgba16f", J::array({0, 0, 0, 0x3C00})},
                              {"width", 2147483648U},
                              {"height", 2147483648U},
                              {"rect", J::array({0, 0, 1, 1, 1})}});
  pump();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[hdr] texture upload failed: texture of "
                                                         "2147483648x2147483648 is above"),
            std::string::npos);
  EXPECT_EQ(state->surface->last_frame().rgba[0], 1.0F);
  app.ok("hdr_surface_hide", {{"epoch", 3}});
  pump();
  EXPECT_TRUE(state->surface->hidden());
  EXPECT_EQ(state->last_epoch, 3U);
}

// The software surface's two passes against the film core's extended-range
// finishing of the same developed image and edit.
TEST(HdrSurfaceSoftware, DrawsWhatTheNativeFinishingGives) {
  app_lib::platform::mark_main_thread();
  test_support::TempDir home;
  views_test::ViewsApp app(home.path());
  const Image working = views_test::ramp(48, 32);
  app.add("img", views_test::developed(working.clone()), 48, 32);
  auto p = app_lib::develop::default_invert_params();
  p.exposure = 0.7F;
  p.contrast = 20.0F;
  p.saturation = 15.0F;
  const J view{{"crop", {0, 0, 48, 32}}, {"out_w", 48}, {"out_h", 32}, {"raw", false}};
  const J geom{{"crop_off", {0, 0}}, {"crop_scale", {1, 1}}, {"view_off", {0, 0}}, {"view_scale", {1, 1}},
               {"angle", 0}, {"aspect", 32.0 / 48.0}, {"orient", {1, 0, 0, 1}}};
  app.ok("hdr_surface_set_source", {{"id", "img"},
                                    {"params", views_test::params_json(p)},
                                    {"view", view},
                                    {"geom", geom},
                                    {"rect", J::array({0, 0, 48, 32, 1})},
                                    {"epoch", 1}});
  pump();
  const auto state = app.handle().states().get<hs::HdrSurfaceState>();
  ASSERT_TRUE(state && state->surface);
  const hs::Texture frame = state->surface->last_frame();
  ASSERT_EQ(frame.width, 48U);
  ASSERT_EQ(frame.height, 32U);

  // The native path: the half-float source the surface saw, inverted and
  // finished in extended range, then the extended sRGB decode.
  const auto packed = app_lib::views::gpu_upload::pack_rgba16f(working, 8192);
  Image src = Image::filled(48, 32);
  for (std::size_t i = 0; i < src.pixels.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const auto* w = &packed.bytes[(i * 4 + c) * 2];
      src.pixels[i][c] = app_lib::util::f16_to_f32(static_cast<std::uint16_t>(w[0] | (w[1] << 8)));
    }
  }
  const auto inv = app_lib::develop::inversion_from(p, {0.8F, 0.5F, 0.3F}, 2.0F, {1.0F, 1.0F, 1.0F});
  const Image finished =
      film_core::finish::finish_image_hdr(film_core::engine::invert_image_core(src, inv), app_lib::develop::finish_from(p));
  float worst = 0.0F;
  for (std::size_t i = 0; i < finished.pixels.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float want = hs::srgb_to_linear_ext(finished.pixels[i][c]);
      worst = std::max(worst, std::fabs(frame.rgba[i * 4 + c] - want));
    }
  }
  // Half-float targets, the 8-bit tone table read through a linear filter.
  EXPECT_LT(worst, 0.005F) << worst;
}

}  // namespace
