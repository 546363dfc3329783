#pragma once
/// Frames as the scanning screen sees them (`ScanResult`), the working and
/// unsaved rolls, and the bodies of the roll and frame commands of the scan
/// workflow: scanning into a roll, listing its photos, importing, editing,
/// removing and adopting frames, and saving the roll.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "roll/frame_edits.hpp"
#include "roll/records.hpp"
#include "roll/roll.hpp"
#include "scan/scan_state.hpp"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::scan {

/// One frame for the page, as compact JSON text with every key:
/// frame, roll, original_scan, photo_jpeg, photo_tiff, width, height,
/// preview, edits, auto_crop, advanced, bw, dust_spots.
using ScanResultJson = std::string;

/// The result of a frame just produced: paths, size and preview from the
/// develop, the rest from its sidecar.
[[nodiscard]] ScanResultJson scan_result(const roll::Roll& roll, const roll::FrameResult& frame,
                                         const roll::FrameEdits& edits);

/// The result of an existing frame, from its photo JPEG (decoded, its
/// preview fitted to 2048 x 2048) and its sidecar. The error names the JPEG.
[[nodiscard]] std::expected<ScanResultJson, std::string> photo_result(const roll::Roll& roll, std::uint32_t frame);

/// A JPEG file's preview: fitted into 2048 x 2048 (smaller photos enlarged),
/// quality 88; with the photo's own size.
struct Preview {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;   ///< the photo's width
  std::uint32_t height = 0;  ///< the photo's height
};
[[nodiscard]] std::expected<Preview, std::string> jpeg_preview(const std::filesystem::path& jpeg);

/// "working_roll_start": a new roll in the unsaved folder named after the
/// UTC time (2024-05-01T09-30-00Z, then " 2", " 3" ... when taken).
[[nodiscard]] std::expected<std::string, std::string> working_roll_start();

/// "unsaved_rolls": [{"roll", "photos"}] of the unsaved rolls with frames,
/// newest name first.
[[nodiscard]] std::expected<std::string, std::string> unsaved_rolls();

/// "roll_photos" (roll): recovers unfinished frames, then every frame with
/// its photo, in frame order. A frame whose photo cannot be read is listed
/// with an empty preview, size 0 x 0 and "unreadable" (the reason) after
/// the other keys, and logged.
[[nodiscard]] std::expected<std::string, std::string> roll_photos(shell::AppHandle& app, std::string_view roll);

/// A scanned frame's answer with the facts of its log line.
struct ScannedFrame {
  ScanResultJson json;
  std::uint32_t frame = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
/// The body of "scanner_scan" before logging.
[[nodiscard]] std::expected<ScannedFrame, std::string> scan_blocking(shell::AppHandle& app, ScanState& state,
                                                                       std::string_view roll, std::uint32_t dpi,
                                                                       bool gray);
/// "scanner_scan": `scan_blocking`, then the "scan: ..." line.
[[nodiscard]] std::expected<ScanResultJson, std::string> scan_command(shell::AppHandle& app, ScanState& state,
                                                                      std::string_view roll, std::uint32_t dpi,
                                                                      bool gray);

/// "import_into_roll" (roll, path): logged with the raw text, answered with
/// the user sentence.
[[nodiscard]] std::expected<ScanResultJson, std::string> import_into_roll(shell::AppHandle& app, std::string_view roll,
                                                                          std::string_view path);
/// "scanner_edit_frame".
[[nodiscard]] std::expected<ScanResultJson, std::string> edit_blocking(std::string_view roll, std::uint32_t frame,
                                                                       const roll::FrameEdits& edits);
/// "remove_frame": the frame's files to the trash in one request.
[[nodiscard]] std::expected<void, std::string> remove_frame(std::string_view roll, std::uint32_t frame);
/// "adopt_advanced_photo".
[[nodiscard]] std::expected<ScanResultJson, std::string> adopt_advanced_photo(std::string_view roll,
                                                                              std::uint32_t frame,
                                                                              std::string_view jpeg,
                                                                              std::string_view tiff,
                                                                              const std::string& library_id);

/// One entry of the names a roll is saved with.
struct PhotoName {
  std::uint32_t frame = 0;
  std::string name;
  friend bool operator==(const PhotoName&, const PhotoName&) = default;
};

/// Whether the leftovers of a saved roll may go to the trash: the roll lies
/// directly in the unsaved folder and the saved folder is not inside it
/// (links resolved; any failure answers false).
[[nodiscard]] bool may_trash_leftovers(const std::filesystem::path& unsaved, const std::filesystem::path& roll,
                                       const std::filesystem::path& target);

/// "save_roll" on the blocking pool, after the unsaved folder was resolved.
[[nodiscard]] std::expected<std::string, std::string> save_roll_blocking(shell::AppHandle& app,
                                                                         const std::filesystem::path& unsaved,
                                                                         std::string_view roll, std::string_view parent,
                                                                         const std::string& roll_name,
                                                                         const std::vector<PhotoName>& names,
                                                                         roll::PhotoFormat format, bool keep_originals);

}  // namespace app_lib::scan

namespace app_lib::scan {
APP_LIB_JSON_RECORD(PhotoName);
}
