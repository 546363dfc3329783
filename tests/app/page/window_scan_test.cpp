// A smoke run of the Scan screen in the real window: the screen opens on
// start, asks for the scanner (Debian's saned with the SANE test backend,
// found through KESTROVA_HELPER), and a press of Scan puts the new frame on
// the frame card.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scan_helper.hpp"
#include "support/window_app.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::eval;
using test_support::spin_until;

bool truthy(const std::expected<nlohmann::json, std::string>& r) { return r && r->is_boolean() && r->get<bool>(); }

TEST(WindowScan, ScanScreenChecksTheScannerAndScansAFrame) {
  test_support::WindowApp win;
  const fs::path home = win.home.path() / "home";
  fs::create_directories(home);
#ifdef VANTREL_SANE_PRELOAD
  const std::string preload = VANTREL_SANE_PRELOAD;
#else
  const std::string preload;
#endif
  test_support::ScopedEnv home_var("HOME", home.string());
  test_support::ScopedEnv helper_var("KESTROVA_HELPER",
                                     test_support::make_scan_helper(win.home.path() / "helper", preload).string());
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::window::MainWindow& w = *win.window;

  // The Scan screen is the first screen; its scanner block settles on an answer.
  nlohmann::json block;
  ASSERT_TRUE(spin_until(
      [&] {
        auto r = eval(w, R"JS(
          const s = document.querySelector('[data-screen="scan"]');
          if (!s) return null;
          const name = s.querySelector('[data-scanner-name]');
          const msg = s.querySelector('[data-scanner-message]');
          if (!name && !msg) return null;
          return {connected: !!name, text: (name || msg).textContent.trim(),
                  quick: s.querySelector('[data-quality="quick"]').textContent.replace(/\s+/g, ' ').trim(),
                  archive: s.querySelector('[data-quality="archive"]').textContent.replace(/\s+/g, ' ').trim()};
        )JS");
        if (r && r->is_object()) {
          block = *r;
          return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << "the Scan screen never showed its scanner";
  const std::string text = block["text"].get<std::string>();
  if (!block["connected"].get<bool>() && text.find("is not available in this build yet.") != std::string::npos) {
    GTEST_SKIP() << "the scan commands are not built yet: " << text;
  }
  ASSERT_TRUE(block["connected"].get<bool>()) << text;
  // The test device reports a range of 1 to 1200 dpi: both offers are kept
  // within it.
  EXPECT_EQ(block["quick"], "Quick 1200 dpi");
  EXPECT_EQ(block["archive"], "Archive 1200 dpi");

  ASSERT_TRUE(spin_until([&] { return truthy(eval(w, "return !document.querySelector('[data-action=\"scan\"]').disabled;")); },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(eval(w, "document.querySelector('[data-action=\"scan\"]').click(); return true;"));
  EXPECT_TRUE(spin_until(
      [&] {
        return truthy(eval(w, R"JS(
          const img = document.querySelector('[data-frame-card="1"] img');
          return !!img && img.complete && img.naturalWidth > 0;
        )JS"));
      },
      std::chrono::seconds(120)))
      << "no frame on the card";
  auto roll = eval(w, "return localStorage.getItem('kestrova.scan.workingRoll');");
  ASSERT_TRUE(roll && roll->is_string());
  EXPECT_TRUE(fs::exists(fs::path(roll->get<std::string>()) / "Photos" / "frame-001.jpg"));
}

}  // namespace
