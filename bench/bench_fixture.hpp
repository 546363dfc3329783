#pragma once
// The set-up the whole-scan benches share: the size of the 24 MP scan they
// time and the thread count they run on, the scan written once and read back
// so that it sits in the page cache, the application as start-up assembles
// it on a throw-away home, and the timing of a path against the one it
// replaced in alternating order in the same run, with each one's peak memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "develop/scans.hpp"
#include "shell/router.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"
#include "process_memory.hpp"
#include "support/temp_dir.hpp"

namespace bench_fixture {

using Clock = std::chrono::steady_clock;

/// The scan of the whole-scan rows: 6000 x 4000 pixels (24 MP).
inline constexpr std::size_t SCAN_W = 6000;
inline constexpr std::size_t SCAN_H = 4000;
/// The threads those rows run on.
inline constexpr int THREADS = 8;
/// The decoded scan in bytes: three colour floats and one infrared float a
/// pixel; the peak-memory rows are given as multiples of it.
inline constexpr double DECODED_BYTES = static_cast<double>(SCAN_W * SCAN_H * 16);

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) {
    return 0.0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Writes the scan as a 16-bit TIFF and reads it back once, so that every
/// side of a row finds it in the page cache.
inline void write_cached_scan(const std::filesystem::path& path, const develop_test::Image& img) {
  develop_test::write_tiff16(path, img);
  std::ifstream in(path, std::ios::binary);
  std::string sink{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  benchmark::DoNotOptimize(sink.data());
}

/// The application as start-up assembles it (states, every command, the
/// catalog), on a throw-away home that XDG_DATA_HOME, XDG_CACHE_HOME and
/// HOME point at.
struct App {
  test_support::TempDir home;
  app_lib::shell::AppHandle app;
  std::optional<app_lib::shell::Router> router;

  App() {
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    app_lib::startup::register_states(app);
    router.emplace(app);
    app_lib::startup::register_all_commands(*router);
    if (auto s = app_lib::startup::setup(app, nullptr); !s) {
      std::fprintf(stderr, "setup: %s\n", s.error().c_str());
    }
    if (!app.states().get<app_lib::catalog::Catalog>()) {
      if (auto c = app_lib::catalog::Catalog::open(home.path() / "data" / "com.vantrel.app" / "catalog.db")) {
        app.states().manage(std::make_shared<app_lib::catalog::Catalog>(std::move(*c)));
      }
    }
  }
};

/// Runs `a` then `b` on even iterations and `b` then `a` on odd ones, so that
/// neither side always finds the caches the other left. `iteration` is the
/// caller's own count: `state.iterations()` stays 0 inside a range-for loop.
template <class A, class B>
void in_turn(benchmark::IterationCount iteration, A&& a, B&& b) {
  if (iteration % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

/// Runs `run` once: its seconds beside what it gave. `peak` rises to the
/// run's peak memory above what the process held before it, in decoded
/// scans.
template <class F>
auto timed_peak(F&& run, double& peak) {
  bench_memory::reset_peak();
  const std::uint64_t before = bench_memory::status_bytes("VmRSS");
  const auto t = Clock::now();
  auto result = run();
  const double s = seconds_since(t);
  peak = std::max(peak, bench_memory::peak_above(before) / DECODED_BYTES);
  return std::pair{s, std::move(result)};
}

}  // namespace bench_fixture
