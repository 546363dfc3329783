// The memory-bandwidth baseline every benchmark program reports beside its
// own figures: a plain copy of a buffer far larger than the caches.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void BM_baseline_memcpy_256MiB(benchmark::State& state) {
  const std::size_t bytes = std::size_t{256} << 20;
  std::vector<char> src(bytes, 1);
  std::vector<char> dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_baseline_memcpy_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
