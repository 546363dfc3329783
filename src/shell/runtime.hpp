#pragma once
/// The task runtime of the asynchronous commands: a fixed pool of worker
/// threads that run command tasks, and an elastic blocking pool for the heavy
/// work those tasks hand off and wait for. Every job is run inside a catch:
/// an exception never leaves a pool thread, it becomes an error answer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace app_lib::shell::runtime {

/// Turns the exception in flight into one line of text and reports it to the
/// panic hooks. Call only inside a catch block.
std::string describe_current_exception(std::string_view where);

class Runtime {
 public:
  /// `workers` task threads (at least 1); the blocking pool grows on demand
  /// up to `max_blocking` threads, whose idle ones leave after a while.
  Runtime(std::size_t workers, std::size_t max_blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `job` on a worker thread. An exception thrown by it is reported
  /// and swallowed; jobs that must answer catch for themselves.
  void spawn(std::function<void()> job);

  /// Runs `job` on the blocking pool.
  void spawn_blocking(std::function<void()> job);

  [[nodiscard]] std::size_t worker_count() const noexcept { return m_workers; }

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void worker_loop(Pool& pool, bool elastic);
  void grow_blocking_locked();

  std::size_t m_workers;
  std::size_t m_max_blocking;
  Pool m_tasks;
  Pool m_blocking;
};

/// The process-wide runtime, created on first use and never torn down.
Runtime& global();

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

/// Runs `f` on the blocking pool of the global runtime and waits for it.
/// An `f` that returns std::expected<T, std::string> gives exactly that;
/// any other result type R gives std::expected<R, std::string>. If `f` ends
/// abnormally (throws) the error is the shell's text for that failure.
template <class F>
auto run_blocking(F&& f) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<detail::is_expected<R>::value, R, std::expected<R, std::string>>;
  std::promise<Out> promise;
  auto fut = promise.get_future();
  global().spawn_blocking([fn = std::forward<F>(f), &promise]() mutable {
    try {
      if constexpr (detail::is_expected<R>::value) {
        promise.set_value(fn());
      } else if constexpr (std::is_void_v<R>) {
        fn();
        promise.set_value(Out{});
      } else {
        promise.set_value(Out(fn()));
      }
    } catch (...) {
      promise.set_value(std::unexpected(describe_current_exception("blocking task")));
    }
  });
  return fut.get();
}

}  // namespace app_lib::shell::runtime
