#pragma once
/// The full-resolution render of a decoded scan, shared by the export and
/// the frame develop: grain matching, a crop, inversion, dust healing,
/// finishing and a black-and-white luma, run over bands of rows on every core
/// so that each row is blurred, inverted and finished while it is in cache,
/// into the one picture the pass returns. The values are those of the same
/// steps run one after another over the whole picture.
///
/// Healing reads neighbours far beyond a band (the inpainting marches across
/// each masked region), so the rows it reads and writes are only inverted in
/// the band pass. They fall into groups that share no row and read nothing
/// the others heal; each group is healed and finished by the thread that
/// inverts its last row, while the other bands go on, and every other row is
/// finished at once. The texture slider's blur runs on the whole picture,
/// after the bands.
///
/// The pass reads a decoded image or, as the develop leaves a scanner TIFF in
/// the decode cache, its samples, decoded row by row inside each band. It
/// leaves floats, or the 8- or 16-bit samples of an encoder, each band
/// quantised as it is finished.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "encode/encode.hpp"
#include "film_core/decode.hpp"
#include "film_core/dust.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "film_core/image.hpp"
#include "film_core/parallel.hpp"
#include "film_core/rect.hpp"
#include "geometry/arg_records.hpp"

namespace app_lib::develop {

using film_core::image::Image;
using film_core::image::Rgb;

/// Seconds each step of a pass took, for the benchmarks.
struct PassTimes {
  double masks = 0;   ///< brush and infrared masks
  double bands = 0;   ///< blur, cut, inversion, healing and finishing
  double heal = 0;    ///< inpainting, inside the bands' time: summed over the threads that heal
  double finish = 0;  ///< the texture pass
};

/// What one full-resolution render does; the scan is read, never copied.
struct FullPass {
  /// The decoded scan; or, when it is null, `samples`.
  const Image* scan = nullptr;
  /// The scan as a scanner TIFF's samples (which decode to the image that
  /// would stand in `scan`), read a band at a time.
  const film_core::decode::ScannerSamples* samples = nullptr;
  /// Long edge of the preview whose grain `match_proxy_noise` matches.
  std::uint32_t grain_edge = 0;
  /// Pixel rectangle of the scan to render (kept inside it); none: all of it.
  std::optional<film_core::calibrate::SampleRect> crop;
  film_core::engine::InversionParams inversion;
  film_core::finish::FinishParams finish;
  /// Brush stamps in pixels of the cropped picture, healed first.
  std::span<const film_core::dust::Stamp> stamps;
  /// Infrared defects healed from the scan's own plane (cropped with it).
  geometry::IrRemoval ir_removal;
  /// Each finished pixel becomes its Rec. 709 luma (black-and-white film).
  bool luma = false;
  /// Where the pass takes its large work buffers from and gives them back
  /// to, when given (else they are made for the pass and freed with it).
  film_core::parallel::BufferPool<Rgb>* buffers = nullptr;
  /// Where to add each step's time, when given.
  PassTimes* times = nullptr;
  /// Hears the share of the pass done (0..1) after each of its steps, when given.
  std::function<void(double)> step_done;
};

/// The finished picture, without an infrared plane: the values of
/// `match_proxy_noise`, `crop`, `invert_image_core`, `heal_dust`,
/// `finish_image` and the luma, each over the whole picture.
[[nodiscard]] Image render_full(const FullPass& pass);

/// The same picture as the samples of `encode::to_rgb8(render_full(pass),
/// false)`, each band quantised as soon as it is finished, so that no
/// full-size float picture is made (unless the texture pass needs one).
[[nodiscard]] encode::Rgb8 render_full_rgb8(const FullPass& pass);

/// The same picture as 16-bit samples: each value clamped to 0..1 (NaN to
/// 0), scaled by `scale` (65535, or 255 for an 8-bit file kept in 16-bit
/// samples) and rounded half away from zero, as the encoders quantise.
[[nodiscard]] encode::Rgb16 render_full_rgb16(const FullPass& pass, float scale);

/// The bytes of `encode::encode_photo_jpeg(render_full(pass), quality)`,
/// each row handed to the encoder as soon as it is finished and each strip
/// coded in the band that finishes it, so that neither a full-size picture
/// nor a full-size raster is made (unless the texture pass needs the
/// picture). The file goes to `sink` in pieces, in file order as it is coded
/// (`encode::PhotoJpegRows::stream_to`): nothing, once the whole file went
/// to the sink, or the encoder's error ("jpeg encode: ...").
[[nodiscard]] std::expected<void, std::string> stream_full_jpeg(const FullPass& pass, std::uint8_t quality,
                                                                encode::StripSink sink);

/// The bytes of `encode::encode_photo_tiff(render_full(pass), sixteen)` in
/// pieces, each row handed to the encoder as soon as it is finished and each
/// strip deflated in the band that finishes it, so that neither a full-size
/// picture nor a full-size raster is made (unless the texture pass needs the
/// picture). With `sink`, the strips go to it as they are made
/// (`encode::PhotoTiffRows::stream_to`). Errors: the encoder's ("tiff
/// write: ...").
[[nodiscard]] std::expected<encode::PhotoTiffFile, std::string> render_full_tiff(const FullPass& pass, bool sixteen,
                                                                                encode::StripSink sink = {});

}  // namespace app_lib::develop
