/*
 * Takes the process from its arguments to its exit code, either with a window or as a local
 * server. Both ways share the same start: states, then router and commands, then a check that the
 * application context can be built. Each then runs setup, stays in a GLib main loop until a signal
 * or the window ends it, and calls on_exit afterwards. A restart takes a shorter path, running
 * on_exit and then replacing the process from inside the loop.
 */
#include "startup/lib.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/debug_log.hpp"
#include "platform/assets.hpp"
#include "window/bridge.hpp"
#include "platform/main_loop.hpp"
#include "window/window.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"

namespace app_lib::startup {

namespace {

constexpr std::size_t kContextStack = 8'388'608;

struct Options {
  bool serve = false;
  std::uint16_t port = 0;
};

constexpr const char* kUsage =
    "usage: vantrel             start the application window\n"
    "       vantrel --serve [--port N]\n"
    "                           run the commands and the page over http://127.0.0.1 (no window)\n";

// Gives no options for an unknown argument or for a --port with nothing after it, and run() then
// prints the usage. A repeated --port keeps the last value; without --serve the port is accepted
// but has no effect.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--serve") {
      o.serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // The whole text must be a number in range: "80x" stops before its end, "-1" does not parse
      // as unsigned, and "65536" exceeds the 16 bits the cast below keeps.
      if (ec != std::errc{} || end != v.data() + v.size() || value > 65535) {
        return std::nullopt;
      }
      o.port = static_cast<std::uint16_t>(value);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

[[noreturn]] void on_terminate() {
  // An exception that nobody caught is still current here, and rethrowing it lets the shared
  // function report its text. There is none when terminate was called directly.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (...) {
      (void)shell::runtime::describe_current_exception("thread");
    }
  } else {
    shell::debug_log::report_panic(std::source_location::current(), std::string("terminate called"));
  }
  std::abort();
}

/// Builds the application context on a thread of its own with an 8 MiB
/// stack: the constant record and the page's entry document, which must be
/// in the embedded table.
bool build_context() {
  // Lives on the caller's stack and is filled by the new thread. The join below keeps it alive
  // long enough and makes the values visible before they are read.
  struct Result {
    bool ok = false;
    std::string error;
  } result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* r = static_cast<Result*>(p);
    try {
      const shell::AppContext& ctx = shell::app_context();
      auto entry = platform::assets::load("/" + std::string(ctx.main_window.page));
      if (!entry) {
        r->error = fmt::format("the page {} is missing: {}", ctx.main_window.page, entry.error());
        return nullptr;
      }
      // Set only after the entry document has loaded, so every earlier way out counts as a
      // failure.
      r->ok = true;
    } catch (const std::exception& e) {
      r->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &result) != 0) {
    pthread_attr_destroy(&attr);
    std::fputs("error while running Vantrel: cannot start the context thread\n", stderr);
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!result.ok) {
    std::fputs(fmt::format("application context failed: {}\n", result.error).c_str(), stderr);
  }
  return result.ok;
}

void print_bridge_help() {
  std::fputs(
      "Vantrel needs a desktop session to show its window, and none was found\n"
      "(DISPLAY and WAYLAND_DISPLAY are unset or unusable).\n"
      "Without a window, run the test bridge instead:\n"
      "    build/app/vantrel --serve [--port N]\n"
      "and open the printed http://127.0.0.1:PORT/?token=TOKEN address in a browser.\n",
      stderr);
}

gboolean quit_on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // Keeps the source installed, so a second signal during the exit does not fall back to the
  // default action and kill the process midway through its cleanup.
  return G_SOURCE_CONTINUE;
}

/// Interrupt, termination and a hang-up (the terminal or the session went
/// away) all end the loop, so that the exit releases the scanner and stops
/// the helper instead of leaving it behind.
void quit_on_end_signals(GMainLoop* loop) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, quit_on_signal, loop);
  }
}

[[noreturn]] void restart_process(shell::AppHandle& app, char** argv) {
  // Has to come first: a successful execv replaces the process at once, and neither destructors
  // nor the code after the main loop would run. The lines after execv are reached only when it
  // fails.
  startup::on_exit(app);
  ::execv("/proc/self/exe", argv);
  std::fputs(fmt::format("restart failed: {}\n", std::strerror(errno)).c_str(), stderr);
  std::exit(1);
}

int run_serve(shell::AppHandle& app, shell::Router& router, std::uint16_t port) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Setup comes before listening, so no request reaches a command body before setup has succeeded.
  // The null stands for the missing window.
  if (auto s = startup::setup(app, nullptr); !s) {
    std::fputs(fmt::format("error while running Vantrel: {}\n", s.error()).c_str(), stderr);
    return 1;
  }
  window::Bridge bridge(router, app);
  auto listening = bridge.listen(port);
  if (!listening) {
    std::fputs(fmt::format("error while running Vantrel: cannot listen on 127.0.0.1:{}: {}\n", port,
                           listening.error())
                   .c_str(),
               stderr);
    return 1;
  }
  std::fputs(fmt::format("serving {}\n", bridge.url()).c_str(), stdout);
  // Standard output is buffered when it goes to a pipe, and the loop below blocks, so without the
  // flush a program waiting for the address might not see it until the exit.
  std::fflush(stdout);
  quit_on_end_signals(loop);
  g_main_loop_run(loop);
  startup::on_exit(app);
  platform::mark_main_loop_ended();
  g_main_loop_unref(loop);
  return 0;
}

int run_window(shell::AppHandle& app, shell::Router& router, int argc, char** argv) {
  // Returns false when no display can be opened, where gtk_init would end the process, which
  // leaves room for the hint about --serve.
  if (!gtk_init_check(&argc, &argv)) {
    print_bridge_help();
    return 1;
  }
  auto created = window::MainWindow::create(router, app);
  if (!created) {
    std::fputs(fmt::format("error while running Vantrel: {}\n", created.error()).c_str(), stderr);
    return 1;
  }
  // A borrowed pointer: `created` keeps the window alive until this function returns.
  window::MainWindow* w = created->get();
  app.set_main_window(w);
  window::forward_events(app, *w);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  w->on_close([loop] { g_main_loop_quit(loop); });
  w->on_restart([&app, argv] { restart_process(app, argv); });
  quit_on_end_signals(loop);

  if (auto s = startup::setup(app, w); !s) {
    std::fputs(fmt::format("error while running Vantrel: {}\n", s.error()).c_str(), stderr);
    return 1;
  }
  g_main_loop_run(loop);
  // The exit event.
  startup::on_exit(app);
  platform::mark_main_loop_ended();
  // The application handle outlives this function, so its pointer is cleared before `created`
  // destroys the window.
  app.set_main_window(nullptr);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Installed before the runtime starts its threads, so that a failure on one of them is reported
  // as well.
  std::set_terminate(on_terminate);
  platform::mark_main_thread();
  (void)shell::runtime::global();

  // Leaked on purpose: states and router live until the process ends.
  auto* app = new shell::AppHandle();
  // The router is built on this handle, and its bodies look states up by type when they run.
  // States and bodies are all in place before either run function can dispatch a command.
  startup::register_states(*app);
  auto* router = new shell::Router(*app);
  startup::register_all_commands(*router);

  if (!build_context()) {
    // A failed context has its own exit code, apart from 2 for wrong arguments and 1 for a failure
    // to start or restart.
    return 101;
  }
  if (options->serve) {
    return run_serve(*app, *router, options->port);
  }
  return run_window(*app, *router, argc, argv);
}

}  // namespace app_lib::startup
