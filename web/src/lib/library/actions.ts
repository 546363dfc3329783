// Operations on the library as a whole, shared by several screens: importing
// files, the automatic develop that gives a newly developed image its first
// edit record and thumbnail, developing every undeveloped image of a folder,
// deleting images, following a saved roll, the film base of a folder and the
// regeneration of stale thumbnails.
import { get, writable } from 'svelte/store';
import { client, type NormArray } from '$lib/client/commands';
import type { GeometryOptions, ImageEntry, JsonObject, SavedRoll } from '$lib/client/types';
import { sendUsageEvent } from '$lib/debug/usage';
import { defaultEditRecord } from '$lib/edit/defaults';
import { dropHistory, putBackMark, putBackSince } from '$lib/edit/history';
import { translate } from '$lib/i18n';
import {
  activeId,
  cropById,
  developProgress,
  dustById,
  editsById,
  folderBaseByPath,
  folderImages,
  folderOf,
  images,
  module,
  omitPreviewJpgs,
  toast,
  undevelopableIds,
  type Module,
  type Rgb
} from '$lib/stores/app';
import { forgetPreview, selectFolder, showToast } from '$lib/stores/ops';
import { deleteTarget, selection } from '$lib/stores/app';
import { dropPreviewJpgs, fileNameOf, filterImportable, mergeListings, winningFolder } from './paths';
import { isUnreadable, type ImportRefusal } from './unreadable';

export const THUMBNAIL_EDGE = 320;
export const IMPORT_WORKERS = 4;
export const REGEN_WORKERS = 3;
export const DEVELOP_FAILED_TOAST_MS = 8000;

// --- choices carried over from a scanned frame ---------------------------------

export interface CarriedLook {
  light: number;
  warmth: number;
  contrast: number;
}

/** Images whose scanned frame was marked black-and-white (filled by the roll screens). */
export const carriedBwIds = new Set<string>();
/** The quick look of the frame an image was made from (filled by the roll screens). */
export const carriedLookById = new Map<string, CarriedLook>();

// --- small helpers ------------------------------------------------------------

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

function imageById(id: string): ImageEntry | undefined {
  return get(images).find((img) => img.id === id);
}

/** Replaces the image with the entry's id, or appends the entry. */
function putImage(entry: ImageEntry): void {
  images.update((list) => {
    const at = list.findIndex((img) => img.id === entry.id);
    if (at < 0) return [...list, entry];
    const next = [...list];
    next[at] = entry;
    return next;
  });
}

/** Changes the entry of an image that is still in the list. */
function patchImage(id: string, patch: Partial<ImageEntry>): void {
  images.update((list) => {
    const at = list.findIndex((img) => img.id === id);
    if (at < 0) return list;
    const next = [...list];
    next[at] = { ...next[at], ...patch };
    return next;
  });
}

/** An answer of the native side as the page holds an image entry. */
function asEntry(e: ImageEntry): ImageEntry {
  return { ...e, positive: e.positive ?? false, thumb_stale: e.thumb_stale ?? false };
}

const twoFrames = (): Promise<void> =>
  new Promise((resolve) => {
    if (typeof requestAnimationFrame !== 'function') {
      setTimeout(resolve, 0);
      return;
    }
    requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
  });

// --- folder film base ---------------------------------------------------------

/** The record with a null `base_override` filled from the folder's film base. */
export function withFolderBase(params: JsonObject, folder: string): JsonObject {
  const own = params.base_override;
  if (own !== null && own !== undefined) return { ...params };
  const base = get(folderBaseByPath)[folder];
  return { ...params, base_override: base ?? null };
}

/** The record an image's renders and analyses get: its stored record (or `fallback`) with the folder's base. */
export function effectiveParams(id: string, fallback?: JsonObject): JsonObject {
  const img = imageById(id);
  const rec = get(editsById)[id] ?? fallback ?? defaultEditRecord();
  return withFolderBase(rec, img ? folderOf(img.path) : '');
}

/** Sets a folder's film base and saves it at once. */
export function setFolderBase(folder: string, base: Rgb): void {
  folderBaseByPath.update((m) => ({ ...m, [folder]: base }));
  client.saveAppState(`folder_base:${folder}`, JSON.stringify(base)).catch(() => {});
}

// --- geometry of an image for analyses and thumbnails ---------------------------

/** The crop rectangle of a crop state as [x, y, w, h], or null without one. */
export function cropRectOf(crop: JsonObject | null | undefined): NormArray | null {
  const r = crop?.rect as { x: number; y: number; w: number; h: number } | undefined;
  if (!r) return null;
  return [r.x, r.y, r.w, r.h];
}

/** The geometry options of a crop state (all defaults without one). */
export function geometryOf(crop: JsonObject | null | undefined): GeometryOptions {
  return {
    rot90: num(crop?.rot90, 0),
    flip_h: crop?.flipH === true,
    flip_v: crop?.flipV === true,
    angle: num(crop?.angle, 0)
  };
}

/** The view of a 320 px thumbnail of an image, with its crop, orientation and dust. */
export function thumbnailView(id: string, edge = THUMBNAIL_EDGE): JsonObject {
  const crop = get(cropById)[id] ?? null;
  const g = geometryOf(crop);
  const view: JsonObject = {
    image_crop: cropRectOf(crop),
    rot90: g.rot90,
    flip_h: g.flip_h,
    flip_v: g.flip_v,
    angle: g.angle,
    edge
  };
  const dust = get(dustById)[id];
  if (dust) {
    view.dust = Array.isArray(dust.strokes) ? dust.strokes : [];
    view.ir_removal = dust.irRemoval ?? { enabled: false, sensitivity: 50 };
  }
  return view;
}

function applyMeasuredWb(r: JsonObject, wb: { temp: number; tint: number }): void {
  r.temp = wb.temp;
  r.tint = wb.tint;
  r.wb_baseline = [1, 1, 1];
}

// --- import ---------------------------------------------------------------------

/**
 * The files to import from folder listings, dropped files or files picked in
 * the dialog: importable ones, each once, without preview JPEGs beside a
 * master while `omitPreviewJpgs` is on.
 */
export function importList(lists: readonly (readonly string[])[]): string[] {
  const files = filterImportable(mergeListings(lists));
  return get(omitPreviewJpgs) ? dropPreviewJpgs(files) : files;
}

/**
 * The paths the last batch imported with progress or by a drop refused, with
 * the native sentences; the Library shows them until the next such batch.
 */
export const importRefusals = writable<ImportRefusal[]>([]);

type Imported = { entry: ImageEntry } | { error: string };

/** Imports one file; answers its entry, or null when the import failed. */
export async function importOne(path: string, quiet = false): Promise<ImageEntry | null> {
  const r = await importOrRefusal(path, quiet);
  return 'entry' in r ? r.entry : null;
}

async function importOrRefusal(path: string, quiet: boolean): Promise<Imported> {
  let entry: ImageEntry;
  try {
    entry = asEntry(await client.importImage(path));
  } catch (err) {
    console.error('import failed', path, err);
    return { error: String(err) };
  }
  // A file that could not be read before and reads now waits to be developed again.
  const before = imageById(entry.id);
  if (before && isUnreadable(before) && !isUnreadable(entry)) {
    undevelopableIds.update((set) => {
      const next = new Set(set);
      next.delete(entry.id);
      return next;
    });
  }
  putImage(entry);
  if (get(activeId) === null) activeId.set(entry.id);
  const auto = entry.auto_crop;
  if (auto && typeof auto === 'object') {
    const rect = { x: auto.x, y: auto.y, w: auto.w, h: auto.h };
    cropById.update((m) => ({
      ...m,
      [entry.id]: { rect, aspect: 'original', orientation: 'landscape', rot90: 0, flipH: false, flipV: false, angle: 0 }
    }));
    // Imports of a batch answer many at a time: a toast that already says
    // this stays up instead of being drawn again for every file.
    const msg = translate('toast.frameTrimmed');
    if (!quiet && get(toast)?.msg !== msg) showToast(msg);
  }
  return { entry };
}

/**
 * Imports a list four at a time, reporting after every file, then selects the
 * folder that received most of the files. Answers the entries in list order
 * (null where an import failed). Unless quiet, the refused paths of the batch
 * replace `importRefusals`.
 */
export async function importPaths(
  paths: readonly string[],
  onProgress?: (done: number, total: number) => void,
  quiet = false
): Promise<(ImageEntry | null)[]> {
  const out: (ImageEntry | null)[] = new Array(paths.length).fill(null);
  const refused: (ImportRefusal | null)[] = new Array(paths.length).fill(null);
  let next = 0;
  let done = 0;
  const worker = async () => {
    while (next < paths.length) {
      const i = next++;
      const r = await importOrRefusal(paths[i], quiet);
      if ('entry' in r) out[i] = r.entry;
      else refused[i] = { path: paths[i], error: r.error };
      done++;
      onProgress?.(done, paths.length);
    }
  };
  await Promise.all(Array.from({ length: Math.min(IMPORT_WORKERS, paths.length) }, worker));
  if (!quiet) importRefusals.set(refused.filter((r): r is ImportRefusal => r !== null));
  const folder = winningFolder(out.filter((e): e is ImageEntry => e !== null).map((e) => folderOf(e.path)));
  if (folder !== null) selectFolder(folder);
  return out;
}

// --- automatic develop ------------------------------------------------------------

/**
 * The carried look of a scanned frame on a record (changed in place): warmth
 * moves the temperature in mireds; light and contrast apply only to a first
 * record with automatic exposure (`withLight`).
 */
export function applyCarriedLook(r: JsonObject, look: CarriedLook, withLight: boolean): void {
  const warmth = num(look.warmth, 0);
  if (warmth !== 0) {
    const m = 1e6 / Math.max(1, num(r.temp, 5500)) - (warmth / 100) * 50;
    r.temp = clamp(1e6 / Math.max(1, m), 2000, 25000);
  }
  if (withLight) {
    r.exposure = clamp(num(r.exposure, 0) + (num(look.light, 0) / 100) * 1.25, -5, 5);
    r.contrast = clamp(num(r.contrast, 0) + (num(look.contrast, 0) / 100) * 45, -100, 100);
  }
}

/**
 * Gives a developed image its first edit record: measured white balance,
 * optionally automatic exposure, per-zone gains, neutral tint and the carried
 * choices of its scanned frame; then a fresh thumbnail. Commits no undo step.
 * A record the image got while this ran is never overwritten, and nothing is
 * stored when the image was put back as it was since `since` (a mark the
 * caller took when it decided on this develop; by default, now).
 */
export async function autoDevelop(
  id: string,
  entry: ImageEntry,
  withAutoExposure: boolean,
  since: number = putBackMark(id)
): Promise<void> {
  const storedAtStart = get(editsById)[id];
  const mark = since;
  const hadRecord = storedAtStart !== undefined;
  const r: JsonObject = hadRecord ? { ...storedAtStart } : { ...defaultEditRecord(), positive: entry.positive === true };
  if (carriedBwIds.has(id)) r.monochrome = true;
  const crop = get(cropById)[id] ?? null;
  const rect = cropRectOf(crop);
  const geom = geometryOf(crop);
  const folder = folderOf(entry.path);
  const eff = () => withFolderBase(r, folder);

  try {
    applyMeasuredWb(r, await client.asShotWb(id, eff(), rect, geom));
    r.wb_manual = false;
  } catch (err) {
    console.warn('autoDevelop: as_shot_wb failed', id, err);
    return;
  }
  if (withAutoExposure) {
    try {
      r.exposure = (await client.autoBrightness(id, eff(), rect, geom)).exposure;
    } catch {
      // The exposure stays as it was.
    }
    try {
      applyMeasuredWb(r, await client.asShotWb(id, eff(), rect, geom));
      r.wb_manual = false;
    } catch {
      // The first measurement stands.
    }
  }
  try {
    const pz = await client.perZoneWb(id, eff(), rect, geom);
    r.pz_sh = pz.sh;
    r.pz_mid = pz.mid;
    r.pz_hi = pz.hi;
  } catch {
    // The default gains stay.
  }
  try {
    r.tint = await client.neutralTint(id, eff(), rect, geom);
  } catch {
    // The measured tint stays.
  }
  const look = carriedLookById.get(id);
  if (look) applyCarriedLook(r, look, withAutoExposure && !hadRecord);

  // The image may have been deleted, edited (or developed by another caller)
  // or put back as it was while the measurements ran: a newer record wins.
  if (!imageById(id) || putBackSince(id, mark)) return;
  if (get(editsById)[id] === storedAtStart) editsById.update((m) => ({ ...m, [id]: r }));

  try {
    const stored = get(editsById)[id] ?? r;
    const url = await client.thumbnail(id, withFolderBase(stored, folder), thumbnailView(id));
    await client.saveThumbnail(id, url);
    patchImage(id, { thumbnail: url, thumb_stale: false });
  } catch {
    // The old thumbnail stays; a later pass may make a new one.
  }
}

// --- develop all ------------------------------------------------------------------

let developAllRunning = false;

/** Develops every undeveloped image of the folder, one at a time under the scrim, then shows `target`. */
export async function developAll(target: Module = 'develop'): Promise<void> {
  if (developAllRunning) return;
  const undeveloped = get(folderImages).filter((img) => !img.developed);
  // A file no decoder read at its import is no photo to develop: it is left
  // out, said once, and no longer counted as waiting.
  const unreadable = undeveloped.filter(isUnreadable);
  const pending = undeveloped.filter((img) => !isUnreadable(img));
  let leftOut: string | null = null;
  if (unreadable.length > 0) {
    undevelopableIds.update((set) => new Set([...set, ...unreadable.map((img) => img.id)]));
    const first = unreadable[0].file_name || fileNameOf(unreadable[0].path);
    leftOut = translate('toast.unreadableLeftOut', { count: unreadable.length, detail: first });
  }
  if (pending.length === 0) {
    if (leftOut !== null) showToast(leftOut, DEVELOP_FAILED_TOAST_MS);
    module.set(target);
    return;
  }
  developAllRunning = true;
  const total = pending.length;
  try {
    developProgress.set({ active: true, done: 0, total });
    await twoFrames();

    const successes: ImageEntry[] = [];
    const failures: string[] = [];
    for (const img of pending) {
      const name = img.file_name || img.id;
      let ok = false;
      try {
        const entry = asEntry(await client.developImage(img.id));
        putImage(entry);
        if (entry.developed) {
          ok = true;
          successes.push(entry);
        } else {
          console.error('develop returned developed=false', img.id);
          failures.push(`${name}: develop returned but not marked developed`);
        }
      } catch (err) {
        console.error('develop failed', img.id, err);
        failures.push(`${name}: ${String(err)}`);
      }
      undevelopableIds.update((set) => {
        const next = new Set(set);
        if (ok) next.delete(img.id);
        else next.add(img.id);
        return next;
      });
      developProgress.update((p) => ({ ...p, done: p.done + 1 }));
    }

    if (successes.length > 0) {
      try {
        const answer = await client.rollBase(successes.map((e) => e.id));
        if (answer !== null && answer !== undefined) setFolderBase(folderOf(successes[0].path), answer.base);
      } catch (err) {
        console.error('rollBase failed', err);
      }
    }
    for (const entry of successes) {
      if (get(editsById)[entry.id] !== undefined) continue;
      await autoDevelop(entry.id, entry, true);
    }
    const words = [
      failures.length > 0 ? translate('toast.developFailed', { count: failures.length, detail: failures[0] }) : null,
      leftOut
    ].filter((w): w is string => w !== null);
    if (words.length > 0) showToast(words.join(' · '), DEVELOP_FAILED_TOAST_MS);
    if (get(activeId) === null) {
      const first = get(folderImages)[0];
      if (first) activeId.set(first.id);
    }
    sendUsageEvent('images_developed', { count: total });
    module.set(target);
    await twoFrames();
  } finally {
    developProgress.set({ active: false, done: total, total });
    developAllRunning = false;
  }
}

// --- delete -----------------------------------------------------------------------

/** Deletes one image (and its file, to the Trash, when asked); a failure changes nothing. */
export async function removeImage(id: string, deleteFile: boolean): Promise<void> {
  const before = get(images);
  const i = before.findIndex((img) => img.id === id);
  if (i < 0) return;
  try {
    await client.deleteImage(id, deleteFile);
  } catch (err) {
    console.error('delete failed', id, err);
    return;
  }
  const neighbour = before[i + 1] ?? before[i - 1] ?? null;
  images.update((list) => list.filter((img) => img.id !== id));
  const without = <T>(m: Record<string, T>): Record<string, T> => {
    if (!(id in m)) return m;
    const next = { ...m };
    delete next[id];
    return next;
  };
  editsById.update(without);
  cropById.update(without);
  dustById.update(without);
  dropHistory(id);
  forgetPreview(id);
  if (get(activeId) === id) activeId.set(neighbour ? neighbour.id : null);
  if (get(images).length === 0) module.set('library');
}

/** The delete confirmation's actions: every id of `deleteTarget`, one after another. */
export async function deleteTargets(deleteFile: boolean): Promise<void> {
  const ids = get(deleteTarget);
  deleteTarget.set([]);
  selection.set({ selected: new Set(), anchor: null });
  for (const id of ids) await removeImage(id, deleteFile);
}

// --- after a roll was saved ---------------------------------------------------------

/**
 * Brings the library up to date after "save_roll": follows the scans that
 * moved, drops images whose files are gone, imports the other originals
 * quietly. A failure of either command ends it and reaches the caller.
 */
export async function syncLibraryAfterSave(oldPaths: readonly string[], result: SavedRoll): Promise<void> {
  const originals = result.originals ?? [];
  const moved =
    originals.length === oldPaths.length && oldPaths.length > 0
      ? await client.libraryFollowMoves(oldPaths.map((p, k) => [p, originals[k]] as [string, string]))
      : [];
  for (const m of moved) patchImage(m.id, { path: m.path, file_name: m.file_name, offline: false });
  const gone = await client.libraryIdsForPaths([...oldPaths]);
  for (const id of gone) await removeImage(id, false);
  const movedTo = new Set(moved.map((m) => m.path));
  const rest = originals.filter((p) => !movedTo.has(p));
  if (rest.length > 0) await importPaths(rest, undefined, true);
}

// --- stale thumbnails -----------------------------------------------------------------

const regenerating = new Set<string>();
let passRunning = false;

/** Ids whose thumbnail is being made now (for tests and screens). */
export function regeneratingIds(): ReadonlySet<string> {
  return regenerating;
}

/** Renders and stores a fresh 320 px thumbnail; answers whether it succeeded. */
export async function regenerateThumbnail(entry: ImageEntry): Promise<boolean> {
  if (!entry.developed || entry.offline || regenerating.has(entry.id)) return false;
  const id = entry.id;
  regenerating.add(id);
  try {
    await client.ensureDeveloped(id);
    const folder = folderOf(entry.path);
    const stored = get(editsById)[id];
    let rec: JsonObject;
    if (stored !== undefined) {
      rec = withFolderBase(stored, folder);
    } else {
      rec = withFolderBase({ ...defaultEditRecord(), positive: entry.positive === true }, folder);
      const crop = get(cropById)[id] ?? null;
      const rect = cropRectOf(crop);
      const geom = geometryOf(crop);
      applyMeasuredWb(rec, await client.asShotWb(id, rec, rect, geom));
      try {
        const pz = await client.perZoneWb(id, rec, rect, geom);
        rec.pz_sh = pz.sh;
        rec.pz_mid = pz.mid;
        rec.pz_hi = pz.hi;
      } catch {
        // The default gains stay.
      }
    }
    const url = await client.thumbnail(id, rec, thumbnailView(id));
    await client.saveThumbnail(id, url);
    patchImage(id, { thumbnail: url, thumb_stale: false });
    return true;
  } catch (err) {
    console.warn(`thumbRegen: regenOne failed for ${id}`, err);
    return false;
  } finally {
    regenerating.delete(id);
  }
}

/** Regenerates every stale thumbnail, three at a time; a call while a pass runs does nothing. */
export async function regenerateStale(): Promise<void> {
  if (passRunning) return;
  passRunning = true;
  const tried = new Set<string>();
  const nextStale = () =>
    get(images).find((img) => img.developed && img.thumb_stale && !regenerating.has(img.id) && !tried.has(img.id));
  const worker = async () => {
    for (let img = nextStale(); img; img = nextStale()) {
      tried.add(img.id);
      await regenerateThumbnail(img);
    }
  };
  try {
    await Promise.all(Array.from({ length: REGEN_WORKERS }, worker));
  } finally {
    passRunning = false;
  }
}

/** Marks the thumbnails of developed images stale (telling the catalog when `persist`) and regenerates them. */
export function markThumbnailsStale(ids: readonly string[], persist: boolean): void {
  if (ids.length === 0) return;
  const want = new Set(ids);
  const marked = get(images)
    .filter((img) => want.has(img.id) && img.developed)
    .map((img) => img.id);
  if (marked.length > 0) {
    const set = new Set(marked);
    images.update((list) => list.map((img) => (set.has(img.id) ? { ...img, thumb_stale: true } : img)));
    if (persist) client.invalidateThumbnails(marked).catch(() => {});
  }
  void regenerateStale();
}
