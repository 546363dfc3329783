// The viewport's view maths: fit, zoom limits, the deep-zoom window and the
// canvas's backing size. Pure functions, so that the component stays a thin
// layer of state and events.

export const MARGIN = 60;
export const MAX_ZOOM = 2;
export const WHEEL_K = 0.0015;
export const CANVAS_LIMIT = 4096;
export const NATIVE_LIMIT = 5000;
export const HIRES_EDGE = 2560;
export const HIRES_DROP = 2304;

export function fitZoom(cw: number, ch: number, imgW: number, imgH: number): number {
  if (!(cw > 0 && ch > 0 && imgW > 0 && imgH > 0)) return 0;
  return Math.min(Math.max(1, cw - 2 * MARGIN) / imgW, Math.max(1, ch - 2 * MARGIN) / imgH);
}

/** The zoom after a wheel step: within fit..max(200 %, fit). */
export function wheelZoom(zoom: number, fit: number, deltaY: number): number {
  return Math.min(Math.max(MAX_ZOOM, fit), Math.max(fit, zoom * Math.exp(-deltaY * WHEEL_K)));
}

/** Holds a centre coordinate so that the image covers the available extent. */
export function clampCentre(c: number, img: number, zoom: number, avail: number): number {
  if (img * zoom <= avail) return img / 2;
  const a = avail / 2 / zoom;
  return Math.min(Math.max(c, a), img - a);
}

export interface DeepWindow {
  ox: number;
  oy: number;
  vw: number;
  vh: number;
  left: number;
  top: number;
  cssW: number;
  cssH: number;
  off: [number, number];
  scale: [number, number];
  outW: number;
  outH: number;
}

/** Scales a backing size down uniformly to a long edge of at most `limit`. */
export function limitBacking(w: number, h: number, limit = CANVAS_LIMIT): [number, number] {
  const k = Math.min(1, limit / Math.max(w, h, 1e-9));
  return [Math.max(1, Math.round(w * k)), Math.max(1, Math.round(h * k))];
}

/** The visible part of the image and the canvas that covers it at device pixels. */
export function deepWindow(
  cw: number,
  ch: number,
  imgW: number,
  imgH: number,
  zoom: number,
  cx: number,
  cy: number,
  dpr: number
): DeepWindow {
  const vw = Math.min(cw / zoom, imgW);
  const vh = Math.min(ch / zoom, imgH);
  const ox = Math.min(Math.max(cx - vw / 2, 0), Math.max(0, imgW - vw));
  const oy = Math.min(Math.max(cy - vh / 2, 0), Math.max(0, imgH - vh));
  const cssW = vw * zoom;
  const cssH = vh * zoom;
  const [outW, outH] = limitBacking(cssW * dpr, cssH * dpr);
  return {
    ox,
    oy,
    vw,
    vh,
    left: cw / 2 + (ox - cx) * zoom,
    top: ch / 2 + (oy - cy) * zoom,
    cssW,
    cssH,
    off: [ox / imgW, oy / imgH],
    scale: [vw / imgW, vh / imgH],
    outW,
    outH
  };
}

/** Pointer (CSS pixels in the canvas's client box) to a canvas pixel, y counted from the bottom. */
export function canvasPixel(
  px: number,
  py: number,
  clientW: number,
  clientH: number,
  width: number,
  height: number
): [number, number] | null {
  if (px < 0 || py < 0 || px > clientW || py > clientH || clientW <= 0 || clientH <= 0) return null;
  const x = Math.min(width - 1, Math.max(0, Math.round((px * width) / clientW)));
  const y = Math.min(height - 1, Math.max(0, height - 1 - Math.round((py * height) / clientH)));
  return [x, y];
}

/** Whether a higher-resolution source is wanted, with the hysteresis of 2560 / 2304 px. */
export function hiresWanted(wanted: boolean, zoom: number, imgW: number, imgH: number, dpr: number): boolean {
  const edge = Math.max(imgW, imgH);
  if (edge <= HIRES_EDGE) return false;
  const need = zoom * edge * dpr;
  if (need > HIRES_EDGE) return true;
  if (need < HIRES_DROP) return false;
  return wanted;
}

/** The zoom label: "Fit" within 1e-6 of the fit, else the rounded percentage. */
export function zoomLabel(zoom: number, fit: number): { fit: true } | { fit: false; percent: number } {
  return Math.abs(zoom - fit) <= 1e-6 ? { fit: true } : { fit: false, percent: Math.round(zoom * 100) };
}

/** The native-path render: scale and output size for the displayed image. */
export function nativeView(imgW: number, imgH: number, zoom: number): { outW: number; outH: number } {
  const s = Math.min(zoom, NATIVE_LIMIT / Math.max(imgW, imgH));
  return { outW: Math.max(1, Math.round(imgW * s)), outH: Math.max(1, Math.round(imgH * s)) };
}

/** Lower median of each channel over an RGBA region. */
export function regionMedian(data: Uint8Array, n: number): [number, number, number] {
  const out: [number, number, number] = [0, 0, 0];
  for (let c = 0; c < 3; c++) {
    const vals: number[] = [];
    for (let i = 0; i < n; i++) vals.push(data[i * 4 + c]);
    vals.sort((a, b) => a - b);
    out[c] = vals[Math.floor((vals.length - 1) / 2)] ?? 0;
  }
  return out;
}

/** Where the picture sits in the viewport, CSS pixels. */
export interface Box {
  left: number;
  top: number;
  w: number;
  h: number;
}

/** A point 0..1 of the picture's width and height. */
export interface PicturePoint {
  x: number;
  y: number;
}

/** A spot the eraser shows: a stroke at the mean of its points, or a detected spot. */
export interface SpotMark {
  kind: 'stroke' | 'auto';
  index: number;
  x: number;
  y: number;
}

/** The spots to show: each non-empty stroke at the mean of its points, then every detected spot. */
export function spotMarks(strokes: { points: PicturePoint[] }[], autoSpots: PicturePoint[]): SpotMark[] {
  const out: SpotMark[] = [];
  strokes.forEach((s, index) => {
    if (s.points.length === 0) return;
    const x = s.points.reduce((a, p) => a + p.x, 0) / s.points.length;
    const y = s.points.reduce((a, p) => a + p.y, 0) / s.points.length;
    out.push({ kind: 'stroke', index, x, y });
  });
  autoSpots.forEach((p, index) => out.push({ kind: 'auto', index, x: p.x, y: p.y }));
  return out;
}

/** Spots within this many CSS pixels of the pointer can be hit. */
export const SPOT_HIT = 13;

/** The spot nearest a viewport point within SPOT_HIT px; on a tie the last listed (drawn on top). */
export function spotAt(spots: SpotMark[], box: Box, px: number, py: number): SpotMark | null {
  let best: SpotMark | null = null;
  let bestD = SPOT_HIT;
  for (const s of spots) {
    const d = Math.hypot(box.left + s.x * box.w - px, box.top + s.y * box.h - py);
    if (d <= bestD) {
      bestD = d;
      best = s;
    }
  }
  return best;
}

/** An SVG path through picture points, in viewport pixels to a tenth. */
export function strokePath(points: PicturePoint[], box: Box): string {
  return points
    .map((p, i) => `${i ? 'L' : 'M'}${(box.left + p.x * box.w).toFixed(1)} ${(box.top + p.y * box.h).toFixed(1)}`)
    .join(' ');
}

/** The box between a marquee's two corners, whichever way it was drawn. */
export function marqueeBox(m: { x0: number; y0: number; x1: number; y1: number }): Box {
  return { left: Math.min(m.x0, m.x1), top: Math.min(m.y0, m.y1), w: Math.abs(m.x1 - m.x0), h: Math.abs(m.y1 - m.y0) };
}

/** The zoom that fits a marquee of rw x rh image pixels into the available extent, within fit..max(200 %, fit). */
export function marqueeZoom(rw: number, rh: number, availW: number, availH: number, fit: number): number {
  return Math.min(Math.max(MAX_ZOOM, fit), Math.max(fit, Math.min(availW / rw, availH / rh)));
}

/** The eraser's radius after a wheel step, 0.005..0.2 of the picture width. */
export function wheelBrush(r: number, deltaY: number): number {
  return Math.min(0.2, Math.max(0.005, r * Math.exp(-deltaY * WHEEL_K)));
}

/** The picker ring's diameter in CSS pixels: as set, or 4 % of the picture's shorter side, at least 12 px. */
export function ringDiameter(set: number, boxW: number, boxH: number): number {
  return set || Math.max(12, 0.04 * Math.min(boxW, boxH));
}

/** A ring diameter held within 12 px .. max(40 px, 40 % of the picture's shorter side). */
export function clampRing(d: number, boxW: number, boxH: number): number {
  return Math.min(Math.max(40, 0.4 * Math.min(boxW, boxH)), Math.max(12, d));
}

/** What the pointer does over the viewport, in order of precedence. */
export interface PointerMode {
  pointPick: boolean;
  eraser: boolean;
  marquee: boolean;
  overSpot: boolean;
  dragging: boolean;
  zoomed: boolean;
}

/** The cursor for a pointer mode: the eraser hides it for its own brush outline. */
export function cursorFor(m: PointerMode): string {
  if (m.pointPick || (m.eraser && m.marquee)) return 'crosshair';
  if (m.eraser) return m.overSpot ? 'pointer' : 'none';
  if (m.dragging) return 'grabbing';
  return m.zoomed ? 'grab' : 'zoom-in';
}
