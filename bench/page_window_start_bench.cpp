// The window's start on this display (the application under a private Xvfb,
// Mesa's software GL): from the start of the process to the first drawn page
// as the X server shows it, with the renderer the window chooses for the
// display beside WebKit's DMA-BUF renderer kept on by hand
// (WEBKIT_DISABLE_DMABUF_RENDERER=0), in alternating runs of the same build.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_pixels.hpp"
#include "support/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// One start of the application: milliseconds to its drawn page, or -1.
double one_start(Display* dpy, const std::vector<std::string>& renderer_env) {
  test_support::TempDir home;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                                  "XDG_CACHE_HOME=" + (home.path() / "cache").string(), "NO_AT_BRIDGE=1"};
  env.insert(env.end(), renderer_env.begin(), renderer_env.end());
  const auto t0 = Clock::now();
  test_support::ChildProcess app({test_support::vantrel_executable()}, env);
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    if (auto w = test_support::x_first_app_window(dpy); w && test_support::x_window_shows_page(dpy, *w)) {
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_window_start_to_drawn_page(benchmark::State& state) {
  test_support::Xvfb x;
  Display* dpy = x.ok() ? XOpenDisplay(x.display().c_str()) : nullptr;
  if (dpy == nullptr) {
    state.SkipWithError("no private X server");
    return;
  }
  // The children must not inherit a choice from this shell.
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  constexpr int kRuns = 5;
  std::vector<double> chosen;
  std::vector<double> dmabuf;
  std::vector<double> ratio;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const double c = one_start(dpy, {});
      const double d = one_start(dpy, {"WEBKIT_DISABLE_DMABUF_RENDERER=0"});
      if (c < 0 || d < 0) {
        state.SkipWithError("the window drew no page");
        XCloseDisplay(dpy);
        return;
      }
      chosen.push_back(c);
      dmabuf.push_back(d);
      ratio.push_back(c / d);
    }
  }
  XCloseDisplay(dpy);
  state.counters["chosen_median_ms"] = median(chosen);
  state.counters["dmabuf_median_ms"] = median(dmabuf);
  state.counters["ratio_median"] = median(ratio);
  state.counters["target_ms"] = 1500;
  state.SetLabel(median(chosen) <= 1500 ? "first drawn page within its target"
                                        : "first drawn page later than its target (MISSED)");
}
BENCHMARK(BM_window_start_to_drawn_page)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
