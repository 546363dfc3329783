#pragma once
/// Developing library images: the computation from a source file to the
/// working and analysis images with their calibration and a preview, the
/// develop of one library image (session, catalog row, disk cache), and the
/// residency check every command runs before it reads a developed image.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "film_core/calibrate.hpp"
#include "film_core/image.hpp"
#include "develop/image_sizes.hpp"
#include "develop/session.hpp"

namespace app_lib::catalog {
class Catalog;
}

namespace app_lib::shell {
class Router;
}

namespace app_lib::develop {

using film_core::image::Image;

/// Rebate confidence from which the rebate base is taken as it is.
inline constexpr float REBATE_CONFIDENT = 0.12F;

/// Everything one develop computes.
struct DevelopComputed {
  Image working;
  Image analysis;
  /// The 320-pixel preview as a JPEG data URL, quality 82.
  std::string preview;
  std::array<float, 3> base{0.0F, 0.0F, 0.0F};
  /// Measured on `working` with `base`.
  Measurements measured;
  /// Size of the decoded source.
  std::uint32_t orig_width = 0;
  std::uint32_t orig_height = 0;
  bool has_ir = false;
};

/// With a rebate confidence below 0.12, whether the rebate base still beats
/// the coherent sample: it is bright (mean above 0.06) and redder than blue
/// while the sample is not (blue at least red). Any NaN picks the sample.
[[nodiscard]] bool rebate_base_wins(const film_core::calibrate::RebateBase& rebate,
                                    const std::array<float, 3>& coherent);

/// The film base of a develop of `working`, whose rebate detection gave
/// `rebate`: the rebate base when its confidence is at least 0.12; else the
/// coherent sample of the brightest pixels (0.9..0.99 of the brightness
/// ranking) unless `rebate_base_wins` over it.
[[nodiscard]] std::array<float, 3> develop_base(const Image& working, const film_core::calibrate::RebateBase& rebate);

/// Decodes `path`, reduces it, measures it, seeds a default edit record and
/// renders the preview. Touches no session state but `keep`, the decode
/// cache it leaves the decoded scan in (see `decode_working`). The error is
/// the decoder's or the preview encoder's text.
[[nodiscard]] std::expected<DevelopComputed, std::string> develop_compute(const std::string& path,
                                                                          DecodeCacheSlot* keep = nullptr);

/// Develops the library image `id` from its source on the blocking pool,
/// stores the result in the session, evicts, updates the catalog row and
/// writes the cache file (failures of the last two are reported on standard
/// error only). Errors: "unknown image id", the computation's text, the
/// blocking task's failure.
[[nodiscard]] std::expected<develop::ImageEntry, std::string> develop_heavy(develop::Session& session,
                                                                            catalog::Catalog& catalog,
                                                                            const std::string& id);

/// Makes the developed state of `id` resident: stamps it when it is in
/// memory, else reloads it from its cache file (recomputing confidence,
/// verdict, Dmax and balance from the stored working image and base).
/// Errors: "unknown image id", "not developed" (no cache file), and the
/// cache reader's "cache read: ..." texts.
[[nodiscard]] std::expected<void, std::string> ensure_resident(develop::Session& session, const std::string& id);

/// What a command that reads an image's developed state starts with:
/// `ensure_resident` (its error passes through unchanged), then a copy of
/// the developed state taken under the lock; "unknown image id" when the
/// image is gone, "not developed" when nothing is resident.
[[nodiscard]] std::expected<develop::Developed, std::string> resident_copy(develop::Session& session,
                                                                           const std::string& id);

/// "develop_image" and "ensure_developed".
void register_develop_commands(shell::Router& router);

}  // namespace app_lib::develop
