// The 864-byte uniform block of the HDR develop shaders. Its field order and
// offsets are those of the native HDR surface's block, so the page's WebGPU
// preview and the native surface read the same layout.
import type {
  ClipUniforms,
  ColorGradeUniforms,
  ColorMixUniforms,
  FinishUniforms,
  GeometryUniforms,
  InversionUniforms,
  PerZoneUniforms
} from './types';

export const HDR_UNIFORMS_SIZE = 864;

export interface HdrUniformValues {
  contrast: number;
  highlights: number;
  shadows: number;
  whites: number;
  blacks: number;
  texture: number;
  vibrance: number;
  saturation: number;
  brightness: number;
  texel: [number, number];
  cg_sh_off: ArrayLike<number>;
  cg_mid_off: ArrayLike<number>;
  cg_hi_off: ArrayLike<number>;
  cg_glob_off: ArrayLike<number>;
  cg_sh_lum: number;
  cg_mid_lum: number;
  cg_hi_lum: number;
  cg_glob_lum: number;
  cg_sh_edge: number;
  cg_hi_edge: number;
  cg_soft: number;
  cm_hue: ArrayLike<number>;
  cm_sat: ArrayLike<number>;
  cm_lum: ArrayLike<number>;
  pc_count: number;
  pc_hue: ArrayLike<number>;
  pc_sat: ArrayLike<number>;
  pc_lum: ArrayLike<number>;
  pc_hue_shift: ArrayLike<number>;
  pc_sat_shift: ArrayLike<number>;
  pc_lum_shift: ArrayLike<number>;
  pc_variance: ArrayLike<number>;
  pc_range: ArrayLike<number>;
  pz_enabled: number;
  pz_sh: ArrayLike<number>;
  pz_mid: ArrayLike<number>;
  pz_hi: ArrayLike<number>;
  clip_high_on: number;
  clip_low_on: number;
  clip_strict: number;
  finish_mode: number;
  finalize_body: number;
  base: ArrayLike<number>;
  wb: ArrayLike<number>;
  m_pre: ArrayLike<number>;
  m_post: ArrayLike<number>;
  exposure: number;
  black: number;
  gamma: number;
  d_max: number;
  print_exposure: number;
  mode: number;
  raw: number;
  positive: number;
  wb_mode: number;
  tone_mode: number;
  hi_recovery: number;
  lo_recovery: number;
  cam_balance: ArrayLike<number>;
  crop_off: ArrayLike<number>;
  crop_scale: ArrayLike<number>;
  angle: number;
  aspect: number;
  orient: ArrayLike<number>;
  view_off: ArrayLike<number>;
  view_scale: ArrayLike<number>;
}

/** Writes every field at its offset; gaps and reserved fields stay 0. */
export function packHdrUniforms(v: HdrUniformValues): ArrayBuffer {
  const buf = new ArrayBuffer(HDR_UNIFORMS_SIZE);
  const dv = new DataView(buf);
  const f = (at: number, x: number) => dv.setFloat32(at, x, true);
  const i = (at: number, x: number) => dv.setInt32(at, Math.trunc(x), true);
  const arr = (at: number, a: ArrayLike<number>, n: number) => {
    for (let k = 0; k < n; k++) f(at + 4 * k, k < a.length ? a[k] : 0);
  };
  const vec3 = (at: number, a: ArrayLike<number>) => arr(at, a, 3);
  const mat3 = (at: number, a: ArrayLike<number>) => {
    for (let c = 0; c < 3; c++) for (let r = 0; r < 3; r++) f(at + 16 * c + 4 * r, a[c * 3 + r] ?? 0);
  };
  f(0, v.contrast);
  f(4, v.highlights);
  f(8, v.shadows);
  f(12, v.whites);
  f(16, v.blacks);
  f(20, v.texture);
  f(24, v.vibrance);
  f(28, v.saturation);
  f(32, v.brightness);
  arr(40, v.texel, 2);
  vec3(48, v.cg_sh_off);
  vec3(64, v.cg_mid_off);
  vec3(80, v.cg_hi_off);
  vec3(96, v.cg_glob_off);
  f(112, v.cg_sh_lum);
  f(116, v.cg_mid_lum);
  f(120, v.cg_hi_lum);
  f(124, v.cg_glob_lum);
  f(128, v.cg_sh_edge);
  f(132, v.cg_hi_edge);
  f(136, v.cg_soft);
  arr(140, v.cm_hue, 8);
  arr(172, v.cm_sat, 8);
  arr(204, v.cm_lum, 8);
  i(236, v.pc_count);
  arr(240, v.pc_hue, 8);
  arr(272, v.pc_sat, 8);
  arr(304, v.pc_lum, 8);
  arr(336, v.pc_hue_shift, 8);
  arr(368, v.pc_sat_shift, 8);
  arr(400, v.pc_lum_shift, 8);
  arr(432, v.pc_variance, 8);
  arr(464, v.pc_range, 8);
  i(496, v.pz_enabled);
  vec3(512, v.pz_sh);
  vec3(528, v.pz_mid);
  vec3(544, v.pz_hi);
  f(560, v.clip_high_on);
  f(564, v.clip_low_on);
  f(568, v.clip_strict);
  i(576, v.finish_mode);
  f(580, v.finalize_body);
  vec3(592, v.base);
  vec3(608, v.wb);
  mat3(624, v.m_pre);
  mat3(672, v.m_post);
  f(720, v.exposure);
  f(724, v.black);
  f(728, v.gamma);
  f(732, v.d_max);
  f(736, v.print_exposure);
  i(748, v.mode);
  i(752, v.raw);
  i(756, v.positive);
  i(760, v.wb_mode);
  i(764, v.tone_mode);
  f(768, v.hi_recovery);
  f(772, v.lo_recovery);
  vec3(784, v.cam_balance);
  arr(800, v.crop_off, 2);
  arr(808, v.crop_scale, 2);
  f(816, v.angle);
  f(820, v.aspect);
  arr(824, v.orient, 4);
  arr(840, v.view_off, 2);
  arr(848, v.view_scale, 2);
  return buf;
}

const ID3 = [1, 0, 0, 0, 1, 0, 0, 0, 1];

export interface HdrRecords {
  finish?: FinishUniforms | null;
  cg?: ColorGradeUniforms | null;
  cm?: ColorMixUniforms | null;
  pz?: PerZoneUniforms | null;
  clip?: ClipUniforms | null;
  inv?: InversionUniforms | null;
  geom?: GeometryUniforms | null;
  finishMode?: number;
}

/** The renderer's records combined into the block's field values; missing records take the renderer's defaults. */
export function buildUniformsInput(r: HdrRecords): HdrUniformValues {
  const f = r.finish;
  const cg = r.cg;
  const cm = r.cm;
  const pz = r.pz;
  const clip = r.clip;
  const inv = r.inv;
  const g = r.geom;
  const zero8 = new Float32Array(8);
  const outW = g?.outW ?? 1;
  const outH = g?.outH ?? 1;
  return {
    contrast: f?.contrast ?? 0,
    highlights: f?.highlights ?? 0,
    shadows: f?.shadows ?? 0,
    whites: f?.whites ?? 0,
    blacks: f?.blacks ?? 0,
    texture: f?.texture ?? 0,
    vibrance: f?.vibrance ?? 0,
    saturation: f?.saturation ?? 0,
    brightness: f?.brightness ?? 0,
    texel: [1 / Math.max(1, outW), 1 / Math.max(1, outH)],
    cg_sh_off: cg?.sh_off ?? [0, 0, 0],
    cg_mid_off: cg?.mid_off ?? [0, 0, 0],
    cg_hi_off: cg?.hi_off ?? [0, 0, 0],
    cg_glob_off: cg?.glob_off ?? [0, 0, 0],
    cg_sh_lum: cg?.sh_lum ?? 0,
    cg_mid_lum: cg?.mid_lum ?? 0,
    cg_hi_lum: cg?.hi_lum ?? 0,
    cg_glob_lum: cg?.glob_lum ?? 0,
    cg_sh_edge: cg?.sh_edge ?? 0.33,
    cg_hi_edge: cg?.hi_edge ?? 0.66,
    cg_soft: cg?.softness ?? 0.1,
    cm_hue: cm?.cm_hue ?? zero8,
    cm_sat: cm?.cm_sat ?? zero8,
    cm_lum: cm?.cm_lum ?? zero8,
    pc_count: cm?.pc_count ?? 0,
    pc_hue: cm?.pc_hue ?? zero8,
    pc_sat: cm?.pc_sat ?? zero8,
    pc_lum: cm?.pc_lum ?? zero8,
    pc_hue_shift: cm?.pc_hue_shift ?? zero8,
    pc_sat_shift: cm?.pc_sat_shift ?? zero8,
    pc_lum_shift: cm?.pc_lum_shift ?? zero8,
    pc_variance: cm?.pc_variance ?? zero8,
    pc_range: cm?.pc_range ?? zero8,
    pz_enabled: pz?.enabled ?? 0,
    pz_sh: pz?.sh ?? [1, 1, 1],
    pz_mid: pz?.mid ?? [1, 1, 1],
    pz_hi: pz?.hi ?? [1, 1, 1],
    clip_high_on: clip?.highOn ?? 0,
    clip_low_on: clip?.lowOn ?? 0,
    clip_strict: clip?.strict ?? 0,
    finish_mode: r.finishMode ?? 0,
    finalize_body: inv?.positive ? 0 : 1,
    base: inv?.base ?? [1, 1, 1],
    wb: inv?.wb ?? [1, 1, 1],
    m_pre: inv?.m_pre ?? ID3,
    m_post: inv?.m_post ?? ID3,
    exposure: inv?.exposure ?? 1,
    black: inv?.black ?? 0,
    gamma: inv?.gamma ?? 1,
    d_max: inv?.d_max ?? 1.5,
    print_exposure: inv?.print_exposure ?? 1,
    mode: inv?.mode ?? 3,
    raw: g?.raw ? 1 : 0,
    positive: inv?.positive ? 1 : 0,
    wb_mode: inv?.wb_mode ?? 0,
    tone_mode: inv?.tone_mode ?? 1,
    hi_recovery: inv?.hi_recovery ?? 0,
    lo_recovery: inv?.lo_recovery ?? 0,
    cam_balance: inv?.cam_balance ?? [1, 1, 1],
    crop_off: g?.crop_off ?? [0, 0],
    crop_scale: g?.crop_scale ?? [1, 1],
    angle: g?.angle ?? 0,
    aspect: g?.aspect ?? 1,
    orient: g?.orient ?? [1, 0, 0, 1],
    view_off: g?.view_off ?? [0, 0],
    view_scale: g?.view_scale ?? [1, 1]
  };
}

// The HDR finish's shoulder and the extended sRGB decode, as the finish
// stage computes them (kept here as plain functions for their tests).
export const HDR_KNEE = 0.8;
export const HDR_HEADROOM = 2.5;
export const HDR_W_HI = 1.2;

function smoothstep(e0: number, e1: number, x: number): number {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
}

/** The chroma-preserving highlight shoulder of body `b` over the SDR colour `d`. */
export function hdrFinish(b: [number, number, number], d: [number, number, number]): [number, number, number] {
  const m = Math.max(b[0], b[1], b[2]);
  if (m <= HDR_KNEE) return [d[0], d[1], d[2]];
  const s = HDR_HEADROOM - HDR_KNEE;
  const L = HDR_KNEE + s * Math.tanh((m - HDR_KNEE) / s);
  const w = smoothstep(HDR_KNEE, HDR_W_HI, m);
  return [0, 1, 2].map((c) => d[c] + ((b[c] * L) / m - d[c]) * w) as [number, number, number];
}

export function srgbToLinearExt(v: number): number {
  if (v <= 0) return 0;
  if (v <= 0.04045) return v / 12.92;
  if (v <= 1) return Math.pow((v + 0.055) / 1.055, 2.4);
  return 1 + ((v - 1) * 2.4) / 1.055;
}
