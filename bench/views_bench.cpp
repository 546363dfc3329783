// What the page asks of a developed image, at working size (2560 x 1707, a
// negative with infrared): a full-size view (compute, then its JPEG apart),
// the 320-pixel thumbnail, the raw half-float feed, and the two analyses
// that run on the main thread.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "views/view.hpp"
#include "geometry/convert.hpp"
#include "develop/scans.hpp"
#include "encode/encode.hpp"
#include "develop/invert_params.hpp"
#include "record/json.hpp"
#include "shell/router.hpp"
#include "develop/session.hpp"
#include "shell/startup.hpp"

namespace {

using film_core::image::Image;

constexpr std::size_t W = 2560;
constexpr std::size_t H = 1707;

const Image& working() {
  static const Image img = develop_test::negative_scan(W, H);
  return img;
}

app_lib::views::RenderSource source() {
  return {working().clone(), develop_test::NEGATIVE_BASE, {1.0F, 1.0F, 1.0F}, 2.0F};
}

app_lib::geometry::ViewSpec full_view() {
  app_lib::geometry::ViewSpec v;
  v.crop = {0, 0, 6000, 4000};
  v.out_w = W;
  v.out_h = H;
  v.raw = false;
  v.finish = true;
  return v;
}

// The application as start-up registers its states, with one developed
// image "img" in its session.
class Commands {
 public:
  Commands() {
    app_lib::shell::startup::register_states(m_app);
    m_router.emplace(m_app);
    app_lib::shell::register_all_commands(*m_router);
    app_lib::develop::CachedImage c;
    c.metadata.width = 6000;
    c.metadata.height = 4000;
    app_lib::develop::Developed d;
    d.working = working().clone();
    d.analysis = app_lib::geometry::convert::proxy(working(), 256);
    d.base = develop_test::NEGATIVE_BASE;
    d.d_max = 2.0F;
    c.developed = std::move(d);
    (void)m_app.states().get<app_lib::develop::Session>()->insert_with_id("img", std::move(c));
  }

  app_lib::shell::Answer call(const std::string& name, nlohmann::json args) {
    return m_router->invoke(name, std::move(args));
  }

 private:
  app_lib::shell::AppHandle m_app;
  std::optional<app_lib::shell::Router> m_router;
};

nlohmann::json params() {
  return nlohmann::json::parse(app_lib::record::to_text(app_lib::develop::default_invert_params()));
}

void BM_render_view_2560_compute_on_8_cores(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  const auto src = source();
  const auto rec = app_lib::develop::default_invert_params();
  const auto view = full_view();
  for (auto _ : state) {
    auto px = app_lib::views::render_view_pixels(src, 6000, 4000, rec, view);
    benchmark::DoNotOptimize(px->image.pixels.data());
  }
  state.counters["target_ms"] = 80;
}
BENCHMARK(BM_render_view_2560_compute_on_8_cores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_render_view_2560_jpeg_q88(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  const auto px = app_lib::views::render_view_pixels(source(), 6000, 4000, app_lib::develop::default_invert_params(), full_view());
  std::size_t size = 0;
  for (auto _ : state) {
    auto url = app_lib::encode::to_jpeg_b64(px->image, false, app_lib::views::VIEW_QUALITY);
    size = url ? url->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  state.counters["url_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_render_view_2560_jpeg_q88)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_thumbnail_320_on_8_cores(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  const auto src = source();
  const auto rec = app_lib::develop::default_invert_params();
  for (auto _ : state) {
    auto url = app_lib::views::thumbnail_compute(src, rec, app_lib::geometry::ThumbView{});
    benchmark::DoNotOptimize(url->data());
  }
  state.counters["target_ms"] = 15;
}
BENCHMARK(BM_thumbnail_320_on_8_cores)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole command: residency, the copy under the lock, packing on the
// blocking pool.
void BM_working_pixels_2560_command_on_8_cores(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  Commands c;
  for (auto _ : state) {
    auto a = c.call("working_pixels", {{"id", "img"}, {"hires", false}});
    benchmark::DoNotOptimize(a.bytes.data());
  }
  state.counters["target_ms"] = 25;
}
BENCHMARK(BM_working_pixels_2560_command_on_8_cores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_auto_brightness_command(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  Commands c;
  for (auto _ : state) {
    auto a = c.call("auto_brightness", {{"id", "img"}, {"params", params()}});
    benchmark::DoNotOptimize(a.text.data());
  }
  state.counters["target_ms"] = 30;
}
BENCHMARK(BM_auto_brightness_command)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_neutral_tint_command(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  Commands c;
  for (auto _ : state) {
    auto a = c.call("neutral_tint", {{"id", "img"}, {"params", params()}});
    benchmark::DoNotOptimize(a.text.data());
  }
  state.counters["target_ms"] = 30;
}
BENCHMARK(BM_neutral_tint_command)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
