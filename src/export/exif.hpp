#pragma once
/// EXIF for exported files: the descriptive texts of a `Metadata` record
/// turned into EXIF values and embedded into the bytes of a JPEG, PNG or
/// TIFF file before the file is written.
///
/// Tags: Model and ImageDescription in IFD0; LensModel, ISO, ExposureTime,
/// FNumber and DateTimeOriginal in the Exif IFD. A text that is absent,
/// blank or does not read as its tag's value writes no tag.
///
/// Containers, chosen by the path's extension ("jpg"/"jpeg", "png",
/// "tif"/"tiff", any letter case):
/// - JPEG: earlier Exif APP1 segments are dropped and one new one goes right
///   after SOI; everything else stays byte for byte. In an Ultra HDR file
///   the multi-picture index is kept true: the primary image's size grows by
///   what was inserted, and offsets of later images follow where needed.
/// - PNG: earlier EXIF chunks are dropped and a zTXt "Raw profile type exif"
///   chunk (zlib level 8, the raw-profile hexadecimal text of "Exif\0\0" and
///   the block) goes right after IHDR.
/// - TIFF: the first directory is written anew at the end of the file with
///   the tags added (an existing Exif IFD is extended); strips and every
///   other tag keep their values.
/// A new EXIF block (JPEG, PNG) is little-endian.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "develop/metadata.hpp"
#include "encode/encode.hpp"

namespace app_lib::export_ {

/// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

/// The EXIF values the metadata's texts give.
struct ExifTags {
  std::optional<std::string> model;               ///< 0x0110, from `camera`
  std::optional<std::string> lens_model;          ///< 0xA434, from `lens`
  std::optional<std::uint16_t> iso;               ///< 0x8827, from `iso`
  std::optional<std::pair<std::uint32_t, std::uint32_t>> exposure_time;  ///< 0x829A, from `shutter`
  std::optional<std::pair<std::uint32_t, std::uint32_t>> f_number;       ///< 0x829D, from `aperture`
  std::optional<std::string> date_time_original;  ///< 0x9003, from `date`
  std::optional<std::string> image_description;   ///< 0x010E, from `note`
  friend bool operator==(const ExifTags&, const ExifTags&) = default;
};

/// The conversions of the seven texts: trimmed; ISO an unsigned 16-bit
/// decimal (optional "+"); shutter "n/d" as typed (d not 0) or a
/// non-negative decimal as round(x * 100)/100; aperture the same after
/// leading "F", "f" and "/" are removed; date with "T" as a blank, "-" as
/// ":" in the date part and seconds (or the whole time) added when missing.
[[nodiscard]] ExifTags exif_tags(const develop::metadata::Metadata& metadata);

/// The TIFF-structured block ("II", IFD0, Exif IFD) of the tags.
[[nodiscard]] std::vector<std::uint8_t> exif_block(const ExifTags& tags);

/// `embed_exif` of a photo TIFF held in pieces: the directories join its
/// tail and its header points at them, its strips untouched; the same bytes
/// as `embed_exif` of the joined file, and the same errors.
[[nodiscard]] std::expected<void, std::string> embed_exif(encode::PhotoTiffFile& file,
                                                          const std::filesystem::path& path,
                                                          const develop::metadata::Metadata& metadata);

/// Embeds the metadata's EXIF into `file`, the complete bytes of the file
/// that will be written at `path`. On an error `file` is unchanged and the
/// text reads "exif write: {}": an extension that is no container above, or
/// bytes that are not that container.
[[nodiscard]] std::expected<void, std::string> embed_exif(std::vector<std::uint8_t>& file,
                                                          const std::filesystem::path& path,
                                                          const develop::metadata::Metadata& metadata);

}  // namespace app_lib::export_
