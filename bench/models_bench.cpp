// The learned-model paths on a 2560 x 1707 picture, with the tiny stand-in
// models of the tests (ONNX Runtime 1.30, CPU provider, its default thread
// pool): the dust detector pass, MI-GAN healing of 20 spots and the x4
// upscale, each as time per megapixel with the share spent outside the
// runtime's run calls (tiling, packing, blending); and the hashing of the
// status commands over files of the distributed sizes, in MB/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "film_core/image.hpp"
#include "models/autodust_assets.hpp"
#include "models/autodust_engine.hpp"
#include "models/ort.hpp"
#include "retouch/upscale.hpp"
#include "support/temp_dir.hpp"
#include "views/baked_pixels.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = app_lib::models;
using film_core::image::Image;

constexpr std::size_t W = 2560;
constexpr std::size_t H = 1707;
const double MEGAPIXELS = static_cast<double>(W * H) / 1e6;

fs::path source_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

// A data folder with the runtime and the stand-ins in the real models' places.
const fs::path& data_dir() {
  static test_support::TempDir dir;
  static const fs::path data = [] {
    const fs::path d = dir.path() / "data";
    const fs::path made = dir.path() / "made";
    const std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/app/models/make_models.py").string() +
                            "' '" + made.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::abort();
    }
    fs::create_directories(d / "upscaler");
    fs::create_directories(d / "autodust");
    fs::copy_file(source_dir() / ".deps/onnxruntime/1.30.0/libonnxruntime.so.1", d / "upscaler" / "libonnxruntime.so.1");
    fs::copy_file(made / "upscaler_x4.onnx", d / "upscaler" / models::assets::UPSCALER_FILE);
    fs::copy_file(made / "detector.onnx", d / "autodust" / models::assets::DETECTOR_FILE);
    fs::copy_file(made / "migan.onnx", d / "autodust" / models::assets::MIGAN_FILE);
    return d;
  }();
  return data;
}

const Image& picture() {
  static const Image img = [] {
    Image p = Image::filled(W, H);
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        p.at(x, y) = {0.2F + 0.6F * static_cast<float>(x) / W, 0.3F + 0.4F * static_cast<float>(y) / H, 0.5F};
      }
    }
    return p;
  }();
  return img;
}

// Sets the per-megapixel time, the model loading per call, and the share of
// the rest spent outside the runtime's run calls (tiling, packing,
// blending).
void report(benchmark::State& state, double seconds, std::uint64_t run_ns, std::uint64_t create_ns,
            double megapixels) {
  const double runs = static_cast<double>(state.iterations());
  const double load = static_cast<double>(create_ns) * 1e-9;
  const double work = seconds - load;
  state.counters["ms_per_MP"] = seconds / runs * 1e3 / megapixels;
  state.counters["load_ms"] = load / runs * 1e3;
  state.counters["run_ms"] = static_cast<double>(run_ns) * 1e-6 / runs;
  state.counters["outside_run_%"] = 100.0 * (1.0 - static_cast<double>(run_ns) * 1e-9 / work);
  state.counters["threads"] = static_cast<double>(std::thread::hardware_concurrency());
}

template <class F>
void timed(benchmark::State& state, double megapixels, F&& body) {
  double seconds = 0.0;
  std::uint64_t run_ns = 0;
  std::uint64_t create_ns = 0;
  (void)data_dir();
  (void)picture();
  for (auto _ : state) {
    const std::uint64_t before = models::ort::run_nanoseconds();
    const std::uint64_t created = models::ort::create_nanoseconds();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run_ns += models::ort::run_nanoseconds() - before;
    create_ns += models::ort::create_nanoseconds() - created;
  }
  report(state, seconds, run_ns, create_ns, megapixels);
}

void BM_DetectorPass(benchmark::State& state) {
  const auto size = app_lib::views::detector_input_size(W, H);
  timed(state, MEGAPIXELS, [&] {
    auto out = models::engine::run_model(data_dir(), data_dir() / "autodust" / models::assets::DETECTOR_FILE,
                                         app_lib::views::detector_input(picture(), size));
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_DetectorPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_MiGanTwentySpots(benchmark::State& state) {
  film_core::dust::Mask mask{std::vector<std::uint8_t>(W * H, 0), 0, 0, W, H};
  std::mt19937 rng(7);
  for (int s = 0; s < 20; ++s) {
    const std::size_t cx = 20 + rng() % (W - 40);
    const std::size_t cy = 20 + rng() % (H - 40);
    for (std::size_t y = cy - 3; y <= cy + 3; ++y) {
      for (std::size_t x = cx - 3; x <= cx + 3; ++x) {
        mask.data[y * W + x] = 1;
      }
    }
  }
  timed(state, MEGAPIXELS, [&] {
    Image img = picture().clone();
    auto ok = models::engine::inpaint(data_dir(), img, mask, {0.9F, 0.8F, 0.7F});
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_MiGanTwentySpots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UpscaleX4(benchmark::State& state) {
  // To 8192 on the long edge: the model sees 2048 x 1366 in 288-pixel tiles.
  const auto in = app_lib::retouch::upscale_input_size(W, H, 8192);
  timed(state, static_cast<double>(in.width) * in.height / 1e6, [&] {
    auto big = app_lib::retouch::upscale_picture(data_dir(), picture(), 8192, {});
    benchmark::DoNotOptimize(big);
  });
}
BENCHMARK(BM_UpscaleX4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Files of the distributed sizes; the status commands hash each dust model
// twice and the upscaler's two files once.
void BM_StatusHashing(benchmark::State& state) {
  static test_support::TempDir dir;
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    std::mt19937 rng(3);
    for (const auto* a : {&models::assets::detector_asset(), &models::assets::migan_asset(),
                          &models::assets::runtime_asset(), &models::assets::upscaler_asset()}) {
      const fs::path p = dir.path() / a->file;
      std::vector<char> bytes(a->size);
      for (char& b : bytes) {
        b = static_cast<char>(rng());
      }
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.push_back(p);
    }
    return out;
  }();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (int twice = 0; twice < 2; ++twice) {
      for (std::size_t i = 0; i < 2; ++i) {
        benchmark::DoNotOptimize(models::assets::file_sha256(files[i]));
        bytes += fs::file_size(files[i]);
      }
    }
    for (std::size_t i = 2; i < 4; ++i) {
      benchmark::DoNotOptimize(models::assets::file_sha256(files[i]));
      bytes += fs::file_size(files[i]);
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusHashing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
