#pragma once
/// Large fresh buffers made ready before they are filled. Taking the page
/// faults of a new buffer of tens of megabytes one by one, on the one thread
/// that fills it, can cost more than the work that fills it. A prepared
/// buffer asks the kernel for huge pages and has its pages mapped in from
/// several threads at once. Both requests are advice: where the kernel
/// refuses them the buffer simply fills on first touch, and the contents
/// are never changed.

#include <cstddef>
#include <vector>

namespace film_core::buffer {

/// Buffers smaller than this are left alone: their faults cost little.
inline constexpr std::size_t LARGE_BYTES = std::size_t{4} << 20;

/// Prepares the memory [data, data + bytes) of a fresh buffer: huge pages
/// asked for on its 2 MiB-aligned part, and every whole page of it mapped
/// in, from several threads. Nothing happens below LARGE_BYTES.
void prepare(void* data, std::size_t bytes) noexcept;

/// A vector of `n` copies of `value` whose storage was prepared before it
/// was first written.
template <class T>
[[nodiscard]] std::vector<T> new_buffer(std::size_t n, const T& value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  prepare(v.data(), n * sizeof(T));
  v.assign(n, value);
  return v;
}

}  // namespace film_core::buffer
