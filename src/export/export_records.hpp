#pragma once
/// The records that cross the command boundary when a photo is exported or
/// saved: the file encoding, the user's metadata override, and the header
/// that describes the pixel body of "export_finish".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "record/fwd.hpp"

namespace app_lib::export_ {

/// How a file is encoded; keys are camelCase.
struct ExportFormat {
  std::string kind;                             ///< required; "jpeg", "png" or "tiff", compared exactly
  std::uint8_t bitDepth = 16;                   ///< PNG and TIFF: 16 for 16-bit samples
  std::uint8_t quality = 85;                    ///< JPEG quality
  std::optional<std::uint64_t> maxBytes;        ///< JPEG: the largest file size to aim for
  std::optional<std::uint32_t> resizeLongEdge;  ///< long edge in pixels; none or 0: full size
  friend bool operator==(const ExportFormat&, const ExportFormat&) = default;
};

/// Metadata typed by the user for one export; none or null: no override of
/// that field.
struct MetaOverride {
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<std::string> iso;
  std::optional<std::string> shutter;
  std::optional<std::string> aperture;
  std::optional<std::string> date;  ///< as the page's date-and-time input gives it
  std::optional<std::string> note;
  friend bool operator==(const MetaOverride&, const MetaOverride&) = default;
};

/// Layout of the pixel body of "export_finish": row-major, top row first,
/// no padding, alpha ignored. All keys required.
struct ExportReadback {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool bit16 = false;  ///< true: RGBA as little-endian 32-bit floats; false: RGBA as 8-bit values
  friend bool operator==(const ExportReadback&, const ExportReadback&) = default;
};

/// The content of the "x-meta" header of "export_finish".
struct ExportFinishMeta {
  std::string id;       ///< library id, only used to find its metadata
  std::string outPath;  ///< destination path, written as given
  ExportReadback readback;
  ExportFormat format;
  std::optional<MetaOverride> metaOverride;
  friend bool operator==(const ExportFinishMeta&, const ExportFinishMeta&) = default;
};

APP_LIB_JSON_RECORD(ExportFormat);
APP_LIB_JSON_RECORD(MetaOverride);
APP_LIB_JSON_RECORD(ExportReadback);
APP_LIB_JSON_RECORD(ExportFinishMeta);

/// The record carried by the "x-meta" header value: visible ASCII and tabs
/// only ("failed to convert header to a str"), the Base64 text ("x-meta
/// base64: {}" with the decoder's message) of the record's JSON text (the
/// reader's sentence, "{} at line {} column {}").
[[nodiscard]] std::expected<ExportFinishMeta, std::string> read_export_finish_meta(std::string_view header_value);

}  // namespace app_lib::export_
