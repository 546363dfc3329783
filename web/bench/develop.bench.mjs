// One photo timed in Debian's Chromium (SwiftShader) against `vantrel
// --serve`, each figure beside its target. Figures are reported, never
// asserted: they depend on the machine's load. Times are taken inside the
// page with performance.now(), so the driver's latency is not in them.
//
//   VANTREL_EXE  the vantrel executable
//
// - the "One photo" tab click to the first GPU frame of a resident image
//   (target 500 ms);
// - a tool change to its rebuilt pane on screen (target 50 ms);
// - an arrow key to the next image's cached preview (target 50 ms) and to
//   its panels (target 100 ms);
// - one pointer move of a crop drag to its redrawn frame (target 16 ms).
import { mkdirSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { browserOptions } from '../e2e/browser.mjs';
import { startBridge } from '../e2e/bridge.mjs';
import { writeNegative } from '../e2e/fixtures.mjs';

const exe = process.env.VANTREL_EXE;
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');

const report = (name, value, unit, target) =>
  console.log(`${name.padEnd(52)} ${value.toFixed(2).padStart(9)} ${unit.padEnd(3)} (target ${target})`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

const browser = await chromium.launch(browserOptions());
let bridge;
try {
  bridge = await startBridge(exe);
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    if (r.status !== 200) throw new Error(`${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const folder = join(bridge.dataDir, '..', 'roll');
  mkdirSync(folder, { recursive: true });
  const ids = [];
  for (let k = 0; k < 5; k++) {
    const path = writeNegative(join(folder, `frame${k + 1}.tif`), { w: 1800, h: 1200, seed: k + 1 });
    const id = (await ok('import_image', { path })).id;
    await ok('develop_image', { id });
    ids.push(id);
  }
  await ok('save_pref', { key: 'onboarding_done', value: 'true' });
  await ok('save_app_state', { key: 'module', value: 'develop' });
  await ok('save_app_state', { key: 'active_id', value: ids[0] });

  const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 })).newPage();
  await page.goto(bridge.pageUrl);
  await page.waitForFunction(() => window.__vantrelTest !== undefined);
  await page.waitForSelector('[data-screen="develop"] .viewport canvas.gl');
  const gpuFrame = () =>
    page.waitForFunction(() => {
      const c = document.querySelector('.viewport canvas.gl');
      return !!c && getComputedStyle(c).visibility === 'visible';
    }, null, { timeout: 60000 });
  await gpuFrame();
  await page.waitForTimeout(1500);

  // Baselines of this run: the machine's load and the page's idle frame interval.
  const idleFrame = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const gaps = [];
        let last = performance.now();
        const step = () => {
          const now = performance.now();
          gaps.push(now - last);
          last = now;
          if (gaps.length < 40) requestAnimationFrame(step);
          else resolve(gaps.slice(1).sort((a, b) => a - b)[19]);
        };
        requestAnimationFrame(step);
      })
  );
  report('baseline: load average (1 min)', loadavg()[0], '', `${availableParallelism()} cores`);
  report('baseline: idle frame interval (median)', idleFrame, 'ms', '16.7 ms');

  // --- tab click to the first GPU frame ---------------------------------------------
  const tabs = [];
  for (let i = 0; i < 6; i++) {
    await page.click('[data-tab="library"]');
    await page.waitForSelector('[data-screen="library"]');
    await page.waitForTimeout(300);
    tabs.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const t0 = performance.now();
            document.querySelector('[data-tab="develop"]').click();
            const poll = () => {
              const c = document.querySelector('[data-screen="develop"] .viewport canvas.gl');
              if (c && getComputedStyle(c).visibility === 'visible') resolve(performance.now() - t0);
              else requestAnimationFrame(poll);
            };
            requestAnimationFrame(poll);
          })
      )
    );
  }
  report('tab click to first GPU frame (resident image)', median(tabs), 'ms', '500 ms');

  // --- tool change to its pane ---------------------------------------------------------
  await page.waitForTimeout(500);
  const tools = { crop: [], eraser: [], edit: [] };
  for (let i = 0; i < 15; i++) {
    const to = ['crop', 'eraser', 'edit'][i % 3];
    tools[to].push(
      await page.evaluate(
        (tool) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            document.querySelector(`[data-tool="${tool}"]`).click();
            const poll = () => {
              if (document.querySelector(`[data-pane="${tool}"]`)) requestAnimationFrame(() => resolve(performance.now() - t0));
              else requestAnimationFrame(poll);
            };
            poll();
          }),
        to
      )
    );
    await page.waitForTimeout(250);
  }
  for (const [to, times] of Object.entries(tools)) report(`tool change to its rebuilt pane: ${to}`, median(times), 'ms', '50 ms');

  // --- arrow key to the cached preview and the panels -------------------------------------------
  await page.click('[data-tool="edit"]');
  // Prefetch fills the neighbours' previews once the page is idle.
  await page.waitForFunction(
    (want) => {
      const T = window.__vantrelTest;
      const cache = T.get(T.stores.previewById);
      return want.every((id) => typeof cache[id] === 'string');
    },
    ids.slice(1),
    { timeout: 60000, polling: 200 }
  );
  const preview = [];
  const panels = [];
  for (let i = 1; i < ids.length; i++) {
    const r = await page.evaluate(
      (next) =>
        new Promise((resolve) => {
          const T = window.__vantrelTest;
          const want = T.get(T.stores.previewById)[next];
          const wantExposure = T.get(T.stores.editsById)[next]?.exposure ?? 0;
          const t0 = performance.now();
          window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
          window.dispatchEvent(new KeyboardEvent('keyup', { key: 'ArrowRight', bubbles: true }));
          let shown = null;
          let ready = null;
          const poll = () => {
            const now = performance.now() - t0;
            const img = document.querySelector('.viewport img.cached');
            const c = document.querySelector('.viewport canvas.gl');
            if (shown === null && ((img && img.getAttribute('src') === want) || (c && getComputedStyle(c).visibility === 'visible' && T.get(T.stores.activeId) === next)))
              shown = now;
            const text = document.querySelector('[data-slider="exposure"] .value')?.textContent.trim();
            const sign = wantExposure > 0 ? '+' : '';
            if (ready === null && T.get(T.stores.activeId) === next && text === `${sign}${(Math.floor(wantExposure * 100 + 0.5) / 100).toFixed(2)}`)
              ready = now;
            if (shown !== null && ready !== null) resolve({ shown, ready });
            else if (now > 5000) resolve({ shown: shown ?? now, ready: ready ?? now });
            else requestAnimationFrame(poll);
          };
          requestAnimationFrame(poll);
        }),
      ids[i]
    );
    preview.push(r.shown);
    panels.push(r.ready);
    await page.waitForTimeout(400);
  }
  report('arrow key to the next cached preview', median(preview), 'ms', '50 ms');
  report('arrow key to the next image\'s panels', median(panels), 'ms', '100 ms');

  // --- crop drag -------------------------------------------------------------------------------------
  await page.click('[data-tool="crop"]');
  await page.waitForSelector('[data-crop-frame]');
  await page.waitForTimeout(800);
  const drag = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const overlay = document.querySelector('[data-view="crop"] .overlay');
        const frame = () => document.querySelector('[data-crop-frame]').getBoundingClientRect();
        const f = frame();
        const x0 = f.right;
        const y0 = f.top + f.height / 2;
        const ev = (type, x) =>
          new PointerEvent(type, { pointerId: 7, button: 0, buttons: 1, clientX: x, clientY: y0, bubbles: true, isPrimary: true });
        overlay.setPointerCapture = () => {};
        overlay.hasPointerCapture = () => false;
        overlay.dispatchEvent(ev('pointerdown', x0));
        const work = [];
        const gaps = [];
        let k = 0;
        let last = performance.now();
        const step = async () => {
          const t0 = performance.now();
          gaps.push(t0 - last);
          last = t0;
          overlay.dispatchEvent(ev('pointermove', x0 - 2 * (k + 1)));
          // Svelte writes the DOM in a microtask: wait for it, then read layout.
          await Promise.resolve();
          await Promise.resolve();
          void frame().width;
          work.push(performance.now() - t0);
          if (++k < 90) requestAnimationFrame(step);
          else {
            overlay.dispatchEvent(ev('pointerup', x0 - 2 * k));
            resolve({ work, gaps: gaps.slice(1) });
          }
        };
        requestAnimationFrame(step);
      })
  );
  report('crop drag: one move to its redrawn frame (p95)', p95(drag.work), 'ms', '16 ms');
  report('crop drag: frame interval while dragging (median)', median(drag.gaps), 'ms', '16.7 ms');
} finally {
  await bridge?.stop();
  await browser.close();
}
