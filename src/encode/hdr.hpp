#pragma once
/// Ultra HDR JPEG files: a standard-range JPEG that carries a gain map and
/// its metadata, from which a viewer restores the extended-range picture.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "film_core/image.hpp"

namespace app_lib::encode::hdr {

/// The sRGB decoding of a display-encoded value, continued above white by
/// its tangent at 1 (1 + (v - 1) * 2.4 / 1.055) so that extended values
/// keep growing in a straight line; 0 for v <= 0 and NaN.
[[nodiscard]] float extended_linear(float v);

/// The Ultra HDR JPEG of a standard-range finished image and an
/// extended-range finished image of the same size (display-encoded; 1.0 is
/// standard white), with the base image at JPEG quality min(`quality`, 100).
///
/// The file is the base JPEG (JFIF, XMP with the gain-map version and the
/// container directory, the binary gain-map metadata's version, the
/// multi-picture index) followed by the gain-map JPEG (one grey channel at
/// a quarter of the width and height, quality 95, with its XMP and binary
/// metadata). The map holds 4 x 4 block means of log2 of the extended over
/// the standard luminance (offsets 1/64, gamma 1) over their range, which
/// always includes boost 1.
///
/// Errors: "sdr image has zero dimension", "sdr/hdr dimension mismatch:
/// {}x{} vs {}x{}", "pixel buffer shorter than width*height", "alloc sdr
/// image: {}" / "alloc hdr image: {}" and "encode: {}", the braces holding
/// "Error { code: UHDR_CODEC_..., detail: Some(\"...\") }".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_gain_map_jpeg(
    const film_core::image::Image& sdr, const film_core::image::Image& hdr, std::uint8_t quality);

}  // namespace app_lib::encode::hdr
