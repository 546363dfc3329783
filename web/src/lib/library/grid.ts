// Pure parts of the Library screen: the folder tree, the grid's geometry,
// the arrow-key moves and the metadata panel's texts.
import type { JsonObject } from '$lib/client/types';

export interface TreeImage {
  id: string;
  path: string;
}

/** A folder of the tree; `kind` "disk" is the startup disk (its name comes from the catalogs). */
export interface FolderNode {
  name: string;
  fullPath: string;
  kind: 'disk' | 'volume' | 'folder';
  children: FolderNode[];
  imageIds: string[];
}

const DRIVE = /^[A-Za-z]:$/;

/** The volume a list of folder components lies on: its name, path and how many components it takes. */
function volumeOf(parts: string[]): { name: string; path: string; skip: number } | null {
  if (parts[0] === 'Volumes' && parts.length >= 2) return { name: parts[1], path: `/Volumes/${parts[1]}`, skip: 2 };
  // Removable media on Linux: /media/<user>/<volume> and /run/media/<user>/<volume>.
  if (parts[0] === 'media' && parts.length >= 3) return { name: parts[2], path: `/media/${parts[1]}/${parts[2]}`, skip: 3 };
  if (parts[0] === 'run' && parts[1] === 'media' && parts.length >= 4)
    return { name: parts[3], path: `/run/media/${parts[2]}/${parts[3]}`, skip: 4 };
  return null;
}

/** The folder tree of the images, roots and children in order of first appearance. */
export function buildFolderTree(list: readonly TreeImage[]): FolderNode[] {
  const roots: FolderNode[] = [];
  const node = (name: string, fullPath: string, kind: FolderNode['kind']): FolderNode => ({
    name,
    fullPath,
    kind,
    children: [],
    imageIds: []
  });
  for (const img of list) {
    const parts = img.path.replaceAll('\\', '/').split('/').filter((p) => p !== '');
    parts.pop();
    const vol = volumeOf(parts);
    const rootName = vol ? vol.name : '';
    const rootPath = vol ? vol.path : '';
    let cur: FolderNode | undefined = roots.find((r) => r.fullPath === rootPath && r.name === rootName);
    if (!cur) {
      cur = node(rootName, rootPath, vol ? 'volume' : 'disk');
      roots.push(cur);
    }
    for (const comp of parts.slice(vol ? vol.skip : 0)) {
      const path: string =
        cur.fullPath === '' && cur.kind === 'disk' ? (DRIVE.test(comp) ? comp : `/${comp}`) : `${cur.fullPath}/${comp}`;
      let child: FolderNode | undefined = cur.children.find((c) => c.fullPath === path);
      if (!child) {
        child = node(comp, path, 'folder');
        cur.children.push(child);
      }
      cur = child;
    }
    cur.imageIds.push(img.id);
  }
  return roots.map((root) => {
    let n = root;
    while (n.imageIds.length === 0 && n.children.length === 1) n = n.children[0];
    return n;
  });
}

/** The number of images in a folder and all its descendants. */
export function folderCount(n: FolderNode): number {
  return n.children.reduce((sum, c) => sum + folderCount(c), n.imageIds.length);
}

export const MIN_CELL = 130;
const MARGIN = 16;
const GAP = 12;

/** Cell edge, columns and whether the grid is in high-resolution mode, for a width and zoom 0..100. */
export function gridGeometry(width: number, zoom: number): { edge: number; cols: number; hires: boolean } {
  const largest = Math.max(MIN_CELL, width - MARGIN);
  const edge = MIN_CELL + (zoom / 100) * (largest - MIN_CELL);
  const cols = Math.max(1, Math.floor((width - MARGIN + GAP) / (edge + GAP)));
  return { edge, cols, hires: cols <= 2 };
}

/** The zoom after a Control-wheel step. */
export function zoomAfterWheel(zoom: number, deltaY: number): number {
  return Math.min(100, Math.max(0, zoom - 0.5 * deltaY));
}

/** The image an arrow key makes active, or null when the key does nothing here. */
export function arrowTarget(ids: readonly string[], active: string | null, key: string): string | null {
  if (ids.length === 0) return null;
  const at = Math.max(0, active === null ? 0 : ids.indexOf(active));
  switch (key) {
    case 'ArrowLeft':
      return ids[Math.max(0, at - 1)];
    case 'ArrowRight':
      return ids[Math.min(ids.length - 1, at + 1)];
    case 'ArrowUp':
      return ids[0];
    case 'ArrowDown':
      return ids[ids.length - 1];
    default:
      return null;
  }
}

const DATE_TIME = /^(\d{4})\D(\d{2})\D(\d{2})[ T](\d{2}):(\d{2})/;
const DATE_ONLY = /^(\d{4})\D(\d{2})\D(\d{2})/;

/** A date text as the date field shows it (YYYY-MM-DDTHH:MM), or '' when it is none of the known forms. */
export function dateFieldText(date: string | null | undefined): string {
  if (typeof date !== 'string' || date === '') return '';
  if (date.includes('T')) return date.slice(0, 16);
  const m = DATE_TIME.exec(date);
  if (m) return `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}`;
  const d = DATE_ONLY.exec(date);
  if (d) return `${d[1]}-${d[2]}-${d[3]}T00:00`;
  return '';
}

/** A file size in decimal units: MB with one decimal above 1,000,000 bytes, else whole KB. */
export function fileSizeText(bytes: number): string {
  if (bytes > 1_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  return `${Math.round(bytes / 1000)} KB`;
}

export const META_FIELDS = ['camera', 'lens', 'iso', 'shutter', 'aperture', 'date', 'note'] as const;
export type MetaField = (typeof META_FIELDS)[number];

/** The override with one field typed: the trimmed text, or the field removed when empty. */
export function withMetaField(override: JsonObject, field: MetaField, text: string): JsonObject {
  const next: JsonObject = { ...override };
  const v = text.trim();
  if (v === '') delete next[field];
  else next[field] = v;
  return next;
}
