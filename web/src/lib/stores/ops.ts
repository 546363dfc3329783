// Page operations on the shared stores: selection, folder filter, preview
// cache and the toast.
import { get } from 'svelte/store';
import {
  activeId,
  folderImages,
  images,
  insideFolder,
  previewById,
  selectedFolder,
  selection,
  toast
} from './app';

export interface Modifiers {
  /** Command (Mac) or Control held. */
  meta?: boolean;
  shift?: boolean;
}

/** Makes an image active and the only one selected (null: nothing active, nothing selected). */
export function setActive(id: string | null): void {
  activeId.set(id);
  selection.set(id === null ? { selected: new Set(), anchor: null } : { selected: new Set([id]), anchor: id });
}

/** A click on an image, with the modifier keys held. */
export function clickSelect(id: string, mods: Modifiers = {}): void {
  if (!mods.meta && !mods.shift) {
    setActive(id);
    return;
  }
  const sel = get(selection);
  const ids = get(folderImages).map((img) => img.id);
  if (mods.shift && sel.anchor !== null && ids.includes(sel.anchor)) {
    const a = ids.indexOf(sel.anchor);
    const b = ids.indexOf(id);
    const range = b < 0 ? [id] : ids.slice(Math.min(a, b), Math.max(a, b) + 1);
    selection.set({ selected: new Set(range), anchor: sel.anchor });
  } else if (mods.meta) {
    const next = new Set(sel.selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    selection.set({ selected: next, anchor: id });
  } else {
    selection.set({ selected: new Set([id]), anchor: id });
  }
}

export function selectAllInFolder(): void {
  const ids = get(folderImages).map((img) => img.id);
  selection.set({ selected: new Set(ids), anchor: ids.length ? ids[ids.length - 1] : null });
}

/** The ids an action applies to: the selection, else the active image, else none. */
export function targetIds(): string[] {
  const sel = get(selection);
  if (sel.selected.size > 0) return [...sel.selected];
  const id = get(activeId);
  return id === null ? [] : [id];
}

export function selectFolder(folder: string | null): void {
  selectedFolder.set(folder);
  const id = get(activeId);
  const list = get(images);
  const active = id === null ? undefined : list.find((img) => img.id === id);
  if (active && insideFolder(active, folder)) return;
  const first = list.find((img) => insideFolder(img, folder));
  setActive(first ? first.id : null);
}

export function toggleSelectAll(ids: string[]): void {
  const sel = get(selection);
  if (ids.length > 0 && ids.every((id) => sel.selected.has(id))) {
    selection.set({ selected: new Set(), anchor: sel.anchor });
    return;
  }
  selection.set({ selected: new Set(ids), anchor: ids.length ? ids[ids.length - 1] : null });
}

export const PREVIEW_LIMIT = 96;

/** Keeps the last rendered preview of an image, the newest last, at most 96. */
export function rememberPreview(id: string, url: string): void {
  const map = get(previewById);
  if (map[id] === url) return;
  const next: Record<string, string> = {};
  for (const [k, v] of Object.entries(map)) if (k !== id) next[k] = v;
  next[id] = url;
  const keys = Object.keys(next);
  for (let i = 0; i < keys.length - PREVIEW_LIMIT; i++) delete next[keys[i]];
  previewById.set(next);
}

export function forgetPreview(id: string): void {
  const map = get(previewById);
  if (!(id in map)) return;
  const next = { ...map };
  delete next[id];
  previewById.set(next);
}

let toastCounter = 0;
let toastTimer: ReturnType<typeof setTimeout> | null = null;

/** Shows a toast; a newer one replaces it and keeps its own full duration. */
export function showToast(message: string, duration = 2400): void {
  if (toastTimer !== null) clearTimeout(toastTimer);
  const id = ++toastCounter;
  toast.set({ id, msg: message });
  toastTimer = setTimeout(() => {
    toastTimer = null;
    if (get(toast)?.id === id) toast.set(null);
  }, duration);
}
