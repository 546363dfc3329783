// The whole road as the page drives it, through the router: "import_image",
// "develop_image" and "export_image" (JPEG q92) of a 6000 x 4000 16-bit
// negative, page-cached, on 8 threads, as an RGB scan and as an RGB +
// infrared scan with infrared removal on. Each run of ours is followed by
// Debian's darktable-cli converting the same TIFF to a JPEG at quality 92
// (its whole process, with a fresh private configuration folder), so that
// the ratio is measured in the same run; without darktable-cli those figures
// are skipped with a message (bench/road_peer_setup.sh installs it). Then an
// Amdahl fit of the RGB road over 1, 2, 4 and 8 threads: the serial share,
// the parallel work and the speed-up from 4 to 8 threads.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "develop/invert_params.hpp"
#include "develop/scans.hpp"
#include "develop/session.hpp"
#include "record/json.hpp"
#include "shell/router.hpp"
#include "bench_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using J = nlohmann::json;
using Clock = std::chrono::steady_clock;

using bench_fixture::median;
using bench_fixture::SCAN_H;
using bench_fixture::SCAN_W;
using bench_fixture::seconds_since;
using bench_fixture::THREADS;
using bench_fixture::write_cached_scan;

struct Times {
  double import_s = 0;
  double develop_s = 0;
  double export_s = 0;
  [[nodiscard]] double total() const { return import_s + develop_s + export_s; }
};

// The application as start-up assembles it, on a throw-away home, with the
// two scans: the negative with its infrared plane and the same without.
struct Road : bench_fixture::App {
  std::filesystem::path rgb_scan;
  std::filesystem::path rgbi_scan;
  std::optional<std::string> peer;  // darktable-cli's path, when installed
  int peer_runs = 0;

  Road() {
    develop_test::Image negative = develop_test::negative_scan(SCAN_W, SCAN_H);
    rgbi_scan = home.path() / "negative_ir.tif";
    write_cached_scan(rgbi_scan, negative);
    negative.ir.reset();
    rgb_scan = home.path() / "negative.tif";
    write_cached_scan(rgb_scan, negative);
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      const auto p = std::filesystem::path(dir) / "darktable-cli";
      if (std::filesystem::exists(p)) {
        peer = p.string();
        break;
      }
    }
  }

  bool ok(const std::string& name, const J& args, std::string* id = nullptr) {
    auto a = router->invoke(name, args);
    if (!a.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), a.text.c_str());
      return false;
    }
    if (id != nullptr) {
      *id = J::parse(a.text).value("id", "");
    }
    return true;
  }

  // One road, cold: the session's decoded scan is dropped first, as it is
  // for a scan the program has not seen.
  std::optional<Times> run(const std::filesystem::path& scan, bool ir_removal) {
    *app.states().get<app_lib::develop::Session>()->decode_cache->lock() = std::nullopt;
    Times t;
    std::string id;
    auto start = Clock::now();
    if (!ok("import_image", {{"path", scan.string()}}, &id)) {
      return std::nullopt;
    }
    t.import_s = seconds_since(start);
    start = Clock::now();
    if (!ok("develop_image", {{"id", id}})) {
      return std::nullopt;
    }
    t.develop_s = seconds_since(start);
    const J args{{"id", id},
                 {"params", J::parse(app_lib::record::to_text(app_lib::develop::default_invert_params()))},
                 {"outPath", (home.path() / "road.jpg").string()},
                 {"imageCrop", nullptr},
                 {"rot90", 0},
                 {"flipH", false},
                 {"flipV", false},
                 {"angle", 0.0},
                 {"dust", J::array()},
                 {"irRemoval", {{"enabled", ir_removal}, {"sensitivity", 50}}},
                 {"format", {{"kind", "jpeg"}, {"quality", 92}}}};
    start = Clock::now();
    if (!ok("export_image", args)) {
      return std::nullopt;
    }
    t.export_s = seconds_since(start);
    return t;
  }

  // darktable-cli's whole process on the same TIFF, to a JPEG at quality 92,
  // with a configuration folder no run has used before.
  std::optional<double> run_peer(const std::filesystem::path& scan) {
    const auto config = home.path() / ("peer-config-" + std::to_string(peer_runs++));
    const auto out = home.path() / "peer.jpg";
    std::filesystem::remove(out);
    std::filesystem::create_directories(config);
    const std::string command = "'" + *peer + "' '" + scan.string() + "' '" + out.string() +
                                "' --core --configdir '" + config.string() +
                                "' --conf plugins/imageio/format/jpeg/quality=92 >/dev/null 2>&1";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double s = seconds_since(start);
    std::filesystem::remove_all(config);
    if (status != 0 || !std::filesystem::exists(out)) {
      return std::nullopt;
    }
    return s;
  }
};

Road& road() {
  static Road r;
  return r;
}

// Ours, then the peer's, in turn; medians of each and of the per-pair ratios.
void road_vs_peer(benchmark::State& state, bool ir, double target_s, double target_ratio) {
  Road& r = road();
  const std::filesystem::path& scan = ir ? r.rgbi_scan : r.rgb_scan;
  std::vector<double> ours;
  std::vector<double> import_s;
  std::vector<double> develop_s;
  std::vector<double> export_s;
  std::vector<double> peer;
  std::vector<double> ratios;
  bool peer_failed = false;
  for (auto _ : state) {
    std::optional<Times> t;
    {
      const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
      t = r.run(scan, ir);
    }
    if (!t) {
      state.SkipWithError("the road failed");
      return;
    }
    ours.push_back(t->total());
    import_s.push_back(t->import_s);
    develop_s.push_back(t->develop_s);
    export_s.push_back(t->export_s);
    if (r.peer && !peer_failed) {
      if (const auto p = r.run_peer(scan)) {
        peer.push_back(*p);
        ratios.push_back(t->total() / *p);
      } else {
        peer_failed = true;
      }
    }
  }
  state.counters["road_s"] = median(ours);
  state.counters["import_s"] = median(import_s);
  state.counters["develop_s"] = median(develop_s);
  state.counters["export_s"] = median(export_s);
  state.counters["target_s"] = target_s;
  if (!ratios.empty()) {
    state.counters["peer_s"] = median(peer);
    state.counters["ratio_to_peer"] = median(ratios);
    state.counters["target_ratio"] = target_ratio;
  } else {
    std::fprintf(stderr, "road_bench: %s\n",
                 r.peer ? "darktable-cli failed on the scan; the peer figures are left out"
                        : "darktable-cli is not installed (bench/road_peer_setup.sh installs it); the peer figures "
                          "are left out");
  }
}

void BM_road_rgb_24mp_jpeg_q92(benchmark::State& state) { road_vs_peer(state, false, 0.45, 0.15); }
BENCHMARK(BM_road_rgb_24mp_jpeg_q92)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_road_rgbi_24mp_jpeg_q92_ir_removal(benchmark::State& state) { road_vs_peer(state, true, 0.65, 0.22); }
BENCHMARK(BM_road_rgbi_24mp_jpeg_q92_ir_removal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// T(p) = serial + work / p, fitted by least squares to the medians of the RGB
// road at 1, 2, 4 and 8 threads.
void BM_road_rgb_amdahl_1_2_4_8(benchmark::State& state) {
  Road& r = road();
  constexpr std::array<int, 4> CORES = {1, 2, 4, 8};
  constexpr int ROUNDS = 5;
  std::array<double, 4> t{};
  // Each command's median at every thread count, to tell what does not scale
  // (reported at 1, 4 and 8 threads, so that each step's 4 to 8 ratio shows).
  std::array<Times, 4> steps{};
  for (auto _ : state) {
    // The thread counts take turns, one road each per round, up and then
    // down again, so that a spell of load from elsewhere on the machine falls
    // on every count alike instead of on whichever ran during it.
    std::array<std::vector<double>, 4> runs;
    std::array<std::array<std::vector<double>, 3>, 4> step_runs;
    for (int round = 0; round < ROUNDS; ++round) {
      for (std::size_t i = 0; i < CORES.size(); ++i) {
        const std::size_t k = round % 2 == 0 ? i : CORES.size() - 1 - i;
        const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, CORES[k]);
        const auto one = r.run(r.rgb_scan, false);
        if (!one) {
          state.SkipWithError("the road failed");
          return;
        }
        runs[k].push_back(one->total());
        step_runs[k][0].push_back(one->import_s);
        step_runs[k][1].push_back(one->develop_s);
        step_runs[k][2].push_back(one->export_s);
      }
    }
    for (std::size_t k = 0; k < CORES.size(); ++k) {
      t[k] = median(runs[k]);
      steps[k] = Times{median(step_runs[k][0]), median(step_runs[k][1]), median(step_runs[k][2])};
    }
  }
  double mx = 0;
  double mt = 0;
  for (std::size_t k = 0; k < CORES.size(); ++k) {
    mx += 1.0 / CORES[k] / CORES.size();
    mt += t[k] / CORES.size();
  }
  double sxx = 0;
  double sxt = 0;
  for (std::size_t k = 0; k < CORES.size(); ++k) {
    const double dx = 1.0 / CORES[k] - mx;
    sxx += dx * dx;
    sxt += dx * (t[k] - mt);
  }
  const double work = sxt / sxx;
  const double serial = mt - work * mx;
  state.counters["t1_s"] = t[0];
  state.counters["t2_s"] = t[1];
  state.counters["t4_s"] = t[2];
  state.counters["t8_s"] = t[3];
  for (const std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
    const std::string at = "_t" + std::to_string(CORES[k]) + "_s";
    state.counters["import" + at] = steps[k].import_s;
    state.counters["develop" + at] = steps[k].develop_s;
    state.counters["export" + at] = steps[k].export_s;
  }
  state.counters["serial_s"] = serial;
  state.counters["parallel_work_s"] = work;
  state.counters["target_serial_s"] = 0.15;
  state.counters["speedup_4_to_8"] = t[3] > 0 ? t[2] / t[3] : 0;
  state.counters["target_speedup_4_to_8"] = 1.6;
}
BENCHMARK(BM_road_rgb_amdahl_1_2_4_8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
