// The library load and the edit save on a real catalog file: "load_catalog"
// of 10,000 images with their edits, and the median of single saves with the
// catalog's durable sync setting.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/persistence.hpp"
#include "develop/catalog_service.hpp"
#include "develop/session.hpp"
#include "process_memory.hpp"

namespace {

using app_lib::catalog::Catalog;

constexpr int IMAGES = 10'000;

// An edit record shaped like the page's: about 80 keys, curves and bands.
std::string edit_record(int i) {
  std::string r = "{";
  for (int k = 0; k < 56; ++k) {
    r += "\"slider_" + std::to_string(k) + "\":" + std::to_string((i + k) % 200 - 100) + "." + std::to_string(k % 10) +
         "5,";
  }
  for (int k = 0; k < 12; ++k) {
    r += "\"flag_" + std::to_string(k) + "\":" + ((i + k) % 3 == 0 ? "true," : "false,");
  }
  for (int c = 0; c < 4; ++c) {
    r += "\"curve_" + std::to_string(c) + "\":[";
    for (int p = 0; p < 6; ++p) {
      r += std::string(p == 0 ? "" : ",") + "[" + std::to_string(p * 0.2) + "," + std::to_string(p * 0.19) + "]";
    }
    r += "],";
  }
  r += "\"mixer\":[";
  for (int b = 0; b < 8; ++b) {
    r += std::string(b == 0 ? "" : ",") + "{\"h\":0.0,\"s\":" + std::to_string(b * 3) + ",\"l\":-2.5}";
  }
  r += "],\"wb_baseline\":[1,1,1],\"temp\":5500,\"tint\":0,\"mode\":\"auto\",\"baseline_v\":2}";
  return r;
}

struct Library {
  std::filesystem::path dir;
  std::unique_ptr<Catalog> catalog;
  // The develop session the load refills, as the application has it.
  std::unique_ptr<app_lib::develop::SessionLibrary> session;
  std::size_t thumbnail_bytes = 0;
};

// One catalog per thumbnail size, built once; removed at exit.
Library& library(std::size_t thumbnail_bytes) {
  static std::map<std::size_t, Library> libraries;
  auto [it, fresh] = libraries.try_emplace(thumbnail_bytes);
  Library& lib = it->second;
  if (!fresh) {
    return lib;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-catalog-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  lib.dir = pattern;
  std::atexit([] {
    for (auto& [size, l] : libraries) {
      l.catalog.reset();
      std::error_code ec;
      std::filesystem::remove_all(l.dir, ec);
    }
  });
  std::filesystem::create_directories(lib.dir / "cache");
  auto opened = Catalog::open(lib.dir / "catalog.db");
  if (!opened) {
    std::abort();
  }
  lib.catalog = std::make_unique<Catalog>(std::move(*opened));
  auto develop = std::make_shared<app_lib::develop::Session>();
  develop->set_cache_dir(lib.dir / "cache");
  lib.session = std::make_unique<app_lib::develop::SessionLibrary>(std::move(develop));
  lib.thumbnail_bytes = thumbnail_bytes;
  const std::string thumbnail = "data:image/jpeg;base64," + std::string(thumbnail_bytes, 'Q');
  const std::string metadata =
      R"({"aperture":"f/8","camera":"Scanner","date":null,"file_size":48000000,"height":4000,"iso":null,"lens":null,"note":null,"shutter":null,"width":6000})";
  const std::string crop = R"({"x":0.02,"y":0.03,"w":0.95,"h":0.94,"angle":0.5,"aspect":"3:2"})";
  const std::string dust = R"({"strokes":[{"x":0.5,"y":0.5,"r":0.01}],"auto":false,"ir":true})";
  for (int i = 0; i < IMAGES; ++i) {
    // The scans are on disk, in roll folders of 36 frames: the load's
    // exists test walks a real path for every image.
    const std::filesystem::path roll = lib.dir / "Pictures" / ("Roll " + std::to_string(i / 36));
    const std::string name = "frame " + std::to_string(i % 36) + ".tif";
    std::filesystem::create_directories(roll);
    std::ofstream((roll / name).string(), std::ios::binary) << "II*";
    auto id = lib.catalog->upsert_image((roll / name).string(), name, metadata, thumbnail, i);
    if (!id || !lib.catalog->save_params(*id, edit_record(i)) || !lib.catalog->save_crop(*id, crop) ||
        !lib.catalog->save_dust(*id, dust)) {
      std::abort();
    }
    // Every third image was developed: its cache file is opened and its
    // head read by the load.
    if (i % 3 == 0) {
      std::ofstream((lib.dir / "cache" / (*id + ".qxcache")).string(), std::ios::binary) << "QXC2\x01 frame";
    }
  }
  return lib;
}

void BM_load_catalog_10000(benchmark::State& state) {
  Library& lib = library(static_cast<std::size_t>(state.range(0)));
  std::size_t answer_bytes = 0;
  double first_ms = -1.0;
  double peak_x_answer = 0.0;
  double peak_first_x = 0.0;
  std::vector<double> ms;
  for (auto _ : state) {
    bench_memory::reset_peak();
    const std::uint64_t before = bench_memory::status_bytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto answer = app_lib::catalog::load_catalog(*lib.catalog, *lib.session, {});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (answer) {
      // Above the size before the load, the answer itself included.
      const double peak = bench_memory::peak_above(before);
      const double x = peak / static_cast<double>(answer->size());
      // The first load maps the catalog file's pages in as well (SQLite
      // reads it through a memory map); later ones find them mapped.
      (first_ms < 0.0 ? peak_first_x : peak_x_answer) = first_ms < 0.0 ? x : std::max(peak_x_answer, x);
    }
    if (first_ms < 0.0) {
      // The first load of the process touches every page of the file and of
      // the answer for the first time, as the load at start-up does.
      first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    answer_bytes = answer->size();
    benchmark::DoNotOptimize(answer->data());
  }
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / (1 << 20);
  state.counters["first_ms"] = first_ms;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
  state.counters["peak_x_answer"] = peak_x_answer;
  state.counters["first_peak_x_answer"] = peak_first_x;
  if (state.range(0) == 39'000) {
    state.counters["target_ms"] = 500;
    state.counters["target_peak_x_answer"] = 1.5;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer_bytes));
}
// Thumbnail size in bytes of data-URL text: a small PNG of a failed decode,
// a 320-pixel JPEG develop preview, and the 39 KB preview of a detailed scan
// (the row with the targets).
BENCHMARK(BM_load_catalog_10000)
    ->Arg(2'000)
    ->Arg(20'000)
    ->Arg(39'000)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_save_edits(benchmark::State& state) {
  Library& lib = library(2'000);
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    // Every save changes the record: SQLite writes nothing for a row that
    // stays the same.
    const std::string record = edit_record(i);
    const std::string id = "bench-image-" + std::to_string(i % 500);
    ++i;
    const auto start = std::chrono::steady_clock::now();
    auto answer = app_lib::catalog::save_edits(*lib.catalog, id, record);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_save_edits)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
