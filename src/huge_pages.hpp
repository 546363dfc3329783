#pragma once
/// Large output buffers (pictures, rasters, the library's answer text) asked
/// to be backed by huge pages before their first touch. Filling a fresh
/// 50 MB buffer otherwise takes over ten thousand page faults, which can cost
/// more than the work that fills it. Contents and results are unchanged: the
/// request is a hint, and where the kernel refuses it the buffer keeps small
/// pages.

#include <cstddef>
#include <vector>

namespace app_lib::huge_pages {

/// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes).
/// Nothing happens for a range smaller than one huge page.
void advise(const void* p, std::size_t bytes) noexcept;

/// `n` copies of `value`, in a buffer advised before it is filled.
template <class T>
[[nodiscard]] std::vector<T> vector_of(std::size_t n, const T& value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  advise(v.data(), n * sizeof(T));
  v.assign(n, value);
  return v;
}

}  // namespace app_lib::huge_pages
