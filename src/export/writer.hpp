#pragma once
/// The one writer every export and save goes through: the image encoded as
/// its `ExportFormat` asks, EXIF embedded into the encoded bytes, and the
/// file put in place through a synced temporary and a rename, so that a
/// failed or interrupted export never damages the file it replaces.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "encode/encode.hpp"
#include "export/export_records.hpp"
#include "film_core/image.hpp"
#include "develop/metadata.hpp"

namespace app_lib::export_ {

/// The log line of an EXIF failure, which never fails an export.
inline constexpr const char* EXIF_FAILED = "[exif] embed failed for {}: {}\n";

/// Writes `img` at `path` by `format.kind`: "png" (`bitDepth` as given),
/// "tiff" (16-bit samples for `bitDepth` 16, else 8-bit), "jpeg" (`quality`,
/// `maxBytes`); any other kind fails with "unknown export format: {}"
/// before anything is encoded. With `exif`, its tags go into the file; an
/// EXIF failure prints its line on standard error once the file is written
/// and the file is written without EXIF. Errors: the encoders' texts, and
/// for the target and the write "jpeg write: {}", "tiff write: {}",
/// "png16 write: {}" or "png8 write: {}".
[[nodiscard]] std::expected<void, std::string> write_export(const film_core::image::Image& img,
                                                            const std::filesystem::path& path,
                                                            const export_::ExportFormat& format,
                                                            const develop::metadata::Metadata* exif);

/// `write_export` of a picture its render left quantised as a "jpeg" needs
/// it: the 8-bit samples of `encode::to_rgb8(img, false)`. The same checks,
/// bytes and errors; another kind of file fails before anything is encoded.
[[nodiscard]] std::expected<void, std::string> write_export(const encode::Rgb8& raster,
                                                            const std::filesystem::path& path,
                                                            const export_::ExportFormat& format,
                                                            const develop::metadata::Metadata* exif);

/// Encodes a photo TIFF, handing its strips on as they are made.
using TiffRender = encode::StreamedTiff;

/// `write_export` of a "tiff" that `render` encodes, each strip written to
/// the file's temporary as soon as it and the strips before it are
/// deflated, so that the file is written while the picture is still being
/// finished: the same checks, bytes, errors and crash safety as writing
/// `render`'s file whole. The temporary is made before the encoding
/// starts, so its errors come first.
[[nodiscard]] std::expected<void, std::string> write_export(const TiffRender& render,
                                                            const std::filesystem::path& path,
                                                            const export_::ExportFormat& format,
                                                            const develop::metadata::Metadata* exif);

/// Codes a photo JPEG of one quality, handing its pieces to the sink it is
/// given in file order as they are made: nothing, or the encoder's error.
using JpegRender = std::function<std::expected<void, std::string>(const encode::StripSink&)>;

/// `write_export` of a "jpeg" of one quality that `render` codes, each piece
/// written to the file's temporary as soon as it and the pieces before it
/// are coded (the EXIF joining the headers, the first piece): the same
/// checks, bytes, errors and crash safety as writing `render`'s file whole.
/// The temporary is made before the coding starts, so its errors come
/// first; another kind of file, or a size to stay within, fails as above.
[[nodiscard]] std::expected<void, std::string> write_export(const JpegRender& render,
                                                            const std::filesystem::path& path,
                                                            const export_::ExportFormat& format,
                                                            const develop::metadata::Metadata* exif);

/// Puts `bytes` (an encoded file) at `path` with the EXIF of `exif` when
/// given, as `write_export` does; `step` begins every error text.
[[nodiscard]] std::expected<void, std::string> place_export(std::vector<std::uint8_t> bytes,
                                                            const std::filesystem::path& path,
                                                            const develop::metadata::Metadata* exif, std::string_view step);

}  // namespace app_lib::export_
