// GLSL ES 3.00 sources of the WebGL develop preview. The maths restates the
// native film core formula for formula; every constant with a native twin
// carries the native value.

export const FULLSCREEN_VERT = `#version 300 es
precision highp float;
out vec2 v_uv;
void main() {
  vec2 uv = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  v_uv = uv;
  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
`;

export const INVERT_FRAG = `#version 300 es
precision highp float;
in vec2 v_uv;
out vec4 o;
uniform sampler2D u_src;
uniform vec3 u_base;
uniform vec3 u_wb;
uniform mat3 u_m_pre;
uniform mat3 u_m_post;
uniform float u_exposure;
uniform float u_black;
uniform float u_gamma;
uniform int u_mode;
uniform bool u_raw;
uniform bool u_positive;
uniform int u_wb_mode;
uniform int u_tone_mode;
uniform float u_hi_recovery;
uniform float u_lo_recovery;
uniform vec3 u_cam_balance;
uniform vec2 u_crop_off;
uniform vec2 u_crop_scale;
uniform float u_angle;
uniform float u_aspect;
uniform mat2 u_orient;
uniform vec2 u_view_off;
uniform vec2 u_view_scale;
uniform float u_d_max;
uniform float u_print_exposure;

const float EPS = 1e-5;
const float LOG10 = 0.30102999566;
const float DENSITY_FLOOR = 2.3283064e-10;
const float FAITHFUL_EXPO_K = 1.0;
const float FAITHFUL_BASELINE_EV = -2.25;
const float FAITHFUL_SCALE = 1.0 / 0.700;
const float CMY_STRENGTH = 1.6;
const float FAITHFUL_GAMMA = 1.590;

float log10f(float x) { return log2(x) * LOG10; }
vec3 gammaBody(vec3 x) { return pow(max(x, vec3(0.0)), vec3(1.0 / FAITHFUL_GAMMA)); }

void main() {
  vec2 uv = v_uv;
  uv.y = 1.0 - uv.y;
  uv = u_view_off + uv * u_view_scale;
  vec2 c = u_crop_off + uv * u_crop_scale - vec2(0.5);
  float s = sin(u_angle);
  float co = cos(u_angle);
  float a = u_aspect;
  c = vec2(co * c.x + s * a * c.y, -(s / a) * c.x + co * c.y);
  c = u_orient * c;
  vec2 sc = c + vec2(0.5);
  if (sc.x < 0.0 || sc.y < 0.0 || sc.x > 1.0 || sc.y > 1.0) {
    o = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  vec3 rgb = texture(u_src, sc).rgb;
  if (u_positive) {
    o = vec4(pow(max(rgb * u_print_exposure * u_wb, vec3(0.0)), vec3(1.0 / 2.2)), 1.0);
    return;
  }
  vec3 base = max(u_base, vec3(EPS));
  vec3 d = max(vec3(log10f(base.r / max(rgb.r, DENSITY_FLOOR)),
                    log10f(base.g / max(rgb.g, DENSITY_FLOOR)),
                    log10f(base.b / max(rgb.b, DENSITY_FLOOR))), vec3(0.0));
  float ev = log2(max(u_print_exposure, EPS));
  vec3 L = max(pow(vec3(10.0), d * u_cam_balance) - 1.0, vec3(0.0));
  L *= exp2(FAITHFUL_EXPO_K * ev + FAITHFUL_BASELINE_EV);
  vec3 te = vec3(log10f(L.r + 1.0), log10f(L.g + 1.0), log10f(L.b + 1.0)) * FAITHFUL_SCALE;
  vec3 v;
  if (u_wb_mode == 1) {
    v = gammaBody(te * pow(max(u_wb, vec3(EPS)), vec3(CMY_STRENGTH)));
  } else {
    v = gammaBody(te) * u_wb;
  }
  o = vec4(v, 1.0);
}
`;

// Colour helpers shared by the finish pass.
const FINISH_COMMON = `
const float FAITHFUL_KNEE = 0.892;
const float LOOK_K = 2.0;
const float BRIGHTNESS_DENSITY_RANGE = 0.3;
const float SAT_C_REF = 0.20;
const float SAT_C_NEUTRAL = 0.025;
const float SKIN_DAMP = 0.5;
const float SKIN_WIDTH = 0.55;
const float SKIN_HUE = 0.70;
const float PI = 3.14159265358979;
const float CM_SAT_GATE_LO = 0.05;
const float CM_SAT_GATE_HI = 0.20;
const float CM_FALLOFF_DEG = 50.0;
const float CM_HUE_SHIFT_MAX = 30.0;
const float CM_LUM_GAIN = 0.25;
const float PC_RANGE_MIN_DEG = 5.0;
const float PC_RANGE_MAX_DEG = 60.0;
const float PC_VAR_SPAN = 2.0;
const float PC_SAT_TOL = 0.25;
const float PC_LUM_TOL = 0.25;
const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

float shoulder(float x) {
  if (x <= FAITHFUL_KNEE) return x;
  float r = 1.0 - FAITHFUL_KNEE;
  return FAITHFUL_KNEE + r * (1.0 - exp(-(x - FAITHFUL_KNEE) / r));
}
float tanhf(float x) {
  float e = exp(-2.0 * abs(x));
  float t = (1.0 - e) / (1.0 + e);
  return x < 0.0 ? -t : t;
}
float lookS(float x) {
  return clamp(0.5 + 0.5 * tanhf(LOOK_K * (x - 0.5)) / tanhf(LOOK_K * 0.5), 0.0, 1.0);
}

float srgbDecode(float x) { return x <= 0.04045 ? x / 12.92 : pow((x + 0.055) / 1.055, 2.4); }
float srgbEncode(float x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1.0 / 2.4) - 0.055; }
vec3 srgbDecode3(vec3 c) { return vec3(srgbDecode(c.r), srgbDecode(c.g), srgbDecode(c.b)); }
vec3 srgbEncode3(vec3 c) { return vec3(srgbEncode(c.r), srgbEncode(c.g), srgbEncode(c.b)); }

vec3 linToOklab(vec3 c) {
  float l = 0.4122214708 * c.r + 0.5363325363 * c.g + 0.0514459929 * c.b;
  float m = 0.2119034982 * c.r + 0.6806995451 * c.g + 0.1073969566 * c.b;
  float s = 0.0883024619 * c.r + 0.2817188376 * c.g + 0.6299787005 * c.b;
  l = pow(max(l, 0.0), 1.0 / 3.0);
  m = pow(max(m, 0.0), 1.0 / 3.0);
  s = pow(max(s, 0.0), 1.0 / 3.0);
  return vec3(0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
              1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
              0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s);
}
vec3 oklabToLin(vec3 c) {
  float l = c.x + 0.3963377774 * c.y + 0.2158037573 * c.z;
  float m = c.x - 0.1055613458 * c.y - 0.0638541728 * c.z;
  float s = c.x - 0.0894841775 * c.y - 1.2914855480 * c.z;
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  return vec3(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
              -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
              -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s);
}

vec3 oklabSaturate(vec3 t, float sat, float vib) {
  if (abs(sat) < 1e-5 && abs(vib) < 1e-5) return t;
  vec3 lab = linToOklab(srgbDecode3(t));
  float C = length(lab.yz);
  if (C < 1e-5) return t;
  float h = atan(lab.z, lab.y);
  float gain = sat + vib * (1.0 - clamp(C / SAT_C_REF, 0.0, 1.0));
  gain *= smoothstep(0.0, SAT_C_NEUTRAL, C);
  float dist = abs(h - SKIN_HUE);
  dist = mod(dist, 2.0 * PI);
  if (dist > PI) dist = 2.0 * PI - dist;
  float u = clamp(1.0 - dist / SKIN_WIDTH, 0.0, 1.0);
  float S = u * u * (3.0 - 2.0 * u);
  gain *= 1.0 - SKIN_DAMP * S;
  float scale = max(1.0 + gain, 0.0);
  vec3 grey = oklabToLin(vec3(lab.x, 0.0, 0.0));
  vec3 col = oklabToLin(vec3(lab.x, lab.y * scale, lab.z * scale));
  float k = 1.0;
  for (int i = 0; i < 3; i++) {
    if (col[i] > 1.0) k = min(k, (1.0 - grey[i]) / (col[i] - grey[i]));
    else if (col[i] < 0.0) k = min(k, grey[i] / (grey[i] - col[i]));
  }
  k = clamp(k, 0.0, 1.0);
  vec3 outc = clamp(grey + (col - grey) * k, 0.0, 1.0);
  return srgbEncode3(outc);
}

vec3 rgb2hsl(vec3 c) {
  float mx = max(c.r, max(c.g, c.b));
  float mn = min(c.r, min(c.g, c.b));
  float l = (mx + mn) * 0.5;
  if (mx - mn < 1e-7) return vec3(0.0, 0.0, l);
  float d = mx - mn;
  float s = l > 0.5 ? d / (2.0 - mx - mn) : d / (mx + mn);
  float h;
  if (mx == c.r) h = (c.g - c.b) / d + (c.g < c.b ? 6.0 : 0.0);
  else if (mx == c.g) h = (c.b - c.r) / d + 2.0;
  else h = (c.r - c.g) / d + 4.0;
  return vec3(h * 60.0, s, l);
}
float hue2ch(float p, float q, float t) {
  t = fract(t);
  if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
  return p;
}
vec3 hsl2rgb(vec3 hsl) {
  float h = hsl.x, s = hsl.y, l = hsl.z;
  if (s <= 0.0) return vec3(l);
  float q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
  float p = 2.0 * l - q;
  float k = h / 360.0;
  return vec3(hue2ch(p, q, k + 1.0 / 3.0), hue2ch(p, q, k), hue2ch(p, q, k - 1.0 / 3.0));
}
float wrap180(float d) {
  float r = mod(d + 180.0, 360.0) - 180.0;
  if (r <= -180.0) r += 360.0;
  return r;
}
`;

export const FRAG = `#version 300 es
precision highp float;
in vec2 v_uv;
out vec4 o;
uniform sampler2D u_src;
uniform sampler2D u_lut;
uniform vec2 u_texel;
uniform float u_brightness;
uniform float u_contrast;
uniform float u_highlights;
uniform float u_shadows;
uniform float u_whites;
uniform float u_blacks;
uniform float u_vibrance;
uniform float u_saturation;
uniform float u_texture;
uniform float u_mono;
uniform vec3 u_cg_sh_off;
uniform vec3 u_cg_mid_off;
uniform vec3 u_cg_hi_off;
uniform vec3 u_cg_glob_off;
uniform float u_cg_sh_lum;
uniform float u_cg_mid_lum;
uniform float u_cg_hi_lum;
uniform float u_cg_glob_lum;
uniform float u_cg_sh_edge;
uniform float u_cg_hi_edge;
uniform float u_cg_soft;
uniform float u_cm_hue[8];
uniform float u_cm_sat[8];
uniform float u_cm_lum[8];
uniform int u_pc_count;
uniform float u_pc_hue[8];
uniform float u_pc_sat[8];
uniform float u_pc_lum[8];
uniform float u_pc_hue_shift[8];
uniform float u_pc_sat_shift[8];
uniform float u_pc_lum_shift[8];
uniform float u_pc_variance[8];
uniform float u_pc_range[8];
uniform int u_pz_enabled;
uniform vec3 u_pz_sh;
uniform vec3 u_pz_mid;
uniform vec3 u_pz_hi;
uniform float u_clip_high_on;
uniform float u_clip_low_on;
uniform float u_clip_strict;
uniform int u_finish_mode;
uniform float u_finalize_body;
// 1 when any mixer band is set: without one the mixer changes nothing.
uniform int u_cm_active;
${FINISH_COMMON}
const float BAND_CENTERS[8] = float[8](0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 280.0, 320.0);

float tone(float v) {
  if (u_finalize_body < 0.5) v = clamp(v, 0.0, 1.0);
  v += u_whites * 0.20 * v * v * v;
  float iv = 1.0 - v;
  v += u_blacks * 0.20 * iv * iv * iv;
  v += u_highlights * 0.18 * smoothstep(0.5, 1.0, v);
  v += u_shadows * 0.18 * (1.0 - smoothstep(0.0, 0.5, v));
  v = 0.5 + (v - 0.5) * (1.0 + u_contrast);
  if (u_finalize_body > 0.5) return lookS(shoulder(v));
  return clamp(v, 0.0, 1.0);
}

float lutAt(float v, int ch) {
  float x = (clamp(v, 0.0, 1.0) * 255.0 + 0.5) / 256.0;
  return texture(u_lut, vec2(x, 0.5))[ch];
}

vec3 colorGrade(vec3 c) {
  float L = dot(c, LUMA);
  float wsh = 1.0 - smoothstep(u_cg_sh_edge - u_cg_soft, u_cg_sh_edge + u_cg_soft, L);
  float whi = smoothstep(u_cg_hi_edge - u_cg_soft, u_cg_hi_edge + u_cg_soft, L);
  float wmid = clamp(1.0 - wsh - whi, 0.0, 1.0);
  return clamp(c + wsh * (u_cg_sh_off + u_cg_sh_lum) + wmid * (u_cg_mid_off + u_cg_mid_lum)
               + whi * (u_cg_hi_off + u_cg_hi_lum) + (u_cg_glob_off + u_cg_glob_lum), 0.0, 1.0);
}

vec3 colorMixer(vec3 c) {
  vec3 hsl = rgb2hsl(c);
  float gate = smoothstep(CM_SAT_GATE_LO, CM_SAT_GATE_HI, hsl.y);
  float dh = 0.0, fs = 1.0, dl = 0.0;
  for (int i = 0; i < 8; i++) {
    float d = abs(wrap180(hsl.x - BAND_CENTERS[i]));
    float w = d >= CM_FALLOFF_DEG ? 0.0 : 0.5 * (1.0 + cos(PI * d / CM_FALLOFF_DEG));
    dh += w * gate * u_cm_hue[i] * CM_HUE_SHIFT_MAX;
    fs += w * gate * u_cm_sat[i];
    dl += w * u_cm_lum[i] * CM_LUM_GAIN;
  }
  return hsl2rgb(vec3(hsl.x + dh, clamp(hsl.y * fs, 0.0, 1.0), clamp(hsl.z + dl, 0.0, 1.0)));
}

float tol(float base, float variance) {
  return max(0.02, base * (1.0 + (variance / 100.0) * PC_VAR_SPAN));
}

vec3 pointColor(vec3 c) {
  if (u_pc_count <= 0) return c;
  vec3 hsl = rgb2hsl(c);
  float dh = 0.0, fs = 1.0, dl = 0.0;
  for (int k = 0; k < 8; k++) {
    if (k >= u_pc_count) break;
    float hw = PC_RANGE_MIN_DEG + (u_pc_range[k] / 100.0) * (PC_RANGE_MAX_DEG - PC_RANGE_MIN_DEG);
    float d = abs(wrap180(hsl.x - u_pc_hue[k]));
    float wh = d >= hw ? 0.0 : 0.5 * (1.0 + cos(PI * d / hw));
    if (wh <= 0.0) continue;
    float ws = clamp(1.0 - abs(hsl.y - u_pc_sat[k]) / tol(PC_SAT_TOL, u_pc_variance[k]), 0.0, 1.0);
    float wl = clamp(1.0 - abs(hsl.z - u_pc_lum[k]) / tol(PC_LUM_TOL, u_pc_variance[k]), 0.0, 1.0);
    float w = wh * ws * wl;
    dh += w * u_pc_hue_shift[k] * CM_HUE_SHIFT_MAX;
    fs += w * u_pc_sat_shift[k];
    dl += w * u_pc_lum_shift[k] * CM_LUM_GAIN;
  }
  return hsl2rgb(vec3(hsl.x + dh, clamp(hsl.y * fs, 0.0, 1.0), clamp(hsl.z + dl, 0.0, 1.0)));
}

int clipCode(vec3 c) {
  float hi = u_clip_strict > 0.5 ? 0.96 : 0.992;
  float lo = u_clip_strict > 0.5 ? 8.0 / 255.0 : 2.0 / 255.0;
  int code = 0;
  if (c.r >= hi || c.g >= hi || c.b >= hi) code += 2;
  if (c.r <= lo || c.g <= lo || c.b <= lo) code += 1;
  return code;
}

void main() {
  vec3 c = texture(u_src, v_uv).rgb;
  if (u_pz_enabled != 0) {
    float L = dot(c, LUMA);
    float wsh = 1.0 - smoothstep(0.08, 0.58, L);
    float whi = smoothstep(0.41, 0.91, L);
    float wmid = clamp(1.0 - wsh - whi, 0.0, 1.0);
    c = max(c * (wsh * u_pz_sh + wmid * u_pz_mid + whi * u_pz_hi), vec3(0.0));
  }
  c *= pow(10.0, u_brightness * BRIGHTNESS_DENSITY_RANGE);
  vec3 t = vec3(tone(c.r), tone(c.g), tone(c.b));
  t = oklabSaturate(t, u_saturation, u_vibrance);
  t = vec3(lutAt(t.r, 0), lutAt(t.g, 1), lutAt(t.b, 2));
  t = colorGrade(t);
  if (u_cm_active != 0) t = colorMixer(t);
  t = pointColor(t);
  if (u_mono > 0.5) t = vec3(clamp(dot(t, LUMA), 0.0, 1.0));
  int code = clipCode(t);
  if (u_finish_mode == 1) {
    o = vec4(t, float(code));
    return;
  }
  if (u_clip_high_on > 0.5 && (code & 2) != 0) t = vec3(1.0, 0.15, 0.15);
  else if (u_clip_low_on > 0.5 && (code & 1) != 0) t = vec3(0.2, 0.45, 1.0);
  o = vec4(t, 1.0);
}
`;

export const USM_FRAG = `#version 300 es
precision highp float;
in vec2 v_uv;
out vec4 o;
uniform sampler2D u_blur;
uniform sampler2D u_center;
uniform vec2 u_texel;
uniform int u_mode;
uniform float u_sigma;
uniform float u_texture;
uniform float u_clip_high_on;
uniform float u_clip_low_on;
const int MAXR = 64;
const float POS_GAIN = 2.5;
const float NEG_GAIN = 1.0;

vec3 gauss(vec2 stepv) {
  float sigma = max(u_sigma, 1e-3);
  int R = min(int(ceil(3.0 * sigma)), MAXR);
  vec3 acc = vec3(0.0);
  float wsum = 0.0;
  // The bound is constant; the loop ends at the radius.
  for (int j = 0; j <= 2 * MAXR; j++) {
    if (j > 2 * R) break;
    float fi = float(j - R);
    float w = exp(-fi * fi / (2.0 * sigma * sigma));
    acc += w * texture(u_blur, v_uv + stepv * fi).rgb;
    wsum += w;
  }
  return acc / wsum;
}

void main() {
  if (u_mode == 0) {
    o = vec4(gauss(vec2(u_texel.x, 0.0)), 1.0);
    return;
  }
  vec3 blur = gauss(vec2(0.0, u_texel.y));
  vec4 cen = texture(u_center, v_uv);
  int code = int(cen.a + 0.5);
  float k = u_texture >= 0.0 ? u_texture * POS_GAIN : u_texture * NEG_GAIN;
  vec3 c = clamp(cen.rgb + k * (cen.rgb - blur), 0.0, 1.0);
  if (u_clip_high_on > 0.5 && (code & 2) != 0) c = vec3(1.0, 0.15, 0.15);
  else if (u_clip_low_on > 0.5 && (code & 1) != 0) c = vec3(0.2, 0.45, 1.0);
  o = vec4(c, 1.0);
}
`;
