// The develop road on a full scan: the develop computation of a 6000 x 4000
// 16-bit RGB + infrared TIFF (page-cached) on 8 threads with its peak memory
// against the decoded image, the cache write of its working image reported
// apart, and the reload of a 2560-pixel RGB + infrared image from its cache
// file (`ensure_resident`).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "develop/cache.hpp"
#include "develop/develop.hpp"
#include "develop/scans.hpp"
#include "develop/session.hpp"
#include "support/temp_dir.hpp"

namespace {


constexpr std::size_t SCAN_W = 6000;
constexpr std::size_t SCAN_H = 4000;
constexpr int THREADS = 8;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Starts a new peak: the high-water mark falls back to the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The scan file, written once and read once so that it is in the page cache.
struct Scan {
  test_support::TempDir dir;
  std::string path;

  Scan() {
    path = (dir.path() / "scan.tif").string();
    develop_test::write_tiff16(path, develop_test::negative_scan(SCAN_W, SCAN_H));
    std::ifstream in(path, std::ios::binary);
    std::string sink{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    benchmark::DoNotOptimize(sink.data());
  }
};

Scan& scan() {
  static Scan s;
  return s;
}

void BM_develop_compute_6000x4000_rgbi16(benchmark::State& state) {
  const Scan& s = scan();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  const double decoded_bytes = static_cast<double>(SCAN_W * SCAN_H * 16);
  double peak_ratio = 0.0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const std::uint64_t before = status_bytes("VmRSS");
    state.ResumeTiming();
    auto r = app_lib::develop::develop_compute(s.path);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    const auto peak = static_cast<double>(status_bytes("VmHWM") - before);
    peak_ratio = std::max(peak_ratio, peak / decoded_bytes);
    benchmark::DoNotOptimize(r->preview.data());
    r = std::unexpected(std::string());
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = n > 0 ? (process_cpu_seconds() - cpu0) * 1e3 / n : 0.0;
  state.counters["target_ms"] = 600;
  state.counters["peak_x_decoded"] = peak_ratio;
  state.counters["target_peak_x"] = 3;
}
BENCHMARK(BM_develop_compute_6000x4000_rgbi16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The working and analysis images of the scan, developed once.
const app_lib::develop::DevelopComputed& developed() {
  static const app_lib::develop::DevelopComputed d = [] {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
    return *app_lib::develop::develop_compute(scan().path);
  }();
  return d;
}

void BM_cache_write_2560x1707_rgbi(benchmark::State& state) {
  const auto& d = developed();
  test_support::TempDir dir;
  const auto target = dir.path() / "w.qxcache";
  for (auto _ : state) {
    auto ok = app_lib::develop::cache::write(target, d.base, d.working, d.analysis);
    if (!ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
  }
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(target)) / 1e6;
  state.counters["raw_mb"] = static_cast<double>(d.working.pixel_count() * 16) / 1e6;
}
BENCHMARK(BM_cache_write_2560x1707_rgbi)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ensure_resident_2560x1707_rgbi(benchmark::State& state) {
  const auto& d = developed();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  test_support::TempDir dir;
  app_lib::develop::Session session;
  session.set_cache_dir(dir.path());
  (void)session.insert_with_id("img", app_lib::develop::CachedImage{});
  if (!app_lib::develop::cache::write(*session.cache_path("img"), d.base, d.working, d.analysis)) {
    state.SkipWithError("cache write failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    session.images.lock()->at("img").developed.reset();
    state.ResumeTiming();
    auto r = app_lib::develop::ensure_resident(session, "img");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  state.counters["target_ms"] = 120;
}
BENCHMARK(BM_ensure_resident_2560x1707_rgbi)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
