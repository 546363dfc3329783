#pragma once
/// What the page's GPU preview needs of an image: the raw linear pixels of
/// the working image or of the high-resolution zoom source as RGBA half
/// floats with their size, the size after the geometry is baked, and the
/// inversion settings its shader takes as uniforms.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "film_core/engine.hpp"
#include "film_core/image.hpp"
#include "record/fwd.hpp"
#include "develop/session.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::views {

/// Answer of the info commands: the size of the texture the matching pixel
/// command delivers.
struct WorkingInfo {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

/// The inversion settings of one image under one edit record, as the
/// page's inversion shader takes them. Keys in member order.
struct ResolvedInversion {
  std::array<float, 3> base{};
  std::array<float, 3> wb{};
  std::array<float, 9> m_pre{};
  std::array<float, 9> m_post{};
  float exposure = 1.0F;
  float black = 0.0F;
  float gamma = 0.0F;
  float d_max = 0.0F;
  float print_exposure = 1.0F;
  std::uint8_t mode = 3;  ///< the density-model inversion
  bool positive = false;
  std::uint8_t wb_mode = 0;    ///< 0 gain, 1 subtractive
  std::uint8_t tone_mode = 1;  ///< the Faithful tone
  float hi_recovery = 0.0F;
  float lo_recovery = 0.0F;
  std::array<float, 3> channel_balance{};
};

APP_LIB_JSON_RECORD(WorkingInfo);
APP_LIB_JSON_RECORD(ResolvedInversion);

/// The shader's density-model mode.
inline constexpr std::uint8_t DENSITY_MODE = 3;

/// The record of given inversion settings (mode 3).
[[nodiscard]] ResolvedInversion resolved_from(const film_core::engine::InversionParams& inversion);

/// Makes the session's zoom source hold image `id`: the source file decoded
/// at full resolution, at most 8192 pixels long, matched in noise to the
/// working image. A zoom source already holding `id` is kept. Errors:
/// "unknown image id", the decoder's text, the blocking task's failure.
[[nodiscard]] std::expected<void, std::string> ensure_zoom_src(develop::Session& session, const std::string& id);

/// `ensure_zoom_src`, then a deep copy of its image; "no zoom source" when
/// another request replaced it meanwhile.
[[nodiscard]] std::expected<film_core::image::Image, std::string> zoom_src_clone(develop::Session& session,
                                                                                 const std::string& id);

/// "working_info", "working_pixels", "working_baked_info" and
/// "resolved_inversion".
void register_pixel_feed_commands(shell::Router& router);

}  // namespace app_lib::views
