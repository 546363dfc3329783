#include "develop/cache_writes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "develop/cache.hpp"
#include "shell/runtime.hpp"

namespace app_lib::develop {

void CacheWrites::submit(std::string id, std::filesystem::path path, const Rgb& base,
                         std::shared_ptr<const film_core::image::Image> working, film_core::image::Image analysis) {
  bool start = false;
  {
    std::lock_guard lock(m_mutex);
    Job job{std::move(id), std::move(path), base, std::move(working), std::move(analysis)};
    const auto same = std::ranges::find(m_waiting, job.id, &Job::id);
    if (same != m_waiting.end()) {
      *same = std::move(job);
    } else {
      m_waiting.push_back(std::move(job));
    }
    start = !m_draining;
    m_draining = true;
  }
  if (start) {
    try {
      shell::runtime::global().spawn_blocking([self = shared_from_this()] { self->drain(); });
    } catch (...) {
      // No thread to hand it to: write it here, as before.
      drain();
    }
  }
}

void CacheWrites::drain() {
  std::unique_lock lock(m_mutex);
  while (!m_waiting.empty()) {
    Job job = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_writing = job.id;
    lock.unlock();
    try {
      auto first = cache::write(job.path, job.base, *job.working, job.analysis);
      if (!first) {
        fmt::print(stderr, "[cache] write failed for {}: {}; retrying once\n", job.id, first.error());
        auto second = cache::write(job.path, job.base, *job.working, job.analysis);
        if (!second) {
          fmt::print(stderr, "[cache] write RETRY also failed for {}: {}\n", job.id, second.error());
        }
      }
    } catch (const std::exception& e) {
      // Out of memory for the compressed payload: no file, as after a crash.
      fmt::print(stderr, "[cache] write failed for {}: {}\n", job.id, e.what());
    }
    // The images are let go before anyone waiting is woken.
    job = Job{};
    lock.lock();
    m_writing.clear();
    m_idle.notify_all();
  }
  m_draining = false;
  m_idle.notify_all();
}

bool CacheWrites::busy_with(std::string_view id) const {
  return m_writing == id || std::ranges::find(m_waiting, id, &Job::id) != m_waiting.end();
}

void CacheWrites::settle(std::string_view id) {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [&] { return !busy_with(id); });
}

void CacheWrites::settle_all() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [&] { return !m_draining; });
}

void CacheWrites::cancel(std::string_view id) {
  std::unique_lock lock(m_mutex);
  std::erase_if(m_waiting, [&](const Job& j) { return j.id == id; });
  m_idle.wait(lock, [&] { return m_writing != id; });
}

void CacheWrites::cancel_all() {
  std::unique_lock lock(m_mutex);
  m_waiting.clear();
  m_idle.wait(lock, [&] { return m_writing.empty(); });
}

}  // namespace app_lib::develop
