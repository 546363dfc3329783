#include "film_core/buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "film_core/parallel.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace film_core::buffer {

void prepare(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < LARGE_BYTES) {
    return;
  }
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  constexpr std::size_t PIECE = std::size_t{4} << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Only whole pages inside the buffer are touched.
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  if (end <= begin) {
    return;
  }
  const std::uintptr_t huge_begin = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t huge_end = end & ~(HUGE_PAGE - 1);
  if (huge_end > huge_begin) {
    (void)::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
  const std::size_t pieces = (end - begin + PIECE - 1) / PIECE;
  try {
    parallel::run_chunks(pieces, [&](std::size_t i) {
      const std::uintptr_t lo = begin + i * PIECE;
      const std::uintptr_t hi = std::min<std::uintptr_t>(end, lo + PIECE);
      // Kernels without this request answer EINVAL; the pages then fault in
      // when the buffer is filled.
      (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
    });
  } catch (...) {
    // The pool could not take the work: the pages fault in on first touch.
  }
}

}  // namespace film_core::buffer
