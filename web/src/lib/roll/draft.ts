// The roll draft: one look for every developed frame of the selected folder,
// shown first as draft thumbnails and then written into each frame's edits;
// the temporary proof (each frame at its own automatic exposure and colour);
// and the folder film-base watcher.
import { get, writable, type Writable } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { ImageEntry, JsonObject } from '$lib/client/types';
import { defaultEditRecord } from '$lib/edit/defaults';
import { applyRelative, setBaseOverride, setCrops, setDmaxOverride } from '$lib/edit/copy';
import { putBackMark } from '$lib/edit/history';
import {
  autoDevelop,
  cropRectOf,
  geometryOf,
  markThumbnailsStale,
  setFolderBase,
  withFolderBase
} from '$lib/library/actions';
import {
  cropById,
  developedFolderImages,
  developProgress,
  editsById,
  folderBaseByPath,
  folderImages,
  folderOf,
  images,
  selectedFolder
} from '$lib/stores/app';

const clone = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T));

export interface RollDraft {
  params: JsonObject;
  crop: JsonObject | null;
}

export const rollDraft = writable<RollDraft>({ params: defaultEditRecord(), crop: null });
export const rollReferenceId = writable<string | null>(null);

let baseline: JsonObject = clone(get(rollDraft).params);
let touched = false;
let draftFolder: string | null | undefined = undefined;

export function draftTouched(): boolean {
  return touched;
}
export function draftBaseline(): JsonObject {
  return baseline;
}

/** Replaces the draft and marks it touched. */
export function changeDraft(fn: (d: RollDraft) => RollDraft): void {
  touched = true;
  rollDraft.update(fn);
}

/** The draft's params as a store the sliders and the curves panel bind to. */
export const draftParams: Writable<JsonObject> = {
  subscribe: (run) => {
    let last: JsonObject | undefined;
    return rollDraft.subscribe((d) => {
      if (d.params !== last) {
        last = d.params;
        run(d.params);
      }
    });
  },
  set: (p) => changeDraft((d) => ({ ...d, params: { ...p } })),
  update: (fn) => changeDraft((d) => ({ ...d, params: { ...fn(d.params) } }))
};

/** "Reset": page defaults, keeping the roll's film base and white point. */
export function resetDraft(): void {
  changeDraft((d) => ({
    ...d,
    params: { ...defaultEditRecord(), base_override: d.params.base_override ?? null, d_max_override: d.params.d_max_override ?? null }
  }));
}

// --- proof ---------------------------------------------------------------------------------

export interface ProofMode {
  on: boolean;
  autoExposure: boolean;
  autoColor: boolean;
}
export interface ProofValues {
  exposure: number | null;
  temp: number | null;
  tint: number | null;
}

export const proofMode = writable<ProofMode>({ on: false, autoExposure: true, autoColor: true });
export const proofSolving = writable(false);
export const proofRev = writable(0);
const proofValues = new Map<string, ProofValues>();
let proofFolder: string | null | undefined = undefined;

export function proofValuesOf(id: string): ProofValues | undefined {
  return proofValues.get(id);
}

export function applyProof(id: string, params: JsonObject, mode: ProofMode, values = proofValues.get(id)): JsonObject {
  if (!mode.on || !values) return params;
  const out = { ...params };
  if (mode.autoExposure && values.exposure !== null) out.exposure = values.exposure;
  if (mode.autoColor && values.temp !== null && values.tint !== null) {
    out.temp = values.temp;
    out.tint = values.tint;
    out.wb_baseline = [1, 1, 1];
  }
  return out;
}

export function clearProofValues(): void {
  proofValues.clear();
  proofRev.update((n) => n + 1);
}

export function setProofFolder(folder: string | null): void {
  if (folder === proofFolder) return;
  proofFolder = folder;
  proofValues.clear();
}

const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export async function solveProof(list: readonly ImageEntry[], paramsOf: (id: string) => JsonObject): Promise<void> {
  const todo = list.filter((img) => img.developed && !proofValues.has(img.id));
  if (todo.length === 0) return;
  proofSolving.set(true);
  try {
    for (const img of todo) {
      const crop = get(cropById)[img.id] ?? null;
      const rect = cropRectOf(crop);
      const geom = geometryOf(crop);
      const folder = folderOf(img.path);
      let p = paramsOf(img.id);
      const values: ProofValues = { exposure: null, temp: null, tint: null };
      try {
        const wb = await client.asShotWb(img.id, withFolderBase(p, folder), rect, geom);
        values.temp = finite(wb.temp);
        values.tint = finite(wb.tint);
        p = { ...p, temp: wb.temp, tint: wb.tint, wb_baseline: [1, 1, 1] };
      } catch {
        // Stays unknown: the stored colour shows.
      }
      try {
        const b = await client.autoBrightness(img.id, withFolderBase(p, folder), rect, geom);
        values.exposure = finite(b.exposure);
      } catch {
        // Stays unknown: the stored exposure shows.
      }
      proofValues.set(img.id, values);
    }
  } finally {
    proofSolving.set(false);
    proofRev.update((n) => n + 1);
  }
}

// --- draft thumbnails ------------------------------------------------------------------------

export const draftThumbs = writable<Record<string, string>>({});
export const PREVIEW_DELAY_MS = 120;
export const COMMIT_DELAY_MS = 600;
export const RENDER_WORKERS = 5;

let shown = false;
let generation = 0;
let rendering = false;
let queued: RollDraft | null = null;

const storedParams = (id: string): JsonObject => get(editsById)[id] ?? defaultEditRecord();

function viewOf(crop: JsonObject | null): JsonObject {
  const g = geometryOf(crop);
  return { image_crop: cropRectOf(crop), rot90: g.rot90, flip_h: g.flip_h, flip_v: g.flip_v, angle: g.angle };
}

/** The params and view of one frame's draft thumbnail. */
export function draftRenderOf(img: ImageEntry, draft: RollDraft, isTouched: boolean, mode: ProofMode): { params: JsonObject; view: JsonObject } {
  let p = applyProof(img.id, storedParams(img.id), mode);
  if (isTouched) {
    p = applyRelative({ [img.id]: p }, [img.id], draft.params, baseline)[img.id];
    if (draft.params.base_override != null) p = { ...p, base_override: clone(draft.params.base_override) };
    if (draft.params.d_max_override != null) p = { ...p, d_max_override: draft.params.d_max_override };
  }
  p = withFolderBase(p, folderOf(img.path));
  const crop = isTouched && draft.crop ? draft.crop : (get(cropById)[img.id] ?? null);
  return { params: p, view: viewOf(crop) };
}

/**
 * The order of one pass over the frames. Passes sweep back and forth, the
 * first from the end: the native side keeps the most recently used developed
 * frames in memory, a develop of the roll leaves its last frames there, and a
 * sweep in one direction only over more frames than it keeps would reload
 * every one of them on every pass.
 */
export function passOrder<T>(list: readonly T[], downward: boolean): T[] {
  return downward ? [...list].reverse() : [...list];
}

let sweepDown = true;
// The frames of a commit that came while a pass was drawing them: their
// thumbnails are handed over when the passes end.
let handoffIds: string[] | null = null;

export async function renderDraft(draft: RollDraft): Promise<void> {
  rendering = true;
  const g = ++generation;
  const list = passOrder(get(developedFolderImages), sweepDown);
  sweepDown = !sweepDown;
  const isTouched = touched;
  const mode = get(proofMode);
  const work: Record<string, string> = { ...get(draftThumbs) };
  let fresh = false;
  const publish = () => {
    if (g === generation && shown && fresh) {
      fresh = false;
      draftThumbs.set({ ...work });
    }
  };
  let raf = 0;
  const loop = () => {
    if (g !== generation || !shown) return;
    publish();
    raf = requestAnimationFrame(loop);
  };
  raf = requestAnimationFrame(loop);
  let next = 0;
  const worker = async () => {
    while (next < list.length) {
      const img = list[next++];
      const { params, view } = draftRenderOf(img, draft, isTouched, mode);
      try {
        const url = await client.thumbnail(img.id, params, view);
        if (g === generation && shown) {
          work[img.id] = url;
          fresh = true;
        }
      } catch {
        // That frame keeps its earlier picture.
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(RENDER_WORKERS, list.length) }, worker));
  } finally {
    cancelAnimationFrame(raf);
    publish();
    rendering = false;
  }
  if (queued) {
    const d = queued;
    queued = null;
    void renderDraft(d);
  } else if (handoffIds && previewTimer === null) {
    const ids = handoffIds;
    handoffIds = null;
    handOffThumbs(ids);
  }
}

let previewTimer: ReturnType<typeof setTimeout> | null = null;
let commitTimer: ReturnType<typeof setTimeout> | null = null;
let lastCommittedCrop = '';

function schedule(draft: RollDraft): void {
  if (previewTimer) clearTimeout(previewTimer);
  previewTimer = setTimeout(() => {
    previewTimer = null;
    if (!touched || !shown) return;
    if (rendering) queued = draft;
    else void renderDraft(draft);
  }, PREVIEW_DELAY_MS);
  if (commitTimer) clearTimeout(commitTimer);
  commitTimer = setTimeout(() => {
    commitTimer = null;
    commitDraft();
  }, COMMIT_DELAY_MS);
}

/** Writes the draft into every developed frame of the folder. */
export function commitDraft(force = false): void {
  if ((!shown && !force) || !touched) return;
  const draft = get(rollDraft);
  const ids = get(developedFolderImages).map((img) => img.id);
  let edits = applyRelative(get(editsById), ids, draft.params, baseline);
  if (draft.params.base_override != null) edits = setBaseOverride(edits, ids, draft.params.base_override);
  if (draft.params.d_max_override != null) edits = setDmaxOverride(edits, ids, draft.params.d_max_override as number);
  editsById.set(edits);
  baseline = clone(draft.params);
  if (draft.crop) cropById.set(setCrops(get(cropById), ids, draft.crop));
  // A pass still drawing the frames hands its thumbnails over when it ends;
  // marking them stale now would draw each of them a second time.
  if (rendering || queued || previewTimer !== null) handoffIds = ids;
  else {
    handoffIds = null;
    handOffThumbs(ids);
  }
  if (draft.crop) {
    const text = JSON.stringify(draft.crop);
    if (text !== lastCommittedCrop) {
      lastCommittedCrop = text;
      void redevelopFolder().then(() => {
        if (shown) void renderDraft(get(rollDraft));
      });
    }
  }
}

/** The frames' draft thumbnails become their stored ones; the rest (and all in proof) are drawn again. */
function handOffThumbs(ids: readonly string[]): void {
  const thumbs = get(draftThumbs);
  const proofOn = get(proofMode).on;
  const stale: string[] = [];
  const direct = new Map<string, string>();
  for (const id of ids) {
    if (thumbs[id] && !proofOn) direct.set(id, thumbs[id]);
    else stale.push(id);
  }
  if (direct.size > 0) {
    images.update((list) =>
      list.map((img) => (direct.has(img.id) ? { ...img, thumbnail: direct.get(img.id)!, thumb_stale: false } : img))
    );
    for (const [id, url] of direct) client.saveThumbnail(id, url).catch(() => {});
  }
  markThumbnailsStale(stale, true);
}

let unsubDraft: (() => void) | null = null;

/** The screen opened. */
export function openRoll(): void {
  const folder = get(selectedFolder);
  const changed = folder !== draftFolder;
  if (changed) {
    draftFolder = folder;
    rollDraft.set({ params: defaultEditRecord(), crop: null });
  }
  // Draft thumbnails live with the screen: frames edited elsewhere since show their own.
  draftThumbs.set({});
  baseline = clone(get(rollDraft).params);
  touched = false;
  shown = true;
  setProofFolder(folder);
  let first = true;
  unsubDraft = rollDraft.subscribe((d) => {
    if (first) {
      first = false;
      return;
    }
    schedule(d);
  });
}

/** The screen goes away: a waiting commit runs now. */
export function closeRoll(): void {
  unsubDraft?.();
  unsubDraft = null;
  if (previewTimer) clearTimeout(previewTimer);
  previewTimer = null;
  if (commitTimer) {
    clearTimeout(commitTimer);
    commitTimer = null;
    commitDraft();
  }
  if (handoffIds) {
    const ids = handoffIds;
    handoffIds = null;
    handOffThumbs(ids);
  }
  shown = false;
  generation++;
}

// --- automatic develop and the folder film base ------------------------------------------------

/**
 * Develops the folder's images again automatically (those without their own
 * film base or white balance). `marks` holds, per image, the put-back mark
 * from when this was decided: an image put back as it was since then is left
 * alone.
 */
export async function redevelopFolder(marks?: ReadonlyMap<string, number>): Promise<void> {
  for (const img of get(developedFolderImages)) {
    const rec = get(editsById)[img.id];
    if (rec && (rec.base_override != null || rec.wb_manual === true)) continue;
    await autoDevelop(img.id, img, false, marks?.get(img.id));
  }
}

let watcherStarted = false;

/** Finds each newly selected folder's film base from its developed frames, once per selection. */
export function startFolderBaseWatcher(): void {
  if (watcherStarted) return;
  watcherStarted = true;
  let handled: string | null | undefined = undefined;
  const check = () => {
    const folder = get(selectedFolder);
    if (folder === handled || folder === null || get(developProgress).active) return;
    if (get(folderBaseByPath)[folder]) {
      handled = folder;
      return;
    }
    const ids = get(folderImages)
      .filter((img) => img.developed)
      .map((img) => img.id);
    if (ids.length === 0) return;
    handled = folder;
    const marks = new Map(get(folderImages).map((img) => [img.id, putBackMark(img.id)]));
    client
      .rollBase(ids)
      .then(async (r) => {
        if (!r || !Array.isArray(r.base)) return;
        setFolderBase(folder, r.base as [number, number, number]);
        await redevelopFolder(marks);
      })
      .catch((err) => console.warn('roll base failed', folder, err));
  };
  selectedFolder.subscribe(check);
  folderImages.subscribe(check);
  developProgress.subscribe(check);
}
