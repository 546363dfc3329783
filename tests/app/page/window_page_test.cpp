// The built page in the real window: it boots from the custom scheme, shows
// its top bar in English and switches screens from its tabs.
#include <gtest/gtest.h>

#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

TEST(WindowPage, ShellBootsAndSwitchesScreens) {
  test_support::WindowApp win;
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::platform::MainWindow& w = *win.window;

  // The page's script ran: its top bar carries the tabs.
  nlohmann::json tabs;
  ASSERT_TRUE(spin_until(
      [&] {
        auto r = eval(w, "return [...document.querySelectorAll('.topbar .tab')].map((e) => e.textContent.trim());");
        if (r && r->is_array() && !r->empty()) {
          tabs = *r;
          return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  std::fprintf(stderr, "page shell shown %lld ms after the window was created\n", win.elapsed_ms());
  EXPECT_EQ(tabs, (nlohmann::json{"Scan", "Library", "Whole roll", "One photo", "Export"}));

  ASSERT_TRUE(eval(w, "document.querySelector('[data-tab=\"library\"]').click(); return true;"));
  EXPECT_TRUE(spin_until(
      [&] {
        auto r = eval(w, "return !!document.querySelector('[data-screen=\"library\"]');");
        return r && r->is_boolean() && r->get<bool>();
      },
      std::chrono::seconds(10)));
}

}  // namespace
