// The HDR preview surface: "hdr_surface_set_source"'s work for a developed
// 2560 x 1707 image (the half-float packing and the upload) and the software
// surface's two passes at 1280 x 854 after a uniform change.
#include <benchmark/benchmark.h>

#include "develop/invert_params.hpp"
#include "develop/scans.hpp"
#include "hdr_surface/surface.hpp"
#include "hdr_surface/uniforms.hpp"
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

}  // namespace
