// An export run: the destination, the plan with its overwrite guard, then
// four workers that export one image each through the GPU path (native
// prepares, the page's WebGL engine inverts and finishes, native encodes) or,
// when that is not possible, natively.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import { listen } from '$lib/client/transport';
import type { ImageEntry, JsonObject } from '$lib/client/types';
import { sendUsageEvent } from '$lib/debug/usage';
import { defaultDustState, defaultEditRecord } from '$lib/edit/defaults';
import { uniformsFor, withExportRenderer } from '$lib/gpu/export';
import type { WebGLFinishRenderer } from '$lib/gpu/webgl';
import { effectiveParams } from '$lib/library/actions';
import { cropById, dustById, metaById } from '$lib/stores/app';
import {
  bakeSpec,
  cropArray,
  distinctPlan,
  finishMeta,
  formatRecord,
  freeVariant,
  isBit16,
  runFraction,
  joinPath,
  outputName,
  type CropLike,
  type ExportOptions
} from './plan';
import { gpuExportPays } from './path';

export const EXPORT_WORKERS = 4;

export type ConflictAnswer = 'cancel' | 'overwrite' | 'skip' | 'rename';

export interface RunProgress {
  busy: boolean;
  done: number;
  total: number;
  failed: number;
  skipped: number;
  finished: boolean;
  written: string[];
  /** The share of the run's work done, 0..1, images under way counted by their own progress. */
  fraction: number;
  /** A failure that stopped the run before anything was written. */
  error: string | null;
}

export interface RunHooks {
  /** The destination folder, or null when the user cancelled. */
  pickFolder(): Promise<string | null>;
  /** The answer for one existing file. */
  ask(q: { name: string; index: number; count: number }): Promise<{ answer: ConflictAnswer; applyAll: boolean }>;
  progress(p: RunProgress): void;
}

/** The largest image the engine takes: the smaller of its texture and viewport limits. */
export function engineMaxEdge(r: WebGLFinishRenderer | null): number {
  if (!r || !r.available) return 0;
  const gl = r.gl;
  const tex = r.maxTextureSize();
  if (!gl) return tex;
  const dims = gl.getParameter(gl.MAX_VIEWPORT_DIMS) as Int32Array | number[] | null;
  return dims ? Math.min(tex, dims[0], dims[1]) : tex;
}

interface Job {
  image: ImageEntry;
  path: string;
}

const fileNameOf = (p: string) => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);

/** Runs one export of `images` (in list order) with the options; `cropForAll` applies one crop to every image. */
export async function runExport(
  images: readonly ImageEntry[],
  options: ExportOptions,
  cropForAll: CropLike | null,
  hooks: RunHooks
): Promise<RunProgress | null> {
  if (images.length === 0) return null;
  const dest = await hooks.pickFolder().catch(() => null);
  if (typeof dest !== 'string' || dest === '') return null;
  const p: RunProgress = {
    busy: true,
    done: 0,
    total: images.length,
    failed: 0,
    skipped: 0,
    finished: false,
    written: [],
    fraction: 0,
    error: null
  };
  // How far each image under way has come (0..1), by id.
  const underWay = new Map<string, number>();
  const emit = () => {
    p.fraction = p.finished ? 1 : runFraction(p.done + p.failed, p.total, underWay.values());
    hooks.progress({ ...p, written: [...p.written] });
  };
  emit();

  // The plan: one distinct path per image (two images of one name stem would
  // otherwise plan one path and may be written at once).
  const exists = (paths: string[]) => client.pathsExist(paths);
  let plan: (string | null)[];
  let conflicts: boolean[];
  try {
    plan = await distinctPlan(
      images.map((img) => joinPath(dest, outputName(img.file_name || img.id, options.kind))),
      exists
    );
    conflicts = await exists(plan as string[]);
  } catch (err) {
    // The guard fails closed: nothing is written without it.
    console.warn('overwrite check failed; nothing was exported:', err);
    p.busy = false;
    p.error = String(err);
    emit();
    return p;
  }

  const failedAtGuard = new Set<number>();
  const count = conflicts.filter(Boolean).length;
  let remembered: ConflictAnswer | null = null;
  let k = 0;
  for (let i = 0; i < plan.length; i++) {
    if (!conflicts[i]) continue;
    k++;
    let answer = remembered;
    if (answer === null) {
      const a = await hooks.ask({ name: fileNameOf(plan[i]!), index: k, count });
      answer = a.answer;
      if (a.applyAll) remembered = a.answer;
    }
    if (answer === 'cancel') {
      p.busy = false;
      p.total = 0;
      emit();
      return null;
    }
    if (answer === 'skip') plan[i] = null;
    else if (answer === 'rename') {
      try {
        const planned = new Set(plan.filter((x, j): x is string => x !== null && j !== i));
        let free = await client.uniquePath(plan[i]!);
        // A free name on disk may still be another image's planned path.
        if (planned.has(free)) free = await freeVariant(plan[i]!, planned, exists, 1);
        plan[i] = free;
      } catch (err) {
        console.warn('overwrite check failed; this image is not exported:', err);
        failedAtGuard.add(i);
      }
    }
  }

  const jobs: Job[] = [];
  plan.forEach((path, i) => {
    if (path !== null && !failedAtGuard.has(i)) jobs.push({ image: images[i], path });
  });
  p.skipped = plan.filter((x) => x === null).length;
  p.failed = failedAtGuard.size;
  p.total = jobs.length + failedAtGuard.size;
  emit();
  if (jobs.length === 0) {
    p.busy = false;
    p.finished = true;
    emit();
    return p;
  }

  const format = formatRecord(options);
  const bit16 = isBit16(options);
  const advance = (id: string, fraction: number) => {
    if (!underWay.has(id)) return;
    underWay.set(id, Math.max(underWay.get(id)!, Math.min(1, fraction)));
    emit();
  };
  const unlisten = listen<{ id?: unknown; fraction?: unknown }>('export://progress', (e) => {
    if (typeof e?.id === 'string' && typeof e.fraction === 'number') advance(e.id, e.fraction);
  });
  const work = async (engine: WebGLFinishRenderer | null) => {
    const maxEdge = engineMaxEdge(engine);
    let next = 0;
    const worker = async () => {
      while (next < jobs.length) {
        const job = jobs[next++];
        underWay.set(job.image.id, 0);
        const ok = await exportOne(job, engine, maxEdge, format, bit16, cropForAll, (f) => advance(job.image.id, f));
        underWay.delete(job.image.id);
        if (ok) {
          p.done++;
          p.written.push(job.path);
        } else p.failed++;
        emit();
      }
    };
    await Promise.all(Array.from({ length: Math.min(EXPORT_WORKERS, jobs.length) }, worker));
  };
  try {
    // No engine at all where the GPU path cannot pay: making one costs a
    // context and its shader programs on the CPU.
    if (await gpuExportPays()) await withExportRenderer(work);
    else await work(null);
  } finally {
    unlisten();
  }

  p.busy = false;
  p.finished = true;
  emit();
  if (p.written.length > 0) sendUsageEvent('images_exported', { count: p.written.length, format: options.kind });
  return p;
}

async function exportOne(
  job: Job,
  engine: WebGLFinishRenderer | null,
  maxEdge: number,
  format: JsonObject,
  bit16: boolean,
  cropForAll: CropLike | null,
  reached: (fraction: number) => void
): Promise<boolean> {
  const id = job.image.id;
  const params = effectiveParams(id, defaultEditRecord());
  const crop = (cropForAll ?? (get(cropById)[id] as CropLike | null | undefined) ?? null) as CropLike | null;
  const dust = get(dustById)[id] ?? defaultDustState();
  const meta = get(metaById)[id];
  const metaOverride = meta ?? null;
  const spec = bakeSpec(crop, dust);

  if (engine) {
    try {
      const begun = await client.exportBegin(id, params, spec, maxEdge);
      if (begun.w <= maxEdge && begun.h <= maxEdge) {
        reached(0.3);
        const halfs = new Uint16Array(await client.exportPixels(id));
        reached(0.4);
        const u = uniformsFor(params, begun.uniforms);
        const out = engine.renderExport(halfs, begun.w, begun.h, u.inversion, u.finish, u.lut, u.colorGrade, u.colorMix, u.perZone, bit16);
        if (out) {
          reached(0.8);
          await client.exportFinish(out.data, finishMeta(id, job.path, { w: out.w, h: out.h, bit16 }, format, metaOverride));
          return true;
        }
      }
    } catch (err) {
      console.warn('GPU export failed, falling back to CPU:', err);
    }
  }
  try {
    const strokes = Array.isArray(dust.strokes) ? dust.strokes : [];
    await client.exportImage(
      id,
      params,
      job.path,
      cropArray(crop),
      { rot90: crop?.rot90 ?? 0, flip_h: crop?.flipH ?? false, flip_v: crop?.flipV ?? false, angle: crop?.angle ?? 0 },
      strokes,
      dust.irRemoval ?? { enabled: false, sensitivity: 50 },
      format,
      metaOverride
    );
    return true;
  } catch (err) {
    console.warn('export failed', id, err);
    return false;
  }
}
