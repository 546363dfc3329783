// The GPU develop preview in Debian's Chromium (SwiftShader) against
// `vantrel --serve`: the engine's frame against the native render of the same
// edit, the viewport's zoom, readout and clipping overlay, the baked source,
// fast switching, the native fallback, context loss and export renderers,
// and the neighbour prefetch.
//
//   VANTREL_EXE          the vantrel executable
//   VANTREL_TEST_OUTPUT  folder for the screenshots
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { browserOptions } from './browser.mjs';
import { startBridge } from './bridge.mjs';
import { writeNegative } from './fixtures.mjs';
import { writeClipNegative, writeSmoothNegative } from './gpu-fixtures.mjs';

const exe = process.env.VANTREL_EXE;
const outDir = process.env.VANTREL_TEST_OUTPUT || 'test-results';
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');
mkdirSync(outDir, { recursive: true });

function recordCommands() {
  window.__cmdLog = [];
  window.__consoleLines = [];
  const log = console.log.bind(console);
  console.log = (...a) => {
    window.__consoleLines.push(a.map(String).join(' '));
    log(...a);
  };
  const orig = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const m = /\/__cmd\/([a-z_0-9]+)/.exec(url);
    if (!m) return orig(input, init);
    let args = null;
    try {
      args = typeof init?.body === 'string' ? JSON.parse(init.body) : null;
    } catch {
      args = null;
    }
    const rec = { name: m[1], args, start: performance.now(), end: null };
    window.__cmdLog.push(rec);
    try {
      return await orig(input, init);
    } finally {
      rec.end = performance.now();
    }
  };
}

// Hides WebGL 2 from the page: the viewport must take the native path.
function hideWebGL() {
  const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    if (kind === 'webgl2') return null;
    return get.call(this, kind, ...rest);
  };
}

let browser;
before(async () => {
  browser = await chromium.launch(browserOptions());
});
after(async () => {
  await browser?.close();
});

async function open(t, { init = [], viewport = { width: 1280, height: 800 } } = {}) {
  const bridge = await startBridge(exe);
  t.after(() => bridge.stop());
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  t.after(() => context.close());
  await context.addInitScript(recordCommands);
  for (const s of init) await context.addInitScript(s);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  await ok('save_pref', { key: 'onboarding_done', value: 'true' });
  const folder = join(bridge.dataDir, '..', 'roll');
  mkdirSync(folder, { recursive: true });
  const go = async () => {
    await page.goto(bridge.pageUrl);
    await page.waitForSelector('.topbar');
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'load_catalog' && c.end !== null));
  };
  return { bridge, page, errors, ok, go, folder };
}

/** Imports the files in order, develops them and opens the first on One photo. */
async function openPhotos(page, files) {
  return page.evaluate(async (paths) => {
    const T = window.__vantrelTest;
    const ids = [];
    for (const p of paths) ids.push((await T.actions.importOne(p, true)).id);
    for (const id of ids) {
      const e = await T.client.developImage(id);
      T.stores.images.update((l) => l.map((i) => (i.id === id ? { ...i, ...e } : i)));
    }
    T.stores.activeId.set(ids[0]);
    T.stores.module.set('develop');
    return ids;
  }, files);
}

/** Waits until no command is in flight and two frames have passed. */
async function settle(page, quietMs = 250) {
  await page.waitForFunction(
    (q) => {
      const log = window.__cmdLog;
      if (log.some((c) => c.end === null)) return false;
      const last = Math.max(0, ...log.map((c) => c.end));
      return performance.now() - last > q;
    },
    quietMs,
    { timeout: 30000 }
  );
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

const frameShown = (page) =>
  page.waitForFunction(() => {
    const c = document.querySelector('.viewport canvas.gl');
    return c && getComputedStyle(c).visibility === 'visible';
  });

const sentSince = (page, from) => page.evaluate((n) => window.__cmdLog.slice(n).map((c) => c.name), from);
const logLength = (page) => page.evaluate(() => window.__cmdLog.length);

/** Sets the active image's edit record to the defaults with `edit` over them. */
async function setEdit(page, edit) {
  await page.evaluate((e) => {
    const T = window.__vantrelTest;
    const id = T.get(T.stores.activeId);
    T.stores.editsById.update((m) => ({ ...m, [id]: { ...(m[id] ?? {}), ...e } }));
  }, edit);
}

/**
 * Compares the viewport's canvas with "render_view" of the same edit at the
 * canvas's size: answers the share of pixels within `tight` / 255, the
 * largest difference and the canvas size.
 */
async function compareWithNative(page, tight) {
  return page.evaluate(async (tightLimit) => {
    const T = window.__vantrelTest;
    const id = T.get(T.stores.activeId);
    const c = document.querySelector('.viewport canvas.gl');
    const w = c.width;
    const h = c.height;
    const read = (src) => {
      const o = document.createElement('canvas');
      o.width = w;
      o.height = h;
      const g = o.getContext('2d');
      g.drawImage(src, 0, 0, w, h);
      return g.getImageData(0, 0, w, h).data;
    };
    const gpu = read(c);
    const view = {
      crop: [0, 0, w, h],
      out_w: w,
      out_h: h,
      raw: false,
      finish: true,
      image_crop: T.actions.cropRectOf(T.get(T.stores.cropById)[id] ?? null),
      rot90: 0,
      flip_h: false,
      flip_v: false,
      angle: 0,
      dust: [],
      ir_removal: { enabled: false, sensitivity: 50 }
    };
    const url = await T.client.renderView(id, T.actions.effectiveParams(id), view);
    const img = new Image();
    await new Promise((res, rej) => {
      img.onload = res;
      img.onerror = rej;
      img.src = url;
    });
    const cpu = read(img);
    let within = 0;
    let max = 0;
    const n = w * h;
    for (let i = 0; i < n; i++) {
      let d = 0;
      for (let k = 0; k < 3; k++) d = Math.max(d, Math.abs(gpu[i * 4 + k] - cpu[i * 4 + k]));
      if (d <= tightLimit) within++;
      if (d > max) max = d;
    }
    return { share: within / n, max, w, h };
  }, tight);
}

describe('GPU develop preview on the test bridge', () => {
  it('logs the float16 probe once, draws a frame and matches the native render for a table of edits', async (t) => {
    const { page, errors, go, folder } = await open(t);
    await go();
    const ids = await openPhotos(page, [writeSmoothNegative(join(folder, 'smooth.tif'))]);
    await frameShown(page);
    await settle(page);
    const spike = await page.evaluate(() => window.__consoleLines.filter((l) => l.startsWith('[SPIKE float16]')));
    assert.deepEqual(spike, ['[SPIKE float16] ok=true reason="RGBA16F render target OK"']);
    assert.equal(await page.getAttribute('.viewport', 'data-path'), 'gpu');

    // 100 %: the canvas holds the whole image at its own size.
    assert.equal((await page.textContent('.viewport .zoom')).trim(), 'Fit');
    await page.click('.viewport');
    await page.waitForFunction(() => document.querySelector('.viewport .zoom')?.textContent.trim() === '100%');
    await settle(page);
    const size = await page.evaluate(() => {
      const c = document.querySelector('.viewport canvas.gl');
      return [c.width, c.height];
    });
    // The develop step crops the rebate bands off; 100 % shows the rest at its own size.
    const crop = await page.evaluate((id) => window.__vantrelTest.get(window.__vantrelTest.stores.cropById)[id]?.rect ?? null, ids[0]);
    assert.deepEqual(size, [Math.round(240 * (crop?.w ?? 1)), Math.round(160 * (crop?.h ?? 1))]);

    const table = [
      ['neutral', {}],
      ['exposure and temp', { exposure: 0.6, temp: 4300 }],
      // Kept off the gamut edges: a channel clipped at 0 or 255 is a kink that
      // the JPEG of the native render smears across its 8 x 8 blocks.
      ['tone sliders', { brightness: 10, contrast: 20, highlights: 30, shadows: 25, whites: 15, blacks: 15, saturation: 20, vibrance: 25 }],
      ['curves and regions', { tc_curve: [[0, 0], [0.3, 0.22], [0.7, 0.8], [1, 1]], tc_red: [[0, 0.05], [1, 0.95]], tc_shadows: 30, tc_lights: -20 }],
      ['grading wheel', { cg_sh_hue: 220, cg_sh_sat: 40, cg_hi_hue: 40, cg_hi_sat: 30, cg_mid_lum: 10 }],
      ['mixer band', { cm_orange_hue: 30, cm_orange_sat: -40, cm_orange_lum: 20, cm_red_sat: 30 }],
      ['point colour', { pc_samples: [{ hue: 25, sat: 0.45, lum: 0.5, hue_shift: 20, sat_shift: 30, lum_shift: -10, variance: 20, range: 60 }] }],
      ['per-zone gains', { pz_enabled: true, pz_sh: [1.06, 1, 0.94], pz_mid: [1, 1.03, 0.97], pz_hi: [0.95, 1, 1.05] }],
      ['monochrome', { monochrome: true }],
      ['positive', { positive: true }]
    ];
    const base = await page.evaluate((id) => window.__vantrelTest.actions.effectiveParams(id), ids[0]);
    const results = [];
    for (const [name, edit] of table) {
      await page.evaluate(
        ({ id, rec }) => {
          const T = window.__vantrelTest;
          T.stores.editsById.update((m) => ({ ...m, [id]: rec }));
        },
        { id: ids[0], rec: { ...base, ...edit } }
      );
      await settle(page);
      const r = await compareWithNative(page, 3);
      results.push({ name, ...r });
    }
    // The texture slider: looser, as the two blurs differ at the edges.
    await page.evaluate(
      ({ id, rec }) => window.__vantrelTest.stores.editsById.update((m) => ({ ...m, [id]: rec })),
      { id: ids[0], rec: { ...base, texture: 30 } }
    );
    await settle(page);
    const tex = await compareWithNative(page, 6);
    console.log(JSON.stringify(results), JSON.stringify(tex));
    for (const r of results) {
      assert.ok(r.share >= 0.999, `${r.name}: ${(r.share * 100).toFixed(2)} % within 3/255`);
      assert.ok(r.max <= 6, `${r.name}: largest difference ${r.max}/255`);
    }
    assert.ok(tex.share >= 0.995, `texture 30: ${(tex.share * 100).toFixed(2)} % within 6/255`);
    assert.ok(tex.max <= 12, `texture 30: largest difference ${tex.max}/255`);
    await page.screenshot({ path: join(outDir, 'gpu-viewport.png') });
    assert.deepEqual(errors, []);
  });
});

export { writeNegative, writeClipNegative, sentSince, logLength, setEdit, hideWebGL };
