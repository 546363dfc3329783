#pragma once
/// The records of a roll's frames: where a frame came from (`Source`), its
/// sidecar file (`Sidecar`, with `OriginalScan` and `Conversion`), the photo
/// format a saved roll receives (`PhotoFormat`), what a develop hands back
/// (`FrameResult`) and what a save hands back (`SavedRoll`); and the readers
/// that pull single facts out of a frame's sidecar for the roll listing.
///
/// On disk every record is written in the pretty form (two-space indent,
/// keys in declared order, no final newline). Readers find members by name
/// and ignore keys they do not know.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "roll/frame_edits.hpp"
#include "develop/invert_params.hpp"
#include "record/fwd.hpp"

namespace app_lib::roll {

namespace fs = std::filesystem;
class Roll;

/// Scanned by this application.
struct ScannerSource {
  std::string device;
  std::string vendor;
  std::string model;
  std::uint32_t dpi = 0;
  std::string mode;  ///< "Color" or "Gray"
  std::uint32_t bit_depth = 0;
  float scan_seconds = 0.0F;
  friend bool operator==(const ScannerSource&, const ScannerSource&) = default;
};

/// Imported from a file; `from` is the absolute path as text.
struct ImportedSource {
  std::string from;
  friend bool operator==(const ImportedSource&, const ImportedSource&) = default;
};

/// Developed again from an orphaned original scan.
struct RecoveredSource {
  friend bool operator==(const RecoveredSource&, const RecoveredSource&) = default;
};

/// Written as an object whose first key "kind" ("scanner", "imported",
/// "recovered") names the variant, followed by the variant's keys; read from
/// that object or from an array with the kind name first.
struct Source {
  std::variant<ScannerSource, ImportedSource, RecoveredSource> value;
  friend bool operator==(const Source&, const Source&) = default;
};

struct OriginalScan {
  std::string file;    ///< relative to the roll folder
  std::string sha256;  ///< 64 lower-case hex digits
  friend bool operator==(const OriginalScan&, const OriginalScan&) = default;
};

/// The text of every conversion's "engine".
inline constexpr std::string_view CONVERSION_ENGINE = "film-core Cineon density, automatic settings";
inline constexpr std::string_view APP_NAME = "Vantrel";
inline constexpr std::string_view APP_VERSION = "1.0.0";

struct Conversion {
  std::string engine{CONVERSION_ENGINE};
  Film film = Film::Color;
  bool film_detected = false;
  std::uint32_t dust_spots = 0;
  std::optional<std::string> dust_method;  ///< omitted when no dust pass ran
  bool positive_input = false;
  std::optional<std::array<float, 4>> crop;  ///< null when no film frame was found
  std::array<float, 3> film_base{0.0F, 0.0F, 0.0F};
  float d_max = 0.0F;
  std::array<float, 3> channel_balance{1.0F, 1.0F, 1.0F};
  develop::InvertParams settings;
};

struct Sidecar {
  std::uint32_t frame = 0;
  std::string created;
  std::optional<std::string> edited;  ///< omitted when none
  std::string app{APP_NAME};
  std::string app_version{APP_VERSION};
  Source source;
  OriginalScan original_scan;
  std::array<std::string, 2> photos;  ///< TIFF first, then JPEG, relative
  std::array<std::uint64_t, 2> photo_size{0, 0};
  FrameEdits edits;  ///< omitted when `is_none`
  Conversion conversion;
  float convert_seconds = 0.0F;
};

/// Which photo of each frame a saved roll receives: "jpeg" or "tiff".
enum class PhotoFormat : std::uint8_t { Jpeg, Tiff };

/// The preview of a frame the page shows: the photo fitted into this long
/// edge, at this JPEG quality.
inline constexpr std::uint32_t FRAME_PREVIEW_EDGE = 2048;
inline constexpr std::uint8_t FRAME_PREVIEW_QUALITY = 88;

/// What a develop hands back; not written to disk.
struct FrameResult {
  std::uint32_t frame = 0;
  fs::path original_scan;
  fs::path photo_tiff;
  fs::path photo_jpeg;
  fs::path sidecar;
  std::vector<std::uint8_t> preview_jpeg;  ///< long edge at most FRAME_PREVIEW_EDGE
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float convert_seconds = 0.0F;
};

/// The result of saving a roll; sent to the page as {"folder", "photos",
/// "originals"} with path texts.
struct SavedRoll {
  fs::path folder;
  std::vector<fs::path> photos;     ///< in request order
  std::vector<fs::path> originals;  ///< same order; empty when not kept
};

APP_LIB_JSON_RECORD(Source);
APP_LIB_JSON_RECORD(OriginalScan);
APP_LIB_JSON_RECORD(Conversion);
APP_LIB_JSON_RECORD(Sidecar);
APP_LIB_JSON_RECORD(PhotoFormat);
APP_LIB_JSON_RECORD(SavedRoll);

/// The sidecar in its pretty form, the bytes written to disk.
[[nodiscard]] std::string sidecar_text(const Sidecar& sidecar);

/// A `Source` from a parsed value; the error is the JSON reader's message.
[[nodiscard]] std::expected<Source, std::string> read_source(const nlohmann::json& value);

/// A file parsed as JSON, any value; none when it cannot be read or is not
/// JSON.
[[nodiscard]] std::optional<nlohmann::json> read_json_file(const fs::path& path);

/// The bytes of the frame's sidecar; none when it is not a regular file or
/// cannot be read.
[[nodiscard]] std::optional<std::string> read_sidecar_text(const Roll& roll, std::uint32_t frame);

/// A frame's sidecar `text` as a saved roll keeps it: the same record with
/// the same keys in the same order, whose "original_scan" file and "photos"
/// ([TIFF, JPEG]) name the files where the save put them, relative to the
/// saved roll's folder. A sidecar that is not a JSON object is kept as it is,
/// and a member it lacks is not added.
[[nodiscard]] std::string saved_sidecar_text(std::string_view text, std::string_view original_scan,
                                             const std::array<std::string, 2>& photos);

/// The frame's sidecar parsed, any JSON value (even not an object); none
/// when it cannot be read or is not JSON.
[[nodiscard]] std::optional<nlohmann::json> read_sidecar(const Roll& roll, std::uint32_t frame);
/// The edits stored in the sidecar, as stored; the default edits when
/// missing, null or unreadable.
[[nodiscard]] FrameEdits frame_edits(const Roll& roll, std::uint32_t frame);
/// conversion.crop when it is an array of exactly four numbers.
[[nodiscard]] std::optional<std::array<float, 4>> frame_auto_crop(const Roll& roll, std::uint32_t frame);
/// conversion.dust_spots when a non-negative integer, else 0.
[[nodiscard]] std::uint32_t frame_dust_spots(const Roll& roll, std::uint32_t frame);
/// conversion.film is exactly "bw".
[[nodiscard]] bool frame_is_bw(const Roll& roll, std::uint32_t frame);
/// The sidecar's "advanced" member is an object (the frame was adopted).
[[nodiscard]] bool frame_is_advanced(const Roll& roll, std::uint32_t frame);

}  // namespace app_lib::roll
