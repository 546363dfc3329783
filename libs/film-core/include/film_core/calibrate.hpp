#pragma once
/// Measurements of a raw linear scan that the inversion needs: the colour of
/// the bare film base, the maximum density above it and the per-channel
/// density balance. All are pure functions; none fails. Empty images, empty
/// areas and empty channels give the neutral results named on each function.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "film_core/image.hpp"
#include "film_core/rect.hpp"

namespace film_core::calibrate {

using image::Image;
using image::Rgb;

/// Longest side of the analysis copy every measurement here samples.
inline constexpr std::size_t DETECT_LONG_EDGE = 512;

/// The analysis copy: a nearest-neighbour reduction to a long edge of at most
/// 512 pixels, without infrared. An image already that small is copied as it
/// is, infrared included. An image whose pixel list does not fill its size
/// gives an empty image.
[[nodiscard]] Image downscale_for_detect(const Image& img);

/// A film-base estimate and how sure the rebate search is of it (0..1).
struct RebateBase {
  Rgb base{0.0F, 0.0F, 0.0F};
  float score = 0.0F;
};

/// Searches the border bands of the frame (the film rebate) for the most
/// uniform, bright, orange 14x14 window of the analysis copy. Empty images
/// give base (0, 0, 0) and score 0.
[[nodiscard]] RebateBase detect_rebate_base(const Image& img);

/// One step of the rebate search: scores the 14x14 windows (corners every 7
/// pixels) whose corners lie in the region (x0, y0, w, h) of `img`, and
/// replaces `best` with a window that scores strictly higher. Windows are
/// clipped at the image border, not at the region.
void scan_region(const Image& img, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h,
                 RebateBase& best);

/// Per-channel mean of the pixels ranked lo..hi (fractions 0..1) by mean
/// brightness, darkest first, ties in input order. At least one pixel is
/// always averaged; no pixels give (0, 0, 0).
[[nodiscard]] Rgb coherent_band_avg(std::span<const Rgb> pixels, float lo, float hi);

/// The film base as the mean of a brightness band (callers use 0.9..0.99) of
/// the analysis copy, inside `rect` (pixels of the full image) or everywhere.
[[nodiscard]] Rgb sample_base_coherent(const Image& img, std::optional<SampleRect> rect, float lo,
                                       float hi);

/// As `sample_base_coherent`, on the full-resolution pixels of `rect`
/// (callers use 0.1..0.9). A rectangle outside the image gives (0, 0, 0).
[[nodiscard]] Rgb sample_base_coherent_fullres(const Image& img, SampleRect rect, float lo, float hi);

/// Maximum density above the base (1..4) and the density spread between the
/// 1st and 99th percentiles (>= 0).
struct DmaxSpread {
  float dmax = 1.0F;
  float spread = 0.0F;
};

/// Dmax and spread from the 1st and 99th percentile of each channel of the
/// analysis copy, inside `rect` (full-image pixels) or everywhere. `mask` has
/// one byte per pixel of the analysis copy, 0 = ignore; pixels beyond its end,
/// and every pixel when it is empty, are used. Channels whose base is not
/// above 1e-6 take no part.
[[nodiscard]] DmaxSpread sample_dmax_spread(const Image& img, Rgb base, std::optional<SampleRect> rect,
                                            std::span<const std::uint8_t> mask = {});

/// Dmax (1..4) from the 5th percentile of each channel of the analysis copy.
[[nodiscard]] float dmax_from_white_point(const Image& img, Rgb base, std::optional<SampleRect> rect);

/// Per-channel density balance (each 0.6..1.7) that makes the mean densities
/// of the three dye layers equal; (1, 1, 1) for empty or base-coloured scans.
[[nodiscard]] Rgb sample_channel_balance(const Image& img, Rgb base);

/// White-balance gains for shadows, midtones and highlights, red, green,
/// blue each; 1 = no change.
struct ZoneGains {
  Rgb sh{1.0F, 1.0F, 1.0F};
  Rgb mid{1.0F, 1.0F, 1.0F};
  Rgb hi{1.0F, 1.0F, 1.0F};
  friend bool operator==(const ZoneGains&, const ZoneGains&) = default;
};

/// Gains that neutralise the colour cast of an inverted, display-finalised
/// image (values 0..1), measured on its near-neutral pixels inside a
/// brightness window, then moved from 1 toward the full correction by
/// `strength` (clamped to 0..1). `mask` has one byte per pixel, 0 = ignore;
/// pixels beyond its end, and every pixel when it is empty, are used.
/// (1, 1, 1) when nothing qualifies.
[[nodiscard]] Rgb auto_wb_gains_strength_masked(const Image& img, std::span<const std::uint8_t> mask,
                                                float strength);

/// The same separately for the shadow, midtone and highlight zones of the
/// per-zone white balance, each gain clamped to 0.8..1.25. A zone with too
/// little weight keeps (1, 1, 1).
[[nodiscard]] ZoneGains per_zone_wb_gains(const Image& img, std::span<const std::uint8_t> mask, float strength);

/// The picture against the film border of a raw scan.
struct PhotoMask {
  /// One byte per pixel of the analysis copy (see `downscale_for_detect`),
  /// row-major: 1 = picture, 0 = border.
  std::vector<std::uint8_t> mask;
  /// Share of the copy's pixels that belong to the border.
  float border_fraction = 0.0F;
  /// How clearly a border was found, 0..1: high when the border holds most
  /// of the border-like pixels and is even in brightness.
  float confidence = 0.0F;
};

/// Finds the border of a scan: the pixels connected to the image edge that
/// look like bare film (as bright as the base, for a negative) or like the
/// frame of a slide (near black or near white, for a positive). Bright or
/// dark areas inside the picture that do not touch the edge stay picture.
[[nodiscard]] PhotoMask detect_photo_mask(const Image& img, Rgb base, bool positive);

}  // namespace film_core::calibrate
