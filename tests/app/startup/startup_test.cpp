// Start-up and exit: the managed states, the setup hook's folders and
// failures, and what the exit event does to the scanner.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <typeindex>

#include "catalog/catalog.hpp"
#include "catalog/support.hpp"
#include "catalog/session_interface.hpp"
#include "shell/debug_log.hpp"
#include "hdr_surface/hdr_surface_state.hpp"
#include "shell/router_fixture.hpp"
#include "scan/scan_state.hpp"
#include "develop/session.hpp"
#include "support/process.hpp"
#include "shell/telemetry.hpp"
#include "scan/tether_state.hpp"

namespace {

TEST(Startup, RegistersTheStatesInOrderAndPreparesTheDataFolder) {
  test_support::AppFixture fx;
  ASSERT_TRUE(fx.setup_result()) << fx.setup_result().error();
  // The comparison covers order as well as content, so a state added, removed or moved at start-up
  // has to be changed here too.
  const std::vector<std::type_index> want = {
      typeid(app_lib::develop::Session),          typeid(app_lib::scan::tether::TetherState),
      typeid(app_lib::scan::ScanState),           typeid(app_lib::shell::telemetry::TelemetryState),
      typeid(app_lib::hdr_surface::HdrSurfaceState), typeid(app_lib::catalog::LibrarySession),
      typeid(app_lib::shell::debug_log::DebugLog),        typeid(app_lib::catalog::Catalog),
  };
  const auto order = fx.app().states().order();
  EXPECT_EQ(order, want);
  EXPECT_TRUE(std::filesystem::exists(fx.data_dir() / "catalog.db"));

  EXPECT_TRUE(std::filesystem::is_directory(fx.data_dir() / "cache"));
  // The folder has to exist and the session has to have been told of it; either alone would not
  // do.
  EXPECT_EQ(fx.app().states().get<app_lib::develop::Session>()->cache_dir(), fx.data_dir() / "cache");
  // The debug log is registered switched off and has made no file.
  auto log = fx.app().states().get<app_lib::shell::debug_log::DebugLog>();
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
    // A folder cannot be made beneath a regular file, so setup stops at its first step. Only the
    // start of the message is compared, as the rest is the system's wording.
    app_lib::shell::AppHandle app;
    app_lib::startup::register_states(app);
    auto r = app_lib::startup::setup(app, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create app data dir: ")) << r.error();
  }
  {
    std::filesystem::create_directories(home.path() / "data" / "com.vantrel.app");
    // Here the data folder itself is fine and a file sits where the cache folder belongs, which
    // carries setup past the first step and into the second.
    std::ofstream(home.path() / "data" / "com.vantrel.app" / "cache");
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    app_lib::shell::AppHandle app;
    app_lib::startup::register_states(app);
    auto r = app_lib::startup::setup(app, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create cache dir: ")) << r.error();
  }
}

/// Starts up on a data folder whose catalog holds `prefs` (set through the
/// catalog itself) or, with `raw_sql`, was changed behind its back.
struct StartupWithPrefs {
  using Prefs = std::vector<std::pair<std::string, std::string>>;
  // Prepares the catalog before the application sees it, then runs the same two start-up calls as
  // the other tests. The outcome is stored in `result` for the test to assert, since gtest's
  // ASSERT cannot be used in a constructor.
  explicit StartupWithPrefs(const Prefs& prefs,
                            const std::string& raw_sql = "") {
    const auto data = home.path() / "data" / "com.vantrel.app";
    // Setup would make this folder, but the catalog is opened here before setup runs.
    std::filesystem::create_directories(data);
    {
      // The block ends this catalog's life before the raw SQL and the application open the same
      // file.
      auto cat = app_lib::catalog::Catalog::open(data / "catalog.db");
      EXPECT_TRUE(cat);
      for (const auto& [k, v] : prefs) {
        EXPECT_TRUE(cat->save_pref(k, v));
      }
    }
    if (!raw_sql.empty()) {
      // The temporary connection is gone at the end of the statement, ahead of setup.
      catalog_test::RawDb((data / "catalog.db").string()).exec(raw_sql);
    }
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    app_lib::startup::register_states(app);
    result = app_lib::startup::setup(app, nullptr);
    log_path = data / "debug.log";
  }
  ~StartupWithPrefs() {
    // The log may be absent when setup failed early, hence the test of the pointer.
    if (auto log = app.states().get<app_lib::shell::debug_log::DebugLog>()) {
      log->disable();  // ends the sampler
    }
  }
  // Declared before `app` and so destroyed after it: the folder is still there while the
  // application's states go down.
  test_support::TempDir home;
  app_lib::shell::AppHandle app;
  std::expected<void, std::string> result;
  std::filesystem::path log_path;
};

TEST(Startup, DebugModeOnlyForTheExactPreference) {
  {
    StartupWithPrefs s(StartupWithPrefs::Prefs{{"debug_mode", "on"}, {"telemetry", "on"}});
    ASSERT_TRUE(s.result) << s.result.error();
    EXPECT_TRUE(s.app.states().get<app_lib::shell::debug_log::DebugLog>()->is_on());
    // The stored telemetry preference is "on" as well, and it has no effect.
    EXPECT_FALSE(s.app.states().get<app_lib::shell::telemetry::TelemetryState>()->enabled);
    std::ifstream in(s.log_path);
    std::string first;
    // The message must be the log's first line. It is compared by its end because the elapsed time
    // in front varies.
    std::getline(in, first);
    EXPECT_TRUE(first.ends_with("] BE INFO debug mode enabled at startup")) << first;
  }
  // Another case, another word and an empty value all count as off.
  for (const char* value : {"On", "true", ""}) {
    SCOPED_TRACE(value);
    StartupWithPrefs s(StartupWithPrefs::Prefs{{"debug_mode", value}});
    ASSERT_TRUE(s.result) << s.result.error();
    EXPECT_FALSE(s.app.states().get<app_lib::shell::debug_log::DebugLog>()->is_on());
    EXPECT_FALSE(std::filesystem::exists(s.log_path));
  }
  {
    // A preferences table that cannot be read: start-up goes on, all off.
    StartupWithPrefs s(StartupWithPrefs::Prefs{}, "INSERT INTO prefs VALUES ('debug_mode', X'6F6E')");
    // The raw SQL stores a blob where text is expected. Unlike a catalog that cannot be opened,
    // this does not fail start-up, and the catalog stays available.
    ASSERT_TRUE(s.result) << s.result.error();
    EXPECT_FALSE(s.app.states().get<app_lib::shell::debug_log::DebugLog>()->is_on());
    EXPECT_TRUE(s.app.states().get<app_lib::catalog::Catalog>());
  }
}

TEST(Startup, ACatalogThatCannotBeOpenedStopsStartUp) {
  test_support::TempDir home;
  const auto data = home.path() / "data" / "com.vantrel.app";
  std::filesystem::create_directories(data);
  // The file exists, so this is a failure to open a catalog and not a missing one.
  std::ofstream(data / "catalog.db") << "this is not a database, just text long enough to be read as a header";
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  app_lib::shell::AppHandle app;
  app_lib::startup::register_states(app);
  auto r = app_lib::startup::setup(app, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("open catalog db at " + (data / "catalog.db").string() + ": ")) << r.error();
  // The catalog is registered only once it is open, so a failed setup leaves no half-made state to
  // find.
  EXPECT_FALSE(app.states().get<app_lib::catalog::Catalog>());
}

TEST(Startup, TheServedProcessEndsWhenItsDataFolderCannotBeMade) {
  test_support::TempDir home;
  std::ofstream(home.path() / "blocked");
  // The variable goes to the child alone; this process's environment is not changed.
  test_support::ChildProcess p({test_support::vantrel_executable(), "--serve"},
                               {"XDG_DATA_HOME=" + (home.path() / "blocked").string()});
  // When the child exits its end of the pipe closes, so this returns at once with nothing. The ten
  // seconds are used up only if the child stays alive and silent.
  EXPECT_FALSE(p.read_line(std::chrono::seconds(10)));  // never serves
  const auto status = p.wait(std::chrono::seconds(10));
  // An empty status would mean that the process was still running at the limit.
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
}

// Stands in for the scanner session's release: the probe's destructor runs
// when the last owner drops it.
struct Probe {
  explicit Probe(std::atomic<bool>* d) : dropped(d) {}
  // A copy would set the flag when it was destroyed, long before the real owner let go.
  Probe(const Probe&) = delete;
  ~Probe() { dropped->store(true); }
  std::atomic<bool>* dropped;
};

// Uses shared_ptr's aliasing constructor: the result owns the probe but points to null. It can be
// held, counted and released like an open session, yet must not be dereferenced, and it tests as
// false. The local owner ends on return, leaving a use count of 1.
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
    // The flag shows that the last owner is gone, and the zero count that the state's own pointer
    // was reset.
    EXPECT_TRUE(dropped);
    EXPECT_EQ(s.scanner.use_count(), 0);
  }
  {
    // A scan holds the scanner lock: its token is cancelled, the session stays.
    app_lib::scan::ScanState s;
    std::atomic<bool> dropped{false};
    s.scanner = session_probe(dropped);
    app_lib::scan::CancelToken token;
    // The state gets a copy of the token. Cancelling through that copy shows in `token`, because
    // copies share their state.
    s.cancel = token;
    std::unique_lock busy(s.scanner_mutex);
    // Runs on a second thread because this one owns the mutex, and a thread may not try a
    // non-recursive mutex it already holds.
    std::thread exiting([&] { app_lib::scan::release_on_exit(s); });
    // The lock is held until the block ends, so a release that waited for it would hang here.
    exiting.join();  // never waits for the scan
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(dropped);
    // Still the single reference from `session_probe`: it was neither dropped nor copied
    // elsewhere.
    EXPECT_EQ(s.scanner.use_count(), 1);
  }
  {
    // Nothing was ever opened: nothing happens.
    app_lib::scan::ScanState s;
    app_lib::scan::release_on_exit(s);
    // Without a running scan there is no token to cancel, and none is created.
    EXPECT_FALSE(s.cancel.has_value());
    EXPECT_EQ(s.scanner.use_count(), 0);
  }
}

}  // namespace
