// The pure part of an export: the format record, the output names and paths,
// the bake record and header of the GPU path, the selection rule of
// the dialog's grid and the summary line. No stores, no commands.
import type { JsonObject } from '$lib/client/types';
import type { MessageKey } from '$lib/i18n';

export type ExportKind = 'jpeg' | 'tiff' | 'png';

export interface ExportOptions {
  kind: ExportKind;
  bitDepth: 8 | 16;
  /** 1..100, JPEG only. */
  quality: number;
  /** Megabytes, 0 = unlimited; JPEG only. */
  maxSizeMb: number;
  /** Long edge preset: 0 = full size. */
  preset: 0 | 4096 | 2048;
  custom: boolean;
  customEdge: number | string;
}

export function defaultOptions(): ExportOptions {
  return { kind: 'jpeg', bitDepth: 16, quality: 90, maxSizeMb: 0, preset: 0, custom: false, customEdge: 3000 };
}

/** The long edge sent to the native side; 0 or less means full size. */
export function longEdge(o: ExportOptions): number {
  if (!o.custom) return o.preset;
  const n = typeof o.customEdge === 'number' ? o.customEdge : o.customEdge.trim() === '' ? NaN : Number(o.customEdge);
  return Number.isFinite(n) ? Math.round(n) : 0;
}

/** The export format record, keys in the order the native side documents. */
export function formatRecord(o: ExportOptions): JsonObject {
  const e = longEdge(o);
  const resizeLongEdge = e > 0 ? e : null;
  if (o.kind === 'jpeg') {
    return {
      kind: 'jpeg',
      quality: o.quality,
      maxBytes: o.maxSizeMb > 0 ? Math.round(o.maxSizeMb * 1024 * 1024) : null,
      resizeLongEdge
    };
  }
  return { kind: o.kind, bitDepth: o.bitDepth, maxBytes: null, resizeLongEdge };
}

/** A 16-bit export: TIFF or PNG at 16 bits (its body travels as 32-bit floats). */
export function isBit16(o: ExportOptions): boolean {
  return o.kind !== 'jpeg' && o.bitDepth === 16;
}

export const EXTENSIONS: Readonly<Record<ExportKind, string>> = { jpeg: 'jpg', tiff: 'tiff', png: 'png' };

/** The file name with its last extension replaced (a name without one, or a dot file, gains it). */
export function outputName(fileName: string, kind: ExportKind): string {
  const dot = fileName.lastIndexOf('.');
  const stem = dot > 0 ? fileName.slice(0, dot) : fileName;
  return `${stem}.${EXTENSIONS[kind]}`;
}

/** A folder joined with a name, with the folder's own separator. */
export function joinPath(dir: string, name: string): string {
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  return dir.endsWith('/') || dir.endsWith('\\') ? dir + name : dir + sep + name;
}

/** "{stem} ({n}).{ext}" of a path (a path without extension gets " ({n})" at its end). */
export function numberedPath(path: string, n: number): string {
  const slash = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const dot = path.lastIndexOf('.');
  if (dot <= slash + 1) return `${path} (${n})`;
  return `${path.slice(0, dot)} (${n})${path.slice(dot)}`;
}

/**
 * Makes the planned paths distinct: the first of equal paths keeps its path,
 * each repeat takes the first "{stem} ({n}).{ext}" that is neither planned
 * nor on disk (`exists` answers for a list of paths).
 */
export async function distinctPlan(
  paths: readonly string[],
  exists: (paths: string[]) => Promise<boolean[]>
): Promise<string[]> {
  const taken = new Set<string>();
  const out: string[] = [];
  const repeats: number[] = [];
  paths.forEach((p, i) => {
    if (taken.has(p)) repeats.push(i);
    else taken.add(p);
    out.push(p);
  });
  for (const i of repeats) out[i] = await freeVariant(paths[i], taken, exists, 1);
  return out;
}

/** The first numbered variant of a path from `from` on that is not in `taken` nor on disk; it joins `taken`. */
export async function freeVariant(
  path: string,
  taken: Set<string>,
  exists: (paths: string[]) => Promise<boolean[]>,
  from: number
): Promise<string> {
  for (let n = from; ; n += 8) {
    const candidates = Array.from({ length: 8 }, (_, k) => numberedPath(path, n + k)).filter((c) => !taken.has(c));
    if (candidates.length === 0) continue;
    const onDisk = await exists(candidates);
    const free = candidates.find((_, k) => !onDisk[k]);
    if (free !== undefined) {
      taken.add(free);
      return free;
    }
  }
}

export interface Stroke {
  points: { x: number; y: number }[];
  r: number;
}

export interface CropLike {
  rect?: { x: number; y: number; w: number; h: number };
  rot90?: number;
  flipH?: boolean;
  flipV?: boolean;
  angle?: number;
}

/** The crop rectangle as [x, y, w, h], or null without a crop. */
export function cropArray(crop: CropLike | null | undefined): [number, number, number, number] | null {
  const r = crop?.rect;
  return r ? [r.x, r.y, r.w, r.h] : null;
}

/** The bake record of "export_begin", keys in their fixed order. */
export function bakeSpec(crop: CropLike | null | undefined, dust: JsonObject): JsonObject {
  const strokes = (Array.isArray(dust.strokes) ? dust.strokes : []) as Stroke[];
  const ir = (dust.irRemoval as JsonObject | undefined) ?? { enabled: false, sensitivity: 50 };
  return {
    rot90: crop?.rot90 ?? 0,
    flip_h: crop?.flipH ?? false,
    flip_v: crop?.flipV ?? false,
    angle: crop?.angle ?? 0,
    image_crop: cropArray(crop),
    dust: strokes.map((s) => ({ points: s.points.map((p) => [p.x, p.y]), r: s.r })),
    ir_removal: { enabled: ir.enabled === true, sensitivity: typeof ir.sensitivity === 'number' ? ir.sensitivity : 50 },
    auto_dust: { enabled: false, sensitivity: 50 },
    auto_dust_exclusions: []
  };
}

/** The "x-meta" record of "export_finish", keys in their documented order. */
export function finishMeta(
  id: string,
  outPath: string,
  readback: { w: number; h: number; bit16: boolean },
  format: JsonObject,
  metaOverride: JsonObject | null
) {
  return { id, outPath, readback: { w: readback.w, h: readback.h, bit16: readback.bit16 }, format, metaOverride };
}

/** The byte length of a GPU export body. */
export function bodyBytes(w: number, h: number, bit16: boolean): number {
  return w * h * (bit16 ? 16 : 4);
}

// --- the dialog's grid selection ---------------------------------------------------

export interface GridSelection {
  selected: Set<string>;
  anchor: string | null;
}

/** The first selection: the Library's selected ids that are listed, else every listed image. */
export function initialSelection(listIds: readonly string[], library: ReadonlySet<string>): GridSelection {
  const picked = listIds.filter((id) => library.has(id));
  const ids = picked.length > 0 ? picked : [...listIds];
  return { selected: new Set(ids), anchor: ids.length ? ids[ids.length - 1] : null };
}

/** A click in the grid (Shift: a range from the anchor; Command/Control: toggle; else only this one). */
export function clickInGrid(
  listIds: readonly string[],
  sel: GridSelection,
  id: string,
  mods: { shift?: boolean; meta?: boolean }
): GridSelection {
  if (mods.shift && sel.anchor !== null && listIds.includes(sel.anchor)) {
    const a = listIds.indexOf(sel.anchor);
    const b = listIds.indexOf(id);
    return { selected: new Set(listIds.slice(Math.min(a, b), Math.max(a, b) + 1)), anchor: sel.anchor };
  }
  if (mods.meta) {
    const next = new Set(sel.selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return { selected: next, anchor: id };
  }
  return { selected: new Set([id]), anchor: id };
}

// --- the summary ----------------------------------------------------------------------

export interface RunResult {
  done: number;
  total: number;
  failed: number;
  skipped: number;
}

/** The summary line after a run, and whether it reads as a success. */
export function summary(
  r: RunResult,
  tr: (key: MessageKey, values?: Record<string, string | number>) => string
): { text: string; ok: boolean } {
  if (r.failed > 0) return { text: tr('export.summaryPartial', { done: r.done, total: r.total, failed: r.failed }), ok: false };
  const text =
    r.skipped > 0
      ? tr('export.summarySkipped', { done: r.done, total: r.total, skipped: r.skipped })
      : tr('export.summaryDone', {
          done: r.done,
          imageOrImages: tr(r.done === 1 ? 'export.imageSingular' : 'export.imagePlural')
        });
  return { text: `✓ ${text}`, ok: true };
}

/**
 * The share of a run done, 0..1: images finished (written or failed) count
 * whole, images under way by their own progress (each 0..1).
 */
export function runFraction(finished: number, total: number, underWay: Iterable<number>): number {
  if (total <= 0) return 1;
  let sum = finished;
  for (const f of underWay) sum += Math.min(1, Math.max(0, f));
  return Math.min(1, sum / total);
}
