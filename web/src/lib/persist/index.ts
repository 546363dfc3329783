// Interface state between runs: the catalog snapshot fills the stores once at
// start-up (hydration); afterwards every change of a persisted store goes back
// per key, debounced 400 ms, and everything pending is sent when the window
// unloads.
import { get, type Readable } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { CatalogSnapshot, ImageEntry, JsonObject } from '$lib/client/types';
import { captureOn } from '$lib/debug/console';
import { defaultDustState, defaultEditRecord } from '$lib/edit/defaults';
import { isLanguage, locale } from '$lib/i18n';
import * as s from '$lib/stores/app';
import { setActive } from '$lib/stores/ops';
import { hooks } from '$lib/shell/hooks';

export const DEBOUNCE_MS = 400;
const FOLDER_BASE = 'folder_base:';

// --- local storage ------------------------------------------------------------

function readLocal(key: string): string {
  try {
    return localStorage.getItem(key) ?? '';
  } catch {
    return '';
  }
}

function writeLocal(key: string, value: string): void {
  try {
    if (value === '') localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Storage refused: the value lives until the page closes.
  }
}

const ROLL_KEYS: [typeof s.scanRoll, string][] = [
  [s.scanRoll, 'kestrova.scan.workingRoll'],
  [s.readyRoll, 'kestrova.scan.readyRoll']
];

/** Reads the two roll stores from local storage and keeps it in step with them. */
export function bindLocalRolls(): () => void {
  const stops = ROLL_KEYS.map(([store, key]) => {
    store.set(readLocal(key));
    let first = true;
    return store.subscribe((v) => {
      if (first) {
        first = false;
        return;
      }
      writeLocal(key, v);
    });
  });
  return () => stops.forEach((stop) => stop());
}

// --- hydration ----------------------------------------------------------------

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function finite(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

function imageRecord(img: ImageEntry): ImageEntry {
  const out: ImageEntry = {
    id: img.id,
    path: img.path,
    file_name: img.file_name,
    thumbnail: img.thumbnail,
    metadata: img.metadata,
    developed: img.developed,
    has_ir: img.has_ir,
    offline: img.offline,
    positive: img.positive ?? false,
    thumb_stale: img.thumb_stale ?? false
  };
  return out;
}

let thumbRegenStarted = false;

/** Fills the stores from a "load_catalog" answer. */
export function hydrate(snap: CatalogSnapshot): void {
  const edits: Record<string, JsonObject> = {};
  const crops: Record<string, JsonObject | null> = {};
  const dust: Record<string, JsonObject> = {};
  const meta: Record<string, JsonObject> = {};
  for (const row of snap.edits ?? []) {
    if (row.params !== null && row.params !== undefined) edits[row.image_id] = { ...defaultEditRecord(), ...row.params };
    if ('crop' in row) crops[row.image_id] = (row.crop ?? null) as JsonObject | null;
    if (row.dust !== null && row.dust !== undefined) dust[row.image_id] = { ...defaultDustState(), ...row.dust };
    if (row.meta !== null && row.meta !== undefined) meta[row.image_id] = row.meta;
  }
  const list = (snap.images ?? []).map(imageRecord);
  s.images.set(list);
  s.editsById.set(edits);
  s.cropById.set(crops);
  s.dustById.set(dust);
  s.metaById.set(meta);

  if (!thumbRegenStarted) {
    thumbRegenStarted = true;
    hooks.regenerateStaleThumbnails();
  }

  hydratePrefs(snap.prefs ?? {});
  hydrateAppState(snap.app_state ?? {}, list);
}

function hydratePrefs(p: Record<string, string>): void {
  const has = (k: string) => typeof p[k] === 'string';
  if (has('locale') && isLanguage(p.locale)) locale.set(p.locale);
  if (has('onboarding_done')) s.onboardingDone.set(p.onboarding_done === 'true');
  if (has('hotkey_bindings') && p.hotkey_bindings !== '') {
    const v = parseJson(p.hotkey_bindings);
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) s.hotkeyBindings.set(v as Record<string, unknown[]>);
  }
  if (has('omit_preview_jpgs')) s.omitPreviewJpgs.set(p.omit_preview_jpgs !== 'false');
  if (has('roll_film_edge')) s.rollFilmEdge.set(p.roll_film_edge !== 'false');
  if (has('roll_edge_text') && p.roll_edge_text !== '') s.rollEdgeText.set(p.roll_edge_text);
  if (p.roll_film_format === '135' || p.roll_film_format === '120') s.rollFilmFormat.set(p.roll_film_format);
  const page = p.develop_edit_page;
  if (page === 'all' || page === 'basic' || page === 'curves' || page === 'color') s.editPage.set(page);
  if (has('sheet_header_photographer')) s.sheetHeaderPhotographer.set(p.sheet_header_photographer);
  if (has('sheet_header_camera')) s.sheetHeaderCamera.set(p.sheet_header_camera);
  if (has('sheet_header_film')) s.sheetHeaderFilm.set(p.sheet_header_film);
  if (has('sheet_header_date')) s.sheetHeaderDate.set(p.sheet_header_date);
  s.telemetryOn.set(p.telemetry === 'on');
  // The native side switched its log on at start-up already: no command here.
  if (p.debug_mode === 'on') {
    s.debugMode.set(true);
    captureOn();
  }
}

const RESTORED_MODULES = new Set(['scan', 'library', 'roll', 'develop']);

function hydrateAppState(a: Record<string, string>, list: ImageEntry[]): void {
  const has = (k: string) => typeof a[k] === 'string';
  if (has('selected_folder')) s.selectedFolder.set(a.selected_folder === '' ? null : a.selected_folder);
  if (has('grid_zoom')) {
    const n = finite(a.grid_zoom);
    if (n !== null) s.gridZoom.set(n);
  }
  if (RESTORED_MODULES.has(a.module)) s.module.set(a.module as s.Module);
  const wanted = has('active_id') ? a.active_id : '';
  if (wanted !== '' && list.some((img) => img.id === wanted)) setActive(wanted);
  else if (list.length > 0) setActive(list[0].id);
  if (has('update_skip_version')) s.updateSkipVersion.set(a.update_skip_version);
  if (has('update_last_check')) {
    const n = finite(a.update_last_check);
    if (n !== null) s.updateLastCheck.set(n);
  }
  const bases: Record<string, s.Rgb> = {};
  for (const [key, value] of Object.entries(a)) {
    if (!key.startsWith(FOLDER_BASE)) continue;
    const v = parseJson(value);
    if (Array.isArray(v) && v.length === 3) bases[key.slice(FOLDER_BASE.length)] = v as s.Rgb;
  }
  s.folderBaseByPath.set(bases);
  if (has('undevelopable_ids') && a.undevelopable_ids !== '') {
    const v = parseJson(a.undevelopable_ids);
    if (Array.isArray(v)) s.undevelopableIds.set(new Set(v.filter((x): x is string => typeof x === 'string')));
  }
}

// --- persistence ----------------------------------------------------------------

/** One debouncer per key: the last value of a key goes out 400 ms after its last change. */
export class Saver {
  private pending = new Map<string, { value: string; timer: ReturnType<typeof setTimeout> }>();

  constructor(private readonly send: (key: string, value: string) => Promise<unknown>) {}

  request(key: string, value: string): void {
    const old = this.pending.get(key);
    if (old) clearTimeout(old.timer);
    const timer = setTimeout(() => this.fire(key), DEBOUNCE_MS);
    this.pending.set(key, { value, timer });
  }

  private fire(key: string): void {
    const entry = this.pending.get(key);
    if (!entry) return;
    this.pending.delete(key);
    // A failed save is not retried: it reaches the page's unhandled-rejection
    // handler, and the next change of the key sends it again.
    void this.send(key, entry.value);
  }

  /** Forgets the key's pending value: it is no longer the one to keep. */
  drop(key: string): void {
    const entry = this.pending.get(key);
    if (!entry) return;
    clearTimeout(entry.timer);
    this.pending.delete(key);
  }

  flush(): void {
    for (const [key, entry] of [...this.pending]) {
      clearTimeout(entry.timer);
      this.fire(key);
    }
  }
}

type Text = (v: any) => string;
const plain: Text = (v) => String(v);
const orEmpty: Text = (v) => (v === null ? '' : String(v));
const json: Text = (v) => JSON.stringify(v);
const idList: Text = (v: Set<string>) => JSON.stringify([...v]);

const PREF_WATCHERS: [Readable<any>, string, Text][] = [
  [locale, 'locale', plain],
  [s.onboardingDone, 'onboarding_done', plain],
  [s.hotkeyBindings, 'hotkey_bindings', json],
  [s.omitPreviewJpgs, 'omit_preview_jpgs', plain],
  [s.rollFilmEdge, 'roll_film_edge', plain],
  [s.rollEdgeText, 'roll_edge_text', plain],
  [s.rollFilmFormat, 'roll_film_format', plain],
  [s.editPage, 'develop_edit_page', plain],
  [s.sheetHeaderPhotographer, 'sheet_header_photographer', plain],
  [s.sheetHeaderCamera, 'sheet_header_camera', plain],
  [s.sheetHeaderFilm, 'sheet_header_film', plain],
  [s.sheetHeaderDate, 'sheet_header_date', plain]
];

const APP_STATE_WATCHERS: [Readable<any>, string, Text][] = [
  [s.selectedFolder, 'selected_folder', orEmpty],
  [s.gridZoom, 'grid_zoom', plain],
  [s.module, 'module', plain],
  [s.activeId, 'active_id', orEmpty],
  [s.undevelopableIds, 'undevelopable_ids', idList],
  [s.updateSkipVersion, 'update_skip_version', plain],
  [s.updateLastCheck, 'update_last_check', plain]
];

/** Watches a store and calls `fn` with every value after the one current at subscription. */
function afterFirst<T>(store: Readable<T>, fn: (v: T) => void): () => void {
  let first = true;
  return store.subscribe((v) => {
    if (first) {
      first = false;
      return;
    }
    fn(v);
  });
}

const inLibrary = (id: string) => get(s.images).some((img) => img.id === id);

/**
 * Saves each entry of a map whose value is not the same object as before. An
 * image whose entry leaves the map while it is still in the library had its
 * state put back to none (More adjustments cancelled): that is saved as null,
 * so a value still waiting to be saved, or saved before, does not come back
 * at the next start. A deleted image's waiting value is dropped.
 */
export function watchMap(
  store: Readable<Record<string, unknown>>,
  saver: Saver,
  present: (id: string) => boolean = inLibrary
): () => void {
  let seen: Record<string, unknown> = {};
  let first = true;
  return store.subscribe((m) => {
    if (!first) {
      for (const [key, value] of Object.entries(m)) {
        if (seen[key] !== value) saver.request(key, JSON.stringify(value));
      }
      for (const key of Object.keys(seen)) {
        if (Object.prototype.hasOwnProperty.call(m, key)) continue;
        if (present(key)) saver.request(key, 'null');
        else saver.drop(key);
      }
    }
    first = false;
    seen = m;
  });
}

let started = false;

/** Installs the watchers and savers once; returns the flush function. */
export function startPersistence(): () => void {
  if (started) return () => {};
  started = true;
  const savers = {
    edits: new Saver((id, v) => client.saveEdits(id, v)),
    crop: new Saver((id, v) => client.saveCrop(id, v)),
    dust: new Saver((id, v) => client.saveDust(id, v)),
    meta: new Saver((id, v) => client.saveMeta(id, v)),
    pref: new Saver((k, v) => client.savePref(k, v)),
    appState: new Saver((k, v) => client.saveAppState(k, v))
  };
  watchMap(s.editsById, savers.edits);
  watchMap(s.cropById, savers.crop);
  watchMap(s.dustById, savers.dust);
  watchMap(s.metaById, savers.meta);
  for (const [store, key, text] of PREF_WATCHERS) afterFirst(store, (v) => savers.pref.request(key, text(v)));
  for (const [store, key, text] of APP_STATE_WATCHERS) {
    afterFirst(store, (v) => savers.appState.request(key, text(v)));
  }
  const flush = () => Object.values(savers).forEach((saver) => saver.flush());
  if (typeof window !== 'undefined') window.addEventListener('beforeunload', flush);
  return flush;
}

/** Loads the catalog and hydrates; a failure leaves the defaults and is logged. */
export async function loadAndHydrate(): Promise<void> {
  try {
    hydrate(await client.loadCatalog());
  } catch (err) {
    console.error('catalog hydrate failed', err);
  }
}

