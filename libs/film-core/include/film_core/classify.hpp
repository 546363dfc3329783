#pragma once
/// What kind of scan an image holds, told before any inversion is chosen:
/// positive or negative, and how colourful it is. Pure functions that never
/// fail; the thresholds that turn these numbers into decisions are the
/// callers'.

#include <array>
#include <optional>

#include "film_core/decode.hpp"
#include "film_core/image.hpp"
#include "film_core/rect.hpp"

namespace film_core::classify {

/// The verdict of `classify_positive`.
struct Positive {
  bool positive = false;
  /// How sure the verdict is, 0..1.
  float confidence = 0.0F;
  friend bool operator==(const Positive&, const Positive&) = default;
};

/// True when the scan looks like a positive (slide or print): contrasty with a
/// neutral average colour. A flat scan with a strong cast (the orange mask of
/// a colour negative) reads as a negative. An empty image gives (false, 0).
[[nodiscard]] Positive classify_positive(const image::Image& img);
/// The verdict of the image the samples decode to, bit for bit.
[[nodiscard]] Positive classify_positive(const decode::ScannerSamples& samples);

/// The 90th percentile of per-pixel chroma (max - min) / max over a sparse
/// grid of at most about 250,000 samples inside `area` (whole image when
/// absent), after multiplying each channel by its gain. Samples whose largest
/// component is below 0.02 take no part. 0 for an image without a usable
/// sample or whose pixel list does not fill its size.
[[nodiscard]] float spread_with_gains(const image::Image& img, std::optional<autocrop::CropRect> area,
                                      std::array<float, 3> gains);
/// The spread of the image the samples decode to, bit for bit.
[[nodiscard]] float spread_with_gains(const decode::ScannerSamples& samples, std::optional<autocrop::CropRect> area,
                                      std::array<float, 3> gains);

/// `spread_with_gains` after the scan's median colour cast is divided out, so
/// a monochrome scan with a tint reads as colourless.
[[nodiscard]] float tint_free_spread(const image::Image& img, std::optional<autocrop::CropRect> area);
/// The tint-free spread of the image the samples decode to, bit for bit.
[[nodiscard]] float tint_free_spread(const decode::ScannerSamples& samples, std::optional<autocrop::CropRect> area);

}  // namespace film_core::classify
