// The develop road on a full scan: the develop computation of a 6000 x 4000
// 16-bit RGB + infrared TIFF (page-cached) on 8 threads with its peak memory
// against the decoded image, the same develop of the scan without infrared
// and both in alternation with their ratio and the full-size allocations of
// each, the cache write of its working image reported apart, and the reload
// of a 2560-pixel RGB + infrared image from its cache file
// (`ensure_resident`), with its measurements kept and measured again.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "develop/cache.hpp"
#include "develop/develop.hpp"
#include "develop/scans.hpp"
#include "develop/session.hpp"
#include "process_memory.hpp"
#include "support/temp_dir.hpp"

// Every allocation of the program passes here, so that a develop can count
// the ones of at least one full-size plane (a float per scan pixel).
std::atomic<std::size_t> g_big_from{0};  // 0: not counting
std::atomic<std::size_t> g_big_count{0};
std::atomic<std::size_t> g_big_bytes{0};

namespace {

void* counted_alloc(std::size_t n, std::size_t align) {
  const std::size_t from = g_big_from.load(std::memory_order_relaxed);
  if (from != 0 && n >= from) {
    g_big_count.fetch_add(1, std::memory_order_relaxed);
    g_big_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  const std::size_t size = n == 0 ? 1 : n;
  void* p = align <= alignof(std::max_align_t) ? std::malloc(size)
                                               : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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

using bench_memory::reset_peak;
using bench_memory::status_bytes;

// A scan file, written once and read once so that it is in the page cache:
// the negative with its infrared plane, or the same picture without it.
struct Scan {
  test_support::TempDir dir;
  std::string path;

  explicit Scan(bool with_ir) {
    path = (dir.path() / "scan.tif").string();
    auto img = develop_test::negative_scan(SCAN_W, SCAN_H);
    if (!with_ir) {
      img.ir.reset();
    }
    develop_test::write_tiff16(path, img);
    std::ifstream in(path, std::ios::binary);
    std::string sink{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    benchmark::DoNotOptimize(sink.data());
  }
};

Scan& scan() {
  static Scan s(true);
  return s;
}

Scan& rgb_scan() {
  static Scan s(false);
  return s;
}

// One develop of `path`, timed, with the allocations of at least one
// full-size plane it made: their number and their bytes.
struct Run {
  double ms = 0.0;
  std::size_t big_allocs = 0;
  std::size_t big_bytes = 0;
};

std::expected<Run, std::string> develop_once(const std::string& path) {
  g_big_count = 0;
  g_big_bytes = 0;
  g_big_from = SCAN_W * SCAN_H * sizeof(float);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = app_lib::develop::develop_compute(path);
  const auto t1 = std::chrono::steady_clock::now();
  g_big_from = 0;
  if (!r) {
    return std::unexpected(r.error());
  }
  benchmark::DoNotOptimize(r->preview.data());
  return Run{std::chrono::duration<double, std::milli>(t1 - t0).count(), g_big_count.load(), g_big_bytes.load()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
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
    const double peak = bench_memory::peak_above(before);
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

// The develop of the scan with infrared against the same scan without, one
// of each in turn after one untimed develop of each (the first read of a
// freshly written file): the median time of each, the median of the
// per-pair ratios (`ratio_ir_to_rgb`, target 1.25) and the slowest run
// against the fastest of each kind (`spread_*`). `full_allocs_*` counts the
// allocations of at least one full-size plane (a float per scan pixel) in
// one develop and `full_images_*` their bytes as a multiple of that scan's
// decoded image (target at most 2).
void BM_develop_compute_6000x4000_rgbi16_vs_rgb16(benchmark::State& state) {
  const Scan& ir = scan();
  const Scan& rgb = rgb_scan();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  std::vector<double> ir_ms;
  std::vector<double> rgb_ms;
  std::vector<double> ratios;
  Run last_ir;
  Run last_rgb;
  for (const Scan* warm : {&rgb, &ir}) {
    if (auto w = develop_once(warm->path); !w) {
      state.SkipWithError(w.error().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto a = develop_once(rgb.path);
    if (!a) {
      state.SkipWithError(a.error().c_str());
      break;
    }
    auto b = develop_once(ir.path);
    if (!b) {
      state.SkipWithError(b.error().c_str());
      break;
    }
    last_rgb = *a;
    last_ir = *b;
    rgb_ms.push_back(a->ms);
    ir_ms.push_back(b->ms);
    ratios.push_back(b->ms / a->ms);
  }
  if (ratios.empty()) {
    return;
  }
  const auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) / *std::min_element(v.begin(), v.end());
  };
  const auto pixels = static_cast<double>(SCAN_W * SCAN_H);
  state.counters["rgbi_ms"] = median(ir_ms);
  state.counters["rgb_ms"] = median(rgb_ms);
  state.counters["ratio_ir_to_rgb"] = median(ratios);
  state.counters["target_ratio"] = 1.25;
  state.counters["spread_rgbi"] = spread(ir_ms);
  state.counters["spread_rgb"] = spread(rgb_ms);
  state.counters["full_allocs_rgbi"] = static_cast<double>(last_ir.big_allocs);
  state.counters["full_allocs_rgb"] = static_cast<double>(last_rgb.big_allocs);
  state.counters["full_images_rgbi"] = static_cast<double>(last_ir.big_bytes) / (pixels * 16.0);
  state.counters["full_images_rgb"] = static_cast<double>(last_rgb.big_bytes) / (pixels * 12.0);
  state.counters["target_full_images"] = 2;
}
BENCHMARK(BM_develop_compute_6000x4000_rgbi16_vs_rgb16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(7);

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

// The reload as after an eviction or a library load: the frame's
// measurements are kept from the first reload on. With `measure`, they are
// forgotten each time, so every reload measures the working image again (a
// cache file from another session).
void ensure_resident_loop(benchmark::State& state, bool measure) {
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
    if (measure) {
      session.forget_calibration("img");
    }
    state.ResumeTiming();
    auto r = app_lib::develop::ensure_resident(session, "img");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
}

void BM_ensure_resident_2560x1707_rgbi(benchmark::State& state) {
  ensure_resident_loop(state, false);
  state.counters["target_ms"] = 120;
}
BENCHMARK(BM_ensure_resident_2560x1707_rgbi)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ensure_resident_measured_2560x1707_rgbi(benchmark::State& state) { ensure_resident_loop(state, true); }
BENCHMARK(BM_ensure_resident_measured_2560x1707_rgbi)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
