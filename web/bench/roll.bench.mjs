// The Whole roll and Library screens timed in Debian's Chromium against
// `vantrel --serve`, each figure beside its target. Figures are reported,
// never asserted.
//
//   VANTREL_EXE  the vantrel executable
//
// - 36 developed frames: from the end of a roll slider drag to every draft
//   thumbnail shown (target 500 ms);
// - the contact sheet of those 36 frames, High, Roll strip, JPEG (2.5 s) and
//   one A4 page at Print (4 s), from Export to the last file written;
// - a library of 2,000 images in one folder: tab to the painted grid (400 ms)
//   and one zoom step (50 ms);
// - tether: from the new 24 MP file being complete to One photo showing it
//   developed (1.5 s), and the page's share of that (100 ms).
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { browserOptions } from '../e2e/browser.mjs';
import { startBridge } from '../e2e/bridge.mjs';
import { tiff16, writeNegative } from '../e2e/fixtures.mjs';

const exe = process.env.VANTREL_EXE;
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');

const report = (name, value, unit, target) =>
  console.log(`${name.padEnd(52)} ${value.toFixed(0).padStart(8)} ${unit.padEnd(3)} (target ${target})`);
// A share of the figure above it, or its baseline from the same run.
const part = (name, value, unit) => console.log(`  ${name.padEnd(50)} ${value.toFixed(0).padStart(8)} ${unit}`);

function recordCommands() {
  window.__cmdLog = [];
  const orig = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const m = /\/__cmd\/([a-z_0-9]+)/.exec(url);
    if (!m) return orig(input, init);
    // A draft thumbnail's request is kept to be sent again for the baseline.
    const rec = { name: m[1], start: performance.now(), end: 0, url, init: m[1] === 'thumbnail' ? init : undefined };
    window.__cmdLog.push(rec);
    try {
      return await orig(input, init);
    } finally {
      rec.end = performance.now();
    }
  };
}

async function session(browser) {
  const bridge = await startBridge(exe, { timeoutMs: 60000 });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript(recordCommands);
  const page = await context.newPage();
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    if (r.status !== 200) throw new Error(`${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const go = async () => {
    await page.goto(bridge.pageUrl);
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'load_catalog' && c.end > 0));
  };
  // A dialog is answered once: while any route is set, the browser hands
  // every request to this process and back, a detour the window does not
  // have, and the figures after it would be timed through it.
  const answer = (op, value) =>
    page.route(
      `**/__platform/${op}`,
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) }),
      { times: 1 }
    );
  const close = async () => {
    await context.close();
    await bridge.stop();
  };
  return { bridge, page, ok, go, answer, close };
}

async function rollFigures(browser) {
  const s = await session(browser);
  const { page, ok, go, bridge } = s;
  const dir = join(bridge.dataDir, '..', 'roll36');
  mkdirSync(dir, { recursive: true });
  for (let k = 0; k < 36; k++) {
    const { id } = await ok('import_image', { path: writeNegative(join(dir, `f${k}.tif`), { w: 600, h: 400, seed: k }) });
    await ok('develop_image', { id });
  }
  await go();
  await page.click('[data-tab="roll"]');
  await page.waitForSelector('[data-strip="5"]');
  const slider = '[data-slider="exposure"] input[type="range"]';
  for (let i = 1; i <= 10; i++) {
    await page.$eval(slider, (el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, i / 10);
  }
  const end = await page.evaluate(() => performance.now());
  // Every tile shows a draft thumbnail (data URLs replace the stored ones).
  await page.waitForFunction(
    () => {
      const done = window.__cmdLog.filter((c) => c.name === 'thumbnail' && c.end > 0).length;
      return done >= 36 && !window.__cmdLog.some((c) => c.name === 'thumbnail' && c.end === 0);
    },
    null,
    { timeout: 60000, polling: 'raf' }
  );
  const shown = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
  report('roll drag end to every draft thumbnail (36 frames)', shown - end, 'ms', '≤ 500 ms');
  // Where it goes: the quiet delay before the pass, the pass's 36 answers,
  // and the last answer to the painted frame; then the floor of the pass,
  // the same 36 requests sent again five at a time now that every frame's
  // thumbnail source is warm (the native work and the transport alone).
  const pass = await page.evaluate((end) => {
    const th = window.__cmdLog.filter((c) => c.name === 'thumbnail');
    return { first: Math.min(...th.map((c) => c.start)) - end, last: Math.max(...th.map((c) => c.end)) - end };
  }, end);
  part('quiet delay to the first thumbnail request', pass.first, 'ms');
  part('first request to the last answer', pass.last - pass.first, 'ms');
  part('last answer to the painted frame', shown - end - pass.last, 'ms');
  await page.waitForTimeout(1000);
  const again = () =>
    page.evaluate(async () => {
      const sent = window.__cmdLog.filter((c) => c.name === 'thumbnail').slice(-36);
      const t0 = performance.now();
      let next = 0;
      const worker = async () => {
        while (next < sent.length) {
          const c = sent[next++];
          await (await fetch(c.url, c.init)).text();
        }
      };
      await Promise.all(Array.from({ length: 5 }, worker));
      return performance.now() - t0;
    });
  const warm = await again();
  part('baseline: the 36 requests again, warm', warm, 'ms');
  // A library load, as at every start of the page, leaves no frame in memory:
  // the first pass after it reloads each frame from its cache file. The same
  // requests after one show that share; sent in the same order, they leave
  // the frames resident as the pass did.
  await ok('load_catalog', {});
  const reloaded = await again();
  part('baseline: the same after a library load', reloaded, 'ms');

  const out = join(bridge.dataDir, '..', 'sheets');
  mkdirSync(out, { recursive: true });
  const sheet = async (file, res, paper) => {
    // The dialog is answered once: while any route is set, the browser hands
    // every request to this process and back, and a sheet page's save of
    // several megabytes would be timed through that detour, which the
    // window does not have.
    await page.route(
      '**/__platform/save_dialog',
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(join(out, file)) }),
      { times: 1 }
    );
    await page.click('[data-action="export-sheet"]');
    await page.click(`[data-res="${res}"]`);
    await page.click(`[data-paper="${paper}"]`);
    const t0 = await page.evaluate(() => performance.now());
    await page.click('[data-action="sheet-export"]');
    await page.waitForFunction(
      () => window.__cmdLog.some((c) => c.name === 'save_enhanced' && c.end > 0) && !document.querySelector('[data-action="export-sheet"]')?.disabled,
      null,
      { timeout: 120000 }
    );
    const t = await page.evaluate((t0) => {
      const log = window.__cmdLog;
      const th = log.filter((c) => c.name === 'thumbnail');
      const saves = log.filter((c) => c.name === 'save_enhanced');
      window.__cmdLog.length = 0;
      return {
        total: saves.at(-1).end - t0,
        thumbs: Math.max(...th.map((c) => c.end)) - t0,
        firstSave: saves[0].start - t0,
        saving: saves.reduce((sum, c) => sum + c.end - c.start, 0)
      };
    }, t0);
    return t;
  };
  // The sheet's stages: its thumbnails, the drawing and PNG encoding of the
  // pages up to the first save, and the native saves ("save_enhanced").
  const stages = (t) => {
    part('thumbnails', t.thumbs, 'ms');
    part('drawing and PNG encoding to the first save', t.firstSave - t.thumbs, 'ms');
    part('saves', t.saving, 'ms');
  };
  await page.evaluate(() => (window.__cmdLog.length = 0));
  const strip = await sheet('strip.jpg', 'high', 'strip');
  report('contact sheet, 36 frames, High, Roll strip, JPEG', strip.total, 'ms', '≤ 2500 ms');
  stages(strip);
  // A single A4 page: the first six frames only would change the roll, so the
  // whole roll is drawn and the first page's share is what counts here.
  const a4 = await sheet('a4.jpg', 'print', 'a4');
  report('contact sheet, A4 at Print (all pages of 36 frames)', a4.total, 'ms', '≤ 4000 ms a page');
  stages(a4);
  await s.close();
}

async function libraryFigures(browser) {
  const s = await session(browser);
  const { page, ok, go, bridge } = s;
  const dir = join(bridge.dataDir, '..', 'big');
  mkdirSync(dir, { recursive: true });
  const small = tiff16(48, 32, new Float32Array(48 * 32 * 3).fill(0.4));
  for (let k = 0; k < 2000; k++) {
    const p = join(dir, `i${String(k).padStart(4, '0')}.tif`);
    writeFileSync(p, small);
    await ok('import_image', { path: p });
  }
  await go();
  const tab = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('[data-tab="library"]').click();
        const check = () => {
          if (document.querySelectorAll('[data-cell]').length >= 2000) requestAnimationFrame(() => resolve(performance.now() - t0));
          else requestAnimationFrame(check);
        };
        check();
      })
  );
  report('library tab to painted grid (2,000 images)', tab, 'ms', '≤ 400 ms');
  const zoom = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const el = document.querySelector('input[type="range"][aria-label="Thumb size"]');
        const t0 = performance.now();
        el.value = String(Number(el.value) + 5);
        el.dispatchEvent(new Event('input', { bubbles: true }));
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
      })
  );
  report('library zoom step (2,000 images)', zoom, 'ms', '≤ 50 ms');
  await s.close();
}

async function tetherFigures(browser) {
  const s = await session(browser);
  const { page, go, answer, bridge, ok } = s;
  const watched = join(bridge.dataDir, '..', 'tether');
  mkdirSync(watched, { recursive: true });
  const seed = writeNegative(join(bridge.dataDir, '..', 'seed.tif'), { seed: 1 });
  await ok('import_image', { path: seed });
  await go();
  await page.click('[data-tab="library"]');
  await answer('open_dialog', watched);
  await page.click('[data-action="tether"]');
  await page.waitForSelector('[data-tether-dir]');
  const staged = join(bridge.dataDir, '..', 'big.tif');
  writeNegative(staged, { w: 6000, h: 4000, seed: 7 });
  const t0 = Date.now();
  renameSync(staged, join(watched, 'shot.tif'));
  const shownAt = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const check = () => {
          if (document.querySelector('[data-module]')?.getAttribute('data-module') === 'develop')
            requestAnimationFrame(() => resolve(performance.now()));
          else requestAnimationFrame(check);
        };
        check();
      })
  );
  const total = Date.now() - t0;
  const share = await page.evaluate((shown) => {
    const imp = window.__cmdLog.find((c) => c.name === 'import_image');
    const dev = window.__cmdLog.find((c) => c.name === 'develop_image');
    if (!imp || !dev) return NaN;
    return shown - imp.start - (imp.end - imp.start) - (dev.end - dev.start);
  }, shownAt);
  report('tether: new 24 MP file to One photo', total, 'ms', '≤ 1500 ms');
  report('tether: page share (event handling and screen switch)', share, 'ms', '≤ 100 ms');
  await s.close();
}

const browser = await chromium.launch(browserOptions());
try {
  await rollFigures(browser);
  await libraryFigures(browser);
  await tetherFigures(browser);
} finally {
  await browser.close();
}
