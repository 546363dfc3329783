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

async function open(t, { init = [], viewport = { width: 1280, height: 800 }, scale = 1 } = {}) {
  const bridge = await startBridge(exe);
  t.after(() => bridge.stop());
  const context = await browser.newContext({ viewport, deviceScaleFactor: scale });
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

/**
 * Waits until no command is in flight, none has ended for `quietMs`, and a
 * second quiet window with two frames passes without a new command. A long
 * task on the page (a first draw on a software renderer) holds back the next
 * step of a run of commands, such as the Basic panel's measurements, past a
 * single quiet window: only a window that sees no new command is rest.
 */
async function settle(page, quietMs = 250) {
  for (;;) {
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
    const rested = await page.evaluate(async (q) => {
      const seen = window.__cmdLog.length;
      await new Promise((r) => setTimeout(r, q));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return window.__cmdLog.length === seen;
    }, quietMs);
    if (rested) return;
  }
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
    T.stores.params.update((p) => ({ ...p, ...e }));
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

  it('adopts the renderer it had when One photo opens again and draws the new photo with none of the last one\'s values', async (t) => {
    // Counts the WebGL 2 contexts the page makes after it has loaded.
    const countContexts = () => {
      window.__webgl2Made = 0;
      const get = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        const had = this.__hadContext === true;
        const ctx = get.call(this, kind, ...rest);
        if (kind === 'webgl2' && ctx && !had) {
          this.__hadContext = true;
          window.__webgl2Made++;
        }
        return ctx;
      };
    };
    const { page, errors, go, folder } = await open(t, { init: [countContexts] });
    await go();
    const ids = await openPhotos(page, [writeSmoothNegative(join(folder, 'a.tif')), writeSmoothNegative(join(folder, 'b.tif'), { w: 200, h: 150 })]);
    const edit = (id, rec) => page.evaluate(({ id, rec }) => window.__vantrelTest.stores.editsById.update((m) => ({ ...m, [id]: rec })), { id, rec });
    const base = await page.evaluate((id) => window.__vantrelTest.actions.effectiveParams(id), ids[1]);
    await frameShown(page);
    await edit(ids[0], { ...base, exposure: 0.6, temp: 4300, tc_curve: [[0, 0], [0.3, 0.22], [0.7, 0.8], [1, 1]], cg_sh_hue: 220, cg_sh_sat: 40 });
    // At 100 % the canvas holds the picture at its own size, as the native render does.
    const atFull = async () => {
      await page.click('.viewport');
      await page.waitForFunction(() => document.querySelector('.viewport .zoom')?.textContent.trim() === '100%');
      await settle(page);
    };
    await atFull();
    const first = await compareWithNative(page, 3);
    const made = await page.evaluate(() => window.__webgl2Made);

    await page.evaluate(() => window.__vantrelTest.stores.module.set('library'));
    await page.waitForSelector('[data-screen="develop"]', { state: 'detached' });
    await edit(ids[1], base);
    await page.evaluate((id) => {
      const T = window.__vantrelTest;
      T.stores.activeId.set(id);
      T.stores.module.set('develop');
    }, ids[1]);
    await frameShown(page);
    await atFull();
    const again = await compareWithNative(page, 3);
    assert.equal(await page.evaluate(() => window.__webgl2Made), made, 'no new context for the view that opened again');
    for (const [name, r] of [['first view', first], ['view opened again', again]]) {
      assert.ok(r.share >= 0.999, `${name}: ${(r.share * 100).toFixed(2)} % within 3/255`);
      assert.ok(r.max <= 6, `${name}: largest difference ${r.max}/255`);
    }
    assert.notDeepEqual([first.w, first.h], [again.w, again.h]);
    assert.deepEqual(errors, []);
  });

  it('redraws sliders on the GPU alone, zooms between fit and 200 %, reads the colour under the cursor and keeps the canvas within 4096 px', async (t) => {
    const { page, errors, go, folder } = await open(t, { viewport: { width: 1920, height: 1200 }, scale: 3 });
    await go();
    await openPhotos(page, [writeSmoothNegative(join(folder, 'big.tif'), { w: 1500, h: 1000 })]);
    await frameShown(page);
    await settle(page);
    const PIXELS = ['working_info', 'working_pixels', 'working_baked_info', 'working_baked_pixels', 'render_view'];
    // The preview's own requests (saves and library thumbnails are not its).
    const native = (names) => names.filter((n) => PIXELS.includes(n) || n === 'resolved_inversion');

    for (const edit of [{ contrast: 40 }, { tc_curve: [[0, 0], [0.5, 0.6], [1, 1]] }, { cm_blue_sat: 30 }]) {
      const from = await logLength(page);
      await setEdit(page, edit);
      await settle(page, 500);
      assert.deepEqual(native(await sentSince(page, from)), [], `${JSON.stringify(edit)} asks the native side nothing`);
    }
    const from = await logLength(page);
    await setEdit(page, { exposure: 0.4 });
    await settle(page, 500);
    assert.deepEqual(native(await sentSince(page, from)), ['resolved_inversion']);

    const label = () => page.textContent('.viewport .zoom').then((s) => s.trim());
    assert.equal(await label(), 'Fit');
    const box = await page.locator('.viewport').boundingBox();
    const mid = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.mouse.click(mid.x, mid.y);
    await page.waitForFunction(() => document.querySelector('.viewport .zoom').textContent.trim() === '100%');
    await page.mouse.click(mid.x, mid.y);
    await page.waitForFunction(() => document.querySelector('.viewport .zoom').textContent.trim() === 'Fit');
    await page.mouse.move(mid.x, mid.y);
    for (let i = 0; i < 30; i++) await page.mouse.wheel(0, -400);
    await page.waitForFunction(() => document.querySelector('.viewport .zoom').textContent.trim() === '200%');
    await settle(page);
    const size = await page.evaluate(() => {
      const c = document.querySelector('.viewport canvas.gl');
      return [c.width, c.height];
    });
    assert.ok(Math.max(...size) <= 4096 && Math.max(...size) >= 4000, `canvas ${size} at 200 % on a 3x display`);
    for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => document.querySelector('.viewport .zoom').textContent.trim() === 'Fit');

    await page.mouse.move(mid.x + 5, mid.y + 5);
    await page.waitForSelector('.viewport .readout');
    const readout = await page.$eval('.viewport .readout', (e) => ({ text: e.textContent.trim().replace(/\s+/g, ' '), title: e.title }));
    assert.match(readout.text, /^R \d+ G \d+ B \d+$/);
    assert.equal(readout.title, 'sRGB 8-bit at cursor');
    assert.equal(native(await sentSince(page, from)).filter((n) => PIXELS.includes(n) && n !== 'working_info' && n !== 'working_pixels').length, 0);
    assert.deepEqual(errors, []);
  });

  it('paints blown and crushed pixels at the normal and strict thresholds, reads the unpainted colour and saves nothing', async (t) => {
    const { page, errors, go, folder } = await open(t);
    await go();
    const lines = () => page.$$eval('.histogram polyline', (ls) => ls.map((l) => l.getAttribute('points') ?? ''));
    // On One photo without an image the three curves are empty.
    await page.evaluate(() => window.__vantrelTest.stores.module.set('develop'));
    await page.waitForSelector('.histogram svg');
    assert.deepEqual(await lines(), ['', '', '']);
    const [id] = await openPhotos(page, [writeClipNegative(join(folder, 'clip.tif'))]);
    await page.waitForSelector('.histogram svg');
    await frameShown(page);
    await settle(page);
    assert.equal(await page.getAttribute('.histogram svg', 'viewBox'), '0 0 256 76');
    await page.waitForFunction(() => [...document.querySelectorAll('.histogram polyline')].every((l) => (l.getAttribute('points') ?? '') !== ''));
    const pts = await lines();
    assert.equal(pts.length, 3);
    for (const p of pts) assert.equal(p.split(' ').length, 256);

    const count = () =>
      page.evaluate(() => {
        const c = document.querySelector('.viewport canvas.gl');
        const o = document.createElement('canvas');
        o.width = c.width;
        o.height = c.height;
        const g = o.getContext('2d');
        g.drawImage(c, 0, 0);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        let red = 0;
        let blue = 0;
        let at = null;
        for (let i = 0; i < d.length; i += 4) {
          if (d[i] === 255 && d[i + 1] === 38 && d[i + 2] === 38) {
            red++;
            if (!at) at = [(i / 4) % c.width, Math.floor(i / 4 / c.width)];
          }
          if (d[i] === 51 && d[i + 1] === 115 && d[i + 2] === 255) blue++;
        }
        return { red, blue, at, n: d.length / 4, w: c.width, h: c.height };
      });
    const saves = () => page.evaluate(() => window.__cmdLog.filter((c) => c.name === 'save_edits').length);
    // The develop step's own record is saved 400 ms after it lands.
    await page.waitForTimeout(900);
    await settle(page);
    const savesBefore = await saves();
    const none = await count();
    assert.deepEqual([none.red, none.blue], [0, 0]);
    await page.click('.histogram .clip.high');
    await settle(page);
    const high = await count();
    assert.ok(high.red > high.n * 0.05 && high.blue === 0, JSON.stringify(high));
    await page.click('.histogram .clip.low');
    await settle(page);
    const both = await count();
    assert.ok(both.blue > both.n * 0.05 && both.red === high.red, JSON.stringify(both));
    await page.click('.histogram .clip.low', { button: 'right' });
    await settle(page);
    const strict = await count();
    assert.ok(strict.red > both.red && strict.blue > both.blue, `strict widens: ${JSON.stringify([both, strict])}`);
    assert.equal(await page.evaluate(() => window.__vantrelTest.get(window.__vantrelTest.stores.clipWarn).strict), true);

    // The readout over a painted pixel shows the finished colour underneath.
    const cbox = await page.locator('.viewport canvas.gl').boundingBox();
    await page.mouse.move(cbox.x + ((strict.at[0] + 0.5) * cbox.width) / strict.w, cbox.y + ((strict.at[1] + 0.5) * cbox.height) / strict.h);
    await page.waitForSelector('.viewport .readout');
    const text = (await page.textContent('.viewport .readout')).trim().replace(/\s+/g, ' ');
    assert.match(text, /^R \d+ G \d+ B \d+$/);
    assert.notEqual(text, 'R 255 G 38 B 38');
    await page.waitForTimeout(600);
    assert.equal(await saves(), savesBefore, 'the overlay switches save nothing');
    void id;
    await page.screenshot({ path: join(outDir, 'gpu-clipping.png') });
    assert.deepEqual(errors, []);
  });

  it('switches to a baked source on the first dust stroke and ends a fast switch on the last image', async (t) => {
    const { page, errors, go, folder } = await open(t);
    await go();
    const ids = await openPhotos(page, [
      writeSmoothNegative(join(folder, 'a.tif')),
      writeNegative(join(folder, 'b.tif'), { seed: 2 }),
      writeNegative(join(folder, 'c.tif'), { seed: 3 })
    ]);
    await frameShown(page);
    await settle(page);
    const box = await page.locator('.viewport').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await settle(page);
    const from = await logLength(page);
    await page.evaluate((id) => {
      const T = window.__vantrelTest;
      T.stores.dustById.update((m) => ({ ...m, [id]: { ...T.get(T.stores.activeDust), strokes: [{ points: [{ x: 0.5, y: 0.5 }], r: 0.03 }] } }));
      T.stores.dustRev.update((n) => n + 1);
    }, ids[0]);
    await settle(page);
    const sent = (await sentSince(page, from)).filter((n) => n.startsWith('working'));
    assert.deepEqual(sent, ['working_baked_info', 'working_baked_pixels']);
    const baked = await page.evaluate(() => {
      const c = document.querySelector('.viewport canvas.gl');
      const v = document.querySelector('.viewport').getBoundingClientRect();
      const r = c.getBoundingClientRect();
      const info = window.__cmdLog.filter((x) => x.name === 'working_baked_info').at(-1);
      return { w: c.width, h: c.height, cssW: r.width, cssH: r.height, vw: v.width, info: info.args };
    });
    // Whole image: the backing store is the baked source, not a window of it.
    const crop = await page.evaluate((id) => window.__vantrelTest.get(window.__vantrelTest.stores.cropById)[id]?.rect ?? null, ids[0]);
    assert.deepEqual([baked.w, baked.h], [Math.round(240 * (crop?.w ?? 1)), Math.round(160 * (crop?.h ?? 1))]);

    // A cached preview shows until the first GPU frame of the next image
    // (the prefetch may have replaced the entry meanwhile: whichever it holds).
    const cachedShown = await page.evaluate(async (id) => {
      const T = window.__vantrelTest;
      T.ops.rememberPreview(id, 'data:image/gif;base64,R0lGODlhAQABAAAAACw=');
      T.stores.activeId.set(id);
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { shown: document.querySelector('.viewport img.cached')?.getAttribute('src') ?? null, entry: T.get(T.stores.previewById)[id] };
    }, ids[1]);
    assert.ok(cachedShown.shown, 'a cached preview is shown');
    assert.equal(cachedShown.shown, cachedShown.entry);
    await page.evaluate((list) => {
      const T = window.__vantrelTest;
      T.stores.activeId.set(list[0]);
      T.stores.activeId.set(list[1]);
      T.stores.activeId.set(list[2]);
    }, ids);
    await frameShown(page);
    await settle(page);
    assert.equal(await page.$('.viewport img.cached'), null);
    const r = await compareWithNative(page, 3);
    assert.ok(r.share > 0.98, `the frame shows the last image: ${JSON.stringify(r)}`);
    assert.deepEqual(errors, []);
  });

  it('prefetches the nearest developed neighbours one at a time, skips cached ones and stops on an edit', async (t) => {
    const { page, errors, go, folder } = await open(t);
    await go();
    const files = [];
    for (let k = 1; k <= 10; k++) files.push(writeNegative(join(folder, `f${String(k).padStart(2, '0')}.tif`), { w: 120, h: 80, seed: k }));
    const ids = await openPhotos(page, files);
    await page.evaluate((list) => {
      const T = window.__vantrelTest;
      T.ops.rememberPreview(list[9], 'data:image/gif;base64,R0lGODlhAQABAAAAACw=');
      T.stores.activeId.set(list[4]);
    }, ids);
    await frameShown(page);
    const from = await logLength(page);
    // An edit of the open photo while a neighbour renders (as its automatic
    // measurements land late on a loaded machine) ends the run, but keeps
    // that neighbour's picture: no neighbour is rendered twice.
    await page.waitForFunction((n) => window.__cmdLog.slice(n).some((c) => c.name === 'render_view'), from, { timeout: 20000 });
    await setEdit(page, { contrast: 5 });
    await page.waitForFunction((n) => window.__cmdLog.slice(n).filter((c) => c.name === 'render_view' && c.end !== null).length >= 8, from, { timeout: 20000 });
    await settle(page, 400);
    const runs = await page.evaluate((n) => window.__cmdLog.slice(n).filter((c) => c.name === 'render_view'), from);
    const order = runs.map((c) => ids.indexOf(c.args.id) + 1);
    assert.deepEqual(order, [4, 6, 3, 7, 2, 8, 1, 9], 'nearest first; the cached 10th skipped');
    for (let i = 1; i < runs.length; i++) assert.ok(runs[i].start >= runs[i - 1].end, 'one at a time');
    for (const c of runs) assert.ok(Math.max(c.args.view.out_w, c.args.view.out_h) <= 1080);

    // An edit during a run ends it after the current request.
    await page.evaluate((list) => {
      const T = window.__vantrelTest;
      const m = { ...T.get(T.stores.previewById) };
      for (const id of [list[0], list[1], list[2], list[6], list[7], list[8]]) delete m[id];
      T.stores.previewById.set(m);
      T.stores.activeId.set(list[3]);
    }, ids);
    const again = await logLength(page);
    await page.waitForFunction((n) => window.__cmdLog.slice(n).some((c) => c.name === 'render_view'), again, { timeout: 10000 });
    await setEdit(page, { contrast: 10 });
    await page.waitForTimeout(900);
    const during = await page.evaluate((n) => window.__cmdLog.slice(n).filter((c) => c.name === 'render_view').length, again);
    assert.ok(during <= 2, `the edit stopped the run (${during} renders)`);
    assert.deepEqual(errors, []);
  });

  // The picture before the moves is taken once the Basic panel's automatic
  // measurements have written their values (see settle): taken during that
  // run it is a frame on its way, and the moves then end on another record.
  it('draws the same picture at rest after a run of finishing and Exposure moves as before them', async (t) => {
    const { page, errors, go, folder } = await open(t);
    await go();
    await openPhotos(page, [writeSmoothNegative(join(folder, 'rest.tif'), { w: 1000, h: 667 })]);
    await frameShown(page);
    await settle(page);
    const canvasPixels = () =>
      page.evaluate(() => {
        const c = document.querySelector('.viewport canvas.gl');
        const gl = c.getContext('webgl2');
        const px = new Uint8Array(c.width * c.height * 4);
        gl.readPixels(0, 0, c.width, c.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
        let hash = 2166136261;
        for (let i = 0; i < px.length; i++) hash = Math.imul(hash ^ px[i], 16777619) >>> 0;
        return { w: c.width, h: c.height, hash, mean: px.reduce((a, v) => a + v, 0) / px.length };
      });
    const drawn = () => page.getAttribute('.viewport canvas.gl', 'data-drawn');
    // A software renderer draws the frames of a move reduced; a GPU draws them in full.
    const software = await page.evaluate(() => {
      const gl = document.querySelector('.viewport canvas.gl').getContext('webgl2');
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      return /swiftshader|llvmpipe|softpipe/i.test(String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER)));
    });
    // The plain finish, and the finish with the texture passes.
    for (const texture of [0, 30]) {
      await setEdit(page, { texture });
      await settle(page, 600);
      const before = await canvasPixels();
      assert.equal(await drawn(), 'full', `texture ${texture}`);
      const start = await page.evaluate(() => {
        const p = window.__vantrelTest.get(window.__vantrelTest.stores.params);
        return { contrast: p.contrast, exposure: p.exposure };
      });
      // A drag: steps 20 ms apart, away from the start and back to it.
      const during = await page.evaluate(async (s0) => {
        const T = window.__vantrelTest;
        const steps = [
          { contrast: s0.contrast + 10 },
          { contrast: s0.contrast + 25 },
          { exposure: s0.exposure + 0.3 },
          { contrast: s0.contrast + 40, exposure: s0.exposure + 0.6 },
          { exposure: s0.exposure + 0.2 },
          { contrast: s0.contrast, exposure: s0.exposure }
        ];
        const seen = [];
        for (const step of steps) {
          T.stores.params.update((p) => ({ ...p, ...step }));
          await new Promise((r) => setTimeout(r, 20));
          seen.push(document.querySelector('.viewport canvas.gl').dataset.drawn);
        }
        return seen;
      }, start);
      assert.equal(during.includes('reduced'), software, `texture ${texture}: frames while moving: ${during}`);
      await settle(page, 600);
      // At rest the canvas holds the full-size render, the very one of before.
      const after = await canvasPixels();
      assert.equal(await drawn(), 'full', `texture ${texture}`);
      assert.deepEqual(after, before, `texture ${texture}`);
      assert.ok(before.mean > 5 && before.mean < 250, `a picture, not a blank canvas (${before.mean})`);
    }
    assert.deepEqual(errors, []);
  });

  it('takes the native path without WebGL 2 and re-renders on any edit after 80 ms', async (t) => {
    const { page, errors, go, folder } = await open(t, { init: [hideWebGL] });
    await go();
    await openPhotos(page, [writeSmoothNegative(join(folder, 'n.tif'))]);
    await page.waitForSelector('.viewport img.native');
    await settle(page);
    assert.equal(await page.getAttribute('.viewport', 'data-path'), 'native');
    const spike = await page.evaluate(() => window.__consoleLines.filter((l) => l.startsWith('[SPIKE')).length);
    assert.equal(spike, 0);
    for (const edit of [{ exposure: 0.3 }, { contrast: 25 }, { tc_curve: [[0, 0], [0.5, 0.7], [1, 1]] }]) {
      const from = await logLength(page);
      const at = await page.evaluate(() => performance.now());
      await setEdit(page, edit);
      await page.waitForFunction((n) => window.__cmdLog.slice(n).some((c) => c.name === 'render_view' && c.end !== null), from);
      const rv = await page.evaluate((n) => window.__cmdLog.slice(n).find((c) => c.name === 'render_view'), from);
      assert.ok(rv.start - at >= 75, `debounced: ${rv.start - at} ms`);
    }
    assert.deepEqual(errors, []);
  });

  it('keeps its context through twenty export renderers and falls back and recovers on a lost context', async (t) => {
    const { page, errors, go, folder } = await open(t);
    await go();
    const [id] = await openPhotos(page, [writeSmoothNegative(join(folder, 'x.tif'))]);
    await frameShown(page);
    await settle(page);
    const result = await page.evaluate(async (imageId) => {
      const T = window.__vantrelTest;
      const body = await T.client.workingPixels(imageId, false);
      const info = await T.client.workingInfo(imageId, false);
      const resolved = await T.client.resolvedInversion(imageId, T.actions.effectiveParams(imageId));
      const u = T.gpu.uniformsFor(T.actions.effectiveParams(imageId), resolved);
      const halfs = new Uint16Array(body);
      const sizes = [];
      for (let i = 0; i < 20; i++) {
        const out = await T.gpu.withExportRenderer((r) =>
          r.renderExport(halfs, info.w, info.h, u.inversion, u.finish, u.lut, u.colorGrade, u.colorMix, u.perZone, i % 2 === 0)
        );
        sizes.push(out ? out.data.length : 0);
      }
      // A refused source keeps the one before it: still drawable, same size.
      const r = T.gpu.createExportRenderer();
      const first = r.setSourceFloat(halfs, info.w, info.h);
      const max = r.maxTextureSize();
      const refused = r.setSourceFloat(new Uint16Array((max + 1) * 4), max + 1, 1);
      const kept = { hasSource: r.hasSource, w: r.srcW, h: r.srcH };
      r.dispose();
      let thrown = false;
      try {
        await T.gpu.withExportRenderer(() => {
          throw new Error('export failed');
        });
      } catch {
        thrown = true;
      }
      const gl = document.querySelector('.viewport canvas.gl').getContext('webgl2');
      return { sizes, thrown, lost: gl.isContextLost(), want: info.w * info.h * 4, first, refused, kept, size: [info.w, info.h] };
    }, id);
    assert.ok(result.sizes.every((n) => n === result.want), JSON.stringify(result));
    assert.equal(result.thrown, true);
    assert.deepEqual([result.first, result.refused], [true, false]);
    assert.deepEqual(result.kept, { hasSource: true, w: result.size[0], h: result.size[1] });
    assert.equal(result.lost, false, "the viewport's context is alive");
    assert.equal(await page.getAttribute('.viewport', 'data-path'), 'gpu');

    const from = await logLength(page);
    await page.evaluate(() => {
      window.__loseExt = document.querySelector('.viewport canvas.gl').getContext('webgl2').getExtension('WEBGL_lose_context');
      window.__loseExt.loseContext();
    });
    await page.waitForFunction(() => document.querySelector('.viewport').dataset.path === 'native');
    await page.waitForSelector('.viewport img.native');
    assert.ok((await sentSince(page, from)).includes('render_view'));
    const back = await logLength(page);
    await page.evaluate(() => window.__loseExt.restoreContext());
    await page.waitForFunction(() => document.querySelector('.viewport').dataset.path === 'gpu');
    await frameShown(page);
    await settle(page);
    assert.ok((await sentSince(page, back)).includes('working_pixels'), 'the source is uploaded again');
    const r = await compareWithNative(page, 3);
    assert.ok(r.share > 0.99, JSON.stringify(r));
    assert.deepEqual(errors, []);
  });
});
