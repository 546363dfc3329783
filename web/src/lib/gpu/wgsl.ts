// WGSL sources of the WebGPU HDR preview: the uniform block, the vertex
// stage, the invert stage and the finish stage that ends with the HDR
// highlight shoulder. The maths equals the GLSL engine's where it can.

export const HDR_BLOCK = `
struct HdrUniforms {
  contrast: f32,
  highlights: f32,
  shadows: f32,
  whites: f32,
  blacks: f32,
  texture: f32,
  vibrance: f32,
  saturation: f32,
  brightness: f32,
  _pad0: f32,
  texel: vec2<f32>,
  @size(16) cg_sh_off: vec3<f32>,
  @size(16) cg_mid_off: vec3<f32>,
  @size(16) cg_hi_off: vec3<f32>,
  @size(16) cg_glob_off: vec3<f32>,
  cg_sh_lum: f32,
  cg_mid_lum: f32,
  cg_hi_lum: f32,
  cg_glob_lum: f32,
  cg_sh_edge: f32,
  cg_hi_edge: f32,
  cg_soft: f32,
  cm_hue: array<f32, 8>,
  cm_sat: array<f32, 8>,
  cm_lum: array<f32, 8>,
  pc_count: i32,
  pc_hue: array<f32, 8>,
  pc_sat: array<f32, 8>,
  pc_lum: array<f32, 8>,
  pc_hue_shift: array<f32, 8>,
  pc_sat_shift: array<f32, 8>,
  pc_lum_shift: array<f32, 8>,
  pc_variance: array<f32, 8>,
  pc_range: array<f32, 8>,
  pz_enabled: i32,
  @size(16) pz_sh: vec3<f32>,
  @size(16) pz_mid: vec3<f32>,
  @size(16) pz_hi: vec3<f32>,
  clip_high_on: f32,
  clip_low_on: f32,
  clip_strict: f32,
  reserved0: f32,
  finish_mode: i32,
  finalize_body: f32,
  @size(16) base: vec3<f32>,
  @size(16) wb: vec3<f32>,
  m_pre: mat3x3<f32>,
  m_post: mat3x3<f32>,
  exposure: f32,
  black: f32,
  gamma: f32,
  d_max: f32,
  print_exposure: f32,
  reserved1: f32,
  reserved2: f32,
  mode: i32,
  raw: i32,
  positive: i32,
  wb_mode: i32,
  tone_mode: i32,
  hi_recovery: f32,
  lo_recovery: f32,
  @size(16) cam_balance: vec3<f32>,
  crop_off: vec2<f32>,
  crop_scale: vec2<f32>,
  angle: f32,
  aspect: f32,
  orient: mat2x2<f32>,
  view_off: vec2<f32>,
  view_scale: vec2<f32>,
}

@group(0) @binding(0) var<storage, read> U: HdrUniforms;
@group(0) @binding(1) var samp: sampler;

struct VsOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) uv: vec2<f32>,
}

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> VsOut {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  var o: VsOut;
  o.pos = vec4<f32>(p[i], 0.0, 1.0);
  o.uv = vec2<f32>((p[i].x + 1.0) * 0.5, (1.0 - p[i].y) * 0.5);
  return o;
}

fn gmod(x: f32, y: f32) -> f32 { return x - y * floor(x / y); }
`;

export const INVERT_WGSL = `${HDR_BLOCK}
@group(0) @binding(2) var src: texture_2d<f32>;

const INV_EPS: f32 = 1e-5;
const LOG10: f32 = 0.30102999566;
const DENSITY_FLOOR: f32 = 2.3283064e-10;
const FAITHFUL_EXPO_K: f32 = 1.0;
const FAITHFUL_BASELINE_EV: f32 = -2.25;
const FAITHFUL_SCALE: f32 = 1.0 / 0.700;
const CMY_STRENGTH: f32 = 1.6;
const FAITHFUL_GAMMA: f32 = 1.590;

fn hdr_source_uv(uv0: vec2<f32>) -> vec2<f32> {
  let uv = U.view_off + uv0 * U.view_scale;
  var c = U.crop_off + uv * U.crop_scale - vec2<f32>(0.5, 0.5);
  let s = sin(U.angle);
  let co = cos(U.angle);
  let a = U.aspect;
  c = vec2<f32>(co * c.x + s * a * c.y, -(s / a) * c.x + co * c.y);
  c = U.orient * c;
  return c + vec2<f32>(0.5, 0.5);
}

fn gamma_body(x: vec3<f32>) -> vec3<f32> { return pow(max(x, vec3<f32>(0.0)), vec3<f32>(1.0 / FAITHFUL_GAMMA)); }

@fragment
fn fs_invert(in: VsOut) -> @location(0) vec4<f32> {
  let sc = hdr_source_uv(in.uv);
  if (sc.x < 0.0 || sc.y < 0.0 || sc.x > 1.0 || sc.y > 1.0) {
    return vec4<f32>(0.0, 0.0, 0.0, 1.0);
  }
  let rgb = textureSampleLevel(src, samp, sc, 0.0).rgb;
  if (U.positive != 0) {
    return vec4<f32>(pow(max(rgb * U.print_exposure * U.wb, vec3<f32>(0.0)), vec3<f32>(1.0 / 2.2)), 1.0);
  }
  let base = max(U.base, vec3<f32>(INV_EPS));
  let d = max(log2(base / max(rgb, vec3<f32>(DENSITY_FLOOR))) * LOG10, vec3<f32>(0.0));
  let ev = log2(max(U.print_exposure, INV_EPS));
  var L = max(pow(vec3<f32>(10.0), d * U.cam_balance) - 1.0, vec3<f32>(0.0));
  L = L * exp2(FAITHFUL_EXPO_K * ev + FAITHFUL_BASELINE_EV);
  let te = log2(L + 1.0) * LOG10 * FAITHFUL_SCALE;
  var v: vec3<f32>;
  if (U.wb_mode == 1) {
    v = gamma_body(te * pow(max(U.wb, vec3<f32>(INV_EPS)), vec3<f32>(CMY_STRENGTH)));
  } else {
    v = gamma_body(te) * U.wb;
  }
  return vec4<f32>(v, 1.0);
}
`;

export const FINISH_WGSL = `${HDR_BLOCK}
@group(0) @binding(2) var inter: texture_2d<f32>;
@group(0) @binding(3) var lut: texture_2d<f32>;

const FAITHFUL_KNEE: f32 = 0.892;
const LOOK_K: f32 = 2.0;
const FIN_BRIGHTNESS_RANGE: f32 = 0.3;
const SAT_C_REF: f32 = 0.20;
const SAT_C_NEUTRAL: f32 = 0.025;
const SKIN_DAMP: f32 = 0.5;
const SKIN_WIDTH: f32 = 0.55;
const SKIN_HUE: f32 = 0.70;
const PI: f32 = 3.14159265358979;
const CM_FALLOFF_DEG: f32 = 50.0;
const CM_HUE_SHIFT_MAX: f32 = 30.0;
const CM_LUM_GAIN: f32 = 0.25;
const PC_RANGE_MIN_DEG: f32 = 5.0;
const PC_RANGE_MAX_DEG: f32 = 60.0;
const PC_VAR_SPAN: f32 = 2.0;
const PC_SAT_TOL: f32 = 0.25;
const PC_LUM_TOL: f32 = 0.25;
const HDR_KNEE: f32 = 0.8;
const HDR_HEADROOM: f32 = 2.5;
const HDR_W_HI: f32 = 1.2;
const LUMA: vec3<f32> = vec3<f32>(0.2126, 0.7152, 0.0722);

fn shoulder(x: f32) -> f32 {
  if (x <= FAITHFUL_KNEE) { return x; }
  let r = 1.0 - FAITHFUL_KNEE;
  return FAITHFUL_KNEE + r * (1.0 - exp(-(x - FAITHFUL_KNEE) / r));
}
fn look_s(x: f32) -> f32 { return clamp(0.5 + 0.5 * tanh(LOOK_K * (x - 0.5)) / tanh(1.0), 0.0, 1.0); }

fn tone_body(v0: f32) -> f32 {
  var v = v0;
  v = v + U.whites * 0.20 * v * v * v;
  let iv = 1.0 - v;
  v = v + U.blacks * 0.20 * iv * iv * iv;
  v = v + U.highlights * 0.18 * smoothstep(0.5, 1.0, v);
  v = v + U.shadows * 0.18 * (1.0 - smoothstep(0.0, 0.5, v));
  return 0.5 + (v - 0.5) * (1.0 + U.contrast);
}

fn srgb_decode(x: f32) -> f32 { if (x <= 0.04045) { return x / 12.92; } return pow((x + 0.055) / 1.055, 2.4); }
fn srgb_encode(x: f32) -> f32 { if (x <= 0.0031308) { return 12.92 * x; } return 1.055 * pow(x, 1.0 / 2.4) - 0.055; }
fn srgb_to_linear_ext(v: f32) -> f32 {
  if (v <= 0.0) { return 0.0; }
  if (v <= 0.04045) { return v / 12.92; }
  if (v <= 1.0) { return pow((v + 0.055) / 1.055, 2.4); }
  return 1.0 + (v - 1.0) * 2.4 / 1.055;
}

fn lin_to_oklab(c: vec3<f32>) -> vec3<f32> {
  let l = pow(max(0.4122214708 * c.r + 0.5363325363 * c.g + 0.0514459929 * c.b, 0.0), 1.0 / 3.0);
  let m = pow(max(0.2119034982 * c.r + 0.6806995451 * c.g + 0.1073969566 * c.b, 0.0), 1.0 / 3.0);
  let s = pow(max(0.0883024619 * c.r + 0.2817188376 * c.g + 0.6299787005 * c.b, 0.0), 1.0 / 3.0);
  return vec3<f32>(0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
                   1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
                   0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s);
}
fn oklab_to_lin(c: vec3<f32>) -> vec3<f32> {
  var l = c.x + 0.3963377774 * c.y + 0.2158037573 * c.z;
  var m = c.x - 0.1055613458 * c.y - 0.0638541728 * c.z;
  var s = c.x - 0.0894841775 * c.y - 1.2914855480 * c.z;
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  return vec3<f32>(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
                   -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
                   -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s);
}

fn oklab_saturate(t: vec3<f32>) -> vec3<f32> {
  if (abs(U.saturation) < 1e-5 && abs(U.vibrance) < 1e-5) { return t; }
  let lab = lin_to_oklab(vec3<f32>(srgb_decode(t.r), srgb_decode(t.g), srgb_decode(t.b)));
  let C = length(lab.yz);
  if (C < 1e-5) { return t; }
  let h = atan2(lab.z, lab.y);
  var gain = U.saturation + U.vibrance * (1.0 - clamp(C / SAT_C_REF, 0.0, 1.0));
  gain = gain * smoothstep(0.0, SAT_C_NEUTRAL, C);
  var dist = gmod(abs(h - SKIN_HUE), 2.0 * PI);
  if (dist > PI) { dist = 2.0 * PI - dist; }
  let u = clamp(1.0 - dist / SKIN_WIDTH, 0.0, 1.0);
  gain = gain * (1.0 - SKIN_DAMP * u * u * (3.0 - 2.0 * u));
  let scale = max(1.0 + gain, 0.0);
  let grey = oklab_to_lin(vec3<f32>(lab.x, 0.0, 0.0));
  let col = oklab_to_lin(vec3<f32>(lab.x, lab.y * scale, lab.z * scale));
  var k = 1.0;
  for (var i = 0; i < 3; i = i + 1) {
    if (col[i] > 1.0) { k = min(k, (1.0 - grey[i]) / (col[i] - grey[i])); }
    else if (col[i] < 0.0) { k = min(k, grey[i] / (grey[i] - col[i])); }
  }
  k = clamp(k, 0.0, 1.0);
  let o = clamp(grey + (col - grey) * k, vec3<f32>(0.0), vec3<f32>(1.0));
  return vec3<f32>(srgb_encode(o.r), srgb_encode(o.g), srgb_encode(o.b));
}

fn lut_at(v: f32, ch: i32) -> f32 {
  let x = (clamp(v, 0.0, 1.0) * 255.0 + 0.5) / 256.0;
  return textureSampleLevel(lut, samp, vec2<f32>(x, 0.5), 0.0)[ch];
}

fn color_grade(c: vec3<f32>) -> vec3<f32> {
  let L = dot(c, LUMA);
  let wsh = 1.0 - smoothstep(U.cg_sh_edge - U.cg_soft, U.cg_sh_edge + U.cg_soft, L);
  let whi = smoothstep(U.cg_hi_edge - U.cg_soft, U.cg_hi_edge + U.cg_soft, L);
  let wmid = clamp(1.0 - wsh - whi, 0.0, 1.0);
  return clamp(c + wsh * (U.cg_sh_off + U.cg_sh_lum) + wmid * (U.cg_mid_off + U.cg_mid_lum)
               + whi * (U.cg_hi_off + U.cg_hi_lum) + (U.cg_glob_off + U.cg_glob_lum), vec3<f32>(0.0), vec3<f32>(1.0));
}

fn rgb2hsl(c: vec3<f32>) -> vec3<f32> {
  let mx = max(c.r, max(c.g, c.b));
  let mn = min(c.r, min(c.g, c.b));
  let l = (mx + mn) * 0.5;
  if (mx - mn < 1e-7) { return vec3<f32>(0.0, 0.0, l); }
  let d = mx - mn;
  var s = d / (mx + mn);
  if (l > 0.5) { s = d / (2.0 - mx - mn); }
  var h: f32;
  if (mx == c.r) { h = (c.g - c.b) / d; if (c.g < c.b) { h = h + 6.0; } }
  else if (mx == c.g) { h = (c.b - c.r) / d + 2.0; }
  else { h = (c.r - c.g) / d + 4.0; }
  return vec3<f32>(h * 60.0, s, l);
}
fn hue2ch(p: f32, q: f32, t0: f32) -> f32 {
  let t = fract(t0);
  if (t < 1.0 / 6.0) { return p + (q - p) * 6.0 * t; }
  if (t < 0.5) { return q; }
  if (t < 2.0 / 3.0) { return p + (q - p) * (2.0 / 3.0 - t) * 6.0; }
  return p;
}
fn hsl2rgb(hsl: vec3<f32>) -> vec3<f32> {
  let h = hsl.x;
  let s = hsl.y;
  let l = hsl.z;
  if (s <= 0.0) { return vec3<f32>(l); }
  var q = l + s - l * s;
  if (l < 0.5) { q = l * (1.0 + s); }
  let p = 2.0 * l - q;
  let k = h / 360.0;
  return vec3<f32>(hue2ch(p, q, k + 1.0 / 3.0), hue2ch(p, q, k), hue2ch(p, q, k - 1.0 / 3.0));
}
fn wrap180(d: f32) -> f32 {
  var r = gmod(d + 180.0, 360.0) - 180.0;
  if (r <= -180.0) { r = r + 360.0; }
  return r;
}

fn color_mixer(c: vec3<f32>) -> vec3<f32> {
  let centers = array<f32, 8>(0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 280.0, 320.0);
  let hsl = rgb2hsl(c);
  let gate = smoothstep(0.05, 0.20, hsl.y);
  var dh = 0.0;
  var fs = 1.0;
  var dl = 0.0;
  for (var i = 0; i < 8; i = i + 1) {
    let d = abs(wrap180(hsl.x - centers[i]));
    var w = 0.0;
    if (d < CM_FALLOFF_DEG) { w = 0.5 * (1.0 + cos(PI * d / CM_FALLOFF_DEG)); }
    dh = dh + w * gate * U.cm_hue[i] * CM_HUE_SHIFT_MAX;
    fs = fs + w * gate * U.cm_sat[i];
    dl = dl + w * U.cm_lum[i] * CM_LUM_GAIN;
  }
  return hsl2rgb(vec3<f32>(hsl.x + dh, clamp(hsl.y * fs, 0.0, 1.0), clamp(hsl.z + dl, 0.0, 1.0)));
}

fn tol(base: f32, variance: f32) -> f32 { return max(0.02, base * (1.0 + (variance / 100.0) * PC_VAR_SPAN)); }

fn point_color(c: vec3<f32>) -> vec3<f32> {
  if (U.pc_count <= 0) { return c; }
  let hsl = rgb2hsl(c);
  var dh = 0.0;
  var fs = 1.0;
  var dl = 0.0;
  for (var k = 0; k < 8; k = k + 1) {
    if (k >= U.pc_count) { break; }
    let hw = PC_RANGE_MIN_DEG + (U.pc_range[k] / 100.0) * (PC_RANGE_MAX_DEG - PC_RANGE_MIN_DEG);
    let d = abs(wrap180(hsl.x - U.pc_hue[k]));
    if (d >= hw) { continue; }
    let wh = 0.5 * (1.0 + cos(PI * d / hw));
    if (wh <= 0.0) { continue; }
    let ws = clamp(1.0 - abs(hsl.y - U.pc_sat[k]) / tol(PC_SAT_TOL, U.pc_variance[k]), 0.0, 1.0);
    let wl = clamp(1.0 - abs(hsl.z - U.pc_lum[k]) / tol(PC_LUM_TOL, U.pc_variance[k]), 0.0, 1.0);
    let w = wh * ws * wl;
    dh = dh + w * U.pc_hue_shift[k] * CM_HUE_SHIFT_MAX;
    fs = fs + w * U.pc_sat_shift[k];
    dl = dl + w * U.pc_lum_shift[k] * CM_LUM_GAIN;
  }
  return hsl2rgb(vec3<f32>(hsl.x + dh, clamp(hsl.y * fs, 0.0, 1.0), clamp(hsl.z + dl, 0.0, 1.0)));
}

fn hdr_finish(b: vec3<f32>, d: vec3<f32>) -> vec3<f32> {
  let m = max(b.r, max(b.g, b.b));
  if (m <= HDR_KNEE) { return d; }
  let s = HDR_HEADROOM - HDR_KNEE;
  let L = HDR_KNEE + s * tanh((m - HDR_KNEE) / s);
  let hl = b * (L / m);
  let w = smoothstep(HDR_KNEE, HDR_W_HI, m);
  return d + (hl - d) * w;
}

@fragment
fn fs_finish(in: VsOut) -> @location(0) vec4<f32> {
  var c = textureSampleLevel(inter, samp, in.uv, 0.0).rgb;
  if (U.pz_enabled != 0) {
    let L = dot(c, LUMA);
    let wsh = 1.0 - smoothstep(0.08, 0.58, L);
    let whi = smoothstep(0.41, 0.91, L);
    let wmid = clamp(1.0 - wsh - whi, 0.0, 1.0);
    c = max(c * (wsh * U.pz_sh + wmid * U.pz_mid + whi * U.pz_hi), vec3<f32>(0.0));
  }
  c = c * pow(10.0, U.brightness * FIN_BRIGHTNESS_RANGE);
  let body = vec3<f32>(tone_body(c.r), tone_body(c.g), tone_body(c.b));
  var d = vec3<f32>(look_s(shoulder(body.r)), look_s(shoulder(body.g)), look_s(shoulder(body.b)));
  d = oklab_saturate(d);
  d = vec3<f32>(lut_at(d.r, 0), lut_at(d.g, 1), lut_at(d.b, 2));
  d = color_grade(d);
  d = color_mixer(d);
  d = point_color(d);
  var o = hdr_finish(body, d);
  var hi = 0.992;
  var lo = 2.0 / 255.0;
  if (U.clip_strict > 0.5) { hi = 0.96; lo = 8.0 / 255.0; }
  let high = d.r >= hi || d.g >= hi || d.b >= hi;
  let low = d.r <= lo || d.g <= lo || d.b <= lo;
  if (U.clip_high_on > 0.5 && high) { o = vec3<f32>(1.0, 0.15, 0.15); }
  else if (U.clip_low_on > 0.5 && low) { o = vec3<f32>(0.2, 0.45, 1.0); }
  return vec4<f32>(srgb_to_linear_ext(o.r), srgb_to_linear_ext(o.g), srgb_to_linear_ext(o.b), 1.0);
}
`;
