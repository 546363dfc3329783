// What the page asks of a developed image, at working size (2560 x 1707, a
// negative with infrared): a full-size view (compute, then its JPEG apart),
// the 320-pixel thumbnail, the raw half-float feed, and the two analyses
// that run on the main thread; and "thumbnail" and "render_view" through
// the test bridge, each beside its compute in the same iterations.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/bridge.hpp"
#include "platform/main_loop.hpp"
#include "shell/app.hpp"
#include "views/view.hpp"
#include "geometry/convert.hpp"
#include "develop/scans.hpp"
#include "encode/encode.hpp"
#include "develop/invert_params.hpp"
#include "record/json.hpp"
#include "shell/router.hpp"
#include "develop/session.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using film_core::image::Image;

constexpr std::size_t W = 2560;
constexpr std::size_t H = 1707;

const Image& working() {
  static const Image img = develop_test::negative_scan(W, H);
  return img;
}

app_lib::views::RenderSource source() {
  return {std::make_shared<const Image>(working().clone()), develop_test::NEGATIVE_BASE, {1.0F, 1.0F, 1.0F}, 2.0F};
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

// Puts the developed image "img" (a 6000 x 4000 scan at working size) in
// the session of `app`.
void insert_developed(app_lib::shell::AppHandle& app) {
  app_lib::develop::CachedImage c;
  c.metadata.width = 6000;
  c.metadata.height = 4000;
  app_lib::develop::Developed d{};
  d.working = std::make_shared<const Image>(working().clone());
  d.analysis = app_lib::geometry::convert::proxy(working(), 256);
  d.base = develop_test::NEGATIVE_BASE;
  d.measured.d_max = 2.0F;
  c.developed = std::move(d);
  (void)app.states().get<app_lib::develop::Session>()->insert_with_id("img", std::move(c));
}

// The application as start-up registers its states, with one developed
// image "img" in its session.
class Commands {
 public:
  Commands() {
    app_lib::startup::register_states(m_app);
    m_router.emplace(m_app);
    app_lib::startup::register_all_commands(*m_router);
    insert_developed(m_app);
  }

  app_lib::shell::Answer call(const std::string& name, nlohmann::json args) {
    return m_router->invoke(name, std::move(args));
  }

 private:
  app_lib::shell::AppHandle m_app;
  std::optional<app_lib::shell::Router> m_router;
};

// The application as `vantrel --serve` runs it: start-up's setup in a
// folder of its own, the test bridge on a main loop of its own thread, and
// the same developed image "img".
class Bridged {
 public:
  Bridged() {
    ::setenv("XDG_DATA_HOME", (m_home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_home.path() / "cache").c_str(), 1);
    app_lib::startup::register_states(m_app);
    m_router.emplace(m_app);
    app_lib::startup::register_all_commands(*m_router);
    if (auto ok = app_lib::startup::setup(m_app, nullptr); !ok) {
      return;
    }
    insert_developed(m_app);

    std::promise<void> ready;
    m_thread = std::thread([this, &ready] {
      app_lib::platform::mark_main_thread();
      GMainContext* ctx = g_main_context_default();
      g_main_context_acquire(ctx);
      m_bridge.emplace(*m_router, m_app);
      if (auto p = m_bridge->listen(0)) {
        m_port = *p;
      }
      m_loop = g_main_loop_new(ctx, FALSE);
      ready.set_value();
      g_main_loop_run(m_loop);
      m_bridge.reset();
      g_main_loop_unref(m_loop);
      g_main_context_release(ctx);
    });
    ready.get_future().wait();
    if (m_port != 0) {
      m_http.emplace(m_port);
    }
  }

  ~Bridged() {
    if (m_thread.joinable()) {
      app_lib::platform::post_main([loop = m_loop] { g_main_loop_quit(loop); });
      m_thread.join();
    }
  }

  Bridged(const Bridged&) = delete;
  Bridged& operator=(const Bridged&) = delete;

  [[nodiscard]] bool ok() const { return m_http.has_value(); }

  /// One command through the bridge, as the page's fetch makes it.
  std::optional<test_support::HttpResponse> call(const std::string& name, const nlohmann::json& args) {
    const std::vector<std::string> headers = {"x-vantrel-token: " + m_bridge->token(),
                                              "Content-Type: application/json"};
    return m_http->request("POST", "/__cmd/" + name, args.dump(), headers);
  }

  /// The resident image as a render reads it.
  app_lib::views::RenderSource source() {
    return app_lib::views::view_source(*m_app.states().get<app_lib::develop::Session>(), "img")->source;
  }

 private:
  test_support::TempDir m_home;
  app_lib::shell::AppHandle m_app;
  std::optional<app_lib::shell::Router> m_router;
  std::optional<app_lib::window::Bridge> m_bridge;
  std::optional<test_support::HttpClient> m_http;
  std::uint16_t m_port = 0;
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;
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

// Times one command through the bridge per iteration, with `compute` (the
// work the command hands to the blocking pool, on the same resident image)
// beside it in the same iteration, in alternating order. The iteration time
// is the bridge's; `compute_ms` the compute's mean and `ratio` the median of
// the per-iteration ratios, which holds up best on a busy machine. The
// answer must be the compute's, byte for byte.
template <class Compute>
void bridge_beside_compute(benchmark::State& state, const std::string& name, const nlohmann::json& args,
                           Compute compute, double target_ratio) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  Bridged b;
  if (!b.ok()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  const auto src = b.source();
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double compute_total = 0.0;
  bool compute_first = true;
  for (auto _ : state) {
    double bridge_s = 0.0;
    double compute_s = 0.0;
    std::optional<test_support::HttpResponse> answer;
    std::expected<std::string, std::string> url;
    for (int step = 0; step < 2; ++step) {
      const auto t0 = Clock::now();
      if ((step == 0) == compute_first) {
        url = compute(src);
        compute_s = std::chrono::duration<double>(Clock::now() - t0).count();
      } else {
        answer = b.call(name, args);
        bridge_s = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    compute_first = !compute_first;
    if (!url || !answer || answer->status != 200 || answer->body != app_lib::record::to_text(*url)) {
      state.SkipWithError("the bridge's answer is not the compute's");
      return;
    }
    state.SetIterationTime(bridge_s);
    ratios.push_back(bridge_s / compute_s);
    compute_total += compute_s;
  }
  if (ratios.empty()) {
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["compute_ms"] = compute_total / static_cast<double>(ratios.size()) * 1e3;
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["target_ratio"] = target_ratio;
}

void BM_thumbnail_320_bridge_on_8_cores(benchmark::State& state) {
  const auto rec = app_lib::develop::default_invert_params();
  const app_lib::geometry::ThumbView view{};
  const nlohmann::json args = {{"id", "img"},
                               {"params", params()},
                               {"view", nlohmann::json::parse(app_lib::record::to_text(view))}};
  bridge_beside_compute(
      state, "thumbnail", args,
      [&](const app_lib::views::RenderSource& src) { return app_lib::views::thumbnail_compute(src, rec, view); },
      1.5);
}
BENCHMARK(BM_thumbnail_320_bridge_on_8_cores)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The compute here is the whole of the command's work: the pixels and
// their JPEG at quality 88.
void BM_render_view_2560_bridge_on_8_cores(benchmark::State& state) {
  const auto rec = app_lib::develop::default_invert_params();
  const auto view = full_view();
  const nlohmann::json args = {{"id", "img"},
                               {"params", params()},
                               {"view", nlohmann::json::parse(app_lib::record::to_text(view))}};
  bridge_beside_compute(
      state, "render_view", args,
      [&](const app_lib::views::RenderSource& src) {
        return app_lib::views::render_view_compute(src, 6000, 4000, rec, view);
      },
      1.3);
  // The whole command as the page asks it, pixels and JPEG through the bridge.
  state.counters["target_ms"] = 50;
}
BENCHMARK(BM_render_view_2560_bridge_on_8_cores)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// A roll longer than the resident limit: 36 frames imported and developed
// (1600 x 1067 scans), one pass of thumbnails drawn, then each iteration a
// pass over every frame with the exposure of the last one changed, as the
// page asks after a Whole roll drag.
void BM_thumbnail_roll_of_36_pass_bridge_on_8_cores(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  Bridged b;
  test_support::TempDir scans;
  if (!b.ok()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  const auto first = scans.path() / "f0.tif";
  if (!develop_test::write_tiff16(first, develop_test::negative_scan(1600, 1067))) {
    state.SkipWithError("cannot write the scan");
    return;
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 36; ++i) {
    const auto path = scans.path() / ("f" + std::to_string(i) + ".tif");
    if (i > 0) {
      std::filesystem::copy_file(first, path);
    }
    const auto imported = b.call("import_image", {{"path", path.string()}});
    if (!imported || imported->status != 200) {
      state.SkipWithError("import failed");
      return;
    }
    ids.push_back(nlohmann::json::parse(imported->body)["id"]);
    const auto developed = b.call("develop_image", {{"id", ids.back()}});
    if (!developed || developed->status != 200) {
      state.SkipWithError("develop failed");
      return;
    }
  }
  auto rec = app_lib::develop::default_invert_params();
  const auto pass = [&] {
    const nlohmann::json p = nlohmann::json::parse(app_lib::record::to_text(rec));
    for (const auto& id : ids) {
      const auto a = b.call("thumbnail", {{"id", id}, {"params", p}, {"view", nlohmann::json::object()}});
      if (!a || a->status != 200) {
        return false;
      }
    }
    return true;
  };
  if (!pass()) {
    state.SkipWithError("thumbnail failed");
    return;
  }
  for (auto _ : state) {
    rec.exposure = rec.exposure == 0.0F ? 0.5F : 0.0F;
    if (!pass()) {
      state.SkipWithError("thumbnail failed");
      return;
    }
  }
  state.counters["frames"] = 36;
}
BENCHMARK(BM_thumbnail_roll_of_36_pass_bridge_on_8_cores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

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
