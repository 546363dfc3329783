#pragma once
/// Saving a roll: the chosen photos (and with them, on request, the original
/// scans and sidecars) move out of the working roll into a new folder named
/// after the roll. Either every file moves, or every move made is undone and
/// the new folders are removed again.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "roll/records.hpp"
#include "roll/roll.hpp"

namespace app_lib::roll {

/// One requested photo: the frame and the title the user gave it.
using PhotoRequest = std::pair<std::uint32_t, std::string>;

/// Moves the photos of `photos` (in that order) into parent/ROLL NAME (made
/// safe and unique): BASE.jpg or BASE.tif; with `keep_originals`, the scans
/// to Negatives/BASE.EXT and the sidecars to .vantrel/BASE.json, each naming
/// its scan and photo where they now are (`saved_sidecar_text`). Errors:
/// "There are no photos to save.", "Photo {frame} is missing from the
/// scans.", "{path}: {error}", the move's text.
[[nodiscard]] std::expected<SavedRoll, std::string> save_roll(const Roll& roll, const fs::path& parent,
                                                              const std::string& roll_name,
                                                              const std::vector<PhotoRequest>& photos,
                                                              PhotoFormat format, bool keep_originals);

}  // namespace app_lib::roll
