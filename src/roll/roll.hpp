#pragma once
/// A roll folder on disk: its layout, the file names of a frame, frame
/// numbering, the frames it holds and which of them are unfinished, the
/// roll-wide orientation, and the process-wide busy list of frames that are
/// being produced right now.
///
/// Nothing about a roll is kept in memory between operations: every caller
/// opens the roll with `Roll::open_or_create`, works, and drops it.
///
///   ROOT/Photos/frame-NNN.jpg, frame-NNN.tif      finished photos
///   ROOT/Original Scans/frame-NNN-scan.EXT        the untouched scan
///   ROOT/.vantrel/frame-NNN.json, roll.json       sidecars, roll settings
///
/// NNN is the frame number zero-padded to at least three digits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roll/frame_edits.hpp"

namespace app_lib::roll {

namespace fs = std::filesystem;

/// Extensions an original scan may carry, matched exactly.
inline constexpr std::string_view SCAN_EXTENSIONS[] = {"tif", "tiff", "jpg", "jpeg", "png", "dng"};

/// "frame-" and the number, zero-padded to three digits (wider numbers
/// are not cut): frame-007, frame-1234.
[[nodiscard]] std::string base_name(std::uint32_t frame);

/// The frame number of a file name that begins with "frame-" and a run of
/// digits (what follows is ignored); none without digits or above u32.
[[nodiscard]] std::optional<std::uint32_t> frame_number(std::string_view file_name);

class Roll {
 public:
  /// Moves a legacy ".kestrova" sidecar folder to ".vantrel" when only the
  /// legacy one exists, then creates Photos, Original Scans and .vantrel
  /// (and ROOT itself) as needed. The error is the operating-system error's
  /// text ("No such file or directory (os error 2)") of the first step that
  /// failed.
  [[nodiscard]] static std::expected<Roll, std::string> open_or_create(const fs::path& root);

  [[nodiscard]] const fs::path& root() const noexcept { return m_root; }
  [[nodiscard]] fs::path photos_dir() const { return m_root / "Photos"; }
  [[nodiscard]] fs::path originals_dir() const { return m_root / "Original Scans"; }
  [[nodiscard]] fs::path sidecar_dir() const { return m_root / ".vantrel"; }
  [[nodiscard]] fs::path settings_path() const { return sidecar_dir() / "roll.json"; }

  [[nodiscard]] fs::path photo_jpeg(std::uint32_t frame) const;
  [[nodiscard]] fs::path photo_tiff(std::uint32_t frame) const;
  /// Original Scans/frame-NNN-scan.EXT.
  [[nodiscard]] fs::path new_original(std::uint32_t frame, std::string_view ext) const;
  /// The existing original scan of the frame: the .tif one, else the first
  /// accepted extension found in the listing, else the .tif path anyway.
  [[nodiscard]] fs::path original_scan(std::uint32_t frame) const;
  [[nodiscard]] fs::path sidecar(std::uint32_t frame) const;

  /// One above the largest frame number named in Photos, Original Scans or
  /// .vantrel (1 for an empty roll). Does not reserve it: producers use
  /// `claim_next_frame`. The error is the listing's operating-system text.
  [[nodiscard]] std::expected<std::uint32_t, std::string> next_frame() const;

  /// The roll's quarter turns and mirror from roll.json (every other field
  /// default); a missing or damaged file gives no rotation and no mirror.
  [[nodiscard]] FrameEdits orientation() const;
  /// Stores the normalised quarter turns and mirror of `edits` in roll.json
  /// (replaced through a hidden temporary). The error is the writer's text.
  [[nodiscard]] std::expected<void, std::string> set_orientation(const FrameEdits& edits) const;

 private:
  explicit Roll(fs::path root) : m_root(std::move(root)) {}
  fs::path m_root;
};

/// Frame numbers of Original Scans whose scan `original_scan` finds,
/// ascending and distinct. The error is the listing's operating-system text.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> roll_frames(const Roll& roll);

/// The frame's files that exist: original scan, photo TIFF, photo JPEG,
/// sidecar, in that order.
[[nodiscard]] std::vector<fs::path> frame_files(const Roll& roll, std::uint32_t frame);

/// Frames with an original scan, no sidecar, and not busy.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> unfinished_frames(const Roll& roll);

/// One entry of the busy list: this frame of this roll is being produced and
/// its files may be incomplete. Releasing removes one matching entry. Paths
/// compare component by component (links are not resolved).
class Busy {
 public:
  /// Appends (root, frame) to the busy list; claims nest.
  [[nodiscard]] static Busy claim(const fs::path& root, std::uint32_t frame);
  /// Adopts an entry already appended under the busy lock.
  [[nodiscard]] static Busy adopt(fs::path root, std::uint32_t frame);

  Busy(Busy&& other) noexcept;
  Busy& operator=(Busy&& other) noexcept;
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy();

  [[nodiscard]] std::uint32_t frame() const noexcept { return m_frame; }

 private:
  Busy(fs::path root, std::uint32_t frame) : m_root(std::move(root)), m_frame(frame) {}
  void release() noexcept;
  fs::path m_root;
  std::uint32_t m_frame = 0;
  bool m_held = false;
};

/// Whether (root, frame) is in the busy list now.
[[nodiscard]] bool is_busy(const fs::path& root, std::uint32_t frame);

/// Picks the next free frame number of the roll and claims it within one
/// hold of the busy lock, so two producers never get the same number: a
/// number that is busy, or whose files already exist, is skipped. Stale
/// hidden temporaries of the claimed frame (a raw scan or a HEIC import left
/// by a crash or a failed step) are removed before the guard is returned.
/// The error is the listing's text.
[[nodiscard]] std::expected<Busy, std::string> claim_next_frame(const Roll& roll);

/// Claims `frame` for recovery when it is neither busy nor finished (its
/// sidecar exists), testing both and claiming under one hold of the lock.
[[nodiscard]] std::optional<Busy> claim_unfinished(const Roll& roll, std::uint32_t frame);

}  // namespace app_lib::roll
