// What the One photo screen decides, apart from the stores and the native
// side: where a navigation key goes, which held key nudges which value, the
// view a library thumbnail is rendered with, which spot removal a click
// means, and which context menu a right click opens. The crop tool's working
// state is in cropWork.ts.
import type { ImageEntry } from '$lib/client/types';
import type { EditRecord, DustPoint, DustState } from '$lib/edit/types';
import { addAutoDustExclusion, dustOf, removeStroke } from '$lib/edit/dust';
import { chordParam, type Bindings } from '$lib/keymap/keymap';
import type { CropState } from '$lib/panels/crop';
import { pointColorSample } from '$lib/panels/gpuShared';
import { imageGeometryOf, mergeEnsured } from '$lib/panels/photo';
import { MAX_SAMPLES, samplesOf } from '$lib/panels/record';
import type { SpotRef } from '$lib/stores/app';

/**
 * The index a navigation action goes to in a folder of `count` images, from
 * the active one at `at` (-1 when none is active: the first). Steps stop at
 * either end.
 */
export function navIndex(action: string, count: number, at: number): number {
  const from = Math.max(0, at);
  if (action === 'nav.first') return 0;
  if (action === 'nav.last') return count - 1;
  return Math.min(count - 1, Math.max(0, from + (action === 'nav.next' ? 1 : -1)));
}

/** How a held key is remembered: a letter in lower case (Shift changes nothing), any other key by its name. */
export const heldName = (key: string): string => (key.length === 1 ? key.toLowerCase() : key);

/** The edit value the held keys nudge: the first held key bound to one, in the order they went down. */
export function heldChord(held: readonly string[], bindings: Bindings | null | undefined): string | null {
  for (const k of held) {
    const param = chordParam(k, bindings);
    if (param) return param;
  }
  return null;
}

/** The view a library thumbnail of an image is rendered with: its stored geometry and its dust cleaning. */
export function thumbnailView(crop: CropState | null, dust: DustState) {
  const d = dustOf(dust);
  return { ...imageGeometryOf(crop), dust: d.strokes, ir_removal: d.irRemoval };
}

/**
 * The dust state once a spot is removed: a stroke is dropped, an automatic
 * spot becomes an exclusion at its place; null for an automatic spot that is
 * no longer listed.
 */
export function withoutSpot(state: DustState, spot: SpotRef, autoSpots: readonly DustPoint[]): DustState | null {
  if (spot.kind === 'stroke') return removeStroke(state, spot.index);
  const p = autoSpots[spot.index];
  return p ? addAutoDustExclusion(state, { x: p.x, y: p.y }) : null;
}

/** The edit record with one more Point Color sample of the picked colour (0..255); null once the list is full. */
export function withPointSample(record: EditRecord, rgb: { r: number; g: number; b: number }): EditRecord | null {
  const list = samplesOf(record.pc_samples);
  if (list.length >= MAX_SAMPLES) return null;
  return { ...record, pc_samples: [...list, pointColorSample(rgb.r, rgb.g, rgb.b)] };
}

export type ScreenMenu = { kind: 'image'; x: number; y: number; id: string } | { kind: 'viewer'; x: number; y: number };

/** The context menu a right click opens: on a filmstrip cell, that image's; anywhere else, the viewer's. */
export function menuAt(imageId: string | null | undefined, x: number, y: number): ScreenMenu {
  return imageId ? { kind: 'image', x, y, id: imageId } : { kind: 'viewer', x, y };
}

// Actions that are the text field's own while one is being typed in.
const TEXT_FIELD_ACTIONS = new Set(['select.all', 'nav.delete', 'edit.copySettings', 'edit.pasteSettings']);

/** Whether a key action is left to the text field being typed in. */
export const leftToTyping = (action: string, typing: boolean): boolean => typing && TEXT_FIELD_ACTIONS.has(action);

/**
 * The image list with an "ensure_developed" answer merged into its image, and
 * whether that image has only now been developed: then its pixels are loaded
 * again; an image that was developed already keeps the source it has.
 */
export function withEnsured(list: readonly ImageEntry[], id: string, answer: ImageEntry): { list: ImageEntry[]; developedNow: boolean } {
  const before = list.find((img) => img.id === id);
  return {
    list: list.map((img) => (img.id === id ? mergeEnsured(img, answer) : img)),
    developedNow: before?.developed !== true
  };
}
