// Speed of the GPU develop preview in Debian's Chromium (SwiftShader)
// against `vantrel --serve`: slider to redraw on a 1000 x 667 canvas with the
// texture slider at 0 and at 30, an Exposure move with its "resolved_inversion"
// answer, switching to a developed 2560 x 1707 image, and the native path's
// picture after the last slider move.
//
//   node bench/gpu.bench.mjs <vantrel executable>
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { browserOptions } from '../e2e/browser.mjs';
import { startBridge } from '../e2e/bridge.mjs';
import { writeSmoothNegative } from '../e2e/gpu-fixtures.mjs';

const exe = process.argv[2] || process.env.VANTREL_EXE;
if (!exe) {
  console.error('usage: node bench/gpu.bench.mjs <vantrel executable>');
  process.exit(2);
}

function recordCommands() {
  window.__cmdLog = [];
  const orig = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const m = /\/__cmd\/([a-z_0-9]+)/.exec(url);
    if (!m) return orig(input, init);
    const rec = { name: m[1], start: performance.now(), end: null };
    window.__cmdLog.push(rec);
    try {
      return await orig(input, init);
    } finally {
      rec.end = performance.now();
    }
  };
}
function hideWebGL() {
  const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === 'webgl2' ? null : get.call(this, kind, ...rest);
  };
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s[Math.floor((s.length - 1) / 2)];
};
const results = [];
function report(name, ms, aim) {
  const ok = ms <= aim;
  results.push(ok);
  console.log(`${name.padEnd(58)} ${ms.toFixed(1).padStart(8)} ms   (aim <= ${aim} ms)${ok ? '' : '   MISSED'}`);
}

async function session(browser, files, { init = [], viewport }) {
  const bridge = await startBridge(exe);
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  await context.addInitScript(recordCommands);
  for (const s of init) await context.addInitScript(s);
  const page = await context.newPage();
  await bridge.command('save_pref', { key: 'onboarding_done', value: 'true' });
  await page.goto(bridge.pageUrl);
  await page.waitForFunction(() => window.__vantrelTest !== undefined);
  await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'load_catalog' && c.end !== null));
  const ids = await page.evaluate(async (paths) => {
    const T = window.__vantrelTest;
    const out = [];
    for (const p of paths) out.push((await T.actions.importOne(p, true)).id);
    for (const id of out) {
      const e = await T.client.developImage(id);
      T.stores.images.update((l) => l.map((i) => (i.id === id ? { ...i, ...e } : i)));
    }
    T.stores.activeId.set(out[0]);
    T.stores.module.set('develop');
    return out;
  }, files);
  const close = async () => {
    await context.close();
    await bridge.stop();
  };
  return { page, ids, close };
}

const shown = (page) =>
  page.waitForFunction(
    () => {
      const c = document.querySelector('.viewport canvas.gl');
      return c && getComputedStyle(c).visibility === 'visible';
    },
    null,
    { timeout: 60000 }
  );
const idle = (page) =>
  page.waitForFunction(() => !window.__cmdLog.some((c) => c.end === null) && performance.now() - Math.max(0, ...window.__cmdLog.map((c) => c.end)) > 300);

const work = mkdtempSync(join(tmpdir(), 'vantrel-gpu-bench-'));
const browser = await chromium.launch(browserOptions());
try {
  mkdirSync(work, { recursive: true });
  const small = writeSmoothNegative(join(work, 'slider.tif'), { w: 1000, h: 667, bands: false });
  const bigA = writeSmoothNegative(join(work, 'big-a.tif'), { w: 2560, h: 1707, bands: false });
  const bigB = writeSmoothNegative(join(work, 'big-b.tif'), { w: 2560, h: 1707, bands: false });

  // Slider to redraw: the drawing finishes when a pixel of it can be read.
  {
    const { page, close } = await session(browser, [small], { viewport: { width: 1500, height: 1000 } });
    await shown(page);
    await idle(page);
    const box = await page.locator('.viewport').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => document.querySelector('.viewport .zoom').textContent.trim() === '100%');
    await idle(page);
    const size = await page.evaluate(() => {
      const c = document.querySelector('.viewport canvas.gl');
      return `${c.width} x ${c.height}`;
    });
    for (const texture of [0, 30]) {
      const times = await page.evaluate(async (tex) => {
        const T = window.__vantrelTest;
        const c = document.querySelector('.viewport canvas.gl');
        const gl = c.getContext('webgl2');
        const px = new Uint8Array(4);
        const out = [];
        T.stores.params.update((p) => ({ ...p, texture: tex }));
        for (let i = 0; i < 25; i++) {
          await new Promise((r) => setTimeout(r, 20));
          const t0 = performance.now();
          T.stores.params.update((p) => ({ ...p, contrast: i % 2 ? 12 : 24 }));
          await Promise.resolve();
          await new Promise((r) => setTimeout(r, 0));
          gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
          out.push(performance.now() - t0);
        }
        return out;
      }, texture);
      report(`slider to redraw, texture ${texture}, canvas ${size}`, median(times), texture === 0 ? 80 : 180);
    }
    // Baseline: a redraw of the whole canvas at full size with the same
    // values (the strict clipping threshold switched while the clipping
    // display is off redraws at once and changes no pixel).
    const full = await page.evaluate(async () => {
      const T = window.__vantrelTest;
      const gl = document.querySelector('.viewport canvas.gl').getContext('webgl2');
      const px = new Uint8Array(4);
      T.stores.params.update((p) => ({ ...p, texture: 0 }));
      await new Promise((r) => setTimeout(r, 300));
      const out = [];
      for (let i = 0; i < 15; i++) {
        await new Promise((r) => setTimeout(r, 20));
        const t0 = performance.now();
        T.stores.clipWarn.update((c) => ({ ...c, strict: !c.strict }));
        await Promise.resolve();
        await new Promise((r) => setTimeout(r, 0));
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        out.push(performance.now() - t0);
      }
      return out;
    });
    console.log(`  baseline: full-size redraw, texture 0, same canvas            ${median(full).toFixed(1).padStart(8)} ms`);
    const exposure = await page.evaluate(async () => {
      const T = window.__vantrelTest;
      const gl = document.querySelector('.viewport canvas.gl').getContext('webgl2');
      const px = new Uint8Array(4);
      T.stores.params.update((p) => ({ ...p, texture: 0 }));
      const out = [];
      for (let i = 0; i < 15; i++) {
        await new Promise((r) => setTimeout(r, 50));
        const from = window.__cmdLog.length;
        const t0 = performance.now();
        T.stores.params.update((p) => ({ ...p, exposure: i % 2 ? 0.2 : 0.5 }));
        while (!window.__cmdLog.slice(from).some((c) => c.name === 'resolved_inversion' && c.end !== null)) {
          await new Promise((r) => setTimeout(r, 1));
        }
        await new Promise((r) => setTimeout(r, 0));
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        out.push(performance.now() - t0);
      }
      return out;
    });
    report('exposure with "resolved_inversion" to redraw', median(exposure), 100);
    // Baseline: the answer alone, asked from the page for the same record.
    const answer = await page.evaluate(async () => {
      const T = window.__vantrelTest;
      const id = T.get(T.stores.activeId);
      const out = [];
      for (let i = 0; i < 15; i++) {
        await new Promise((r) => setTimeout(r, 50));
        const t0 = performance.now();
        await T.client.resolvedInversion(id, { ...T.actions.effectiveParams(id), exposure: i % 2 ? 0.2 : 0.5 });
        out.push(performance.now() - t0);
      }
      return out;
    });
    console.log(`  baseline: "resolved_inversion" answer alone                   ${median(answer).toFixed(1).padStart(8)} ms`);
    await close();
  }

  // Switching to a developed 2560 x 1707 image that has a cached preview.
  {
    const { page, ids, close } = await session(browser, [bigA, bigB], { viewport: { width: 1280, height: 800 } });
    await shown(page);
    await idle(page);
    const cached = [];
    const first = [];
    for (let round = 0; round < 5; round++) {
      const to = ids[(round + 1) % 2];
      // The preview cache holds the image from an earlier visit.
      await page.waitForFunction((id) => id in window.__vantrelTest.get(window.__vantrelTest.stores.previewById) || true, to);
      const t = await page.evaluate(async (id) => {
        const T = window.__vantrelTest;
        const t0 = performance.now();
        T.stores.activeId.set(id);
        await new Promise((r) => requestAnimationFrame(() => r()));
        const img = document.querySelector('.viewport img.cached');
        const tc = img ? performance.now() - t0 : -1;
        for (;;) {
          const c = document.querySelector('.viewport canvas.gl');
          if (c && getComputedStyle(c).visibility === 'visible') break;
          await new Promise((r) => requestAnimationFrame(() => r()));
        }
        return { cached: tc, gpu: performance.now() - t0 };
      }, to);
      await idle(page);
      await page.waitForTimeout(200);
      if (round > 0) {
        cached.push(t.cached);
        first.push(t.gpu);
      }
    }
    if (cached.some((v) => v < 0)) console.log('cached preview missing on a switch:', JSON.stringify(cached));
    report('switch to a developed 2560 x 1707 image: cached preview', median(cached.map((v) => (v < 0 ? Infinity : v))), 20);
    report('switch to a developed 2560 x 1707 image: first GPU frame', median(first), 400);
    await close();
  }

  // Native path: the picture after the last slider move.
  {
    const { page, close } = await session(browser, [bigA], { init: [hideWebGL], viewport: { width: 1280, height: 800 } });
    await page.waitForSelector('.viewport img.native', { timeout: 60000 });
    await idle(page);
    const times = [];
    for (let round = 0; round < 6; round++) {
      const t = await page.evaluate(async (r) => {
        const T = window.__vantrelTest;
        const before = document.querySelector('.viewport img.native')?.src;
        for (let i = 0; i < 8; i++) {
          T.stores.params.update((p) => ({ ...p, exposure: 0.05 * i + 0.01 * r }));
          await new Promise((res) => setTimeout(res, 16));
        }
        const t0 = performance.now();
        for (;;) {
          const img = document.querySelector('.viewport img.native');
          if (img && img.src !== before && img.complete) break;
          await new Promise((res) => requestAnimationFrame(() => res()));
        }
        return performance.now() - t0 + 16;
      }, round);
      times.push(t);
      await idle(page);
    }
    report('native path: picture after the last slider move', median(times), 250);
    await close();
  }
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
console.log(results.every(Boolean) ? 'all aims met' : 'some aims missed');
