/*
 * Reduces a picture to four Lab figures, scores two such sets against each other, and searches for
 * settings that lower the score. The search knows nothing of pictures: it hands a candidate array
 * to the caller's loss function, which is expected to render it, call compute_stats and return
 * stats_loss. Candidates are addressed by position, so candidate_of, apply_candidate and the axis
 * indices in optimize have to change together.
 */
#include "retouch/color_match.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "film_core/wb.hpp"

namespace app_lib::retouch {

namespace {

// Undoes the sRGB display encoding: 0.5 becomes about 0.214. The clamp comes first, so
// out-of-range input counts as black or full.
float linear(float c) {
  c = std::clamp(c, 0.0F, 1.0F);
  return c <= 0.04045F ? c / 12.92F : std::pow((c + 0.055F) / 1.055F, 2.4F);
}

// The straight line replaces the cube root near black and meets it at the threshold, both being
// about 0.2069 there. Zero gives 16/116, which makes L come out as 0.
float lab_f(float t) { return t > 0.008856F ? std::cbrt(t) : 7.787F * t + 0.13793103F; }

}  // namespace

ColorStats compute_stats(std::span<const std::array<float, 3>> pixels) {
  ColorStats s;
  if (pixels.empty()) {
    return s;
  }
  double sum_a = 0.0;
  double sum_b = 0.0;
  double sum_l = 0.0;
  double sum_l2 = 0.0;
  double sum_c = 0.0;
  std::vector<float> ls(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const float r = linear(pixels[i][0]);
    const float g = linear(pixels[i][1]);
    const float b = linear(pixels[i][2]);
    const float x = (0.4124F * r + 0.3576F * g + 0.1805F * b) / 0.95047F;
    const float y = 0.2126F * r + 0.7152F * g + 0.0722F * b;
    const float z = (0.0193F * r + 0.1192F * g + 0.9505F * b) / 1.08883F;
    const float fy = lab_f(y);
    const float l = 116.0F * fy - 16.0F;
    const float a = 500.0F * (lab_f(x) - fy);
    const float bb = 200.0F * (fy - lab_f(z));
    ls[i] = l;
    sum_l += l;
    sum_a += a;
    sum_b += bb;
    // Chroma is taken per pixel before averaging: a values of 30 and -30 with b at 0 cancel to a
    // mean_a of 0, yet mean_chroma is 30.
    sum_c += std::sqrt(a * a + bb * bb);
  }
  const auto n = static_cast<double>(pixels.size());
  const double mean_l = sum_l / n;
  // The deviations need the finished mean, hence the stored L values and a second loop. L values
  // of 40 and 60 give a mean of 50 and a std_l of 10.
  for (const float l : ls) {
    sum_l2 += (l - mean_l) * (l - mean_l);
  }
  s.mean_a = static_cast<float>(sum_a / n);
  s.mean_b = static_cast<float>(sum_b / n);
  s.std_l = static_cast<float>(std::sqrt(sum_l2 / n));
  s.mean_chroma = static_cast<float>(sum_c / n);
  return s;
}

Candidate candidate_of(const develop::InvertParams& p) {
  return {p.temp,      p.tint,      p.exposure,  p.contrast,  p.saturation, p.cg_sh_hue,
          p.cg_sh_sat, p.cg_sh_lum, p.cg_hi_hue, p.cg_hi_sat, p.cg_hi_lum};
}

void apply_candidate(develop::InvertParams& p, const Candidate& c) {
  p.temp = c[0];
  p.tint = c[1];
  p.exposure = c[2];
  p.contrast = c[3];
  p.saturation = c[4];
  p.cg_sh_hue = c[5];
  p.cg_sh_sat = c[6];
  p.cg_sh_lum = c[7];
  p.cg_hi_hue = c[8];
  p.cg_hi_sat = c[9];
  p.cg_hi_lum = c[10];
}

float stats_loss(const ColorStats& got, const ColorStats& ref) {
  const float dl = got.std_l - ref.std_l;
  const float da = got.mean_a - ref.mean_a;
  const float db = got.mean_b - ref.mean_b;
  const float dc = got.mean_chroma - ref.mean_chroma;
  // Lightness spread counts half as much as the colour terms: dl = 4 and da = 3 alone give 8 + 9 =
  // 17.
  return 0.5F * dl * dl + da * da + db * db + dc * dc;
}

Candidate optimize(const Candidate& start, std::uint8_t strength, const std::function<float(const Candidate&)>& loss) {
  // The searched settings: their place in the candidate, start step, bounds.
  struct Axis {
    std::size_t index;
    float step;
    float lo;
    float hi;
  };
  // Position 2, exposure, is left out of the search; it and the other unsearched values reach each
  // trial as they stood in the start.
  std::array<Axis, 4> axes{{{0, 800.0F, 2000.0F, 12000.0F},
                            {1, 20.0F, -film_core::wb::TINT_SCALE, film_core::wb::TINT_SCALE},
                            {3, 15.0F, -100.0F, 100.0F},
                            {4, 15.0F, -100.0F, 100.0F}}};
  constexpr float SAME = 1.1920929e-7F;
  constexpr float MIN_GAIN = 0.0001F;
  Candidate current = start;
  float best = loss(current);
  for (int pass = 0; pass < 4; ++pass) {
    for (Axis& axis : axes) {
      for (;;) {
        bool accepted = false;
        for (const float direction : {1.0F, -1.0F}) {
          const float now = current[axis.index];
          const float v = std::clamp(now + direction * axis.step, axis.lo, axis.hi);
          // At a bound the clamp returns the present value, and skipping it saves a call to the
          // loss. A temp starting at 15000 is first tried at 12000 in either direction.
          if (std::fabs(v - now) < SAME) {
            continue;
          }
          Candidate trial = current;
          trial[axis.index] = v;
          const float l = loss(trial);
          // The minimum gain ends the repeat loop once improvements become tiny. A NaN loss
          // compares false, so that trial is dropped.
          if (l + MIN_GAIN < best) {
            current = trial;
            best = l;
            accepted = true;
          }
        }
        if (!accepted) {
          break;
        }
      }
    }
    for (Axis& axis : axes) {
      axis.step *= 0.5F;
    }
  }
  const float s = static_cast<float>(std::min<int>(strength, 100)) / 100.0F;
  Candidate out = start;
  for (const Axis& axis : axes) {
    // With strength 50, a start temp of 5000 and a found 5800 give 5400; strength 0 returns the
    // start.
    out[axis.index] = start[axis.index] + (current[axis.index] - start[axis.index]) * s;
  }
  return out;
}

}  // namespace app_lib::retouch
