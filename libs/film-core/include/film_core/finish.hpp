#pragma once
/// Finishing: the user's look on top of the inversion. `finish_pixel` is the
/// per-pixel chain (per-zone white balance, brightness, tone sliders with the
/// display finalisation, OKLab saturation and vibrance, channel tables,
/// colour grading, eight-band mixer, point colours, monochrome);
/// `finish_image` runs it over an image and adds texture, `finish_image_hdr`
/// rolls highlights into headroom above 1 instead.

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "film_core/curve.hpp"
#include "film_core/image.hpp"

namespace film_core::finish {

inline constexpr float BRIGHTNESS_DENSITY_RANGE = 0.3F;
inline constexpr float SAT_C_REF = 0.20F;
inline constexpr float SAT_C_NEUTRAL = 0.025F;
inline constexpr float SKIN_HUE = 0.70F;    // radians
inline constexpr float SKIN_WIDTH = 0.55F;  // radians
inline constexpr float SKIN_DAMP = 0.5F;
inline constexpr std::array<float, 8> BAND_CENTERS{0.0F, 30.0F, 60.0F, 120.0F, 180.0F, 240.0F, 280.0F, 320.0F};
inline constexpr float CM_FALLOFF_DEG = 50.0F;
inline constexpr float CM_HUE_SHIFT_MAX = 30.0F;
inline constexpr float CM_LUM_GAIN = 0.25F;
inline constexpr float CM_SAT_GATE_LO = 0.05F;
inline constexpr float CM_SAT_GATE_HI = 0.20F;
inline constexpr float PC_RANGE_MIN_DEG = 5.0F;
inline constexpr float PC_RANGE_MAX_DEG = 60.0F;
inline constexpr float PC_SAT_TOL = 0.25F;
inline constexpr float PC_LUM_TOL = 0.25F;
inline constexpr float PC_VAR_SPAN = 2.0F;

inline constexpr float TEXTURE_THRESHOLD = 1e-5F;
inline constexpr int TEXTURE_MAX_RADIUS = 64;
inline constexpr float USM_POS_GAIN = 2.5F;
inline constexpr float USM_NEG_GAIN = 1.0F;
inline constexpr float HDR_KNEE = 0.8F;
inline constexpr float HDR_HEADROOM = 2.5F;
inline constexpr float HDR_W_HI = 1.2F;

/// A targeted colour edit: pixels near (hue, sat, lum) in HSL move by the
/// shifts, weighted by how near they are.
struct PointColor {
  float hue = 0.0F;        ///< target hue, degrees 0..360
  float sat = 0.0F;        ///< target HSL saturation 0..1
  float lum = 0.0F;        ///< target HSL lightness 0..1
  float hue_shift = 0.0F;  ///< -1..1, 1 = +30 degrees
  float sat_shift = 0.0F;  ///< -1..1
  float lum_shift = 0.0F;  ///< -1..1, 1 = +0.25
  float variance = 0.0F;   ///< tolerance widening in percent, -100..100
  float range = 0.0F;      ///< hue width in percent, 0..100 (5..60 degrees)
};

/// White balance by tone zone: gains for shadows, midtones and highlights.
struct PerZoneWb {
  std::array<float, 3> sh{1.0F, 1.0F, 1.0F};
  std::array<float, 3> mid{1.0F, 1.0F, 1.0F};
  std::array<float, 3> hi{1.0F, 1.0F, 1.0F};
  bool enabled = false;
};

/// One zone of the colour-grading wheels as the user sets it.
struct GradeZone {
  float hue = 0.0F;  ///< degrees, any value
  float sat = 0.0F;  ///< 0..1
  float lum = 0.0F;  ///< -1..1
};

/// Colour grading precomputed for the per-pixel chain: RGB offsets and a
/// luminance shift per zone (added to display values), the two zone edges
/// (luma levels) and the half-width of the blend around each edge.
struct ColorGrade {
  std::array<float, 3> sh_off{};
  float sh_lum = 0.0F;
  std::array<float, 3> mid_off{};
  float mid_lum = 0.0F;
  std::array<float, 3> hi_off{};
  float hi_lum = 0.0F;
  std::array<float, 3> glob_off{};
  float glob_lum = 0.0F;
  float sh_edge = 0.33F;
  float hi_edge = 0.66F;
  float soft = 0.1F;

  /// From the four wheels and the blending and balance fractions.
  [[nodiscard]] static ColorGrade make(const GradeZone& shadows, const GradeZone& midtones, const GradeZone& highlights,
                                       const GradeZone& global, float blending, float balance);
};

/// The settings of the finishing chain. Defaults are neutral: every slider
/// 0, identity tables, no grading, per-zone white balance off, input treated
/// as the body of a negative's inversion.
struct FinishParams {
  std::vector<PointColor> point_colors;
  std::array<float, 8> cm_hue{};  ///< mixer hue shift per band, 1 = +30 degrees
  std::array<float, 8> cm_sat{};  ///< mixer saturation change per band
  std::array<float, 8> cm_lum{};  ///< mixer lightness change per band, 1 = +0.25
  PerZoneWb per_zone;
  std::array<curve::Lut, 3> luts{curve::identity_lut(), curve::identity_lut(), curve::identity_lut()};
  float contrast = 0.0F;
  float highlights = 0.0F;
  float shadows = 0.0F;
  float whites = 0.0F;
  float blacks = 0.0F;
  float texture = 0.0F;
  float vibrance = 0.0F;
  float saturation = 0.0F;
  float brightness = 0.0F;
  ColorGrade grade;
  /// The input is a negative's inversion body, which the tone step finalises;
  /// false for positives (the input is clamped to 0..1 first).
  bool finalize_body = true;
  bool monochrome = false;
};

/// The three channel tables (red, green, blue) from the four region amounts
/// (shadows, darks, lights, highlights: slider fractions, -1..1), the master
/// curve and the channel curves. Empty lists are identity curves.
[[nodiscard]] std::array<curve::Lut, 3> tone_luts(const std::array<float, 4>& regions, std::span<const curve::Point> master,
                                                  std::span<const curve::Point> red,
                                                  std::span<const curve::Point> green,
                                                  std::span<const curve::Point> blue);

/// The whole chain on one pixel; every channel of the result is in 0..1.
[[nodiscard]] image::Rgb finish_pixel(const image::Rgb& pixel, const FinishParams& params);

/// The tone step on one channel value: sliders, then the display
/// finalisation (finalize_body) or a clamp to 0..1.
[[nodiscard]] float tone_curve(const FinishParams& params, float v);

/// The per-zone white balance on one pixel (unchanged when disabled).
[[nodiscard]] image::Rgb apply_per_zone_wb(const image::Rgb& pixel, const PerZoneWb& per_zone);

/// HSL to RGB: hue in degrees (any value), saturation and lightness 0..1.
[[nodiscard]] image::Rgb hsl2rgb(float h, float s, float l);

/// The chain with the highlight shoulder into headroom: below a body peak of
/// HDR_KNEE the standard finished colour, above it a blend toward the body's
/// colour at the shoulder's level; values stay below HDR_HEADROOM.
[[nodiscard]] image::Rgb finish_pixel_hdr(const image::Rgb& pixel, const FinishParams& params);

/// finish_pixel over every pixel, then the texture slider (unsharp mask, or a
/// softening toward the blur for negative values). The infrared plane is copied.
[[nodiscard]] image::Image finish_image(const image::Image& img, const FinishParams& params);

/// finish_pixel_hdr over every pixel; no texture pass.
[[nodiscard]] image::Image finish_image_hdr(const image::Image& img, const FinishParams& params);

/// The same results, computed in the given image's own buffers (no new
/// picture is allocated): `finish_image(invert_image_core(scan, inv), fin)`.
[[nodiscard]] image::Image finish_image(image::Image&& img, const FinishParams& params);
[[nodiscard]] image::Image finish_image_hdr(image::Image&& img, const FinishParams& params);

/// The texture blur radius in pixels for an image whose shorter side is
/// `short_side` pixels: ceil(3 sigma), sigma = max(0.0025 short_side, 0.5),
/// within 1..TEXTURE_MAX_RADIUS.
[[nodiscard]] int texture_radius(std::size_t short_side);

/// The standard finishing chain with its per-call constants worked out once,
/// for passes that run it over many spans of one picture (bands of rows while
/// they are in cache): the per-pixel chain of `finish_image` span by span,
/// then, when the texture slider is set, its texture pass over the whole
/// picture, which reads neighbours. Together the values of `finish_image`.
class SpanFinisher {
 public:
  explicit SpanFinisher(FinishParams params);
  ~SpanFinisher();
  SpanFinisher(const SpanFinisher&) = delete;
  SpanFinisher& operator=(const SpanFinisher&) = delete;

  /// `n` interleaved RGB pixels through `finish_pixel`, `out` may be `in`.
  void operator()(const float* in, float* out, std::size_t n) const;
  /// Whether `texture` has anything to do.
  [[nodiscard]] bool has_texture() const noexcept;
  /// The texture pass on a picture whose every pixel went through the chain.
  void texture(image::Image& img) const;

 private:
  struct State;
  std::unique_ptr<const State> m_state;
};

}  // namespace film_core::finish
