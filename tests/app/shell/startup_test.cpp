// Start-up and exit: the managed states, the setup hook's folders and
// failures, and what the exit event does to the scanner.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <typeindex>

#include "debug_log.hpp"
#include "hdr_surface_state.hpp"
#include "router_fixture.hpp"
#include "scan_state.hpp"
#include "session.hpp"
#include "support/process.hpp"
#include "telemetry.hpp"
#include "tether_state.hpp"

namespace {

TEST(Startup, RegistersTheStatesInOrderAndPreparesTheDataFolder) {
  test_support::AppFixture fx;
  ASSERT_TRUE(fx.setup_result()) << fx.setup_result().error();
  const std::vector<std::type_index> want = {
      typeid(app_lib::session::Session),          typeid(app_lib::tether::TetherState),
      typeid(app_lib::scan::ScanState),           typeid(app_lib::telemetry::TelemetryState),
      typeid(app_lib::hdr_surface::HdrSurfaceState), typeid(app_lib::debug_log::DebugLog),
  };
  const auto order = fx.app().states().order();
  ASSERT_GE(order.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), order.begin()));

  EXPECT_TRUE(std::filesystem::is_directory(fx.data_dir() / "cache"));
  EXPECT_EQ(fx.app().states().get<app_lib::session::Session>()->cache_dir(), fx.data_dir() / "cache");
  // The debug log is registered switched off and has made no file.
  auto log = fx.app().states().get<app_lib::debug_log::DebugLog>();
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->is_on());
  EXPECT_EQ(log->path(), fx.data_dir() / "debug.log");
  EXPECT_FALSE(std::filesystem::exists(fx.data_dir() / "debug.log"));
}

TEST(Startup, FolderFailuresStopStartUp) {
  test_support::TempDir home;
  {
    // The data folder's place is taken by a file.
    std::ofstream(home.path() / "blocked");
    ::setenv("XDG_DATA_HOME", (home.path() / "blocked").c_str(), 1);
    app_lib::AppHandle app;
    app_lib::startup::register_states(app);
    auto r = app_lib::startup::setup(app, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create app data dir: ")) << r.error();
  }
  {
    std::filesystem::create_directories(home.path() / "data" / "com.vantrel.app");
    std::ofstream(home.path() / "data" / "com.vantrel.app" / "cache");
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    app_lib::AppHandle app;
    app_lib::startup::register_states(app);
    auto r = app_lib::startup::setup(app, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create cache dir: ")) << r.error();
  }
}

TEST(Startup, TheServedProcessEndsWhenItsDataFolderCannotBeMade) {
  test_support::TempDir home;
  std::ofstream(home.path() / "blocked");
  test_support::ChildProcess p({test_support::vantrel_executable(), "--serve"},
                               {"XDG_DATA_HOME=" + (home.path() / "blocked").string()});
  EXPECT_FALSE(p.read_line(std::chrono::seconds(10)));  // never serves
  const auto status = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
}

// Stands in for the scanner session's release: the probe's destructor runs
// when the last owner drops it.
struct Probe {
  explicit Probe(std::atomic<bool>* d) : dropped(d) {}
  Probe(const Probe&) = delete;
  ~Probe() { dropped->store(true); }
  std::atomic<bool>* dropped;
};

std::shared_ptr<film_scanner::scanner::Scanner> session_probe(std::atomic<bool>& dropped) {
  auto owner = std::make_shared<Probe>(&dropped);
  return {owner, static_cast<film_scanner::scanner::Scanner*>(nullptr)};
}

TEST(Exit, CancelsAScanAndReleasesOnlyAnIdleScanner) {
  {
    // Idle with an open session: the session goes.
    app_lib::scan::ScanState s;
    std::atomic<bool> dropped{false};
    s.scanner = session_probe(dropped);
    app_lib::scan::release_on_exit(s);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(s.scanner.use_count(), 0);
  }
  {
    // A scan holds the scanner lock: its token is cancelled, the session stays.
    app_lib::scan::ScanState s;
    std::atomic<bool> dropped{false};
    s.scanner = session_probe(dropped);
    app_lib::scan::CancelToken token;
    s.cancel = token;
    std::unique_lock busy(s.scanner_mutex);
    std::thread exiting([&] { app_lib::scan::release_on_exit(s); });
    exiting.join();  // never waits for the scan
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(dropped);
    EXPECT_EQ(s.scanner.use_count(), 1);
  }
  {
    // Nothing was ever opened: nothing happens.
    app_lib::scan::ScanState s;
    app_lib::scan::release_on_exit(s);
    EXPECT_FALSE(s.cancel.has_value());
    EXPECT_EQ(s.scanner.use_count(), 0);
  }
}

}  // namespace
