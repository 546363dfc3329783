// The stores every screen shares. A store holds one value, tells each new
// subscriber the current value at once and every later value as it is set.
// Records in stores are never changed in place: a change stores a new object,
// so a change is found by comparing references.
import { derived, get, writable, type Readable, type Writable } from 'svelte/store';
import type { FrameEdits, ImageEntry, JsonObject, ScanResult } from '$lib/client/types';
import { defaultDustState, defaultEditRecord } from '$lib/edit/defaults';
import type { CopiedSettings } from '$lib/edit/copy';
import type { DustState, EditRecord } from '$lib/edit/types';

export type Module = 'scan' | 'finish' | 'library' | 'roll' | 'develop';
export type Rgb = [number, number, number];
export type Spot = { x: number; y: number };

// --- library and active image ---------------------------------------------
export const images = writable<ImageEntry[]>([]);
export const activeId = writable<string | null>(null);
export const module = writable<Module>('scan');
export const scanRoll = writable<string>('');
export const readyRoll = writable<string>('');

// --- per-image state ---------------------------------------------------------
export const editsById = writable<Record<string, EditRecord>>({});
export const cropById = writable<Record<string, JsonObject | null>>({});
export const dustById = writable<Record<string, DustState>>({});
export const metaById = writable<Record<string, JsonObject>>({});
export const autodustSpotsById = writable<Record<string, Spot[]>>({});

export const activeCrop = derived([cropById, activeId], ([m, id]) =>
  id !== null && m[id] !== undefined ? m[id] : null
);
export const activeDust = derived([dustById, activeId], ([m, id]) =>
  id !== null && m[id] !== undefined ? m[id] : defaultDustState()
);
export const activeAutodustSpots = derived([autodustSpotsById, activeId], ([m, id]) =>
  id !== null && m[id] !== undefined ? m[id] : []
);
export const activeMeta = derived([metaById, activeId], ([m, id]) =>
  id !== null && m[id] !== undefined ? m[id] : {}
);

/**
 * The edit record of the active image: a view of `editsById`, not a store of
 * its own. Reading gives the stored record or fresh defaults; set stores a
 * shallow copy under the active id; with no active image set and update do
 * nothing.
 */
export const params: Writable<EditRecord> = {
  subscribe: derived([editsById, activeId], ([m, id]) =>
    id !== null && m[id] !== undefined ? m[id] : defaultEditRecord()
  ).subscribe,
  set(value: EditRecord) {
    const id = get(activeId);
    if (id === null) return;
    editsById.update((m) => ({ ...m, [id]: { ...value } }));
  },
  update(fn: (value: EditRecord) => EditRecord) {
    const id = get(activeId);
    if (id === null) return;
    editsById.update((m) => {
      const current = m[id] !== undefined ? m[id] : defaultEditRecord();
      return { ...m, [id]: { ...fn(current) } };
    });
  }
};

export const selectedSpot = writable<Spot | null>(null);
export const developRev = writable(0);
export const dustRev = writable(0);
export const developProgress = writable({ active: false, done: 0, total: 0 });

// --- folders -----------------------------------------------------------------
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

// --- selection -----------------------------------------------------------------
export interface Selection {
  selected: Set<string>;
  anchor: string | null;
}
export const selection = writable<Selection>({ selected: new Set(), anchor: null });

// --- previews ------------------------------------------------------------------
export const previewSrc = writable('');
export const previewById = writable<Record<string, string>>({});
export const clipWarn = writable({ high: false, low: false, strict: false });

// --- One photo -----------------------------------------------------------------
export const tool = writable<'edit' | 'crop' | 'eraser'>('edit');
export const editPage = writable<'all' | 'basic' | 'curves' | 'color'>('all');
export const baseSampling = writable(false);
export const sampledBase = writable<Rgb | null>(null);
export const sampledDmax = writable<number | null>(null);
export const manualWhitePointIds = writable<Set<string>>(new Set());

// --- preferences -----------------------------------------------------------------
export const hotkeyBindings = writable<Record<string, unknown[]>>({});
export const telemetryOn = writable(false);
export const debugMode = writable(false);
export const omitPreviewJpgs = writable(true);
export const rollFilmEdge = writable(true);
export const rollEdgeText = writable('KODAK 400TX · SAFETY FILM · 5063');
export const rollFilmFormat = writable<'135' | '120'>('135');
export const sheetHeaderPhotographer = writable('');
export const sheetHeaderCamera = writable('');
export const sheetHeaderFilm = writable('');
export const sheetHeaderDate = writable('');

// --- actions and dialogs -----------------------------------------------------------
export const deleteTarget = writable<string[]>([]);
export const copiedSettings = writable<CopiedSettings | null>(null);
export const copySettingsOpen = writable(false);
export type HdrMode = 'hidden' | 'live-edr' | 'gainmap-fallback';
export const hdrMode = writable<HdrMode>('gainmap-fallback');
export const toast = writable<{ id: number; msg: string } | null>(null);
export type TourStep = 'base-tool' | 'crop-tool' | 'tune-tab';
export const tourStep = writable<TourStep | null>(null);
export const onboardingDone = writable(false);
export const updateSkipVersion = writable('');
export const updateLastCheck = writable(0);

// --- scanned frames and rolls ---------------------------------------------------------
/** A frame's changes not yet developed by the native side. */
export interface PendingEdit {
  /** The edits to reach. */
  target: FrameEdits;
  /** Turns, mirror, crop and film kind made since the preview was developed, which the page draws itself. */
  view: FrameEdits;
  /** A change the page cannot draw is waiting for the native result. */
  stale: boolean;
  /** The running save loop. */
  saving: Promise<void> | null;
  /** Milliseconds (performance clock) before which the loop sends nothing. */
  quietUntil: number;
}
/** Frame key "<roll>#<frame>" → its unsaved changes. */
export const pending = writable<Record<string, PendingEdit>>({});
/** Frame key → the newest record of that frame received since the page loaded. */
export const latest = writable<Record<string, ScanResult>>({});
/** The text of the last failed frame save; the screens show it and empty it. */
export const editError = writable('');

/** More adjustments: the frame, the library image opened for it and the screen to go back to. */
export interface AdvancedTarget {
  photo: ScanResult;
  imageId: string;
  back: 'scan' | 'finish';
}
/** Set while More adjustments is open; the top bar shows its bar then. */
export const advancedFor = writable<AdvancedTarget | null>(null);
/** True while Done or Start over of More adjustments runs. */
export const advancedSaving = writable(false);

/** The Ready to save screen's choices for one working roll, kept across screens. */
export interface FinishState {
  roll: string;
  rollName: string;
  /** Frame number → the name the user typed (also an empty one). */
  names: Record<number, string>;
  editing: number | null;
  format: 'jpeg' | 'tiff';
  keepOriginals: boolean;
}
export const finishState = writable<FinishState | null>(null);

export type { Readable, Writable };
