// The Export dialog's run timed in Debian's Chromium against `vantrel --serve`
// (SwiftShader stands in for the GPU), each figure beside its target. Figures
// are reported, never asserted.
//
//   VANTREL_EXE  the vantrel executable
//
// - one 13.5 MP negative to a JPEG through the dialog as it chooses its path
//   on this browser's WebGL (SwiftShader: the native export) beside the bare
//   "export_image" of the same image with the same arguments, alternating,
//   as the median of the per-pair ratios (target 1.3);
// - one 12 MP negative to a JPEG at quality 90 through the GPU path (WebGL
//   reporting a hardware renderer, so the dialog takes it) and the CPU path
//   (WebGL hidden), with the steps of each; eight of them with four workers
//   (targets 2 s / 0.4 s, and 10 s / 1.6 s for eight);
// - a 16-bit TIFF run of eight negatives: the peak resident memory of the
//   page's renderer process (target 2 GB for 24 MP; measured at 12 MP, the
//   largest body the browser driver passes);
// - the dialog over 500 developed images: from the tab click to the frame
//   that draws the grid (target 300 ms).
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { browserOptions } from '../e2e/browser.mjs';
import { startBridge } from '../e2e/bridge.mjs';
import { writeNegative } from '../e2e/fixtures.mjs';

const exe = process.env.VANTREL_EXE;
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');

const report = (name, value, unit, target) =>
  console.log(`${name.padEnd(52)} ${value.toFixed(unit === 'GB' ? 2 : 0).padStart(8)} ${unit.padEnd(3)} (target ${target})`);

function recordCommands() {
  window.__cmdLog = [];
  const orig = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const m = /\/__cmd\/([a-z_0-9]+)/.exec(url);
    if (!m) return orig(input, init);
    const rec = { name: m[1], start: performance.now(), end: 0, body: m[1] === 'export_image' ? init?.body : undefined };
    window.__cmdLog.push(rec);
    try {
      return await orig(input, init);
    } finally {
      rec.end = performance.now();
    }
  };
}

// WebGL's unmasked renderer as a machine with a GPU reports it: the dialog
// then takes the GPU path, which runs on SwiftShader all the same.
function reportHardwareGpu() {
  const UNMASKED_RENDERER_WEBGL = 0x9246;
  const orig = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (p) {
    return p === UNMASKED_RENDERER_WEBGL ? 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060, OpenGL 4.5)' : orig.call(this, p);
  };
}

function hideWebGL() {
  const orig = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === 'webgl2' ? null : orig.call(this, kind, ...rest);
  };
}

/** Resident memory (bytes) of the browser's renderer processes. */
function rendererRss(browserPid) {
  try {
    const out = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=,args='], { encoding: 'utf8' });
    const rows = out.trim().split('\n').map((l) => {
      const m = /^\s*(\d+)\s+(\d+)\s+(\d+)\s+(.*)$/.exec(l);
      return m ? { pid: +m[1], ppid: +m[2], rss: +m[3] * 1024, args: m[4] } : null;
    }).filter(Boolean);
    const mine = new Set([browserPid]);
    for (let grew = true; grew; ) {
      grew = false;
      for (const r of rows) if (mine.has(r.ppid) && !mine.has(r.pid)) { mine.add(r.pid); grew = true; }
    }
    return Math.max(0, ...rows.filter((r) => mine.has(r.pid) && r.args.includes('--type=renderer')).map((r) => r.rss));
  } catch {
    return 0;
  }
}

async function library(bridge, dir, count, size, seedBase = 0) {
  mkdirSync(dir, { recursive: true });
  const source = writeNegative(join(dir, 'source.tif'), { w: size[0], h: size[1], seed: seedBase });
  const ids = [];
  for (let i = 0; i < count; i++) {
    const p = join(dir, `f${i}.tif`);
    copyFileSync(source, p);
    const imp = await bridge.command('import_image', { path: p });
    const dev = await bridge.command('develop_image', { id: imp.body.id });
    if (dev.status !== 200) throw new Error(`develop: ${JSON.stringify(dev.body)}`);
    ids.push(imp.body.id);
  }
  rmSync(source);
  return ids;
}

async function exportRun(browser, bridge, { init, folder, kind = 'jpeg', sampleMemory = false }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(recordCommands);
  if (init) await context.addInitScript(init);
  const dest = join(bridge.dataDir, '..', `out-${Math.random().toString(36).slice(2)}`);
  mkdirSync(dest, { recursive: true });
  // The folder picker answers inside the page: routing would pass every
  // request body (hundreds of MB in a 16-bit run) through the browser's pipe.
  await context.addInitScript((folder) => {
    const orig = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      if (url.includes('/__platform/open_dialog')) {
        return Promise.resolve(new Response(JSON.stringify(folder), { status: 200, headers: { 'content-type': 'application/json' } }));
      }
      return orig(input, init);
    };
  }, dest);
  const page = await context.newPage();
  await page.goto(bridge.pageUrl);
  await page.waitForFunction(() => window.__vantrelTest !== undefined);
  await page.evaluate((f) => window.__vantrelTest.ops.selectFolder(f), folder);
  await page.click('[data-tab="export"]');
  await page.waitForSelector('[data-overlay="export"]');
  if ((await page.textContent('[data-action="export-select-all"]')).trim() === 'Select all') {
    await page.click('[data-action="export-select-all"]');
  }
  if (kind !== 'jpeg') {
    await page.click(`[data-overlay="export"] [role="radio"]:has-text("${kind.toUpperCase()}")`);
  }
  let peak = 0;
  const pid = browser.process?.()?.pid;
  const timer = sampleMemory && pid ? setInterval(() => (peak = Math.max(peak, rendererRss(pid))), 100) : null;
  await page.evaluate(() => (window.__cmdLog.length = 0));
  const t0 = Date.now();
  // Timed inside the page as well: from the click to the summary in the
  // document, without the browser driver's own round trips.
  const pageMs = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const status = () => document.querySelector('[data-field="export-status"]')?.textContent ?? '';
        const obs = new MutationObserver(() => {
          if (!/✓|failed/.test(status())) return;
          obs.disconnect();
          resolve(performance.now() - t);
        });
        obs.observe(document.body, { subtree: true, childList: true, characterData: true });
        const t = performance.now();
        document.querySelector('[data-action="export-start"]').click();
      })
  );
  const ms = Date.now() - t0;
  if (timer) clearInterval(timer);
  const log = await page.evaluate(() => window.__cmdLog);
  const status = (await page.textContent('[data-field="export-status"]')).trim();
  await context.close();
  rmSync(dest, { recursive: true, force: true });
  const step = (name) => log.filter((c) => c.name === name).reduce((s, c) => s + (c.end - c.start), 0);
  const exportImage = log.find((c) => c.name === 'export_image')?.body ?? null;
  return { ms, pageMs, status, peak, exportImage, steps: Object.fromEntries(['export_begin', 'export_pixels', 'export_finish', 'export_image'].map((n) => [n, step(n)])) };
}

// Sections: "time" (one and eight 12 MP JPEGs), "memory" (the 16-bit run),
// "grid" (the dialog over 500 images). With no argument all run, the memory
// section in a process of its own: the browser driver's pipe carries every
// request body as text and gives up on very large ones, which ends that
// process only.
const only = process.argv.find((a) => a.startsWith('--only='))?.slice(7) ?? null;
const run = (name) => only === null || only === name;

if (only === null) {
  const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--only=memory'], { stdio: 'inherit', env: process.env });
  if (child.status !== 0) console.log('16-bit TIFF run: not measured (the browser driver gave up on a request body)');
}

const browser = await chromium.launch(browserOptions());
let bridge;
// A failure inside the browser driver is thrown outside this script's code:
// the backend is stopped all the same.
process.on('uncaughtException', async (err) => {
  console.error(String(err));
  await bridge?.stop().catch(() => {});
  process.exit(1);
});
try {
  bridge = await startBridge(exe);
  const root = join(bridge.dataDir, '..', 'bench');

  if (run('time')) {
  // The dialog against the bare native export of the same 13.5 MP image.
  const chosen = join(root, 'chosen');
  await library(bridge, chosen, 1, [4500, 3000], 4);
  const dialogMs = [];
  const nativeMs = [];
  const ratios = [];
  let sent = '';
  // Alternating which goes first, so that neither always meets the decode
  // cache the other warmed.
  let args = null;
  const bareRun = async (i) => {
    const out = join(bridge.dataDir, '..', `bare-${i}`);
    mkdirSync(out, { recursive: true });
    const t0 = Date.now();
    const bare = await bridge.command('export_image', { ...args, outPath: join(out, 'bare.jpg') });
    const ms = Date.now() - t0;
    if (bare.status !== 200) throw new Error(`export_image: ${JSON.stringify(bare.body)}`);
    rmSync(out, { recursive: true, force: true });
    return ms;
  };
  const steps = [];
  for (let i = 0; i < 10; i++) {
    const bareFirst = args !== null && i % 2 === 1;
    const b = bareFirst ? await bareRun(i) : 0;
    const r = await exportRun(browser, bridge, { folder: chosen });
    if (!r.exportImage) throw new Error(`the dialog did not export natively (${r.status})`);
    sent = r.status;
    args = JSON.parse(r.exportImage);
    const bareMs = bareFirst ? b : await bareRun(i);
    if (i === 0) continue; // the first run only learns the arguments
    dialogMs.push(r.pageMs);
    nativeMs.push(bareMs);
    ratios.push(r.ms / bareMs);
    steps.push(r.steps.export_image);
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  report(`13.5 MP JPEG through the dialog (${sent})`, median(dialogMs), 'ms', 'ratio below');
  report('13.5 MP JPEG, its export_image inside the dialog', median(steps), 'ms', 'the dialog\'s own share is the rest');
  report('13.5 MP JPEG, bare export_image of the same image', median(nativeMs), 'ms', 'baseline');
  console.log(`${'dialog / bare export_image, median of 9 pairs'.padEnd(52)} ${median(ratios).toFixed(2).padStart(8)} x   (target 1.30 x)${median(ratios) > 1.3 ? ' MISSED' : ''}`);

  const one = join(root, 'one');
  await library(bridge, one, 1, [4240, 2832]);
  for (const [label, init] of [['GPU', reportHardwareGpu], ['CPU', hideWebGL]]) {
    const r = await exportRun(browser, bridge, { init, folder: one });
    report(`12 MP JPEG q90, ${label} path (${r.status})`, r.ms, 'ms', label === 'GPU' ? '2000 ms' : '400 ms');
    const steps = Object.entries(r.steps).filter(([, v]) => v > 0).map(([k, v]) => `${k} ${Math.round(v)} ms`);
    console.log(`    steps: ${steps.join(', ')}`);
  }

  const eight = join(root, 'eight');
  await library(bridge, eight, 8, [4240, 2832], 1);
  for (const [label, init] of [['GPU', reportHardwareGpu], ['CPU', hideWebGL]]) {
    const r = await exportRun(browser, bridge, { init, folder: eight });
    report(`eight 12 MP JPEGs, four workers, ${label} path`, r.ms, 'ms', label === 'GPU' ? '10000 ms' : '1600 ms');
  }

  }

  if (only === 'memory') {
  // The browser driver's pipe carries every request body as text and refuses
  // one above 512 MB: a 24 MP 16-bit body (384 MB as floats) is beyond it, so
  // the run is measured on 12 MP images (192 MB bodies), four in flight.
  const big = join(root, 'big');
  await library(bridge, big, 8, [4240, 2832], 2);
  const mem = await exportRun(browser, bridge, { init: reportHardwareGpu, folder: big, kind: 'tiff', sampleMemory: true });
  report(`16-bit TIFF of eight 12 MP: renderer peak (${mem.status})`, mem.peak / 1024 ** 3, 'GB', '2 GB at 24 MP');
  }

  if (run('grid')) {

  const many = join(root, 'many');
  await library(bridge, many, 500, [60, 40], 3);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(bridge.pageUrl);
  await page.waitForFunction(() => window.__vantrelTest !== undefined);
  await page.evaluate((f) => window.__vantrelTest.ops.selectFolder(f), many);
  await page.waitForTimeout(300);
  const paint = await page.evaluate(
    () =>
      new Promise((resolve) => {
        let t0 = 0;
        const obs = new MutationObserver(() => {
          if (document.querySelectorAll('[data-export-id]').length < 500) return;
          obs.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - t0));
        });
        obs.observe(document.body, { childList: true, subtree: true });
        t0 = performance.now();
        document.querySelector('[data-tab="export"]').click();
      })
  );
  report('Export dialog over 500 images: open to painted grid', paint, 'ms', '300 ms');
  await context.close();
  }
} finally {
  await bridge?.stop();
  await browser.close();
}
