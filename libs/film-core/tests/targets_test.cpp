// Every instruction set the kernels are compiled for must give the same
// bits: a picture rendered on one machine matches the one rendered on another.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "scan_fixtures.hpp"

namespace {

using film_core::image::Image;
using scan_fixtures::busy_scan;

// The renderings of one pass, in a fixed order, so that the same index means the same settings for
// each instruction set.
struct Outputs {
  std::vector<Image> images;
};

// Runs one scan through the inversion and finishing paths and collects seven images. The parameter
// objects are changed between calls and never reset, so reordering the calls changes what later
// images cover.
Outputs render_all(const Image& scan) {
  using namespace film_core;
  engine::InversionParams inv;
  inv.base = {0.92F, 0.81F, 0.63F};
  inv.wb = {1.1F, 1.0F, 0.85F};
  inv.cam_balance = {1.05F, 1.0F, 0.97F};
  inv.print_exposure = 1.4F;

  finish::FinishParams fin;
  fin.contrast = 0.2F;
  fin.highlights = 0.3F;
  fin.shadows = 0.2F;
  fin.whites = -0.1F;
  fin.blacks = 0.15F;
  fin.texture = 0.4F;
  fin.vibrance = 0.3F;
  fin.saturation = 0.25F;
  fin.brightness = 0.1F;
  fin.cm_hue[1] = 0.4F;
  fin.cm_sat[3] = -0.5F;
  fin.cm_lum[5] = 0.3F;
  fin.per_zone.enabled = true;
  fin.per_zone.sh = {1.05F, 1.0F, 0.95F};
  fin.per_zone.hi = {0.97F, 1.0F, 1.04F};
  fin.grade = finish::ColorGrade::make({200.0F, 0.3F, 0.1F}, {}, {40.0F, 0.2F, 0.0F}, {}, 0.3F, -0.1F);
  fin.point_colors.push_back({30.0F, 0.5F, 0.5F, 0.3F, 0.2F, -0.1F, 20.0F, 50.0F});
  const std::vector<curve::Point> master{{0.0F, 0.05F}, {0.5F, 0.55F}, {1.0F, 0.95F}};
  fin.luts = finish::tone_luts({0.1F, 0.0F, -0.1F, 0.2F}, master, {}, {}, {});

  Outputs out;
  const Image body = engine::invert_image_core(scan, inv);
  out.images.push_back(body);
  out.images.push_back(finish::finish_image(body, fin));
  out.images.push_back(finish::finish_image_hdr(body, fin));
  // A negative texture amount, with the other finishing settings as before.
  fin.texture = -0.6F;
  out.images.push_back(finish::finish_image(body, fin));
  out.images.push_back(engine::invert_image(scan, inv));
  inv.tone_mode = engine::ToneMode::Filmic;
  inv.wb_mode = engine::WbMode::Subtractive;
  out.images.push_back(engine::invert_image(scan, inv));
  // Filmic tone and subtractive white balance are still set here, so the last image combines them
  // with a positive scan.
  inv.positive = true;
  out.images.push_back(engine::invert_image(scan, inv));
  return out;
}

// Compares bytes, not float values: 0.0 and -0.0 count as different, and NaNs with equal bits as
// the same. The sizes are compared first so that memcmp never reads past the shorter buffer.
bool same_bits(const Image& a, const Image& b) {
  return a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(a.pixels[0])) == 0;
}

TEST(Determinism, EveryInstructionSetGivesTheSameBits) {
  const Image scan = busy_scan();
  // Only targets that are both compiled in and supported by this CPU are listed, so coverage
  // depends on the machine.
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  std::vector<Outputs> results;
  for (int64_t t : targets) {
    hwy::SetSupportedTargetsForTest(t);
    results.push_back(render_all(scan));
  }
  // Lifts the restriction to a single target, so the repeat run below uses the normal choice.
  hwy::SetSupportedTargetsForTest(0);
  // The first target is the reference. With just one target this loop does nothing, and only the
  // repeat run is checked.
  for (std::size_t t = 1; t < results.size(); ++t) {
    for (std::size_t i = 0; i < results[0].images.size(); ++i) {
      EXPECT_TRUE(same_bits(results[t].images[i], results[0].images[i]))
          << hwy::TargetName(targets[t]) << " differs from " << hwy::TargetName(targets[0]) << " in output " << i;
    }
  }
  // And a second run repeats itself exactly.
  const Outputs again = render_all(scan);
  for (std::size_t i = 0; i < again.images.size(); ++i) {
    EXPECT_TRUE(same_bits(again.images[i], results[0].images[i])) << i;
  }
}

}  // namespace
