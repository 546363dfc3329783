#pragma once
/// The automatic develop of one frame: from its original scan to the 16-bit
/// photo TIFF, the photo JPEG (quality 92) and, last, the sidecar, plus a
/// preview. It decides colour or black-and-white film and negative or
/// positive on its own, removes dust when asked, calibrates on reduced
/// copies, seeds the automatic look the develop session would seed, applies
/// the frame's quick sliders, renders at full resolution and applies the
/// frame's orientation and crop.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "film_core/image.hpp"
#include "roll/frame_edits.hpp"
#include "roll/files.hpp"
#include "roll/records.hpp"
#include "roll/roll.hpp"

namespace app_lib::roll {

/// How each output is put in place: given the target and a writer that
/// makes the complete file at a path, puts it there or reports why not.
using Placing = std::function<util::Done(const fs::path& target, const util::Writer& writer)>;

/// First develop: the writer makes the target itself, so an existing file is
/// never replaced.
[[nodiscard]] Placing place_new();
/// Re-develop: each target is replaced through a hidden temporary.
[[nodiscard]] Placing place_replace();

/// Time spent in each part of `render_frame`, for the benchmark.
struct RenderTimes {
  double hash = 0;     ///< waiting for the second fingerprint (the first's wait falls in `tiff`)
  double decode = 0;
  double analyse = 0;  ///< film kind, dust, calibration, look, tint
  double render = 0;   ///< full render, luma, orientation and crop
  double tiff = 0;     ///< encode, wait for the first fingerprint, place
  double jpeg = 0;     ///< encode and place
  double sidecar = 0;
  double preview = 0;
};

/// A scan still in memory while its original scan file is being stored:
/// the develop starts on `image` at once and reads the file (its
/// fingerprint) only once `stored` says it is in place at `path`.
struct HeldScan {
  /// What decoding the stored file gives, bit for bit.
  film_core::image::Image image;
  /// Waits until the file is complete and under its name, or says why not.
  std::function<util::Done()> stored;
  fs::path path;
};

/// Develops frame `frame` of the roll. Reads `Roll::original_scan` (or
/// takes `held`'s pixels and waits for its file before the first photo is
/// placed), writes the photo TIFF, the photo JPEG and the sidecar in that
/// order through `placing`. Takes no lock. Errors pass through unchanged;
/// "{S} changed while converting" when the scan changed meanwhile (no
/// sidecar then).
[[nodiscard]] std::expected<FrameResult, std::string> render_frame(const Roll& roll, std::uint32_t frame,
                                                                   const Source& source, const FrameEdits& edits,
                                                                   const std::string& created,
                                                                   const std::optional<std::string>& edited,
                                                                   const Placing& placing,
                                                                   RenderTimes* times = nullptr,
                                                                   HeldScan* held = nullptr);

}  // namespace app_lib::roll
