/*
 * Maps frame edits and roll settings to and from JSON and brings edits into their legal ranges.
 * Constant tables tie each JSON key to a member, and the macros after them turn the tables into
 * conversions. The tables state no ranges, so code that needs legal values calls normalized().
 */
#include "roll/frame_edits.hpp"

#include <algorithm>

#include "record/record.hpp"

namespace app_lib::roll {

namespace {

namespace j = record;

constexpr std::pair<Film, std::string_view> film_names[] = {{Film::Color, "color"}, {Film::Bw, "bw"}};
constexpr auto film_table = j::enumeration<Film>("Film", film_names);

// Written always: rot90, flip_h and crop (null when none); the rest only
// when they differ from their defaults.
constexpr auto frame_edits_table = j::record<FrameEdits>(
    "FrameEdits", j::defaulted("rot90", &FrameEdits::rot90), j::defaulted("flip_h", &FrameEdits::flip_h),
    j::defaulted("crop", &FrameEdits::crop), j::defaulted("film", &FrameEdits::film).omit_when_default(),
    j::defaulted("dust", &FrameEdits::dust).omit_when_default(),
    j::defaulted("light", &FrameEdits::light).omit_when_default(),
    j::defaulted("warmth", &FrameEdits::warmth).omit_when_default(),
    j::defaulted("contrast", &FrameEdits::contrast).omit_when_default());

constexpr auto roll_settings_table =
    j::record<RollSettings>("RollSettings", j::required("orientation", &RollSettings::orientation));

std::int8_t clamp_slider(std::int8_t v) { return std::clamp<std::int8_t>(v, -100, 100); }

}  // namespace

APP_LIB_JSON_DEFINE(Film, film_table)
APP_LIB_JSON_DEFINE(FrameEdits, frame_edits_table)
APP_LIB_JSON_DEFINE(RollSettings, roll_settings_table)

FrameEdits FrameEdits::normalized() const {
  FrameEdits e = *this;
  // Keeps the low two bits, the remainder modulo 4: 5 turns become 1.
  e.rot90 = static_cast<std::uint8_t>(rot90 & 3U);
  if (e.crop) {
    auto& [x, y, w, h] = *e.crop;
    x = std::clamp(x, 0.0F, 1.0F);
    y = std::clamp(y, 0.0F, 1.0F);
    // Needs x clamped first, so that 1 - x is not negative: x 0.75 with w 0.5 gives w 0.25, and x
    // 1 gives w 0, an empty crop.
    w = std::clamp(w, 0.0F, 1.0F - x);
    h = std::clamp(h, 0.0F, 1.0F - y);
    const bool empty = w <= 0.0F || h <= 0.0F;
    const bool whole = x <= 0.0F && y <= 0.0F && w >= 1.0F && h >= 1.0F;
    if (empty || whole) {
      e.crop.reset();
    }
  }
  e.light = clamp_slider(light);
  e.warmth = clamp_slider(warmth);
  e.contrast = clamp_slider(contrast);
  return e;
}

// A rot90 of 4 or a crop of the whole image still counts as an edit here; normalized() turns both
// into none.
bool FrameEdits::is_none() const {
  return !crop && rot90 == 0 && !flip_h && !dust && !film && light == 0 && warmth == 0 && contrast == 0;
}

}  // namespace app_lib::roll
