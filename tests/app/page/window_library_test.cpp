// Library actions in the real window: the "One photo" tab develops every
// image of the library under the progress scrim (one of them cannot be
// read); on One photo an Exposure change is then taken back by Control+Z.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "develop/scans.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

bool page_true(app_lib::window::MainWindow& w, const std::string& body, std::chrono::milliseconds limit) {
  return spin_until(
      [&] {
        auto r = eval(w, body);
        return r && r->is_boolean() && r->get<bool>();
      },
      limit);
}

TEST(WindowLibrary, DevelopAllFromTheTabThenUndo) {
  test_support::WindowApp win;
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::window::MainWindow& w = *win.window;
  ASSERT_TRUE(page_true(w, "return document.querySelectorAll('.topbar .tab').length > 0;", std::chrono::seconds(60)));

  // Three small negatives and, second, a file no decoder reads.
  const auto roll = win.home.path() / "roll";
  std::filesystem::create_directories(roll);
  std::vector<std::string> files;
  for (int k = 0; k < 4; ++k) {
    const auto path = roll / ("frame" + std::to_string(k) + ".tif");
    if (k == 1) {
      std::ofstream(path) << "not an image\n";
    } else {
      ASSERT_TRUE(develop_test::write_tiff16(path, develop_test::negative_scan(180, 120)));
    }
    files.push_back(path.string());
  }

  // Imported through the page's own channel, one after another, then the page reloads to show them.
  nlohmann::json paths = files;
  auto imported = eval(w, "const out = [];"
                          "for (const path of " + paths.dump() + ") {"
                          "  const r = await fetch('vantrel://localhost/__cmd/import_image', {method: 'POST',"
                          "    headers: {'content-type': 'application/json'}, body: JSON.stringify({path})});"
                          "  out.push(r.status);"
                          "}"
                          "location.reload(); return out;");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, (nlohmann::json{200, 200, 200, 200}));
  ASSERT_TRUE(page_true(w, "const t = document.querySelector('[data-tab=\"develop\"]'); return !!t && !t.disabled;",
                        std::chrono::seconds(30)));

  // The scrim is watched from before the click: develop-all draws it before its first command.
  ASSERT_TRUE(eval(w, R"JS(
    window.__scrimTitles = [];
    window.__toasts = [];
    new MutationObserver(() => {
      const t = document.querySelector('[data-overlay="develop-progress"] .title');
      if (t && !window.__scrimTitles.includes(t.textContent)) window.__scrimTitles.push(t.textContent);
      for (const el of document.querySelectorAll('.toast')) {
        const text = el.textContent.trim();
        if (text && !window.__toasts.includes(text)) window.__toasts.push(text);
      }
    }).observe(document.body, {childList: true, subtree: true, characterData: true});
    document.querySelector('[data-tab="develop"]').click();
    return true;
  )JS"));
  ASSERT_TRUE(page_true(w,
                        "return document.querySelector('[data-tab=\"develop\"]').classList.contains('active') &&"
                        " !document.querySelector('[data-overlay=\"develop-progress\"]');",
                        std::chrono::seconds(60)));
  auto titles = eval(w, "return window.__scrimTitles;");
  ASSERT_TRUE(titles);
  ASSERT_FALSE(titles->empty());
  // The file no decoder reads is left out of develop-all, with a word why.
  EXPECT_EQ((*titles)[0], "Getting photos ready: 1 of 3…");

  // The toast naming the file left out (seen while it showed: the machine may be slow enough for it to be gone).
  auto toasts = eval(w, "return window.__toasts;");
  ASSERT_TRUE(toasts && toasts->is_array());
  bool named = false;
  for (const auto& t : *toasts) {
    named = named || t.get<std::string>().rfind("Left out 1 file(s) Vantrel can't read — frame1.tif", 0) == 0;
  }
  EXPECT_TRUE(named) << toasts->dump();

  // The stored record of the first image, the one hydration made active.
  auto record = [&] {
    return eval(w,
                "const snap = await (await fetch('vantrel://localhost/__cmd/load_catalog',"
                " {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'})).json();"
                "const row = snap.edits.find((e) => e.image_id === snap.images[0].id);"
                "return row && row.params ? row.params : null;");
  };
  // The automatic develop gave it its first record (measured white balance).
  auto developed = record();
  ASSERT_TRUE(developed && developed->is_object()) << (developed ? developed->dump() : developed.error());
  EXPECT_EQ((*developed)["wb_baseline"], (nlohmann::json{1, 1, 1}));

  // One edit on One photo (Exposure), then Control+Z takes it back.
  ASSERT_TRUE(page_true(w, "return !!document.querySelector('[data-slider=\"exposure\"] input');", std::chrono::seconds(60)));
  auto moved = eval(w, R"JS(
    await new Promise((r) => setTimeout(r, 2500));
    const input = document.querySelector('[data-slider="exposure"] input');
    input.value = String(Number(input.value) + 1.25);
    input.dispatchEvent(new Event('input', {bubbles: true}));
    input.dispatchEvent(new Event('change', {bubbles: true}));
    await new Promise((r) => setTimeout(r, 700));
    return Number(input.value);
  )JS");
  ASSERT_TRUE(moved && moved->is_number()) << (moved ? moved->dump() : moved.error());
  // The edit is stored once its debounced save has run.
  const auto stored_exposure_near = [&](double want) {
    return spin_until(
        [&] {
          auto r = record();
          return r && r->is_object() && (*r)["exposure"].is_number() &&
                 std::abs((*r)["exposure"].get<double>() - want) < 1e-6;
        },
        std::chrono::seconds(30));
  };
  ASSERT_TRUE(stored_exposure_near(moved->get<double>()));
  const double before_undo = moved->get<double>();

  ASSERT_TRUE(eval(w,
                   "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'z', code: 'KeyZ', ctrlKey: true,"
                   " bubbles: true, cancelable: true})); return true;"));
  EXPECT_TRUE(page_true(w, "return window.__toasts.includes('Undo: Exposure');", std::chrono::seconds(10)));
  auto undo_toast = eval(w, "return window.__toasts.at(-1) ?? null;");
  ASSERT_TRUE(undo_toast && undo_toast->is_string());
  EXPECT_EQ(undo_toast->get<std::string>(), "Undo: Exposure");
  EXPECT_TRUE(stored_exposure_near(before_undo - 1.25)) << record()->dump();
}

}  // namespace
