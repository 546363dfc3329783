// What the Basic panel asks the native side and when its answers may be
// written: the automatic white balance (as shot, per zone, exposure, neutral
// tint, a carried look), the white point, the automatic exposure and the
// per-zone strength, each for the active image and written only while that
// image is still active and was not put back since the question was asked.
// The panel keeps what it shows (failures, the automatic exposure) and gives
// the runs its crop, geometry and shown film base.
import { get } from 'svelte/store';
import { client, type NormArray } from '$lib/client/commands';
import type { GeometryOptions, JsonObject, Rgb } from '$lib/client/types';
import { commitEdit, putBackMark, putBackSince, resetHistoryBaseline } from '$lib/edit/history';
import { applyCarriedLook, carriedBwIds, carriedLookById, withFolderBase } from '$lib/library/actions';
import { activeId, folderOf, images, params } from '$lib/stores/app';
import { num } from './record';

/** Below this confidence the measured film base is shown as uncertain. */
export const LOW_CONFIDENCE = 0.12;

/** The keys "Reset" of the Basic panel puts back to their defaults. */
export const BASIC_RESET_KEYS = [
  'stock',
  'exposure',
  'brightness',
  'contrast',
  'highlights',
  'shadows',
  'whites',
  'blacks',
  'texture',
  'vibrance',
  'saturation'
] as const;

/** The colour of the film-base swatch: the linear base through a 2.2 display gamma, clamped to 0..255. */
export function baseSwatch(base: Rgb | null): string {
  if (!base) return 'transparent';
  return `rgb(${base.map((v) => Math.round(255 * Math.min(1, Math.max(0, Math.pow(Math.max(0, v), 1 / 2.2))))).join(', ')})`;
}

export type Analysis = 'base' | 'wb' | 'exposure';
/** Image id → the text of the last failure of each automatic analysis. */
export type Failures = Record<string, Partial<Record<Analysis, string>>>;

/**
 * The failures after an analysis of `id` answered (`err` null) or failed:
 * a success clears the entry, a failure records its text. An image not yet
 * developed is measured again once it is, so that failure is not shown. The
 * input itself when nothing changes.
 */
export function noteFailure(failures: Failures, id: string, which: Analysis, err: unknown): Failures {
  const text = err === null ? undefined : String(err);
  if (text === 'not developed') return failures;
  const own = failures[id] ?? {};
  if (own[which] === text) return failures;
  const next = { ...own };
  if (text === undefined) delete next[which];
  else next[which] = text;
  return { ...failures, [id]: next };
}

/**
 * The keys of an answer that may still be written: those whose value now is
 * the one the run started from, or the one an automatic run last wrote
 * (`lastAuto`, as JSON text). A key the photographer changed meanwhile keeps
 * their value.
 */
export function untouchedKeys(
  keys: JsonObject,
  now: JsonObject,
  from: JsonObject,
  lastAuto: (key: string) => string | undefined
): JsonObject {
  return Object.fromEntries(
    Object.entries(keys).filter(([k]) => {
      const current = JSON.stringify(now[k]);
      return current === JSON.stringify(from[k]) || lastAuto(k) === current;
    })
  );
}

/** The crop and orientation an image was last seen with. */
export interface CropSeen {
  id: string;
  crop: string;
  orient: string;
}

/** The crop as the panel compares it: its rectangle and its orientation, as JSON text. */
export function cropSeen(id: string, imageCrop: NormArray | null, geom: GeometryOptions): CropSeen {
  return {
    id,
    crop: JSON.stringify(imageCrop ?? null),
    orient: JSON.stringify([geom.rot90 ?? 0, geom.flip_h ?? false, geom.flip_v ?? false, geom.angle ?? 0])
  };
}

/**
 * True when a new crop of the same image, with the same orientation, should
 * measure the white point again (not when the user set the white point by hand).
 */
export function recropRemeters(last: CropSeen | null, next: CropSeen, manualWhitePoint: boolean): boolean {
  return last !== null && last.id === next.id && last.crop !== next.crop && last.orient === next.orient && !manualWhitePoint;
}

export interface BasicRunsOptions {
  crop: () => NormArray | null;
  geom: () => GeometryOptions;
  /** The film base the panel shows (own, folder's or measured); part of the white balance's once-only key. */
  shownBase: () => Rgb | null;
  /** An analysis of an image answered (`err` null) or failed. */
  onAnalysis: (id: string, which: Analysis, err: unknown) => void;
  /** The automatic exposure measured for an image. */
  onAutoExposure: (id: string, exposure: number) => void;
}

/** The native analyses of one Basic panel; the guards live as long as the panel. */
export function basicRuns(opts: BasicRunsOptions) {
  const wbGuard = new Set<string>();
  // The value an automatic run last wrote for an image's key ("id\u0000key" ->
  // JSON text): a key that changed during a run only because another run
  // wrote it is not a hand edit.
  const autoWritten = new Map<string, string>();
  const exposureDecided = new Set<string>();
  const crop = () => opts.crop();

  const still = (id: string, mark: number) => get(activeId) === id && !putBackSince(id, mark);

  /** The active image's record with the folder's film base filled in. */
  function effective(): JsonObject {
    const id = get(activeId);
    const img = get(images).find((i) => i.id === id);
    return withFolderBase(get(params), img ? folderOf(img.path) : '');
  }

  /**
   * Writes keys into the record of `id`, only while it is still the active
   * image and its state was not put back since `mark` (taken when the
   * analysis was asked).
   */
  function writeFor(id: string, keys: JsonObject, mark: number): boolean {
    if (!still(id, mark)) return false;
    params.update((r) => ({ ...r, ...keys }));
    return true;
  }

  /** The answer of an analysis, its failure noted for the panel (and passed on). */
  async function measured<T>(id: string, which: Analysis, ask: Promise<T>): Promise<T> {
    try {
      const answer = await ask;
      opts.onAnalysis(id, which, null);
      return answer;
    } catch (err) {
      opts.onAnalysis(id, which, err);
      throw err;
    }
  }

  // --- automatic white balance ----------------------------------------------------
  async function autoWhiteBalance(force: boolean): Promise<void> {
    const id = get(activeId);
    if (id === null) return;
    const p = get(params);
    if (!force && p.wb_manual === true) return;
    const key = JSON.stringify([id, p.stock ?? null, opts.shownBase()]);
    if (!force && wbGuard.has(key)) return;
    wbGuard.add(key);
    const mark = putBackMark(id);
    // The answers are gathered and written at once when the run ends (also
    // when a step fails): each request already gets the keys found before
    // it, and the picture is redrawn once instead of after every answer.
    // A key the photographer changed while the run was waiting keeps their
    // value: an analysis answer never takes back a hand edit.
    const startedFrom = p;
    let found: JsonObject = {};
    const take = (keys: JsonObject) => {
      if (!still(id, mark)) return false;
      found = { ...found, ...keys };
      return true;
    };
    const untouched = (keys: JsonObject): JsonObject =>
      untouchedKeys(keys, get(params), startedFrom, (k) => autoWritten.get(`${id}\u0000${k}`));
    const writeFound = (keys: JsonObject) => {
      if (!writeFor(id, keys, mark)) return;
      for (const [k, v] of Object.entries(keys)) autoWritten.set(`${id}\u0000${k}`, JSON.stringify(v));
    };
    const record = () => {
      const img = get(images).find((i) => i.id === id);
      return withFolderBase({ ...get(params), ...untouched(found) }, img ? folderOf(img.path) : '');
    };
    try {
      const wb = await measured(id, 'wb', client.asShotWb(id, record(), crop(), opts.geom()));
      if (!take({ temp: wb.temp, tint: wb.tint, wb_baseline: [1, 1, 1], wb_manual: false })) return;
      const pz = await client.perZoneWb(id, record(), crop(), opts.geom());
      if (!take({ pz_sh: pz.sh, pz_mid: pz.mid, pz_hi: pz.hi })) return;
      let ranExposure = false;
      if (!exposureDecided.has(id)) {
        if (num(get(params).exposure) !== 0) {
          exposureDecided.add(id);
        } else {
          const r = await measured(id, 'exposure', client.autoBrightness(id, record(), crop(), opts.geom()));
          if (!take({ exposure: r.exposure })) return;
          opts.onAutoExposure(id, r.exposure);
          exposureDecided.add(id);
          ranExposure = true;
        }
      }
      try {
        const tint = await client.neutralTint(id, record(), crop(), opts.geom());
        if (!take({ tint })) return;
      } catch {
        // The neutral tint alone may fail; the rest stands.
      }
      if (!still(id, mark)) return;
      if (ranExposure && carriedBwIds.has(id)) take({ monochrome: true });
      const look = carriedLookById.get(id);
      if (look) {
        const r = { ...get(params), ...untouched(found) };
        applyCarriedLook(r, look, ranExposure);
        take({ temp: r.temp, exposure: r.exposure, contrast: r.contrast });
      }
      writeFound(untouched(found));
      found = {};
      resetHistoryBaseline();
    } catch {
      // A failed analysis ends the run silently; its guard key stays.
    } finally {
      const rest = untouched(found);
      if (Object.keys(rest).length > 0) writeFound(rest);
    }
  }

  // --- white point and automatic exposure ---------------------------------------------
  async function whitePoint(respectManual: boolean): Promise<void> {
    const id = get(activeId);
    if (id === null) return;
    const mark = putBackMark(id);
    try {
      const r = await client.analyze(id, effective(), crop(), opts.geom());
      if (!writeFor(id, { d_max_override: r.d_max }, mark)) return;
      commitEdit();
      if (!respectManual || get(params).wb_manual !== true) await autoWhiteBalance(true);
    } catch {
      // Silent.
    }
  }

  async function autoExposureStep(): Promise<void> {
    const id = get(activeId);
    if (id === null) return;
    const mark = putBackMark(id);
    try {
      const r = await measured(id, 'exposure', client.autoBrightness(id, effective(), crop(), opts.geom()));
      if (!writeFor(id, { exposure: r.exposure }, mark)) return;
      opts.onAutoExposure(id, r.exposure);
      commitEdit();
    } catch {
      // Silent.
    }
  }

  // --- per-zone strength ------------------------------------------------------------
  async function perZoneAgain(): Promise<void> {
    const id = get(activeId);
    if (id === null) return;
    const mark = putBackMark(id);
    try {
      const pz = await client.perZoneWb(id, effective(), crop(), opts.geom());
      writeFor(id, { pz_sh: pz.sh, pz_mid: pz.mid, pz_hi: pz.hi }, mark);
    } catch {
      // Ignored.
    }
  }

  return { measured, autoWhiteBalance, whitePoint, autoExposureStep, perZoneAgain };
}
