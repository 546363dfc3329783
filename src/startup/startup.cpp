/*
 * Builds the application's shared state and ties it to the window and the data folder. The states
 * are held by the app handle and looked up by type, so `register_states` has to run before
 * `setup`, which fills in the session's cache folder and the HDR surface factory. A state that is
 * not found is skipped without an error, whereas a folder or catalog failure ends `setup` with a
 * text naming the step.
 */
#include "startup/startup.hpp"

#include <fmt/format.h>

#include "develop/cache.hpp"
#include "develop/catalog_service.hpp"
#include "catalog/catalog.hpp"
#include "shell/debug_log.hpp"
#include "hdr_surface/gl_surface.hpp"
#include "hdr_surface/hdr_surface_state.hpp"
#include "platform/paths.hpp"
#include "window/window.hpp"
#include "scan/scan_state.hpp"
#include "develop/session.hpp"
#include "shell/telemetry.hpp"
#include "scan/tether_state.hpp"

namespace app_lib::startup {

void register_states(shell::AppHandle& app) {
  shell::States& s = app.states();
  // Kept in a local because the same session is shared twice: managed directly and wrapped for the
  // library commands.
  auto session = std::make_shared<develop::Session>();
  s.manage(session);
  s.manage(std::make_shared<scan::tether::TetherState>());
  s.manage(std::make_shared<scan::ScanState>());
  s.manage(std::make_shared<shell::telemetry::TelemetryState>());
  s.manage(std::make_shared<hdr_surface::HdrSurfaceState>());
  // The library commands reach the session through this view of it.
  s.manage<catalog::LibrarySession>(std::make_shared<develop::SessionLibrary>(session));
}

namespace {

// Size and position are set before `show`, so the window does not first appear elsewhere. Without
// a monitor both are skipped and the window is still shown.
void place_window(window::MainWindow& window) {
  if (auto monitor = window.monitor()) {
    const window::PixelRect r = window::initial_window_rect(*monitor);
    window.set_size_physical(r.width, r.height);
    window.move_physical(r.x, r.y);
  }
  window.show();
  window::start_relayout_nudge(window);
}

}  // namespace

std::expected<void, std::string> setup(shell::AppHandle& app, window::MainWindow* window) {
  if (window != nullptr) {
    place_window(*window);
    // The HDR preview draws in this window once it is first asked to.
    if (auto hdr = app.states().get<hdr_surface::HdrSurfaceState>()) {
      // The lock is held until the factory is assigned.
      const std::lock_guard lock(hdr->mutex);
      hdr->factory = hdr_surface::gl_surface_factory(window->gtk_window(), window->web_view());
    }
  }

  auto data = app.data_dir();
  if (!data) {
    return std::unexpected(fmt::format("app data dir: {}", data.error()));
  }
  if (auto made = platform::create_dir_all(*data); !made) {
    return std::unexpected(fmt::format("create app data dir: {}", made.error()));
  }

  auto log = std::make_shared<shell::debug_log::DebugLog>(*data / "debug.log");
  app.states().manage(log);

  const auto cache_dir = *data / "cache";
  if (auto made = platform::create_dir_all(cache_dir); !made) {
    return std::unexpected(fmt::format("create cache dir: {}", made.error()));
  }
  // Set only once the folder exists; `cache_bytes_of` reads this path at each call.
  if (auto session = app.states().get<develop::Session>()) {
    session->set_cache_dir(cache_dir);
  }

  const auto db_path = *data / "catalog.db";
  auto opened = catalog::Catalog::open(db_path);
  if (!opened) {
    return std::unexpected(fmt::format("open catalog db at {}: {}", db_path.string(), opened.error().to_string()));
  }
  auto cat = std::make_shared<catalog::Catalog>(std::move(*opened));

  // Preferences that act at start-up; an unreadable table leaves both off.
  if (auto prefs = cat->load_kv(catalog::KvTable::prefs)) {
    if (auto it = prefs->find("telemetry"); it != prefs->end() && it->second == "on") {
      if (auto t = app.states().get<shell::telemetry::TelemetryState>()) {
        t->store_off();
      }
    }
    // Only the exact value "on" counts: a missing key or "ON" leaves debug mode off.
    if (auto it = prefs->find("debug_mode"); it != prefs->end() && it->second == "on") {
      log->enable();
      shell::debug_log::install_panic_hook(*log);
      log->write("BE", "INFO", "debug mode enabled at startup");
      shell::debug_log::start_mem_sampler(*log, cache_bytes_of(app));
    }
  }
  // Registered last, so after a failed `setup` no catalog has been registered here.
  app.states().manage(cat);
  return {};
}

// The session is looked up once and captured, so the returned function keeps it alive. If none was
// registered by then, it returns 0 at every call.
std::function<std::uint64_t()> cache_bytes_of(shell::AppHandle& app) {
  auto session = app.states().get<develop::Session>();
  return [session] { return session ? develop::cache::qxcache_bytes(session->cache_dir()) : 0; };
}

void on_exit(shell::AppHandle& app) {
  if (auto scan = app.states().get<scan::ScanState>()) {
    scan::release_on_exit(*scan);
  }
}

}  // namespace app_lib::startup
