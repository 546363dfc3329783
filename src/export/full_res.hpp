#pragma once
/// The steps every export computed on the CPU shares: the full-resolution
/// render of a library image with its edit record, brush strokes as pixel
/// stamps, the export's long-edge reduction, encoded pictures from the page
/// decoded into an image, and the metadata an export writes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/arg_records.hpp"
#include "geometry/picture_geometry.hpp"
#include "export/export_records.hpp"
#include "film_core/dust.hpp"
#include "film_core/engine.hpp"
#include "film_core/image.hpp"
#include "develop/full_pass.hpp"
#include "develop/image_sizes.hpp"
#include "develop/invert_params.hpp"
#include "develop/metadata.hpp"
#include "develop/session.hpp"
#include "encode/encode.hpp"

namespace app_lib::export_ {

using film_core::image::Image;

/// Long edge of the preview whose grain a full-resolution render matches:
/// the working image's.
inline constexpr std::uint32_t PREVIEW_GRAIN_EDGE = develop::WORKING_EDGE;

/// What the developed state of a library image gives an export, copied out
/// under the image-map lock.
struct ExportSource {
  std::string path;
  develop::metadata::Metadata metadata;
  std::array<float, 3> base{1.0F, 1.0F, 1.0F};
  float d_max = 1.5F;
  std::array<float, 3> balance{1.0F, 1.0F, 1.0F};
};

/// `ensure_resident`, then the copy; "unknown image id", "not developed" and
/// the residency errors unchanged.
[[nodiscard]] std::expected<ExportSource, std::string> export_source(develop::Session& session,
                                                                     const std::string& id);

/// The inversion settings of an export: the record's base and Dmax
/// overrides over the developed ones, the developed channel balance, its
/// white balance and exposure, Faithful tone.
[[nodiscard]] film_core::engine::InversionParams export_inversion(const develop::InvertParams& params,
                                                                  const ExportSource& source);

/// The decoded source at full resolution (through the session's decode
/// cache) with the grain of the 2560-pixel preview, then turned, mirrored,
/// straightened and cropped.
[[nodiscard]] std::expected<Image, std::string> full_res_picture(develop::Session& session,
                                                                 const ExportSource& source,
                                                                 const geometry::PictureGeometry& geometry);

/// A finished full-resolution image and the metadata of its library image.
struct FinishedExport {
  Image image;
  develop::metadata::Metadata metadata;
};

/// The full-resolution render: `full_res_picture`, inversion, brush strokes
/// healed (stamps at the cropped size, pad 5, extra 1.5, radius 3), infrared
/// removal when enabled and the picture has a plane, standard finishing.
/// Without turns or straightening one pass over bands of the decoded scan
/// (`develop::render_full`, whose step times go to `times` when given).
/// `step_done`, when given, hears the share of the render done (0..1) after
/// each of its steps.
[[nodiscard]] std::expected<FinishedExport, std::string> finish_full_res(
    develop::Session& session, const std::string& id, const develop::InvertParams& params,
    const geometry::PictureGeometry& geometry, std::span<const geometry::DustStroke> dust,
    const geometry::IrRemoval& ir_removal, const std::function<void(double)>& step_done = {},
    develop::PassTimes* times = nullptr);

/// What "export_image" asks for one library image.
struct ExportJob {
  std::string id;
  develop::InvertParams params;
  std::string out_path;
  geometry::PictureGeometry geometry;
  std::vector<geometry::DustStroke> dust;
  geometry::IrRemoval ir_removal;
  export_::ExportFormat format;
  std::optional<export_::MetaOverride> meta_override;
};

/// The file of an export: `finish_full_res`, `downscale_long_edge` and
/// `write_export` with the EXIF of `effective_metadata`, the same bytes and
/// errors. A JPEG or TIFF at full size without turns leaves the band pass as
/// the encoder's samples (`develop::render_full_rgb8`, `render_full_rgb16`),
/// so that no full-size float picture is quantised as a step of its own.
/// `step_done` and `times` as for `finish_full_res`.
[[nodiscard]] std::expected<void, std::string> export_full_res(develop::Session& session, const ExportJob& job,
                                                               const std::function<void(double)>& step_done = {},
                                                               develop::PassTimes* times = nullptr);

/// Brush strokes as stamps on an image of width x height: each point at
/// (x * width, y * height), radius max(r * width, 0.5), computed in double
/// precision; strokes without points give none.
[[nodiscard]] std::vector<film_core::dust::Stamp> export_stamps(std::span<const geometry::DustStroke> dust,
                                                                std::size_t width, std::size_t height);

/// The image reduced to a long edge of `long_edge` when that is given, not
/// 0 and below the image's long edge (each side round(s * side), at least
/// 1); otherwise the image itself. Never enlarges.
[[nodiscard]] Image downscale_long_edge(Image image, std::optional<std::uint32_t> long_edge);

/// An encoded JPEG, PNG or TIFF (found by its content) as 8-bit RGB,
/// display-encoded as it stands: palettes and grey expanded, alpha dropped,
/// 16-bit samples scaled to 8 bits. Errors: "decode image: {}".
[[nodiscard]] std::expected<encode::Rgb8, std::string> raster_from_encoded(std::span<const std::uint8_t> bytes);

/// `raster_from_encoded` with each sample divided by 255, no infrared plane.
[[nodiscard]] std::expected<Image, std::string> image_from_encoded(std::span<const std::uint8_t> bytes);

/// The stored metadata with each override text that is not blank (after
/// trimming white space) replacing its field, trimmed; size fields stay.
[[nodiscard]] develop::metadata::Metadata effective_metadata(const develop::metadata::Metadata& stored,
                                                    const std::optional<export_::MetaOverride>& override_);

}  // namespace app_lib::export_
