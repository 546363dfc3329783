#pragma once
/// Ultra HDR JPEG files: a standard-range JPEG that carries a gain map and
/// its metadata, from which a viewer restores the extended-range picture.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "film_core/image.hpp"

namespace app_lib::hdr {

/// The Ultra HDR JPEG of a standard-range finished image and an
/// extended-range finished image of the same size, at JPEG `quality`.
/// Errors include "sdr/hdr dimension mismatch: {}x{} vs {}x{}", "sdr image
/// has zero dimension" and the encoder's own texts.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_gain_map_jpeg(
    const film_core::image::Image& sdr, const film_core::image::Image& hdr, std::uint8_t quality);

}  // namespace app_lib::hdr
