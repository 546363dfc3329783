// The library actions, the undo history and copy and paste in Debian's
// Chromium against `vantrel --serve`, on small negatives made in code and one
// file that no decoder reads. Until their screens exist, the tests reach the
// actions through the entry the page installs on the test bridge only
// (`window.__vantrelTest`).
//
//   VANTREL_EXE          the vantrel executable
//   VANTREL_TEST_OUTPUT  folder for the screenshots
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, renameSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { browserOptions } from './browser.mjs';
import { settledValue, startBridge } from './bridge.mjs';
import { writeNegative, writeUndecodable } from './fixtures.mjs';

const exe = process.env.VANTREL_EXE;
const outDir = process.env.VANTREL_TEST_OUTPUT || 'test-results';
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');
mkdirSync(outDir, { recursive: true });

// Records every command the page sends: name, arguments, whether the develop
// scrim was in the document, and when its answer came back.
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
    const rec = {
      name: m[1],
      args,
      scrim: document.querySelector('[data-overlay="develop-progress"]') !== null,
      start: performance.now(),
      end: null,
      ok: null
    };
    window.__cmdLog.push(rec);
    try {
      const res = await orig(input, init);
      rec.ok = res.ok;
      return res;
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
    // The catalog load has ended once persistence watches the stores.
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'load_catalog' && c.end !== null));
  };
  const folder = join(bridge.dataDir, '..', 'roll');
  mkdirSync(folder, { recursive: true });
  return { bridge, page, errors, ok, go, folder };
}

/** Runs a function of the test entry in the page. */
const inPage = (page, fn, arg) => page.evaluate(fn, arg);
const sent = (page, name) => page.evaluate((n) => window.__cmdLog.filter((c) => c.name === n), name);
// The toast shown last (one that is fading out may still be in the document).
const toastText = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.toast')].at(-1)?.textContent.trim() ?? null);

describe('library actions on the test bridge', () => {
  it('develops every image from the One photo tab under the scrim, one at a time, naming the failure as text', async (t) => {
    const { page, errors, go, folder, ok } = await open(t);
    const bad = '<img src=x onerror=window.__injected=1>.tif';
    const files = [
      writeNegative(join(folder, 'frame1.tif'), { seed: 1 }),
      writeUndecodable(join(folder, bad)),
      writeNegative(join(folder, 'frame2.tif'), { seed: 2 }),
      writeNegative(join(folder, 'frame3.tif'), { seed: 3 })
    ];
    await go();
    // One at a time, so that the library keeps this order.
    const ids = await inPage(page, async (paths) => {
      const T = window.__vantrelTest;
      const out = [];
      for (const p of paths) out.push((await T.actions.importOne(p))?.id);
      return out;
    }, files);
    assert.ok(ids.every((id) => typeof id === 'string'), 'every file imported (the undecodable one too)');
    // The third frame's develop fails; the unreadable file is never developed.
    await page.route('**/__cmd/develop_image', async (route) => {
      if (JSON.parse(route.request().postData()).id === ids[2]) {
        await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('the <i>scan</i> is damaged') });
      } else {
        await route.continue();
      }
    });

    await page.click('[data-tab="develop"]');
    await page.waitForSelector('[data-overlay="develop-progress"]', { timeout: 2000 });
    const title = await page.textContent('[data-overlay="develop-progress"] .title');
    assert.match(title, /^Getting photos ready: \d of 3…$/);
    await page.waitForSelector('[data-overlay="develop-progress"]', { state: 'detached', timeout: 60000 });

    const develops = await sent(page, 'develop_image');
    assert.deepEqual(develops.map((c) => c.args.id), [ids[0], ids[2], ids[3]], 'the unreadable file is left out');
    assert.ok(develops.every((c) => c.scrim), 'the scrim is in the document before the first develop');
    for (let i = 1; i < develops.length; i++) assert.ok(develops[i].start >= develops[i - 1].end, 'one at a time');

    const state = await inPage(page, () => {
      const { stores, get } = window.__vantrelTest;
      return {
        module: get(stores.module),
        undevelopable: [...get(stores.undevelopableIds)],
        edits: Object.keys(get(stores.editsById)),
        developed: get(stores.images).map((i) => i.developed),
        injected: window.__injected ?? null
      };
    });
    assert.equal(state.module, 'develop');
    assert.deepEqual(state.undevelopable.sort(), [ids[1], ids[2]].sort());
    assert.deepEqual(state.developed, [true, false, false, true]);
    assert.deepEqual(state.edits.sort(), [ids[0], ids[3]].sort(), 'each success got its first record');

    const toast = await toastText(page);
    assert.equal(
      toast,
      `Develop failed for 1 image(s) — frame2.tif: the <i>scan</i> is damaged · Left out 1 file(s) Vantrel can't read — ${bad}`
    );
    assert.equal(await page.$$eval('.toast *', (els) => els.length), 0, 'the name entered as text');
    await page.screenshot({ path: join(outDir, 'library-develop-failed.png') });
    assert.equal(state.injected, null);
    // Longer than an ordinary toast: still there after 3 s.
    await page.waitForTimeout(3000);
    assert.equal(await toastText(page), toast);

    // The film base of the roll, when one was found, is saved at once.
    const rollBase = (await sent(page, 'roll_base'))[0];
    assert.deepEqual(rollBase.args.ids, [ids[0], ids[3]]);
    const base = await inPage(page, () => window.__vantrelTest.get(window.__vantrelTest.stores.folderBaseByPath));
    const snap = await ok('load_catalog');
    assert.deepEqual(Object.keys(base), [folder], 'the roll got its film base');
    for (const [dir, rgb] of Object.entries(base)) {
      assert.deepEqual(JSON.parse(snap.app_state[`folder_base:${dir}`]), rgb);
    }
    assert.deepEqual(errors, []);
    await page.screenshot({ path: join(outDir, 'library-develop-all.png') });
  });

  it('regenerates stale thumbnails after a reload, three at a time and never one image twice at once', async (t) => {
    const { page, go, folder, ok } = await open(t);
    const ids = [];
    for (let k = 0; k < 6; k++) {
      const id = (await ok('import_image', { path: writeNegative(join(folder, `s${k}.tif`), { seed: k }) })).id;
      await ok('develop_image', { id });
      ids.push(id);
    }
    await ok('invalidate_thumbnails', { ids });
    const before = await ok('load_catalog');
    assert.ok(before.images.every((i) => i.thumb_stale), 'all stale before the page loads');

    await go();
    await page.waitForFunction(
      (n) => window.__cmdLog.filter((c) => c.name === 'save_thumbnail' && c.end !== null).length >= n,
      ids.length,
      { timeout: 60000 }
    );
    const log = await page.evaluate(() => window.__cmdLog);
    // An image's regeneration runs from its "ensure_developed" to its "save_thumbnail" answer.
    const spans = ids.map((id) => {
      const mine = log.filter((c) => c.args?.id === id && ['ensure_developed', 'save_thumbnail'].includes(c.name));
      assert.equal(mine.filter((c) => c.name === 'ensure_developed').length, 1, `one regeneration of ${id}`);
      return [mine.find((c) => c.name === 'ensure_developed').start, mine.find((c) => c.name === 'save_thumbnail').end];
    });
    let most = 0;
    for (const [s] of spans) most = Math.max(most, spans.filter(([a, b]) => a <= s && s < b).length);
    assert.equal(most, 3, 'three at a time');
    const thumbs = log.filter((c) => c.name === 'thumbnail');
    assert.ok(thumbs.every((c) => c.args.view.edge === 320));
    const after = await ok('load_catalog');
    assert.ok(after.images.every((i) => !i.thumb_stale), 'no thumbnail stale afterwards');
    const shown = await inPage(page, () => window.__vantrelTest.get(window.__vantrelTest.stores.images).map((i) => i.thumb_stale));
    assert.deepEqual(shown, ids.map(() => false));
  });

  it('deletes through the confirmation: texts, three buttons, the Trash, and the neighbour that becomes active', async (t) => {
    const { bridge, page, go, folder, ok } = await open(t);
    const ids = [];
    for (const n of ['a', 'b', 'c']) ids.push((await ok('import_image', { path: writeNegative(join(folder, `${n}.tif`)) })).id);
    await go();
    await inPage(page, (id) => window.__vantrelTest.ops.setActive(id), ids[2]);

    await inPage(page, (id) => window.__vantrelTest.stores.deleteTarget.set([id]), ids[2]);
    const card = '[data-overlay="delete-confirm"]';
    await page.waitForSelector(card);
    assert.equal(await page.textContent(`${card} h2`), 'Delete c.tif?');
    assert.equal(await page.textContent(`${card} .sub`), 'Remove it from Vantrel, or also move the original file to the Trash.');
    assert.equal(await page.textContent(`${card} .warn`), "This can't be undone.");
    const buttons = await page.$$eval(`${card} button`, (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(buttons, ['Cancel', 'Remove from Vantrel', 'Move file to Trash']);
    await page.click('[data-action="delete-cancel"]');
    await page.waitForSelector(card, { state: 'detached' });

    await inPage(page, (list) => window.__vantrelTest.stores.deleteTarget.set(list), [ids[0], ids[1]]);
    assert.equal(await page.textContent(`${card} h2`), 'Delete 2 items?');
    await page.mouse.click(5, 795); // the backdrop cancels
    await page.waitForSelector(card, { state: 'detached' });

    // The active image is last: the one before it becomes active; its file goes to the Trash.
    await inPage(page, (id) => window.__vantrelTest.stores.deleteTarget.set([id]), ids[2]);
    await page.click('[data-action="delete-trash"]');
    await page.waitForFunction(() => window.__vantrelTest.get(window.__vantrelTest.stores.images).length === 2);
    assert.equal(await inPage(page, () => window.__vantrelTest.get(window.__vantrelTest.stores.activeId)), ids[1]);
    assert.ok(!existsSync(join(folder, 'c.tif')), 'the file left its folder');
    const trash = join(bridge.dataDir, '..', 'Trash', 'files');
    assert.ok(existsSync(trash) && readdirSync(trash).some((f) => f.startsWith('c')), 'the file is in the Trash');

    // Removing keeps the files; removing the last image shows the Library.
    await inPage(page, (list) => window.__vantrelTest.stores.deleteTarget.set(list), [ids[0], ids[1]]);
    await page.click('[data-action="delete-remove"]');
    await page.waitForFunction(() => window.__vantrelTest.get(window.__vantrelTest.stores.images).length === 0);
    assert.ok(existsSync(join(folder, 'a.tif')) && existsSync(join(folder, 'b.tif')));
    assert.equal(await inPage(page, () => window.__vantrelTest.get(window.__vantrelTest.stores.module)), 'library');
    await page.waitForSelector('[data-screen="library"]');
    assert.equal((await ok('load_catalog')).images.length, 0);
  });

  it('undoes and redoes from the keyboard, also when undo is rebound, and never while typing', async (t) => {
    const { page, go, folder, ok } = await open(t);
    const id = (await ok('import_image', { path: writeNegative(join(folder, 'u.tif')) })).id;
    // Stored bindings that are no lists of combinations count as absent.
    await ok('save_pref', { key: 'hotkey_bindings', value: JSON.stringify({ 'edit.undo': 'ctrl+z', 'edit.redo': [null], 'nav.next': [{ key: 7 }] }) });
    await go();
    const edit = (patch) =>
      inPage(page, (p) => window.__vantrelTest.stores.params.update((r) => ({ ...r, ...p })), patch);
    const value = (key) => inPage(page, (k) => window.__vantrelTest.get(window.__vantrelTest.stores.params)[k], key);

    assert.equal(await inPage(page, () => window.__vantrelTest.get(window.__vantrelTest.stores.activeId)), id);
    await edit({ temp: 6200, tint: 8 });
    await page.mouse.click(640, 400); // a click anywhere commits the step
    await edit({ exposure: 1.2 });
    await page.mouse.click(640, 400);
    await page.keyboard.press('Control+z');
    assert.equal(await value('exposure'), 0);
    assert.equal(await toastText(page), 'Undo: Exposure');
    await page.keyboard.press('Control+z');
    assert.equal(await value('temp'), 5500);
    assert.equal(await toastText(page), 'Undo: White Balance');
    await page.keyboard.press('Control+Shift+z');
    assert.equal(await value('temp'), 6200);
    assert.equal(await toastText(page), 'Redo: White Balance');
    await page.keyboard.press('Control+y');
    assert.equal(await value('exposure'), 1.2);

    // Undo rebound to u: u undoes, and Control+Z still does.
    await inPage(page, () => window.__vantrelTest.stores.hotkeyBindings.set({ 'edit.undo': [{ key: 'u' }] }));
    await page.keyboard.press('u');
    assert.equal(await value('exposure'), 0);
    await page.keyboard.press('Control+z');
    assert.equal(await value('temp'), 5500);

    // In a text field the keys belong to the field.
    await page.keyboard.press('Control+Shift+z');
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'text';
      input.id = 'e2e-text';
      document.body.append(input);
      input.focus();
    });
    await page.keyboard.press('Control+z');
    assert.equal(await value('temp'), 6200);

    // The undone states were saved: the catalog follows the history.
    const storedTemp = async () => (await ok('load_catalog')).edits.find((e) => e.image_id === id)?.params?.temp;
    assert.equal(await settledValue(storedTemp, 6200), 6200);
  });

  it('copies with "Copy which settings?" and pastes onto three selected images', async (t) => {
    const { page, go, folder, ok } = await open(t);
    const ids = [];
    for (const n of ['p1', 'p2', 'p3']) {
      const id = (await ok('import_image', { path: writeNegative(join(folder, `${n}.tif`)) })).id;
      await ok('develop_image', { id });
      ids.push(id);
    }
    await go();
    await inPage(page, () => window.__vantrelTest.copy.pasteSettings());
    assert.equal(await toastText(page), 'Copy settings first');

    await inPage(page, (id) => {
      const T = window.__vantrelTest;
      T.ops.setActive(id);
      T.stores.params.update((r) => ({ ...r, temp: 6500, contrast: 25, exposure: 2 }));
      T.copy.openCopySettings();
    }, ids[0]);
    await page.waitForSelector('[role="dialog"][aria-label="Copy which settings?"]');
    const ticks = await page.$$eval('[data-group]', (els) => Object.fromEntries(els.map((e) => [e.dataset.group, e.checked])));
    assert.deepEqual(ticks, { toneColor: true, crop: false, base: false, exposure: false });
    await page.click('[data-action="apply-confirm"]');
    assert.equal(await toastText(page), 'Settings copied');

    await inPage(page, (list) => {
      const T = window.__vantrelTest;
      T.stores.selection.set({ selected: new Set(list), anchor: list[2] });
      window.__cmdLog.length = 0;
      T.copy.pasteSettings();
    }, ids);
    assert.equal(await toastText(page), 'Settings applied to 3 images');
    const invalidated = await sent(page, 'invalidate_thumbnails');
    assert.deepEqual(invalidated.map((c) => c.args.ids), [[ids[1], ids[2]]]);
    await page.waitForFunction(
      () => window.__cmdLog.filter((c) => c.name === 'save_thumbnail' && c.end !== null).length >= 2,
      null,
      { timeout: 30000 }
    );
    const thumbs = (await sent(page, 'thumbnail')).map((c) => c.args.id).sort();
    assert.deepEqual(thumbs, [ids[1], ids[2]].sort());
    const edits = await inPage(page, () => window.__vantrelTest.get(window.__vantrelTest.stores.editsById));
    for (const id of ids.slice(1)) assert.deepEqual([edits[id].temp, edits[id].contrast, edits[id].exposure], [6500, 25, 0]);
  });

  it('imports by the naming rules, reports every file, selects the folder of most files and auto-crops', async (t) => {
    const { page, go, folder } = await open(t);
    const one = join(folder, 'one');
    const two = join(folder, 'two');
    mkdirSync(one);
    mkdirSync(two);
    writeNegative(join(one, 'IMG_1.dng'));
    copyFileSync(join(one, 'IMG_1.dng'), join(one, 'img_1.jpg'));
    copyFileSync(join(one, 'IMG_1.dng'), join(one, 'IMG_2.jpg'));
    copyFileSync(join(one, 'IMG_1.dng'), join(one, '._IMG_1.dng'));
    copyFileSync(join(one, 'IMG_1.dng'), join(one, 'notes.txt'));
    await go();
    const chosen = await inPage(page, async (dir) => {
      const T = window.__vantrelTest;
      return T.actions.importList([await T.client.listDirFiles(dir)]);
    }, one);
    assert.deepEqual(chosen.sort(), [join(one, 'IMG_1.dng'), join(one, 'IMG_2.jpg')]);

    // Ten files, one failing: ten reports, the folder of the nine is selected.
    const ten = [];
    for (let k = 0; k < 9; k++) ten.push(writeNegative(join(two, `n${k}.tif`), { w: 60, h: 40, seed: k }));
    ten.splice(4, 0, join(two, 'refused.tif'));
    // The native side imports even a file it cannot read; this one is refused on the way.
    await page.route('**/__cmd/import_image', async (route) => {
      if (JSON.parse(route.request().postData()).path.endsWith('refused.tif')) {
        await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('refused') });
      } else {
        await route.continue();
      }
    });
    const r = await inPage(page, async (paths) => {
      const T = window.__vantrelTest;
      const calls = [];
      const out = await T.actions.importPaths(paths, (d, n) => calls.push([d, n]));
      return { calls, failed: out.filter((e) => e === null).length, folder: T.get(T.stores.selectedFolder) };
    }, ten);
    assert.equal(r.calls.length, 10);
    assert.deepEqual(r.calls.map((c) => c[0]), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    assert.equal(r.failed, 1);
    assert.equal(r.folder, two);

    // A, B, A, B: the tie goes to B.
    const ab = [join(one, 'IMG_1.dng'), ten[0], join(one, 'IMG_2.jpg'), ten[1]];
    const tie = await inPage(page, async (paths) => {
      const T = window.__vantrelTest;
      T.ops.selectFolder(null);
      await T.actions.importPaths(paths);
      return T.get(T.stores.selectedFolder);
    }, ab);
    assert.equal(tie, two);

    // An automatic frame crop sets the crop state and says so, unless quiet.
    await page.unroute('**/__cmd/import_image');
    await page.route('**/__cmd/import_image', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      await route.fulfill({ response: res, json: { ...body, auto_crop: { x: 0.05, y: 0.1, w: 0.9, h: 0.8 } } });
    });
    const crop = await inPage(page, async (p) => {
      const T = window.__vantrelTest;
      T.stores.toast.set(null);
      const quiet = await T.actions.importOne(p[0], true);
      const quietToast = T.get(T.stores.toast);
      const loud = await T.actions.importOne(p[1]);
      return { crop: T.get(T.stores.cropById)[loud.id], quietCrop: T.get(T.stores.cropById)[quiet.id], quietToast };
    }, [ten[2], ten[3]]);
    assert.equal(crop.quietToast, null);
    assert.deepEqual(crop.quietCrop.rect, { x: 0.05, y: 0.1, w: 0.9, h: 0.8 });
    assert.deepEqual(crop.crop, {
      rect: { x: 0.05, y: 0.1, w: 0.9, h: 0.8 },
      aspect: 'original',
      orientation: 'landscape',
      rot90: 0,
      flipH: false,
      flipV: false,
      angle: 0
    });
    assert.equal(await toastText(page), 'Film frame detected, auto-cropping');
  });

  it('follows a saved roll: moved scans keep their images, missing ones go, the other originals are imported', async (t) => {
    const { page, go, folder, ok } = await open(t);
    const photos = join(folder, 'photos');
    mkdirSync(photos);
    const s1 = writeNegative(join(folder, 's1.tif'));
    const s2 = writeNegative(join(folder, 's2.tif'), { seed: 2 });
    const o2 = writeNegative(join(photos, 'o2.tif'), { seed: 3 });
    const id1 = (await ok('import_image', { path: s1 })).id;
    await ok('import_image', { path: s2 });
    const o2id = (await ok('import_image', { path: o2 })).id;
    await go();
    // The save moved the first scan and replaced the second by a file the library already has.
    const o1 = join(photos, 'o1 final.tif');
    renameSync(s1, o1);
    unlinkSync(s2);
    const after = await inPage(page, async ([oldPaths, originals]) => {
      const T = window.__vantrelTest;
      await T.actions.syncLibraryAfterSave(oldPaths, { folder: '', photos: [], originals });
      return T.get(T.stores.images).map((i) => ({ id: i.id, path: i.path, file_name: i.file_name, offline: i.offline }));
    }, [[s1, s2], [o1, o2]]);
    assert.deepEqual(after.map((i) => i.id).sort(), [id1, o2id].sort());
    assert.deepEqual(after.find((i) => i.id === id1), { id: id1, path: o1, file_name: 'o1 final.tif', offline: false });
    const calls = (await sent(page, 'import_image')).map((c) => c.args.path);
    assert.deepEqual(calls, [o2], 'only the original that was not followed is imported');
  });

  it('stores nothing when the white balance fails and keeps the default gains when the per-zone one does', async (t) => {
    const { page, go, folder, ok } = await open(t);
    const raw = (await ok('import_image', { path: writeNegative(join(folder, 'raw.tif')) })).id;
    const dev = (await ok('import_image', { path: writeNegative(join(folder, 'dev.tif'), { seed: 4 }) })).id;
    await ok('develop_image', { id: dev });
    await go();
    await page.route('**/__cmd/per_zone_wb', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('per-zone failed') })
    );
    const out = await inPage(page, async ([a, b]) => {
      const T = window.__vantrelTest;
      const entry = (id) => T.get(T.stores.images).find((i) => i.id === id);
      // Never developed: "as_shot_wb" answers "not developed".
      await T.actions.autoDevelop(a, entry(a), true);
      await T.actions.autoDevelop(b, entry(b), false);
      return { edits: T.get(T.stores.editsById), thumb: entry(b).thumbnail };
    }, [raw, dev]);
    assert.equal(out.edits[raw], undefined);
    const rec = out.edits[dev];
    assert.deepEqual([rec.pz_sh, rec.pz_mid, rec.pz_hi], [[1, 1, 1], [1, 1, 1], [1, 1, 1]]);
    assert.deepEqual(rec.wb_baseline, [1, 1, 1]);
    assert.equal(rec.wb_manual, false);
    assert.ok(out.thumb.startsWith('data:image/'), 'a fresh thumbnail');
  });

  it('never lets an automatic develop overwrite a record the image got while it ran', async (t) => {
    const { page, go, folder, ok } = await open(t);
    const id = (await ok('import_image', { path: writeNegative(join(folder, 'race.tif')) })).id;
    await ok('develop_image', { id });
    await go();
    const rec = await inPage(page, async (imageId) => {
      const T = window.__vantrelTest;
      const entry = T.get(T.stores.images).find((i) => i.id === imageId);
      const running = T.actions.autoDevelop(imageId, entry, true);
      // The user edits while the measurements run.
      T.ops.setActive(imageId);
      T.stores.params.update((r) => ({ ...r, exposure: -2.5 }));
      await running;
      return T.get(T.stores.editsById)[imageId];
    }, id);
    assert.equal(rec.exposure, -2.5);
  });
});
