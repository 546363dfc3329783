#pragma once
/// The one data-parallel helper every per-pixel loop uses (oneTBB inside).
///
/// Work is split into row ranges of a fixed size that depends only on the
/// image shape, never on the number of threads, so reductions that merge
/// per-chunk partials in chunk order repeat bit for bit on any machine.
/// Small images run inline on the caller's thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "film_core/image.hpp"

namespace film_core::parallel {

/// Rows per chunk for an image of `width` columns: about 32k pixels a chunk.
[[nodiscard]] std::size_t rows_per_chunk(std::size_t width) noexcept;

/// Runs `body(chunk_index)` for every chunk in 0..chunks, on the process-wide
/// pool. Exceptions thrown by a body are rethrown on the caller's thread.
void run_chunks(std::size_t chunks, const std::function<void(std::size_t)>& body);

/// Runs `body` on the calling thread so that, while it waits for parallel
/// work started inside it, the thread takes up only that work: never a task
/// of a loop it runs within, which could hold it long after its own work is
/// done. Other threads may still help with the work `body` starts.
void isolated(const std::function<void()>& body);

/// Calls `kernel(row_begin, row_end)` over [0, rows) in row ranges, in
/// parallel. Kernels write disjoint rows of one output buffer. Images of
/// fewer than about 64k pixels run as a single inline call.
template <class Kernel>
void for_rows(std::size_t rows, std::size_t width, Kernel&& kernel) {
  const std::size_t step = rows_per_chunk(width);
  if (rows == 0) {
    return;
  }
  if (rows * (width == 0 ? 1 : width) < 65536 || rows <= step) {
    kernel(std::size_t{0}, rows);
    return;
  }
  const std::size_t chunks = (rows + step - 1) / step;
  run_chunks(chunks, [&](std::size_t c) {
    const std::size_t begin = c * step;
    const std::size_t end = begin + step < rows ? begin + step : rows;
    kernel(begin, end);
  });
}

/// Same split as `for_rows` over a flat range of `count` items (pixels,
/// values): `kernel(begin, end)` over item ranges.
template <class Kernel>
void for_items(std::size_t count, Kernel&& kernel) {
  for_rows(count, 1, [&](std::size_t b, std::size_t e) { kernel(b, e); });
}

/// Deterministic reduction over rows: `map(row_begin, row_end)` gives one
/// partial per chunk, and `merge(acc, partial)` folds them in chunk order
/// starting from `init`.
template <class T, class Map, class Merge>
[[nodiscard]] T reduce_rows(std::size_t rows, std::size_t width, T init, Map&& map, Merge&& merge) {
  const std::size_t step = rows_per_chunk(width);
  if (rows == 0) {
    return init;
  }
  const std::size_t chunks = (rows + step - 1) / step;
  std::vector<T> partials(chunks, init);
  auto one = [&](std::size_t c) {
    const std::size_t begin = c * step;
    const std::size_t end = begin + step < rows ? begin + step : rows;
    partials[c] = map(begin, end);
  };
  if (rows * (width == 0 ? 1 : width) < 65536 || chunks == 1) {
    for (std::size_t c = 0; c < chunks; ++c) {
      one(c);
    }
  } else {
    run_chunks(chunks, one);
  }
  T acc = std::move(init);
  for (auto& p : partials) {
    acc = merge(std::move(acc), std::move(p));
  }
  return acc;
}

/// Asks the kernel to back the storage at [begin, begin + bytes) with huge
/// pages (a hint; where it is refused, small pages serve) and faults them in
/// now, from several threads at once, so that the page faults and the
/// kernel's zeroing of fresh pages are not all taken by the one thread that
/// first writes the buffer. Small ranges are left alone.
void prepare_pages(const void* begin, std::size_t bytes);

/// Time the process has spent in `prepare_pages` on ranges it faulted in,
/// summed over the threads that called it, in nanoseconds (for the
/// benchmarks: a fresh process's buffers cost far more here than buffers
/// whose memory the process has just freed).
[[nodiscard]] std::uint64_t prepare_pages_nanoseconds() noexcept;

/// `n` copies of `value` in storage prepared as above: big output buffers of
/// the per-pixel loops, which would otherwise cost tens of thousands of page
/// faults on one thread.
template <class T>
[[nodiscard]] std::vector<T> new_buffer(std::size_t n, const T& value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  prepare_pages(v.data(), n * sizeof(T));
  v.assign(n, value);
  return v;
}

/// A picture's pixel plane of `n` black pixels. Its allocator hands out
/// zeroed storage and makes its elements without a fill (`image::Pixels`):
/// the pages of a large plane are faulted in by several threads, as above,
/// and nothing fills the plane before its own loops write it.
[[nodiscard]] inline image::Pixels new_pixels(std::size_t n) {
  image::Pixels v(n);
  prepare_pages(v.data(), n * sizeof(image::Rgb));
  return v;
}

/// Items 0 .. n - 1 finished on any threads in any order (the strips of a
/// file being encoded), handed on in index order: each as soon as it and
/// every item before it are finished, on the thread that completes that run,
/// one hand-on at a time and outside the lock, so that the other threads go
/// on finishing items meanwhile.
class InOrder {
 public:
  /// For `n` items, none finished yet; before the first `finished`.
  void start(std::size_t n) {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_finished.assign(n, 0);
    m_handed_on = 0;
  }

  /// Item `i` is finished: `put(k)` for it and every finished item after it
  /// still waiting, in order, unless another thread is handing items on
  /// already, in which case that thread finds this one too before it stops.
  /// Whatever the finishing thread wrote before this call is seen by `put`.
  template <class Put>
  void finished(std::size_t i, Put&& put) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_finished[i] = 1;
    if (m_handing_on) {
      return;
    }
    m_handing_on = true;
    while (m_handed_on < m_finished.size() && m_finished[m_handed_on] != 0) {
      const std::size_t k = m_handed_on++;
      hold.unlock();
      put(k);
      hold.lock();
    }
    m_handing_on = false;
  }

  /// How many items went on.
  [[nodiscard]] std::size_t handed_on() {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_handed_on;
  }

 private:
  std::mutex m_lock;
  std::vector<char> m_finished;
  std::size_t m_handed_on = 0;
  bool m_handing_on = false;
};

/// Large buffers kept from one use to the next, so that a pass run again
/// and again (one export after another) does not fault in and zero fresh
/// pages for the same buffers each time: on this kind of machine that costs
/// more than the work that fills them. At most `max_count` buffers of
/// `max_bytes` in all are kept: giving one back beyond that frees the
/// smallest kept ones first. Safe to share between threads. Everything kept
/// is freed with the pool.
template <class T>
class BufferPool {
  static_assert(std::is_trivially_copyable_v<T>, "pooled buffers hold plain samples");

 public:
  BufferPool(std::size_t max_bytes, std::size_t max_count) : m_max_bytes(max_bytes), m_max_count(max_count) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  /// `n` elements whose values are unspecified: the smallest kept buffer
  /// that holds them, else a new one whose pages `prepare_pages` faulted in.
  [[nodiscard]] std::vector<T> take(std::size_t n) {
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      auto best = m_kept.end();
      for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->capacity() >= n && (best == m_kept.end() || it->capacity() < best->capacity())) {
          best = it;
        }
      }
      if (best != m_kept.end()) {
        std::vector<T> v = std::move(*best);
        m_kept.erase(best);
        m_kept_bytes -= v.capacity() * sizeof(T);
        // Values past the old size are made (rarely: a kept buffer keeps
        // the size it was last used at); within it they stay as they were.
        v.resize(n);
        return v;
      }
    }
    std::vector<T> v;
    v.reserve(n);
    prepare_pages(v.data(), n * sizeof(T));
    v.resize(n);
    return v;
  }

  /// Keeps `v` for a later `take`, making room by freeing the smallest kept
  /// buffers; frees it instead when it alone is beyond the bounds.
  void give_back(std::vector<T> v) {
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (bytes == 0 || bytes > m_max_bytes || m_max_count == 0) {
      return;
    }
    const std::lock_guard<std::mutex> hold(m_lock);
    while (!m_kept.empty() && (m_kept_bytes + bytes > m_max_bytes || m_kept.size() >= m_max_count)) {
      auto smallest = std::min_element(m_kept.begin(), m_kept.end(),
                                       [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
      m_kept_bytes -= smallest->capacity() * sizeof(T);
      m_kept.erase(smallest);
    }
    m_kept_bytes += bytes;
    m_kept.push_back(std::move(v));
  }

  /// Bytes of the buffers kept now.
  [[nodiscard]] std::size_t kept_bytes() const {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_kept_bytes;
  }

 private:
  const std::size_t m_max_bytes;
  const std::size_t m_max_count;
  mutable std::mutex m_lock;
  std::vector<std::vector<T>> m_kept;
  std::size_t m_kept_bytes = 0;
};

}  // namespace film_core::parallel
