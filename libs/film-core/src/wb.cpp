/*
 * Turns a colour temperature and tint into red, green and blue gains with green held at 1, and
 * estimates both values from given gains. The reverse path bisects over the forward path at tint 0
 * until the red-to-blue ratios match, so a change to the forward formula shifts both directions.
 */
#include "film_core/wb.hpp"

#include <cmath>

#include "film_core/numeric.hpp"

namespace film_core::wb {
namespace {

using numeric::max_ignoring_nan;

struct Linear {
  float r;
  float g;
  float b;
};

// Linear sRGB of the Planckian locus at temperature t (Kim et al. cubic
// approximation), with luminance Y = 1.
Linear planck_rgb(float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  float x = 0.0F;
  if (t <= 4000.0F) {
    x = -0.2661239e9F / t3 - 0.2343589e6F / t2 + 0.8776956e3F / t + 0.179910F;
  } else {
    x = -3.0258469e9F / t3 + 2.1070379e6F / t2 + 0.2226347e3F / t + 0.240390F;
  }
  const float x2 = x * x;
  const float x3 = x2 * x;
  float y = 0.0F;
  if (t <= 2222.0F) {
    y = -1.1063814F * x3 - 1.34811020F * x2 + 2.18555832F * x - 0.20219683F;
  } else if (t <= 4000.0F) {
    y = -0.9549476F * x3 - 1.37418593F * x2 + 2.09137015F * x - 0.16748867F;
  } else {
    y = 3.0817580F * x3 - 5.87338670F * x2 + 3.75112997F * x - 0.37001483F;
  }
  const float yy = max_ignoring_nan(y, 1e-6F);
  const float cx = x / yy;
  const float cz = (1.0F - x - y) / yy;
  // With Y = 1, the Y coefficient of each XYZ to sRGB matrix row becomes a plain constant.
  return {3.2404542F * cx - 1.5371385F - 0.4985314F * cz, -0.9692660F * cx + 1.8760108F + 0.0415560F * cz,
          0.0556434F * cx - 0.2040259F + 1.0572252F * cz};
}

// Log of the red-to-blue ratio, the quantity the temperature search matches.
float log_rb(float r, float b) { return std::log(max_ignoring_nan(r / max_ignoring_nan(b, 1e-4F), 1e-4F)); }

}  // namespace

std::array<float, 3> wb_from_kelvin(float kelvin, float tint) {
  float t = kelvin;
  // The cubic fit holds from 1667 K to 25000 K, so temperatures outside are pulled to the nearer
  // end.
  if (t < 1667.0F) {
    t = 1667.0F;
  }
  if (t > 25000.0F) {
    t = 25000.0F;
  }
  const Linear c = planck_rgb(t);
  const float gr = 1.143162F / max_ignoring_nan(c.r, 1e-4F);
  const float gg = 0.9712793F / max_ignoring_nan(c.g, 1e-4F);
  const float gb = 0.86273587F / max_ignoring_nan(c.b, 1e-4F);
  // Dividing by s puts tint into red and blue: tint 1 halves s and doubles both gains.
  const float s = max_ignoring_nan((1.0F - 0.5F * tint) * gg, 1e-4F);
  return {gr / s, 1.0F, gb / s};
}

Cct gains_to_cct(const std::array<float, 3>& gains) {
  const float target = log_rb(gains[0], gains[2]);
  auto v = [](float k) {
    const auto g = wb_from_kelvin(k, 0.0F);
    return log_rb(g[0], g[2]);
  };
  float kelvin = 0.0F;
  if (target <= v(2000.0F)) {
    kelvin = 2000.0F;
  } else if (target >= v(25000.0F)) {
    kelvin = 25000.0F;
  } else {
    float lo = 2000.0F;
    float hi = 25000.0F;
    // Bisection needs v to rise with temperature: hotter light has less red and more blue, so the
    // red gain grows and the blue one shrinks. Forty halvings of 23000 K go below float
    // resolution.
    for (int i = 0; i < 40; ++i) {
      const float mid = (lo + hi) * 0.5F;
      if (v(mid) < target) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    kelvin = (lo + hi) * 0.5F;
  }
  const float g = wb_from_kelvin(kelvin, 0.0F)[1];
  float tint = 2.0F * (1.0F - gains[1] / max_ignoring_nan(g, 1e-4F));
  tint = tint < -1.0F ? -1.0F : (tint > 1.0F ? 1.0F : tint);
  return {kelvin, tint};
}

}  // namespace film_core::wb
