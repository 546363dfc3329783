#include "hdr.hpp"

#include <fmt/format.h>

namespace app_lib::hdr {

std::expected<std::vector<std::uint8_t>, std::string> encode_gain_map_jpeg(const film_core::image::Image& sdr,
                                                                          const film_core::image::Image& hdr,
                                                                          std::uint8_t /*quality*/) {
  if (sdr.width != hdr.width || sdr.height != hdr.height) {
    return std::unexpected(fmt::format("sdr/hdr dimension mismatch: {}x{} vs {}x{}", sdr.width, sdr.height,
                                       hdr.width, hdr.height));
  }
  if (sdr.width == 0 || sdr.height == 0) {
    return std::unexpected(std::string("sdr image has zero dimension"));
  }
  // The gain-map container writer is not part of this build yet; callers
  // fall back to a standard JPEG on this error.
  return std::unexpected(std::string("gain-map encoding is not part of this build yet"));
}

}  // namespace app_lib::hdr
