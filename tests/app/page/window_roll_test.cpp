// The Library and Whole roll screens in the real window: seven developed
// negatives show as seven grid cells, then as two film strips numbered 01 to 07.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "develop/scans.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

// Polls until the body returns the JSON boolean true; errors and other types mean another try
// until the limit. The bodies below also click tabs, so a click can happen once per poll.
bool page_true(app_lib::window::MainWindow& w, const std::string& body, std::chrono::milliseconds limit) {
  return spin_until(
      [&] {
        auto r = eval(w, body);
        return r && r->is_boolean() && r->get<bool>();
      },
      limit);
}

TEST(WindowRoll, LibraryGridAndRollStrips) {
  test_support::WindowApp win;
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::window::MainWindow& w = *win.window;
  ASSERT_TRUE(page_true(w, "return document.querySelectorAll('.topbar .tab').length > 0;", std::chrono::seconds(60)));

  const auto roll = win.home.path() / "roll";
  std::filesystem::create_directories(roll);
  // Built as a JSON array so that its dump can stand in the script as the list the for loop walks.
  nlohmann::json paths = nlohmann::json::array();
  for (int k = 0; k < 7; ++k) {
    const auto path = roll / ("f" + std::to_string(k + 1) + ".tif");
    ASSERT_TRUE(develop_test::write_tiff16(path, develop_test::negative_scan(180, 120)));
    paths.push_back(path.string());
  }
  // Each file is imported and developed before the next begins, so the catalog receives them in
  // the order f1 to f7. An answer outside the 2xx range throws, which ends the loop before the
  // reload and before true is returned.
  auto done = eval(w, "const call = async (name, args) => {"
                      "  const r = await fetch('vantrel://localhost/__cmd/' + name, {method: 'POST',"
                      "    headers: {'content-type': 'application/json'}, body: JSON.stringify(args)});"
                      "  if (!r.ok) throw new Error(name + ' ' + r.status);"
                      "  return r.json();"
                      "};"
                      "for (const path of " + paths.dump() + ") {"
                      "  const e = await call('import_image', {path});"
                      "  await call('develop_image', {id: e.id});"
                      "}"
                      "location.reload(); return true;");
  ASSERT_TRUE(done) << done.error();

  // The tab may not exist yet after the reload, so finding it, clicking it and counting are all
  // retried together. The exact count keeps a grid that is still filling from passing.
  ASSERT_TRUE(page_true(w, "const t = document.querySelector('[data-tab=\"library\"]'); if (t) t.click();"
                           "return document.querySelectorAll('[data-screen=\"library\"] [data-cell]').length === 7;",
                        std::chrono::seconds(30)));
  auto header = eval(w, "return document.querySelector('.grid-head').textContent.trim();");
  ASSERT_TRUE(header) << header.error();
  EXPECT_NE(header->get<std::string>().find("7 images"), std::string::npos) << header->dump();

  // Once the tab is active the click is skipped, so later polls only count strips and leave the
  // open screen alone.
  ASSERT_TRUE(page_true(w, "const t = document.querySelector('[data-tab=\"roll\"]'); if (t && !t.classList.contains('active')) t.click();"
                           "return document.querySelectorAll('[data-screen=\"roll\"] [data-strip]').length === 2;",
                        std::chrono::seconds(60)));
  auto numbers = eval(w, "return [...document.querySelectorAll('[data-frame]')].map((e) => e.dataset.frame);");
  ASSERT_TRUE(numbers) << numbers.error();
  // The query returns elements in document order across both strips, so this checks the sequence,
  // the leading zero and that no frame is missing or repeated.
  EXPECT_EQ(*numbers, (nlohmann::json{"01", "02", "03", "04", "05", "06", "07"}));
}

}  // namespace
