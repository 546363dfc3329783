// The per-image undo history. A step is a snapshot of the active image's four
// pieces of editing state (edit record, crop, dust, metadata); the page
// commits after every pointer release, click and change anywhere in the
// window, so a slider drag makes one step and a click that changes nothing
// makes none. Histories live in memory only and start empty on every load.
import { get } from 'svelte/store';
import type { JsonObject } from '$lib/client/types';
import { translate } from '$lib/i18n';
import {
  activeCrop,
  activeDust,
  activeId,
  activeMeta,
  cropById,
  dustById,
  dustRev,
  editsById,
  metaById,
  params
} from '$lib/stores/app';
import { showToast } from '$lib/stores/ops';
import { defaultDustState, defaultEditRecord } from './defaults';
import type { MessageKey } from '$lib/i18n';

export interface Snapshot {
  params: JsonObject;
  crop: JsonObject | null;
  dust: JsonObject;
  meta: JsonObject;
}

export interface History {
  /** Oldest first. */
  past: Snapshot[];
  /** Next first. */
  future: Snapshot[];
  present: Snapshot;
}

export const HISTORY_LIMIT = 50;

// The JSON text of each present snapshot is kept beside it, so a commit
// serialises the current state once and compares texts.
interface Entry {
  h: History;
  presentJson: string;
}

const historyById = new Map<string, Entry>();
let groupedCount = 0;

/** The current state of the active image as a snapshot and its JSON text. */
function snapshotNow(): { snap: Snapshot; json: string } {
  const json = JSON.stringify({
    params: get(params),
    crop: get(activeCrop) ?? null,
    dust: get(activeDust),
    meta: get(activeMeta)
  });
  return { snap: JSON.parse(json) as Snapshot, json };
}

/** The current state of any image, as the active views would give it. */
function snapshotOf(id: string): { snap: Snapshot; json: string } {
  const crop = get(cropById)[id];
  const json = JSON.stringify({
    params: get(editsById)[id] ?? defaultEditRecord(),
    crop: crop ?? null,
    dust: get(dustById)[id] ?? defaultDustState(),
    meta: get(metaById)[id] ?? {}
  });
  return { snap: JSON.parse(json) as Snapshot, json };
}

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

/** The history of an image (read only; for screens that show undo state and for tests). */
export function historyOf(id: string): Readonly<History> | undefined {
  return historyById.get(id)?.h;
}

/** True while a grouped edit runs. */
export function groupedEditRunning(): boolean {
  return groupedCount > 0;
}

export function ensureHistory(): void {
  const id = get(activeId);
  if (id === null || historyById.has(id)) return;
  const { snap, json } = snapshotNow();
  historyById.set(id, { h: { past: [], future: [], present: snap }, presentJson: json });
}

/** Records an undo step for the active image when its state changed since the last one. */
export function commitEdit(): void {
  const id = get(activeId);
  if (id === null) return;
  commitEditFor(id);
}

/**
 * Records an undo step for one image, active or not: a screen that leaves an
 * image (its working crop stored under it) commits that image's step.
 */
export function commitEditFor(id: string): void {
  if (groupedCount > 0) return;
  const entry = historyById.get(id);
  if (!entry) {
    if (id === get(activeId)) ensureHistory();
    return;
  }
  const { snap, json } = id === get(activeId) ? snapshotNow() : snapshotOf(id);
  if (json === entry.presentJson) return;
  const past = [...entry.h.past, entry.h.present];
  if (past.length > HISTORY_LIMIT) past.splice(0, past.length - HISTORY_LIMIT);
  historyById.set(id, { h: { past, future: [], present: snap }, presentJson: json });
}

/**
 * While the user has made no step yet, the current state becomes the image's
 * starting state: automatic changes made just after opening an image are then
 * no undo step of their own.
 */
export function resetHistoryBaseline(): void {
  const id = get(activeId);
  if (id === null || groupedCount > 0) return;
  const entry = historyById.get(id);
  if (!entry || entry.h.past.length > 0 || entry.h.future.length > 0) return;
  const { snap, json } = snapshotNow();
  historyById.set(id, { h: { past: [], future: [], present: snap }, presentJson: json });
}

/**
 * Runs an asynchronous task as one undo step: window commits are ignored
 * while it (or any other grouped edit) runs, and the last one to end commits
 * the combined result. A failing task still ends the group and commits what
 * changed; its error then reaches the caller.
 */
export async function runGroupedEdit<T>(task: () => Promise<T> | T): Promise<T> {
  groupedCount++;
  try {
    return await task();
  } finally {
    groupedCount--;
    if (groupedCount === 0) commitEdit();
  }
}

/**
 * As `runGroupedEdit`, but the result joins the latest step instead of making
 * one of its own (with no step yet it commits as usual).
 */
export async function runReplacePresentEdit<T>(task: () => Promise<T> | T): Promise<T> {
  groupedCount++;
  try {
    return await task();
  } finally {
    groupedCount--;
    if (groupedCount === 0) replacePresent();
  }
}

function replacePresent(): void {
  const id = get(activeId);
  if (id === null) return;
  const entry = historyById.get(id);
  if (!entry || entry.h.past.length === 0) {
    commitEdit();
    return;
  }
  const { snap, json } = snapshotNow();
  historyById.set(id, { h: { ...entry.h, present: snap }, presentJson: json });
}

function restore(id: string, s: Snapshot): void {
  editsById.update((m) => ({ ...m, [id]: clone(s.params) }));
  cropById.update((m) => ({ ...m, [id]: s.crop === null ? null : clone(s.crop) }));
  dustById.update((m) => ({ ...m, [id]: clone(s.dust) }));
  metaById.update((m) => ({ ...m, [id]: clone(s.meta ?? {}) }));
  dustRev.update((n) => n + 1);
}

export function undoEdit(): void {
  const id = get(activeId);
  if (id === null) return;
  const entry = historyById.get(id);
  if (!entry || entry.h.past.length === 0) return;
  const { past, future, present } = entry.h;
  const s = past[past.length - 1];
  historyById.set(id, {
    h: { past: past.slice(0, -1), future: [present, ...future], present: s },
    presentJson: JSON.stringify(s)
  });
  const what = changeName(present, s);
  restore(id, s);
  showToast(translate('toast.undo', { what }));
}

export function redoEdit(): void {
  const id = get(activeId);
  if (id === null) return;
  const entry = historyById.get(id);
  if (!entry || entry.h.future.length === 0) return;
  const { past, future, present } = entry.h;
  const s = future[0];
  historyById.set(id, {
    h: { past: [...past, present], future: future.slice(1), present: s },
    presentJson: JSON.stringify(s)
  });
  const what = changeName(present, s);
  restore(id, s);
  showToast(translate('toast.redo', { what }));
}

// --- state put back from outside ------------------------------------------------

// How many times each image's editing state was put back as it was (More
// adjustments cancelled). An analysis answers long after it was asked: a run
// that started before the last put-back measured a state the user threw away,
// so it must store nothing.
const putBackById = new Map<string, number>();

/** A mark of the image's state; compare it with `putBackSince` when an answer arrives. */
export function putBackMark(id: string): number {
  return putBackById.get(id) ?? 0;
}

/** Whether the image's state was put back since `mark` was taken. */
export function putBackSince(id: string, mark: number): boolean {
  return putBackMark(id) !== mark;
}

/** Notes that the image's state was just put back as it was. */
export function notePutBack(id: string): void {
  putBackById.set(id, putBackMark(id) + 1);
}

/** Forgets an image's history (the image was deleted). */
export function dropHistory(id: string): void {
  historyById.delete(id);
}

/** Forgets every history and ends any grouped edit's hold (tests start from here). */
export function resetAllHistories(): void {
  historyById.clear();
  groupedCount = 0;
}

// --- naming a change -----------------------------------------------------------

const KEY_LABELS: Record<string, MessageKey> = {
  temp: 'basic.whiteBalance',
  tint: 'basic.whiteBalance',
  auto_wb: 'basic.whiteBalance',
  wb_manual: 'basic.whiteBalance',
  black: 'basic.tone',
  gamma: 'basic.tone',
  stock: 'basic.filmProfile',
  mode: 'basic.filmProfile',
  base_override: 'basic.filmProfile',
  d_max_override: 'basic.filmProfile',
  hdr: 'basic.hdr',
  positive: 'label.positive',
  exposure: 'basic.exposure',
  brightness: 'basic.brightness',
  contrast: 'basic.contrast',
  highlights: 'basic.highlights',
  shadows: 'basic.shadows',
  whites: 'basic.whites',
  blacks: 'basic.blacks',
  texture: 'basic.texture',
  vibrance: 'basic.vibrance',
  saturation: 'basic.saturation'
};

const PREFIX_LABELS: [string, MessageKey][] = [
  ['tc_', 'curve.title'],
  ['cg_', 'colorGrading.title'],
  ['cm_', 'colorMixer.title'],
  ['pc_', 'colorMixer.tab.point']
];

function keyLabel(key: string): MessageKey {
  if (Object.prototype.hasOwnProperty.call(KEY_LABELS, key)) return KEY_LABELS[key];
  for (const [prefix, label] of PREFIX_LABELS) if (key.startsWith(prefix)) return label;
  return 'label.edit';
}

const differs = (a: unknown, b: unknown) => JSON.stringify(a) !== JSON.stringify(b);

/** The catalog keys naming what differs between two snapshots. */
export function changeLabels(a: Snapshot, b: Snapshot): Set<MessageKey> {
  const labels = new Set<MessageKey>();
  if (differs(a.crop, b.crop)) labels.add('crop.title');
  if (differs(a.dust, b.dust)) labels.add('label.dustRemoval');
  if (differs(a.meta, b.meta)) labels.add('label.metadata');
  const pa = a.params ?? {};
  const pb = b.params ?? {};
  for (const key of new Set([...Object.keys(pa), ...Object.keys(pb)])) {
    if (differs(pa[key], pb[key])) labels.add(keyLabel(key));
  }
  return labels;
}

/** The change between two snapshots in the current language: one name, or "Multiple adjustments". */
export function changeName(a: Snapshot, b: Snapshot): string {
  const labels = changeLabels(a, b);
  if (labels.size === 0) return translate('label.edit');
  if (labels.size === 1) return translate([...labels][0]);
  return translate('label.multiple');
}
