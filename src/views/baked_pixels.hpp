#pragma once
/// The baked pixel feed: an image with its geometry, brush-dust healing and
/// infrared removal applied on the native side, packed as RGBA half floats;
/// with automatic dust, the learned detector's spots removed as well and
/// reported to the page ("autodust://result").
///
/// The session keeps, per image, the detector's probability map and the
/// image the learned inpainter healed, each with the source and geometry it
/// was made from, so that repeated requests skip the expensive steps.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/autodust_assets.hpp"
#include "models/autodust_engine.hpp"
#include "views/gpu_upload_record.hpp"
#include "film_core/dust.hpp"
#include "film_core/engine.hpp"
#include "film_core/image.hpp"
#include "develop/session.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::views {

using film_core::image::Image;
using Rgb = std::array<float, 3>;

/// The centre of one dust blob: x as a fraction of the baked width, y of
/// its height (pixel indices, not pixel centres).
using Spot = std::array<double, 2>;

/// The heal key: the sensitivity with two decimals, then "|x,y" with four
/// decimals for every exclusion point ("50.00|0.2500,0.5000").
[[nodiscard]] std::string autodust_heal_key(std::span<const geometry::Point> points, float sensitivity);

/// The source and geometry a cache entry was made for: working image or zoom
/// source, its size, the quarter turns, mirrors, angle and image crop.
[[nodiscard]] std::string bake_source_key(bool hires, std::size_t src_w, std::size_t src_h,
                                          const views::gpu_upload::BakeSpec& spec);

/// Largest 4-connected detection kept as dust on a baked image of
/// width x height: max(1, long edge * 600 / 2000).
[[nodiscard]] std::size_t dust_max_area(std::size_t width, std::size_t height);

/// The detector's input size for an image of width x height: the short side
/// brought to at most 512, each side rounded to a multiple of 16 (at least 16).
struct DetectorSize {
  std::uint32_t w = 16;
  std::uint32_t h = 16;
  friend bool operator==(const DetectorSize&, const DetectorSize&) = default;
};
[[nodiscard]] DetectorSize detector_input_size(std::size_t width, std::size_t height);

/// The detector's input tensor [1, 1, h, w]: 2 * clamp(Rec.709 luma, 0, 1) - 1
/// of `positive` resized to `size`.
[[nodiscard]] models::engine::Tensor detector_input(const Image& positive, DetectorSize size);

/// Probabilities for width x height pixels from the detector's output
/// logits: the first plane of its last two dimensions, nearest-neighbour
/// upsampled, through the logistic function. Errors: "unexpected detector
/// output shape: [..]", "detector output not contiguous".
[[nodiscard]] std::expected<std::vector<float>, std::string> probs_from_output(const models::engine::Tensor& out,
                                                                               std::size_t width,
                                                                               std::size_t height);

/// Clears, for each exclusion point in order, the first blob met within 6
/// square rings around it (rows top to bottom, columns left to right).
void erase_excluded(film_core::dust::Mask& mask, std::span<const geometry::Point> points);

/// The spots of the mask's 4-connected blobs, in the raster order of each
/// blob's first pixel.
[[nodiscard]] std::vector<Spot> blob_centroids(const film_core::dust::Mask& mask);

/// What `auto_dust_mask` found.
struct DustMask {
  film_core::dust::Mask mask;
  /// The map the detector just made (none when it came from the cache).
  std::optional<develop::DustProbs> fresh;
  /// The detector ran and failed: the mask is empty.
  bool detector_failed = false;
};

/// The automatic-dust mask of a baked image: the cached map when it was
/// made for this size, else the detector run on the image inverted with
/// `inv`; thresholded at `sensitivity`, large detections dropped, excluded
/// blobs erased. A detector failure gives the empty mask.
[[nodiscard]] DustMask auto_dust_mask(const std::filesystem::path& data_dir, const Image& baked,
                                      const film_core::engine::InversionParams& inv,
                                      std::span<const geometry::Point> exclusions,
                                      const develop::DustProbs* cached, float sensitivity);

/// The cached probability map when it was made from this source and
/// geometry; null otherwise.
[[nodiscard]] const develop::DustProbs* usable_probs(const std::optional<develop::DustProbs>& cached,
                                                     std::string_view source_key);

/// Whether a cached healed image stands for healing `baked` again: same
/// heal key, source and geometry, the same size, and a probability map that
/// came from the cache (not made afresh, not failed).
[[nodiscard]] bool healed_reusable(const develop::HealedImage& healed, std::string_view key,
                                   std::string_view source_key, const DustMask& dust, const Image& baked);

/// The view cleaning of a baked image, in place: brush strokes healed by the
/// learned inpainter when `migan` is set and the models are installed, else
/// by inpainting (neither with `skip_dust_heal`), then infrared removal.
[[nodiscard]] Image bake_for_view_from_baked(const std::filesystem::path& data_dir, Image image,
                                             const views::gpu_upload::BakeSpec& spec, const Rgb& normaliser);

/// Everything the blocking bake of "working_baked_pixels" works on.
struct BakeJob {
  Image source;
  views::gpu_upload::BakeSpec spec;
  film_core::engine::InversionParams inv;
  Rgb base{1.0F, 1.0F, 1.0F};
  std::filesystem::path data_dir;
  std::string source_key;
  std::optional<develop::DustProbs> cached_probs;
  std::optional<develop::HealedImage> cached_healed;
  /// Automatic dust asked for; and whether the healed-image cache takes
  /// part (not for the zoom source).
  bool auto_dust = false;
  bool use_healed = false;
  /// The model files the automatic-dust steps accept.
  models::assets::ModelDigests models = models::assets::expected_digests();
};

/// What the bake gives back to store and to report.
struct BakeOutcome {
  std::vector<std::uint8_t> bytes;
  std::optional<develop::DustProbs> probs;
  std::optional<develop::HealedImage> healed;
  std::optional<std::vector<Spot>> spots;
};

[[nodiscard]] BakeOutcome bake_pixels(BakeJob job);

/// The payload of "autodust://result": {"count","id","spots"}.
[[nodiscard]] std::string autodust_event_text(const std::string& id, std::span<const Spot> spots);

/// "working_baked_pixels".
void register_baked_pixel_commands(shell::Router& router);

}  // namespace app_lib::views
