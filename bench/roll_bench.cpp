// Rolls on disk: the develop of one frame of a 6000 x 4000 16-bit RGB +
// infrared scan to its photo TIFF, photo JPEG and sidecar on 8 threads, with
// the time of each step and the peak memory against the decoded scan; and
// the save of a roll of 36 frames within one file system, with the time of
// its syncs apart.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "develop/decoding.hpp"
#include "develop/full_pass.hpp"
#include "develop/image_sizes.hpp"
#include "develop/invert_params.hpp"
#include "develop/render_settings.hpp"
#include "develop/scans.hpp"
#include "film_core/parallel.hpp"
#include "roll/develop.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "roll/roll.hpp"
#include "roll/save.hpp"
#include "bench_fixture.hpp"
#include "process_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_image_chain.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = app_lib::util;
using namespace app_lib::roll;
using film_core::image::Image;

using bench_fixture::SCAN_H;
using bench_fixture::SCAN_W;
using bench_fixture::THREADS;
using bench_memory::reset_peak;
using bench_memory::status_bytes;

void remove_outputs(const Roll& roll) {
  std::error_code ec;
  for (const fs::path& p : {roll.photo_tiff(1), roll.photo_jpeg(1), roll.sidecar(1)}) {
    fs::remove(p, ec);
  }
}

void BM_render_frame_6000x4000_rgbi16(benchmark::State& state) {
  test_support::TempDir dir;
  auto opened = Roll::open_or_create(dir.path() / "roll");
  const Roll& roll = *opened;
  // In the page cache, as a scan just written is.
  bench_fixture::write_cached_scan(roll.new_original(1, "tif"), develop_test::negative_scan(SCAN_W, SCAN_H));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  const double decoded_bytes = bench_fixture::DECODED_BYTES;
  double peak_ratio = 0.0;
  RenderTimes sum;
  std::vector<double> frames;
  std::vector<double> pages;  // seconds each frame spent faulting in fresh buffers
  for (auto _ : state) {
    state.PauseTiming();
    remove_outputs(roll);
    reset_peak();
    const std::uint64_t before = status_bytes("VmRSS");
    RenderTimes t;
    state.ResumeTiming();
    const std::uint64_t pages0 = film_core::parallel::prepare_pages_nanoseconds();
    const auto t0 = bench_fixture::Clock::now();
    auto r = render_frame(roll, 1, Source{RecoveredSource{}}, {}, "2024-01-01T00:00:00Z", std::nullopt, place_new(), &t);
    frames.push_back(bench_fixture::seconds_since(t0));
    pages.push_back(static_cast<double>(film_core::parallel::prepare_pages_nanoseconds() - pages0) * 1e-9);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    peak_ratio = std::max(peak_ratio, static_cast<double>(status_bytes("VmHWM") - before) / decoded_bytes);
    sum.hash += t.hash;
    sum.decode += t.decode;
    sum.analyse += t.analyse;
    sum.render += t.render;
    sum.tiff += t.tiff;
    sum.jpeg += t.jpeg;
    sum.sidecar += t.sidecar;
    sum.preview += t.preview;
    state.ResumeTiming();
  }
  const double n = std::max<double>(1.0, static_cast<double>(state.iterations()));
  state.counters["hash_ms"] = sum.hash * 1e3 / n;
  state.counters["decode_ms"] = sum.decode * 1e3 / n;
  state.counters["analyse_ms"] = sum.analyse * 1e3 / n;
  state.counters["render_ms"] = sum.render * 1e3 / n;
  state.counters["tiff_ms"] = sum.tiff * 1e3 / n;
  state.counters["jpeg_ms"] = sum.jpeg * 1e3 / n;
  state.counters["sidecar_ms"] = sum.sidecar * 1e3 / n;
  state.counters["preview_ms"] = sum.preview * 1e3 / n;
  state.counters["target_ms"] = 600;
  // The first frame of the process apart from the others, which find the
  // pool's threads and the memory the first one set up.
  state.counters["first_frame_ms"] = frames.empty() ? 0.0 : frames.front() * 1e3;
  state.counters["median_frame_ms"] = bench_fixture::median(frames) * 1e3;
  // Of those, the time in faulting in the frame's fresh large buffers
  // (summed over the threads that asked): the first frame's memory is new
  // to the process, the later ones' was freed by the frame before.
  state.counters["first_pages_ms"] = pages.empty() ? 0.0 : pages.front() * 1e3;
  state.counters["median_pages_ms"] = bench_fixture::median(pages) * 1e3;
  state.counters["peak_x_decoded"] = peak_ratio;
  state.counters["target_peak_x"] = 2;
}
BENCHMARK(BM_render_frame_6000x4000_rgbi16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The frame develop's full-resolution render of the decoded scan (grain of
// the working image, the frame cut out, inversion, finishing) as one pass
// over bands of rows against the whole-image chain it replaced, in
// alternating order in the same run, each with its peak memory over the
// decoded scan.
void BM_frame_render_band_pass_vs_whole_image(benchmark::State& state) {
  test_support::TempDir dir;
  const fs::path scan = dir.path() / "scan.tif";
  develop_test::write_tiff16(scan, develop_test::negative_scan(SCAN_W, SCAN_H));
  auto decoded = app_lib::develop::decode_scan_unchecked(scan.string());
  if (!decoded) {
    state.SkipWithError(decoded.error().c_str());
    return;
  }
  Image work = std::move(decoded->image);
  work.ir.reset();  // the frame develop drops the plane before its render
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  const auto params = app_lib::develop::default_invert_params();
  const auto inversion = app_lib::develop::inversion_from(params, develop_test::NEGATIVE_BASE, 1.6F, {1.0F, 1.0F, 1.0F});
  const app_lib::geometry::Rect frame{0.02, 0.08, 0.96, 0.84};
  std::vector<double> band;
  std::vector<double> whole;
  std::vector<double> ratios;
  double band_peak = 0;
  double whole_peak = 0;
  auto timed = [&](auto&& run, double& peak) {
    const auto [s, img] = bench_fixture::timed_peak(run, peak);
    benchmark::DoNotOptimize(img.pixels.data());
    return s;
  };
  auto band_pass = [&] {
    app_lib::develop::FullPass pass;
    pass.scan = &work;
    pass.grain_edge = app_lib::develop::WORKING_EDGE;
    pass.crop = app_lib::geometry::crop_px(frame, work.width, work.height);
    pass.inversion = inversion;
    pass.finish = app_lib::develop::finish_from(params);
    return app_lib::develop::render_full(pass);
  };
  auto whole_chain = [&] {
    return test_support::whole_image_render(work, app_lib::develop::WORKING_EDGE, {frame, 0, false, false, 0.0F},
                                            inversion, app_lib::develop::finish_from(params), {}, {}, false);
  };
  benchmark::IterationCount turn = 0;
  for (auto _ : state) {
    double b = 0;
    double w = 0;
    bench_fixture::in_turn(
        turn++, [&] { b = timed(band_pass, band_peak); }, [&] { w = timed(whole_chain, whole_peak); });
    band.push_back(b);
    whole.push_back(w);
    ratios.push_back(b / w);
  }
  using bench_fixture::median;
  state.counters["band_pass_ms"] = median(band) * 1e3;
  state.counters["whole_image_ms"] = median(whole) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["band_peak_x_decoded"] = band_peak;
  state.counters["whole_peak_x_decoded"] = whole_peak;
  state.counters["target_peak_x"] = 2;
}
BENCHMARK(BM_frame_render_band_pass_vs_whole_image)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// A working roll of 36 finished frames of realistic sizes (photos and scans
// are never read by the save, so their content is filler).
void fill_roll(const Roll& roll) {
  const std::string jpeg(3 << 20, 'j');
  const std::string scan(4 << 20, 's');
  for (std::uint32_t n = 1; n <= 36; ++n) {
    std::ofstream(roll.photo_jpeg(n), std::ios::binary) << jpeg;
    std::ofstream(roll.photo_tiff(n), std::ios::binary) << "tiff";
    std::ofstream(roll.new_original(n, "tif"), std::ios::binary) << scan;
    std::ofstream(roll.sidecar(n), std::ios::binary) << "{}";
  }
}

void BM_save_roll_36_frames(benchmark::State& state) {
  test_support::TempDir dir;
  std::vector<PhotoRequest> photos;
  for (std::uint32_t n = 1; n <= 36; ++n) {
    photos.emplace_back(n, "Photo of frame " + std::to_string(n));
  }
  double sync_s = 0.0;
  double total_s = 0.0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto opened = Roll::open_or_create(dir.path() / ("work " + std::to_string(run)));
    fill_roll(*opened);
    const fs::path parent = dir.path() / "saved";
    ++run;
    const std::uint64_t sync0 = util::sync_nanoseconds();
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    auto saved = save_roll(*opened, parent, "Roll", photos, PhotoFormat::Jpeg, true);
    state.PauseTiming();
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sync_s += static_cast<double>(util::sync_nanoseconds() - sync0) * 1e-9;
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    std::error_code ec;
    fs::remove_all(saved->folder, ec);
    fs::remove_all(opened->root(), ec);
    state.ResumeTiming();
  }
  const double n = std::max<double>(1.0, static_cast<double>(state.iterations()));
  state.counters["syncs_ms"] = sync_s * 1e3 / n;
  state.counters["without_syncs_ms"] = (total_s - sync_s) * 1e3 / n;
  state.counters["target_without_syncs_ms"] = 50;
}
BENCHMARK(BM_save_roll_36_frames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
