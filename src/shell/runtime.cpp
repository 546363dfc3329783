/*
 * Runs queued jobs on detached threads in two pools, each guarded by its own mutex and condition
 * variable. The task pool starts its workers at construction, while the blocking pool starts
 * threads as jobs arrive and lets idle ones go. Both use one worker loop, which turns a job's
 * exception into a report. Since the threads are detached, the destructor learns of their end from
 * the thread count alone.
 */
#include "shell/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "shell/debug_log.hpp"

namespace app_lib::shell::runtime {

namespace {
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
}

std::string describe_current_exception(std::string_view where) {
  std::string payload;
  bool text = true;
  try {
    throw;
  } catch (const shell::debug_log::Panic& p) {
    shell::debug_log::report_panic(p.location(), p.what());
    return std::string(where) + " panicked: " + p.what();
  } catch (const std::exception& e) {
    payload = e.what();
  } catch (...) {
    text = false;
  }
  const auto here = std::source_location::current();
  shell::debug_log::report_panic(here, text ? std::optional<std::string>(payload) : std::nullopt);
  return std::string(where) + " panicked: " + (text ? payload : std::string("<non-string panic>"));
}

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : m_workers(std::max<std::size_t>(1, workers)), m_max_blocking(std::max<std::size_t>(1, max_blocking)) {
  // Held while the threads start, so that none enters its loop before it is counted.
  std::lock_guard lock(m_tasks.mutex);
  for (std::size_t i = 0; i < m_workers; ++i) {
    std::thread(worker_loop, std::ref(m_tasks), false).detach();
    ++m_tasks.threads;
  }
}

Runtime::~Runtime() {
  for (Pool* pool : {&m_tasks, &m_blocking}) {
    std::unique_lock lock(pool->mutex);
    pool->stopping = true;
    pool->cv.notify_all();
    pool->cv.wait(lock, [&] { return pool->threads == 0; });
  }
}

void Runtime::worker_loop(Pool& pool, bool elastic) {
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.idle;
    bool timed_out = false;
    if (elastic) {
      timed_out = !pool.cv.wait_for(lock, kBlockingKeepAlive, [&] { return pool.stopping || !pool.queue.empty(); });
    } else {
      pool.cv.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
    }
    --pool.idle;
    // A stopping pool still empties its queue first. The notice wakes the destructor, which waits
    // for the count to reach zero.
    if (pool.queue.empty() && (pool.stopping || timed_out)) {
      --pool.threads;
      pool.cv.notify_all();
      return;
    }
    auto job = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      (void)describe_current_exception("task");
    }
    // Destroys what the job captured while the mutex is free, so a destructor run here may itself
    // spawn a job.
    job = nullptr;
    lock.lock();
  }
}

void Runtime::spawn(std::function<void()> job) {
  std::lock_guard lock(m_tasks.mutex);
  m_tasks.queue.push_back(std::move(job));
  m_tasks.cv.notify_one();
}

void Runtime::grow_blocking_locked() {
  // A woken thread counts as idle until it takes its job, so the idle count is held against the
  // whole queue, the new job included: 1 idle with 2 queued starts a thread, 1 idle with 1 queued
  // does not.
  if (m_blocking.idle >= m_blocking.queue.size() || m_blocking.threads >= m_max_blocking) {
    return;
  }
  ++m_blocking.threads;
  try {
    std::thread(worker_loop, std::ref(m_blocking), true).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for a running one.
    --m_blocking.threads;
  }
}

void Runtime::spawn_blocking(std::function<void()> job) {
  std::lock_guard lock(m_blocking.mutex);
  m_blocking.queue.push_back(std::move(job));
  grow_blocking_locked();
  m_blocking.cv.notify_one();
}

Runtime& global() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = new Runtime(std::max(4U, std::thread::hardware_concurrency()), 64);
  return *rt;
}

}  // namespace app_lib::shell::runtime
