// The Library and Whole roll screens in Debian's Chromium against
// `vantrel --serve`: import by dialog and by drop, metadata, delete, the roll
// look's drag and commit, proof, the contact sheet read back from disk (and
// the question before page files are overwritten), and the tethered folder.
// Dialogs are answered by routing `/__platform/<op>`; drops go through the
// page's event dispatcher.
//
//   VANTREL_EXE          the vantrel executable
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { browserOptions } from './browser.mjs';
import { startBridge } from './bridge.mjs';
import { readPng, tiff16, writeNegative, writeUndecodable } from './fixtures.mjs';

const exe = process.env.VANTREL_EXE;
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');

function recordCommands() {
  window.__cmdLog = [];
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

let browser;
before(async () => {
  browser = await chromium.launch(browserOptions());
});
after(async () => {
  await browser?.close();
});

async function open(t) {
  const bridge = await startBridge(exe);
  t.after(() => bridge.stop());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  await context.addInitScript(recordCommands);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const go = async () => {
    await page.goto(bridge.pageUrl);
    await page.waitForSelector('.topbar');
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'load_catalog' && c.end !== null));
  };
  const folder = join(bridge.dataDir, '..', 'roll');
  mkdirSync(folder, { recursive: true });
  const answer = (op, value) =>
    page.route(`**/__platform/${op}`, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) })
    );
  return { bridge, page, errors, ok, go, folder, answer };
}

const sent = (page, name) => page.evaluate((n) => window.__cmdLog.filter((c) => c.name === n), name);
const store = (page, name) => page.evaluate((n) => window.__vantrelTest.get(window.__vantrelTest.stores[n]), name);

/** Width and height of a JPEG from its first frame header. */
function jpegSize(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8, 'a JPEG file');
  let i = 2;
  while (i < buf.length) {
    const marker = buf.readUInt16BE(i);
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xffc0 && marker <= 0xffc3) return { h: buf.readUInt16BE(i + 5), w: buf.readUInt16BE(i + 7) };
    i += 2 + len;
  }
  throw new Error('no frame header');
}

/** Imports and develops files through the bridge, in order; answers the ids. */
async function developed(ok, paths) {
  const ids = [];
  for (const path of paths) {
    const { id } = await ok('import_image', { path });
    await ok('develop_image', { id });
    ids.push(id);
  }
  return ids;
}

describe('Library screen', () => {
  it('imports a folder without preview JPGs, drops only supported files, edits metadata and deletes', async (t) => {
    const { page, errors, go, folder, answer } = await open(t);
    writeNegative(join(folder, 'frame1.tif'), { seed: 1 });
    writeFileSync(join(folder, 'frame1.JPG'), 'preview');
    writeNegative(join(folder, 'frame2.tif'), { seed: 2 });
    await go();
    await page.click('[data-tab="library"]');
    await page.waitForSelector('[data-welcome]');
    assert.match(await page.textContent('[data-welcome]'), /Your saved rolls show up here[\s\S]*Go to Scan/);

    await answer('open_dialog', [folder]);
    await page.click('[data-action="import"]');
    await page.click('[data-action="import-folder"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-cell]').length === 2);
    const names = (await store(page, 'images')).map((i) => i.file_name).sort();
    assert.deepEqual(names, ['frame1.tif', 'frame2.tif']);
    assert.equal((await sent(page, 'list_dir_files'))[0].args.dir, folder);
    assert.match(await page.textContent('.grid-head'), /roll · 2 images/);

    // A drop: hidden, text and unsupported files are left out.
    const dropped = writeNegative(join(folder, 'frame3.tif'), { seed: 3 });
    writeFileSync(join(folder, '.hidden.tif'), 'x');
    writeFileSync(join(folder, 'notes.txt'), 'x');
    await page.evaluate(() => (window.__cmdLog.length = 0));
    await page.evaluate(() => window.__vantrel_event('drag://enter', { paths: [] }));
    await page.waitForSelector('[data-dropzone]');
    await page.evaluate(
      (paths) => window.__vantrel_event('drag://drop', { paths }),
      [dropped, join(folder, '.hidden.tif'), join(folder, 'notes.txt'), folder]
    );
    await page.waitForFunction(() => document.querySelectorAll('[data-cell]').length === 3);
    await page.waitForSelector('[data-dropzone]', { state: 'detached' });
    assert.deepEqual((await sent(page, 'import_image')).map((c) => c.args.path), [dropped]);

    await page.fill('[data-meta="camera"]', '  Nikon F3  ');
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'save_meta'), null, { timeout: 5000 });
    const meta = (await sent(page, 'save_meta')).at(-1).args;
    assert.deepEqual(JSON.parse(meta.metaJson), { camera: 'Nikon F3' });
    await page.click('[data-action="meta-reset"]');
    assert.equal(await page.inputValue('[data-meta="camera"]'), '');

    await page.click('.centre');
    await page.keyboard.press('Control+a');
    assert.equal(await page.evaluate(() => window.__vantrelTest.get(window.__vantrelTest.stores.selection).selected.size), 3);
    await page.keyboard.press('Control+Backspace');
    await page.waitForSelector('[data-overlay="delete-confirm"]');
    assert.match(await page.textContent('[data-overlay="delete-confirm"] h2'), /Delete 3 items\?/);
    await page.click('[data-action="delete-remove"]');
    await page.waitForSelector('[data-welcome]');
    assert.ok(existsSync(join(folder, 'frame1.tif')), 'the file stays');
    assert.deepEqual(errors, []);
  });

  it('names the paths an import refused, and shows files it cannot read as unreadable, left out of develop and export', async (t) => {
    const { page, errors, go, folder, answer } = await open(t);
    const good = writeNegative(join(folder, 'frame1.tif'), { seed: 1 });
    const text = writeUndecodable(join(folder, 'notes.tif'));
    const empty = join(folder, 'empty.jpg');
    writeFileSync(empty, '');
    const pipe = join(folder, 'pipe.jpg');
    execFileSync('mkfifo', [pipe]);
    const dir = join(folder, 'inner.tif');
    mkdirSync(dir);
    await go();
    await page.click('[data-tab="library"]');

    const importFiles = async (paths) => {
      await page.unroute('**/__platform/open_dialog');
      await answer('open_dialog', paths);
      const before = (await sent(page, 'import_image')).length;
      await page.click('[data-action="import"]');
      await page.click('[data-action="import-files"]');
      // Every path was asked and answered, and the batch has ended.
      await page.waitForFunction(
        (n) => window.__cmdLog.filter((c) => c.name === 'import_image' && c.end !== null).length === n,
        before + paths.length
      );
      await page.waitForFunction(() => !document.querySelector('[data-action="import"]').disabled);
    };
    await importFiles([good, text, pipe, empty, dir]);
    // The folder and the pipe are named once, with why, in the page's words.
    const refused = () =>
      page.$$eval('[data-import-refused] li', (els) =>
        els.map((e) => [e.dataset.refusedPath, e.querySelector('.why').textContent.trim()])
      );
    assert.match(await page.textContent('[data-import-refused] .head'), /Not imported \(2\)/);
    const why = 'A folder or a special file, not a photo file.';
    assert.deepEqual(await refused(), [
      [pipe, why],
      [dir, why]
    ]);

    // The two files no decoder reads are in the library, marked, never drawn as pictures.
    await page.waitForFunction(() => document.querySelectorAll('[data-cell]').length === 3);
    const cells = await page.$$eval('[data-cell]', (els) =>
      els.map((e) => [e.title, e.querySelector('[data-unreadable]') !== null, e.querySelector('img') !== null])
    );
    // Four imports run at once: the grid holds them in the order they ended.
    assert.deepEqual(cells.sort(), [
      ['empty.jpg', true, false],
      ['frame1.tif', false, true],
      ['notes.tif', true, false]
    ]);
    assert.equal(await page.locator('[data-strip] [data-unreadable]').count(), 2);
    const reasonOf = async (name) => {
      await page.click(`[data-cell][title="${name}"]`);
      return page.$eval('[data-meta-unreadable]', (e) => [...e.children].map((c) => c.textContent.trim()));
    };
    assert.deepEqual(await reasonOf('notes.tif'), [
      "Vantrel can't read this file",
      "It is damaged or not a picture, so it can't be developed or exported."
    ]);
    assert.deepEqual(await reasonOf('empty.jpg'), ["Vantrel can't read this file", 'The file is empty (0 bytes).']);
    await page.click('[data-cell][title="frame1.tif"]');
    assert.equal(await page.locator('[data-meta-unreadable]').count(), 0);

    // Develop-all develops the photo alone and says what it left out.
    await page.click('[data-tab="develop"]');
    await page.waitForSelector('[data-screen="develop"]', { timeout: 60000 });
    await page.waitForFunction(() => window.__cmdLog.every((c) => c.end !== null));
    const images = await store(page, 'images');
    const idOf = (name) => images.find((i) => i.file_name === name).id;
    assert.deepEqual((await sent(page, 'develop_image')).map((c) => c.args.id), [idOf('frame1.tif')]);
    const firstUnreadable = images.find((i) => i.file_name !== 'frame1.tif').file_name;
    assert.equal(
      await page.evaluate(() => [...document.querySelectorAll('.toast')].at(-1)?.textContent.trim()),
      `Left out 2 file(s) Vantrel can't read — ${firstUnreadable}`
    );
    // ... and the tabs no longer count them as waiting.
    await page.click('[data-tab="library"]');
    await page.click('[data-tab="develop"]');
    await page.waitForSelector('[data-screen="develop"]');
    assert.equal((await sent(page, 'develop_image')).length, 1);

    // Export lists the photo and says why the others are not there.
    await page.click('[data-tab="export"]');
    await page.waitForSelector('[data-overlay="export"]');
    assert.equal(
      await page.textContent('[data-field="export-unreadable"]'),
      "2 file(s) of this folder can't be read and aren't listed."
    );
    assert.equal(await page.locator('[data-export-id]').count(), 1);
    await page.click('[data-action="export-close"]');

    // The text file replaced by a photo and imported again is a photo like any other.
    await page.click('[data-tab="library"]');
    writeNegative(text, { seed: 2 });
    await importFiles([text]);
    assert.equal(await page.locator(`[data-cell="${idOf('notes.tif')}"] [data-unreadable]`).count(), 0);
    await page.click('[data-tab="develop"]');
    await page.waitForSelector('[data-screen="develop"]');
    await page.waitForFunction(() => window.__cmdLog.every((c) => c.end !== null));
    assert.deepEqual((await sent(page, 'develop_image')).map((c) => c.args.id), [idOf('frame1.tif'), idOf('notes.tif')]);

    // The next batch replaces the list of refused paths.
    await page.click('[data-tab="library"]');
    await importFiles([pipe]);
    assert.deepEqual(await refused(), [[pipe, why]]);
    await importFiles([good]);
    assert.equal(await page.locator('[data-import-refused]').count(), 0);
    assert.deepEqual(errors, []);
  });

  it('shows frame dates and sizes, and the tethered folder imports a file written in pieces once', async (t) => {
    const { page, errors, go, folder, answer, ok } = await open(t);
    const file = writeNegative(join(folder, 'a.tif'), { seed: 4 });
    await go();
    await ok('import_image', { path: file });
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    await page.click('[data-tab="library"]');
    await page.waitForSelector('[data-cell]');

    // A file path is not a folder.
    await answer('open_dialog', file);
    await page.click('[data-action="tether"]');
    await page.waitForSelector('[data-tether-error]');
    assert.equal(await page.textContent('[data-tether-error]'), `not a folder: ${file}`);

    const watched = join(folder, 'tether');
    mkdirSync(watched);
    await page.unroute('**/__platform/open_dialog');
    await answer('open_dialog', watched);
    // Start, stop and start again: one subscription, each file handled once.
    await page.click('[data-action="tether"]');
    await page.waitForSelector('[data-tether-dir]');
    assert.equal(await page.textContent('[data-tether-dir]'), `Watching ${watched}`);
    await page.click('[data-action="tether"]');
    await page.waitForSelector('[data-tether-dir]', { state: 'detached' });
    await page.click('[data-action="tether"]');
    await page.waitForSelector('[data-tether-dir]');

    const data = tiff16(150, 100, new Float32Array(150 * 100 * 3).fill(0.5));
    const fd = openSync(join(watched, 'shot1.tif'), 'w');
    const half = Math.floor(data.length / 2);
    writeSync(fd, data, 0, half);
    await new Promise((r) => setTimeout(r, 400));
    writeSync(fd, data, half, data.length - half);
    closeSync(fd);
    await page.waitForFunction(() => document.querySelector('[data-module]')?.getAttribute('data-module') === 'develop', null, {
      timeout: 20000
    });
    const imports = (await sent(page, 'import_image')).filter((c) => c.args.path.endsWith('shot1.tif'));
    assert.equal(imports.length, 1);
    await page.click('[data-tab="library"]');
    assert.equal(await page.textContent('[data-tether-last]'), 'Last: shot1.tif');

    // A grid 1000 px wide: seven columns at zoom 0, one at 100 with 1080 px thumbnails.
    const cw = await page.$eval('[data-grid]', (el) => el.clientWidth);
    await page.setViewportSize({ width: 1280 + 1000 - cw, height: 800 });
    await page.waitForFunction(() => document.querySelector('[data-grid]').clientWidth === 1000);
    const setZoom = (z) => page.evaluate((v) => window.__vantrelTest.stores.gridZoom.set(v), z);
    await setZoom(0);
    await page.waitForFunction(() => document.querySelector('[data-grid]').dataset.cols === '7');
    await setZoom(100);
    await page.waitForFunction(() => document.querySelector('[data-grid]').dataset.cols === '1');
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'thumbnail' && c.args.view.edge === 1080));

    // The metadata panel shows the file's own date in the field's form.
    const id = await page.evaluate(() => window.__vantrelTest.get(window.__vantrelTest.stores.activeId));
    await page.evaluate(
      (i) =>
        window.__vantrelTest.stores.images.update((list) =>
          list.map((img) => (img.id === i ? { ...img, metadata: { ...img.metadata, date: '2024:05:06 07:08:09', file_size: 2_500_000 } } : img))
        ),
      id
    );
    assert.equal(await page.inputValue('[data-meta="date"]'), '2024-05-06T07:08');
    assert.equal(await page.textContent('[data-meta-size]'), '2.5 MB');

    // "Remove folder…" asks first; Cancel keeps everything, Remove takes the folder and its subfolder.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click(`[data-folder="${folder}"]`, { button: 'right' });
    await page.click('[data-action="remove-folder"]');
    await page.waitForSelector('[data-overlay="folder-confirm"]');
    assert.equal(await page.textContent('[data-overlay="folder-confirm"] h2'), 'Remove folder “roll”?');
    assert.match(await page.textContent('[data-overlay="folder-confirm"] .sub'), /^Its 2 images will be removed/);
    await page.click('[data-action="folder-cancel"]');
    assert.equal((await store(page, 'images')).length, 2);
    await page.click(`[data-folder="${folder}"]`, { button: 'right' });
    await page.click('[data-action="remove-folder"]');
    await page.click('[data-action="folder-remove"]');
    await page.waitForSelector('[data-welcome]');
    assert.ok(existsSync(file), 'the file stays');
    assert.deepEqual(errors, []);
  });

  it('opens the import menu under its button and the folder menu at the pointer, and closes each by a press outside', async (t) => {
    const { page, errors, go, folder, ok } = await open(t);
    await ok('import_image', { path: writeNegative(join(folder, 'm1.tif'), { seed: 1 }) });
    await go();
    await page.click('[data-tab="library"]');
    await page.waitForSelector(`[data-folder="${folder}"]`);
    const importMenu = '[data-menu="import"]';
    const folderMenu = '[data-menu="folder"]';
    const openImport = async () => {
      await page.click('[data-action="import"]');
      await page.waitForSelector(importMenu);
      const button = await page.locator('[data-action="import"]').boundingBox();
      const menu = await page.locator(importMenu).boundingBox();
      assert.ok(Math.abs(menu.x - button.x) < 1 && menu.y >= button.y + button.height, 'under the button');
    };
    const openFolder = async () => {
      await page.click(`[data-folder="${folder}"]`, { button: 'right', position: { x: 30, y: 5 } });
      await page.waitForSelector(folderMenu);
    };
    const cases = [
      ['the import menu, by its button again', openImport, () => page.click('[data-action="import"]'), importMenu],
      ['the import menu, by a press on the grid', openImport, () => page.mouse.click(700, 400), importMenu],
      ['the folder menu, by a press on the grid', openFolder, () => page.mouse.click(700, 400), folderMenu],
      ['the folder menu, by a right click elsewhere', openFolder, () => page.mouse.click(700, 400, { button: 'right' }), folderMenu]
    ];
    for (const [name, openIt, close, menu] of cases) {
      await openIt();
      await close();
      await page.waitForSelector(menu, { state: 'detached', timeout: 2000 }).catch(() => assert.fail(`${name}: still open`));
    }
    // "Open in folder" reveals the image the menu was opened on.
    const revealed = [];
    await page.route('**/__platform/reveal', async (route) => {
      revealed.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    await page.click('[data-cell]', { button: 'right' });
    await page.click('[data-menu="image"] button:has-text("Open in folder")');
    await page.waitForFunction(() => !document.querySelector('[data-menu="image"]'));
    await page.waitForTimeout(200);
    assert.deepEqual(revealed.map((r) => r.path), [join(folder, 'm1.tif')]);
    // A press inside the menu is not outside it: the item still answers.
    await openFolder();
    await page.click('[data-action="remove-folder"]');
    await page.waitForSelector('[data-overlay="folder-confirm"]');
    assert.equal(await page.$(folderMenu), null);
    assert.deepEqual(errors, []);
  });

  it('lays out a large folder at its measured width, and its filmstrip holds every image with the active one in view', async (t) => {
    const { page, errors, go, folder, ok } = await open(t);
    const small = tiff16(48, 32, new Float32Array(48 * 32 * 3).fill(0.4));
    const count = 300;
    for (let k = 0; k < count; k++) {
      const p = join(folder, `i${String(k).padStart(3, '0')}.tif`);
      writeFileSync(p, small);
      await ok('import_image', { path: p });
    }
    await go();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.click('[data-tab="library"]');
    await page.waitForFunction((n) => document.querySelectorAll('[data-cell]').length === n, count);
    // The cell edge follows the scroll area's own width, not the 800 px it starts from.
    const grid = await page.evaluate(() => {
      const scroll = document.querySelector('[data-grid]');
      const tmpl = scroll.querySelector('.grid').style.gridTemplateColumns;
      return { width: scroll.clientWidth, edge: Number(/minmax\(([\d.]+)px/.exec(tmpl)?.[1]), zoom: window.__vantrelTest.get(window.__vantrelTest.stores.gridZoom) };
    });
    assert.ok(grid.width > 0 && grid.width !== 800, `scroll area ${grid.width} px`);
    const largest = Math.max(130, grid.width - 16);
    assert.ok(Math.abs(grid.edge - (130 + (grid.zoom / 100) * (largest - 130))) < 0.01, `cell edge ${grid.edge} at ${grid.width} px`);

    // The last image made active: the strip fills up to it and shows it.
    await page.click('.centre');
    await page.keyboard.press('ArrowDown');
    const last = (await store(page, 'images')).at(-1).id;
    assert.equal(await store(page, 'activeId'), last);
    await page.waitForFunction((n) => document.querySelectorAll('[data-strip] [data-image-id]').length === n, count);
    await page.waitForFunction((id) => {
      const strip = document.querySelector('[data-strip]').getBoundingClientRect();
      const el = document.querySelector(`[data-strip] [data-image-id="${CSS.escape(id)}"]`).getBoundingClientRect();
      return el.left >= strip.left - 1 && el.right <= strip.right + 1;
    }, last);
    const order = await page.evaluate(() => [...document.querySelectorAll('[data-strip] [data-image-id]')].map((el) => el.getAttribute('data-image-id')));
    assert.deepEqual(order, (await store(page, 'images')).map((i) => i.id));
    assert.deepEqual(errors, []);
  });
  it('draws the grid as the stores say through selection, activation, new thumbnails, folder switches and removal', async (t) => {
    const { page, errors, go, folder, ok } = await open(t);
    const other = join(folder, '..', 'other');
    mkdirSync(other, { recursive: true });
    const px = new Float32Array(48 * 32 * 3).fill(0.4);
    for (let k = 0; k < 6; k++) {
      const p = join(k < 4 ? folder : other, `g${k}.tif`);
      writeFileSync(p, tiff16(48, 32, px));
      await ok('import_image', { path: p });
    }
    writeUndecodable(join(folder, 'broken.tif'));
    await ok('import_image', { path: join(folder, 'broken.tif') }).catch(() => {});
    await go();
    await page.click('[data-tab="library"]');
    await page.waitForSelector('[data-cell]');
    // What every cell shows, read from the page, beside what the stores say it should show.
    const drawn = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('[data-grid] [data-cell]')].map((el) => ({
          id: el.getAttribute('data-cell'),
          title: el.getAttribute('title'),
          selected: el.getAttribute('aria-selected') === 'true' && el.classList.contains('selected'),
          active: el.classList.contains('active'),
          img: el.querySelector('img') ? [el.querySelector('img').getAttribute('src'), el.querySelector('img').alt] : null,
          unreadable: el.querySelector('[data-unreadable]') !== null
        }))
      );
    const wanted = () =>
      page.evaluate(() => {
        const { get, stores } = window.__vantrelTest;
        const sel = get(stores.selection).selected;
        const act = get(stores.activeId);
        return get(stores.folderImages).map((img) => {
          const unreadable = img.file_name === 'broken.tif';
          return {
            id: img.id,
            title: img.file_name,
            selected: sel.has(img.id),
            active: img.id === act,
            img: unreadable || !img.thumbnail ? null : [img.thumbnail, img.file_name],
            unreadable
          };
        });
      });
    const steps = [
      ['opened', async () => {}],
      ['a click', () => page.click('[data-cell]:nth-child(2)')],
      ['a Control-click', () => page.click('[data-cell]:nth-child(3)', { modifiers: ['Control'] })],
      ['an arrow key', () => page.keyboard.press('ArrowRight')],
      [
        'a new thumbnail',
        () =>
          page.evaluate(() => {
            const { get, stores } = window.__vantrelTest;
            const id = get(stores.folderImages)[0].id;
            const url = document.querySelector('[data-cell] img').getAttribute('src');
            stores.images.update((l) => l.map((i) => (i.id === id ? { ...i, thumbnail: url + '#new' } : i)));
          })
      ],
      ['another folder', () => page.evaluate((f) => window.__vantrelTest.ops.selectFolder(f), other)],
      ['back', () => page.evaluate((f) => window.__vantrelTest.ops.selectFolder(f), folder)],
      [
        'a removal',
        () =>
          page.evaluate(() => {
            const { get, stores } = window.__vantrelTest;
            const id = get(stores.folderImages)[1].id;
            stores.images.update((l) => l.filter((i) => i.id !== id));
          })
      ]
    ];
    for (const [name, act] of steps) {
      await act();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      const want = await wanted();
      assert.ok(want.length > 0, `${name}: the folder has images`);
      assert.deepEqual(await drawn(), want, name);
    }
    assert.equal((await drawn()).filter((c) => c.unreadable).length, 1, 'the unreadable file keeps its mark');
    assert.deepEqual(errors, []);
  });
});

describe('Whole roll screen', () => {
  it('places the first-run tour tips beside the Roll look panel, over none of the controls they describe', async (t) => {
    const { page, go, folder, ok } = await open(t);
    await go();
    await developed(ok, [1, 2, 3].map((k) => writeNegative(join(folder, `t${k}.tif`), { seed: k })));
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest?.get(window.__vantrelTest.stores.images).length === 3);
    await page.click('[data-tab="roll"]');
    const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    for (const [step, title] of [['1 / 3', 'Film color (optional)'], ['2 / 3', 'Crop the whole roll']]) {
      await page.waitForFunction((s) => document.querySelector('.tour-tip .progress')?.textContent === s, step);
      await page.waitForTimeout(300); // the tip is placed again 260 ms after it shows
      assert.equal((await page.textContent('.tour-tip .title')).trim(), title);
      const tip = await page.locator('.tour-tip').boundingBox();
      const panel = await page.locator('aside.panel').boundingBox();
      const anchor = await page.locator('.tour-pulse').boundingBox();
      assert.ok(!overlap(tip, panel), `tip ${JSON.stringify(tip)} clear of the panel ${JSON.stringify(panel)}`);
      assert.ok(tip.x >= 8 && tip.x + tip.width <= 1280 - 8 && tip.y >= 8 && tip.y + tip.height <= 800 - 8, 'inside the window');
      assert.ok(Math.abs(tip.y - anchor.y) < 1, 'level with its anchor');
      await page.click('.tour-tip .btn-primary');
    }
    // The last tip points at the One photo tab from below, as before.
    await page.waitForFunction(() => document.querySelector('.tour-tip .progress')?.textContent === '3 / 3');
    await page.waitForTimeout(300);
    const tip = await page.locator('.tour-tip').boundingBox();
    const tab = await page.locator('[data-tab="develop"]').boundingBox();
    assert.ok(tip.y >= tab.y + tab.height + 9, 'below the tab');
  });

  it("pulses the tour's anchor with a ring and a glow whose opacity alone changes", async (t) => {
    const { page, go, folder, ok } = await open(t);
    await go();
    await developed(ok, [1, 2].map((k) => writeNegative(join(folder, `p${k}.tif`), { seed: k })));
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest?.get(window.__vantrelTest.stores.images).length === 2);
    await page.click('[data-tab="roll"]');
    await page.waitForSelector('.tour-pulse');
    await page.waitForTimeout(600); // the screen's and the tip's fades are over
    // A box-shadow or any other painted property animated here repaints the
    // page on every frame while the tip shows.
    const animated = await page.evaluate(() =>
      document
        .querySelector('.tour-pulse')
        .getAnimations({ subtree: true })
        .map((a) => a.effect.getKeyframes().flatMap((k) => Object.keys(k).filter((p) => !['offset', 'computedOffset', 'easing', 'composite'].includes(p))))
    );
    assert.equal(animated.length, 2, 'the ring and the glow');
    assert.deepEqual([...new Set(animated.flat())], ['opacity']);
    // The ring, 2 px of the accent around the anchor's border box: full at the
    // start of a pulse, faded half-way through it.
    const ringPixel = async (ms) => {
      await page.evaluate((ms) => {
        for (const a of document.querySelector('.tour-pulse').getAnimations({ subtree: true })) {
          a.pause();
          a.currentTime = ms;
        }
      }, ms);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const box = await page.locator('.tour-pulse').boundingBox();
      const clip = { x: Math.floor(box.x) - 4, y: Math.floor(box.y + box.height / 2), width: 8, height: 1 };
      const png = readPng(await page.screenshot({ clip }), true);
      const at = (Math.floor(box.x - 1) - clip.x) * png.ch;
      return [...png.data.subarray(at, at + 3)];
    };
    const accent = await page.evaluate(() =>
      getComputedStyle(document.documentElement).getPropertyValue('--accent-rgb').split(',').map(Number)
    );
    const full = await ringPixel(0);
    const faded = await ringPixel(800);
    // The panel's glass lets a little of what is below through.
    assert.ok(full.every((v, c) => Math.abs(v - accent[c]) <= 16), `ring ${full} is the accent ${accent}`);
    assert.ok(faded.some((v, c) => Math.abs(v - accent[c]) > 40), `ring ${faded} fades half-way`);
  });

  it('a commit that comes while the drafts are still drawn stores those drafts, drawing no frame twice', async (t) => {
    const { page, errors, go, folder, ok } = await open(t);
    await go();
    await page.click('[data-tab="library"]');
    const paths = Array.from({ length: 4 }, (_, k) => writeNegative(join(folder, `c${k + 1}.tif`), { seed: k + 30 }));
    const ids = await developed(ok, paths);
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    await page.waitForFunction((n) => window.__vantrelTest.get(window.__vantrelTest.stores.images).length === n, ids.length);
    await page.click('[data-tab="roll"]');
    await page.waitForSelector('[data-strip="0"] [data-frame]');
    // The folder's own automatic develop settles first.
    await page.waitForFunction(
      () => {
        const log = window.__cmdLog;
        if (log.some((c) => c.end === null)) return false;
        const last = Math.max(0, ...log.map((c) => c.end));
        return performance.now() - last > 1500;
      },
      null,
      { timeout: 30000, polling: 200 }
    );
    // Each draft takes longer than the wait before the commit: the pass is
    // still drawing when the edits are written.
    await page.route('**/__cmd/thumbnail', async (route) => {
      await new Promise((r) => setTimeout(r, 900));
      await route.continue();
    });
    await page.evaluate(() => (window.__cmdLog.length = 0));
    await page.$eval('[data-slider="exposure"] input[type="range"]', (el) => {
      el.value = '0.5';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(
      (n) => {
        const { get, stores } = window.__vantrelTest;
        return get(stores.images).every((i) => i.thumbnail.startsWith('data:image/jpeg')) && window.__cmdLog.filter((c) => c.name === 'save_thumbnail').length >= n;
      },
      ids.length,
      { timeout: 20000 }
    );
    await page.waitForTimeout(800);
    const log = await page.evaluate(() => window.__cmdLog.map((c) => ({ name: c.name, id: c.args?.id, edge: c.args?.view?.edge })));
    const drawn = log.filter((c) => c.name === 'thumbnail' && c.edge === undefined).map((c) => c.id);
    assert.deepEqual([...drawn].sort(), [...ids].sort(), 'one draft of every frame, and nothing drawn again');
    assert.ok(!log.some((c) => c.name === 'invalidate_thumbnails'), 'no frame marked stale');
    const saved = await page.evaluate(() => window.__cmdLog.filter((c) => c.name === 'save_thumbnail').map((c) => [c.args.id, c.args.thumbnail]));
    const images = await store(page, 'images');
    for (const [id, url] of saved) assert.equal(images.find((i) => i.id === id).thumbnail, url, 'the stored thumbnail is the draft');
    assert.deepEqual(saved.map(([id]) => id).sort(), [...ids].sort());
    assert.deepEqual(errors, []);
  });

  it('drags the roll exposure, commits it relative to each frame, and runs proof without saving', async (t) => {
    const { page, errors, go, folder, ok } = await open(t);
    await go();
    await page.click('[data-tab="library"]');
    const paths = Array.from({ length: 7 }, (_, k) => writeNegative(join(folder, `f${k + 1}.tif`), { seed: k + 10 }));
    const ids = await developed(ok, paths);
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    await page.waitForFunction(() => window.__vantrelTest.get(window.__vantrelTest.stores.images).length === 7);
    await page.click('[data-tab="roll"]');
    await page.waitForSelector('[data-strip="1"]');
    const numbers = await page.$$eval('[data-frame]', (els) => els.map((e) => e.getAttribute('data-frame')));
    assert.deepEqual(numbers, ['01', '02', '03', '04', '05', '06', '07']);

    const before = await store(page, 'editsById');
    const own = ids.map((id) => before[id]?.exposure ?? 0);
    await page.evaluate(() => (window.__cmdLog.length = 0));
    const slider = '[data-slider="exposure"] input[type="range"]';
    for (const v of ['0.3', '0.6', '1']) {
      await page.$eval(slider, (el, value) => {
        el.value = value;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, v);
    }
    await page.waitForTimeout(1200);
    const thumbs = (await sent(page, 'thumbnail')).filter((c) => c.args.view.edge === undefined);
    assert.equal(thumbs.length, 7, 'one render of every frame');
    let most = 0;
    for (const a of thumbs) most = Math.max(most, thumbs.filter((b) => b.start <= a.start && b.end > a.start).length);
    assert.ok(most <= 5, `at most five at once (${most})`);
    const after1 = await store(page, 'editsById');
    ids.forEach((id, i) => assert.ok(Math.abs(after1[id].exposure - Math.min(5, own[i] + 1)) < 1e-9));
    await page.$eval(slider, (el) => {
      el.value = '1.5';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    // Leaving at once still writes the change.
    await page.click('[data-tab="library"]');
    const after2 = await store(page, 'editsById');
    ids.forEach((id, i) => assert.ok(Math.abs(after2[id].exposure - Math.min(5, own[i] + 1.5)) < 1e-9));

    await page.click('[data-tab="roll"]');
    await page.waitForSelector('[data-action="proof"]');
    // The committed edits are saved 400 ms later; proof starts after that.
    await page.waitForFunction(() => window.__cmdLog.filter((c) => c.name === 'save_edits').length >= 7);
    await page.waitForTimeout(500);
    await page.evaluate(() => (window.__cmdLog.length = 0));
    await page.click('[data-action="proof"]');
    await page.waitForFunction(() => window.__cmdLog.filter((c) => c.name === 'auto_brightness').length === 7, null, {
      timeout: 20000
    });
    const order = (await page.evaluate(() => window.__cmdLog.map((c) => c.name))).filter(
      (n) => n === 'as_shot_wb' || n === 'auto_brightness'
    );
    assert.deepEqual(order.slice(0, 2), ['as_shot_wb', 'auto_brightness']);
    await page.waitForTimeout(800);
    assert.equal((await sent(page, 'save_edits')).length, 0, 'proof saves nothing');
    await page.click('[data-action="proof"]');
    await page.click('[data-action="proof"]');
    await page.waitForTimeout(300);
    assert.equal((await sent(page, 'auto_brightness')).length, 7, 'off and on again analyses nothing');
    await page.click('[data-action="proof"]');

    // One crop for the roll: a quarter turn, applied to every frame with a new white point.
    await page.click('[data-action="roll-crop"]');
    await page.waitForSelector('[data-roll-crop]');
    await page.keyboard.press('Control+BracketRight');
    await page.click('[data-action="roll-crop-apply"]');
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'analyze' && c.end !== null));
    await page.waitForFunction(
      (n) => {
        const T = window.__vantrelTest;
        const crops = T.get(T.stores.cropById);
        return Object.values(crops).filter((c) => c && c.rot90 === 1).length === n;
      },
      7,
      { timeout: 5000 }
    );
    const edits = await store(page, 'editsById');
    const dmax = (await sent(page, 'analyze')).length > 0 ? ids.map((id) => edits[id].d_max_override) : [];
    assert.ok(dmax.every((v) => typeof v === 'number'), 'every frame takes the white point');
    assert.deepEqual(errors, []);
  });

  it('shows a clicked frame large in the reference viewer, and closes it by Close, Escape or the backdrop only', async (t) => {
    const { page, errors, go, folder, ok } = await open(t);
    await go();
    const ids = await developed(ok, [1, 2].map((k) => writeNegative(join(folder, `r${k}.tif`), { seed: k + 40 })));
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest?.get(window.__vantrelTest.stores.images).length === 2);
    await page.click('[data-tab="roll"]');
    await page.waitForSelector('[data-strip="0"] [data-frame="02"]');
    const viewer = '[data-overlay="roll-reference"]';
    const ways = [
      ['Close', () => page.click('[data-action="roll-reference-close"]')],
      ['Escape', () => page.keyboard.press('Escape')],
      ['the backdrop', () => page.mouse.click(20, 400)]
    ];
    for (const [way, close] of ways) {
      await t.test(`closed by ${way}`, async () => {
        await page.click('[data-strip="0"] [data-frame="02"]');
        await page.waitForSelector(`${viewer} [role="dialog"][aria-modal="true"]`);
        assert.equal(await page.getAttribute(`${viewer} [role="dialog"]`, 'aria-label'), 'r2.tif');
        assert.equal(await store(page, 'activeId'), ids[1]);
        // The frame's own picture, drawn by the GPU or shown as the native render.
        await page.waitForFunction(
          (sel) => {
            const v = document.querySelector(`${sel} .viewport`);
            const img = v?.querySelector('img.native');
            return v?.querySelector('canvas.gl')?.dataset.drawn === 'full' || (img?.complete && img.naturalWidth > 0);
          },
          viewer,
          { timeout: 15000 }
        );
        // A press on the picture keeps it open.
        await page.mouse.click(300, 400);
        assert.ok(await page.$(viewer), 'still open after a press on the picture');
        await close();
        await page.waitForSelector(viewer, { state: 'detached' });
      });
    }
    assert.deepEqual(errors, []);
  });

  it('writes the contact sheet, and asks before overwriting page files', async (t) => {
    const { page, errors, go, folder, ok, answer, bridge } = await open(t);
    await go();
    // Narrow portrait frames: one strip fills an A4 page, so seven frames make two pages.
    const paths = Array.from({ length: 7 }, (_, k) => writeNegative(join(folder, `p${k + 1}.tif`), { w: 40, h: 400, seed: k }));
    await developed(ok, paths);
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    await page.waitForFunction(() => window.__vantrelTest.get(window.__vantrelTest.stores.images).length === 7);
    await page.click('[data-tab="roll"]');
    await page.waitForSelector('[data-strip="1"]');
    const out = join(bridge.dataDir, '..', 'sheets');
    mkdirSync(out);

    // Roll strip, Standard: one image 1655 wide.
    await page.evaluate(() => (window.__cmdLog.length = 0));
    await answer('save_dialog', join(out, 'roll.jpg'));
    await page.click('[data-action="export-sheet"]');
    await page.click('[data-res="standard"]');
    await page.click('[data-action="sheet-export"]');
    await page.waitForFunction(() => !document.querySelector('[data-action="export-sheet"]')?.disabled, null, { timeout: 20000 });
    const size = jpegSize(readFileSync(join(out, 'roll.jpg')));
    assert.equal(size.w, 1655);
    const edges = (await sent(page, 'thumbnail')).filter((c) => c.args.view.edge !== undefined).map((c) => c.args.view.edge);
    assert.ok(edges.filter((e) => e === 320).length >= 7, 'thumbnails at 320 px');

    // A4: two pages; one of them exists already.
    writeFileSync(join(out, 'a4-p2.jpg'), 'keep me');
    await page.unroute('**/__platform/save_dialog');
    await answer('save_dialog', join(out, 'a4.jpg'));
    let asked = null;
    await page.route('**/__platform/message', async (route) => {
      asked = JSON.parse(route.request().postData());
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'false' });
    });
    const exportA4 = async () => {
      await page.click('[data-action="export-sheet"]');
      await page.click('[data-res="standard"]');
      await page.click('[data-paper="a4"]');
      await page.click('[data-action="sheet-export"]');
      await page.waitForFunction(() => !document.querySelector('[data-action="export-sheet"]')?.disabled, null, { timeout: 20000 });
    };
    await exportA4();
    assert.ok(asked, 'asked before overwriting');
    assert.equal(asked.buttons, 'ok_cancel');
    assert.match(asked.message, /a4-p2\.jpg/);
    assert.equal(readFileSync(join(out, 'a4-p2.jpg'), 'utf8'), 'keep me', 'Cancel writes nothing');
    assert.ok(!existsSync(join(out, 'a4-p1.jpg')));
    assert.deepEqual((await sent(page, 'paths_exist')).at(-1).args.paths, [join(out, 'a4-p1.jpg'), join(out, 'a4-p2.jpg')]);

    await page.unroute('**/__platform/message');
    await answer('message', true);
    await exportA4();
    for (const k of [1, 2]) assert.deepEqual(jpegSize(readFileSync(join(out, `a4-p${k}.jpg`))), { w: 1240, h: 1754 });

    // The film base tool: a click on the frame samples the roll's base, saved for the selected folder.
    await page.evaluate((f) => window.__vantrelTest.stores.selectedFolder.set(f), folder);
    await page.click('[data-action="roll-base"]');
    await page.waitForSelector('[data-view="base-picker"]');
    await page.waitForTimeout(500);
    await page.click('[data-view="base-picker"]');
    await page.waitForSelector('[data-sheet]', { timeout: 10000 });
    await page.waitForFunction(
      (key) => window.__cmdLog.some((c) => c.name === 'save_app_state' && c.args.key === key),
      `folder_base:${folder}`,
      { timeout: 10000 }
    );
    const sampled = await sent(page, 'sample_base_at');
    assert.equal(sampled.length, 1);
    // The sampled base is what the folder keeps (the watcher may have set one before it).
    await page.waitForFunction(
      (f) => {
        const T = window.__vantrelTest;
        const log = window.__cmdLog.filter((c) => c.name === 'save_app_state' && c.args.key === `folder_base:${f}`);
        return log.length > 0 && JSON.stringify(T.get(T.stores.folderBaseByPath)[f]) === log.at(-1).args.value;
      },
      folder
    );
    assert.deepEqual(errors, []);
  });
});
