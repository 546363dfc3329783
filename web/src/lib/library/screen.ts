// What the Library screen does beyond drawing: the width of its folder pane,
// choosing files or folders to import, removing a folder's images, the
// metadata the user types over the file's own, and the screen's keys. The
// component keeps only its view state (menus, progress, hover) and calls these.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { ImageEntry, JsonObject } from '$lib/client/types';
import { openDialog } from '$lib/platform/dialogs';
import { activeId, images, insideFolder, metaById, selectedFolder } from '$lib/stores/app';
import { importList, removeImage } from './actions';
import { arrowTarget, withMetaField, type MetaField } from './grid';

// --- the folder pane ----------------------------------------------------------------------
/** The folder pane's width in CSS pixels: 160..480, 232 until the user drags it. */
export const LEFT_MIN = 160;
export const LEFT_MAX = 480;
export const LEFT_DEFAULT = 232;

/** The stored width (local storage text, null when none), or the default when it is missing or out of range. */
export function leftWidthOf(stored: string | null): number {
  const n = Number(stored);
  return stored !== null && Number.isFinite(n) && n >= LEFT_MIN && n <= LEFT_MAX ? n : LEFT_DEFAULT;
}

/** The width after a drag of `dx` pixels from `start`, kept within 160..480. */
export function leftWidthAfter(start: number, dx: number): number {
  return Math.min(LEFT_MAX, Math.max(LEFT_MIN, start + dx));
}

/** The last component of a folder path, or "—" for none. */
export function folderTitleOf(folder: string | null): string {
  if (!folder) return '—';
  const parts = folder.split('/').filter((p) => p !== '');
  return parts[parts.length - 1] ?? '—';
}

// --- import ---------------------------------------------------------------------------------
/** The film-scan files the user picks, as an import list; null when the picker was closed or failed. */
export async function pickImportFiles(filterName: string): Promise<string[] | null> {
  const picked = await openDialog({
    multiple: true,
    filters: [{ name: filterName, extensions: ['jpg', 'jpeg', 'png', 'dng', 'tif', 'tiff'] }]
  }).catch((err) => {
    console.error('open dialog failed', err);
    return null;
  });
  if (picked === null) return null;
  return importList([Array.isArray(picked) ? picked : [picked]]);
}

/**
 * The files of the folders the user picks, as one import list; null when the
 * picker was closed. A folder that cannot be listed is left out.
 */
export async function pickImportFolders(): Promise<string[] | null> {
  const picked = await openDialog({ directory: true, multiple: true });
  if (picked === null) return null;
  const lists: string[][] = [];
  for (const dir of Array.isArray(picked) ? picked : [picked]) {
    try {
      lists.push(await client.listDirFiles(dir));
    } catch (err) {
      console.error('folder scan failed', dir, err);
    }
  }
  return importList(lists);
}

/** The import list of a drop: its string paths. */
export function droppedFiles(paths: unknown): string[] {
  const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
  return importList([list]);
}

/** Removes every image inside a folder (and its files with `deleteFiles`), then shows every folder. */
export async function removeFolderImages(path: string, deleteFiles: boolean): Promise<void> {
  const ids = get(images)
    .filter((img) => insideFolder(img, path))
    .map((img) => img.id);
  for (const id of ids) await removeImage(id, deleteFiles);
  selectedFolder.set(null);
}

// --- metadata -------------------------------------------------------------------------------
/** The metadata map with an image's override replaced; an empty override removes the entry. */
export function withOverride(map: Record<string, JsonObject>, id: string, next: JsonObject): Record<string, JsonObject> {
  const out = { ...map };
  if (Object.keys(next).length === 0) delete out[id];
  else out[id] = next;
  return out;
}

/** Types one metadata field of the active image (an empty text gives the file's own back). */
export function setActiveMetaField(field: MetaField, text: string): void {
  const id = get(activeId);
  if (id === null) return;
  const next = withMetaField(get(metaById)[id] ?? {}, field, text);
  metaById.update((m) => withOverride(m, id, next));
}

/** Drops every typed field of the active image. */
export function resetActiveMeta(): void {
  const id = get(activeId);
  if (id === null) return;
  metaById.update((m) => withOverride(m, id, {}));
}

/** The typed text of a field, or "" for none. */
export const overrideText = (meta: JsonObject, f: MetaField) => (typeof meta[f] === 'string' ? (meta[f] as string) : '');

/** The file's own text of a field, or "—" for none. */
export function ownText(img: ImageEntry, f: MetaField): string {
  const v = img.metadata?.[f];
  return typeof v === 'string' && v !== '' ? v : '—';
}

// --- keys -----------------------------------------------------------------------------------
export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
}

/** What a key does on the Library screen: select all, delete the selection, or make another image active. */
export type LibraryKey = { kind: 'select-all' } | { kind: 'delete' } | { kind: 'activate'; id: string } | null;

/** The Library's answer to a key, given the folder's images in grid order and the active image. */
export function libraryKey(e: KeyLike, ids: readonly string[], active: string | null): LibraryKey {
  const mod = e.metaKey || e.ctrlKey;
  if (mod && e.key.toLowerCase() === 'a') return { kind: 'select-all' };
  if (mod && e.key === 'Backspace') return { kind: 'delete' };
  if (mod || e.altKey) return null;
  const next = arrowTarget(ids, active, e.key);
  return next === null ? null : { kind: 'activate', id: next };
}
