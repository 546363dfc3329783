#pragma once
/// The quick edits of a frame of a roll, chosen on the scan screen, and the
/// roll settings file (roll.json) that holds the roll-wide orientation.

#include <array>
#include <cstdint>
#include <optional>

#include "record/fwd.hpp"

namespace app_lib::roll {

/// The film kind, written as "color" or "bw". An absent kind means that it
/// is detected automatically.
enum class Film : std::uint8_t { Color, Bw };

struct FrameEdits {
  std::uint8_t rot90 = 0;                    ///< clockwise quarter turns; 0..3 after normalising
  bool flip_h = false;                       ///< mirror left-right, before the quarter turns
  std::optional<std::array<float, 4>> crop;  ///< [x, y, w, h], fractions of the turned image
  std::optional<Film> film;                  ///< forced by the user; none: detect
  bool dust = false;                         ///< remove dust
  std::int8_t light = 0;                     ///< brightness slider, -100..100
  std::int8_t warmth = 0;                    ///< warmth slider, -100..100
  std::int8_t contrast = 0;                  ///< contrast slider, -100..100

  /// Quarter turns modulo 4, the crop kept inside the image (and dropped
  /// when empty or covering everything), the sliders clamped to -100..100.
  [[nodiscard]] FrameEdits normalized() const;
  /// No edit at all: looks at the values as they are, without normalising.
  [[nodiscard]] bool is_none() const;

  friend bool operator==(const FrameEdits&, const FrameEdits&) = default;
};

/// roll.json: only `orientation.rot90` and `orientation.flip_h` carry
/// meaning; the writer leaves the other fields at their defaults.
struct RollSettings {
  FrameEdits orientation;
  friend bool operator==(const RollSettings&, const RollSettings&) = default;
};

APP_LIB_JSON_RECORD(Film);
APP_LIB_JSON_RECORD(FrameEdits);
APP_LIB_JSON_RECORD(RollSettings);

}  // namespace app_lib::roll
