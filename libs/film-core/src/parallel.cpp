/*
 * Runs numbered chunks as TBB tasks and uses them to fault large buffers in on several threads
 * before they are filled. Time spent on that is added to one atomic counter, shared by all
 * callers.
 */
#include "film_core/parallel.hpp"

#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace film_core::parallel {

namespace {
std::atomic<std::uint64_t> g_prepare_ns{0};
}  // namespace

// Aims at 32,768 pixels a chunk but never returns zero: width 6000 gives 5 rows, width 40,000
// gives 1.
std::size_t rows_per_chunk(std::size_t width) noexcept {
  constexpr std::size_t target_pixels = 32768;
  if (width == 0) {
    return target_pixels;
  }
  const std::size_t rows = target_pixels / width;
  return rows == 0 ? 1 : rows;
}

void run_chunks(std::size_t chunks, const std::function<void(std::size_t)>& body) {
  // simple_partitioner with grain 1: every chunk is its own task, so the
  // split is exactly the caller's and never depends on the thread count.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
          body(c);
        }
      },
      tbb::simple_partitioner());
}

// While body waits on an inner loop, its thread cannot pick up unrelated outer tasks.
void isolated(const std::function<void()>& body) { tbb::this_task_arena::isolate(body); }

void prepare_pages(const void* begin, std::size_t bytes) {
  constexpr std::size_t huge = std::size_t{2} << 20;
  if (bytes < 2 * huge) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  // Start rounds up and end rounds down to 2 MiB, so no page outside the buffer is touched: 8 MiB
  // starting at 3 MiB gives 4 to 10 MiB.
  const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (start + bytes) & ~(huge - 1);
  if (last <= first) {
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  constexpr std::size_t piece = std::size_t{2} << 20;
  const std::size_t len = last - first;
  run_chunks((len + piece - 1) / piece, [&](std::size_t i) {
    const std::size_t off = i * piece;
    // Kernels without this request answer EINVAL; the buffer then fills on first touch.
    ::madvise(reinterpret_cast<void*>(first + off), off + piece < len ? piece : len - off, MADV_POPULATE_WRITE);
  });
  // Elapsed time of the whole call, not summed over threads.
  g_prepare_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));
}

std::uint64_t prepare_pages_nanoseconds() noexcept { return g_prepare_ns.load(); }

}  // namespace film_core::parallel
