// Renders the roll's contact sheet on canvases and has the native side write
// each page. Before anything is written, the page files that already exist
// are found and the user is asked once whether to overwrite them.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { ExportFormat, JsonObject } from '$lib/client/types';
import { defaultEditRecord } from '$lib/edit/defaults';
import { translate } from '$lib/i18n';
import { cropRectOf, geometryOf, withFolderBase } from '$lib/library/actions';
import { fileNameOf } from '$lib/library/paths';
import { message, saveDialog } from '$lib/platform/dialogs';
import {
  cropById,
  developedFolderImages,
  editsById,
  folderOf,
  rollEdgeText,
  rollFilmEdge,
  rollFilmFormat,
  sheetHeaderCamera,
  sheetHeaderDate,
  sheetHeaderFilm,
  sheetHeaderPhotographer
} from '$lib/stores/app';
import {
  drawStrip,
  headerText,
  medianAspect,
  OUTER_MARGIN,
  pagePath,
  pagePlan,
  rollStripSize,
  STRIP_GAP,
  stripGeometry,
  stripsOf,
  stripSize,
  TILE_GAP,
  TILE_W,
  type Paper,
  type Picture,
  type Strip,
  type StripStyle
} from './sheet';

export interface SheetOptions {
  scale: number;
  thumbEdge: number;
  format: ExportFormat;
  paper: Paper;
}

const MONO = "'Spline Sans Mono', ui-monospace, monospace";

// Decoded as it arrives, off the main thread, so that drawing the sheet
// does not decode every thumbnail in turn when it first draws it.
async function loadImage(url: string): Promise<HTMLImageElement> {
  const img = new Image();
  img.src = url;
  try {
    await img.decode();
  } catch {
    throw new Error('thumbnail could not be loaded');
  }
  return img;
}

function canvas(w: number, h: number): { c: HTMLCanvasElement; ctx: CanvasRenderingContext2D } {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d');
  if (!ctx) throw new Error('Could not get 2D canvas context');
  return { c, ctx };
}

function setSpacing(ctx: CanvasRenderingContext2D, v: string): void {
  (ctx as unknown as { letterSpacing?: string }).letterSpacing = v;
}

/** Draws the sheet's pages; answers each page as a PNG data URL. */
export function drawSheet(pictures: Picture[], opts: { scale: number; paper: Paper }): string[] {
  const aspect = medianAspect(pictures.map((p) => (p.width > 0 && p.height > 0 ? p.width / p.height : 0)));
  const th = Math.round(TILE_W / aspect);
  const g = stripGeometry(get(rollFilmFormat), TILE_W, th, TILE_GAP, 6);
  const filmEdge = get(rollFilmEdge);
  const style: StripStyle = { g, th, filmEdge, edgeText: get(rollEdgeText) };
  const sh = stripSize(g, th, filmEdge).height;
  const strips: Strip<Picture>[] = stripsOf(pictures);
  if (opts.paper === 'strip') {
    const size = rollStripSize(strips.length, sh, opts.scale);
    const { c, ctx } = canvas(size.w, size.h);
    ctx.fillStyle = '#0b0b0c';
    ctx.fillRect(0, 0, size.w, size.h);
    ctx.scale(opts.scale, opts.scale);
    strips.forEach((s, k) => drawStrip(ctx, s, style, OUTER_MARGIN, OUTER_MARGIN + k * (sh + STRIP_GAP)));
    return [c.toDataURL('image/png')];
  }
  const header = headerText(get(sheetHeaderPhotographer), get(sheetHeaderCamera), get(sheetHeaderFilm), get(sheetHeaderDate));
  const plan = pagePlan(opts.paper, opts.scale, strips.length, sh, header);
  const out: string[] = [];
  let next = 0;
  plan.pages.forEach((count, pi) => {
    const { c, ctx } = canvas(plan.w, plan.h);
    ctx.fillStyle = '#0b0b0c';
    ctx.fillRect(0, 0, plan.w, plan.h);
    let y = plan.margin;
    if (pi === 0 && plan.headerH > 0) {
      ctx.textAlign = 'left';
      ctx.textBaseline = 'top';
      let ly = y;
      if (header.title) {
        ctx.fillStyle = '#d8cfb8';
        ctx.font = `600 ${plan.titleSize}px ${MONO}`;
        setSpacing(ctx, '0.06em');
        ctx.fillText(header.title, plan.margin, ly);
        ly += 1.5 * plan.titleSize;
      }
      if (header.subtitle) {
        ctx.fillStyle = '#968f7c';
        ctx.font = `600 ${plan.subtitleSize}px ${MONO}`;
        setSpacing(ctx, '0.12em');
        ctx.fillText(header.subtitle, plan.margin, ly);
        ly += 1.8 * plan.subtitleSize;
      }
      setSpacing(ctx, '0px');
      ctx.strokeStyle = 'rgba(216,207,184,0.25)';
      ctx.lineWidth = Math.max(1, 0.15 * plan.p);
      ctx.beginPath();
      ctx.moveTo(plan.margin, ly + plan.p);
      ctx.lineTo(plan.w - plan.margin, ly + plan.p);
      ctx.stroke();
      y += plan.headerH;
    }
    for (let i = 0; i < count; i++) {
      ctx.save();
      ctx.translate(plan.margin, y);
      ctx.scale(plan.s, plan.s);
      drawStrip(ctx, strips[next++], style, 0, 0);
      ctx.restore();
      y += sh * plan.s + STRIP_GAP * plan.s;
    }
    ctx.fillStyle = '#7a7464';
    ctx.font = `600 ${plan.footerSize}px ${MONO}`;
    setSpacing(ctx, '0.24em');
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    const footer = plan.pages.length > 1 ? `Vantrel · ${pi + 1}/${plan.pages.length}` : 'Vantrel';
    ctx.fillText(footer, plan.w / 2, plan.h - plan.margin - plan.footerH / 2);
    setSpacing(ctx, '0px');
    out.push(c.toDataURL('image/png'));
  });
  return out;
}

/** Thumbnails of the roll at the chosen edge, loaded as pictures. */
async function rollPictures(edge: number): Promise<Picture[]> {
  const list = get(developedFolderImages);
  return Promise.all(
    list.map(async (img) => {
      const params: JsonObject = withFolderBase(get(editsById)[img.id] ?? defaultEditRecord(), folderOf(img.path));
      const crop = get(cropById)[img.id] ?? null;
      const geom = geometryOf(crop);
      const view = { image_crop: cropRectOf(crop), rot90: geom.rot90, flip_h: geom.flip_h, flip_v: geom.flip_v, angle: geom.angle, edge };
      const url = await client.thumbnail(img.id, params, view);
      const el = await loadImage(url);
      return { source: el, width: el.naturalWidth, height: el.naturalHeight };
    })
  );
}

/** Draws and saves the sheet. Resolves when written, cancelled or when there was nothing to do. */
export async function renderContactSheet(opts: SheetOptions): Promise<'saved' | 'cancelled' | 'empty'> {
  if (get(developedFolderImages).length === 0) return 'empty';
  const pictures = await rollPictures(opts.thumbEdge);
  if (typeof document !== 'undefined' && document.fonts?.ready) await document.fonts.ready;
  const pages = drawSheet(pictures, opts);
  const jpeg = opts.format.kind === 'jpeg';
  const path = await saveDialog({
    defaultPath: `contact-sheet.${jpeg ? 'jpg' : 'png'}`,
    filters: [jpeg ? { name: 'JPEG', extensions: ['jpg'] } : { name: 'PNG', extensions: ['png'] }]
  });
  if (!path) return 'cancelled';
  const paths = pages.map((_, i) => pagePath(path, i + 1, pages.length));
  // The save dialog has already asked about the path itself; page files
  // derived from it have not been asked about.
  if (paths.length > 1) {
    const exists = await client.pathsExist(paths);
    const taken = paths.filter((_, i) => exists[i] === true);
    if (taken.length > 0) {
      const text =
        taken.length === 1
          ? translate('roll.export.overwriteOne', { name: fileNameOf(taken[0]) })
          : translate('roll.export.overwriteMany', { count: taken.length, name: fileNameOf(taken[0]) });
      const ok = await message(text, { title: translate('roll.export.title'), kind: 'warning', buttons: 'ok_cancel' });
      if (!ok) return 'cancelled';
    }
  }
  for (let i = 0; i < pages.length; i++) {
    const b64 = pages[i].slice(pages[i].indexOf(',') + 1);
    await client.saveEnhanced(paths[i], b64, opts.format);
  }
  return 'saved';
}
