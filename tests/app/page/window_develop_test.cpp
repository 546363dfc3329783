// One photo in the real window: a developed negative opens, Exposure moves,
// a crop is applied with Enter, and undo takes the crop back.
#include <gtest/gtest.h>

#include <string>

#include "develop/scans.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

// Waits until the page script (a function body) answers true.
bool wait_for(app_lib::window::MainWindow& w, const std::string& body, std::chrono::milliseconds limit) {
  return spin_until(
      [&] {
        auto r = eval(w, body);
        return r && r->is_boolean() && r->get<bool>();
      },
      limit);
}

TEST(WindowDevelop, OpenExposureCropUndo) {
  test_support::WindowApp win;
  const auto scan = win.home.path() / "frame1.tif";
  ASSERT_TRUE(develop_test::write_tiff16(scan, develop_test::negative_scan(360, 240)));
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::window::MainWindow& w = *win.window;
  ASSERT_TRUE(wait_for(w, "return !!document.querySelector('.topbar');", std::chrono::seconds(60)));

  // A library of one developed negative, shown on One photo after a reload.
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
    await cmd('save_app_state', {key: 'module', value: 'develop'});
    await cmd('save_app_state', {key: 'active_id', value: entry.id});
    setTimeout(() => location.reload(), 0);
    return entry.id;
  )JS";
  auto id = eval(w, setup);
  ASSERT_TRUE(id && id->is_string()) << (id ? id->dump() : id.error());
  ASSERT_TRUE(wait_for(w, "return !!document.querySelector('[data-screen=\"develop\"] [data-slider=\"exposure\"]');",
                       std::chrono::seconds(60)));
  // The viewport drew the picture (its canvas has a size once a frame is up).
  EXPECT_TRUE(wait_for(w, "const c = document.querySelector('.viewport-host canvas'); return !!c && c.width > 1;",
                       std::chrono::seconds(30)));

  // Exposure from its range input; the change event commits the step.
  auto exposure = eval(w, R"JS(
    await new Promise((r) => setTimeout(r, 1500));
    const input = document.querySelector('[data-slider="exposure"] input');
    input.value = '1.5';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    input.dispatchEvent(new Event('change', {bubbles: true}));
    await new Promise((r) => setTimeout(r, 100));
    return document.querySelector('[data-slider="exposure"] .value').textContent.trim();
  )JS");
  ASSERT_TRUE(exposure) << exposure.error();
  EXPECT_EQ(*exposure, "+1.50");

  // Crop: a square preset, applied with Enter.
  ASSERT_TRUE(eval(w, "document.querySelector('[data-tool=\"crop\"]').click(); return true;"));
  ASSERT_TRUE(wait_for(w, "return !!document.querySelector('[data-crop-frame]');", std::chrono::seconds(30)));
  auto applied = eval(w, R"JS(
    const sel = document.querySelector('[data-panel="crop"] select');
    sel.value = '6:6';
    sel.dispatchEvent(new Event('change', {bubbles: true}));
    await new Promise((r) => setTimeout(r, 100));
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    await new Promise((r) => setTimeout(r, 100));
    return !!document.querySelector('[data-pane="edit"]');
  )JS");
  ASSERT_TRUE(applied && applied->is_boolean()) << (applied ? applied->dump() : applied.error());
  EXPECT_TRUE(applied->get<bool>());

  const std::string stored_crop = R"JS(
    const r = await fetch('/__cmd/load_catalog', {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'});
    const snap = await r.json();
    const row = snap.edits.find((e) => e.image_id === )JS" +
                                  id->dump() + R"JS();
    return row && row.crop ? row.crop.aspect ?? 'none' : 'none';
  )JS";
  // The crop is stored once the edit's debounced save has run.
  const auto crop_stored_as = [&](const char* want) {
    return spin_until(
        [&] {
          auto r = eval(w, stored_crop);
          return r && *r == want;
        },
        std::chrono::seconds(30));
  };
  EXPECT_TRUE(crop_stored_as("6:6")) << eval(w, stored_crop)->dump();

  // Undo takes the crop back and says so.
  ASSERT_TRUE(eval(w, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'z', ctrlKey: true, bubbles: true})); return true;"));
  const std::string last_toast = "([...document.querySelectorAll('.toast')].at(-1)?.textContent.trim() ?? '')";
  EXPECT_TRUE(wait_for(w, "return " + last_toast + ".startsWith('Undo: ');", std::chrono::seconds(10)));
  auto undone = eval(w, "return " + last_toast + ";");
  ASSERT_TRUE(undone) << undone.error();
  // The crop's step also holds the white point it re-metered, so the toast
  // may name several adjustments.
  EXPECT_TRUE(*undone == "Undo: Crop" || *undone == "Undo: Multiple adjustments") << *undone;
  EXPECT_TRUE(crop_stored_as("none")) << eval(w, stored_crop)->dump();
  auto exposure_after = eval(w, "return document.querySelector('[data-slider=\"exposure\"] .value').textContent.trim();");
  ASSERT_TRUE(exposure_after);
  EXPECT_EQ(*exposure_after, "+1.50");
}

}  // namespace
