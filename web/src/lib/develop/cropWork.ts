// The crop tool's working state on One photo: the crop being edited while the
// tool is open, the image it was loaded for (it is only ever stored there) and
// what it was when loaded, so that an image merely passed through keeps what
// it had. The screen holds the state and wires these steps to the stores.
import { defaultCrop, fitToRatio, lockRatio, straightenFit, type CropState, type Rect } from '$lib/panels/crop';

/** What the working crop was loaded from: the image it belongs to (null when none was active) and its text then. */
export interface LoadedCrop {
  id: string | null;
  text: string;
}

/**
 * The working crop the tool opens with on image `id`: its stored crop, or
 * the default for its source size (in pixels) when it has none.
 */
export function openWork(id: string | null, stored: CropState | null, srcW: number, srcH: number): { work: CropState; loaded: LoadedCrop } {
  const work = stored ?? defaultCrop(srcW, srcH);
  return { work, loaded: { id, text: JSON.stringify(work) } };
}

/**
 * Whether the crop tool's working state, as text, is stored when the tool
 * lets it go: never when it equals the stored crop; with `onlyChanged` (an
 * image merely passed through while the tool is open) only when it changed
 * since it was loaded.
 */
export function storesCrop(text: string, loaded: string, stored: string, onlyChanged: boolean): boolean {
  if (onlyChanged && text === loaded) return false;
  return text !== stored;
}

/**
 * The image the working crop is stored under when the tool lets it go: the
 * one it was loaded for, if `storesCrop` says so against that image's entry
 * of `crops` (the stored crop map); null to store nothing.
 */
export function storeTarget(
  loaded: LoadedCrop | null,
  work: CropState,
  crops: Readonly<Record<string, unknown>>,
  onlyChanged: boolean
): string | null {
  if (loaded === null || loaded.id === null) return null;
  const id = loaded.id;
  return storesCrop(JSON.stringify(work), loaded.text, JSON.stringify(crops[id] ?? null), onlyChanged) ? id : null;
}

/** Escape in the crop tool: the stored crop back, or with none the untouched crop in the orientation chosen. */
export function discardedWork(work: CropState, stored: CropState | null): CropState {
  return stored ?? { ...defaultCrop(1, 1), orientation: work.orientation };
}

/** Reset in the crop panel: the untouched crop, oriented as the source (its size in pixels) is. */
export const resetWork = (srcW: number, srcH: number): CropState => defaultCrop(srcW, srcH);

/** The crop tool's picture size: the source turned by the working quarter turns. */
export function orientedSize(rot90: number, srcW: number, srcH: number): { w: number; h: number } {
  return rot90 % 2 === 1 ? { w: srcH, h: srcW } : { w: srcW, h: srcH };
}

/** The w / h of the oriented picture the working crop is drawn over; 1 for an empty picture. */
export const orientedAspect = (size: { w: number; h: number }): number => (size.h > 0 ? size.w / size.h : 1);

/** The working crop with a ratio preset chosen: the rectangle refitted to it. `aspect` is the oriented picture's w / h. */
export function withPreset(work: CropState, preset: string, aspect: number): CropState {
  return { ...work, aspect: preset, rect: fitToRatio(work.rect, lockRatio(preset, aspect, work.orientation)) };
}

/** The working crop turned between landscape and portrait, its rectangle refitted to the turned ratio. */
export function withSwappedOrientation(work: CropState, aspect: number): CropState {
  const orientation = work.orientation === 'landscape' ? 'portrait' : 'landscape';
  return { ...work, orientation, rect: fitToRatio(work.rect, lockRatio(work.aspect, aspect, orientation)) };
}

/**
 * The straightening fit of the working rectangle at `angle` degrees on the
 * oriented picture `w` x `h`: the rectangle to put in its place, or null
 * while it fits (level, or already shrunk to fit).
 */
export function straightened(rect: Rect, angle: number, w: number, h: number): Rect | null {
  if (angle === 0) return null;
  const fitted = straightenFit(rect, angle, w, h);
  return fitted !== rect && Math.abs(fitted.w - rect.w) > 1e-9 ? fitted : null;
}
