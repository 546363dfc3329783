// The HDR preview surface: "hdr_surface_set_source"'s work for a developed
// 2560 x 1707 image (the half-float packing and the upload) and the software
// surface's two passes at 1280 x 854 after a uniform change; the same on the
// window's OpenGL surface (Mesa under Xvfb), as frames per second.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "develop/invert_params.hpp"
#include "develop/scans.hpp"
#include "hdr_surface/gl_surface.hpp"
#include "hdr_surface/surface.hpp"
#include "hdr_surface/uniforms.hpp"
#include "support/window_app.hpp"
#include "views/gpu_upload.hpp"

namespace {

namespace hs = app_lib::hdr_surface;
using film_core::image::Image;

const Image& working() {
  static const Image img = develop_test::negative_scan(2560, 1707);
  return img;
}

hs::Resolved uniforms(std::uint32_t w, std::uint32_t h) {
  auto p = app_lib::develop::default_invert_params();
  p.contrast = 15.0F;
  app_lib::geometry::ViewSpec view;
  view.out_w = w;
  view.out_h = h;
  const app_lib::geometry::GeomArg geom{{0, 0}, {1, 1}, {0, 0}, {1, 1}, 0.0, 1707.0 / 2560.0, {1, 0, 0, 1}};
  return hs::build_uniforms(p, {develop_test::NEGATIVE_BASE, 2.0F, {1.0F, 1.0F, 1.0F}}, view, 0, geom);
}

void BM_SetSourcePackAndUpload(benchmark::State& state) {
  const auto r = uniforms(1280, 854);
  auto surface = hs::make_software_surface();
  for (auto _ : state) {
    const auto packed = app_lib::views::gpu_upload::pack_rgba16f(working(), 8192);
    auto up = surface->upload_source(packed.bytes, packed.width, packed.height);
    benchmark::DoNotOptimize(up);
  }
  (void)r;
}
BENCHMARK(BM_SetSourcePackAndUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoftwareRender1280(benchmark::State& state) {
  const auto r = uniforms(1280, 854);
  auto surface = hs::make_software_surface();
  const auto packed = app_lib::views::gpu_upload::pack_rgba16f(working(), 8192);
  (void)surface->upload_source(packed.bytes, packed.width, packed.height);
  (void)surface->upload_lut(r.lut);
  surface->position({0, 0, 1280, 854, 1.0});
  for (auto _ : state) {
    surface->set_uniforms(r.block);
    auto drawn = surface->render_pipeline();
    benchmark::DoNotOptimize(drawn);
  }
}
BENCHMARK(BM_SoftwareRender1280)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlRender1280(benchmark::State& state) {
  // One window per process: a fixed number of iterations in one run.
  test_support::WindowApp win;
  if (!win.open()) {
    state.SkipWithError(win.error.c_str());
    return;
  }
  auto made = hs::make_gl_surface(win.window->gtk_window(), win.window->web_view());
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto& surface = **made;
  const auto r = uniforms(1280, 854);
  const auto packed = app_lib::views::gpu_upload::pack_rgba16f(working(), 8192);
  (void)surface.upload_source(packed.bytes, packed.width, packed.height);
  (void)surface.upload_lut(r.lut);
  surface.set_hidden(false);
  surface.position({0, 0, 1280, 854, 1.0});
  // The first draw compiles the programs for the renderer.
  surface.set_uniforms(r.block);
  (void)surface.render_pipeline();
  glFinish();
  for (auto _ : state) {
    surface.set_uniforms(r.block);
    auto drawn = surface.render_pipeline();
    // The GL runs the passes when asked to finish them.
    glFinish();
    benchmark::DoNotOptimize(drawn);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GlRender1280)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
