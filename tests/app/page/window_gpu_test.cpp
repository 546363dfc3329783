// The GPU develop preview in the real window (WebKitGTK under Xvfb, Mesa's
// software renderer): One photo logs the float16 probe once and draws a
// finished frame of the active negative; the redraw of an overlay switch
// is reported against the slider aims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "develop/scans.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

// Runs the body again on each poll until it gives the JSON boolean true or the limit passes. A
// failed eval and a result of any other type, such as null or 1, both count as "not yet", so a
// page that is reloading does not end the wait. The body must therefore bear being run many times.
bool page_true(app_lib::window::MainWindow& w, const std::string& body, std::chrono::milliseconds limit) {
  return spin_until(
      [&] {
        auto r = eval(w, body);
        return r && r->is_boolean() && r->get<bool>();
      },
      limit);
}

TEST(WindowGpu, OnePhotoLogsTheProbeAndDrawsAFrame) {
  test_support::WindowApp win;
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::window::MainWindow& w = *win.window;
  ASSERT_TRUE(page_true(w, "return document.querySelectorAll('.topbar .tab').length > 0;", std::chrono::seconds(60)));

  const auto roll = win.home.path() / "roll";
  std::filesystem::create_directories(roll);
  const auto path = roll / "frame.tif";
  ASSERT_TRUE(develop_test::write_tiff16(path, develop_test::negative_scan(600, 400)));
  nlohmann::json file = path.string();
  // The awaits fix the order: develop_image needs the id out of the import's answer, and the
  // reload comes last so that the posts have answered before the page goes. file.dump() gives the
  // path as a quoted and escaped literal that can stand in the script.
  auto imported = eval(w, "const post = (name, args) => fetch('vantrel://localhost/__cmd/' + name, {method: 'POST',"
                          "  headers: {'content-type': 'application/json'}, body: JSON.stringify(args)});"
                          "const r = await post('import_image', {path: " + file.dump() + "});"
                          "const id = (await r.json()).id;"
                          "await post('develop_image', {id});"
                          "await post('save_pref', {key: 'onboarding_done', value: 'true'});"
                          "await post('save_app_state', {key: 'active_id', value: id});"
                          "location.reload(); return r.status;");
  ASSERT_TRUE(imported) << imported.error();
  // The reload replaces the document, and with it any globals, so the console hook below can only
  // go in after this wait.
  ASSERT_TRUE(page_true(w, "const t = document.querySelector('[data-tab=\"develop\"]'); return !!t && !t.disabled;",
                        std::chrono::seconds(30)));

  // Console lines from before the viewport mounts.
  ASSERT_TRUE(eval(w, R"JS(
    window.__lines = [];
    const log = console.log.bind(console);
    console.log = (...a) => { window.__lines.push(a.map(String).join(' ')); log(...a); };
    document.querySelector('[data-tab="develop"]').click();
    return true;
  )JS"));
  ASSERT_TRUE(page_true(w, R"JS(
    const c = document.querySelector('.viewport canvas.gl');
    return !!c && getComputedStyle(c).visibility === 'visible';
  )JS", std::chrono::seconds(60)));
  // The hook keeps every console line, so the filter picks out the probe's own by prefix.
  auto lines = eval(w, "return window.__lines.filter((l) => l.startsWith('[SPIKE float16]'));");
  ASSERT_TRUE(lines) << lines.error();
  // Comparing with a one-element array also checks the count: no probe gives an empty array and a
  // second one gives two elements.
  EXPECT_EQ(*lines, (nlohmann::json{"[SPIKE float16] ok=true reason=\"RGBA16F render target OK\""}));
  // value_or turns a failed eval into null, which then fails the comparison.
  EXPECT_EQ(eval(w, "return document.querySelector('.viewport').dataset.path;").value_or(nullptr), "gpu");

  // A drawn frame: the canvas holds a finished picture, not an empty buffer.
  auto frame = eval(w, R"JS(
    const c = document.querySelector('.viewport canvas.gl');
    const o = document.createElement('canvas');
    o.width = c.width;
    o.height = c.height;
    const g = o.getContext('2d');
    g.drawImage(c, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] + d[i + 1] + d[i + 2] > 30) lit++;
      sum += d[i] + d[i + 1] + d[i + 2];
    }
    return {w: c.width, h: c.height, lit: lit / (d.length / 4), mean: sum / (d.length / 4) / 3};
  )JS");
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_GT((*frame)["w"].get<int>(), 0);
  // lit is the share of pixels whose R+G+B is above 30, so a pixel of (10, 10, 10) just misses and
  // an empty buffer, read as zeros, gives 0.
  EXPECT_GT((*frame)["lit"].get<double>(), 0.5) << frame->dump();
  // The mean is per channel on 0 to 255; an all-white canvas gives 255 and fails here, though it
  // would pass the lit check.
  EXPECT_LT((*frame)["mean"].get<double>(), 250.0) << frame->dump();

  // The redraw of an overlay switch: the same passes as a slider move.
  auto times = eval(w, R"JS(
    const c = document.querySelector('.viewport canvas.gl');
    const gl = c.getContext('webgl2');
    const px = new Uint8Array(4);
    const out = [];
    for (let i = 0; i < 15; i++) {
      await new Promise((r) => setTimeout(r, 30));
      const t0 = performance.now();
      document.querySelector('.histogram .clip.high').click();
      await Promise.resolve();
      await new Promise((r) => setTimeout(r, 0));
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      out.push(performance.now() - t0);
    }
    out.sort((a, b) => a - b);
    return {median: out[7], w: c.width, h: c.height};
  )JS");
  // Each sample runs from the click to the end of readPixels, which cannot return before the
  // drawing it reads is done. The 30 ms pause lies outside the timed span. With 15 sorted samples,
  // index 7 is the median, so a few slow rounds do not shift it much.
  ASSERT_TRUE(times) << times.error();
  // The figure is only printed; no expectation depends on it.
  std::fprintf(stderr, "window: overlay switch to redraw %.1f ms on a %d x %d canvas (slider aim 80 ms at 1000 x 667)\n",
               (*times)["median"].get<double>(), (*times)["w"].get<int>(), (*times)["h"].get<int>());
}

}  // namespace
