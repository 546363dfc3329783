import type { MessageKey } from '$lib/i18n';
// Geometry of the crop tool, shared by every screen that crops: aspect
// presets, fitting a rectangle to a ratio, resizing with and without a locked
// ratio, the straightening fit, and quarter turns and flips of the rectangle.
// Rectangles are normalised to the oriented image: x, w across, y, h down.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type Orientation = 'landscape' | 'portrait';

/** A crop state as the page stores it per image. */
export interface CropState {
  rect: Rect;
  aspect: string;
  orientation: Orientation;
  rot90: number;
  flipH: boolean;
  flipV: boolean;
  angle: number;
}

export const MIN_SIZE = 0.05;
export const HANDLE_TOLERANCE = 12;
export const VIEW_MARGIN = 60;
export const MAX_RENDER_EDGE = 5000;
export const STRAIGHTEN_LIMIT = 45;
const FIT_STEPS = 24;

/** The edit keys whose change re-renders the crop view (curves, grading and the mixer do not). */
export const CROP_RENDER_KEYS = [
  'mode',
  'stock',
  'exposure',
  'temp',
  'tint',
  'contrast',
  'highlights',
  'shadows',
  'whites',
  'blacks',
  'texture',
  'vibrance',
  'saturation',
  'base_override'
] as const;

export interface AspectPreset {
  id: string;
  /** Catalog key of the label. */
  label: MessageKey;
  /** Width over height; null: the image's own. */
  ratio: number | null;
  /** Catalog key of the option group; null for "Original". */
  group: MessageKey | null;
}

export const ASPECT_PRESETS: readonly AspectPreset[] = [
  { id: 'original', label: 'crop.aspect.original', ratio: null, group: null },
  { id: '36:24', label: 'crop.aspect.36x24', ratio: 36 / 24, group: 'crop.aspectGroup.135' },
  { id: '6:4.5', label: 'crop.aspect.6x4_5', ratio: 6 / 4.5, group: 'crop.aspectGroup.120' },
  { id: '6:6', label: 'crop.aspect.6x6', ratio: 1, group: 'crop.aspectGroup.120' },
  { id: '6:7', label: 'crop.aspect.6x7', ratio: 6 / 7, group: 'crop.aspectGroup.120' },
  { id: '6:8', label: 'crop.aspect.6x8', ratio: 6 / 8, group: 'crop.aspectGroup.120' },
  { id: '6:9', label: 'crop.aspect.6x9', ratio: 6 / 9, group: 'crop.aspectGroup.120' },
  { id: '4:5', label: 'crop.aspect.4x5', ratio: 4 / 5, group: 'crop.aspectGroup.large' },
  { id: '5:7', label: 'crop.aspect.5x7', ratio: 5 / 7, group: 'crop.aspectGroup.large' },
  { id: '8:10', label: 'crop.aspect.8x10', ratio: 8 / 10, group: 'crop.aspectGroup.large' },
  { id: '1:1', label: 'crop.aspect.1x1', ratio: 1, group: 'crop.aspectGroup.screen' },
  { id: '16:9', label: 'crop.aspect.16x9', ratio: 16 / 9, group: 'crop.aspectGroup.screen' },
  { id: '16:10', label: 'crop.aspect.16x10', ratio: 16 / 10, group: 'crop.aspectGroup.screen' },
  { id: '8.5:11', label: 'crop.aspect.8_5x11', ratio: 8.5 / 11, group: 'crop.aspectGroup.screen' }
];

/** Consecutive presets of one group, in table order ("Original" alone, group null). */
export function presetGroups(): { group: MessageKey | null; presets: AspectPreset[] }[] {
  const out: { group: MessageKey | null; presets: AspectPreset[] }[] = [];
  for (const p of ASPECT_PRESETS) {
    const last = out[out.length - 1];
    if (last && last.group === p.group) last.presets.push(p);
    else out.push({ group: p.group, presets: [p] });
  }
  return out;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/**
 * The ratio (width : height) of a preset for an image of aspect `imageAspect`
 * (oriented width / height) in an orientation: landscape takes the long side
 * across. "original" and ids without a ratio use the image's own.
 */
export function presetRatio(id: string, imageAspect: number, orientation: Orientation): number {
  const preset = ASPECT_PRESETS.find((p) => p.id === id);
  const r = preset && preset.ratio !== null ? preset.ratio : imageAspect;
  return orientation === 'landscape' ? Math.max(r, 1 / r) : Math.min(r, 1 / r);
}

/** The preset ratio in normalised units (normalised width / normalised height). */
export function lockRatio(id: string, imageAspect: number, orientation: Orientation): number {
  return presetRatio(id, imageAspect, orientation) / imageAspect;
}

/** Positive size, sizes within 0.05..1, the rectangle inside the image. */
export function normalise(r: Rect): Rect {
  let { x, y, w, h } = r;
  if (w < 0) {
    x += w;
    w = -w;
  }
  if (h < 0) {
    y += h;
    h = -h;
  }
  w = clamp(w, MIN_SIZE, 1);
  h = clamp(h, MIN_SIZE, 1);
  return { x: clamp(x, 0, 1 - w), y: clamp(y, 0, 1 - h), w, h };
}

/** The rectangle refitted to a normalised ratio about its own centre. */
export function fitToRatio(r: Rect, ratio: number): Rect {
  const cx = r.x + r.w / 2;
  const cy = r.y + r.h / 2;
  let w = Math.min(r.w, 1);
  let h = w / ratio;
  if (h > 1) {
    h = 1;
    w = ratio;
  }
  if (w > 1) {
    w = 1;
    h = 1 / ratio;
  }
  return normalise({ x: cx - w / 2, y: cy - h / 2, w, h });
}

export type Handle = 'nw' | 'ne' | 'sw' | 'se' | 'n' | 's' | 'w' | 'e' | 'move';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The handle under a pointer (screen pixels) for a frame on screen, or null outside. */
export function hitHandle(px: number, py: number, f: Box, tol = HANDLE_TOLERANCE): Handle | null {
  const right = f.left + f.width;
  const bottom = f.top + f.height;
  const nearL = Math.abs(px - f.left) <= tol;
  const nearR = Math.abs(px - right) <= tol;
  const nearT = Math.abs(py - f.top) <= tol;
  const nearB = Math.abs(py - bottom) <= tol;
  if (nearL && nearT) return 'nw';
  if (nearR && nearT) return 'ne';
  if (nearL && nearB) return 'sw';
  if (nearR && nearB) return 'se';
  const cx = f.left + f.width / 2;
  const cy = f.top + f.height / 2;
  const inX = px >= f.left - tol && px <= right + tol;
  const inY = py >= f.top - tol && py <= bottom + tol;
  if (Math.abs(px - cx) <= tol && inX) {
    if (nearT) return 'n';
    if (nearB) return 's';
  }
  if (Math.abs(py - cy) <= tol && inY) {
    if (nearL) return 'w';
    if (nearR) return 'e';
  }
  if (px > f.left && px < right && py > f.top && py < bottom) return 'move';
  return null;
}

export const HANDLE_CURSORS: Record<Handle, string> = {
  move: 'move',
  n: 'ns-resize',
  s: 'ns-resize',
  e: 'ew-resize',
  w: 'ew-resize',
  nw: 'nwse-resize',
  se: 'nwse-resize',
  ne: 'nesw-resize',
  sw: 'nesw-resize'
};

/**
 * The rectangle after dragging a handle by (dx, dy) (normalised) from `start`,
 * with an optional locked normalised ratio.
 */
export function resizeRect(handle: Handle, start: Rect, dx: number, dy: number, ratio?: number | null): Rect {
  if (handle === 'move') {
    const w = Math.min(start.w, 1);
    const h = Math.min(start.h, 1);
    return { x: clamp(start.x + dx, 0, 1 - w), y: clamp(start.y + dy, 0, 1 - h), w, h };
  }
  const E = handle === 'e' || handle === 'ne' || handle === 'se';
  const W = handle === 'w' || handle === 'nw' || handle === 'sw';
  const S = handle === 's' || handle === 'se' || handle === 'sw';
  const N = handle === 'n' || handle === 'ne' || handle === 'nw';
  const { x, y, w, h } = start;
  if (!ratio) {
    let r = { ...start };
    if (E) r.w += dx;
    if (W) {
      r.x += dx;
      r.w -= dx;
    }
    if (S) r.h += dy;
    if (N) {
      r.y += dy;
      r.h -= dy;
    }
    r = normalise(r);
    return r;
  }
  const cx = x + w / 2;
  const cy = y + h / 2;
  const corner = (E || W) && (N || S);
  const cw = E ? w + dx : w - dx;
  const ch = (S ? h + dy : h - dy) * ratio;
  let candidate: number;
  if (corner) candidate = Math.abs(ch - w) > Math.abs(cw - w) ? ch : cw;
  else if (E || W) candidate = cw;
  else candidate = ch;
  const byAnchor = E ? 1 - x : W ? x + w : 2 * Math.min(cx, 1 - cx);
  const byHeight = (S ? 1 - y : N ? y + h : 2 * Math.min(cy, 1 - cy)) * ratio;
  const minimum = Math.max(MIN_SIZE, MIN_SIZE * ratio);
  let nw = Math.min(Math.max(candidate, minimum), byAnchor, byHeight);
  if (nw < minimum) nw = minimum;
  const nh = nw / ratio;
  let nx = E ? x : W ? x + w - nw : cx - nw / 2;
  let ny = S ? y : N ? y + h - nh : cy - nh / 2;
  nx = clamp(nx, 0, 1 - nw);
  ny = clamp(ny, 0, 1 - nh);
  return { x: nx, y: ny, w: nw, h: nh };
}

/**
 * The straightening fit: the largest scale (at most 1) of the rectangle about
 * its centre whose corners stay inside the image turned by `angle` degrees.
 * Only ever shrinks; no change below 1e-4 degrees.
 */
export function straightenFit(r: Rect, angle: number, W: number, H: number): Rect {
  if (Math.abs(angle) < 1e-4 || W <= 0 || H <= 0) return r;
  const a = (angle * Math.PI) / 180;
  const c = Math.cos(a);
  const s = Math.sin(a);
  const cx = r.x + r.w / 2;
  const cy = r.y + r.h / 2;
  const inside = (k: number) => {
    for (const [ux, uy] of [
      [-1, -1],
      [1, -1],
      [-1, 1],
      [1, 1]
    ]) {
      const px = (cx + (ux * r.w * k) / 2) * W;
      const py = (cy + (uy * r.h * k) / 2) * H;
      const xr = c * (px - W / 2) + s * (py - H / 2) + W / 2;
      const yr = -s * (px - W / 2) + c * (py - H / 2) + H / 2;
      if (xr < 0 || xr > W || yr < 0 || yr > H) return false;
    }
    return true;
  };
  if (inside(1)) return r;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < FIT_STEPS; i++) {
    const mid = (lo + hi) / 2;
    if (inside(mid)) lo = mid;
    else hi = mid;
  }
  const w = r.w * lo;
  const h = r.h * lo;
  return { x: cx - w / 2, y: cy - h / 2, w, h };
}

// Turns and flips are exact on the rectangle's own numbers: tiny float
// residues (1 - (1 - a - b) - b) are cleaned so that four turns restore it.
const tidy = (v: number) => (v === 0 ? 0 : Number(v.toPrecision(12)));
const tidyRect = (r: Rect): Rect => ({ x: tidy(r.x), y: tidy(r.y), w: tidy(r.w), h: tidy(r.h) });

export interface Orientable {
  rect: Rect;
  rot90: number;
  flipH: boolean;
  flipV: boolean;
  angle: number;
}

/** A quarter turn clockwise (+1) or counter-clockwise (-1) of the image and its rectangle. */
export function rotateQuarter<T extends Orientable>(s: T, dir: 1 | -1): T {
  const r = s.rect;
  const rect = dir === 1 ? { x: 1 - r.y - r.h, y: r.x, w: r.h, h: r.w } : { x: r.y, y: 1 - r.x - r.w, w: r.h, h: r.w };
  return { ...s, rect: tidyRect(rect), rot90: (s.rot90 + (dir === 1 ? 1 : 3)) % 4 };
}

/** A horizontal or vertical flip: the rectangle mirrored, turns reversed, angle negated. */
export function flip<T extends Orientable>(s: T, axis: 'h' | 'v'): T {
  const r = s.rect;
  const rect = axis === 'h' ? { ...r, x: 1 - r.x - r.w } : { ...r, y: 1 - r.y - r.h };
  return {
    ...s,
    rect: tidyRect(rect),
    rot90: (4 - s.rot90) % 4,
    flipH: axis === 'h' ? !s.flipH : s.flipH,
    flipV: axis === 'v' ? !s.flipV : s.flipV,
    angle: s.angle === 0 ? 0 : -s.angle
  };
}

/** The straightening angle kept within +-45 degrees. */
export function clampAngle(a: number): number {
  return clamp(a, -STRAIGHTEN_LIMIT, STRAIGHTEN_LIMIT);
}

/** Orientation by an image's size: landscape when it is at least as wide as high. */
export function orientationOf(width: number, height: number): Orientation {
  return width >= height ? 'landscape' : 'portrait';
}

/** The crop state of an image without one (the crop tool's defaults). */
export function defaultCrop(width: number, height: number): CropState {
  return {
    rect: { x: 0, y: 0, w: 1, h: 1 },
    aspect: 'original',
    orientation: orientationOf(width, height),
    rot90: 0,
    flipH: false,
    flipV: false,
    angle: 0
  };
}

/** Reads a stored crop state (any JSON) into a complete one, or null. */
export function readCrop(v: unknown): CropState | null {
  if (v === null || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const r = (o.rect ?? {}) as Record<string, unknown>;
  const num = (x: unknown, d: number) => (typeof x === 'number' && Number.isFinite(x) ? x : d);
  return {
    rect: { x: num(r.x, 0), y: num(r.y, 0), w: num(r.w, 1), h: num(r.h, 1) },
    aspect: typeof o.aspect === 'string' ? o.aspect : 'original',
    orientation: o.orientation === 'portrait' ? 'portrait' : 'landscape',
    rot90: ((Math.round(num(o.rot90, 0)) % 4) + 4) % 4,
    flipH: o.flipH === true,
    flipV: o.flipV === true,
    angle: num(o.angle, 0)
  };
}

/** An image box: a picture of w x h pixels scaled to fit a view less its margin, centred. */
export function fitBox(viewW: number, viewH: number, imgW: number, imgH: number, margin = VIEW_MARGIN): Box & { scale: number } {
  const aw = Math.max(1, viewW - 2 * margin);
  const ah = Math.max(1, viewH - 2 * margin);
  const scale = imgW > 0 && imgH > 0 && viewW > 0 && viewH > 0 ? Math.min(aw / imgW, ah / imgH) : 0;
  const width = imgW * scale;
  const height = imgH * scale;
  return { left: (viewW - width) / 2, top: (viewH - height) / 2, width, height, scale };
}
