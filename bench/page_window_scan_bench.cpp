// The frame card's own drawing in the application window (WebKitGTK under a
// private X server): a 44 × 30 mm frame is scanned from saned's test backend
// (its preview near 2048 pixels wide at 1200 dpi), then Brightness steps redraw the card at
// 1280 pixels and quarter turns at full preview size. Each figure is printed
// beside a bare-canvas baseline of the same web view: drawing, reading back
// and writing the same preview at the same size with no page code around it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "support/scan_helper.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

// Wraps two canvas methods so that a draw on the frame card records its finishing time; each step
// then polls until that time is later than its own start. The light values alternate in sign, -10,
// 11, -12 up to 39, so every step really changes the input. Of 30 sorted look times the median is
// index 15 and the p95 index 28; of 12 turns they are 6 and 11, the slowest. The bare turn swaps
// width and height as a quarter turn does. The polling has no time limit of its own.
constexpr const char* kMeasure = R"JS(
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  let drawn = 0;
  for (const name of ['drawImage', 'putImageData']) {
    const own = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const out = own.apply(this, args);
      if (this.canvas.closest && this.canvas.closest('[data-frame-card]')) drawn = performance.now();
      return out;
    };
  }
  // Until the drawing call on the card's canvas has returned (the web view
  // under Xvfb paints at its own pace, so the paint itself is not waited for).
  const after = async (t0) => {
    while (drawn <= t0) await new Promise((r) => setTimeout(r, 0));
    return drawn - t0;
  };
  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const stats = (xs) => ({median: sorted(xs)[Math.floor(xs.length / 2)], p95: sorted(xs)[Math.ceil(xs.length * 0.95) - 1]});
  const adjust = document.querySelector('[data-action="adjust"]');
  if (adjust.getAttribute('aria-pressed') !== 'true') adjust.click();
  await frame();
  const look = [];
  for (let i = 0; i < 30; i++) {
    const input = document.querySelector('[data-look="light"]');
    const t0 = performance.now();
    input.value = String((i % 2 ? 1 : -1) * (10 + i));
    input.dispatchEvent(new Event('input', {bubbles: true}));
    look.push(await after(t0));
  }
  document.querySelector('[data-action="look-reset"]').click();
  document.querySelector('[data-action="flip"]').click();
  await new Promise((r) => setTimeout(r, 100));
  const turn = [];
  for (let i = 0; i < 12; i++) {
    const t0 = performance.now();
    document.querySelector('[data-action="rotate-right"]').click();
    turn.push(await after(t0));
  }
  const img = document.querySelector('[data-frame-card] .preview img');
  const bare = (w, h) => {
    const t0 = performance.now();
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d', {willReadFrequently: true});
    g.drawImage(img, 0, 0, w, h);
    g.putImageData(g.getImageData(0, 0, w, h), 0, 0);
    return performance.now() - t0;
  };
  const k = 1280 / Math.max(img.naturalWidth, img.naturalHeight);
  return {look: stats(look), turn: stats(turn),
          bareLook: bare(Math.round(img.naturalWidth * k), Math.round(img.naturalHeight * k)),
          bareTurn: bare(img.naturalHeight, img.naturalWidth), w: img.naturalWidth, h: img.naturalHeight};
)JS";

// Treats an error, a non-boolean answer and false alike, so a poll simply tries again while the
// page is not ready.
bool truthy(const std::expected<nlohmann::json, std::string>& r) { return r && r->is_boolean() && r->get<bool>(); }

void BM_window_frame_card(benchmark::State& state) {
  test_support::WindowApp win;
  const auto home = win.home.path() / "home";
  std::filesystem::create_directories(home);
  // Both variables are set before win.open() so that the application starts with them in place.
  // The home folder lies inside the window's own temporary one.
  test_support::ScopedEnv home_var("HOME", home.string());
  test_support::ScopedEnv helper_var("KESTROVA_HELPER",
                                     test_support::make_scan_helper(win.home.path() / "helper", "", 44, 30).string());
  if (!win.open()) {
    state.SkipWithError(win.error.c_str());
    return;
  }
  auto& w = *win.window;
  // Waits for the button to be enabled, not just present, because the click that follows is sent
  // only once.
  if (!spin_until([&] { return truthy(eval(w, "const b = document.querySelector('[data-action=\"scan\"]'); return !!b && !b.disabled;")); },
                  std::chrono::seconds(60))) {
    state.SkipWithError("the Scan screen found no scanner");
    return;
  }
  (void)eval(w, "document.querySelector('[data-action=\"scan\"]').click(); return true;");
  // A broken image also reports complete, so the width is checked too. The measuring script needs
  // a decoded picture: it divides by its natural size and draws it for the baseline.
  if (!spin_until([&] {
        return truthy(eval(w, "const i = document.querySelector('[data-frame-card=\"1\"] img'); return !!i && i.complete && i.naturalWidth > 0;"));
      },
      std::chrono::seconds(120))) {
    state.SkipWithError("no frame on the card");
    return;
  }
  // Declared outside the loop so that the counters can read it afterwards. It keeps the last
  // iteration's figures.
  nlohmann::json r;
  for (auto _ : state) {
    auto got = eval(w, kMeasure);
    // Separates a script that failed, whose error is passed on, from one that answered with
    // something other than an object.
    if (!got || !got->is_object()) {
      state.SkipWithError(got ? "no figures" : got.error().c_str());
      return;
    }
    r = *got;
  }
  // These figures come from the page's own clock. The time the benchmark prints covers the whole
  // script, including its pauses and the baselines.
  state.counters["look_median_ms"] = r["look"]["median"].get<double>();
  state.counters["look_p95_ms"] = r["look"]["p95"].get<double>();
  state.counters["look_bare_ms"] = r["bareLook"].get<double>();
  state.counters["turn_median_ms"] = r["turn"]["median"].get<double>();
  state.counters["turn_bare_ms"] = r["bareTurn"].get<double>();
  // The targets are only printed next to the preview size; nothing here compares the figures with
  // them.
  state.SetLabel("preview " + std::to_string(r["w"].get<int>()) + "x" + std::to_string(r["h"].get<int>()) +
                 "; targets: look median <= 30 ms, p95 <= 70 ms; turn median <= 70 ms");
}
// Runs once because the script does its own repeats and wraps the canvas methods anew on each run.
// A second iteration would time draws through two layers of wrappers.
BENCHMARK(BM_window_frame_card)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
