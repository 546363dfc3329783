// The built page in the real window: it boots from the custom scheme, shows
// its top bar in English and switches screens from its tabs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "platform/main_loop.hpp"
#include "platform/window.hpp"
#include "router.hpp"
#include "startup.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

std::expected<nlohmann::json, std::string> eval(app_lib::platform::MainWindow& w, const std::string& body) {
  std::optional<std::expected<std::string, std::string>> out;
  w.evaluate(body, [&](std::expected<std::string, std::string> r) { out = std::move(r); });
  if (!spin_until([&] { return out.has_value(); }, std::chrono::seconds(30))) {
    return std::unexpected(std::string("script timed out"));
  }
  if (!*out) {
    return std::unexpected(out->error());
  }
  return nlohmann::json::parse(**out, nullptr, false);
}

TEST(WindowPage, ShellBootsAndSwitchesScreens) {
  test_support::Xvfb x(1920, 1080);
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  test_support::TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  app_lib::platform::mark_main_thread();

  app_lib::AppHandle app;
  app_lib::startup::register_states(app);
  app_lib::router::Router router(app);
  app_lib::router::register_all_commands(router);
  auto window = app_lib::platform::MainWindow::create(router, app);
  ASSERT_TRUE(window) << window.error();
  app_lib::platform::MainWindow& w = **window;
  app.set_main_window(&w);
  app_lib::platform::forward_events(app, w);
  const auto started = Clock::now();
  ASSERT_TRUE(app_lib::startup::setup(app, &w));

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
  std::fprintf(stderr, "page shell shown %lld ms after the window was created\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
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
