// What the Whole roll screen does beyond drawing: the shape of a frame on the
// strip, the crop and film base it gives the whole roll, and its keys. The
// component keeps its view state (the open tool, the crop being edited).
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { ImageEntry, JsonObject, Rgb } from '$lib/client/types';
import { cropRectOf, geometryOf, setFolderBase, withFolderBase } from '$lib/library/actions';
import type { CropState } from '$lib/panels/crop';
import { folderOf, selectedFolder } from '$lib/stores/app';
import { changeDraft, clearProofValues, redevelopFolder, renderDraft, rollDraft } from './draft';

/** Width over height of a frame as its stored crop shows it (turned, then cut); 0 without a size. */
export function frameAspect(img: ImageEntry, crop: JsonObject | null | undefined): number {
  let w = Number(img.metadata?.width ?? 0) || 0;
  let h = Number(img.metadata?.height ?? 0) || 0;
  if (crop && Number(crop.rot90 ?? 0) % 2 !== 0) [w, h] = [h, w];
  const r = crop?.rect as { w?: number; h?: number } | undefined;
  w *= r?.w ?? 1;
  h *= r?.h ?? 1;
  return h > 0 ? w / h : 0;
}

/**
 * Gives the whole roll one crop, then measures the white point of `img` with
 * it. The crop stays applied when the measurement fails. The proof's solved
 * values are dropped either way.
 */
export async function applyRollCrop(work: CropState, img: ImageEntry | undefined): Promise<void> {
  const crop = JSON.parse(JSON.stringify(work)) as JsonObject;
  changeDraft((d) => ({ ...d, crop }));
  if (img) {
    try {
      const params = withFolderBase(get(rollDraft).params, folderOf(img.path));
      const r = await client.analyze(img.id, params, cropRectOf(crop), geometryOf(crop));
      if (typeof r?.d_max === 'number') changeDraft((d) => ({ ...d, params: { ...d.params, d_max_override: r.d_max } }));
    } catch {
      // The crop stays applied without a new white point.
    }
  }
  clearProofValues();
}

/** Makes a picked film base the folder's, develops the folder again and redraws the roll. */
export async function applyRollBase(rgb: Rgb): Promise<void> {
  const folder = get(selectedFolder);
  if (folder === null) return;
  setFolderBase(folder, rgb);
  clearProofValues();
  await redevelopFolder();
  void renderDraft(get(rollDraft));
}

export type RollTool = 'none' | 'base' | 'crop';
export type RollKey = 'close' | 'apply' | 'swap' | 'turn-right' | 'turn-left' | null;

/** What a key does with a tool open: close it, or in the crop tool apply, swap the orientation or turn. */
export function rollKey(
  tool: RollTool,
  e: { key: string; metaKey: boolean; ctrlKey: boolean },
  typing: boolean
): RollKey {
  if (tool === 'base') return e.key === 'Escape' ? 'close' : null;
  if (tool !== 'crop') return null;
  const mod = e.metaKey || e.ctrlKey;
  if (e.key === 'Escape') return 'close';
  if (e.key === 'Enter' && !typing) return 'apply';
  if ((e.key === 'x' || e.key === 'X') && !mod && !typing) return 'swap';
  if (mod && e.key === ']') return 'turn-right';
  if (mod && e.key === '[') return 'turn-left';
  return null;
}
