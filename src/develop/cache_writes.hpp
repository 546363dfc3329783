#pragma once
/// The cache files a develop leaves to be written after it has answered.
///
/// A develop hands its cache file over here and replies at once; the files
/// are written one after the other on a thread of their own, in the order
/// they were handed over, each through `cache::write`'s synced temporary and
/// rename. That thread (and the compressor's threads) run at a lower CPU
/// priority than the commands, so that a file compressed in the background
/// does not take cores from the export or import the page sends next. A
/// newer file of an id that is still waiting replaces the waiting one, so the
/// last develop's file is the one that stays. A crash before a file lands
/// only costs a develop later: the residency check finds no file (or the
/// complete one of an earlier develop) and develops from the source again.
///
/// What reads or removes cache files waits first: the residency check for
/// its id (`settle`), the library loader for all (`settle_all`); a file that
/// has not started yet is written by the thread that waits for it, at that
/// thread's own priority, so a wait never depends on a free thread. Deleting
/// an image and clearing the cache drop what has not started and wait for
/// what has (`cancel`, `cancel_all`), so no late write brings a file back.
/// Two files of one id are never written at once.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "film_core/image.hpp"

namespace app_lib::develop {

class CacheWrites : public std::enable_shared_from_this<CacheWrites> {
 public:
  using Rgb = std::array<float, 3>;
  /// The nice value of the writing thread (the commands run at 0), which
  /// also runs in the scheduler's background class: the files are
  /// compressed on what the commands leave idle.
  static constexpr int WRITER_NICE = 19;

  /// Queues the cache file of `id` at `path`; the working image is shared
  /// with the session, the analysis image handed over. `written` runs once
  /// the file is in place (never when it could not be written nor when a
  /// newer file of the id replaced it while waiting), before anyone waiting
  /// for the id is woken and while no other file of the id is written.
  void submit(std::string id, std::filesystem::path path, const Rgb& base,
              std::shared_ptr<const film_core::image::Image> working, film_core::image::Image analysis,
              std::function<void()> written = {});

  /// Returns once no file of `id` is waiting or being written.
  void settle(std::string_view id);
  /// Returns once nothing is waiting or being written.
  void settle_all();
  /// Drops the waiting file of `id`, then waits for one being written.
  void cancel(std::string_view id);
  /// Drops every waiting file, then waits for the one being written.
  void cancel_all();

 private:
  struct Job {
    std::string id;
    std::filesystem::path path;
    Rgb base{};
    std::shared_ptr<const film_core::image::Image> working;
    film_core::image::Image analysis;
    std::function<void()> written;
  };
  void drain();
  // Writes the waiting file at `at` on this thread, `lock` released meanwhile.
  void write_now(std::unique_lock<std::mutex>& lock, std::deque<Job>::iterator at);
  // The first waiting file whose id is not being written, or end.
  std::deque<Job>::iterator next_writable();
  [[nodiscard]] bool writing(std::string_view id) const;

  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::deque<Job> m_waiting;
  std::vector<std::string> m_writing;  // the ids being written
  bool m_draining = false;
};

}  // namespace app_lib::develop
