// One export in the real window: the Export dialog writes a developed
// negative as a JPEG through the GPU path of the web view (native prepares,
// the page's WebGL engine inverts and finishes, native encodes) where the
// machine's GL is a GPU, and natively on Mesa's software renderer, which is
// what this machine has. The folder picker is answered by the test, inside
// the page, and so is the renderer name for the GPU case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "develop/scans.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

bool wait_for(app_lib::window::MainWindow& w, const std::string& body, std::chrono::milliseconds limit) {
  return spin_until(
      [&] {
        auto r = eval(w, body);
        return r && r->is_boolean() && r->get<bool>();
      },
      limit);
}

/// Opens the window on one developed negative, and runs the Export dialog into
/// `out` with the commands recorded in `window.__sent` and the events in
/// `window.__events`. With `gpu_name`, the native side's renderer name is
/// answered as that.
void export_one(test_support::WindowApp& win, const std::filesystem::path& out, const char* gpu_name) {
  const auto scan = win.home.path() / "frame1.tif";
  std::filesystem::create_directories(out);
  ASSERT_TRUE(develop_test::write_tiff16(scan, develop_test::negative_scan(240, 160)));
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::window::MainWindow& w = *win.window;
  ASSERT_TRUE(wait_for(w, "return !!document.querySelector('.topbar');", std::chrono::seconds(60)));

  const std::string setup = R"JS(
    const cmd = async (name, args) => {
      const r = await fetch('/__cmd/' + name, {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(args)});
      if (!r.ok) throw new Error(name + ': ' + await r.text());
      return r.json();
    };
    const entry = await cmd('import_image', {path: )JS" +
                            nlohmann::json(scan.string()).dump() + R"JS(});
    await cmd('develop_image', {id: entry.id});
    await cmd('save_pref', {key: 'onboarding_done', value: 'true'});
    setTimeout(() => location.reload(), 0);
    return entry.id;
  )JS";
  auto id = eval(w, setup);
  ASSERT_TRUE(id && id->is_string()) << (id ? id->dump() : id.error());
  ASSERT_TRUE(wait_for(w, "const t = document.querySelector('[data-tab=\"export\"]'); return !!t && !t.disabled;",
                       std::chrono::seconds(60)));

  const std::string run = R"JS(
    const dest = )JS" + nlohmann::json(out.string()).dump() +
                          R"JS(;
    const gpuName = )JS" + (gpu_name ? nlohmann::json(gpu_name) : nlohmann::json(nullptr)).dump() +
                          R"JS(;
    window.__sent = [];
    window.__events = [];
    const deliver = window.__vantrel_event;
    window.__vantrel_event = (name, payload) => {
      window.__events.push(name);
      return deliver(name, payload);
    };
    const orig = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      if (url.includes('/__platform/open_dialog')) {
        return Promise.resolve(new Response(JSON.stringify(dest), {status: 200, headers: {'content-type': 'application/json'}}));
      }
      if (gpuName && url.includes('/__platform/app_info')) {
        return orig(input, init).then((r) => r.json()).then((info) =>
          new Response(JSON.stringify({...info, gl_renderer: gpuName}), {status: 200, headers: {'content-type': 'application/json'}}));
      }
      const m = /\/__cmd\/([a-z_0-9]+)/.exec(url);
      if (m) window.__sent.push(m[1]);
      return orig(input, init);
    };
    document.querySelector('[data-tab="export"]').click();
    const ready = () => {
      const b = document.querySelector('[data-action="export-start"]');
      return b && !b.disabled ? b : null;
    };
    for (let waited = 0; !ready() && waited < 30000; waited += 50) await new Promise((r) => setTimeout(r, 50));
    ready().click();
    return true;
  )JS";
  ASSERT_TRUE(eval(w, run));
  ASSERT_TRUE(wait_for(w, "return (document.querySelector('[data-field=\"export-status\"]')?.textContent ?? '').includes('✓');",
                       std::chrono::seconds(120)));
}

TEST(WindowExport, OneJpegThroughTheGpuPath) {
  test_support::WindowApp win;
  const auto out = win.home.path() / "out";
  // As on a machine whose GL is a GPU.
  export_one(win, out, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)");
  if (HasFatalFailure()) {
    return;
  }
  app_lib::window::MainWindow& w = *win.window;
  auto status = eval(w, "return document.querySelector('[data-field=\"export-status\"]').textContent.trim();");
  ASSERT_TRUE(status && status->is_string());
  EXPECT_EQ(status->get<std::string>(), "✓ Exported 1 image");
  auto sent = eval(w, "return window.__sent;");
  ASSERT_TRUE(sent && sent->is_array());
  const auto has = [&](const char* name) { return std::find(sent->begin(), sent->end(), name) != sent->end(); };
  EXPECT_TRUE(has("export_begin") && has("export_pixels") && has("export_finish")) << sent->dump();
  EXPECT_FALSE(has("export_image")) << sent->dump();

  const auto jpg = out / "frame1.jpg";
  ASSERT_TRUE(std::filesystem::exists(jpg));
  std::ifstream in(jpg, std::ios::binary);
  unsigned char soi[2]{};
  in.read(reinterpret_cast<char*>(soi), 2);
  EXPECT_EQ(soi[0], 0xFF);
  EXPECT_EQ(soi[1], 0xD8);
}

TEST(WindowExport, OnMesasSoftwareRendererTheDialogExportsNativelyWithProgress) {
  test_support::WindowApp win;
  const auto out = win.home.path() / "out";
  export_one(win, out, nullptr);
  if (HasFatalFailure()) {
    return;
  }
  app_lib::window::MainWindow& w = *win.window;
  // WebKit shows WebGL a fixed name; the native side names the real one.
  auto info = eval(w, "const r = await fetch('/__platform/app_info', {method: 'POST', body: '{}'}); return r.json();");
  ASSERT_TRUE(info && info->is_object()) << (info ? info->dump() : info.error());
  ASSERT_TRUE((*info)["gl_renderer"].is_string()) << info->dump();
  const auto gl = (*info)["gl_renderer"].get<std::string>();
  if (gl.find("llvmpipe") == std::string::npos && gl.find("softpipe") == std::string::npos) {
    GTEST_SKIP() << "this machine's GL is no software renderer: " << gl;
  }

  auto status = eval(w, "return document.querySelector('[data-field=\"export-status\"]').textContent.trim();");
  ASSERT_TRUE(status && status->is_string());
  EXPECT_EQ(status->get<std::string>(), "✓ Exported 1 image");
  auto sent = eval(w, "return window.__sent;");
  ASSERT_TRUE(sent && sent->is_array());
  const auto count = [&](const char* name) { return std::count(sent->begin(), sent->end(), name); };
  EXPECT_EQ(count("export_image"), 1) << sent->dump();
  EXPECT_EQ(count("export_begin") + count("export_pixels") + count("export_finish"), 0) << sent->dump();
  auto events = eval(w, "return window.__events.filter((n) => n === 'export://progress').length;");
  ASSERT_TRUE(events && events->is_number());
  EXPECT_GE(events->get<int>(), 4) << "the native export's progress within the image reached the page";
  EXPECT_TRUE(std::filesystem::exists(out / "frame1.jpg"));
}

}  // namespace
