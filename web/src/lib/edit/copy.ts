// Copying settings from one image to others: the settings clipboard, the
// groups of settings that travel, and the map functions that carry a look to
// other images absolutely or relative to a previous look.
import { get } from 'svelte/store';
import type { JsonObject } from '$lib/client/types';
import { translate } from '$lib/i18n';
import { markThumbnailsStale } from '$lib/library/actions';
import { activeId, copiedSettings, copySettingsOpen, cropById, editsById } from '$lib/stores/app';
import { forgetPreview, showToast, targetIds } from '$lib/stores/ops';
import { defaultEditRecord } from './defaults';
import { commitEdit } from './history';
import type { MessageKey } from '$lib/i18n';

export interface ApplyGroups {
  toneColor: boolean;
  crop: boolean;
  base: boolean;
  exposure: boolean;
}

/** The groups in the order the dialogs list them, with their catalog keys. */
export const GROUP_LIST: readonly { id: keyof ApplyGroups; label: MessageKey }[] = [
  { id: 'toneColor', label: 'applyGroups.toneColor' },
  { id: 'crop', label: 'applyGroups.crop' },
  { id: 'base', label: 'applyGroups.base' },
  { id: 'exposure', label: 'applyGroups.exposure' }
];

export function defaultGroups(): ApplyGroups {
  return { toneColor: true, crop: false, base: false, exposure: false };
}

export interface CopiedSettings {
  params: JsonObject;
  crop: JsonObject | null;
  /** The source's `temp` − 5500. */
  tempOffset?: number;
  groups?: ApplyGroups;
}

/** Keys that "Tone & Color" never carries. */
export const EXCLUDED_KEYS: ReadonlySet<string> = new Set([
  'mode',
  'stock',
  'base_override',
  'd_max_override',
  'hdr',
  'positive',
  'exposure',
  'wb_baseline',
  'pz_sh',
  'pz_mid',
  'pz_hi'
]);

export interface RelativeRange {
  neutral: number;
  min: number;
  max: number;
}

const SLIDER: RelativeRange = { neutral: 0, min: -100, max: 100 };

/** Keys a look carries relative to an image's own value. */
export const RELATIVE_KEYS: Readonly<Record<string, RelativeRange>> = {
  temp: { neutral: 5500, min: 2000, max: 25000 },
  tint: { neutral: 0, min: -100, max: 100 },
  exposure: { neutral: 0, min: -5, max: 5 },
  contrast: SLIDER,
  highlights: SLIDER,
  shadows: SLIDER,
  whites: SLIDER,
  blacks: SLIDER,
  vibrance: SLIDER,
  saturation: SLIDER
};

const clone = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T));
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

type EditMap = Record<string, JsonObject>;
type CropMap = Record<string, JsonObject | null>;

/** A deep copy of a record without the keys "Tone & Color" never carries (and without `extra`). */
function toneColorPart(p: JsonObject, extra?: Readonly<Record<string, unknown>>): JsonObject {
  const out: JsonObject = {};
  for (const [k, v] of Object.entries(p)) {
    if (EXCLUDED_KEYS.has(k) || (extra && k in extra)) continue;
    out[k] = clone(v);
  }
  return out;
}

/** A new map in which every id's record (the defaults when absent) is changed by `fn`. */
function mapRecords(map: EditMap, ids: readonly string[], fn: (r: JsonObject) => JsonObject): EditMap {
  const out = { ...map };
  for (const id of ids) out[id] = fn(out[id] ?? defaultEditRecord());
  return out;
}

export function overlayToneColor(map: EditMap, ids: readonly string[], p: JsonObject): EditMap {
  return mapRecords(map, ids, (r) => ({ ...r, ...toneColorPart(p) }));
}

export function setBaseOverride(map: EditMap, ids: readonly string[], base: unknown): EditMap {
  return mapRecords(map, ids, (r) => ({ ...r, base_override: base == null ? null : clone(base) }));
}

export function setExposure(map: EditMap, ids: readonly string[], value: number): EditMap {
  return mapRecords(map, ids, (r) => ({ ...r, exposure: value }));
}

export function setDmaxOverride(map: EditMap, ids: readonly string[], value: number | null): EditMap {
  return mapRecords(map, ids, (r) => ({ ...r, d_max_override: value }));
}

export function setCrops(cropMap: CropMap, ids: readonly string[], crop: JsonObject | null): CropMap {
  const out = { ...cropMap };
  for (const id of ids) out[id] = crop === null ? null : clone(crop);
  return out;
}

function num(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

/**
 * A value moved by the change from `old` to `next`: temperature in mireds,
 * the others by the difference, each clamped to its key's range.
 */
export function relativeValue(key: string, current: unknown, next: unknown, old: unknown): number {
  const range = RELATIVE_KEYS[key] ?? SLIDER;
  const c = num(current, range.neutral);
  const n = num(next, range.neutral);
  const o = num(old, range.neutral);
  if (key === 'temp') {
    const d = 1e6 / n - 1e6 / o;
    const mired = 1e6 / c + d;
    return clamp(mired > 0 ? 1e6 / mired : range.max, range.min, range.max);
  }
  return clamp(c + (n - o), range.min, range.max);
}

/** Carries a look changed from `oldParams` to `newParams` to other images, relative to their own values. */
export function applyRelative(map: EditMap, ids: readonly string[], newParams: JsonObject, oldParams: JsonObject): EditMap {
  return mapRecords(map, ids, (r) => {
    const out: JsonObject = { ...r, ...toneColorPart(newParams, RELATIVE_KEYS) };
    for (const k of Object.keys(RELATIVE_KEYS)) out[k] = relativeValue(k, r[k], newParams[k], oldParams[k]);
    return out;
  });
}

// --- the clipboard ---------------------------------------------------------------

export function openCopySettings(): void {
  if (get(activeId) !== null) copySettingsOpen.set(true);
}

export function copySettings(groups: ApplyGroups): void {
  copySettingsOpen.set(false);
  const id = get(activeId);
  if (id === null) return;
  const source = get(editsById)[id] ?? defaultEditRecord();
  const crop = get(cropById)[id] ?? null;
  copiedSettings.set({
    params: clone(source),
    crop: clone(crop),
    tempOffset: num(source.temp, 5500) - 5500,
    groups: { ...groups }
  });
  showToast(translate('toast.settingsCopied'));
}

export function pasteSettings(): void {
  const copied = get(copiedSettings);
  if (!copied) {
    showToast(translate('toast.copyFirst'));
    return;
  }
  const ids = targetIds();
  if (ids.length === 0) return;
  applySettings(ids, copied, copied.groups ?? defaultGroups());
}

export function applySettings(ids: readonly string[], copied: CopiedSettings, groups: ApplyGroups): void {
  if (ids.length === 0) return;
  let map = get(editsById);
  if (groups.toneColor) map = overlayToneColor(map, ids, copied.params);
  if (groups.base) map = setBaseOverride(map, ids, copied.params.base_override ?? null);
  if (groups.exposure) map = setExposure(map, ids, num(copied.params.exposure, 0));
  if (groups.toneColor && typeof copied.tempOffset === 'number') {
    const temp = 5500 + copied.tempOffset;
    map = mapRecords(map, ids, (r) => ({ ...r, temp }));
  }
  editsById.set(map);
  if (groups.crop) cropById.set(setCrops(get(cropById), ids, copied.crop ?? null));
  const active = get(activeId);
  if (active !== null && ids.includes(active)) commitEdit();
  for (const id of ids) forgetPreview(id);
  showToast(
    ids.length === 1 ? translate('toast.settingsApplied') : translate('toast.settingsAppliedN', { count: ids.length })
  );
  const others = ids.filter((id) => id !== active);
  markThumbnailsStale(others, true);
}
