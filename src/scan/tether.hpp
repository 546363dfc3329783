#pragma once
/// The tethered-folder watcher: inotify on one folder (not its sub-folders),
/// a filter on the names of new entries, and one short-lived thread per
/// candidate that waits until the file has stopped growing before it is
/// announced as "tether://new-file".

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "scan/tether_state.hpp"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::scan::tether {

/// Whether a new entry's name may be an image to import: valid UTF-8, not
/// hidden ("." or "~" first), not a partial or side file (".tmp", ".part",
/// ".xmp"), with the extension jpg, jpeg, png, dng, tif or tiff (any case).
[[nodiscard]] bool accepted_name(std::string_view name);

/// How long a file is watched and how often its size is read.
struct StabiliseTiming {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds give_up{30'000};
};

/// The size of `path` when it is a regular file (links followed) that lies
/// inside `folder` (links resolved), else none.
[[nodiscard]] std::optional<std::uintmax_t> settled_candidate_size(const std::filesystem::path& folder,
                                                                   const std::filesystem::path& path);

/// The threads that wait for candidates to settle. Each waits until two size
/// reads one poll apart agree on a size above 0, then calls the announce
/// function with the path; a file that never settles is given up with one
/// "[tether] file never stabilized: {}" line on standard error.
class Announcer {
 public:
  using Announce = std::function<void(const std::filesystem::path&)>;
  explicit Announcer(Announce announce, StabiliseTiming timing = {});
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  /// Ends every waiting thread without announcing and joins them.
  ~Announcer();

  /// Starts a thread that waits for `path` of the watched `folder`.
  void watch(std::filesystem::path folder, std::filesystem::path path);

 private:
  struct Waiter {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  void run(const std::filesystem::path& folder, const std::filesystem::path& path, const std::shared_ptr<bool>& done);

  Announce m_announce;
  StabiliseTiming m_timing;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_closed = false;
  std::list<Waiter> m_waiters;
};

/// One watched folder. Dropping it stops watching; candidates already handed
/// to the announcer go on.
class Watcher {
 public:
  /// Watches `folder` (entries directly inside it that are created or moved
  /// in). The error is the system's text.
  [[nodiscard]] static std::expected<std::shared_ptr<Watcher>, std::string> start(
      const std::filesystem::path& folder, std::shared_ptr<Announcer> announcer);

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

 private:
  Watcher(std::filesystem::path folder, std::shared_ptr<Announcer> announcer, int inotify_fd, int stop_fd);
  void run();

  std::filesystem::path m_folder;
  std::shared_ptr<Announcer> m_announcer;
  int m_inotify = -1;
  int m_stop = -1;
  std::thread m_thread;
};

/// "tether_start" (dir): "not a folder: {dir}" unless dir is a folder (links
/// followed); replaces the running watcher.
[[nodiscard]] std::expected<void, std::string> tether_start(shell::AppHandle& app, TetherState& state, std::string_view dir);
/// "tether_stop": drops the running watcher, if any.
void tether_stop(TetherState& state);

/// The event payload {"path": "..."}.
[[nodiscard]] std::string new_file_payload(const std::filesystem::path& path);

}  // namespace app_lib::scan::tether
