// The window's OpenGL surface (GtkGLArea under the web view, Mesa's software
// renderer under Xvfb): the two surface commands through the router, the
// frame read back from the GL against the software surface's frame of the
// same requests, within 2/255 after sRGB encoding.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "hdr_surface/hdr_surface_state.hpp"
#include "support/window_app.hpp"
#include "views/views_fixture.hpp"

namespace {

namespace hs = app_lib::hdr_surface;
using views_test::J;

// The extended-linear output back to sRGB code values (0..1, linear past 1).
float encode(float v) {
  if (v <= 0.0F) {
    return 0.0F;
  }
  if (v <= 0.0031308F) {
    return 12.92F * v;
  }
  if (v <= 1.0F) {
    return 1.055F * std::pow(v, 1.0F / 2.4F) - 0.055F;
  }
  return 1.0F + (v - 1.0F) * (1.055F / 2.4F);
}

void add_image(app_lib::develop::Session& session) {
  app_lib::develop::CachedImage c;
  c.path = "/nowhere/scan.tif";
  c.file_name = "scan.tif";
  c.metadata.width = 48;
  c.metadata.height = 32;
  c.developed = views_test::developed(views_test::ramp(48, 32));
  (void)session.insert_with_id("img", std::move(c));
}

struct Compared {
  float worst = 0.0F;
  std::size_t count = 0;
  // The spread of the frame's encoded values, so that a blank frame fails.
  float low = 1e9F;
  float high = -1e9F;
};

Compared compare(const hs::Texture& gl, const hs::Texture& sw) {
  Compared out;
  if (gl.width != sw.width || gl.height != sw.height || gl.rgba.size() != sw.rgba.size()) {
    out.worst = 1e9F;
    return out;
  }
  for (std::size_t i = 0; i < gl.rgba.size(); ++i) {
    out.worst = std::max(out.worst, std::fabs(encode(gl.rgba[i]) - encode(sw.rgba[i])));
    out.low = std::min(out.low, encode(sw.rgba[i]));
    out.high = std::max(out.high, encode(sw.rgba[i]));
    ++out.count;
  }
  return out;
}

TEST(WindowHdrSurface, GlFrameEqualsTheSoftwareFrame) {
  // The reference: the same commands on a headless app (software surface).
  test_support::TempDir ref_home;
  views_test::ViewsApp ref(ref_home.path());
  add_image(ref.session());

  test_support::WindowApp win;
  ASSERT_TRUE(win.open()) << win.error;
  auto session = win.app.states().get<app_lib::develop::Session>();
  ASSERT_TRUE(session);
  add_image(*session);
  const auto state = win.app.states().get<hs::HdrSurfaceState>();
  const auto ref_state = ref.handle().states().get<hs::HdrSurfaceState>();
  ASSERT_TRUE(state && ref_state);

  auto p = app_lib::develop::default_invert_params();
  p.exposure = 0.7F;
  p.contrast = 20.0F;
  p.saturation = 15.0F;
  const J view{{"crop", {0, 0, 48, 32}}, {"out_w", 48}, {"out_h", 32}, {"raw", false}};
  const J geom{{"crop_off", {0, 0}}, {"crop_scale", {1, 1}}, {"view_off", {0, 0}}, {"view_scale", {1, 1}},
               {"angle", 0.1}, {"aspect", 32.0 / 48.0}, {"orient", {1, 0, 0, 1}}};
  const J source{{"id", "img"},
                 {"params", views_test::params_json(p)},
                 {"view", view},
                 {"geom", geom},
                 {"rect", J::array({10, 20, 48, 32, 1})},
                 {"epoch", 1}};
  const auto sent = win.router->invoke("hdr_surface_set_source", source);
  ASSERT_TRUE(sent.ok()) << sent.text;
  ref.ok("hdr_surface_set_source", source);
  ASSERT_TRUE(test_support::spin_until(
      [&] { return state->surface && ref_state->surface && state->surface->last_frame().width == 48 &&
                   ref_state->surface->last_frame().width == 48; },
      std::chrono::seconds(20)));
  // The window now holds the overlay with the GL area beneath the web view.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(win.window->gtk_window()));
  EXPECT_TRUE(GTK_IS_OVERLAY(child));
  EXPECT_FALSE(state->surface->hidden());
  {
    const auto c = compare(state->surface->last_frame(), ref_state->surface->last_frame());
    EXPECT_EQ(c.count, 48U * 32U * 4U);
    EXPECT_LE(c.worst, 2.0F / 255.0F) << c.worst;
    EXPECT_GT(c.high - c.low, 0.3F);
  }

  // New uniforms: another edit, the clip overlay on, a drawable at twice the
  // size (the finish pass filters the intermediate target).
  p.exposure = 1.4F;
  p.saturation = -30.0F;
  p.vibrance = 25.0F;
  p.highlights = -20.0F;
  const J uniforms{{"id", "img"},
                   {"params", views_test::params_json(p)},
                   {"view", view},
                   {"clip", {{"high", true}, {"low", false}, {"strict", false}}},
                   {"geom", geom},
                   {"rect", J::array({10, 20, 48, 32, 2})},
                   {"epoch", 2}};
  const auto again = win.router->invoke("hdr_surface_set_uniforms", uniforms);
  ASSERT_TRUE(again.ok()) << again.text;
  ref.ok("hdr_surface_set_uniforms", uniforms);
  ASSERT_TRUE(test_support::spin_until(
      [&] { return state->surface->last_frame().width == 96 && ref_state->surface->last_frame().width == 96; },
      std::chrono::seconds(20)));
  const auto c = compare(state->surface->last_frame(), ref_state->surface->last_frame());
  EXPECT_EQ(c.count, 96U * 64U * 4U);
  EXPECT_LE(c.worst, 2.0F / 255.0F) << c.worst;
  EXPECT_GT(c.high - c.low, 0.3F);

  // Hidden: the GL area leaves the screen.
  ASSERT_TRUE(win.router->invoke("hdr_surface_hide", {{"epoch", 3}}).ok());
  ASSERT_TRUE(test_support::spin_until([&] { return state->surface->hidden(); }, std::chrono::seconds(5)));
}

}  // namespace
