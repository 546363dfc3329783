// The Export dialog in the application window (WebKitGTK under a private
// Xvfb, Mesa's software GL): one 13.5 MP negative to a JPEG through the
// dialog, which takes the native export on this renderer, beside the bare
// "export_image" of the same image with the arguments the dialog sent, both
// timed inside the page over the same command channel, in alternating order
// (so that neither always finds the decode cache the other warmed). The
// figure is the median of the per-pair ratios against its target of 1.3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "develop/scans.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

// Installs the folder answer and the record of "export_image" arguments.
constexpr const char* kInstall = R"JS(
  window.__dest = '';
  window.__exportArgs = null;
  window.__inDialog = 0;
  const orig = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (url.includes('/__platform/open_dialog')) {
      return Promise.resolve(new Response(JSON.stringify(window.__dest), {status: 200, headers: {'content-type': 'application/json'}}));
    }
    const m = /\/__cmd\/([a-z_0-9]+)/.exec(url);
    if (m && m[1] === 'export_image' && init && typeof init.body === 'string') {
      window.__exportArgs = JSON.parse(init.body);
      const t = performance.now();
      return orig(input, init).finally(() => (window.__inDialog = performance.now() - t));
    }
    return orig(input, init);
  };
  return true;
)JS";

// One run through the dialog into `dest`: from the click on the primary
// button to the summary in the document.
std::string dialog_run(const std::string& dest) {
  // The path is dumped as JSON so that quotes and backslashes survive as a script literal. The
  // script waits up to 5 s for an old dialog to go and 10 s for an enabled button, then starts the
  // clock just before the click. A DOM observer stops it once the status shows ✓ or "failed";
  // after 25 s without either, ms is -1. Clicking the done button at the end lets the next run
  // open a new dialog.
  return "const dest = " + nlohmann::json(dest).dump() + R"JS(;
    window.__dest = dest;
    // The last run's dialog fades out first.
    for (let waited = 0; document.querySelector('[data-overlay="export"]') && waited < 5000; waited += 20) await new Promise((r) => setTimeout(r, 20));
    document.querySelector('[data-tab="export"]').click();
    const ready = () => {
      const b = document.querySelector('[data-action="export-start"]');
      return b && !b.disabled ? b : null;
    };
    for (let waited = 0; !ready() && waited < 10000; waited += 20) await new Promise((r) => setTimeout(r, 20));
    const status = () => document.querySelector('[data-field="export-status"]')?.textContent ?? '';
    if (!ready()) return {ms: 0, text: 'no enabled export button', native: false};
    // A user clicks once the dialog has opened: its opening transitions are
    // drawn on the window's main thread, where the commands are answered too.
    await new Promise((r) => setTimeout(r, 600));
    const ms = await new Promise((resolve) => {
      setTimeout(() => resolve(-1), 25000);
      const obs = new MutationObserver(() => {
        if (!/✓|failed/.test(status())) return;
        obs.disconnect();
        resolve(performance.now() - t);
      });
      obs.observe(document.body, {subtree: true, childList: true, characterData: true});
      const t = performance.now();
      ready().click();
    });

    const text = status().trim();
    document.querySelector('[data-action="export-done"]')?.click();
    return {ms, text, native: window.__exportArgs !== null, inDialog: window.__inDialog};
  )JS";
}

// The bare command with the arguments the dialog sent, to another file.
std::string bare_run(const std::string& out_path) {
  // Needs window.__exportArgs from an earlier dialog run. outPath comes after the spread, so it
  // replaces the dialog's path and leaves the other arguments as they were. The clock stops when
  // the response headers and status have arrived and been checked.
  return "const outPath = " + nlohmann::json(out_path).dump() + R"JS(;
    const t = performance.now();
    const r = await fetch('/__cmd/export_image', {method: 'POST', headers: {'content-type': 'application/json'},
                                                   body: JSON.stringify({...window.__exportArgs, outPath})});
    if (!r.ok) throw new Error(await r.text());
    return performance.now() - t;
  )JS";
}

// Takes a copy, so sorting does not disturb the caller's run order. An even count yields the upper
// of the two middle values, and an empty list yields 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_window_export_dialog_vs_export_image(benchmark::State& state) {
  test_support::WindowApp win;
  const auto scan = win.home.path() / "frame.tif";
  // The scan, 4500 x 3000 or 13.5 million pixels, is written before the window opens and imported
  // by path later.
  if (!develop_test::write_tiff16(scan, develop_test::negative_scan(4500, 3000))) {
    state.SkipWithError("no test scan");
    return;
  }
  if (!win.open()) {
    state.SkipWithError(win.error.c_str());
    return;
  }
  auto& w = *win.window;
  // An evaluation error, a non-boolean answer and false all count as "not yet", so polling can
  // carry on while the page is loading.
  const auto truthy = [&](const std::string& body) {
    auto r = eval(w, body);
    return r && r->is_boolean() && r->get<bool>();
  };
  if (!spin_until([&] { return truthy("return !!document.querySelector('.topbar');"); }, std::chrono::seconds(60))) {
    state.SkipWithError("no page");
    return;
  }
  // Imports and develops through the page's own command channel, then reloads so the page starts
  // from the saved state. The reload is deferred with a zero timeout so that this script can
  // return its answer first.
  auto setup = eval(w, R"JS(
    const cmd = async (name, args) => {
      const r = await fetch('/__cmd/' + name, {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(args)});
      if (!r.ok) throw new Error(name + ': ' + await r.text());
      return r.json();
    };
    const entry = await cmd('import_image', {path: )JS" + nlohmann::json(scan.string()).dump() + R"JS(});
    await cmd('develop_image', {id: entry.id});
    await cmd('save_pref', {key: 'onboarding_done', value: 'true'});
    setTimeout(() => location.reload(), 0);
    return true;
  )JS");
  if (!setup) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  // The fetch wrapper is installed after the reload because a reload discards the page's globals.
  // The short-circuit means it goes in only once the Export tab is enabled.
  if (!spin_until([&] { return truthy("const t = document.querySelector('[data-tab=\"export\"]'); return !!t && !t.disabled;"); },
                  std::chrono::seconds(120)) ||
      !truthy(kInstall)) {
    state.SkipWithError("the Export tab stayed off");
    return;
  }
  // These four lists grow together, so equal indices belong to the same pair.
  std::vector<double> dialog;
  std::vector<double> bare;
  std::vector<double> ratio;
  std::vector<double> in_dialog;
  bool native = true;
  for (auto _ : state) {
    // One benchmark iteration holds ten pairs. The first is discarded, leaving nine samples, and
    // the median is the fifth smallest.
    for (int i = 0; i < 10; ++i) {
      // Each pair gets its own folder, so no export meets a file left by an earlier pair.
      const auto dir = win.home.path() / ("out" + std::to_string(i));
      std::filesystem::create_directories(dir);
      // Odd runs start with the bare command. Run 0 must start with the dialog, because the bare
      // command reuses the arguments that run records.
      const bool bare_first = i % 2 == 1;
      double b = 0;
      if (bare_first) {
        auto r = eval(w, bare_run((dir / "bare.jpg").string()));
        // Marks a failed evaluation with -1. Both orders share the check further down.
        b = r && r->is_number() ? r->get<double>() : -1;
      }
      auto d = eval(w, dialog_run(dir.string()));
      // Success is judged by the ✓ in the summary text, not by the time. A run without it ends the
      // benchmark with the page's answer as the message.
      if (!d || !d->is_object() || (*d)["text"].get<std::string>().find("✓") == std::string::npos) {
        state.SkipWithError(d ? ("the dialog said " + d->dump()).c_str() : d.error().c_str());
        return;
      }
      native = native && (*d)["native"].get<bool>();
      if (!bare_first) {
        auto r = eval(w, bare_run((dir / "bare.jpg").string()));
        b = r && r->is_number() ? r->get<double>() : -1;
      }
      if (b <= 0) {
        state.SkipWithError("the bare export_image failed");
        return;
      }
      if (i == 0) {
        continue;  // the first run only learns the arguments
      }
      dialog.push_back((*d)["ms"].get<double>());
      in_dialog.push_back((*d)["inDialog"].get<double>());
      bare.push_back(b);
      // Divides within the pair, so a slowdown lasting through both halves largely cancels out:
      // 1300 ms against 1000 ms gives 1.3. The median of these ratios can differ from the ratio of
      // the two medians reported beside it.
      ratio.push_back(dialog.back() / b);
    }
  }
  state.counters["dialog_median_ms"] = median(dialog);
  state.counters["its_export_image_ms"] = median(in_dialog);
  state.counters["export_image_median_ms"] = median(bare);
  state.counters["ratio_median"] = median(ratio);
  state.counters["target_ratio"] = 1.3;
  // A ratio of exactly 1.3 counts as within the target. The number appears here and in the counter
  // above, so change both together.
  state.SetLabel(std::string(native ? "native path" : "GPU path") +
                 (median(ratio) <= 1.3 ? "; within its target" : "; above its target (MISSED)"));
}
// A single iteration, since the body repeats the work itself. The benchmark's own time includes
// the dialog waits and the discarded pair; the counters carry the result.
BENCHMARK(BM_window_export_dialog_vs_export_image)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
