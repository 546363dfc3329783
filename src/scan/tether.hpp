#pragma once
/// The tethered-folder watcher: inotify on one folder (not its sub-folders),
/// a filter on the names of new entries, and a few poller threads that wait
/// until each candidate has stopped growing before it is announced as
/// "tether://new-file".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

/// Waits for candidates to settle on a small fixed set of poller threads,
/// however many files arrive at once. A candidate is settled when two size
/// reads one poll apart agree on a size above 0; it is then announced once
/// with its path. A file that never settles is given up with one
/// "[tether] file never stabilized: {}" line on standard error. A path that
/// is reported again while it is still waited for is not waited for twice:
/// its time to settle starts again instead.
class Announcer {
 public:
  using Announce = std::function<void(const std::filesystem::path&)>;
  /// Threads that read the sizes; each has its share of the candidates, so
  /// a read that hangs (a stalled network folder) holds up only that share.
  static constexpr std::size_t POLLERS = 4;

  explicit Announcer(Announce announce, StabiliseTiming timing = {});
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  /// Ends the pollers without announcing what they still wait for.
  ~Announcer();

  /// Waits for `path` of the watched `folder` (links resolved).
  void watch(std::filesystem::path folder, std::filesystem::path path);

 private:
  using Clock = std::chrono::steady_clock;
  struct Candidate {
    std::filesystem::path folder;
    std::filesystem::path path;
    Clock::time_point deadline;  ///< under m_mutex: a new event moves it
    // Only the candidate's poller touches these.
    Clock::time_point due;
    std::uintmax_t previous = 0;
    bool known = false;
    bool settled = false;
  };
  struct Poller {
    std::vector<std::shared_ptr<Candidate>> incoming;  ///< under m_mutex
    std::size_t load = 0;                              ///< under m_mutex
    std::condition_variable wake;
    std::thread thread;
  };
  void run(Poller& poller);

  Announce m_announce;
  StabiliseTiming m_timing;
  std::mutex m_mutex;
  bool m_closed = false;
  /// Every path waited for now, by path.
  std::map<std::filesystem::path, std::shared_ptr<Candidate>> m_pending;
  std::vector<std::unique_ptr<Poller>> m_pollers;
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
