// The built page in the real window: it boots from the custom scheme, loads
// the catalog once, shows its top bar in English and switches screens from
// its tabs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "catalog/catalog.hpp"
#include "support/window_app.hpp"

namespace {

using test_support::eval;
using test_support::spin_until;

TEST(WindowPage, ShellBootsAndSwitchesScreens) {
  test_support::WindowApp win;
  // Debug mode on from the start, so that the log records every catalog load.
  const auto data = win.home.path() / "data" / "com.vantrel.app";
  std::filesystem::create_directories(data);
  {
    auto cat = app_lib::catalog::Catalog::open(data / "catalog.db");
    ASSERT_TRUE(cat);
    ASSERT_TRUE(cat->save_pref("debug_mode", "on"));
  }
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::window::MainWindow& w = *win.window;

  // The page's script ran: its top bar carries the tabs. Once they are in
  // the document, the next animation frame is the one that draws them.
  nlohmann::json tabs;
  double drawn_at = 0;
  ASSERT_TRUE(spin_until(
      [&] {
        auto r = eval(w, R"JS(
          const tabs = [...document.querySelectorAll('.topbar .tab')].map((e) => e.textContent.trim());
          if (tabs.length === 0) return null;
          await new Promise((r) => requestAnimationFrame(() => r()));
          return {tabs, at: Date.now()};
        )JS");
        if (r && r->is_object()) {
          tabs = (*r)["tabs"];
          drawn_at = (*r)["at"].get<double>();
          return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(tabs, (nlohmann::json{"Scan", "Library", "Whole roll", "One photo", "Export"}));

  // The first paint is reported against its aim of 1 s, not asserted: the
  // figure depends on the machine's load. The web view gives no paint
  // timing entries, so the frame that drew the top bar stands for it.
  std::fprintf(stderr, "first paint of the page shell %.0f ms after the window was started (aim 1000 ms)\n",
               win.ms_from_start(drawn_at));

  // The page hydrated from one catalog load (and its debug log button shows
  // that hydration read debug mode).
  EXPECT_TRUE(spin_until(
      [&] {
        auto r = eval(w, "return !!document.querySelector('[data-action=\"debug-log\"]');");
        return r && r->is_boolean() && r->get<bool>();
      },
      std::chrono::seconds(10)));
  std::string log;
  const auto count_loads = [&] {
    std::ifstream in(data / "debug.log");
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::size_t loads = 0;
    for (auto p = log.find("BE PERF load_catalog "); p != std::string::npos; p = log.find("BE PERF load_catalog ", p + 1)) {
      ++loads;
    }
    return loads;
  };
  // The log line is written once the load has answered; a second load would
  // follow soon after the first.
  spin_until([&] { return count_loads() > 0; }, std::chrono::seconds(10));
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(count_loads(), 1U) << log;

  ASSERT_TRUE(eval(w, "document.querySelector('[data-tab=\"library\"]').click(); return true;"));
  EXPECT_TRUE(spin_until(
      [&] {
        auto r = eval(w, "return !!document.querySelector('[data-screen=\"library\"]');");
        return r && r->is_boolean() && r->get<bool>();
      },
      std::chrono::seconds(10)));
}

}  // namespace
