/*
 * Builds the GLSL text of each render stage as a string; nothing here compiles or runs it. The
 * vertex stage hands texture coordinates to the fragment stages. The invert stage turns the source
 * into a positive image, the finish stage grades that result into extended linear light, and the
 * display stage encodes the finished frame for a standard-range window. Invert and finish share
 * one block of uniform words, so their text is put together as version line, block reader, then
 * stage body; the body relies on the names the reader defines. The other stages read no block.
 */
#include "hdr_surface/shader_glsl.hpp"

#include <fmt/format.h>

#include "hdr_surface/uniforms.hpp"

namespace app_lib::hdr_surface::glsl {

namespace {

// The block's word indices, from the same offsets the native side writes.
std::string block_reader() {
  // The block is declared in 32-bit words, so the byte size is divided by 4: 864 bytes give
  // u_block[216].
  std::string s = fmt::format("uniform uint u_block[{}];\n", UNIFORMS_SIZE / 4);
  // Turns a byte offset into a word index, so offset 16 becomes `#define O_name 4`. Offsets have
  // to be multiples of 4, as the division drops a remainder. A name used in a stage body without
  // an entry here still builds as C++ and fails only when the GLSL is compiled.
  const auto def = [&](const char* name, std::size_t at) { s += fmt::format("#define O_{} {}\n", name, at / 4); };
  // The tone controls apply per channel in a fixed order, each on the result of the one before:
  // brightness, whites, blacks, highlights, shadows, contrast. Contrast pivots on 0.5, so -1
  // flattens every value to 0.5.
  def("contrast", off::contrast);
  // Highlights act above 0.5 and shadows below it, by at most 0.18 per unit. With highlights at 1,
  // a value of 0.75 sits halfway up the ramp and gains 0.09.
  def("highlights", off::highlights);
  def("shadows", off::shadows);
  // Whites add 0.20 * v^3 and blacks 0.20 * (1 - v)^3, so each fades smoothly towards the other
  // end: whites at 1 lift 0.5 by only 0.025.
  def("whites", off::whites);
  def("blacks", off::blacks);
  // Vibrance is weighted by 1 - chroma / 0.20, so it favours muted colours: chroma 0.05 gets three
  // quarters of it, chroma 0.20 and above none. Saturation has no such weight, but both are damped
  // near neutral and around the skin hue.
  def("vibrance", off::vibrance);
  def("saturation", off::saturation);
  // An exponent, not a factor: the gain is 10^(0.3 * brightness), so 1 roughly doubles the value
  // and -1 roughly halves it.
  def("brightness", off::brightness);
  // Each `_off` entry is three consecutive floats, added to the colour together with the matching
  // `_lum`, which shifts all three channels alike. The global pair is added without a luma weight.
  def("cg_sh_off", off::cg_sh_off);
  def("cg_mid_off", off::cg_mid_off);
  def("cg_hi_off", off::cg_hi_off);
  def("cg_glob_off", off::cg_glob_off);
  def("cg_sh_lum", off::cg_sh_lum);
  def("cg_mid_lum", off::cg_mid_lum);
  def("cg_hi_lum", off::cg_hi_lum);
  def("cg_glob_lum", off::cg_glob_lum);
  // The edges are luma positions and cg_soft is half the width of the ramp around them. Edge 0.3
  // with soft 0.1 lets the shadow weight fall from 1 at luma 0.2 to 0 at 0.4. The midtones get
  // what shadows and highlights leave.
  def("cg_sh_edge", off::cg_sh_edge);
  def("cg_hi_edge", off::cg_hi_edge);
  def("cg_soft", off::cg_soft);
  // Eight consecutive floats each, one per hue band, read as O_cm_hue + i in the order of
  // band_center. A band's weight is a raised cosine that reaches 0 at 50 degrees, so a hue 25
  // degrees off gets half. Hue and saturation changes are also gated by the pixel's saturation,
  // which keeps greys from taking on colour; the luminance change is not.
  def("cm_hue", off::cm_hue);
  def("cm_sat", off::cm_sat);
  def("cm_lum", off::cm_lum);
  // Read as an integer and capped at 8, the length of the per-entry loops; 0 skips the point
  // colour step. The pc_ arrays that follow are parallel: word k of each belongs to the same
  // entry.
  def("pc_count", off::pc_count);
  def("pc_hue", off::pc_hue);
  def("pc_sat", off::pc_sat);
  def("pc_lum", off::pc_lum);
  def("pc_hue_shift", off::pc_hue_shift);
  def("pc_sat_shift", off::pc_sat_shift);
  def("pc_lum_shift", off::pc_lum_shift);
  // A percentage that widens the saturation and luminance tolerances: 0 gives 0.25, 50 gives 0.5,
  // and -50 would give 0 but is held at 0.02 so that the division by the tolerance stays finite.
  def("pc_variance", off::pc_variance);
  // A percentage mapped to the half-width of the hue window: 0 gives 5 degrees, 50 gives 32.5 and
  // 100 gives 60.
  def("pc_range", off::pc_range);
  // Tested as an integer. The three zone entries are per-channel gains that multiply the inverted
  // colour before any tone control, unlike the cg_ offsets, which are added later.
  def("pz_enabled", off::pz_enabled);
  def("pz_sh", off::pz_sh);
  def("pz_mid", off::pz_mid);
  def("pz_hi", off::pz_hi);
  // The clip switches are floats compared with 0.5, unlike the integer flags. An integer 1 written
  // here would read as a tiny denormal float and count as off.
  def("clip_high_on", off::clip_high_on);
  def("clip_low_on", off::clip_low_on);
  def("clip_strict", off::clip_strict);
  // Three floats that the source is divided by, each floored at 1e-5 to avoid dividing by zero. A
  // source value equal to its base has density 0.
  def("base", off::base);
  def("wb", off::wb);
  // Two 3x3 matrices of three 16-byte columns, so block_mat steps 4 words a column and skips the
  // fourth. They serve only the fallback mode: m_pre mixes the base-relative colour before the
  // logarithm, m_post mixes the densities after it.
  def("m_pre", off::m_pre);
  def("m_post", off::m_post);
  // Exposure, black and gamma shape only mode 1 and the fallback mode, as (density * exposure * wb
  // - black)^gamma. Density 0.5, exposure 2, wb 1, black 0.19 and gamma 0.5 give 0.81^0.5 = 0.9.
  // The difference is floored at 0 before the power.
  def("exposure", off::exposure);
  def("black", off::black);
  def("gamma", off::gamma);
  def("d_max", off::d_max);
  // Mode 3 takes its base-2 logarithm, so 2.0 means one stop more; the positive path multiplies by
  // it directly.
  def("print_exposure", off::print_exposure);
  // 3 selects the density curves, 2 the plain complement of source over base, 1 per-channel
  // density; any other value falls back to the matrix path.
  def("mode", off::mode);
  // Checked before `positive`, and both before `mode`, so raw output wins when several are set.
  def("raw", off::raw);
  def("positive", off::positive);
  // Matters only in mode 3. 1 scales by wb^1.6 ahead of the tone curve; any other value multiplies
  // the curve's result by wb.
  def("wb_mode", off::wb_mode);
  def("tone_mode", off::tone_mode);
  def("cam_balance", off::cam_balance);
  // Target coordinates go through view, crop, rotation and orientation in that order. Rotation and
  // orientation work about the centre, hence the 0.5 taken off before them and added back after.
  def("crop_off", off::crop_off);
  def("crop_scale", off::crop_scale);
  // In radians. The sine terms are multiplied and divided by the aspect so that the turn is rigid
  // in pixels although the coordinates run 0 to 1 on both axes.
  def("angle", off::angle);
  def("aspect", off::aspect);
  // Four floats, a 2x2 matrix stored by columns; 1, 0, 0, 1 leaves the picture as it is.
  def("orient", off::orient);
  def("view_off", off::view_off);
  def("view_scale", off::view_scale);
  // The hand-written smoothstep_ also takes descending edges, which GLSL's built-in leaves
  // undefined. The skin damping needs that: edges 0.55 and 0.0 give 1 at the skin hue and 0 from
  // 0.55 radians away.
  s += R"GLSL(
float F(int w) { return uintBitsToFloat(u_block[w]); }
int I(int w) { return int(u_block[w]); }
vec3 F3(int w) { return vec3(F(w), F(w + 1), F(w + 2)); }
float smoothstep_(float a, float b, float x) {
  float t = clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
)GLSL";
  return s;
}

// GLSL lets only whitespace and comments precede the version line, so it has to come before the
// block reader and the stage bodies.
constexpr const char* HEADER = "#version 330 core\n";

// Maps each target pixel into the source, gives opaque black outside it, and otherwise inverts the
// colour. In mode 3 density is log10(base / source): base 0.5 and source 0.05 give 1. The faithful
// curve then finds 10^1 - 1 = 9, scales it by 2^-2.25 to about 1.89 at print exposure 1, and ends
// near 0.77 with balances of 1. The other curve is a logistic rescaled to 0..1; when wb is applied
// to its result, the value is taken back through the inverse logistic so that the print gain still
// acts ahead of the curve.
constexpr const char* INVERT = R"GLSL(
in vec2 v_uv;
out vec4 o_color;
uniform sampler2D u_tex0;

const float INV_EPS = 1e-5;
const float LOG10 = 0.30102999566;
const float EXPO_K = 0.14;
const float FAITHFUL_EXPO_K = 1.0;
const float FAITHFUL_BASELINE_EV = -2.25;
const float CMY_STRENGTH = 1.6;
const float FAITHFUL_GAMMA = 1.590;
const float FAITHFUL_SCALE = 1.0 / 0.700;
const float FILMIC_K = 5.0;
const float FILMIC_PIVOT = 0.44;
const float FILMIC_WHITE_T = 1.05;
const float DENSITY_FLOOR = 2.3283064e-10;

float log10_(float x) { return log2(x) * LOG10; }
float filmic_l(float x) { return 1.0 / (1.0 + exp(-FILMIC_K * (x - FILMIC_PIVOT))); }
float faithful_body(float x) { return pow(max(x, 0.0), 1.0 / FAITHFUL_GAMMA); }

// A 3x3 matrix stored column by column, each column 16 bytes.
vec3 block_mat(int w, vec3 v) {
  return F3(w) * v.x + F3(w + 4) * v.y + F3(w + 8) * v.z;
}

vec3 hdr_invert(vec3 rgb) {
  vec3 base = F3(O_base);
  vec3 wb = F3(O_wb);
  vec3 r = clamp(rgb / max(base, vec3(INV_EPS)), vec3(INV_EPS), vec3(1.0));
  int mode = I(O_mode);
  vec3 outc = vec3(0.0);
  if (mode == 3) {
    float ev = log2(max(F(O_print_exposure), INV_EPS));
    float d_max = max(F(O_d_max), INV_EPS);
    vec3 bal = F3(O_cam_balance);
    bool subtractive = I(O_wb_mode) == 1;
    bool faithful = I(O_tone_mode) == 1;
    float l0 = filmic_l(0.0);
    float lw = filmic_l(FILMIC_WHITE_T);
    for (int c = 0; c < 3; ++c) {
      float clamped = max(rgb[c], DENSITY_FLOOR);
      float dmin = max(base[c], INV_EPS);
      float d = max(log10_(dmin / clamped), 0.0);
      float g = pow(max(wb[c], INV_EPS), CMY_STRENGTH);
      if (faithful) {
        float scene = max(pow(10.0, d * bal[c]) - 1.0, 0.0);
        float lit = scene * exp2(FAITHFUL_EXPO_K * ev + FAITHFUL_BASELINE_EV);
        float te = log10_(lit + 1.0) * FAITHFUL_SCALE;
        outc[c] = subtractive ? faithful_body(te * g) : faithful_body(te) * wb[c];
      } else {
        float t = d / d_max;
        float gain = exp2(EXPO_K * ev);
        float v = 0.0;
        if (subtractive) {
          v = clamp((filmic_l(t * g * gain) - l0) / (lw - l0), 0.0, 1.0);
        } else {
          float y = (filmic_l(t) - l0) / (lw - l0) * wb[c];
          float b = clamp(y * (lw - l0) + l0, 1e-6, 1.0 - 1e-6);
          float x = (FILMIC_PIVOT + log(b / (1.0 - b)) / FILMIC_K) * gain;
          v = clamp((filmic_l(x) - l0) / (lw - l0), 0.0, 1.0);
        }
        outc[c] = clamp(v, 0.0, 1.0);
      }
    }
    return outc;
  }
  float exposure = F(O_exposure);
  float black = F(O_black);
  float gamma = F(O_gamma);
  if (mode == 2) {
    return vec3(1.0) - clamp(rgb / max(base, vec3(INV_EPS)), vec3(0.0), vec3(1.0));
  }
  vec3 u;
  if (mode == 1) {
    u = vec3(-log10_(r.r), -log10_(r.g), -log10_(r.b));
  } else {
    vec3 m = block_mat(O_m_pre, r);
    vec3 dens = vec3(-log10_(max(m.r, INV_EPS)), -log10_(max(m.g, INV_EPS)), -log10_(max(m.b, INV_EPS)));
    u = block_mat(O_m_post, dens);
  }
  for (int c = 0; c < 3; ++c) {
    outc[c] = pow(max(u[c] * exposure * wb[c] - black, 0.0), gamma);
  }
  return outc;
}

void main() {
  float ux = F(O_view_off) + v_uv.x * F(O_view_scale);
  float uy = F(O_view_off + 1) + v_uv.y * F(O_view_scale + 1);
  float cx = F(O_crop_off) + ux * F(O_crop_scale) - 0.5;
  float cy = F(O_crop_off + 1) + uy * F(O_crop_scale + 1) - 0.5;
  float angle = F(O_angle);
  float aspect = F(O_aspect);
  float s = sin(angle);
  float k = cos(angle);
  float rx = k * cx + s * aspect * cy;
  float ry = -(s / aspect) * cx + k * cy;
  cx = F(O_orient) * rx + F(O_orient + 2) * ry + 0.5;
  cy = F(O_orient + 1) * rx + F(O_orient + 3) * ry + 0.5;
  if (cx < 0.0 || cx > 1.0 || cy < 0.0 || cy > 1.0) {
    o_color = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  vec3 rgb = texture(u_tex0, vec2(cx, cy)).rgb;
  if (I(O_raw) != 0) {
    o_color = vec4(pow(clamp(rgb, vec3(0.0), vec3(1.0)), vec3(1.0 / 2.2)), 1.0);
    return;
  }
  if (I(O_positive) != 0) {
    o_color = vec4(pow(max(rgb * F(O_print_exposure) * F3(O_wb), vec3(0.0)), vec3(1.0 / 2.2)), 1.0);
    return;
  }
  o_color = vec4(hdr_invert(rgb), 1.0);
}
)GLSL";

// Keeps two versions of the tone result: `body` may exceed 1, while `fin` is rolled off and
// clamped, then passes saturation, the table, colour grading, hue bands and point colours. Where
// body's peak passes 0.8, body is blended back in, fully from 1.2, with its peak compressed below
// 2.5: a peak of 2 becomes about 1.83. Clip warnings test the graded colour, not that blend.
// oklab_saturate pulls out-of-range colours towards grey instead of clipping channels singly. The
// final decode continues past 1 with the sRGB curve's own slope there, so highlights join without
// a kink.
constexpr const char* FINISH = R"GLSL(
in vec2 v_uv;
out vec4 o_color;
uniform sampler2D u_tex0;
uniform sampler2D u_tex1;

const float FIN_PI = 3.14159265358979;
const float FIN_BRIGHTNESS_RANGE = 0.3;
const float HDR_KNEE = 0.8;
const float HDR_HEADROOM = 2.5;
const float HDR_W_HI = 1.2;
const float FAITHFUL_KNEE = 0.892;
const float LOOK_K = 2.0;
const float SAT_C_REF = 0.20;
const float SAT_C_NEUTRAL = 0.025;
const float SKIN_HUE = 0.70;
const float SKIN_WIDTH = 0.55;
const float SKIN_DAMP = 0.5;
const float CM_FALLOFF_DEG = 50.0;
const float CM_HUE_SHIFT_MAX = 30.0;
const float CM_LUM_GAIN = 0.25;
const float CM_SAT_GATE_LO = 0.05;
const float CM_SAT_GATE_HI = 0.20;
const float PC_RANGE_MIN_DEG = 5.0;
const float PC_RANGE_MAX_DEG = 60.0;
const float PC_SAT_TOL = 0.25;
const float PC_LUM_TOL = 0.25;
const float PC_VAR_SPAN = 2.0;
const float CLIP_LO = 2.0 / 255.0;
const float CLIP_LO_STRICT = 8.0 / 255.0;
const float CLIP_HI = 0.992;
const float CLIP_HI_STRICT = 0.96;

float band_center(int i) {
  if (i == 0) return 0.0;
  if (i == 1) return 30.0;
  if (i == 2) return 60.0;
  if (i == 3) return 120.0;
  if (i == 4) return 180.0;
  if (i == 5) return 240.0;
  if (i == 6) return 280.0;
  return 320.0;
}

float luma(vec3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }
float srgb_to_linear(float v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); }
float linear_to_srgb(float v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055; }
float cbrt_(float x) { return x <= 0.0 ? 0.0 : pow(x, 1.0 / 3.0); }

vec3 to_oklab(vec3 c) {
  float l = 0.4122214708 * c.r + 0.5363325363 * c.g + 0.0514459929 * c.b;
  float m = 0.2119034982 * c.r + 0.6806995451 * c.g + 0.1073969566 * c.b;
  float s = 0.0883024619 * c.r + 0.2817188376 * c.g + 0.6299787005 * c.b;
  l = cbrt_(l);
  m = cbrt_(m);
  s = cbrt_(s);
  return vec3(0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
              1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
              0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s);
}
vec3 from_oklab(vec3 lab) {
  float l_ = lab.x + 0.3963377774 * lab.y + 0.2158037573 * lab.z;
  float m_ = lab.x - 0.1055613458 * lab.y - 0.0638541728 * lab.z;
  float s_ = lab.x - 0.0894841775 * lab.y - 1.2914855480 * lab.z;
  float l = l_ * l_ * l_;
  float m = m_ * m_ * m_;
  float s = s_ * s_ * s_;
  return vec3(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
              -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
              -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s);
}

vec3 oklab_saturate(vec3 rgb, float saturation, float vibrance) {
  if (abs(saturation) < 1e-5 && abs(vibrance) < 1e-5) {
    return rgb;
  }
  vec3 lin = vec3(srgb_to_linear(rgb.r), srgb_to_linear(rgb.g), srgb_to_linear(rgb.b));
  vec3 lab = to_oklab(lin);
  float chroma = length(lab.yz);
  if (chroma < 1e-5) {
    return rgb;
  }
  float h = atan(lab.z, lab.y);
  float vib = 1.0 - clamp(chroma / SAT_C_REF, 0.0, 1.0);
  float gain = saturation + vibrance * vib;
  float neutral = smoothstep_(0.0, SAT_C_NEUTRAL, chroma);
  float d = mod(abs(h - SKIN_HUE), 2.0 * FIN_PI);
  d = d > FIN_PI ? 2.0 * FIN_PI - d : d;
  float skin = 1.0 - SKIN_DAMP * smoothstep_(SKIN_WIDTH, 0.0, d);
  gain *= neutral * skin;
  float scale = max(1.0 + gain, 0.0);
  vec3 gray = from_oklab(vec3(lab.x, 0.0, 0.0));
  vec3 col = from_oklab(vec3(lab.x, lab.y * scale, lab.z * scale));
  float tg = 1.0;
  for (int c = 0; c < 3; ++c) {
    if (col[c] > 1.0) {
      tg = min(tg, (1.0 - gray[c]) / (col[c] - gray[c]));
    } else if (col[c] < 0.0) {
      tg = min(tg, gray[c] / (gray[c] - col[c]));
    }
  }
  tg = clamp(tg, 0.0, 1.0);
  vec3 outc;
  for (int c = 0; c < 3; ++c) {
    outc[c] = linear_to_srgb(clamp(mix(gray[c], col[c], tg), 0.0, 1.0));
  }
  return outc;
}

vec3 rgb2hsl(vec3 c) {
  float mx = max(c.r, max(c.g, c.b));
  float mn = min(c.r, min(c.g, c.b));
  float l = 0.5 * (mx + mn);
  float d = mx - mn;
  if (d < 1e-7) {
    return vec3(0.0, 0.0, l);
  }
  float s = l > 0.5 ? d / (2.0 - mx - mn) : d / (mx + mn);
  float h;
  if (mx == c.r) {
    h = (c.g - c.b) / d + (c.g < c.b ? 6.0 : 0.0);
  } else if (mx == c.g) {
    h = (c.b - c.r) / d + 2.0;
  } else {
    h = (c.r - c.g) / d + 4.0;
  }
  return vec3(h * 60.0, s, l);
}

float hue_channel(float p, float q, float t) {
  t = t - floor(t);
  if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
  return p;
}
vec3 hsl2rgb(float h, float s, float l) {
  if (s <= 0.0) {
    return vec3(l);
  }
  float q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
  float p = 2.0 * l - q;
  return vec3(hue_channel(p, q, h / 360.0 + 1.0 / 3.0), hue_channel(p, q, h / 360.0),
              hue_channel(p, q, h / 360.0 - 1.0 / 3.0));
}

float wrap180(float d) {
  float w = mod(d + 180.0, 360.0) - 180.0;
  if (w <= -180.0) {
    w += 360.0;
  }
  return w;
}

float srgb_to_linear_ext(float v) {
  if (v <= 0.0) return 0.0;
  if (v <= 0.04045) return v / 12.92;
  if (v <= 1.0) return pow((v + 0.055) / 1.055, 2.4);
  return 1.0 + (v - 1.0) * (2.4 / 1.055);
}

void main() {
  vec3 c0 = texture(u_tex0, v_uv).rgb;
  if (I(O_pz_enabled) != 0) {
    float l = luma(c0);
    float wsh = 1.0 - smoothstep_(0.08, 0.58, l);
    float whi = smoothstep_(0.41, 0.91, l);
    float wmid = clamp(1.0 - wsh - whi, 0.0, 1.0);
    c0 = max(c0 * (wsh * F3(O_pz_sh) + wmid * F3(O_pz_mid) + whi * F3(O_pz_hi)), vec3(0.0));
  }
  float gain = pow(10.0, F(O_brightness) * FIN_BRIGHTNESS_RANGE);
  float whites = F(O_whites);
  float blacks = F(O_blacks);
  float highlights = F(O_highlights);
  float shadows = F(O_shadows);
  float contrast = F(O_contrast);
  vec3 body;
  vec3 fin;
  for (int c = 0; c < 3; ++c) {
    float v = c0[c] * gain;
    v += whites * 0.20 * v * v * v;
    v += blacks * 0.20 * (1.0 - v) * (1.0 - v) * (1.0 - v);
    v += highlights * 0.18 * smoothstep_(0.5, 1.0, v);
    v += shadows * 0.18 * (1.0 - smoothstep_(0.0, 0.5, v));
    v = 0.5 + (v - 0.5) * (1.0 + contrast);
    body[c] = v;
    float k = FAITHFUL_KNEE;
    float sh = v <= k ? v : k + (1.0 - k) * (1.0 - exp(-(v - k) / (1.0 - k)));
    fin[c] = clamp(0.5 + 0.5 * tanh(LOOK_K * (sh - 0.5)) / tanh(LOOK_K * 0.5), 0.0, 1.0);
  }
  vec3 col = oklab_saturate(fin, F(O_saturation), F(O_vibrance));
  col = vec3(texture(u_tex1, vec2(col.r, 0.5)).r, texture(u_tex1, vec2(col.g, 0.5)).g,
             texture(u_tex1, vec2(col.b, 0.5)).b);
  {
    float l = luma(col);
    float soft = F(O_cg_soft);
    float she = F(O_cg_sh_edge);
    float hie = F(O_cg_hi_edge);
    float wsh = 1.0 - smoothstep_(she - soft, she + soft, l);
    float whi = smoothstep_(hie - soft, hie + soft, l);
    float wmid = clamp(1.0 - wsh - whi, 0.0, 1.0);
    col = clamp(col + wsh * (F3(O_cg_sh_off) + F(O_cg_sh_lum)) + wmid * (F3(O_cg_mid_off) + F(O_cg_mid_lum)) +
                    whi * (F3(O_cg_hi_off) + F(O_cg_hi_lum)) + (F3(O_cg_glob_off) + F(O_cg_glob_lum)),
                vec3(0.0), vec3(1.0));
  }
  {
    vec3 hsl = rgb2hsl(col);
    float gate = smoothstep_(CM_SAT_GATE_LO, CM_SAT_GATE_HI, hsl.y);
    float hue_shift = 0.0;
    float sat_factor = 1.0;
    float lum_shift = 0.0;
    for (int i = 0; i < 8; ++i) {
      float d = abs(wrap180(hsl.x - band_center(i)));
      float w = d >= CM_FALLOFF_DEG ? 0.0 : 0.5 * (1.0 + cos(FIN_PI * d / CM_FALLOFF_DEG));
      hue_shift += w * gate * F(O_cm_hue + i) * CM_HUE_SHIFT_MAX;
      sat_factor += w * gate * F(O_cm_sat + i);
      lum_shift += w * F(O_cm_lum + i) * CM_LUM_GAIN;
    }
    col = hsl2rgb(hsl.x + hue_shift, clamp(hsl.y * sat_factor, 0.0, 1.0), clamp(hsl.z + lum_shift, 0.0, 1.0));
  }
  int pc_count = min(I(O_pc_count), 8);
  if (pc_count > 0) {
    vec3 hsl = rgb2hsl(col);
    float hue_shift = 0.0;
    float sat_factor = 1.0;
    float lum_shift = 0.0;
    for (int k = 0; k < 8; ++k) {
      if (k >= pc_count) {
        break;
      }
      float hw = PC_RANGE_MIN_DEG + (F(O_pc_range + k) / 100.0) * (PC_RANGE_MAX_DEG - PC_RANGE_MIN_DEG);
      float d = abs(wrap180(hsl.x - F(O_pc_hue + k)));
      float wh = d >= hw ? 0.0 : 0.5 * (1.0 + cos(FIN_PI * d / hw));
      if (wh <= 0.0) {
        continue;
      }
      float var = F(O_pc_variance + k) / 100.0;
      float tol_s = max(0.02, PC_SAT_TOL * (1.0 + var * PC_VAR_SPAN));
      float tol_l = max(0.02, PC_LUM_TOL * (1.0 + var * PC_VAR_SPAN));
      float ws = clamp(1.0 - abs(hsl.y - F(O_pc_sat + k)) / tol_s, 0.0, 1.0);
      float wl = clamp(1.0 - abs(hsl.z - F(O_pc_lum + k)) / tol_l, 0.0, 1.0);
      float w = wh * ws * wl;
      hue_shift += w * F(O_pc_hue_shift + k) * CM_HUE_SHIFT_MAX;
      sat_factor += w * F(O_pc_sat_shift + k);
      lum_shift += w * F(O_pc_lum_shift + k) * CM_LUM_GAIN;
    }
    col = hsl2rgb(hsl.x + hue_shift, clamp(hsl.y * sat_factor, 0.0, 1.0), clamp(hsl.z + lum_shift, 0.0, 1.0));
  }
  vec3 disp = col;
  vec3 outc = disp;
  float m = max(body.r, max(body.g, body.b));
  if (m > HDR_KNEE) {
    float lhdr = HDR_KNEE + (HDR_HEADROOM - HDR_KNEE) * tanh((m - HDR_KNEE) / (HDR_HEADROOM - HDR_KNEE));
    float w = smoothstep_(HDR_KNEE, HDR_W_HI, m);
    outc = mix(disp, body * (lhdr / m), w);
  }
  bool strict = F(O_clip_strict) > 0.5;
  float hi = strict ? CLIP_HI_STRICT : CLIP_HI;
  float lo = strict ? CLIP_LO_STRICT : CLIP_LO;
  bool high = disp.r >= hi || disp.g >= hi || disp.b >= hi;
  bool low = disp.r <= lo || disp.g <= lo || disp.b <= lo;
  if (F(O_clip_high_on) > 0.5 && high) {
    outc = vec3(1.0, 0.15, 0.15);
  } else if (F(O_clip_low_on) > 0.5 && low) {
    outc = vec3(0.2, 0.45, 1.0);
  }
  o_color = vec4(srgb_to_linear_ext(outc.r), srgb_to_linear_ext(outc.g), srgb_to_linear_ext(outc.b), 1.0);
}
)GLSL";

}  // namespace

// Needs no vertex attributes: a draw of three vertices derives everything from gl_VertexID.
std::string vertex_source() {
  // IDs 0, 1 and 2 give uv (0, 0), (2, 0) and (0, 2), hence corners (-1, -1), (3, -1) and (-1, 3)
  // with u_ysign 1. That one triangle covers the target, where uv runs 0 to 1. Flipping u_ysign
  // also reverses the winding, which matters if face culling is on.
  return std::string(HEADER) + R"GLSL(
uniform float u_ysign;
out vec2 v_uv;
void main() {
  vec2 uv = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  v_uv = uv;
  gl_Position = vec4(uv.x * 2.0 - 1.0, u_ysign * (uv.y * 2.0 - 1.0), 0.0, 1.0);
}
)GLSL";
}

// Reads no uniform block, so a ready frame can be drawn before any uniforms exist. The texture's
// own alpha is ignored.
std::string blit_source() {
  return std::string(HEADER) + R"GLSL(
in vec2 v_uv;
out vec4 o_color;
uniform sampler2D u_tex0;
void main() { o_color = vec4(texture(u_tex0, v_uv).rgb, 1.0); }
)GLSL";
}

std::string invert_source() { return std::string(HEADER) + block_reader() + INVERT; }

// Same order as the invert stage, whose output must be bound as u_tex0, with the tone table as
// u_tex1.
std::string finish_source() { return std::string(HEADER) + block_reader() + FINISH; }

// Clamps before encoding, so linear 0.5 becomes about 0.735 while 1.5 shows the same as 1.0. Only
// this copy loses the extended range; the finished frame keeps it.
std::string display_source() {
  return std::string(HEADER) + R"GLSL(
in vec2 v_uv;
out vec4 o_color;
uniform sampler2D u_tex0;
float enc(float v) {
  v = clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}
void main() {
  vec3 c = texture(u_tex0, v_uv).rgb;
  o_color = vec4(enc(c.r), enc(c.g), enc(c.b), 1.0);
}
)GLSL";
}

}  // namespace app_lib::hdr_surface::glsl
