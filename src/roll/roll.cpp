/*
 * Works out a roll's paths and frame numbers from its folders, and keeps the process-wide list of
 * frames being produced. Frames are found by listing directories each time; only the busy list
 * lives in memory, behind one mutex. A producer opens the roll, obtains a Busy guard, writes its
 * files and lets the guard go, which removes its entry. Where a claim depends on a test, the test
 * and the new entry share one hold of the mutex, so two threads cannot both win the same frame.
 * Other processes do not see this list.
 */
#include "roll/roll.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "record/json.hpp"
#include "util/os_error.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "util/try.hpp"

namespace app_lib::roll {

namespace {

// Duplicates are allowed: a frame claimed twice has two entries and stays busy until both are
// removed. The order of entries carries no meaning.
struct BusyEntry {
  fs::path root;
  std::uint32_t frame;
};

std::mutex g_busy_mutex;
std::vector<BusyEntry> g_busy;  // guarded by g_busy_mutex

/// Component by component: a trailing or repeated separator makes no
/// difference, links are not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  // Iterating "/r/a/" gives "/", "r", "a" and an empty last component, which is skipped so that it
  // equals "/r/a". A "." component is not skipped, so "/r/./a" is a different path.
  auto next = [](fs::path::iterator& it, const fs::path& whole) {
    while (it != whole.end() && it->empty()) {
      ++it;
    }
  };
  auto i = a.begin();
  auto j = b.begin();
  for (;;) {
    next(i, a);
    next(j, b);
    if (i == a.end() || j == b.end()) {
      return i == a.end() && j == b.end();
    }
    if (*i != *j) {
      return false;
    }
    ++i;
    ++j;
  }
}

// The caller must hold g_busy_mutex. Locking it here is not possible, because claim_unfinished
// calls this with the mutex held and std::mutex is not recursive.
bool busy_locked(const fs::path& root, std::uint32_t frame) {
  return std::ranges::any_of(g_busy, [&](const BusyEntry& e) { return e.frame == frame && same_path(e.root, root); });
}

// Any stat failure counts as absent, so a dangling link or an unsearchable folder looks the same
// as a missing file.
bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ec_text(const std::error_code& ec) { return util::os_error::text(ec.value()); }

/// mkdir -p with mode 0777 before the umask.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error, so a roll can be opened again for every
  // operation.
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(ec_text(ec));
  }
  return {};
}

/// The largest frame number named in a folder, or the listing's error.
std::expected<std::uint32_t, std::string> max_frame_in(const fs::path& dir) {
  std::uint32_t max = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(ec_text(ec));
  }
  // A failed increment sets ec and moves the iterator to the end, so the check after the loop
  // catches it. A maximum from a partial listing must not be returned, as the number above it
  // might be taken.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto n = frame_number(it->path().filename().native())) {
      max = std::max(max, *n);
    }
  }
  if (ec) {
    return std::unexpected(ec_text(ec));
  }
  return max;
}

std::expected<std::uint32_t, std::string> max_frame_on_disk(const Roll& roll) {
  std::uint32_t max = 0;
  // All three folders count, so a number stays taken while just a photo or a sidecar of it
  // remains. A missing folder is an error here; open_or_create has made them.
  for (const fs::path& dir : {roll.photos_dir(), roll.originals_dir(), roll.sidecar_dir()}) {
    APP_TRY(m, max_frame_in(dir));
    max = std::max(max, *m);
  }
  return max;
}

}  // namespace

std::string base_name(std::uint32_t frame) { return fmt::format("frame-{:03}", frame); }

std::optional<std::uint32_t> frame_number(std::string_view name) {
  constexpr std::string_view prefix = "frame-";
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  std::size_t digits = 0;
  // Stops at the first non-digit, so "frame-007-scan.tif" gives 7. The range test runs after each
  // digit, which keeps v small enough that the next multiplication cannot overflow 64 bits;
  // "frame-4294967296" gives none.
  for (std::size_t i = prefix.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
    if (v > 0xFFFFFFFFULL) {
      return std::nullopt;
    }
    ++digits;
  }
  if (digits == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::expected<Roll, std::string> Roll::open_or_create(const fs::path& root) {
  const fs::path legacy = root / ".kestrova";
  const fs::path sidecars = root / ".vantrel";
  struct stat st{};
  // lstat does not follow links, so even a dangling link named .vantrel counts as present and
  // prevents the move. errno is read straight after the call that sets it.
  if (is_dir(legacy) && ::lstat(sidecars.c_str(), &st) != 0 && errno == ENOENT) {
    // No-replace, so a sidecar folder made meanwhile is never merged into.
    if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, sidecars.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      // EEXIST means .vantrel appeared after the test; it is then used as it stands and the legacy
      // folder stays where it is.
      if (e != EEXIST) {
        return std::unexpected(util::os_error::text(e));
      }
    }
  }
  for (const fs::path& dir : {root / "Photos", root / "Original Scans", sidecars}) {
    APP_TRY_VOID(make_dirs(dir));
  }
  return Roll(root);
}

fs::path Roll::photo_jpeg(std::uint32_t frame) const { return photos_dir() / (base_name(frame) + ".jpg"); }
fs::path Roll::photo_tiff(std::uint32_t frame) const { return photos_dir() / (base_name(frame) + ".tif"); }
fs::path Roll::new_original(std::uint32_t frame, std::string_view ext) const {
  return originals_dir() / fmt::format("{}-scan.{}", base_name(frame), ext);
}
fs::path Roll::sidecar(std::uint32_t frame) const { return sidecar_dir() / (base_name(frame) + ".json"); }

fs::path Roll::original_scan(std::uint32_t frame) const {
  const fs::path tif = new_original(frame, "tif");
  if (path_exists(tif)) {
    return tif;
  }
  // The padded number is part of the prefix, so frame 7 matches "frame-007-scan.jpg" but not
  // "frame-7-scan.jpg".
  const std::string prefix = base_name(frame) + "-scan.";
  std::error_code ec;
  fs::directory_iterator it(originals_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = util::path_text(it->path().filename());
    if (!name.starts_with(prefix)) {
      continue;
    }
    const std::string_view ext = std::string_view(name).substr(prefix.size());
    // The whole rest of the name must be a listed extension: "partial.tif" and "TIF" are both
    // passed over.
    if (std::ranges::find(SCAN_EXTENSIONS, ext) != std::end(SCAN_EXTENSIONS)) {
      return it->path();
    }
  }
  return tif;
}

std::expected<std::uint32_t, std::string> Roll::next_frame() const {
  APP_TRY(max, max_frame_on_disk(*this));
  return *max + 1;
}

FrameEdits Roll::orientation() const {
  std::ifstream in(settings_path(), std::ios::binary);
  if (!in) {
    return {};
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto settings = record::read_text<RollSettings>(text);
  if (!settings) {
    return {};
  }
  // Normalised again on reading, since the file may hold values that set_orientation did not
  // write. Only the turns and the mirror are copied, so other edits in roll.json never reach a
  // frame.
  const FrameEdits n = settings->orientation.normalized();
  FrameEdits out;
  out.rot90 = n.rot90;
  out.flip_h = n.flip_h;
  return out;
}

std::expected<void, std::string> Roll::set_orientation(const FrameEdits& edits) const {
  const FrameEdits n = edits.normalized();
  // Starts from fresh settings and does not read the existing roll.json, so nothing from the old
  // file is carried over.
  RollSettings settings;
  settings.orientation.rot90 = n.rot90;
  settings.orientation.flip_h = n.flip_h;
  const std::string text = record::to_pretty(settings);
  return util::replace_file(settings_path(), [&](const fs::path& temp) { return util::write_new(temp, text); });
}

std::expected<std::vector<std::uint32_t>, std::string> roll_frames(const Roll& roll) {
  std::error_code ec;
  fs::directory_iterator it(roll.originals_dir(), ec);
  if (ec) {
    return std::unexpected(ec_text(ec));
  }
  std::vector<std::uint32_t> frames;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A matching number is not enough: "frame-7-scan.tif" reads as 7, but original_scan looks for
    // "frame-007-scan." names, so the frame is listed only if such a scan exists.
    if (auto n = frame_number(it->path().filename().native()); n && path_exists(roll.original_scan(*n))) {
      frames.push_back(*n);
    }
  }
  std::ranges::sort(frames);
  // A frame with both a .tif and a .jpg scan was pushed twice. unique removes only neighbours,
  // hence the sort before it.
  const auto dup = std::ranges::unique(frames);
  frames.erase(dup.begin(), dup.end());
  return frames;
}

std::vector<fs::path> frame_files(const Roll& roll, std::uint32_t frame) {
  std::vector<fs::path> out;
  // original_scan returns the .tif path even when it finds no scan, so the existence test is
  // needed for it too.
  for (fs::path p : {roll.original_scan(frame), roll.photo_tiff(frame), roll.photo_jpeg(frame), roll.sidecar(frame)}) {
    if (path_exists(p)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> unfinished_frames(const Roll& roll) {
  std::vector<BusyEntry> busy;
  {
    // The lock is held just for the copy, so the directory work below does not block claims. The
    // result can be out of date at once, which is why claim_unfinished tests the frame again.
    std::lock_guard lock(g_busy_mutex);
    busy = g_busy;
  }
  APP_TRY(frames, roll_frames(roll));
  std::vector<std::uint32_t> out;
  for (const std::uint32_t n : *frames) {
    const bool claimed =
        std::ranges::any_of(busy, [&](const BusyEntry& e) { return e.frame == n && same_path(e.root, roll.root()); });
    if (!claimed && !path_exists(roll.sidecar(n))) {
      out.push_back(n);
    }
  }
  return out;
}

Busy Busy::claim(const fs::path& root, std::uint32_t frame) {
  {
    std::lock_guard lock(g_busy_mutex);
    g_busy.push_back({root, frame});
  }
  return adopt(root, frame);
}

// The entry must already be in g_busy. The constructor leaves m_held false, and setting it here
// makes this object the one that removes the entry.
Busy Busy::adopt(fs::path root, std::uint32_t frame) {
  Busy b(std::move(root), frame);
  b.m_held = true;
  return b;
}

// Clearing the source's m_held leaves one owner per entry; otherwise both destructors would remove
// an entry, possibly that of a nested claim.
Busy::Busy(Busy&& other) noexcept
    : m_root(std::move(other.m_root)), m_frame(other.m_frame), m_held(std::exchange(other.m_held, false)) {}

Busy& Busy::operator=(Busy&& other) noexcept {
  if (this != &other) {
    // The current claim goes first, while m_root and m_frame still name its entry.
    release();
    m_root = std::move(other.m_root);
    m_frame = other.m_frame;
    m_held = std::exchange(other.m_held, false);
  }
  return *this;
}

Busy::~Busy() { release(); }

void Busy::release() noexcept {
  // This return must come before the lock: claim_unfinished destroys a moved-from Busy while it
  // holds the mutex, and locking again would deadlock.
  if (!m_held) {
    return;
  }
  m_held = false;
  std::lock_guard lock(g_busy_mutex);
  const auto it = std::ranges::find_if(
      g_busy, [&](const BusyEntry& e) { return e.frame == m_frame && same_path(e.root, m_root); });
  // Only one match is removed, so nested claims on the frame remain. Filling the gap with the last
  // entry avoids shifting the rest.
  if (it != g_busy.end()) {
    *it = std::move(g_busy.back());
    g_busy.pop_back();
  }
}

bool is_busy(const fs::path& root, std::uint32_t frame) {
  std::lock_guard lock(g_busy_mutex);
  return busy_locked(root, frame);
}

std::expected<Busy, std::string> claim_next_frame(const Roll& roll) {
  std::uint32_t frame = 0;
  {
    std::lock_guard lock(g_busy_mutex);
    // The listing runs under the lock, so no other claim can slip in between finding the maximum
    // and adding the entry. With 11 the highest on disk and 12 busy, the new frame is 13.
    APP_TRY(max, max_frame_on_disk(roll));
    // Numbers claimed by other producers of this roll count as taken even
    // before any of their files exists.
    std::uint32_t top = *max;
    for (const BusyEntry& e : g_busy) {
      if (same_path(e.root, roll.root())) {
        top = std::max(top, e.frame);
      }
    }
    frame = top + 1;
    g_busy.push_back({roll.root(), frame});
  }
  // Built after the lock is released, because its destructor takes the same mutex. From here on,
  // an early exit gives the number back.
  Busy guard = Busy::adopt(roll.root(), frame);
  // A crash or a failed step may have left the hidden temporaries of this
  // number behind; no one else can be writing them now.
  const std::string base = base_name(frame);
  const std::string partial = fmt::format(".{}-scan.partial.tif", base);
  const std::string import_tail = fmt::format("-{}.tif", base);
  std::error_code ec;
  // For frame 12 this removes ".frame-012-scan.partial.tif" and names like
  // ".import-x-frame-012.tif". Their leading dot hides them from frame_number, so they can exist
  // for a number that counted as free. Listing errors just end the cleanup.
  for (fs::directory_iterator it(roll.originals_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == partial || (name.starts_with(".import-") && name.ends_with(import_tail))) {
      (void)::unlink(it->path().c_str());
    }
  }
  return guard;
}

std::optional<Busy> claim_unfinished(const Roll& roll, std::uint32_t frame) {
  std::lock_guard lock(g_busy_mutex);
  // Testing the sidecar under the lock matters as well: a producer that wrote it and released its
  // claim before this point is seen as finished, not as free to recover.
  if (busy_locked(roll.root(), frame) || path_exists(roll.sidecar(frame))) {
    return std::nullopt;
  }
  g_busy.push_back({roll.root(), frame});
  return Busy::adopt(roll.root(), frame);
}

}  // namespace app_lib::roll
