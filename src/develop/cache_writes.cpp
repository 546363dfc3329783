#include "develop/cache_writes.hpp"

#include <sys/resource.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "develop/cache.hpp"

namespace app_lib::develop {

namespace {

// Lowers the calling thread's CPU priority for the rest of its life: the
// lowest nice value, and the scheduler's class for background work, which
// takes only what other threads leave (a nice value alone still takes a
// share of cores the commands keep busy). The compressor's threads it
// starts inherit both. A thread that cannot be lowered writes at the
// priority it has.
void lower_this_thread() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), CacheWrites::WRITER_NICE);
  const sched_param none{};
  (void)::sched_setscheduler(0, SCHED_IDLE, &none);
}

}  // namespace

void CacheWrites::submit(std::string id, std::filesystem::path path, const Rgb& base,
                         std::shared_ptr<const film_core::image::Image> working, film_core::image::Image analysis,
                         std::function<void()> written) {
  bool start = false;
  {
    std::lock_guard lock(m_mutex);
    Job job{std::move(id), std::move(path), base, std::move(working), std::move(analysis), std::move(written)};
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
      // A thread of its own, as its priority cannot be raised again after.
      std::thread([self = shared_from_this()] {
        lower_this_thread();
        try {
          self->drain();
        } catch (const std::exception& e) {
          fmt::print(stderr, "[cache] the writer stopped: {}\n", e.what());
        }
      }).detach();
    } catch (...) {
      // No thread to hand it to: write it here, as before.
      drain();
    }
  }
}

void CacheWrites::write_now(std::unique_lock<std::mutex>& lock, std::deque<Job>::iterator at) {
  Job job = std::move(*at);
  m_waiting.erase(at);
  m_writing.push_back(job.id);
  lock.unlock();
  try {
    auto first = cache::write(job.path, job.base, *job.working, job.analysis);
    bool landed = first.has_value();
    if (!first) {
      fmt::print(stderr, "[cache] write failed for {}: {}; retrying once\n", job.id, first.error());
      auto second = cache::write(job.path, job.base, *job.working, job.analysis);
      landed = second.has_value();
      if (!second) {
        fmt::print(stderr, "[cache] write RETRY also failed for {}: {}\n", job.id, second.error());
      }
    }
    if (landed && job.written) {
      job.written();
    }
  } catch (const std::exception& e) {
    // Out of memory for the compressed payload: no file, as after a crash.
    fmt::print(stderr, "[cache] write failed for {}: {}\n", job.id, e.what());
  }
  const std::string id = std::move(job.id);
  // The images are let go before anyone waiting is woken.
  job = Job{};
  lock.lock();
  m_writing.erase(std::ranges::find(m_writing, id));
  m_idle.notify_all();
}

std::deque<CacheWrites::Job>::iterator CacheWrites::next_writable() {
  return std::ranges::find_if(m_waiting, [&](const Job& j) { return !writing(j.id); });
}

bool CacheWrites::writing(std::string_view id) const { return std::ranges::find(m_writing, id) != m_writing.end(); }

void CacheWrites::drain() {
  std::unique_lock lock(m_mutex);
  while (!m_waiting.empty()) {
    const auto next = next_writable();
    if (next == m_waiting.end()) {
      // Every waiting file's id is being written by a waiter; its turn next.
      m_idle.wait(lock);
      continue;
    }
    write_now(lock, next);
  }
  m_draining = false;
  m_idle.notify_all();
}

void CacheWrites::settle(std::string_view id) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (writing(id)) {
      m_idle.wait(lock);
      continue;
    }
    const auto it = std::ranges::find(m_waiting, id, &Job::id);
    if (it == m_waiting.end()) {
      return;
    }
    write_now(lock, it);
  }
}

void CacheWrites::settle_all() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    const auto next = next_writable();
    if (next != m_waiting.end()) {
      write_now(lock, next);
      continue;
    }
    if (m_waiting.empty() && m_writing.empty()) {
      return;
    }
    m_idle.wait(lock);
  }
}

void CacheWrites::cancel(std::string_view id) {
  std::unique_lock lock(m_mutex);
  std::erase_if(m_waiting, [&](const Job& j) { return j.id == id; });
  m_idle.wait(lock, [&] { return !writing(id); });
}

void CacheWrites::cancel_all() {
  std::unique_lock lock(m_mutex);
  m_waiting.clear();
  m_idle.wait(lock, [&] { return m_writing.empty(); });
}

}  // namespace app_lib::develop
