// The card's instant preview: the frame's last developed preview image, turned,
// mirrored, cropped, made black-and-white and given a look in a canvas on the
// card, shown until the native side answers with the frame developed anew.
// The canvas is shown as it is (no re-encoding), and the turned and cropped
// pixels are kept between slider steps, so a step costs one pass of the
// lookup tables over the pixels.
import type { FrameEdits } from '$lib/client/types';
import { lookIsZero, lookTables, type Look } from './frame';

/** The longer side of a preview drawn with a look, in pixels. */
export const LOOK_EDGE = 1280;
const CACHE_SIZE = 8;

const cache = new Map<string, Promise<HTMLImageElement>>();

/** The decoded image of a URL, from a cache of the last eight (a failed load stays cached too). */
export function loadImage(url: string): Promise<HTMLImageElement> {
  const hit = cache.get(url);
  if (hit) return hit;
  const loading = new Promise<HTMLImageElement>((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      img.decode().then(
        () => resolve(img),
        () => resolve(img)
      );
    };
    img.onerror = () => reject(new Error("couldn't load preview"));
    img.src = url;
  });
  // A rejection nobody awaits yet must not count as unhandled.
  loading.catch(() => {});
  cache.set(url, loading);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value as string);
  return loading;
}

/** The canvas size and drawing of an image through the view edits. */
export function previewGeometry(w: number, h: number, view: FrameEdits, withLook: boolean) {
  const r = ((Math.round(view.rot90 ?? 0) % 4) + 4) % 4;
  const [RW, RH] = r % 2 === 1 ? [h, w] : [w, h];
  const [cx, cy, cw, ch] = view.crop ?? [0, 0, 1, 1];
  const k = withLook ? Math.min(1, LOOK_EDGE / Math.max(cw * RW, ch * RH)) : 1;
  return {
    r,
    RW,
    RH,
    cx,
    cy,
    k,
    width: Math.max(1, Math.round(cw * RW * k)),
    height: Math.max(1, Math.round(ch * RH * k))
  };
}

// The turned, mirrored and cropped pixels of the last drawing that read them
// back, and the buffer the next drawing of that size writes into.
let base: { key: string; img: HTMLImageElement; pixels: ImageData; out: ImageData } | null = null;

/** Draws the image into `canvas` through the view edits and, when given, a look difference. */
export function drawPreview(canvas: HTMLCanvasElement, img: HTMLImageElement, view: FrameEdits, look: Look | null): void {
  const W = img.naturalWidth;
  const H = img.naturalHeight;
  const tables = look && !lookIsZero(look) ? lookTables(look) : null;
  const bw = view.film === 'bw';
  const g = previewGeometry(W, H, view, tables !== null);
  if (canvas.width !== g.width) canvas.width = g.width;
  if (canvas.height !== g.height) canvas.height = g.height;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('no 2d canvas');
  // The opaque picture covers the whole canvas: nothing to clear first.
  const drawGeometry = () => {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.scale(g.k, g.k);
    ctx.translate(-g.cx * g.RW, -g.cy * g.RH);
    ctx.translate(g.RW / 2, g.RH / 2);
    ctx.rotate((g.r * Math.PI) / 2);
    if (view.flip_h) ctx.scale(-1, 1);
    ctx.drawImage(img, -W / 2, -H / 2);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
  };
  if (!tables && !bw) {
    drawGeometry();
    return;
  }
  const key = `${g.r}|${view.flip_h ? 1 : 0}|${g.cx}|${g.cy}|${g.width}|${g.height}|${g.k}`;
  if (!base || base.img !== img || base.key !== key) {
    drawGeometry();
    base = { key, img, pixels: ctx.getImageData(0, 0, g.width, g.height), out: ctx.createImageData(g.width, g.height) };
  }
  const src = base.pixels.data;
  const out = new Uint32Array(base.out.data.buffer);
  const n = out.length;
  // Canvas pixels are RGBA bytes: on a little-endian machine one word reads A B G R from the top.
  if (tables) {
    const [tr, tg, tb] = tables;
    if (bw) {
      for (let i = 0, j = 0; j < n; i += 4, j++) {
        const v = Math.round(0.2126 * tr[src[i]] + 0.7152 * tg[src[i + 1]] + 0.0722 * tb[src[i + 2]]);
        out[j] = 0xff000000 | (v << 16) | (v << 8) | v;
      }
    } else {
      for (let i = 0, j = 0; j < n; i += 4, j++) {
        out[j] = 0xff000000 | (tb[src[i + 2]] << 16) | (tg[src[i + 1]] << 8) | tr[src[i]];
      }
    }
  } else {
    for (let i = 0, j = 0; j < n; i += 4, j++) {
      const v = Math.round(0.2126 * src[i] + 0.7152 * src[i + 1] + 0.0722 * src[i + 2]);
      out[j] = 0xff000000 | (v << 16) | (v << 8) | v;
    }
  }
  ctx.putImageData(base.out, 0, 0);
}
