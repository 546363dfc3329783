#pragma once
/// The size limit every command channel holds a request body to.

#include <cstdint>

#include <film_core/decode.hpp>

namespace app_lib::window {

/// The largest request body: the raw export body (RGBA 32-bit floats, 16
/// bytes a pixel) of the largest picture a decoder accepts (8-bit RGB of
/// the display decoder's limit), and 1 MiB besides.
inline constexpr std::uint64_t MAX_BODY_BYTES =
    film_core::decode::LDR_MAX_DECODED_BYTES / 3 * 16 + (std::uint64_t{1} << 20);

/// The answer (status 413) to a body above `MAX_BODY_BYTES`.
inline constexpr const char* BODY_TOO_LARGE = "request body too large";

}  // namespace app_lib::window
