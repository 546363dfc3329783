// The scan workflow through the command router: a 200 x 200 mm 16-bit colour
// scan at 600 dpi into a working roll beside scanimage through a saned of its
// own in the same run, the scanner status with and without the helper
// starting, and how soon the tethered folder announces a finished file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../libs/film-scanner/tests/sane_support.hpp"
#include "sane_runs.hpp"
#include "shell/router_fixture.hpp"

namespace {

using sane_runs::Clock;
using Seconds = std::chrono::duration<double>;

// An application whose helper folder runs Debian's saned with the test
// backend set to a colour pattern of `area` (test.conf lines; 200 x 200 mm
// unless told).
struct BenchApp {
  explicit BenchApp(std::string_view area = "br_x 200.0\nbr_y 200.0\n")
      : root(sane_test::make_helper_root(dir.path() / "helper", sane_test::saned_script())) {
    const auto conf = root / "sane.d" / "test.conf";
    std::string text = sane_test::read_file(conf);
    text += "test-picture \"Color pattern\"\n";
    text += area;
    sane_test::write_file(conf, text);
    ::setenv("KESTROVA_HELPER", root.c_str(), 1);
    fx.emplace();
  }
  sane_test::TempDir dir;
  sane_test::fs::path root;
  std::optional<test_support::AppFixture> fx;
};

const std::vector<std::string> kScanimageArgs = {"--mode", "Color", "--depth", "16", "--resolution", "600", "-x",
                                                 "200", "-y", "200", "--test-picture", "Color pattern",
                                                 "--format=pnm"};

void BM_scanner_scan_600dpi_200mm(benchmark::State& state) {
  BenchApp app;
  auto& router = app.fx->router();
  std::mutex m;
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
  app.fx->app().events().listen("scan://progress", [&](std::string_view, const std::string& payload) {
    const float f = nlohmann::json::parse(payload).at("fraction").get<float>();
    const std::lock_guard lock(m);
    if (f == 0.0F) {
      first = Clock::now();
    } else if (f == 1.0F) {
      last = Clock::now();
    }
  });
  const auto roll = router.invoke("working_roll_start");
  if (!roll.ok()) {
    state.SkipWithError(roll.text.c_str());
    return;
  }
  const std::string roll_path = nlohmann::json::parse(roll.text).get<std::string>();
  const nlohmann::json args = {{"roll", roll_path}, {"dpi", 600}, {"gray", false}};

  sane_test::Saned daemon;
  const sane_runs::NamespacedScanimage scanimage(daemon, kScanimageArgs);
  double scan_s = 0.0;
  double ready_s = 0.0;
  double scanimage_s = 0.0;
  std::vector<double> ratios;
  for (auto _ : state) {
    {
      const std::lock_guard lock(m);
      first.reset();
      last.reset();
    }
    const auto t0 = Clock::now();
    const auto a = router.invoke("scanner_scan", args);
    const auto done = Clock::now();
    if (!a.ok()) {
      state.SkipWithError(a.text.c_str());
      return;
    }
    state.SetIterationTime(Seconds(done - t0).count());
    double scan = 0.0;
    {
      const std::lock_guard lock(m);
      if (!first || !last) {
        state.SkipWithError("no progress events");
        return;
      }
      scan = Seconds(*last - *first).count();
      ready_s += Seconds(done - *last).count();
    }
    scan_s += scan;
    if (scanimage.ready()) {
      const double ref = scanimage.time_scan();
      if (ref < 0) {
        state.SkipWithError("scanimage through saned failed");
        return;
      }
      scanimage_s += ref;
      ratios.push_back(scan / ref);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  // The scan itself: from the first progress event (0, before the data) to
  // the last (1, the image assembled).
  state.counters["scan_s"] = scan_s / n;
  // From the last byte to the answer: original scan stored, photos and
  // sidecar written, preview encoded (target 1.5 s).
  state.counters["frame_ready_after_data_s"] = ready_s / n;
  if (scanimage.ready()) {
    // scanimage's whole run through a saned like ours (target: ratio 1.15 at
    // most).
    state.counters["scanimage_saned_s"] = scanimage_s / n;
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_to_scanimage"] = ratios[ratios.size() / 2];
  }
}
BENCHMARK(BM_scanner_scan_600dpi_200mm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A 24 MP frame (6000 x 4000 pixels: 200 x 133.35 mm at 762 dpi) of 16-bit
// colour from the test backend, timed from the scanner's last byte (the
// final progress event, sent once the last strip is in and the image is
// assembled from the strips) to the answer the page gets: the original scan stored and synced, the photo TIFF, photo JPEG
// and sidecar written, the preview encoded. The SANE test backend has no
// infrared channel and the scanner's TIFF carries none, so this is the
// colour frame; `roll_bench` times the develop of an RGB + infrared scan.
void BM_scanner_frame_ready_24mp(benchmark::State& state) {
  BenchApp app("geometry_quant 0.05\nbr_x 200.0\nbr_y 133.35\n");
  auto& router = app.fx->router();
  std::mutex m;
  std::optional<Clock::time_point> last;
  app.fx->app().events().listen("scan://progress", [&](std::string_view, const std::string& payload) {
    if (nlohmann::json::parse(payload).at("fraction").get<float>() == 1.0F) {
      const std::lock_guard lock(m);
      last = Clock::now();
    }
  });
  const auto roll = router.invoke("working_roll_start");
  if (!roll.ok()) {
    state.SkipWithError(roll.text.c_str());
    return;
  }
  const nlohmann::json args = {{"roll", nlohmann::json::parse(roll.text)}, {"dpi", 762}, {"gray", false}};
  std::vector<double> ready;
  for (auto _ : state) {
    {
      const std::lock_guard lock(m);
      last.reset();
    }
    const auto a = router.invoke("scanner_scan", args);
    const auto done = Clock::now();
    if (!a.ok()) {
      state.SkipWithError(a.text.c_str());
      return;
    }
    const std::lock_guard lock(m);
    if (!last) {
      state.SkipWithError("no final progress event");
      return;
    }
    ready.push_back(Seconds(done - *last).count());
    state.SetIterationTime(ready.back());
  }
  std::ranges::sort(ready);
  state.counters["frame_ready_after_last_byte_ms"] = ready[ready.size() / 2] * 1e3;
  state.counters["target_ms"] = 700;
}
BENCHMARK(BM_scanner_frame_ready_24mp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The first status starts the helper (target 1 s); later ones only open and
// close the device (target 5 ms).
void BM_scanner_status(benchmark::State& state) {
  double first_s = 0.0;
  double later_s = 0.0;
  int later_n = 0;
  for (auto _ : state) {
    BenchApp app;
    auto& router = app.fx->router();
    const auto t0 = Clock::now();
    const auto a = router.invoke("scanner_status");
    const double first = Seconds(Clock::now() - t0).count();
    if (!a.ok() || a.text.find("\"connected\":true") == std::string::npos) {
      state.SkipWithError(a.text.c_str());
      return;
    }
    first_s += first;
    for (int i = 0; i < 20; ++i) {
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(router.invoke("scanner_status"));
      later_s += Seconds(Clock::now() - t1).count();
      ++later_n;
    }
    state.SetIterationTime(first);
  }
  state.counters["first_ms"] = first_s / static_cast<double>(state.iterations()) * 1e3;
  state.counters["open_scanner_ms"] = later_s / later_n * 1e3;
}
BENCHMARK(BM_scanner_status)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A file written in pieces into the tethered folder, timed from its last
// write to the announcement (target 1 s).
void BM_tether_announce(benchmark::State& state) {
  test_support::AppFixture fx;
  sane_test::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> announced;
  fx.app().events().listen("tether://new-file", [&](std::string_view, const std::string&) {
    const std::lock_guard lock(m);
    announced = Clock::now();
    cv.notify_all();
  });
  if (!fx.router().invoke("tether_start", {{"dir", dir.path().string()}}).ok()) {
    state.SkipWithError("tether_start failed");
    return;
  }
  double total = 0.0;
  int i = 0;
  for (auto _ : state) {
    {
      const std::lock_guard lock(m);
      announced.reset();
    }
    const auto path = dir.path() / ("IMG_" + std::to_string(i++) + ".JPG");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string piece(64 * 1024, 'x');
    for (int k = 0; k < 4; ++k) {
      std::fwrite(piece.data(), 1, piece.size(), f);
      std::fflush(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fclose(f);
    const auto last_write = Clock::now();
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return announced.has_value(); })) {
      state.SkipWithError("never announced");
      return;
    }
    const double s = Seconds(*announced - last_write).count();
    state.SetIterationTime(s);
    total += s;
  }
  state.counters["after_last_write_ms"] = total / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_tether_announce)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// 5000 small files dropped into the tethered folder at once: each one's
// time from its write to its announcement (target 1 s for the slowest), and
// the threads the watcher adds while it waits for them.
void BM_tether_announce_many(benchmark::State& state) {
  constexpr std::size_t files = 5000;
  test_support::AppFixture fx;
  sane_test::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> announced;
  fx.app().events().listen("tether://new-file", [&](std::string_view, const std::string& payload) {
    const auto at = Clock::now();
    const std::lock_guard lock(m);
    announced.emplace(nlohmann::json::parse(payload).at("path").get<std::string>(), at);
    cv.notify_all();
  });
  const std::size_t threads_before = thread_count();
  if (!fx.router().invoke("tether_start", {{"dir", dir.path().string()}}).ok()) {
    state.SkipWithError("tether_start failed");
    return;
  }
  std::vector<double> worst;
  std::vector<double> median;
  std::size_t most_threads = 0;
  int round = 0;
  for (auto _ : state) {
    {
      const std::lock_guard lock(m);
      announced.clear();
    }
    std::vector<std::pair<std::string, Clock::time_point>> written;
    written.reserve(files);
    for (std::size_t i = 0; i < files; ++i) {
      const auto path = (dir.path() / ("R" + std::to_string(round) + "_" + std::to_string(i) + ".JPG")).string();
      sane_test::write_file(path, "jpeg data");
      written.emplace_back(path, Clock::now());
    }
    ++round;
    std::unique_lock lock(m);
    while (announced.size() < files) {
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return announced.size() >= files; })) {
        state.SkipWithError("not every file was announced");
        return;
      }
    }
    lock.unlock();
    most_threads = std::max(most_threads, thread_count());
    std::vector<double> latency;
    for (const auto& [path, at] : written) {
      latency.push_back(Seconds(announced.at(path) - at).count());
    }
    std::ranges::sort(latency);
    worst.push_back(latency.back());
    median.push_back(latency[latency.size() / 2]);
    state.SetIterationTime(latency.back());
  }
  std::ranges::sort(worst);
  std::ranges::sort(median);
  state.counters["worst_after_write_ms"] = worst[worst.size() / 2] * 1e3;
  state.counters["median_after_write_ms"] = median[median.size() / 2] * 1e3;
  state.counters["target_worst_ms"] = 1000;
  state.counters["threads_added"] = static_cast<double>(most_threads - std::min(most_threads, threads_before));
}
BENCHMARK(BM_tether_announce_many)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
