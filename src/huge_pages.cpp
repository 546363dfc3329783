/*
 * Rounds the start up and the end down to 2 MiB boundaries, so a 5 MiB buffer starting at 1 MiB is
 * advised from 2 to 6 MiB.
 */
#include "huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace app_lib::huge_pages {

void advise(const void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (at + bytes) & ~(HUGE_PAGE - 1);
  // For a small range the rounded end can lie below the start, and the unsigned length would wrap.
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

}  // namespace app_lib::huge_pages
