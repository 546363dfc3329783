// The card's instant preview: the frame's last developed preview image, turned,
// mirrored, cropped, made black-and-white and given a look in a canvas, shown
// until the native side answers with the frame developed anew.
import type { FrameEdits } from '$lib/client/types';
import { lookIsZero, lookTables, type Look } from './frame';

/** The longer side of a preview drawn with a look, in pixels. */
export const LOOK_EDGE = 1280;
const CACHE_SIZE = 8;

const cache = new Map<string, Promise<HTMLImageElement>>();

/** The loaded image of a URL, from a cache of the last eight (a failed load stays cached too). */
export function loadImage(url: string): Promise<HTMLImageElement> {
  const hit = cache.get(url);
  if (hit) return hit;
  const loading = new Promise<HTMLImageElement>((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("couldn't load preview"));
    img.src = url;
  });
  // A rejection nobody awaits yet must not count as unhandled.
  loading.catch(() => {});
  cache.set(url, loading);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value as string);
  return loading;
}

/** A canvas with the image drawn through the view edits and, when given, a look difference. */
export function drawPreview(img: HTMLImageElement, view: FrameEdits, look: Look | null): HTMLCanvasElement {
  const W = img.naturalWidth;
  const H = img.naturalHeight;
  const r = ((Math.round(view.rot90 ?? 0) % 4) + 4) % 4;
  const [RW, RH] = r % 2 === 1 ? [H, W] : [W, H];
  const [cx, cy, cw, ch] = view.crop ?? [0, 0, 1, 1];
  const tables = look && !lookIsZero(look) ? lookTables(look) : null;
  const k = tables ? Math.min(1, LOOK_EDGE / Math.max(cw * RW, ch * RH)) : 1;
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(cw * RW * k));
  canvas.height = Math.max(1, Math.round(ch * RH * k));
  const ctx = canvas.getContext('2d', { willReadFrequently: tables !== null || view.film === 'bw' });
  if (!ctx) throw new Error('no 2d canvas');
  ctx.scale(k, k);
  ctx.translate(-cx * RW, -cy * RH);
  ctx.translate(RW / 2, RH / 2);
  ctx.rotate((r * Math.PI) / 2);
  if (view.flip_h) ctx.scale(-1, 1);
  ctx.drawImage(img, -W / 2, -H / 2);
  if (tables || view.film === 'bw') {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height);
    const px = data.data;
    const bw = view.film === 'bw';
    for (let i = 0; i < px.length; i += 4) {
      let R = px[i];
      let G = px[i + 1];
      let B = px[i + 2];
      if (tables) {
        R = tables[0][R];
        G = tables[1][G];
        B = tables[2][B];
      }
      if (bw) R = G = B = Math.round(0.2126 * R + 0.7152 * G + 0.0722 * B);
      px[i] = R;
      px[i + 1] = G;
      px[i + 2] = B;
    }
    ctx.putImageData(data, 0, 0);
  }
  return canvas;
}

/** The preview as a JPEG data URL (quality 0.9). */
export async function renderPreview(url: string, view: FrameEdits, look: Look | null): Promise<string> {
  const img = await loadImage(url);
  return drawPreview(img, view, look).toDataURL('image/jpeg', 0.9);
}
