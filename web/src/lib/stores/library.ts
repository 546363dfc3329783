// The library's stores: its images, the folder filter and what it derives,
// the grid's selection and zoom, and the state of developing and deleting.
import { derived, writable } from 'svelte/store';
import type { ImageEntry, Rgb } from '$lib/client/types';

export const images = writable<ImageEntry[]>([]);

export const selectedFolder = writable<string | null>(null);

/** The folder of an image: its path with "/" separators and the last component removed. */
export function folderOf(path: string): string {
  const p = path.replaceAll('\\', '/');
  const at = p.lastIndexOf('/');
  return at < 0 ? '' : p.slice(0, at);
}

/** True when an image lies inside a folder (null = every folder). */
export function insideFolder(image: ImageEntry, folder: string | null): boolean {
  if (folder === null) return true;
  const f = folderOf(image.path);
  return f === folder || f.startsWith(folder + '/');
}

export const folderImages = derived([images, selectedFolder], ([list, folder]) =>
  list.filter((img) => insideFolder(img, folder))
);
export const developedFolderImages = derived(folderImages, (list) => list.filter((img) => img.developed));
export const hasImages = derived(images, (list) => list.length > 0);
export const hasDeveloped = derived(images, (list) => list.some((img) => img.developed));
export const undevelopableIds = writable<Set<string>>(new Set());
export const undevelopedCount = derived(
  [folderImages, undevelopableIds],
  ([list, skip]) => list.filter((img) => !img.developed && !skip.has(img.id)).length
);
export const gridZoom = writable(55);
export const folderBaseByPath = writable<Record<string, Rgb>>({});

export interface Selection {
  selected: Set<string>;
  anchor: string | null;
}
export const selection = writable<Selection>({ selected: new Set(), anchor: null });
export const deleteTarget = writable<string[]>([]);
export const developProgress = writable({ active: false, done: 0, total: 0 });
