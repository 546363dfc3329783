// The contact sheet's geometry and drawing: strips of six frames on a film
// edge band (perforations, frame numbers, bar code, edge marking) or framed
// proof prints, as one long strip image or as paper pages. Everything here
// works on numbers and a 2D canvas context; nothing calls the native side.

export const FRAMES_PER_STRIP = 6;
export const TILE_W = 260;
export const NUMBER_ROW = 26;
export const INFO_ROW = 26;
export const EDGE_COPIES = 3;
export const TILE_GAP = 7;
export const STRIP_MARGIN = 6;
export const STRIP_GAP = 16;
export const OUTER_MARGIN = 24;
export const PROOF_INSET = 3;
export const PROOF_CAPTION = 20;
export const DEFAULT_ASPECT = 3 / 2;
export const STRIP_W = FRAMES_PER_STRIP * TILE_W + (FRAMES_PER_STRIP - 1) * TILE_GAP + 2 * STRIP_MARGIN;

const PERF_PITCH_MM = 4.75;
const PERF_W_MM = 2.794;
const PERF_H_MM = 1.981;
const PERF_R_MM = 0.51;
const FRAME_120_MM = 56;

export type FilmFormat = '135' | '120';
export type Paper = 'strip' | 'a4' | 'letter';
export const PAPER_MM: Record<'a4' | 'letter', [number, number]> = { a4: [210, 297], letter: [215.9, 279.4] };
const MONO = "'Spline Sans Mono', ui-monospace, monospace";

/** The median of the usable aspects (landscape ones only when there are any); 3/2 without any. */
export function medianAspect(aspects: readonly number[]): number {
  let v = aspects.filter((a) => Number.isFinite(a) && a > 0);
  if (v.some((a) => a >= 1)) v = v.filter((a) => a >= 1);
  if (v.length === 0) return DEFAULT_ASPECT;
  v = [...v].sort((a, b) => a - b);
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

export interface StripGeometry {
  bandH: number;
  pitch: number;
  perfW: number;
  perfH: number;
  radius: number;
  offset: number;
}

export function stripGeometry(format: string, tileW: number, tileH: number, gap: number, margin = STRIP_MARGIN): StripGeometry {
  const is135 = format === '135';
  const pitch = is135 ? (tileW + gap) / 8 : PERF_PITCH_MM * (tileH / FRAME_120_MM);
  const k = pitch / PERF_PITCH_MM;
  const perfH = PERF_H_MM * k;
  return {
    bandH: Math.round(perfH + 4),
    pitch,
    perfW: PERF_W_MM * k,
    perfH,
    radius: PERF_R_MM * k,
    offset: is135 ? margin : 0
  };
}

const r3 = (n: number) => String(Math.round(n * 1000) / 1000);

/** One perforation as an SVG data URL, for a repeated background. */
export function perforationTile(g: StripGeometry): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${r3(g.pitch)}" height="${g.bandH}" viewBox="0 0 ${r3(g.pitch)} ${g.bandH}">` +
    `<rect x="${r3((g.pitch - g.perfW) / 2)}" y="${r3((g.bandH - g.perfH) / 2)}" width="${r3(g.perfW)}" height="${r3(g.perfH)}" ` +
    `rx="${r3(g.radius)}" ry="${r3(g.radius)}" fill="#d8cfb8" fill-opacity="0.16"/></svg>`;
  const enc = encodeURIComponent(svg).replace(/\(/g, '%28').replace(/\)/g, '%29').replace(/'/g, '%27');
  return `data:image/svg+xml,${enc}`;
}

/** A picture fitted into a box, left-aligned or centred, vertically centred. */
export function fitBox(
  iw: number,
  ih: number,
  bw: number,
  bh: number,
  align: 'left' | 'center'
): { x: number; y: number; w: number; h: number } {
  if (iw <= 0 || ih <= 0) return { x: 0, y: 0, w: bw, h: bh };
  const s = Math.min(bw / iw, bh / ih);
  const w = iw * s;
  const h = ih * s;
  return { x: align === 'left' ? 0 : (bw - w) / 2, y: (bh - h) / 2, w, h };
}

/** The frame number as shown: its position from 1, at least two digits. */
export const frameNumber = (i: number): string => String(i + 1).padStart(2, '0');

export interface Strip<T> {
  frames: { item: T; number: string }[];
  empty: number;
}

/** Items in strips of six, numbered from "01", the last strip padded with empty cells. */
export function stripsOf<T>(items: readonly T[]): Strip<T>[] {
  const out: Strip<T>[] = [];
  for (let i = 0; i < items.length; i += FRAMES_PER_STRIP) {
    const frames = items.slice(i, i + FRAMES_PER_STRIP).map((item, j) => ({ item, number: frameNumber(i + j) }));
    out.push({ frames, empty: FRAMES_PER_STRIP - frames.length });
  }
  return out;
}

/** Sizes of a strip for a tile height: top band, bottom band and the whole strip's height. */
export function stripSize(g: StripGeometry, th: number, filmEdge: boolean): { top: number; bottom: number; height: number } {
  const top = g.bandH + NUMBER_ROW;
  const bottom = INFO_ROW + g.bandH;
  return { top, bottom, height: filmEdge ? top + th + bottom : 2 * PROOF_INSET + th + PROOF_CAPTION };
}

/** Pixel size of the single roll-strip image for n strips. */
export function rollStripSize(n: number, stripH: number, scale: number): { w: number; h: number } {
  return {
    w: Math.round((2 * OUTER_MARGIN + STRIP_W) * scale),
    h: Math.round((2 * OUTER_MARGIN + n * stripH + (n - 1) * STRIP_GAP) * scale)
  };
}

export interface HeaderText {
  title: string;
  subtitle: string;
}

export function headerText(photographer: string, camera: string, film: string, date: string): HeaderText {
  return {
    title: photographer.trim(),
    subtitle: [camera, film, date]
      .map((s) => s.trim())
      .filter((s) => s !== '')
      .join(' · ')
  };
}

export interface PagePlan {
  w: number;
  h: number;
  /** Pixels per millimetre. */
  p: number;
  margin: number;
  /** Scale of a strip on the page. */
  s: number;
  titleSize: number;
  subtitleSize: number;
  footerSize: number;
  headerH: number;
  footerH: number;
  /** Strips on each page. */
  pages: number[];
}

/** Page size, strip scale, header and how many strips each page holds. */
export function pagePlan(paper: 'a4' | 'letter', scale: number, strips: number, stripH: number, header: HeaderText): PagePlan {
  const p = (150 * Math.max(1, scale)) / 25.4;
  const [mw, mh] = PAPER_MM[paper];
  const w = Math.round(mw * p);
  const h = Math.round(mh * p);
  const margin = 12 * p;
  const s = (w - 2 * margin) / STRIP_W;
  const titleSize = 4.2 * p;
  const subtitleSize = 3 * p;
  const footerSize = 2.8 * p;
  let headerH = (header.title ? 1.5 * titleSize : 0) + (header.subtitle ? 1.8 * subtitleSize : 0);
  if (headerH > 0) headerH += 4 * p;
  const footerH = 6 * p;
  const gap = STRIP_GAP * s;
  const fit = (a: number) => Math.max(1, Math.floor((a + gap) / (stripH * s + gap)));
  const first = fit(h - 2 * margin - footerH - headerH);
  const rest = fit(h - 2 * margin - footerH);
  const pages: number[] = [];
  let left = strips;
  while (left > 0) {
    const n = Math.min(left, pages.length === 0 ? first : rest);
    pages.push(n);
    left -= n;
  }
  return { w, h, p, margin, s, titleSize, subtitleSize, footerSize, headerH, footerH, pages };
}

/** The file of page k (from 1): "-p{k}" before the extension when there are several pages. */
export function pagePath(path: string, k: number, pages: number): string {
  if (pages <= 1) return path;
  const sep = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const dot = path.lastIndexOf('.');
  if (dot <= sep + 1) return `${path}-p${k}`;
  return `${path.slice(0, dot)}-p${k}${path.slice(dot)}`;
}

// --- drawing -------------------------------------------------------------------------------

export interface Picture {
  source: CanvasImageSource;
  width: number;
  height: number;
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arc(x + w - r, y + r, r, -Math.PI / 2, 0);
  ctx.arc(x + w - r, y + h - r, r, 0, Math.PI / 2);
  ctx.arc(x + r, y + h - r, r, Math.PI / 2, Math.PI);
  ctx.arc(x + r, y + r, r, Math.PI, (3 * Math.PI) / 2);
  ctx.closePath();
}

export function drawPerforations(ctx: CanvasRenderingContext2D, g: StripGeometry, x: number, y: number, w: number): void {
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, w, g.bandH);
  ctx.clip();
  ctx.fillStyle = 'rgba(216,207,184,0.16)';
  for (let cx = x + g.offset + g.pitch / 2; cx - g.perfW / 2 < x + w; cx += g.pitch) {
    roundRect(ctx, cx - g.perfW / 2, y + (g.bandH - g.perfH) / 2, g.perfW, g.perfH, g.radius);
    ctx.fill();
  }
  ctx.restore();
}

export function drawBarcode(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number): void {
  ctx.fillStyle = '#c9c3b0';
  const bars: [number, number][] = [
    [0, 1],
    [3, 4],
    [6, 8],
    [11, 12],
    [15, 17]
  ];
  for (let p = 0; p < w; p += 19) {
    for (const [a, b] of bars) {
      const x0 = x + p + a;
      const x1 = Math.min(x + p + b, x + w);
      if (x1 > x0) ctx.fillRect(x0, y, x1 - x0, h);
    }
  }
}

function drawFitted(ctx: CanvasRenderingContext2D, pic: Picture, x: number, y: number, bw: number, bh: number): void {
  const f = fitBox(pic.width, pic.height, bw, bh, 'left');
  ctx.drawImage(pic.source, x + f.x, y + f.y, f.w, f.h);
}

function setSpacing(ctx: CanvasRenderingContext2D, v: string): void {
  (ctx as unknown as { letterSpacing?: string }).letterSpacing = v;
}

export interface StripStyle {
  g: StripGeometry;
  th: number;
  filmEdge: boolean;
  edgeText: string;
}

/** One strip at (x, y) in strip pixels. */
export function drawStrip(ctx: CanvasRenderingContext2D, strip: Strip<Picture>, st: StripStyle, x: number, y: number): void {
  const { g, th } = st;
  const size = stripSize(g, th, st.filmEdge);
  const cell = (i: number) => x + STRIP_MARGIN + i * (TILE_W + TILE_GAP);
  if (!st.filmEdge) {
    const ch = 2 * PROOF_INSET + th;
    strip.frames.forEach((f, i) => {
      const cx = x + i * (TILE_W + TILE_GAP);
      ctx.fillStyle = 'rgba(0,0,0,0.5)';
      ctx.fillRect(cx + 2, y + 2, TILE_W, ch);
      ctx.fillStyle = '#d8d3c4';
      ctx.fillRect(cx, y, TILE_W, ch);
      drawFitted(ctx, f.item, cx + PROOF_INSET, y + PROOF_INSET, TILE_W - 2 * PROOF_INSET, th);
      ctx.fillStyle = '#6f6a5e';
      ctx.font = `600 12px ${MONO}`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'top';
      ctx.fillText(f.number, cx + TILE_W / 2, y + ch + 8);
    });
    return;
  }
  ctx.fillStyle = '#131210';
  ctx.fillRect(x, y, STRIP_W, size.top);
  drawPerforations(ctx, g, x, y, STRIP_W);
  ctx.fillStyle = '#a39a82';
  ctx.font = `600 18px ${MONO}`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  strip.frames.forEach((f, i) => ctx.fillText(f.number, cell(i) + TILE_W / 2, y + g.bandH + 13));
  const rowY = y + size.top;
  ctx.fillStyle = '#000';
  ctx.fillRect(x, rowY, STRIP_W, th);
  strip.frames.forEach((f, i) => drawFitted(ctx, f.item, cell(i), rowY, TILE_W, th));
  const by = rowY + th;
  ctx.fillStyle = '#131210';
  ctx.fillRect(x, by, STRIP_W, size.bottom);
  drawBarcode(ctx, x + 12, by + 7.5, 34, 11);
  ctx.fillStyle = '#7a7464';
  ctx.font = `600 16px ${MONO}`;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  ctx.fillText('→', x + STRIP_W - 12, by + 13);
  ctx.fillStyle = '#968f7c';
  ctx.font = `600 15px ${MONO}`;
  ctx.textAlign = 'center';
  setSpacing(ctx, '0.24em');
  const from = x + 12 + 34 + 16;
  const to = x + STRIP_W - 12 - 24;
  for (let i = 0; i < EDGE_COPIES; i++) ctx.fillText(st.edgeText, from + (Math.max(0, to - from) * (i + 0.5)) / EDGE_COPIES, by + 13);
  setSpacing(ctx, '0px');
  drawPerforations(ctx, g, x, by + INFO_ROW, STRIP_W);
}
