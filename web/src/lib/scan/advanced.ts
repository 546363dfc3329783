// More adjustments: one frame of a roll fine-tuned in the full One photo
// editor. Its scan opens as an ordinary library image; Done renders the
// finished photo at full resolution as a JPEG and a 16-bit TIFF beside the
// frame's photos and hands both to the native side, which puts them in place
// of the frame's photos; Cancel puts the image back as it was.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { JsonObject, ScanResult } from '$lib/client/types';
import { defaultDustState, defaultEditRecord } from '$lib/edit/defaults';
import { notePutBack, resetHistoryBaseline, runGroupedEdit } from '$lib/edit/history';
import {
  autoDevelop,
  carriedBwIds,
  carriedLookById,
  cropRectOf,
  geometryOf,
  importPaths,
  withFolderBase
} from '$lib/library/actions';
import {
  advancedFor,
  advancedSaving,
  cropById,
  dustById,
  editsById,
  folderOf,
  images,
  metaById,
  module
} from '$lib/stores/app';
import { setActive } from '$lib/stores/ops';
import { cropStateFromFrame, lookIsZero, quickLook } from './frame';
import { adoptFrameRecord, waitForFrameSaves } from './frames';

export const OPEN_FAILED = "Couldn't open the photo for fine-tuning.";
export const NOT_OPEN = 'The photo is no longer open.';

type Entry<T> = { present: false } | { present: true; value: T };

/** The image as it was when More adjustments opened. */
interface Snapshot {
  id: string;
  edits: Entry<JsonObject>;
  crop: Entry<JsonObject | null>;
  dust: Entry<JsonObject>;
}

let snapshot: Snapshot | null = null;

function entryOf<T>(m: Record<string, T>, id: string): Entry<T> {
  return Object.prototype.hasOwnProperty.call(m, id) ? { present: true, value: m[id] } : { present: false };
}

function putBack<T>(store: { update(fn: (m: Record<string, T>) => Record<string, T>): void }, id: string, e: Entry<T>) {
  store.update((m) => {
    const next = { ...m };
    if (e.present) next[id] = e.value;
    else delete next[id];
    return next;
  });
}

function without<T>(m: Record<string, T>, id: string): Record<string, T> {
  const next = { ...m };
  delete next[id];
  return next;
}

const libraryImage = (pred: (path: string, id: string) => boolean) =>
  get(images).find((img) => pred(img.path, img.id));

/** Passes the frame's black-and-white choice and quick look on to the image's first automatic develop. */
export function carryFrameChoices(id: string, record: ScanResult): void {
  if (record.bw) carriedBwIds.add(id);
  else carriedBwIds.delete(id);
  const look = quickLook(record.edits);
  if (lookIsZero(look)) carriedLookById.delete(id);
  else carriedLookById.set(id, look);
}

/** Opens More adjustments on a frame; `back` is the screen Done and Cancel return to. */
export async function openAdvanced(record: ScanResult, back: 'scan' | 'finish'): Promise<void> {
  await waitForFrameSaves();
  const byPath = (path: string) => path === record.original_scan;
  let img = libraryImage(byPath);
  if (!img) {
    await importPaths([record.original_scan], undefined, true);
    img = libraryImage(byPath);
  }
  if (!img) throw OPEN_FAILED;
  const id = img.id;
  carryFrameChoices(id, record);
  if (!record.advanced) {
    editsById.update((m) => without(m, id));
    cropById.update((m) => ({ ...m, [id]: cropStateFromFrame(record) }));
  }
  const edits = get(editsById)[id];
  if (edits && edits.hdr === true) editsById.update((m) => ({ ...m, [id]: { ...edits, hdr: false } }));
  snapshot = {
    id,
    edits: entryOf(get(editsById), id),
    crop: entryOf(get(cropById), id),
    dust: entryOf(get(dustById), id)
  };
  setActive(id);
  resetHistoryBaseline();
  advancedFor.set({ photo: record, imageId: id, back });
  module.set('develop');
}

function end(): void {
  const target = get(advancedFor);
  snapshot = null;
  advancedFor.set(null);
  if (target) module.set(target.back);
}

async function keep(): Promise<void> {
  const target = get(advancedFor);
  advancedSaving.set(true);
  try {
    const id = target?.imageId ?? '';
    const img = libraryImage((_p, i) => i === id);
    if (!target || !img) throw NOT_OPEN;
    const params = withFolderBase(get(editsById)[id] ?? defaultEditRecord(), folderOf(img.path));
    const crop = get(cropById)[id] ?? null;
    const rect = cropRectOf(crop);
    const geom = geometryOf(crop);
    const dust = get(dustById)[id] ?? defaultDustState();
    const strokes = Array.isArray(dust.strokes) ? dust.strokes : [];
    const ir = dust.irRemoval ?? { enabled: false, sensitivity: 50 };
    const meta = get(metaById)[id] ?? null;
    const { photo } = target;
    const folder = photo.photo_jpeg.slice(0, photo.photo_jpeg.lastIndexOf('/'));
    const jpeg = `${folder}/.fine-tuned-${photo.frame}.jpg`;
    const tiff = `${folder}/.fine-tuned-${photo.frame}.tif`;
    await client.exportImage(id, params, jpeg, rect, geom, strokes, ir, { kind: 'jpeg', quality: 92 }, meta);
    await client.exportImage(id, params, tiff, rect, geom, strokes, ir, { kind: 'tiff', bitDepth: 16 }, meta);
    adoptFrameRecord(await client.adoptAdvancedPhoto(photo.roll, photo.frame, jpeg, tiff, id));
  } finally {
    advancedSaving.set(false);
  }
}

/** Done (keep) or Cancel; Done rejects with the sentence to show, leaving More adjustments open. */
export async function finishAdvanced(keepChanges: boolean): Promise<void> {
  if (keepChanges) {
    await keep();
  } else if (snapshot) {
    const { id, edits, crop, dust } = snapshot;
    // Cancel wins over an automatic develop still waiting for its answers.
    notePutBack(id);
    putBack(editsById, id, edits);
    putBack(cropById, id, crop);
    putBack(dustById, id, dust);
    resetHistoryBaseline();
  }
  end();
}

/** Start over: the image as the frame first gave it, developed automatically again, as one undo step. */
export async function startOverAdvanced(): Promise<void> {
  const target = get(advancedFor);
  const img = target ? libraryImage((_p, i) => i === target.imageId) : undefined;
  if (!target || !img) return;
  const id = img.id;
  advancedSaving.set(true);
  try {
    await runGroupedEdit(async () => {
      editsById.update((m) => without(m, id));
      dustById.update((m) => without(m, id));
      cropById.update((m) => ({ ...m, [id]: cropStateFromFrame(target.photo) }));
      await autoDevelop(id, img, true);
    });
  } finally {
    advancedSaving.set(false);
  }
}
