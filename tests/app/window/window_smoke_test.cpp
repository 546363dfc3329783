// The real window under a private X server: the embedded page loads from the
// custom scheme, a command goes through the scheme and back, events reach
// the page, and WebGL 2 offers float render targets (Mesa's software
// renderer).
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

TEST(WindowSmoke, PageLoadsCommandsRoundTripAndWebGl2HasFloatTargets) {
  test_support::WindowApp win;
  // Raw answers of any size come from a task command; this test answers
  // "upscale_enhanced" with counted bytes in place of the real body.
  win.test_bodies = [](app_lib::shell::Router& router) {
    router.add("upscale_enhanced", [](app_lib::shell::Call& c) -> app_lib::shell::BodyResult {
      const std::size_t n = (*c.args_json())["n"].get<std::size_t>();
      std::vector<std::uint8_t> bytes(n);
      for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 251);
      }
      return app_lib::shell::Reply::raw(std::move(bytes));
    });
  };
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::shell::AppHandle& app = win.app;
  app_lib::window::MainWindow& w = *win.window;

  // The page is the embedded one and it finishes loading.
  ASSERT_TRUE(spin_until(
      [&] {
        auto r = eval(w, "return document.readyState + ' ' + location.href;");
        return r && r->is_string() && r->get<std::string>().starts_with("complete vantrel://localhost/");
      },
      std::chrono::seconds(60)));
  std::fprintf(stderr, "page loaded %lld ms after the window was created\n",
               win.elapsed_ms());

  // A command through the scheme: switch debug mode on and log one line.
  auto r = eval(w, R"JS(
    const call = async (name, args) => {
      const r = await fetch('vantrel://localhost/__cmd/' + name, {
        method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(args)});
      return {status: r.status, body: await r.json()};
    };
    const on = await call('debug_set', {enabled: true});
    const line = await call('debug_log_append', {lines: [['INFO', 'from the window']]});
    const missing = await call('debug_set', {});
    const unknown = await call('Debug_set', {});
    return {on, line, missing, unknown};
  )JS");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["on"], (nlohmann::json{{"status", 200}, {"body", nullptr}}));
  EXPECT_EQ((*r)["line"]["status"], 200);
  EXPECT_EQ((*r)["missing"]["status"], 400);
  EXPECT_EQ((*r)["missing"]["body"],
            "invalid args `enabled` for command `debug_set`: command debug_set missing required key enabled");
  EXPECT_EQ((*r)["unknown"]["body"], "Command Debug_set not found");
  std::ifstream log(win.home.path() / "data" / "com.vantrel.app" / "debug.log");
  const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("BE INFO debug mode enabled\n"), std::string::npos) << text;
  EXPECT_NE(text.find("FE INFO from the window\n"), std::string::npos) << text;

  // Raw answers and raw request bodies, small and large, both ways through
  // the window's command channel (a task command here).
  auto raw = eval(w, R"JS(
    const get = async (n) => {
      const r = await fetch('vantrel://localhost/__cmd/upscale_enhanced', {
        method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify({n})});
      const b = new Uint8Array(await r.arrayBuffer());
      let ok = b.length === n;
      for (let i = 0; ok && i < n; i += 997) ok = b[i] === i % 251;
      return {status: r.status, type: r.headers.get('content-type'), ok: ok && (n === 0 || b[n - 1] === (n - 1) % 251)};
    };
    const send = async (n) => {
      const r = await fetch('vantrel://localhost/__cmd/debug_set', {
        method: 'POST', headers: {'content-type': 'application/octet-stream', 'x-meta': 'e30='},
        body: new Uint8Array(n)});
      return {status: r.status, body: await r.json()};
    };
    return {small: await get(10), empty: await get(0), large: await get(3000000),
            rawSmall: await send(10), rawLarge: await send(300000)};
  )JS");
  ASSERT_TRUE(raw) << raw.error();
  for (const char* k : {"small", "empty", "large"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*raw)[k], (nlohmann::json{{"status", 200}, {"type", "application/octet-stream"}, {"ok", true}}));
  }
  const std::string bytes_error =
      "invalid args `enabled` for command `debug_set`: command debug_set expected a value for key enabled but the "
      "IPC call used a bytes payload";
  EXPECT_EQ((*raw)["rawSmall"], (nlohmann::json{{"status", 400}, {"body", bytes_error}}));
  EXPECT_EQ((*raw)["rawLarge"], (nlohmann::json{{"status", 400}, {"body", bytes_error}}));

  // Events reach the page's dispatcher.
  // Record what reaches the dispatcher, whether the page installs its own
  // before or after this.
  ASSERT_TRUE(eval(w, R"JS(
    let inner = window.__vantrel_event;
    Object.defineProperty(window, '__vantrel_event', {
      configurable: true,
      get() { return (n, p) => { window.__got = [n, p]; if (inner) inner(n, p); }; },
      set(v) { inner = v; },
    });
    return true;
  )JS"));
  app.events().emit("scan://progress", nlohmann::json{{"fraction", 0.5}});
  nlohmann::json got;
  ASSERT_TRUE(spin_until(
      [&] {
        auto g = eval(w, "return window.__got ?? null;");
        if (g && !g->is_null()) {
          got = *g;
          return true;
        }
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(got, (nlohmann::json{"scan://progress", {{"fraction", 0.5}}}));

  // WebGL 2 with float colour buffers, rendering into an RGBA16F target.
  auto gl = eval(w, R"JS(
    const c = document.createElement('canvas');
    const gl = c.getContext('webgl2');
    if (!gl) return {webgl2: false};
    const ext = !!gl.getExtension('EXT_color_buffer_float');
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, 4, 4, 0, gl.RGBA, gl.HALF_FLOAT, null);
    const fb = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.clearColor(2.5, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const px = new Float32Array(4);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.FLOAT, px);
    return {webgl2: true, ext, complete, red: px[0]};
  )JS");
  ASSERT_TRUE(gl) << gl.error();
  EXPECT_EQ((*gl)["webgl2"], true) << gl->dump();
  EXPECT_EQ((*gl)["ext"], true) << gl->dump();
  EXPECT_EQ((*gl)["complete"], true) << gl->dump();
  EXPECT_EQ((*gl)["red"], 2.5) << gl->dump();

  // Navigation stays on the application's scheme and no second window opens.
  auto nav = eval(w, R"JS(
    const opened = window.open('https://example.com/', '_blank');
    location.href = 'file:///etc/hostname';
    await new Promise((r) => setTimeout(r, 300));
    location.href = 'http://127.0.0.1:9/';
    await new Promise((r) => setTimeout(r, 300));
    return {opened: opened === null, href: location.href};
  )JS");
  ASSERT_TRUE(nav) << nav.error();
  EXPECT_EQ((*nav)["opened"], true);
  EXPECT_TRUE((*nav)["href"].get<std::string>().starts_with("vantrel://localhost/")) << nav->dump();

  // The window: 90% of the 1920 x 1080 monitor once the nudge is over.
  spin_until(
      [&] {
        const auto s = w.inner_size_physical();
        return s && s->first == 1728 && s->second == 972;
      },
      std::chrono::seconds(10));
  const auto size = w.inner_size_physical();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 1728);
  EXPECT_EQ(size->second, 972);

  // Keep a picture of the page as the window shows it with the test output.
  if (const char* src = std::getenv("VANTREL_SOURCE_DIR")) {
    const auto out = std::filesystem::path(src) / "test-output";
    std::filesystem::create_directories(out);
    cairo_surface_t* shot = nullptr;
    bool done = false;
    struct Ctx {
      cairo_surface_t** shot;
      bool* done;
    } ctx{&shot, &done};
    webkit_web_view_get_snapshot(
        w.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          *c->shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          *c->done = true;
        },
        &ctx);
    spin_until([&] { return done; }, std::chrono::seconds(10));
    if (shot != nullptr) {
      EXPECT_EQ(cairo_surface_write_to_png(shot, (out / "window.png").c_str()), CAIRO_STATUS_SUCCESS);
      cairo_surface_destroy(shot);
    }
  }
}

TEST(WindowSmoke, WindowRectIsNinetyPercentCentred) {
  using app_lib::window::initial_window_rect;
  using app_lib::window::PixelRect;
  struct Case {
    PixelRect monitor, want;
  };
  const Case cases[] = {
      {{0, 0, 2560, 1440}, {128, 72, 2304, 1296}},
      {{0, 0, 1366, 768}, {68, 38, 1229, 691}},
      {{-1920, 0, 1920, 1080}, {-1824, 54, 1728, 972}},
  };
  for (const auto& c : cases) {
    const PixelRect r = initial_window_rect(c.monitor);
    SCOPED_TRACE(c.monitor.width);
    EXPECT_EQ(r.x, c.want.x);
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
  }
}

}  // namespace
