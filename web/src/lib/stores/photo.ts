// The stores of the active photo and of every image's records: the edit
// record, crop, dust and metadata maps, the views of the active image's
// entries, its preview, and One photo's tool state.
import { derived, get, writable, type Writable } from 'svelte/store';
import type { JsonObject, Rgb } from '$lib/client/types';
import type { CopiedSettings } from '$lib/edit/copy';
import { defaultDustState, defaultEditRecord } from '$lib/edit/defaults';
import type { DustState, EditRecord } from '$lib/edit/types';

export type Spot = { x: number; y: number };
/** A dust spot picked on One photo: one of the user's strokes or one found automatically, by its place in its list. */
export type SpotRef = { kind: 'stroke' | 'auto'; index: number };

export const activeId = writable<string | null>(null);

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

export const selectedSpot = writable<SpotRef | null>(null);
export const developRev = writable(0);
export const dustRev = writable(0);

export const previewSrc = writable('');
export const previewById = writable<Record<string, string>>({});
export const clipWarn = writable({ high: false, low: false, strict: false });

export const tool = writable<'edit' | 'crop' | 'eraser'>('edit');
export const editPage = writable<'all' | 'basic' | 'curves' | 'color'>('all');
export const baseSampling = writable(false);
export const sampledBase = writable<Rgb | null>(null);
export const sampledDmax = writable<number | null>(null);
export const manualWhitePointIds = writable<Set<string>>(new Set());
export const copiedSettings = writable<CopiedSettings | null>(null);
export const copySettingsOpen = writable(false);
export type HdrMode = 'hidden' | 'live-edr' | 'gainmap-fallback';
export const hdrMode = writable<HdrMode>('gainmap-fallback');
