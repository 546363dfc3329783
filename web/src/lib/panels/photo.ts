// What the One photo screen derives from the active image and its stored
// crop: sizes in each orientation, the image crop, and the state a quarter
// turn or flip outside the crop tool starts from.
import type { ImageEntry } from '$lib/client/types';
import type { ImageGeometry } from '$lib/edit/types';
import { orientationOf, type CropState } from './crop';

export interface Sizes {
  /** Source size (metadata), 0 when missing. */
  srcW: number;
  srcH: number;
  /** Source size turned by the saved quarter turns. */
  orientedW: number;
  orientedH: number;
  /** The displayed (cropped) size, each side at least 1. */
  croppedW: number;
  croppedH: number;
}

const dim = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export function sizesOf(img: ImageEntry | undefined, crop: CropState | null): Sizes {
  const srcW = dim(img?.metadata?.width);
  const srcH = dim(img?.metadata?.height);
  const odd = crop !== null && crop.rot90 % 2 === 1;
  const orientedW = odd ? srcH : srcW;
  const orientedH = odd ? srcW : srcH;
  return {
    srcW,
    srcH,
    orientedW,
    orientedH,
    croppedW: crop ? Math.max(1, Math.round(crop.rect.w * orientedW)) : orientedW,
    croppedH: crop ? Math.max(1, Math.round(crop.rect.h * orientedH)) : orientedH
  };
}

export function imageCropOf(crop: CropState | null): [number, number, number, number] | null {
  return crop ? [crop.rect.x, crop.rect.y, crop.rect.w, crop.rect.h] : null;
}

/** The geometry a stored crop draws the image with; without one, the whole picture unturned. */
export function imageGeometryOf(crop: CropState | null): ImageGeometry {
  return {
    image_crop: imageCropOf(crop),
    rot90: crop?.rot90 ?? 0,
    flip_h: crop?.flipH ?? false,
    flip_v: crop?.flipV ?? false,
    angle: crop?.angle ?? 0
  };
}

/** The geometry the crop tool draws the whole picture with: the state's turns, mirrors and straightening, no crop. */
export function cropToolGeometry(work: CropState): ImageGeometry {
  return { ...imageGeometryOf(work), image_crop: null };
}

/** True without a saved crop, or with one that changes nothing. */
export function isIdentityView(crop: CropState | null): boolean {
  if (!crop) return true;
  const r = crop.rect;
  return crop.rot90 === 0 && !crop.flipH && !crop.flipV && crop.angle === 0 && r.x === 0 && r.y === 0 && r.w === 1 && r.h === 1;
}

/** What a quarter turn or flip outside the crop tool starts from. */
export function storedOrDefault(crop: CropState | null, srcW: number, srcH: number): CropState {
  return (
    crop ?? {
      rect: { x: 0, y: 0, w: 1, h: 1 },
      aspect: 'custom',
      orientation: orientationOf(srcW, srcH),
      rot90: 0,
      flipH: false,
      flipV: false,
      angle: 0
    }
  );
}

/** The record an "ensure_developed" answer leaves: the answer, keeping a stored thumbnail. */
export function mergeEnsured(old: ImageEntry, answer: ImageEntry): ImageEntry {
  return { ...old, ...answer, thumbnail: old.thumbnail ? old.thumbnail : answer.thumbnail };
}

/** An automatic spot of the native answer ({x, y} or [x, y]) as the page holds it. */
export function spotOf(v: unknown): { x: number; y: number } | null {
  if (Array.isArray(v) && typeof v[0] === 'number' && typeof v[1] === 'number') return { x: v[0], y: v[1] };
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    if (typeof o.x === 'number' && typeof o.y === 'number') return { x: o.x, y: o.y };
  }
  return null;
}
