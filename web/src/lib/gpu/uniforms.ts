// Turns what the page holds about an image (its edit record and the resolved
// inversion the native side answers for it) into the renderers' uniform
// records and the composed tone table. Every function here is pure; the
// viewport and the export flow call them again whenever an input changes.
import type { JsonObject, ResolvedInversion } from '$lib/client/types';
import type {
  ClipUniforms,
  ColorGradeUniforms,
  ColorMixUniforms,
  FinishUniforms,
  GeometryUniforms,
  InversionUniforms,
  PerZoneUniforms,
  ToneLut
} from './types';

export const MIXER_BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'] as const;
const REGION_GAIN = 0.25;
const REGION_HALF_WIDTH = 0.22;
const REGION_CENTRES = [0.125, 0.375, 0.625, 0.875];
const CG_HUE_SCALE = 0.5;
const CG_LUM_SCALE = 0.3;
const MAX_POINT_COLOURS = 8;

/** A finite number, else 0. */
export function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function f32(v: unknown, n: number, fill = 0): Float32Array {
  const out = new Float32Array(n).fill(fill);
  if (Array.isArray(v) || ArrayBuffer.isView(v)) {
    const a = v as ArrayLike<unknown>;
    for (let i = 0; i < n && i < a.length; i++) out[i] = num(a[i]);
  }
  return out;
}

/** The resolved inversion as the native side answers it (its keys read loosely). */
export function toInversionUniforms(rec: ResolvedInversion | JsonObject): InversionUniforms {
  const r = rec as JsonObject;
  const balance = r.channel_balance;
  return {
    base: f32(r.base, 3, 1),
    wb: f32(r.wb, 3, 1),
    m_pre: f32(r.m_pre, 9),
    m_post: f32(r.m_post, 9),
    exposure: num(r.exposure),
    black: num(r.black),
    gamma: num(r.gamma),
    mode: num(r.mode),
    d_max: num(r.d_max),
    print_exposure: num(r.print_exposure),
    positive: r.positive === true,
    wb_mode: num(r.wb_mode),
    tone_mode: 1,
    hi_recovery: num(r.hi_recovery),
    lo_recovery: num(r.lo_recovery),
    cam_balance: Array.isArray(balance) ? f32(balance, 3, 1) : new Float32Array([1, 1, 1])
  };
}

export function toFinishUniforms(p: JsonObject): FinishUniforms {
  return {
    brightness: num(p.brightness) / 100,
    contrast: num(p.contrast) / 100,
    highlights: Math.max(0, num(p.highlights) / 100),
    shadows: Math.max(0, num(p.shadows) / 100),
    whites: num(p.whites) / 100,
    blacks: num(p.blacks) / 100,
    vibrance: num(p.vibrance) / 100,
    saturation: num(p.saturation) / 100,
    texture: num(p.texture) / 100,
    mono: p.monochrome === true ? 1 : 0
  };
}

// --- curves ------------------------------------------------------------------

export interface PreparedCurve {
  xs: number[];
  ys: number[];
  ms: number[];
}

const IDENTITY_CURVE: [number, number][] = [
  [0, 0],
  [1, 1]
];

const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);

/** Monotone cubic (Fritsch–Carlson) through the points, sorted by x. */
export function prepareCurve(points: ArrayLike<ArrayLike<number>>): PreparedCurve {
  const sorted = Array.from(points, (p) => [num(p[0]), num(p[1])]).sort((a, b) => a[0] - b[0]);
  const xs: number[] = [];
  const ys: number[] = [];
  for (const [x, y] of sorted) {
    if (xs.length > 0 && Math.abs(x - xs[xs.length - 1]) <= 1e-6) ys[ys.length - 1] = y;
    else {
      xs.push(x);
      ys.push(y);
    }
  }
  const n = xs.length;
  if (n <= 1) return { xs, ys, ms: [0] };
  const s: number[] = [];
  for (let i = 0; i < n - 1; i++) s.push((ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]));
  const ms = new Array<number>(n);
  ms[0] = s[0];
  ms[n - 1] = s[n - 2];
  for (let i = 1; i < n - 1; i++) ms[i] = (s[i - 1] + s[i]) / 2;
  for (let i = 0; i < n - 1; i++) {
    if (s[i] === 0) {
      ms[i] = 0;
      ms[i + 1] = 0;
      continue;
    }
    const a = ms[i] / s[i];
    const b = ms[i + 1] / s[i];
    const q = a * a + b * b;
    if (q > 9) {
      const tau = 3 / Math.sqrt(q);
      ms[i] = tau * a * s[i];
      ms[i + 1] = tau * b * s[i];
    }
  }
  return { xs, ys, ms };
}

export function evalCurve(c: PreparedCurve, x: number): number {
  const { xs, ys, ms } = c;
  const n = xs.length;
  if (n === 0) return clamp01(x);
  if (x <= xs[0]) return clamp01(ys[0]);
  if (x >= xs[n - 1]) return clamp01(ys[n - 1]);
  let i = 0;
  while (i < n - 2 && x > xs[i + 1]) i++;
  const h = xs[i + 1] - xs[i];
  const t = (x - xs[i]) / h;
  const t2 = t * t;
  const t3 = t2 * t;
  const y =
    (2 * t3 - 3 * t2 + 1) * ys[i] +
    (t3 - 2 * t2 + t) * h * ms[i] +
    (-2 * t3 + 3 * t2) * ys[i + 1] +
    (t3 - t2) * h * ms[i + 1];
  return clamp01(y);
}

export function curveValue(points: ArrayLike<ArrayLike<number>>, x: number): number {
  return evalCurve(prepareCurve(points), x);
}

export function curveTable(points: ArrayLike<ArrayLike<number>>): Float64Array {
  const c = prepareCurve(points);
  const out = new Float64Array(256);
  for (let n = 0; n < 256; n++) out[n] = evalCurve(c, n / 255);
  return out;
}

export function sampleTable(table: ArrayLike<number>, x: number): number {
  const pos = clamp01(x) * (table.length - 1);
  const i = Math.floor(pos);
  if (i >= table.length - 1) return table[table.length - 1];
  const f = pos - i;
  return table[i] + (table[i + 1] - table[i]) * f;
}

export function applyToneRegions(t: number, a: ArrayLike<number>): number {
  let v = clamp01(t);
  for (let r = 0; r < 4; r++) {
    const d = (v - REGION_CENTRES[r]) / REGION_HALF_WIDTH;
    v += a[r] * REGION_GAIN * Math.max(0, 1 - d * d);
  }
  return clamp01(v);
}

function curveOf(v: unknown): ArrayLike<ArrayLike<number>> {
  return Array.isArray(v) && v.length >= 2 ? (v as ArrayLike<ArrayLike<number>>) : IDENTITY_CURVE;
}

export function buildToneLut(p: JsonObject): ToneLut {
  const a = [num(p.tc_shadows), num(p.tc_darks), num(p.tc_lights), num(p.tc_highlights)].map((v) => v / 100);
  const master = curveTable(curveOf(p.tc_curve));
  const red = curveTable(curveOf(p.tc_red));
  const green = curveTable(curveOf(p.tc_green));
  const blue = curveTable(curveOf(p.tc_blue));
  const lut = new Uint8Array(1024);
  for (let i = 0; i < 256; i++) {
    const m = sampleTable(master, applyToneRegions(i / 255, a));
    lut[i * 4] = Math.floor(clamp01(sampleTable(red, m)) * 255 + 0.5);
    lut[i * 4 + 1] = Math.floor(clamp01(sampleTable(green, m)) * 255 + 0.5);
    lut[i * 4 + 2] = Math.floor(clamp01(sampleTable(blue, m)) * 255 + 0.5);
    lut[i * 4 + 3] = 255;
  }
  return lut;
}

// --- colour grading, per-zone, mixer ------------------------------------------

const LUMA = [0.2126, 0.7152, 0.0722];

/** The fully saturated colour of a hue in degrees. */
export function hueColour(hue: number): [number, number, number] {
  const h = ((((hue % 360) + 360) % 360) / 60) % 6;
  const x = 1 - Math.abs((h % 2) - 1);
  switch (Math.floor(h)) {
    case 0:
      return [1, x, 0];
    case 1:
      return [x, 1, 0];
    case 2:
      return [0, 1, x];
    case 3:
      return [0, x, 1];
    case 4:
      return [x, 0, 1];
    default:
      return [1, 0, x];
  }
}

function hueOffset(hue: number, sat: number): Float32Array {
  const c = hueColour(hue);
  const y = c[0] * LUMA[0] + c[1] * LUMA[1] + c[2] * LUMA[2];
  const k = (sat / 100) * CG_HUE_SCALE;
  return new Float32Array([(c[0] - y) * k, (c[1] - y) * k, (c[2] - y) * k]);
}

export function toColorGrade(p: JsonObject): ColorGradeUniforms {
  const b = num(p.cg_balance) / 100;
  return {
    sh_off: hueOffset(num(p.cg_sh_hue), num(p.cg_sh_sat)),
    mid_off: hueOffset(num(p.cg_mid_hue), num(p.cg_mid_sat)),
    hi_off: hueOffset(num(p.cg_hi_hue), num(p.cg_hi_sat)),
    glob_off: hueOffset(num(p.cg_glob_hue), num(p.cg_glob_sat)),
    sh_lum: (num(p.cg_sh_lum) / 100) * CG_LUM_SCALE,
    mid_lum: (num(p.cg_mid_lum) / 100) * CG_LUM_SCALE,
    hi_lum: (num(p.cg_hi_lum) / 100) * CG_LUM_SCALE,
    glob_lum: (num(p.cg_glob_lum) / 100) * CG_LUM_SCALE,
    sh_edge: 0.33 + 0.25 * b,
    hi_edge: 0.66 + 0.25 * b,
    softness: 0.1 + 0.3 * (num(p.cg_blending) / 100)
  };
}

export function toPerZoneWb(p: JsonObject): PerZoneUniforms {
  return {
    enabled: p.pz_enabled === true ? 1 : 0,
    sh: f32(p.pz_sh, 3, 1),
    mid: f32(p.pz_mid, 3, 1),
    hi: f32(p.pz_hi, 3, 1)
  };
}

export function toColorMix(p: JsonObject): ColorMixUniforms {
  const cm_hue = new Float32Array(8);
  const cm_sat = new Float32Array(8);
  const cm_lum = new Float32Array(8);
  MIXER_BANDS.forEach((band, i) => {
    cm_hue[i] = num(p[`cm_${band}_hue`]) / 100;
    cm_sat[i] = num(p[`cm_${band}_sat`]) / 100;
    cm_lum[i] = num(p[`cm_${band}_lum`]) / 100;
  });
  const slots = () => new Float32Array(MAX_POINT_COLOURS);
  const out: ColorMixUniforms = {
    cm_hue,
    cm_sat,
    cm_lum,
    pc_count: 0,
    pc_hue: slots(),
    pc_sat: slots(),
    pc_lum: slots(),
    pc_hue_shift: slots(),
    pc_sat_shift: slots(),
    pc_lum_shift: slots(),
    pc_variance: slots(),
    pc_range: slots()
  };
  const samples = Array.isArray(p.pc_samples) ? p.pc_samples.slice(0, MAX_POINT_COLOURS) : [];
  samples.forEach((raw, k) => {
    const s = (raw ?? {}) as JsonObject;
    out.pc_hue[k] = num(s.hue);
    out.pc_sat[k] = num(s.sat);
    out.pc_lum[k] = num(s.lum);
    out.pc_variance[k] = num(s.variance);
    out.pc_range[k] = num(s.range);
    out.pc_hue_shift[k] = num(s.hue_shift) / 100;
    out.pc_sat_shift[k] = num(s.sat_shift) / 100;
    out.pc_lum_shift[k] = num(s.lum_shift) / 100;
  });
  out.pc_count = samples.length;
  return out;
}

export function toClipUniforms(c: { high?: boolean; low?: boolean; strict?: boolean }): ClipUniforms {
  return { highOn: c.high ? 1 : 0, lowOn: c.low ? 1 : 0, strict: c.strict ? 1 : 0 };
}

// --- colour helpers ------------------------------------------------------------

/** HSL of an RGB colour in 0..1: hue in degrees (0 for a grey), saturation and lightness 0..1. */
export function rgbToHsl(r: number, g: number, b: number): [number, number, number] {
  const mx = Math.max(r, g, b);
  const mn = Math.min(r, g, b);
  const l = (mx + mn) / 2;
  if (mx - mn < 1e-7) return [0, 0, l];
  const d = mx - mn;
  const s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  let h: number;
  if (mx === r) h = (g - b) / d + (g < b ? 6 : 0);
  else if (mx === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  return [h * 60, s, l];
}

export function pointColorSample(r: number, g: number, b: number): JsonObject {
  const [hue, sat, lum] = rgbToHsl(r / 255, g / 255, b / 255);
  return { hue, sat, lum, hue_shift: 0, sat_shift: 0, lum_shift: 0, variance: 0, range: 50 };
}

// --- geometry ------------------------------------------------------------------

export function orientMatrix(rot90: number, flipH: boolean, flipV: boolean): number[] {
  const q = (((Math.trunc(num(rot90)) % 4) + 4) % 4) as 0 | 1 | 2 | 3;
  // Exact values for the four quarter turns.
  const cos = [1, 0, -1, 0][q];
  const sin = [0, 1, 0, -1][q];
  const i = flipH ? -1 : 1;
  const v = flipV ? -1 : 1;
  return [cos * i, -sin * v, sin * i, cos * v];
}

export type Rect = [number, number, number, number];

export function displayToSource(
  u: number,
  v: number,
  crop: Rect | null | undefined,
  rot90: number,
  flipH: boolean,
  flipV: boolean
): [number, number] {
  const [x, y, cw, ch] = crop ?? [0, 0, 1, 1];
  let g = x + u * cw;
  let m = y + v * ch;
  const q = ((Math.trunc(num(rot90)) % 4) + 4) % 4;
  for (let k = 0; k < q; k++) [g, m] = [m, 1 - g];
  if (flipV) m = 1 - m;
  if (flipH) g = 1 - g;
  return [g, m];
}

export interface GeometryInput {
  baked: boolean;
  srcW: number;
  srcH: number;
  imageCrop?: Rect | null;
  rot90?: number;
  flipH?: boolean;
  flipV?: boolean;
  angle?: number;
  /** The deep-zoom window, when the viewport has one. */
  window?: { off: [number, number]; scale: [number, number]; outW: number; outH: number } | null;
}

/** The geometry uniforms for a source of srcW x srcH pixels. */
export function geometryUniforms(g: GeometryInput): GeometryUniforms {
  if (g.baked) {
    return {
      crop_off: [0, 0],
      crop_scale: [1, 1],
      angle: 0,
      aspect: 1,
      orient: [1, 0, 0, 1],
      raw: false,
      view_off: [0, 0],
      view_scale: [1, 1],
      outW: g.srcW,
      outH: g.srcH
    };
  }
  const rot = num(g.rot90);
  const odd = ((Math.trunc(rot) % 4) + 4) % 2 === 1;
  const ow = odd ? g.srcH : g.srcW;
  const oh = odd ? g.srcW : g.srcH;
  const [x, y, cw, ch] = g.imageCrop ?? [0, 0, 1, 1];
  const win = g.window ?? null;
  return {
    crop_off: [x, y],
    crop_scale: [cw, ch],
    angle: (num(g.angle) * Math.PI) / 180,
    aspect: oh / ow,
    orient: orientMatrix(rot, g.flipH === true, g.flipV === true),
    raw: false,
    view_off: win ? [...win.off] : [0, 0],
    view_scale: win ? [...win.scale] : [1, 1],
    outW: win ? win.outW : Math.max(1, Math.floor(ow * cw + 0.5)),
    outH: win ? win.outH : Math.max(1, Math.floor(oh * ch + 0.5))
  };
}

/** Every uniform group of an edit record, as the renderers and the export take them. */
export function uniformsFor(params: JsonObject, resolved: ResolvedInversion | JsonObject) {
  return {
    inversion: toInversionUniforms(resolved),
    finish: toFinishUniforms(params),
    lut: buildToneLut(params),
    colorGrade: toColorGrade(params),
    colorMix: toColorMix(params),
    perZone: toPerZoneWb(params)
  };
}
