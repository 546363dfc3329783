/*
 * Announces image files that land in one folder once they have stopped growing. The watcher thread
 * reads folder events, filters them by name and hands each accepted path to the announcer, whose
 * pollers compare successive sizes and then call the callback. The announcer's mutex guards the
 * pending map, the pollers' incoming lists and their loads, while the size reads and the callback
 * run without it. One announcer is created on the first start and kept for later watchers, so
 * files found before a stop or a change of folder are still followed up.
 */
#include "scan/tether.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "record/writer.hpp"
#include "util/os_error.hpp"
#include "scan/text.hpp"
#include "util/utf8.hpp"
#include "util/try.hpp"

namespace app_lib::scan::tether {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> ACCEPTED = {"jpg", "jpeg", "png", "dng", "tif", "tiff"};
constexpr std::array<std::string_view, 3> SKIPPED_ENDINGS = {".tmp", ".part", ".xmp"};

std::optional<fs::path> real_path(const fs::path& p) {
  // A null result leaves nothing to free, so errno from realpath is still intact when
  // Watcher::start reports it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

// `inner` equals `outer` or lies below it, component by component.
bool inside(const fs::path& outer, const fs::path& inner) {
  // Whole components are compared because a text prefix would take /a/bc to lie inside /a/b.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool accepted_name(std::string_view name) {
  if (name.empty() || !util::utf8::valid(name) || name.front() == '.' || name.front() == '~') {
    return false;
  }
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto ending : SKIPPED_ENDINGS) {
    if (lower.ends_with(ending)) {
      return false;
    }
  }
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos) {
    return false;
  }
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  return std::ranges::find(ACCEPTED, ext) != ACCEPTED.end();
}

std::optional<std::uintmax_t> settled_candidate_size(const fs::path& folder, const fs::path& path) {
  // Resolve links first: a link may only lead to a file of the folder.
  const auto resolved = real_path(path);
  if (!resolved || !inside(folder, *resolved)) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uintmax_t>(st.st_size);
}

std::string new_file_payload(const fs::path& path) {
  record::Writer w(false);
  w.begin_object();
  w.key("path");
  w.string(scan::path_text(path));
  w.end_object();
  return w.take();
}

// --- Announcer -----------------------------------------------------------------

Announcer::Announcer(Announce announce, StabiliseTiming timing)
    : m_announce(std::move(announce)), m_timing(timing) {
  // Held while the threads start: run takes this mutex first, so no poller works before the list
  // is complete.
  const std::lock_guard lock(m_mutex);
  for (std::size_t i = 0; i < POLLERS; ++i) {
    auto poller = std::make_unique<Poller>();
    try {
      poller->thread = std::thread([this, raw = poller.get()] { run(*raw); });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[tether] cannot start a poller: %s\n", e.what());
      break;
    }
    m_pollers.push_back(std::move(poller));
  }
}

Announcer::~Announcer() {
  {
    // Set under the mutex so that a poller between testing its wake condition and going to sleep
    // cannot miss the close.
    const std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  for (auto& p : m_pollers) {
    p->wake.notify_all();
  }
  for (auto& p : m_pollers) {
    p->thread.join();
  }
}

void Announcer::watch(fs::path folder, fs::path path) {
  const std::lock_guard lock(m_mutex);
  if (m_closed) {
    return;
  }
  const auto now = Clock::now();
  if (const auto it = m_pending.find(path); it != m_pending.end()) {
    // Only the deadline moves; the size history belongs to the poller. With the default 30 s, a
    // file first seen at 0 s and reported again at 20 s is given up at 50 s, not 30.
    it->second->deadline = now + m_timing.give_up;
    return;
  }
  if (m_pollers.empty()) {
    std::fprintf(stderr, "[tether] cannot wait for %s: no poller\n", scan::path_text(path).c_str());
    return;
  }
  auto candidate = std::make_shared<Candidate>();
  candidate->folder = std::move(folder);
  candidate->path = path;
  candidate->deadline = now + m_timing.give_up;
  candidate->due = now + m_timing.poll;
  // The poller with the fewest candidates: one stuck in a slow read keeps
  // its share and gets no more.
  Poller& poller = **std::ranges::min_element(m_pollers, {}, [](const auto& p) { return p->load; });
  poller.incoming.push_back(candidate);
  ++poller.load;
  m_pending.emplace(std::move(path), std::move(candidate));
  poller.wake.notify_one();
}

void Announcer::run(Poller& poller) {
  std::vector<std::shared_ptr<Candidate>> active;
  std::vector<std::shared_ptr<Candidate>> checked;
  std::vector<fs::path> settled;
  std::vector<fs::path> given_up;
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_closed) {
      return;
    }
    std::ranges::move(poller.incoming, std::back_inserter(active));
    poller.incoming.clear();
    const auto woken = [&] { return m_closed || !poller.incoming.empty(); };
    if (active.empty()) {
      poller.wake.wait(lock, woken);
      continue;
    }
    const auto next = std::ranges::min(active, {}, [](const auto& c) { return c->due; })->due;
    if (Clock::now() < next) {
      poller.wake.wait_until(lock, next, woken);
      continue;
    }

    // Read the sizes of the candidates that are due without the lock, so
    // new events and the other pollers go on meanwhile.
    lock.unlock();
    checked.clear();
    for (auto& c : active) {
      if (c->due > Clock::now()) {
        continue;
      }
      const auto size = settled_candidate_size(c->folder, c->path);
      c->due = Clock::now() + m_timing.poll;
      // Evaluated before the history is overwritten. Sizes 0, 4096, 8192, 8192 settle on the
      // fourth read; a failed read clears known, so the comparison has to begin anew.
      c->settled = size && c->known && c->previous == *size && *size > 0;
      c->known = size.has_value();
      c->previous = size.value_or(0);
      checked.push_back(c);
    }
    lock.lock();

    settled.clear();
    given_up.clear();
    const auto now = Clock::now();
    for (const auto& c : checked) {
      // The deadline is read back under the mutex, since watch may have moved it during the reads;
      // a file that settled is announced even past its deadline.
      if (!c->settled && now < c->deadline) {
        continue;
      }
      (c->settled ? settled : given_up).push_back(c->path);
      // Removed before the announcement, so a later event for the same path starts a fresh wait.
      m_pending.erase(c->path);
      --poller.load;
      c->due = Clock::time_point::max();  // finished: dropped below
    }
    std::erase_if(active, [](const auto& c) { return c->due == Clock::time_point::max(); });
    const bool closed = m_closed;
    lock.unlock();
    for (const auto& path : given_up) {
      std::fprintf(stderr, "[tether] file never stabilized: %s\n", scan::path_text(path).c_str());
    }
    for (const auto& path : settled) {
      if (closed) {
        break;
      }
      // An exception that left the thread function would end the whole process.
      try {
        m_announce(path);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[tether] emit failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[tether] emit failed: unknown error\n");
      }
    }
    lock.lock();
  }
}

// --- Watcher -------------------------------------------------------------------

std::expected<std::shared_ptr<Watcher>, std::string> Watcher::start(const fs::path& folder,
                                                                     std::shared_ptr<Announcer> announcer) {
  const auto canonical = real_path(folder);
  if (!canonical) {
    return std::unexpected(util::os_error::text(errno));
  }
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) {
    return std::unexpected(util::os_error::text(errno));
  }
  if (::inotify_add_watch(in, canonical->c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(util::os_error::text(err));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(util::os_error::text(err));
  }
  std::shared_ptr<Watcher> w(new Watcher(folder, std::move(announcer), in, stop));
  // Started only once the object is complete, since run uses its members; the raw pointer holds
  // because the destructor joins.
  w->m_thread = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

Watcher::Watcher(fs::path folder, std::shared_ptr<Announcer> announcer, int inotify_fd, int stop_fd)
    : m_folder(std::move(folder)), m_announcer(std::move(announcer)), m_inotify(inotify_fd), m_stop(stop_fd) {}

Watcher::~Watcher() {
  // The counter stays above zero until it is read, and run never reads it, so the stop is seen
  // even if the thread is busy with events now.
  const std::uint64_t one = 1;
  (void)::write(m_stop, &one, sizeof one);
  // The thread may not exist if its start threw. The descriptors are closed after the join because
  // run still polls them.
  if (m_thread.joinable()) {
    m_thread.join();
  }
  ::close(m_inotify);
  ::close(m_stop);
}

void Watcher::run() {
  // Paths are announced under the folder as the user named it; links are
  // checked against where it really is.
  const auto canonical = real_path(m_folder).value_or(m_folder);
  // Room for at least 16 events with the longest names, aligned because the records are read in
  // place.
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{m_inotify, POLLIN, 0}, pollfd{m_stop, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    const ssize_t n = ::read(m_inotify, buf, sizeof buf);
    if (n <= 0) {
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Advanced before the filters so that a skipped event cannot hold the loop. len counts the
      // padding after the name, so it gives the step but not the name's length.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) == 0 || ev->len == 0) {
        continue;  // queue overflow, the folder going away, other kinds
      }
      const std::string_view name(ev->name);
      if (accepted_name(name)) {
        m_announcer->watch(canonical, m_folder / std::string(name));
      }
    }
  }
}

// --- commands ------------------------------------------------------------------

TetherState::~TetherState() {
  // The watcher goes first: its thread feeds the announcer, and the share it holds would keep the
  // pollers alive past the reset below.
  watcher.reset();
  announcer.reset();
}

std::expected<void, std::string> tether_start(shell::AppHandle& app, TetherState& state, std::string_view dir) {
  struct stat st {};
  // A NUL would cut the path at c_str, and a different folder could pass the check.
  const bool has_nul = dir.find('\0') != std::string_view::npos;
  const fs::path folder{std::string(dir)};
  if (has_nul || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("not a folder: {}", scan::lossy_utf8(dir)));
  }
  std::shared_ptr<Announcer> announcer;
  {
    const std::lock_guard lock(state.mutex);
    if (!state.announcer) {
      // The callback keeps a reference, so the app must outlive the announcer.
      state.announcer = std::make_shared<Announcer>([&app](const fs::path& path) {
        app.events().emit_text("tether://new-file", new_file_payload(path));
      });
    }
    announcer = state.announcer;
  }
  APP_TRY(watcher, Watcher::start(folder, std::move(announcer)));
  // Declared outside the locked block, so the old watcher's thread is joined after the mutex is
  // free. Starting the new one first keeps the old one running when the start fails.
  std::shared_ptr<Watcher> previous;
  {
    const std::lock_guard lock(state.mutex);
    previous = std::move(state.watcher);
    state.watcher = std::move(*watcher);
  }
  return {};
}

void tether_stop(TetherState& state) {
  // Declared before the lock and therefore destroyed after it is released, which keeps the thread
  // join out of the locked section.
  std::shared_ptr<Watcher> previous;
  const std::lock_guard lock(state.mutex);
  previous = std::move(state.watcher);
  state.watcher = nullptr;
}

}  // namespace app_lib::scan::tether
