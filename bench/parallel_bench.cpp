// The data-parallel helper against a plain loop: the cost of the split.
#include <benchmark/benchmark.h>

#include <vector>

#include "film_core/parallel.hpp"

namespace {

void BM_for_rows_scale_24mp(benchmark::State& state) {
  const std::size_t w = 6000;
  const std::size_t h = 4000;
  std::vector<float> src(w * h * 3, 0.5F);
  std::vector<float> dst(w * h * 3);
  for (auto _ : state) {
    // Row bounds become sample indices, e excluded: rows 2 to 4 cover samples 36000 to 71999, so
    // disjoint bands share no writes.
    film_core::parallel::for_rows(h, w, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b * w * 3; i < e * w * 3; ++i) {
        dst[i] = src[i] * 1.5F;
      }
    });
    benchmark::DoNotOptimize(dst.data());
  }
  // Four bytes per float, counted for both the read and the write: 576,000,000 bytes per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w * h * 3 * 4 * 2));
}
// Wall time, as the calling thread's CPU time would miss work on other threads.
BENCHMARK(BM_for_rows_scale_24mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
