// A smoke run of the Scan screen in the real window: the screen opens on
// start, asks for the scanner (Debian's saned with the SANE test backend,
// found through KESTROVA_HELPER), and a press of Scan puts the new frame on
// the frame card.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/window_app.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::eval;
using test_support::spin_until;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name); old != nullptr) {
      m_old = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The helper folder the application looks for: Debian's saned, its
// backends, and the test backend set to a small colour picture.
fs::path make_helper_root(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "sane.d");
#ifdef VANTREL_SANE_PRELOAD
  write(root / "bin" / "saned",
        std::string("#!/bin/bash\nexport 'LD_PRELOAD=") + VANTREL_SANE_PRELOAD + "'\nexec /usr/sbin/saned \"$@\"\n");
  ::chmod((root / "bin" / "saned").c_str(), 0755);
#else
  fs::create_symlink("/usr/sbin/saned", root / "bin" / "saned");
#endif
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/sane", "/usr/lib/aarch64-linux-gnu/sane"}) {
    if (fs::exists(dir)) {
      fs::create_symlink(dir, root / "lib" / "sane");
      break;
    }
  }
  write(root / "sane.d" / "dll.conf", "test\n");
  write(root / "sane.d" / "saned.conf", "127.0.0.1\n");
  write(root / "sane.d" / "test.conf",
        "number_of_devices 1\nmode Color\ndepth 16\nresolution_min 1.0\nresolution_max 1200.0\n"
        "resolution_quant 1.0\nresolution 300.0\ntest-picture \"Color pattern\"\nread-delay false\n"
        "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\ntl_x 0.0\ntl_y 0.0\nbr_x 4.0\nbr_y 3.0\n");
  return root;
}

bool truthy(const std::expected<nlohmann::json, std::string>& r) { return r && r->is_boolean() && r->get<bool>(); }

TEST(WindowScan, ScanScreenChecksTheScannerAndScansAFrame) {
  test_support::WindowApp win;
  const fs::path home = win.home.path() / "home";
  fs::create_directories(home);
  EnvVar home_var("HOME", home.string());
  EnvVar helper_var("KESTROVA_HELPER", make_helper_root(win.home.path() / "helper").string());
  ASSERT_TRUE(win.open()) << win.error;
  app_lib::platform::MainWindow& w = *win.window;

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
