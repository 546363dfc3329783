#pragma once
/// Negative inversion with a density model: a linear scan compared with its
/// film base becomes a display-referred positive, one pixel at a time.
/// Positives (slides, prints) pass through with exposure, white balance and
/// a 1/2.2 display exponent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "film_core/image.hpp"

namespace film_core::engine {

namespace detail {
struct InvertPrep;
}  // namespace detail

/// Where the white-balance gains act.
enum class WbMode : std::uint8_t {
  Gain = 0,         ///< gains multiply the display value after the tone curve
  Subtractive = 1,  ///< gains (raised to CMY_STRENGTH) scale the density first
};

/// Which curve maps density to display values.
enum class ToneMode : std::uint8_t {
  Filmic = 0,    ///< logistic curve normalised by d_max
  Faithful = 1,  ///< fixed density scale, body exponent, shoulder and look
};

inline constexpr float INV_EPS = 1e-5F;
inline constexpr float DENSITY_FLOOR = 2.3283064e-10F;  // 2^-32
inline constexpr float EXPO_K = 0.14F;
inline constexpr float FAITHFUL_EXPO_K = 1.0F;
inline constexpr float FAITHFUL_BASELINE_EV = -2.25F;
inline constexpr float FAITHFUL_SCALE = 1.0F / 0.700F;
inline constexpr float FAITHFUL_GAMMA = 1.590F;
inline constexpr float FAITHFUL_KNEE = 0.892F;
inline constexpr float LOOK_K = 2.0F;
inline constexpr float REC_H_GAIN = 3.0F;
inline constexpr float REC_S_GAIN = 0.6F;
inline constexpr float CMY_STRENGTH = 1.6F;
inline constexpr float FILMIC_K = 5.0F;
inline constexpr float FILMIC_PIVOT = 0.44F;
inline constexpr float FILMIC_WHITE_T = 1.05F;
inline constexpr float POSITIVE_EXPONENT = 1.0F / 2.2F;

/// The settings of one inversion. `m_pre`, `m_post`, `exposure`, `black` and
/// `gamma` are carried for the GPU copies of other inversion modes; the CPU
/// inversion reads the rest. Defaults are neutral: identity matrices, unit
/// gains and exposure, Faithful tone, gain-mode white balance.
struct InversionParams {
  /// Film base per channel in the linear scan's units (the unexposed film).
  std::array<float, 3> base{1.0F, 1.0F, 1.0F};
  std::array<float, 9> m_pre{1.0F, 0.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F, 1.0F};
  std::array<float, 9> m_post{1.0F, 0.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F, 1.0F};
  float exposure = 1.0F;
  float black = 0.0F;
  float gamma = 1.0F / 2.2F;
  /// White-balance gains per channel.
  std::array<float, 3> wb{1.0F, 1.0F, 1.0F};
  /// Density that maps to white in the Filmic tone.
  float d_max = 1.5F;
  /// Linear exposure factor: 2 raised to the user's EV.
  float print_exposure = 1.0F;
  /// Per-channel density multipliers (Faithful only).
  std::array<float, 3> cam_balance{1.0F, 1.0F, 1.0F};
  /// Widens the Faithful shoulder (finalised Faithful only), usually 0.
  float hi_recovery = 0.0F;
  /// Softens the look curve below mid-grey (finalised Faithful only), usually 0.
  float lo_recovery = 0.0F;
  WbMode wb_mode = WbMode::Gain;
  ToneMode tone_mode = ToneMode::Faithful;
  /// The source is a positive: exposure, gains and 1/2.2 only.
  bool positive = false;
};

/// One pixel through the inversion. With `body` set the Faithful tone stops
/// before the display finalisation (values above 1 survive); every other
/// path ignores `body`.
[[nodiscard]] image::Rgb invert_d_impl(const image::Rgb& p, const InversionParams& params, bool body);

/// The inversion with the display finalisation: values in 0..1 for negatives.
[[nodiscard]] image::Image invert_image(const image::Image& img, const InversionParams& params);

/// The inversion body: for the Faithful tone unclamped above white, to be
/// finished by film_core::finish::finish_image. The infrared plane is copied.
[[nodiscard]] image::Image invert_image_core(const image::Image& img, const InversionParams& params);
/// The same on an image the caller gives away: inverted in its own storage,
/// the infrared plane kept as it is. The same values as the copying form.
[[nodiscard]] image::Image invert_image_core(image::Image&& img, const InversionParams& params);

/// The inversion with its per-call constants worked out once, for passes
/// that run it over many spans of one picture (bands of rows while they are
/// in cache). The values of `invert_image_core` (body) or `invert_image`.
class SpanInverter {
 public:
  SpanInverter(const InversionParams& params, bool body);
  ~SpanInverter();
  SpanInverter(const SpanInverter&) = delete;
  SpanInverter& operator=(const SpanInverter&) = delete;

  /// `n` interleaved RGB pixels from `in` into `out`, which may be `in`.
  void operator()(const float* in, float* out, std::size_t n) const;

 private:
  std::unique_ptr<const detail::InvertPrep> m_prep;
};

}  // namespace film_core::engine
