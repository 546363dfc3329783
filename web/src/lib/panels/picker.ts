// Geometry of the film-base picker: the sample rectangle under a click, the
// loupe's place beside the pointer, and the sample size under the wheel.

export const PICKER_MAX_EDGE = 2400;
export const SAMPLE_DEFAULT = 0.004;
export const SAMPLE_MIN = 0.001;
export const SAMPLE_MAX = 0.02;
export const WHEEL_FACTOR = 1.12;
export const LOUPE_SIZE = 184;
/** Fraction of the image width the loupe shows across. */
export const LOUPE_SPAN = 0.02;
export const LOUPE_OFFSET = 22;
/** Width of the negative at loupe scale, pixels. */
export const LOUPE_SCALE = LOUPE_SIZE / LOUPE_SPAN;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/**
 * The rectangle [x, y, w, h] (normalised to the unoriented image) sampled for
 * a click at (nx, ny): a square of `s` of the image width, in pixels, centred
 * on the click and shortened to end inside the image.
 */
export function sampleRect(nx: number, ny: number, s: number, imgW: number, imgH: number): [number, number, number, number] {
  const w = s;
  const h = imgH ? (s * imgW) / imgH : s;
  const x0 = clamp(nx - w / 2, 0, 1);
  const y0 = clamp(ny - h / 2, 0, 1);
  return [x0, y0, Math.min(w, 1 - x0), Math.min(h, 1 - y0)];
}

/** Top-left of the loupe for a pointer at (px, py) in a view `viewW` wide. */
export function loupePosition(px: number, py: number, viewW: number): { left: number; top: number } {
  const left = px + LOUPE_OFFSET + LOUPE_SIZE <= viewW ? px + LOUPE_OFFSET : px - LOUPE_OFFSET - LOUPE_SIZE;
  const above = py - LOUPE_OFFSET - LOUPE_SIZE;
  return { left, top: above >= 0 ? above : py + LOUPE_OFFSET };
}

/** The sample size after one wheel notch (negative delta: larger). */
export function wheelSample(s: number, deltaY: number): number {
  return clamp(deltaY < 0 ? s * WHEEL_FACTOR : s / WHEEL_FACTOR, SAMPLE_MIN, SAMPLE_MAX);
}

/** The sample size during a pinch that started at `s0`. */
export function pinchSample(s0: number, scale: number): number {
  return clamp(s0 * scale, SAMPLE_MIN, SAMPLE_MAX);
}

/** Output size of the negative's render: at most 2400 on the long edge, never enlarged. */
export function pickerRenderSize(imgW: number, imgH: number): { out_w: number; out_h: number } {
  const k = Math.min(1, PICKER_MAX_EDGE / Math.max(imgW, imgH));
  return { out_w: Math.max(1, Math.round(imgW * k)), out_h: Math.max(1, Math.round(imgH * k)) };
}
