#pragma once
/// Bringing frames into a roll and changing finished ones: scanning a frame,
/// importing a file (HEIC photos decoded in-process), the first develop of a
/// frame, recovery of frames left unfinished, re-developing a frame with new
/// edits, and adopting photos finished outside the roll.
///
/// Every producer claims its frame number in the busy list (picked and
/// claimed in one hold of its lock) and holds it until the develop ends, so
/// recovery leaves it alone and no two producers share a number.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "film_scanner/scanner.hpp"
#include "film_scanner/types.hpp"
#include "roll/develop.hpp"
#include "roll/frame_edits.hpp"
#include "roll/records.hpp"
#include "roll/roll.hpp"

namespace app_lib::roll {

/// The file name's extension lower-cased is "heic" or "heif".
[[nodiscard]] bool is_heic(const fs::path& path);

/// The first develop of frame `frame` from its original scan, with the
/// roll's orientation as edits. Refuses when a photo or the sidecar exists
/// ("{path} already exists; refusing to overwrite"); creates every output
/// exclusively.
[[nodiscard]] std::expected<FrameResult, std::string> develop_frame(const Roll& roll, std::uint32_t frame,
                                                                    const Source& source, HeldScan* held = nullptr);

/// Applies `settings` to the opened device, scans with `cancel` and
/// `progress`, then `add_scanned_frame`. Scanner errors are their texts.
[[nodiscard]] std::expected<FrameResult, std::string> scan_frame(
    const Roll& roll, film_scanner::scanner::Device& device, const film_scanner::types::DeviceInfo& info,
    const film_scanner::types::ScanSettings& settings, const film_scanner::types::CancelToken& cancel,
    const std::function<void(float)>& progress);

/// Stores a scanned image as the next frame's original scan (a hidden
/// temporary, synced, linked to a free name) and develops it: from the
/// image in memory while the file is written, the photos placed only once
/// it is in place. A store failure is the answer and leaves no scan; a
/// develop failure leaves the scan in place for recovery.
[[nodiscard]] std::expected<FrameResult, std::string> add_scanned_frame(const Roll& roll,
                                                                        const film_scanner::types::ScanImage& image,
                                                                        const ScannerSource& source);

/// Copies (HEIC: decodes and writes as a 16-bit TIFF) the file at `path` in
/// as the next frame's original scan and develops it. A failure removes
/// only the files this import created.
[[nodiscard]] std::expected<FrameResult, std::string> import_scan(const Roll& roll, const fs::path& path);

/// Develops again every unfinished frame that no one is producing; the
/// frames that failed, with their error texts, ascending. Never fails.
[[nodiscard]] std::vector<std::pair<std::uint32_t, std::string>> recover_frames(const Roll& roll);

/// Develops a finished frame again with new edits (normalised), keeping its
/// source and creation time; every output is replaced through a temporary.
[[nodiscard]] std::expected<FrameResult, std::string> edit_frame(const Roll& roll, std::uint32_t frame,
                                                                 const FrameEdits& edits);

/// Renames the given JPEG and TIFF over the frame's photos and marks its
/// sidecar "advanced" {"edited", "library_id"}, rewriting it with its keys in
/// alphabetical order. Both files are read through first: one that is not a
/// readable JPEG or TIFF is refused with nothing changed ("{path}: {error}").
/// Errors: "{sidecar}: unreadable", "{target}: {error}", the writer's text.
[[nodiscard]] std::expected<void, std::string> adopt_photos(const Roll& roll, std::uint32_t frame,
                                                            const fs::path& jpeg, const fs::path& tiff,
                                                            const std::string& library_id);

}  // namespace app_lib::roll
