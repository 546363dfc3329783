// Renders finished previews of the neighbouring photos of the folder in the
// background while the user is idle, so that stepping to the next or the
// previous photo shows a picture at once.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { JsonObject } from '$lib/client/types';
import { defaultDustState, defaultEditRecord } from '$lib/edit/defaults';
import { withFolderBase } from '$lib/library/actions';
import {
  activeId,
  cropById,
  developRev,
  dustById,
  editsById,
  folderImages,
  folderOf,
  images,
  module,
  previewById
} from '$lib/stores/app';
import { rememberPreview } from '$lib/stores/ops';

export interface PrefetchOptions {
  idleMs?: number;
  budget?: number;
  longEdge?: number;
  gapMs?: number;
}

const numOr = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

/** The "render_view" request for one image, or null when it has none. */
export function prefetchRequest(id: string, longEdge: number): { params: JsonObject; view: JsonObject } | null {
  const img = get(images).find((i) => i.id === id);
  if (!img || !img.developed) return null;
  const params = withFolderBase(get(editsById)[id] ?? defaultEditRecord(), folderOf(img.path));
  const c = (get(cropById)[id] ?? null) as JsonObject | null;
  const dust = (get(dustById)[id] ?? defaultDustState()) as JsonObject;
  const q = numOr(c?.rot90, 0);
  const mw = numOr(img.metadata?.width, 0);
  const mh = numOr(img.metadata?.height, 0);
  const [W, H] = q % 2 === 1 || q % 2 === -1 ? [mh, mw] : [mw, mh];
  const rect = (c?.rect ?? null) as { x: number; y: number; w: number; h: number } | null;
  const w = c ? Math.max(1, Math.round((rect?.w ?? 1) * W)) : W;
  const h = c ? Math.max(1, Math.round((rect?.h ?? 1) * H)) : H;
  const k = Math.min(1, longEdge / Math.max(w, h, 1));
  const view = {
    crop: [0, 0, w, h],
    out_w: Math.max(1, Math.round(w * k)),
    out_h: Math.max(1, Math.round(h * k)),
    raw: false,
    finish: true,
    image_crop: rect ? [rect.x, rect.y, rect.w, rect.h] : null,
    rot90: q,
    flip_h: c?.flipH === true,
    flip_v: c?.flipV === true,
    angle: numOr(c?.angle, 0),
    dust: Array.isArray(dust.strokes) ? dust.strokes : [],
    ir_removal: dust.irRemoval ?? { enabled: false, sensitivity: 50 }
  };
  return { params, view };
}

/** The candidates of a run: developed neighbours without a cached preview, nearest first. */
export function prefetchOrder(
  list: { id: string; developed: boolean }[],
  active: string | null,
  cached: Record<string, string>,
  budget: number
): string[] {
  const at = Math.max(0, list.findIndex((i) => i.id === active));
  return list
    .map((img, pos) => ({ img, pos }))
    .filter(({ img }) => img.developed && img.id !== active && !(img.id in cached))
    .sort((a, b) => Math.abs(a.pos - at) - Math.abs(b.pos - at))
    .slice(0, budget)
    .map(({ img }) => img.id);
}

const sameRequest = (a: { params: JsonObject; view: JsonObject } | null, b: { params: JsonObject; view: JsonObject }) =>
  a !== null && JSON.stringify(a) === JSON.stringify(b);

const isNotDeveloped = (e: unknown) => (e instanceof Error ? e.message : String(e)) === 'not developed';

export function startPreviewPrefetch(options: PrefetchOptions = {}): { stop: () => void } {
  const idleMs = options.idleMs ?? 1200;
  const budget = options.budget ?? 24;
  const longEdge = options.longEdge ?? 1080;
  const gapMs = options.gapMs ?? 30;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let generation = 0;
  let running = false;
  let stopped = false;

  const run = async () => {
    if (stopped || running || get(module) !== 'develop') return;
    const gen = generation;
    running = true;
    const live = () => !stopped && gen === generation;
    try {
      const order = prefetchOrder(get(folderImages), get(activeId), get(previewById), budget);
      for (const id of order) {
        if (!live()) return;
        const req = prefetchRequest(id, longEdge);
        if (!req) continue;
        const rev = get(developRev);
        try {
          const url = await client.renderView(id, req.params, req.view);
          if (!live()) {
            // A change elsewhere (often the open photo's own automatic
            // measurements) ends the run, but a picture whose request is
            // still the one it was rendered for is kept, not rendered again.
            if (!stopped && get(developRev) === rev && sameRequest(prefetchRequest(id, longEdge), req)) rememberPreview(id, url);
            return;
          }
          rememberPreview(id, url);
        } catch (e) {
          if (!isNotDeveloped(e)) console.error('preview prefetch failed', id, e);
        }
        await new Promise((r) => setTimeout(r, gapMs));
      }
    } finally {
      running = false;
    }
  };

  const changed = () => {
    generation++;
    if (timer !== null) clearTimeout(timer);
    if (stopped) return;
    timer = setTimeout(() => {
      timer = null;
      void run();
    }, idleMs);
  };

  const unsubs = [activeId, folderImages, developRev, editsById, cropById, dustById, module].map((s) =>
    (s as { subscribe: (fn: () => void) => () => void }).subscribe(changed)
  );
  return {
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      for (const u of unsubs) u();
    }
  };
}
