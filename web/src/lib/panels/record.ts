// Small helpers the panels use on an edit-record store: every write replaces
// the record with a copy carrying the changed keys.
import type { Writable } from 'svelte/store';
import type { JsonObject } from '$lib/client/types';

export const MIXER_BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'] as const;
export type Band = (typeof MIXER_BANDS)[number];

/** A number of a record, or a default when the value is not a finite number. */
export function num(v: unknown, d = 0): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : d;
}

/** Writes some keys of the record in a store (a new record each time). */
export function setKeys(store: Writable<JsonObject>, keys: JsonObject): void {
  store.update((r) => ({ ...r, ...keys }));
}

/** The colour-grading keys at their defaults: the twelve wheel keys 0, blending 50, balance 0. */
export function gradingReset(): JsonObject {
  const out: JsonObject = {};
  for (const zone of ['sh', 'mid', 'hi', 'glob']) for (const p of ['hue', 'sat', 'lum']) out[`cg_${zone}_${p}`] = 0;
  out.cg_blending = 50;
  out.cg_balance = 0;
  return out;
}

/** The 24 mixer keys at 0. */
export function mixerReset(): JsonObject {
  const out: JsonObject = {};
  for (const band of MIXER_BANDS) for (const p of ['hue', 'sat', 'lum']) out[`cm_${band}_${p}`] = 0;
  return out;
}

/** The four curves as fresh identity lists and the four region sliders at 0. */
export function curvesReset(): JsonObject {
  const identity = () => [
    [0, 0],
    [1, 1]
  ];
  return {
    tc_curve: identity(),
    tc_red: identity(),
    tc_green: identity(),
    tc_blue: identity(),
    tc_highlights: 0,
    tc_lights: 0,
    tc_darks: 0,
    tc_shadows: 0
  };
}

export interface PointColorSample {
  hue: number;
  sat: number;
  lum: number;
  hue_shift: number;
  sat_shift: number;
  lum_shift: number;
  variance: number;
  range: number;
}

export const MAX_SAMPLES = 8;

/** The samples of a record (an empty list when the value is not one). */
export function samplesOf(v: unknown): PointColorSample[] {
  return Array.isArray(v) ? (v as PointColorSample[]) : [];
}

/** The list without sample i, and the selection that follows it. */
export function removeSample(list: PointColorSample[], i: number, selected: number): { list: PointColorSample[]; selected: number } {
  const next = list.filter((_, k) => k !== i);
  return { list: next, selected: selected >= next.length ? Math.max(0, next.length - 1) : selected };
}

export const MIXER_HUE_TRACKS: Record<Band, string> = {
  red: 'linear-gradient(90deg,#ff00d4 0%,#ff0000 50%,#ff7a00 100%)',
  orange: 'linear-gradient(90deg,#ff0000 0%,#ff7a00 50%,#ffe000 100%)',
  yellow: 'linear-gradient(90deg,#ff7a00 0%,#ffe000 50%,#9dff00 100%)',
  green: 'linear-gradient(90deg,#ffe000 0%,#1fdf3f 50%,#00d9c0 100%)',
  aqua: 'linear-gradient(90deg,#1fdf3f 0%,#00d9c0 50%,#2a7bff 100%)',
  blue: 'linear-gradient(90deg,#00d9c0 0%,#2a7bff 50%,#7a3cff 100%)',
  purple: 'linear-gradient(90deg,#2a7bff 0%,#7a3cff 50%,#ff00d4 100%)',
  magenta: 'linear-gradient(90deg,#7a3cff 0%,#ff00d4 50%,#ff0000 100%)'
};

export const MIXER_SAT_TRACKS: Record<Band, string> = {
  red: 'linear-gradient(90deg,#808080 0%,#ff2b2b 100%)',
  orange: 'linear-gradient(90deg,#808080 0%,#ff8c1a 100%)',
  yellow: 'linear-gradient(90deg,#808080 0%,#ffe000 100%)',
  green: 'linear-gradient(90deg,#808080 0%,#1fdf3f 100%)',
  aqua: 'linear-gradient(90deg,#808080 0%,#00d9c0 100%)',
  blue: 'linear-gradient(90deg,#808080 0%,#2a7bff 100%)',
  purple: 'linear-gradient(90deg,#808080 0%,#7a3cff 100%)',
  magenta: 'linear-gradient(90deg,#808080 0%,#ff00d4 100%)'
};

export const MIXER_LUM_TRACK = 'linear-gradient(90deg,#1a1a1a 0%,#808080 50%,#f0f0f0 100%)';
