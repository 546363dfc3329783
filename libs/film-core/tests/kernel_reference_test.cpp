// The inversion and finishing kernels against the values they gave before
// their arithmetic was made cheaper, stored in kernel_reference_values.inc.
//
// Every value must equal its stored one bit for bit or lie within one 16-bit
// code (1/65535) of it; a NaN must stay a NaN and an infinity the same
// infinity. The cases listed in UnchangedKernelsMatchBitForBit run through
// code whose arithmetic did not change and must match bit for bit.
//
// To store new values (only when the pictures are meant to change), run
//   VANTREL_KERNEL_REFERENCE_OUT=<file> film_core_tests --gtest_filter='KernelReference.*'
// and move the file over kernel_reference_values.inc.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "film_core/curve.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "scan_fixtures.hpp"

namespace {

using film_core::engine::InversionParams;
using film_core::engine::ToneMode;
using film_core::engine::WbMode;
using film_core::finish::FinishParams;
using film_core::image::Image;
using film_core::image::Rgb;
using scan_fixtures::colour_negative;
using scan_fixtures::ORANGE_BASE;

struct Stored {
  const char* name;
  std::vector<std::uint32_t> bits;
};

const std::vector<Stored>& stored() {
  static const std::vector<Stored> values = {
#include "kernel_reference_values.inc"
  };
  return values;
}

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

// Scan values of a negative: densities from 0 to about 4.8 over the orange
// base, a linear ramp, then the edges of the domain.
std::vector<Rgb> scan_fixture() {
  std::vector<Rgb> px;
  for (int i = 0; i < 40; ++i) {
    const float v = std::exp2(-16.0F * static_cast<float>(i) / 39.0F);
    px.push_back({ORANGE_BASE[0] * v, ORANGE_BASE[1] * std::pow(v, 1.05F), ORANGE_BASE[2] * std::pow(v, 1.1F)});
  }
  for (int i = 0; i <= 16; ++i) {
    const float v = static_cast<float>(i) / 16.0F;
    px.push_back({v, 0.7F * v, 0.45F * v});
  }
  const Rgb edges[] = {{0.0F, 0.0F, 0.0F},         {1.0F, 1.0F, 1.0F},       {QNAN, 0.5F, 0.2F},
                       {INF, 0.3F, 0.1F},          {-INF, 0.3F, 0.1F},       {-0.25F, 0.5F, -0.0F},
                       {1e-40F, 2e-39F, 1e-45F},   {2.0F, 4.0F, 1e30F},      {2.3283064e-10F, 1e-9F, 1e-12F},
                       {0.85F, 0.55F, 0.35F},      {0.8501F, 0.5499F, 0.35F}, {0.02F, 0.6F, 0.01F}};
  px.insert(px.end(), std::begin(edges), std::end(edges));
  return px;
}

// Display values for the finishing chain: a ramp a little past both ends,
// saturated colours of every hue family, skin, and the edges.
std::vector<Rgb> display_fixture() {
  std::vector<Rgb> px;
  for (int i = 0; i <= 24; ++i) {
    const float v = -0.1F + 1.4F * static_cast<float>(i) / 24.0F;
    px.push_back({v, v, v});
  }
  const Rgb colours[] = {{0.9F, 0.1F, 0.1F},  {0.9F, 0.6F, 0.1F},  {0.8F, 0.8F, 0.1F},  {0.2F, 0.8F, 0.2F},
                         {0.1F, 0.7F, 0.8F},  {0.1F, 0.2F, 0.9F},  {0.6F, 0.1F, 0.8F},  {0.9F, 0.2F, 0.6F},
                         {0.78F, 0.57F, 0.44F}, {0.3F, 0.25F, 0.2F}, {0.05F, 0.02F, 0.01F}, {0.99F, 0.97F, 1.0F},
                         {1.3F, 0.9F, 0.2F},  {0.5F, 0.5F, 0.5000001F}};
  px.insert(px.end(), std::begin(colours), std::end(colours));
  const Rgb edges[] = {{0.0F, 0.0F, 0.0F}, {1.0F, 1.0F, 1.0F}, {QNAN, 0.5F, 0.2F}, {INF, 0.3F, 0.1F},
                       {-INF, 0.3F, 0.1F}, {-0.0F, 0.0F, 1.0F}, {1e-40F, 1e-38F, 0.0F}, {4.0F, 2.0F, 1e30F}};
  px.insert(px.end(), std::begin(edges), std::end(edges));
  return px;
}

struct InversionCase {
  const char* name;
  InversionParams params;
  bool body;
};

std::vector<InversionCase> inversion_cases() {
  std::vector<InversionCase> cases;
  cases.push_back({"invert colour negative", colour_negative(), false});
  cases.push_back({"invert colour negative body", colour_negative(), true});
  InversionParams bw;
  bw.base = {0.8F, 0.8F, 0.8F};
  cases.push_back({"invert black and white", bw, false});
  cases.push_back({"invert black and white body", bw, true});
  InversionParams rec = colour_negative();
  rec.lo_recovery = 0.8F;
  rec.hi_recovery = 1.0F;
  cases.push_back({"invert with recovery", rec, false});
  rec.lo_recovery = 2.0F;
  cases.push_back({"invert with full shadow recovery", rec, false});
  InversionParams sub = colour_negative();
  sub.wb_mode = WbMode::Subtractive;
  cases.push_back({"invert subtractive", sub, false});
  cases.push_back({"invert subtractive body", sub, true});
  InversionParams filmic = colour_negative();
  filmic.tone_mode = ToneMode::Filmic;
  filmic.d_max = 2.2F;
  cases.push_back({"invert filmic", filmic, false});
  filmic.wb_mode = WbMode::Subtractive;
  cases.push_back({"invert filmic subtractive", filmic, false});
  InversionParams slide;
  slide.positive = true;
  slide.wb = {1.05F, 1.0F, 0.9F};
  slide.print_exposure = 1.3F;
  cases.push_back({"invert positive", slide, false});
  InversionParams bright = colour_negative();
  bright.print_exposure = 16.0F;
  cases.push_back({"invert at +4 EV", bright, false});
  cases.push_back({"invert at +4 EV body", bright, true});
  InversionParams dark = colour_negative();
  dark.print_exposure = 1.0F / 64.0F;
  dark.cam_balance = {1.4F, 1.2F, 0.6F};
  cases.push_back({"invert at -6 EV, strong balance", dark, false});
  return cases;
}

FinishParams typical() {
  FinishParams f;
  f.contrast = 0.15F;
  f.highlights = 0.2F;
  f.shadows = 0.1F;
  f.vibrance = 0.2F;
  f.saturation = 0.1F;
  f.cm_sat[1] = 0.2F;
  return f;
}

// Every step of the chain doing something.
FinishParams heavy() {
  FinishParams f = typical();
  f.whites = 0.3F;
  f.blacks = -0.2F;
  f.brightness = 0.1F;
  f.per_zone = {{1.05F, 1.0F, 0.95F}, {1.0F, 1.02F, 1.0F}, {0.97F, 1.0F, 1.04F}, true};
  const film_core::curve::Point master[] = {{0.0F, 0.02F}, {0.3F, 0.25F}, {0.7F, 0.78F}, {1.0F, 0.97F}};
  const film_core::curve::Point red[] = {{0.0F, 0.0F}, {0.5F, 0.55F}, {1.0F, 1.0F}};
  f.luts = film_core::finish::tone_luts({0.1F, -0.1F, 0.05F, 0.0F}, master, red, {}, {});
  f.grade = film_core::finish::ColorGrade::make({210.0F, 0.3F, -0.1F}, {40.0F, 0.1F, 0.0F}, {60.0F, 0.2F, 0.1F},
                                                {0.0F, 0.05F, 0.0F}, 0.5F, 0.1F);
  f.cm_hue = {0.2F, 0.0F, -0.3F, 0.0F, 0.5F, 0.0F, 0.0F, -0.1F};
  f.cm_sat = {0.0F, 0.3F, 0.0F, -0.4F, 0.0F, 0.2F, 0.0F, 0.0F};
  f.cm_lum = {0.1F, 0.0F, 0.0F, 0.0F, -0.2F, 0.0F, 0.3F, 0.0F};
  f.point_colors.push_back({25.0F, 0.5F, 0.6F, 0.3F, -0.2F, 0.1F, 20.0F, 40.0F});
  return f;
}

struct FinishCase {
  const char* name;
  FinishParams params;
  bool hdr;
};

std::vector<FinishCase> finish_cases() {
  std::vector<FinishCase> cases;
  cases.push_back({"finish neutral body", {}, false});
  FinishParams display;
  display.finalize_body = false;
  cases.push_back({"finish neutral display", display, false});
  cases.push_back({"finish typical", typical(), false});
  cases.push_back({"finish heavy", heavy(), false});
  FinishParams heavy_display = heavy();
  heavy_display.finalize_body = false;
  cases.push_back({"finish heavy display", heavy_display, false});
  FinishParams mono = typical();
  mono.monochrome = true;
  cases.push_back({"finish monochrome", mono, false});
  FinishParams strong;
  strong.contrast = 0.9F;
  strong.saturation = 1.0F;
  strong.vibrance = -0.5F;
  strong.brightness = -0.4F;
  cases.push_back({"finish extreme", strong, false});
  cases.push_back({"finish hdr typical", typical(), true});
  cases.push_back({"finish hdr heavy", heavy(), true});
  // Every step but saturation and vibrance, whose powers and hue angle come
  // from tables and polynomials: the steps that keep their arithmetic.
  FinishParams unsaturated = heavy();
  unsaturated.saturation = 0.0F;
  unsaturated.vibrance = 0.0F;
  cases.push_back({"finish heavy unsaturated", unsaturated, false});
  FinishParams unsaturated_display = unsaturated;
  unsaturated_display.finalize_body = false;
  cases.push_back({"finish heavy unsaturated display", unsaturated_display, false});
  cases.push_back({"finish hdr heavy unsaturated", unsaturated, true});
  return cases;
}

std::vector<float> flat(std::span<const Rgb> px) {
  std::vector<float> out;
  for (const Rgb& p : px) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<float> invert(const InversionCase& c, const std::vector<Rgb>& px) {
  const std::vector<float> in = flat(px);
  std::vector<float> out(in.size());
  const film_core::engine::SpanInverter inv(c.params, c.body);
  inv(in.data(), out.data(), px.size());
  return out;
}

std::vector<float> finish(const FinishCase& c, const std::vector<Rgb>& px) {
  if (c.hdr) {
    return flat(film_core::finish::finish_image_hdr(scan_fixtures::row_of(px), c.params).pixels);
  }
  const std::vector<float> in = flat(px);
  std::vector<float> out(in.size());
  const film_core::finish::SpanFinisher fin(c.params);
  fin(in.data(), out.data(), px.size());
  return out;
}

// Every case's values in a fixed order: the inversions of the scan fixture,
// then the finishing of the display fixture and of a negative's body.
std::vector<std::pair<std::string, std::vector<float>>> render_all() {
  std::vector<std::pair<std::string, std::vector<float>>> all;
  const std::vector<Rgb> scan = scan_fixture();
  for (const InversionCase& c : inversion_cases()) {
    all.emplace_back(c.name, invert(c, scan));
  }
  // The finishing starts from the stored body, so that its values depend on
  // the finishing kernels alone.
  std::vector<Rgb> body(scan.size());
  {
    std::vector<float> b = invert({"", colour_negative(), true}, scan);
    for (const Stored& st : stored()) {
      if (std::string(st.name) == "invert colour negative body" && st.bits.size() == b.size()) {
        std::transform(st.bits.begin(), st.bits.end(), b.begin(), [](std::uint32_t u) { return std::bit_cast<float>(u); });
      }
    }
    for (std::size_t i = 0; i < scan.size(); ++i) {
      body[i] = {b[3 * i], b[3 * i + 1], b[3 * i + 2]};
    }
  }
  const std::vector<Rgb> display = display_fixture();
  for (const FinishCase& c : finish_cases()) {
    all.emplace_back(std::string(c.name) + " of display values", finish(c, display));
    all.emplace_back(std::string(c.name) + " of a negative's body", finish(c, body));
  }
  return all;
}

// Whether `got` may stand for `want`: the same bits, both NaN, or finite and
// within one 16-bit code.
bool within_one_code(float got, float want) {
  if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) {
    return true;
  }
  if (std::isnan(want) || std::isnan(got)) {
    return std::isnan(want) && std::isnan(got);
  }
  if (std::isinf(want) || std::isinf(got)) {
    return got == want;
  }
  return std::fabs(got - want) <= 1.0F / 65535.0F;
}

TEST(KernelReference, EveryCaseMatchesTheStoredValuesWithinOneCode) {
  const auto all = render_all();
  if (const char* path = std::getenv("VANTREL_KERNEL_REFERENCE_OUT")) {
    std::FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr) << path;
    for (const auto& [name, values] : all) {
      std::fprintf(f, "    {\"%s\",\n     {", name.c_str());
      for (std::size_t i = 0; i < values.size(); ++i) {
        std::fprintf(f, "%s0x%08x", i == 0 ? "" : (i % 8 == 0 ? ",\n      " : ", "),
                     std::bit_cast<std::uint32_t>(values[i]));
      }
      std::fprintf(f, "}},\n");
    }
    std::fclose(f);
    GTEST_SKIP() << "stored the values in " << path;
  }
  ASSERT_EQ(stored().size(), all.size()) << "the stored cases are not the rendered ones";
  for (std::size_t k = 0; k < all.size(); ++k) {
    const auto& [name, values] = all[k];
    SCOPED_TRACE(name);
    ASSERT_EQ(name, stored()[k].name);
    ASSERT_EQ(values.size(), stored()[k].bits.size());
    float worst = 0.0F;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float want = std::bit_cast<float>(stored()[k].bits[i]);
      EXPECT_PRED2(within_one_code, values[i], want) << "value " << i << " (pixel " << i / 3 << ")";
      if (std::isfinite(want) && std::isfinite(values[i])) {
        worst = std::max(worst, std::fabs(values[i] - want));
      }
    }
    RecordProperty(name, std::to_string(worst * 65535.0F));
  }
}

// The cases whose arithmetic is unchanged must give the very same bits: the
// filmic inversion (its exponentials take the short path only where that
// gives the same bits), and finishing whose tables, grading, mixer bands
// and point colours all do something, so that no step but saturation is
// left out. The faithful and positive inversions take their powers and the
// logarithm of the lit density from tables and polynomials, the saturation
// step its sRGB and OKLab powers, a neutral chain leaves out the identity
// table, zero grading and the mixer's HSL round trip: those cases are held
// within one code above.
TEST(KernelReference, UnchangedKernelsMatchBitForBit) {
  const std::vector<std::string> exact = {
      "invert filmic",
      "invert filmic subtractive",
      "finish heavy unsaturated of display values",
      "finish heavy unsaturated display of display values",
      "finish heavy unsaturated of a negative's body",
      "finish heavy unsaturated display of a negative's body",
      "finish hdr heavy unsaturated of display values",
      "finish hdr heavy unsaturated of a negative's body",
  };
  const auto all = render_all();
  for (std::size_t k = 0; k < all.size() && k < stored().size(); ++k) {
    const auto& [name, values] = all[k];
    if (std::find(exact.begin(), exact.end(), name) == exact.end()) {
      continue;
    }
    SCOPED_TRACE(name);
    for (std::size_t i = 0; i < values.size() && i < stored()[k].bits.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(values[i]), stored()[k].bits[i]) << "value " << i;
    }
  }
}

}  // namespace
