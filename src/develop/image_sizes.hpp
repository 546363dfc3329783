#pragma once
/// The sizes of the copies a develop makes of a scan, which the views, the
/// exports and the roll's develop reuse so that their measures and their
/// grain match the library's.

#include <cstdint>

namespace app_lib::develop {

/// Long edges of the working, analysis and preview images.
inline constexpr std::uint32_t WORKING_EDGE = 2560;
inline constexpr std::uint32_t ANALYSIS_EDGE = 256;
inline constexpr std::uint32_t PREVIEW_EDGE = 320;
/// JPEG quality of the develop preview.
inline constexpr std::uint8_t PREVIEW_QUALITY = 82;
/// Long edge of the copy the film frame is found on.
inline constexpr std::uint32_t FRAME_DETECT_EDGE = 320;

}  // namespace app_lib::develop
