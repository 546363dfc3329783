// The Export dialog and its run in Debian's Chromium against `vantrel --serve`
// on small negatives made in code: the GPU path (bodies, headers, files read
// back), the CPU path (WebGL hidden), conflicts, duplicate names, a failed
// guard and an image wider than the engine takes; on the software WebGL the
// browser really has here (SwiftShader) every image goes natively. The tests
// of the GPU path run as on a machine with a GPU: WebGL reports a hardware
// renderer. The folder picker is answered by routing `/__platform/open_dialog`.
//
//   VANTREL_EXE          the vantrel executable
//   VANTREL_TEST_OUTPUT  folder for the screenshots
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { browserOptions } from './browser.mjs';
import { startBridge } from './bridge.mjs';
import { readPng, writeNegative } from './fixtures.mjs';

const exe = process.env.VANTREL_EXE;
const outDir = process.env.VANTREL_TEST_OUTPUT || 'test-results';
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');
mkdirSync(outDir, { recursive: true });

let browser;
before(async () => {
  browser = await chromium.launch(browserOptions());
});
after(async () => {
  await browser?.close();
});

function hideWebGL() {
  const orig = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    if (kind === 'webgl2') return null;
    return orig.call(this, kind, ...rest);
  };
}

// WebGL's unmasked renderer as a machine with a GPU reports it.
function reportHardwareGpu() {
  const UNMASKED_RENDERER_WEBGL = 0x9246;
  const orig = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (p) {
    return p === UNMASKED_RENDERER_WEBGL ? 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060, OpenGL 4.5)' : orig.call(this, p);
  };
}

async function open(t, { init, sizes = [[180, 120], [180, 120], [180, 120]], names, gpu = 'hardware', viewport = { width: 1280, height: 900 } } = {}) {
  const bridge = await startBridge(exe);
  t.after(() => bridge.stop());
  const context = await browser.newContext({ viewport });
  t.after(() => context.close());
  if (gpu === 'hardware') await context.addInitScript(reportHardwareGpu);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const roll = join(bridge.dataDir, '..', 'roll');
  mkdirSync(roll, { recursive: true });
  const ids = [];
  for (let k = 0; k < sizes.length; k++) {
    const name = names?.[k] ?? `frame${k}.tif`;
    const dir = join(roll, String(k));
    mkdirSync(dir, { recursive: true });
    const [w, h] = sizes[k];
    const id = (await ok('import_image', { path: writeNegative(join(dir, name), { w, h, seed: k }) })).id;
    await ok('develop_image', { id });
    ids.push(id);
  }
  const dest = join(bridge.dataDir, '..', 'out');
  mkdirSync(dest, { recursive: true });
  const requests = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/__cmd/')) requests.push({ name: p.slice(7), headers: r.headers(), body: r.postDataBuffer() });
  });
  await page.route('**/__platform/open_dialog', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(dest) })
  );
  await page.goto(bridge.pageUrl);
  await page.waitForSelector('.topbar');
  await page.waitForFunction(() => !document.querySelector('[data-tab="export"]')?.disabled);
  // The dialog starts from the Library's selection (the active image after
  // hydration); "Select all" takes every listed image.
  const openDialog = async ({ all = true } = {}) => {
    await page.click('[data-tab="export"]');
    await page.waitForSelector('[data-overlay="export"]');
    const label = (await page.textContent('[data-action="export-select-all"]')).trim();
    if (all && label === 'Select all') await page.click('[data-action="export-select-all"]');
  };
  const status = () => page.textContent('[data-field="export-status"]').then((s) => s.trim());
  const runToEnd = async () => {
    await page.click('[data-action="export-start"]');
    await page.waitForFunction(() => {
      const s = document.querySelector('[data-field="export-status"]')?.textContent ?? '';
      return s.includes('✓') || s.includes('failed') || document.querySelector('[data-overlay="overwrite"]');
    }, null, { timeout: 120000 });
  };
  return { bridge, page, ok, ids, dest, requests, openDialog, status, runToEnd, roll };
}

const decodeMeta = (headers) => JSON.parse(Buffer.from(headers['x-meta'], 'base64').toString('utf8'));

describe('export on the test bridge', () => {
  it('shows the empty state with the button off when no photo is developed', async (t) => {
    const { page, openDialog } = await open(t, { sizes: [[180, 120]] });
    // Only an undeveloped image in the Library's folder.
    await page.evaluate(() => {
      const T = window.__vantrelTest;
      T.stores.images.update((list) => list.map((i) => ({ ...i, developed: false })));
      T.stores.images.update((list) => [...list, { ...list[0], id: 'x', developed: true, path: '/elsewhere/x.tif' }]);
      T.ops.selectFolder(list0Folder());
      function list0Folder() {
        const p = T.get(T.stores.images)[0].path;
        return p.slice(0, p.lastIndexOf('/'));
      }
    });
    await openDialog();
    assert.equal((await page.textContent('[data-field="export-empty"]')).trim(), 'No photos ready to export yet.');
    assert.ok(await page.$eval('[data-action="export-start"]', (b) => b.disabled));
  });

  it('exports through the GPU path: the body and header, four at a time, the files read back', async (t) => {
    const { page, dest, requests, openDialog, status, runToEnd } = await open(t);
    await openDialog({ all: false });
    assert.equal((await page.textContent('[data-field="selection-count"]')).trim(), '1 of 3 selected', 'the Library selection');
    await page.click('[data-action="export-select-all"]');
    assert.equal((await page.textContent('[data-field="selection-count"]')).trim(), '3 of 3 selected');
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(outDir, 'export-dialog.png') });
    await runToEnd();
    assert.equal(await status(), '✓ Exported 3 images');
    const finishes = requests.filter((r) => r.name === 'export_finish');
    assert.equal(finishes.length, 3, 'every image took the GPU path');
    assert.equal(requests.filter((r) => r.name === 'export_image').length, 0);
    for (const f of finishes) {
      const meta = decodeMeta(f.headers);
      assert.deepEqual(Object.keys(meta), ['id', 'outPath', 'readback', 'format', 'metaOverride']);
      assert.deepEqual(meta.format, { kind: 'jpeg', quality: 90, maxBytes: null, resizeLongEdge: null });
      assert.equal(meta.readback.bit16, false);
      assert.equal(f.body.length, meta.readback.w * meta.readback.h * 4);
      const jpg = readFileSync(meta.outPath);
      assert.deepEqual([...jpg.subarray(0, 2)], [0xff, 0xd8]);
    }
    assert.deepEqual(readdirSync(dest).sort(), ['frame0.jpg', 'frame1.jpg', 'frame2.jpg']);
    const begins = requests.filter((r) => r.name === 'export_begin').map((r) => JSON.parse(r.body.toString('utf8')));
    assert.deepEqual(Object.keys(begins[0].spec), ['rot90', 'flip_h', 'flip_v', 'angle', 'image_crop', 'dust', 'ir_removal', 'auto_dust', 'auto_dust_exclusions']);
    assert.ok(begins[0].maxEdge >= 1024);
    assert.ok(await page.$('[data-action="export-open-folder"]'));
    assert.ok(await page.$('[data-action="export-done"]'));

    // 16-bit PNG: a body of floats, 16 bytes a pixel; the file is a 16-bit PNG.
    await page.click('[data-overlay="export"] [role="radio"]:has-text("PNG")');
    await runToEnd();
    if (await page.$('[data-overlay="overwrite"]')) {
      await page.click('[data-answer="rename"]');
      await page.waitForFunction(() => (document.querySelector('[data-field="export-status"]')?.textContent ?? '').includes('✓'), null, { timeout: 120000 });
    }
    const png = requests.filter((r) => r.name === 'export_finish').slice(3).map((r) => ({ meta: decodeMeta(r.headers), len: r.body.length }));
    assert.equal(png.length, 3);
    for (const { meta, len } of png) {
      assert.equal(meta.readback.bit16, true);
      assert.equal(len, meta.readback.w * meta.readback.h * 16);
      const info = readPng(meta.outPath);
      assert.deepEqual([info.w, info.h, info.depth], [meta.readback.w, meta.readback.h, 16]);
    }
  });

  it('exports through the CPU path when WebGL is hidden, and both paths agree', async (t) => {
    // The GPU side of the parity: one 8-bit PNG with the engine.
    const gpu = await open(t, { sizes: [[160, 110]] });
    await gpu.openDialog();
    await gpu.page.click('[data-overlay="export"] [role="radio"]:has-text("PNG")');
    await gpu.page.click('[data-overlay="export"] [role="radiogroup"][aria-label="Bit depth"] [role="radio"]:has-text("8-bit")');
    await gpu.runToEnd();
    assert.equal(gpu.requests.filter((r) => r.name === 'export_finish').length, 1);
    const a = readPng(join(gpu.dest, 'frame0.png'), true);

    const cpu = await open(t, { sizes: [[160, 110]], init: hideWebGL });
    await cpu.openDialog();
    await cpu.page.click('[data-overlay="export"] [role="radio"]:has-text("PNG")');
    await cpu.page.click('[data-overlay="export"] [role="radiogroup"][aria-label="Bit depth"] [role="radio"]:has-text("8-bit")');
    await cpu.runToEnd();
    assert.equal(await cpu.status(), '✓ Exported 1 image');
    assert.equal(cpu.requests.filter((r) => r.name === 'export_begin').length, 0);
    const calls = cpu.requests.filter((r) => r.name === 'export_image').map((r) => JSON.parse(r.body.toString('utf8')));
    assert.equal(calls.length, 1);
    assert.deepEqual(calls[0].format, { kind: 'png', bitDepth: 8, maxBytes: null, resizeLongEdge: null });
    const b = readPng(join(cpu.dest, 'frame0.png'), true);

    assert.deepEqual([a.w, a.h, a.depth], [b.w, b.h, b.depth]);
    let close = 0;
    const n = a.w * a.h;
    for (let i = 0; i < n; i++) {
      let worst = 0;
      for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(a.data[i * a.ch + c] - b.data[i * b.ch + c]));
      if (worst <= 3) close++;
    }
    console.log(`GPU and CPU exports agree within 3/255 on ${((close / n) * 100).toFixed(3)} % of pixels`);
    assert.ok(close / n >= 0.999, `${close} of ${n} pixels within 3/255`);
  });

  it('on the software WebGL of this machine exports every image natively, with progress within each image', async (t) => {
    const { page, dest, requests, openDialog, status, runToEnd } = await open(t, { gpu: 'as-is', sizes: [[1800, 1200], [1800, 1200], [1800, 1200]] });
    const renderer = await page.evaluate(() => {
      const gl = document.createElement('canvas').getContext('webgl2');
      const ext = gl.getExtension('WEBGL_debug_renderer_info');
      return gl.getParameter(ext.UNMASKED_RENDERER_WEBGL);
    });
    assert.match(renderer, /SwiftShader/);
    await openDialog();
    await page.evaluate(() => {
      window.__fractions = [];
      new MutationObserver(() => {
        const bar = document.querySelector('[data-field="export-progress"]');
        if (bar) window.__fractions.push(Number(bar.getAttribute('aria-valuenow')));
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'] });
    });
    await runToEnd();
    assert.equal(await status(), '✓ Exported 3 images');
    assert.equal(requests.filter((r) => r.name === 'export_begin' || r.name === 'export_pixels').length, 0, 'no GPU path');
    assert.equal(requests.filter((r) => r.name === 'export_image').length, 3);
    assert.deepEqual(readdirSync(dest).sort(), ['frame0.jpg', 'frame1.jpg', 'frame2.jpg']);
    // Between whole images (0, 33, 67, 100) the bar moved on the native
    // export's own progress.
    const fractions = await page.evaluate(() => window.__fractions);
    assert.ok(fractions.some((f) => f > 0 && f % 33 !== 0 && f !== 67 && f < 100), JSON.stringify(fractions));
    assert.deepEqual([...fractions].sort((a, b) => a - b), fractions, 'the bar never goes back');
    assert.equal(await page.textContent('[data-field="export-status"]').then((s) => /GPU|CPU|native/i.test(s)), false);
  });

  it('keeps its controls on an opaque card inside the window, and closes on Escape', async (t) => {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 760, height: 560 }]) {
      const { page, openDialog } = await open(t, { viewport, sizes: [[600, 400], [600, 400]] });
      await openDialog();
      await page.click('[data-overlay="export"] [role="switch"]');
      await page.waitForSelector('[data-overlay="export"] [data-view="crop"] img');
      const layout = await page.evaluate(() => {
        const card = document.querySelector('.card.export');
        const body = card.querySelector('.body');
        const sw = card.querySelector('[role="switch"]');
        sw.scrollIntoView({ block: 'center' });
        const c = card.getBoundingClientRect();
        const b = body.getBoundingClientRect();
        const s = sw.getBoundingClientRect();
        const hit = document.elementFromPoint(s.right - 2, s.top + s.height / 2);
        return {
          background: getComputedStyle(card).backgroundColor,
          inside: s.left >= c.left && s.right <= c.right - 20 && s.right <= b.right,
          onTop: hit === sw || sw.contains(hit),
          fitsWindow: c.bottom <= window.innerHeight && c.right <= window.innerWidth,
          primaryShown: !!card.querySelector('.foot [data-action="export-start"]')?.getBoundingClientRect().height
        };
      });
      await page.screenshot({ path: join(outDir, `export-dialog-crop-${viewport.width}.png`) });
      assert.match(layout.background, /^rgb\(/, `opaque card at ${viewport.width} px: ${layout.background}`);
      assert.ok(layout.inside && layout.onTop, `the switch whole and on top at ${viewport.width} px`);
      assert.ok(layout.fitsWindow && layout.primaryShown, `the card and its primary button in the window at ${viewport.width} px`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-overlay="export"]', { state: 'detached' });
    }
  });

  it('answers conflicts: Skip for all, Cancel at the second, Keep both', async (t) => {
    const { page, dest, requests, openDialog, status, runToEnd } = await open(t);
    await openDialog();
    await runToEnd();
    const first = readdirSync(dest).map((f) => [f, statSync(join(dest, f)).mtimeMs]);

    // Skip with "Apply to all remaining": no further question, nothing exported.
    await page.click('[data-overlay="export"] [role="radio"]:has-text("TIFF")');
    await page.click('[data-overlay="export"] [role="radio"]:has-text("JPEG")');
    await runToEnd();
    assert.equal((await page.textContent('[data-overlay="overwrite"] h3')).trim(), 'File already exists');
    assert.match(await page.textContent('[data-overlay="overwrite"]'), /“frame0.jpg” already exists in this folder\.\s*Conflict 1 of 3/);
    await page.check('[data-field="apply-all"]');
    await page.click('[data-answer="skip"]');
    await page.waitForFunction(() => (document.querySelector('[data-field="export-status"]')?.textContent ?? '').includes('skipped'));
    assert.equal(await status(), '✓ 0 of 0 exported · 3 skipped');
    assert.equal(await page.$('[data-action="export-open-folder"]'), null);
    assert.ok(await page.$('[data-action="export-done"]'));

    // Cancel at the second conflict writes nothing and shows no summary.
    await page.click('[data-overlay="export"] [role="radio"]:has-text("TIFF")');
    await page.click('[data-overlay="export"] [role="radio"]:has-text("JPEG")');
    const before = requests.length;
    await runToEnd();
    await page.click('[data-answer="overwrite"]');
    await page.waitForSelector('[data-overlay="overwrite"]');
    assert.match(await page.textContent('[data-overlay="overwrite"]'), /Conflict 2 of 3/);
    await page.click('[data-answer="cancel"]');
    await page.waitForSelector('[data-overlay="overwrite"]', { state: 'detached' });
    assert.equal(await status(), '');
    assert.equal(requests.slice(before).filter((r) => r.name.startsWith('export_')).length, 0);
    assert.deepEqual(readdirSync(dest).map((f) => [f, statSync(join(dest, f)).mtimeMs]), first);

    // Keep both: a (1).jpg beside each.
    await runToEnd();
    await page.check('[data-field="apply-all"]');
    await page.click('[data-answer="rename"]');
    await page.waitForFunction(() => (document.querySelector('[data-field="export-status"]')?.textContent ?? '').includes('✓'), null, { timeout: 60000 });
    assert.equal(await status(), '✓ Exported 3 images');
    assert.deepEqual(readdirSync(dest).sort(), ['frame0 (1).jpg', 'frame0.jpg', 'frame1 (1).jpg', 'frame1.jpg', 'frame2 (1).jpg', 'frame2.jpg']);
  });

  it('gives two images of one name two files, and stops before any write when the guard fails', async (t) => {
    const { page, dest, requests, openDialog, status, runToEnd } = await open(t, { sizes: [[120, 80], [120, 80]], names: ['same.tif', 'same.tif'] });
    await openDialog();
    await runToEnd();
    assert.equal(await status(), '✓ Exported 2 images');
    assert.deepEqual(readdirSync(dest).sort(), ['same (1).jpg', 'same.jpg']);

    await page.route('**/__cmd/paths_exist', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('paths_exist refused') })
    );
    const before = requests.length;
    await page.click('[data-overlay="export"] [role="radio"]:has-text("PNG")');
    await page.click('[data-action="export-start"]');
    await page.waitForFunction(() => (document.querySelector('[data-field="export-status"]')?.textContent ?? '').includes('refused'));
    assert.equal(await status(), 'paths_exist refused');
    assert.equal(requests.slice(before).filter((r) => r.name.startsWith('export_')).length, 0);
    assert.ok(!existsSync(join(dest, 'same.png')));
  });

  it('sends an image wider than the engine takes straight to the native export', async (t) => {
    const { page, requests, openDialog, status, runToEnd } = await open(t, { sizes: [[8200, 8]] });
    const max = await page.evaluate(() => {
      const gl = document.createElement('canvas').getContext('webgl2');
      return gl ? gl.getParameter(gl.MAX_TEXTURE_SIZE) : 0;
    });
    await openDialog();
    await runToEnd();
    assert.equal(await status(), '✓ Exported 1 image');
    assert.equal(requests.filter((r) => r.name === 'export_pixels').length, 0, 'no pixels fetched');
    assert.equal(requests.filter((r) => r.name === 'export_image').length, 1);
    if (max > 0 && max < 8200) {
      const begin = JSON.parse(requests.find((r) => r.name === 'export_begin').body.toString('utf8'));
      assert.ok(begin.maxEdge <= max);
    }
  });
});
