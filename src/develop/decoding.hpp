#pragma once
/// The decoding front door of the develop side: which decoder reads a file
/// (chosen by its extension), when a decoded positive must still be
/// linearised, a one-entry cache of the last full-resolution decode, and the
/// image work of importing one file into the library.
///
/// Every decode error is the display text of the decoder's error.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "film_core/decode.hpp"
#include "film_core/image.hpp"
#include "film_core/rect.hpp"
#include "develop/metadata.hpp"
#include "develop/session.hpp"

namespace app_lib::develop {

using film_core::image::Image;

/// The thumbnail of a file that cannot be decoded: a PNG of one grey pixel.
inline constexpr std::string_view PLACEHOLDER_THUMBNAIL =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

/// Long edge of the import thumbnail and of the frame detection.
inline constexpr std::uint32_t IMPORT_EDGE = 320;

/// The extension of the last component of `path`, lower-cased: the text
/// after its last dot when that dot is not the name's first character; empty
/// for no extension, a name that is not ordinary ("..", a root) or text that
/// is not UTF-8.
[[nodiscard]] std::string file_extension(std::string_view path);

/// Decodes by extension: "tif"/"tiff" as a scanner TIFF (a positive that
/// still looks display-encoded is linearised with the sRGB decoding
/// function, infrared untouched), "jpg"/"jpeg"/"png" as display files, every
/// other file through the RAW rule (DNG as TIFF, others refused). No other
/// decoder is tried after a failure.
[[nodiscard]] std::expected<Image, std::string> decode_any(const std::string& path);

/// What a scan is reduced from: its samples (a scanner TIFF that needs no
/// linearisation) or the image `decode_any` gives.
struct ScanSource {
  std::shared_ptr<const film_core::decode::ScannerSamples> samples;
  std::shared_ptr<const Image> image;
  /// `proxy` of the scan to `long_edge`.
  [[nodiscard]] Image reduced(std::uint32_t long_edge) const;
};

/// A scan reduced to the working edge, what it is reduced from (for its
/// other sizes), and the size it decodes to.
///
/// `working` is `proxy` of `decode_any(path)` to `working_edge`, and
/// `source.reduced(edge)` that of any other edge, bit for bit, with the same
/// errors. A scanner TIFF that needs no linearisation is reduced straight
/// from its samples, so that no full-size image is made. Given `keep`, what
/// was decoded (those samples, or the decoded image of any other file) is
/// left in that one-entry decode cache as `decode_cached` would key it, so
/// that the export of the same file does not read it again; samples of the
/// same file already there (as the import leaves them) are reduced as they
/// are, and the file is not read.
struct WorkingScan {
  Image working;
  ScanSource source;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] std::expected<WorkingScan, std::string> decode_working(const std::string& path,
                                                                     std::uint32_t working_edge,
                                                                     develop::DecodeCacheSlot* keep = nullptr);

/// A scan decoded by the same dispatch without the positive linearisation,
/// and whether it was read as a TIFF (by its "tif"/"tiff" extension).
struct ScanDecode {
  Image image;
  bool tiff = false;
};
[[nodiscard]] std::expected<ScanDecode, std::string> decode_scan_unchecked(const std::string& path);

/// `decode_scan_unchecked` for a reader that takes samples as well as an
/// image: a "tif"/"tiff" file is kept as its scanner samples (which decode to
/// the image given there, bit for bit) and `image` stays empty; every other
/// file is decoded as there. The same errors.
struct ScanSamplesDecode {
  std::optional<film_core::decode::ScannerSamples> samples;
  Image image;
  bool tiff = false;
};
[[nodiscard]] std::expected<ScanSamplesDecode, std::string> decode_scan_samples_unchecked(const std::string& path);

/// `decode_any` behind the session's one-entry decode cache, keyed by the
/// path (compared component by component) and the file's modification time.
/// The image is shared, never copied. A file whose time cannot be read is
/// decoded without touching the slot; a failed decode leaves it as it was.
/// Samples left by `decode_working` are decoded to the image `decode_any`
/// gives, which replaces them in the slot.
[[nodiscard]] std::expected<std::shared_ptr<const Image>, std::string> decode_cached(develop::DecodeCacheSlot& slot,
                                                                                     const std::string& path);

/// A decoded scan as the decode cache holds it: the image, or the samples
/// of a scanner TIFF that decode to the image `decode_any` gives (exactly
/// one of the two is set). Both are shared, never copied.
struct CachedScan {
  std::shared_ptr<const Image> image;
  std::shared_ptr<const film_core::decode::ScannerSamples> samples;
};

/// `decode_cached` for a reader that takes samples as well as an image:
/// samples in the slot are given as they are, not turned into an image, and
/// a scanner TIFF decoded here is kept as its samples where `decode_working`
/// would keep them. The same keys, errors and slot rules.
[[nodiscard]] std::expected<CachedScan, std::string> decode_cached_scan(develop::DecodeCacheSlot& slot,
                                                                        const std::string& path);

/// What importing one file learns about it.
struct ImportComputed {
  /// A PNG data URL of the undeveloped picture (long edge at most 320,
  /// display gamma 1/2.2), or the placeholder.
  std::string thumbnail;
  /// The last component of the path; "image" when there is none.
  std::string file_name;
  /// `metadata` as `metadata_to_json` writes it.
  std::string metadata_json;
  /// Only the file size is known at import.
  develop::metadata::Metadata metadata;
  /// The film frame found on the 320-pixel copy.
  std::optional<film_core::autocrop::CropRect> auto_crop;
};

/// The image work of an import. A file that no decoder reads still imports,
/// with the placeholder thumbnail and no frame. Errors: "png encode: {}".
/// Given `keep`, the samples of a scanner TIFF are left in that one-entry
/// decode cache where `decode_working` would leave them, so that the develop
/// of the same file that usually follows does not read it again.
[[nodiscard]] std::expected<ImportComputed, std::string> import_compute(const std::string& path,
                                                                        develop::DecodeCacheSlot* keep = nullptr);

/// The compact JSON text the catalog stores for a metadata record.
[[nodiscard]] std::expected<std::string, std::string> metadata_to_json(const develop::metadata::Metadata& metadata);

}  // namespace app_lib::develop
