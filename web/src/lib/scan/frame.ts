// The quick edits of a scanned frame, as pure functions: the changes the card
// offers, equality as the save loop needs it, the quick look and its preview
// tables, the card's crop box, and the crop state a frame hands to the full
// editor. Every change returns a new record; none changes its argument.
import type { FrameEdits, ScanResult } from '$lib/client/types';

/** [x, y, w, h], normalised 0..1 to the turned and mirrored frame. */
export type Crop = [number, number, number, number];
export type LookKey = 'light' | 'warmth' | 'contrast';
export type Look = Record<LookKey, number>;
export type Change = (edits: FrameEdits) => FrameEdits;

export const LOOK_KEYS: readonly LookKey[] = ['light', 'warmth', 'contrast'];
/** The view edits of a preview drawn as it was developed. */
export const IDENTITY_VIEW: FrameEdits = Object.freeze({ rot90: 0, flip_h: false, crop: null }) as FrameEdits;
/** The narrowest and lowest the crop box gets, as a share of the picture. */
export const MIN_CROP = 0.05;

const mod4 = (n: number) => (((Math.round(n) % 4) + 4) % 4);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const lookValue = (v: unknown) => {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : 0;
  return Math.round(clamp(n, -100, 100));
};

/** "<roll>#<frame>": the key of a frame in `pending` and `latest`. */
export function frameKey(record: Pick<ScanResult, 'roll' | 'frame'>): string {
  return `${record.roll}#${record.frame}`;
}

// --- changes -----------------------------------------------------------------

export const rotateRight: Change = (e) => ({
  ...e,
  rot90: mod4((e.rot90 ?? 0) + 1),
  crop: e.crop ? [1 - e.crop[1] - e.crop[3], e.crop[0], e.crop[3], e.crop[2]] : (e.crop ?? null)
});

export const rotateLeft: Change = (e) => ({
  ...e,
  rot90: mod4((e.rot90 ?? 0) + 3),
  crop: e.crop ? [e.crop[1], 1 - e.crop[0] - e.crop[2], e.crop[3], e.crop[2]] : (e.crop ?? null)
});

/** Mirror left to right; at an odd quarter turn the turn goes half round too. */
export const flip: Change = (e) => {
  const r = mod4(e.rot90 ?? 0);
  return {
    ...e,
    flip_h: !e.flip_h,
    rot90: r % 2 === 1 ? mod4(r + 2) : r,
    crop: e.crop ? [1 - e.crop[0] - e.crop[2], e.crop[1], e.crop[2], e.crop[3]] : (e.crop ?? null)
  };
};

/** Crop to `r`, given inside the current crop (the whole picture when none). */
export function cropTo(r: Crop): Change {
  return (e) => {
    const [cx, cy, cw, ch] = e.crop ?? [0, 0, 1, 1];
    return { ...e, crop: [cx + r[0] * cw, cy + r[1] * ch, r[2] * cw, r[3] * ch] };
  };
}

export const undoCrop: Change = (e) => ({ ...e, crop: null });

/** Whether the frame shows as black-and-white: the edits' film choice, else how it was developed. */
export function isBw(edits: FrameEdits, developedBw: boolean): boolean {
  if (edits.film === 'bw') return true;
  if (edits.film === 'color') return false;
  return developedBw;
}

/** Black & white: the other film kind than the frame shows now. */
export function toggleBw(developedBw: boolean): Change {
  return (e) => ({ ...e, film: isBw(e, developedBw) ? 'color' : 'bw' });
}

export const toggleDust: Change = (e) => ({ ...e, dust: !e.dust });

/** One look key to a value: clamped and rounded; 0 removes the key. */
export function setLook(key: LookKey, value: number): Change {
  return (e) => {
    const out: FrameEdits = { ...e };
    const v = lookValue(value);
    if (v === 0) delete out[key];
    else out[key] = v;
    return out;
  };
}

export const resetLook: Change = (e) => {
  const out: FrameEdits = { ...e };
  for (const k of LOOK_KEYS) delete out[k];
  return out;
};

// --- equality and the look -----------------------------------------------------

function cropsEqual(a: Crop | null | undefined, b: Crop | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  if (a === b) return true;
  return a.every((v, i) => Math.abs(v - b[i]) <= 1e-6);
}

/** Whether two edit records develop the same photo. */
export function editsEqual(a: FrameEdits, b: FrameEdits): boolean {
  return (
    mod4(a.rot90 ?? 0) === mod4(b.rot90 ?? 0) &&
    !!a.flip_h === !!b.flip_h &&
    cropsEqual(a.crop, b.crop) &&
    (a.film ?? null) === (b.film ?? null) &&
    !!a.dust === !!b.dust &&
    LOOK_KEYS.every((k) => lookValue(a[k]) === lookValue(b[k]))
  );
}

export function quickLook(e: FrameEdits): Look {
  return { light: lookValue(e.light), warmth: lookValue(e.warmth), contrast: lookValue(e.contrast) };
}

export function lookIsZero(l: Look): boolean {
  return l.light === 0 && l.warmth === 0 && l.contrast === 0;
}

/** The look of `to` less the look of `from`, key by key. */
export function lookDiff(from: FrameEdits, to: FrameEdits): Look {
  const a = quickLook(from);
  const b = quickLook(to);
  return { light: b.light - a.light, warmth: b.warmth - a.warmth, contrast: b.contrast - a.contrast };
}

/**
 * The three 256-entry byte tables (r, g, b) that approximate a look on an
 * 8-bit sRGB preview, or null for a zero look.
 */
export function lookTables(look: Look): [Uint8Array, Uint8Array, Uint8Array] | null {
  if (lookIsZero(look)) return null;
  const n = look.warmth / 100;
  const gains = [Math.pow(1.13, n), 1, Math.pow(0.8, n)];
  const p = 1 + (look.contrast / 100) * 0.45;
  return gains.map((o) => {
    const table = new Uint8Array(256);
    const s = Math.pow(2, (look.light / 100) * 1.25) * o;
    for (let i = 0; i < 256; i++) {
      const lin = Math.pow(i / 255, 2.2);
      const v = s > 1 ? (lin * s) / (1 + lin * (s - 1)) : lin * s;
      const out = clamp(0.5 + (Math.pow(clamp(v, 0, 1), 1 / 2.2) - 0.5) * p, 0, 1);
      table[i] = Math.round(out * 255);
    }
    return table;
  }) as [Uint8Array, Uint8Array, Uint8Array];
}

// --- the card's crop box -----------------------------------------------------------

export type Handle = 'move' | 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';

/** The crop box after a drag of `handle` by (dx, dy), from the rectangle at the drag's start. */
export function dragRect(handle: Handle, start: Crop, dx: number, dy: number): Crop {
  const [x, y, w, h] = start;
  if (handle === 'move') {
    return [x + clamp(dx, -x, 1 - (x + w)), y + clamp(dy, -y, 1 - (y + h)), w, h];
  }
  let x0 = x;
  let y0 = y;
  let x1 = x + w;
  let y1 = y + h;
  if (handle.includes('w')) x0 = clamp(x0 + dx, 0, x1 - MIN_CROP);
  if (handle.includes('e')) x1 = clamp(x1 + dx, x0 + MIN_CROP, 1);
  if (handle.includes('n')) y0 = clamp(y0 + dy, 0, y1 - MIN_CROP);
  if (handle.includes('s')) y1 = clamp(y1 + dy, y0 + MIN_CROP, 1);
  return [x0, y0, x1 - x0, y1 - y0];
}

/** A crop box that leaves the whole picture (within 0.002 of each edge): applying it changes nothing. */
export function isWholePicture([x, y, w, h]: Crop): boolean {
  return x < 0.002 && y < 0.002 && x + w > 0.998 && y + h > 0.998;
}

// --- the crop state of the full editor -----------------------------------------------

export interface CropState {
  rect: { x: number; y: number; w: number; h: number };
  aspect: string;
  orientation: 'landscape' | 'portrait';
  rot90: number;
  flipH: boolean;
  flipV: boolean;
  angle: number;
  [key: string]: unknown;
}

/**
 * The crop state of the frame's scan that gives the frame's photo: the
 * automatic film-frame crop, carried through the mirror and the turns, with
 * the frame's own crop placed inside it.
 */
export function cropStateFromFrame(
  record: Pick<ScanResult, 'auto_crop' | 'edits' | 'width' | 'height'>
): CropState {
  let [ax, ay, aw, ah] = record.auto_crop ?? [0, 0, 1, 1];
  const e = record.edits;
  if (e.flip_h) ax = 1 - ax - aw;
  const turns = mod4(e.rot90 ?? 0);
  for (let i = 0; i < turns; i++) [ax, ay, aw, ah] = [1 - ay - ah, ax, ah, aw];
  const [cx, cy, cw, ch] = e.crop ?? [0, 0, 1, 1];
  return {
    rect: { x: ax + cx * aw, y: ay + cy * ah, w: cw * aw, h: ch * ah },
    aspect: 'custom',
    orientation: record.width >= record.height ? 'landscape' : 'portrait',
    rot90: turns,
    flipH: !!e.flip_h,
    flipV: false,
    angle: 0
  };
}

// --- keys ---------------------------------------------------------------------------

const INTERACTIVE_TAGS = new Set(['BUTTON', 'A', 'INPUT', 'SELECT', 'TEXTAREA', 'SUMMARY']);
const INTERACTIVE_ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'switch', 'menuitem', 'tab', 'option']);

/** Whether Enter or Space on this target belongs to a control rather than to the screen. */
export function isInteractive(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  if (INTERACTIVE_TAGS.has(el.tagName.toUpperCase())) return true;
  if (el.isContentEditable) return true;
  const role = el.getAttribute?.('role');
  return role !== null && role !== undefined && INTERACTIVE_ROLES.has(role);
}

/** Whether a key event was typed into a text field. */
export function typedIntoField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  const tag = el.tagName.toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA';
}

/**
 * What the card draws itself over the developed preview: the view edits and
 * the look change still to reach, or null when the record's preview already
 * shows the frame (no pending change, or one that changes neither view nor look).
 */
export function localPreview(
  record: ScanResult,
  target: FrameEdits | undefined,
  view: FrameEdits | undefined
): { view: FrameEdits; look: Look | null } | null {
  const d = target ? lookDiff(record.edits, target) : null;
  if (!target || !view || (editsEqual(view, IDENTITY_VIEW) && (!d || lookIsZero(d)))) return null;
  return { view, look: d && !lookIsZero(d) ? d : null };
}

/**
 * The film kind the card's switch changes to, and whether the page can draw
 * it: colour cannot be brought back to a frame developed as black-and-white.
 */
export function filmSwitch(bw: boolean, viewFilm: FrameEdits['film'] | undefined, developedBw: boolean): {
  film: 'bw' | 'color';
  drawable: boolean;
} {
  const film = bw ? 'color' : 'bw';
  return { film, drawable: film === 'bw' || viewFilm === 'bw' || !developedBw };
}

/** A box in CSS pixels of the card. */
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a picture of natural size `nw` × `nh` lies inside an element shown
 * with `object-fit: contain` at `el` (its offset box): the box less the
 * letterbox. Null while either has no size.
 */
export function containedPicture(el: Box, nw: number, nh: number): Box | null {
  const w = nw || el.width;
  const h = nh || el.height;
  if (el.width === 0 || el.height === 0 || w === 0 || h === 0) return null;
  const k = Math.min(el.width / w, el.height / h);
  const width = w * k;
  const height = h * k;
  return { left: el.left + (el.width - width) / 2, top: el.top + (el.height - height) / 2, width, height };
}

/** The crop box over the picture, in CSS pixels of the card. */
export function cropBox([x, y, w, h]: Crop, picture: Box): Box {
  return { left: picture.left + x * picture.width, top: picture.top + y * picture.height, width: w * picture.width, height: h * picture.height };
}

/** The catalog key and values of the card's dust caption, or null for none. */
export function dustCaption(
  record: ScanResult,
  current: FrameEdits | null,
  pendingChange: boolean
): { key: 'scan.dustNone' | 'scan.dustOne' | 'scan.dustSpots'; values?: { n: number } } | null {
  if (!current?.dust || pendingChange || record.advanced) return null;
  if (record.dust_spots === 0) return { key: 'scan.dustNone' };
  if (record.dust_spots === 1) return { key: 'scan.dustOne' };
  return { key: 'scan.dustSpots', values: { n: record.dust_spots } };
}

/** True when the frame is turned or mirrored, which the next frames carry over. */
export function carriesOver(current: FrameEdits | null): boolean {
  return !!current && ((current.rot90 ?? 0) % 4 !== 0 || current.flip_h);
}
