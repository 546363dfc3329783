// Command transport: a no-op command and a 64 MiB raw answer through the
// test bridge (loopback HTTP) and through the window's custom scheme (the
// real web view under a private X server), timed as the caller sees them.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "window/bridge.hpp"
#include "platform/main_loop.hpp"
#include "window/window.hpp"
#include "shell/router.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

constexpr std::size_t kRawBytes = std::size_t{64} << 20;

/// One application with a bridge and (when a display can be had) a window,
/// its main loop on a thread of its own.
class Harness {
 public:
  static Harness& get() {
    static auto* h = new Harness();
    return *h;
  }

  template <class F>
  auto on_main(F f) {
    using R = decltype(f());
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    app_lib::platform::post_main([p, f]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        p->set_value();
      } else {
        p->set_value(f());
      }
    });
    return fut.get();
  }

  /// Runs `body` as an async function in the page and waits for its JSON result.
  nlohmann::json page(const std::string& body) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto fut = p->get_future();
    app_lib::platform::post_main([this, p, body] {
      window->evaluate(body, [p](std::expected<std::string, std::string> r) { p->set_value(r.value_or("null")); });
    });
    return nlohmann::json::parse(fut.get(), nullptr, false);
  }

  /// Makes `count` answers of `bytes` ahead of the next requests.
  void prepare(std::size_t count, std::size_t bytes) {
    std::lock_guard lock(m_pool_mutex);
    m_pool.clear();
    for (std::size_t i = 0; i < count; ++i) {
      m_pool.emplace_back(m_raw.begin(), m_raw.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
  }

  std::uint16_t port = 0;
  std::string token;
  app_lib::window::MainWindow* window = nullptr;

 private:
  Harness() {
    ::setenv("XDG_DATA_HOME", (m_home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_home.path() / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    m_raw.assign(kRawBytes, 0x5A);
    app_lib::startup::register_states(m_app);
    m_router.emplace(m_app);
    // A raw answer of the size of a large pixel feed, standing in for a real
    // command of the protocol so that the router checks its arguments as it
    // does the page's: "targetLong" carries the size of the answer.
    m_router->add("upscale_enhanced", [this](app_lib::shell::Call& call) -> app_lib::shell::BodyResult {
      const auto* args = call.args_json();
      const std::size_t n =
          std::min(args != nullptr && args->contains("targetLong") ? (*args)["targetLong"].get<std::size_t>() : kRawBytes,
                   kRawBytes);
      // Answers made ahead of time keep the making of the bytes out of the
      // transport's figure.
      {
        std::lock_guard lock(m_pool_mutex);
        if (!m_pool.empty() && m_pool.front().size() == n) {
          auto v = std::move(m_pool.front());
          m_pool.pop_front();
          return app_lib::shell::Reply::raw(std::move(v));
        }
      }
      return app_lib::shell::Reply::raw(std::vector<std::uint8_t>(m_raw.begin(), m_raw.begin() + static_cast<std::ptrdiff_t>(n)));
    });
    // The stand-in is in place first, so the real body is the one refused
    // (the router says so once on standard error).
    app_lib::startup::register_all_commands(*m_router);
    (void)app_lib::startup::setup(m_app, nullptr);

    std::promise<void> ready;
    m_loop = std::thread([this, &ready] {
      app_lib::platform::mark_main_thread();
      g_main_context_acquire(g_main_context_default());
      m_bridge.emplace(*m_router, m_app);
      if (auto p = m_bridge->listen(0)) {
        port = *p;
        token = m_bridge->token();
      }
      if (m_xvfb.ok() && gtk_init_check(nullptr, nullptr)) {
        if (auto w = app_lib::window::MainWindow::create(*m_router, m_app)) {
          m_window = std::move(*w);
          window = m_window.get();
          window->show();
        }
      }
      ready.set_value();
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop);
    });
    ready.get_future().wait();
    if (window != nullptr) {
      // Wait for the page before timing anything.
      // Wait for the page, and for one command to come back, before timing.
      for (int i = 0; i < 600; ++i) {
        auto r = page(
            "try { const r = await fetch('vantrel://localhost/__cmd/telemetry_event', {method: 'POST', body: "
            "'{\"name\":\"warm-up\"}'}); return document.readyState + ' ' + r.status; } catch (e) { return "
            "String(e); }");
        if (r == "complete 200") {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  test_support::TempDir m_home;
  test_support::Xvfb m_xvfb;
  app_lib::shell::AppHandle m_app;
  std::optional<app_lib::shell::Router> m_router;
  std::optional<app_lib::window::Bridge> m_bridge;
  std::unique_ptr<app_lib::window::MainWindow> m_window;
  std::vector<std::uint8_t> m_raw;
  std::mutex m_pool_mutex;
  std::deque<std::vector<std::uint8_t>> m_pool;
  std::thread m_loop;
};

void BM_bridge_noop_command(benchmark::State& state) {
  auto& h = Harness::get();
  test_support::HttpClient http(h.port);
  const std::vector<std::string> headers = {"x-vantrel-token: " + h.token, "Content-Type: application/json"};
  for (auto _ : state) {
    auto r = http.request("POST", "/__cmd/telemetry_event", R"({"name":"bench"})", headers);
    if (!r || r->status != 200) {
      state.SkipWithError("bridge did not answer");
      return;
    }
  }
}
BENCHMARK(BM_bridge_noop_command)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void BM_bridge_raw_answer_64MiB(benchmark::State& state) {
  auto& h = Harness::get();
  test_support::HttpClient http(h.port);
  const std::vector<std::string> headers = {"x-vantrel-token: " + h.token, "Content-Type: application/json"};
  for (auto _ : state) {
    state.PauseTiming();
    h.prepare(1, kRawBytes);
    state.ResumeTiming();
    auto r = http.request("POST", "/__cmd/upscale_enhanced", R"({"imageBase64":"","targetLong":)" + std::to_string(kRawBytes) + "}", headers);
    if (!r || r->body.size() != kRawBytes) {
      state.SkipWithError("bridge did not answer the raw body");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRawBytes));
}
BENCHMARK(BM_bridge_raw_answer_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly();

/// Times `count` fetches inside the page per benchmark iteration.
void scheme_bench(benchmark::State& state, const std::string& name, const std::string& args, int count,
                  std::size_t expect_bytes) {
  auto& h = Harness::get();
  if (h.window == nullptr) {
    state.SkipWithError("no window (Xvfb or WebKitGTK unavailable)");
    return;
  }
  // performance.now() is coarse in the web view (whole milliseconds), so
  // the figure is the mean over `count` requests in a row.
  const std::string script = "let bytes = 0; const t0 = performance.now();\n"
                             "for (let i = 0; i < " + std::to_string(count) + "; ++i) {\n"
                             "  const r = await fetch('vantrel://localhost/__cmd/" + name + "', {method: 'POST',"
                             " headers: {'content-type': 'application/json'}, body: '" + args + "'});\n"
                             "  bytes = (await r.arrayBuffer()).byteLength;\n"
                             "}\n"
                             "return {mean: (performance.now() - t0) / " + std::to_string(count) + ", bytes};";
  for (auto _ : state) {
    if (expect_bytes > 64) {
      h.prepare(static_cast<std::size_t>(count), expect_bytes);
    }
    auto r = h.page(script);
    if (!r.is_object() || r["bytes"].get<std::size_t>() != expect_bytes) {
      state.SkipWithError("the page did not get the answer");
      return;
    }
    state.SetIterationTime(r["mean"].get<double>() / 1000.0);
  }
}

void BM_scheme_noop_command(benchmark::State& state) {
  scheme_bench(state, "telemetry_event", R"({"name":"bench"})", 500, 4);
}
BENCHMARK(BM_scheme_noop_command)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(10);

void BM_scheme_raw_answer(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  scheme_bench(state, "upscale_enhanced", R"({"imageBase64":"","targetLong":)" + std::to_string(n) + "}", 3, n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_scheme_raw_answer)->Arg(1 << 20)->Arg(8 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
