// The scan screens in a real browser against the real backend: Debian's
// Chromium drives the page of `vantrel --serve`, whose scanner is Debian's
// saned with the SANE test backend. Platform dialogs are answered by routing
// the page's /__platform/<op> requests; files are checked on disk.
//
//   VANTREL_EXE           the vantrel executable
//   VANTREL_SANE_PRELOAD  optional library preloaded into saned (see the scanner library's tests)
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { browserOptions } from './browser.mjs';
import { startBridge } from './bridge.mjs';
import { makeHelperRoot, negativeTiff } from './scan_fixtures.mjs';

const exe = process.env.VANTREL_EXE;
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');

const PLACEHOLDER = 'is not available in this build yet.';
const NATIVE = [
  'scanner_status',
  'unsaved_rolls',
  'roll_photos',
  'working_roll_start',
  'scanner_scan',
  'scanner_cancel',
  'import_into_roll',
  'scanner_edit_frame',
  'remove_frame',
  'default_rolls_dir',
  'save_roll'
];
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const today = () => {
  const d = new Date();
  return `Roll – ${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
};

let browser;
before(async () => {
  browser = await chromium.launch(browserOptions());
});
after(async () => {
  await browser?.close();
});

/**
 * A backend with the given scanner helper and a page on it, or null (the test
 * skipped) while the backend still answers one of `commands` with its
 * placeholder. Dialog answers are queued in `dialogs`; every command the page
 * sends is recorded with its arguments and time.
 */
async function open(t, { helper = {}, commands = NATIVE } = {}) {
  const h = makeHelperRoot(helper);
  t.after(() => h.remove());
  const bridge = await startBridge(exe, { env: { KESTROVA_HELPER: h.root } });
  t.after(() => bridge.stop());
  const missing = [];
  for (const name of commands) {
    const { body } = await bridge.command(name, {});
    if (typeof body === 'string' && body.includes(PLACEHOLDER)) missing.push(name);
  }
  if (missing.length > 0) {
    t.skip(`the backend does not answer ${missing.join(', ')} yet`);
    return null;
  }
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const sent = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (!path.startsWith('/__cmd/')) return;
    let args = null;
    try {
      args = r.postDataJSON();
    } catch {
      // a raw body
    }
    sent.push({ name: path.slice('/__cmd/'.length), args, at: Date.now() });
  });
  const dialogs = { open: [], message: [], revealed: [] };
  await page.route('**/__platform/open_dialog', (route) => {
    const answer = dialogs.open.length > 0 ? dialogs.open.shift() : null;
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  await page.route('**/__platform/message', (route) => {
    const answer = dialogs.message.length > 0 ? dialogs.message.shift() : true;
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  await page.route('**/__platform/reveal', (route) => {
    dialogs.revealed.push(route.request().postDataJSON().path);
    route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
  });
  const count = (name) => sent.filter((s) => s.name === name).length;
  const go = async () => {
    await page.goto(bridge.pageUrl);
    await page.waitForSelector('[data-screen="scan"]');
  };
  return { bridge, page, sent, count, errors, dialogs, go };
}

const text = (page, sel) => page.locator(sel).innerText();
const workingRoll = (page) => page.evaluate(() => localStorage.getItem('kestrova.scan.workingRoll') ?? '');

describe('Scan screen', () => {
  it('checks the scanner, scans on Enter or Space unless a control has the focus, and saves quick edits', async (t) => {
    const s = await open(t);
    if (!s) return;
    const { page, sent, count, go } = s;
    // Hold the first status answer back to see the screen before it arrives.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/__cmd/scanner_status', async (route) => {
      await held;
      await route.continue();
    });
    await go();
    assert.match(await text(page, '[data-quality="quick"]'), /1800 dpi/);
    assert.match(await text(page, '[data-quality="archive"]'), /3600 dpi/);
    assert.equal(await page.isDisabled('[data-action="scan"]'), true);
    release();
    await page.waitForSelector('[data-scanner-name]');
    assert.match(await text(page, '[data-scanner-name]'), /\S/);
    await page.waitForSelector('[data-action="scan"]:not([disabled])');

    // Enter on a focused button presses the button only.
    await page.focus('[data-quality="quick"]');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(200);
    assert.equal(count('scanner_scan'), 0);
    assert.equal(await page.getAttribute('[data-quality="quick"]', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('kestrova.scan.quality')), 'quick');
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press(' ');
    await page.waitForSelector('[data-frame-card="1"] img', { timeout: 60000 });
    const scan = sent.find((c) => c.name === 'scanner_scan');
    assert.equal(scan.args.gray, false);
    assert.equal(typeof scan.args.dpi, 'number');

    const roll = await workingRoll(page);
    assert.ok(roll.includes('.Unsaved scans'), roll);
    assert.ok(existsSync(join(roll, 'Photos', 'frame-001.jpg')));
    assert.equal(readdirSync(join(roll, 'Original Scans')).length, 1);

    // Three quick turns: the first is sent at once, the other two go together when it is back.
    const before = count('scanner_edit_frame');
    await page.evaluate(() => {
      const b = document.querySelector('[data-action="rotate-right"]');
      b.click();
      b.click();
      b.click();
    });
    await page.waitForSelector('[data-count]', { timeout: 60000 });
    const turns = sent.filter((c) => c.name === 'scanner_edit_frame').slice(before);
    assert.deepEqual(turns.map((c) => c.args.edits.rot90), [1, 3]);

    // A Brightness drag: one request with light 40, 350 ms after the last step.
    await page.click('[data-action="adjust"]');
    const start = count('scanner_edit_frame');
    let last = 0;
    for (const v of [10, 20, 30, 40]) {
      await page.locator('[data-look="light"]').fill(String(v));
      last = Date.now();
      await page.waitForTimeout(80);
    }
    await page.waitForSelector('[data-state="updating"]');
    await page.waitForSelector('[data-count]', { timeout: 60000 });
    const looks = sent.filter((c) => c.name === 'scanner_edit_frame').slice(start);
    assert.equal(looks.length, 1);
    assert.equal(looks[0].args.edits.light, 40);
    assert.equal(looks[0].args.edits.rot90, 3);
    assert.ok(looks[0].at - last >= 340, `sent ${looks[0].at - last} ms after the last step`);
    assert.equal(await page.locator('[data-state="updating"]').count(), 0);

    // A failed save shows its sentence, and the card goes back to the frame as it was.
    for (const name of readdirSync(join(roll, 'Original Scans'))) rmSync(join(roll, 'Original Scans', name));
    assert.equal(await page.getAttribute('[data-action="bw"]', 'aria-pressed'), 'false');
    await page.click('[data-action="bw"]');
    await page.waitForSelector('[data-error]', { timeout: 60000 });
    assert.ok((await text(page, '[data-error]')).length > 0);
    assert.equal(await page.getAttribute('[data-action="bw"]', 'aria-pressed'), 'false');

    // A whole-picture crop sends nothing.
    const beforeCrop = count('scanner_edit_frame');
    await page.click('[data-action="crop"]');
    await page.click('[data-action="crop-apply"]');
    await page.waitForTimeout(300);
    assert.equal(count('scanner_edit_frame'), beforeCrop);
    assert.deepEqual(s.errors, []);
  });

  it('cancelling twice sends one scanner_cancel and keeps "Stopping the scan…" until the scan ends', async (t) => {
    const s = await open(t, { helper: { readDelayUs: 100000 } });
    if (!s) return;
    const { page, count, go } = s;
    await go();
    await page.waitForSelector('[data-action="scan"]:not([disabled])', { timeout: 60000 });
    await page.click('[data-action="scan"]');
    await page.waitForSelector('[data-panel="scanning"]');
    await page.evaluate(() => {
      const b = document.querySelector('[data-action="cancel"]');
      b.click();
      b.click();
    });
    assert.match(await text(page, '[data-panel="scanning"] .label'), /^Stopping the scan… \d+%$/);
    await page.waitForSelector('[data-error]', { timeout: 60000 });
    assert.equal(await text(page, '[data-error]'), 'Scan cancelled.');
    assert.equal(await page.locator('[data-panel="scanning"]').count(), 0);
    assert.equal(count('scanner_cancel'), 1);
  });
});

describe('Import and Ready to save', () => {
  it('imports without a scanner, resumes the roll, and saves it under the default names', async (t) => {
    const s = await open(t, { helper: { devices: 0 } });
    if (!s) return;
    const { page, bridge, dialogs, go } = s;
    const files = mkdtempSync(join(tmpdir(), 'vantrel-scans-'));
    t.after(() => rmSync(files, { recursive: true, force: true }));
    writeFileSync(join(files, 'a-first.tif'), negativeTiff());
    writeFileSync(join(files, 'b-broken.tif'), Buffer.from('II*\0 not really a picture'));
    writeFileSync(join(files, 'c-third.tif'), negativeTiff(90, 120));

    await go();
    await page.waitForSelector('[data-scanner-message]', { timeout: 60000 });
    assert.equal(await text(page, '[data-scanner-message]'), 'No scanner found. Plug it in, switch it on, and try again.');
    assert.equal(await page.isDisabled('[data-action="start-scan"]'), true);

    // The dialog answers in another order; the screen imports in name order.
    dialogs.open.push([join(files, 'c-third.tif'), join(files, 'a-first.tif'), join(files, 'b-broken.tif')]);
    await page.evaluate(() => {
      window.__labels = [];
      new MutationObserver(() => {
        const l = document.querySelector('[data-panel="importing"] .label')?.textContent;
        if (l && window.__labels.at(-1) !== l) window.__labels.push(l);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.click('[data-action="start-import"]');
    await page.waitForSelector('[data-error]', { timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => window.__labels), ['Importing 1 of 3…', 'Importing 2 of 3…', 'Importing 3 of 3…']);
    assert.equal(await page.locator('[data-tile]').count(), 2);
    assert.match(await text(page, '[data-error]'), /^Couldn't import b-broken\.tif/);
    const roll = await workingRoll(page);
    assert.ok(roll !== '');

    // Without a working roll the newest unfinished one comes back.
    await page.evaluate(() => localStorage.removeItem('kestrova.scan.workingRoll'));
    await page.reload();
    await page.waitForSelector('[data-resumed]', { timeout: 60000 });
    assert.equal(await text(page, '[data-resumed]'), 'Picked up your unfinished roll (2 photos). Keep scanning, or press Done scanning.');
    assert.equal(await workingRoll(page), roll);

    // Ready to save: names follow the roll name until typed, and survive leaving the screen.
    await page.click('[data-action="done-scanning"]');
    await page.waitForSelector('[data-screen="finish"] [data-photo]');
    assert.equal(await page.inputValue('[data-roll-name]'), today());
    await page.fill('[data-roll-name]', '   ');
    const names = page.locator('.grid input[data-name]');
    assert.deepEqual(await names.evaluateAll((l) => l.map((e) => e.value)), ['Photo – 01', 'Photo – 02']);
    await names.nth(1).fill('Harbour <b>&amp; night');
    await page.fill('[data-roll-name]', 'Summer');
    assert.deepEqual(await names.evaluateAll((l) => l.map((e) => e.value)), ['Summer – 01', 'Harbour <b>&amp; night']);
    await page.click('[data-format="tiff"]');
    await page.click('[data-action="back"]');
    await page.waitForSelector('[data-screen="scan"]');
    await page.click('[data-tab="finish"]');
    await page.waitForSelector('[data-screen="finish"] [data-photo]');
    assert.equal(await page.inputValue('[data-roll-name]'), 'Summer');
    assert.equal(await page.getAttribute('[data-format="tiff"]', 'aria-pressed'), 'true');
    assert.deepEqual(await names.evaluateAll((l) => l.map((e) => e.value)), ['Summer – 01', 'Harbour <b>&amp; night']);
    await page.click('[data-format="jpeg"]');
    await page.fill('[data-roll-name]', '   ');

    // "~" is the home folder.
    const rollsDir = join(bridge.home, 'Pictures', 'Vantrel');
    assert.equal(await text(page, '[data-save-folder]'), '~/Pictures/Vantrel');

    // A failed save keeps everything.
    dialogs.open.push(join(files, 'a-first.tif', 'not-a-folder'));
    await page.click('[data-action="change-folder"]');
    await page.click('[data-action="save"]');
    await page.waitForSelector('[data-error]', { timeout: 60000 });
    assert.ok((await text(page, '[data-error]')).length > 0);
    assert.deepEqual(await names.evaluateAll((l) => l.map((e) => e.value)), ['Photo – 01', 'Harbour <b>&amp; night']);
    assert.equal(await workingRoll(page), roll);

    dialogs.open.push(rollsDir);
    await page.click('[data-action="change-folder"]');
    await page.click('[data-action="save"]');
    await page.waitForSelector('[data-panel="saved"]', { timeout: 60000 });
    assert.equal(await text(page, '[data-panel="saved"] h2'), 'Saved 2 photos');
    const folder = join(rollsDir, today());
    assert.equal(await text(page, '[data-saved-folder]'), `~/Pictures/Vantrel/${today()}`);
    assert.deepEqual(readdirSync(folder).filter((n) => !n.startsWith('.')).sort(), [
      'Harbour <b>&amp; night.jpg',
      'Negatives',
      'Photo – 01.jpg'
    ]);
    assert.equal(readdirSync(join(folder, 'Negatives')).length, 2);
    assert.equal(await workingRoll(page), '');
    await page.click('[data-action="open-folder"]');
    await page.waitForTimeout(200);
    assert.equal(s.dialogs.revealed.length, 1);
    assert.ok(s.dialogs.revealed[0].startsWith(folder + '/'));
  });
});

describe('Frame card and More adjustments', () => {
  it('removes a frame to the Trash and fine-tunes another in More adjustments', async (t) => {
    const s = await open(t, {
      helper: { devices: 0 },
      commands: [...NATIVE, 'import_image', 'develop_image', 'export_image', 'adopt_advanced_photo']
    });
    if (!s) return;
    const { page, bridge, dialogs, go } = s;
    const files = mkdtempSync(join(tmpdir(), 'vantrel-scans-'));
    t.after(() => rmSync(files, { recursive: true, force: true }));
    writeFileSync(join(files, 'one.tif'), negativeTiff());
    writeFileSync(join(files, 'two.tif'), negativeTiff(100, 70));
    await go();
    dialogs.open.push([join(files, 'one.tif'), join(files, 'two.tif')]);
    await page.click('[data-action="start-import"]');
    await page.waitForSelector('[data-frame-card="2"] img', { timeout: 60000 });
    const roll = await workingRoll(page);

    // "Remove this scan?" confirmed: the frame's files go to the Trash.
    dialogs.message.push(true);
    await page.click('[data-action="remove"]');
    await page.waitForSelector('[data-frame-card="1"]', { timeout: 30000 });
    assert.equal(await page.locator('[data-tile]').count(), 1);
    assert.equal(existsSync(join(roll, 'Photos', 'frame-002.jpg')), false);

    // More adjustments: the bar replaces the tabs; an edit, then Cancel, restores the image exactly.
    await page.click('[data-action="more"]');
    await page.waitForSelector('[data-bar="advanced"]', { timeout: 60000 });
    assert.equal(await page.locator('.topbar .tab').count(), 0);
    const state = () =>
      page.evaluate(() => {
        const v = window.__vantrelTest;
        const a = v.get(v.stores.advancedFor);
        return {
          id: a.imageId,
          edits: v.get(v.stores.editsById)[a.imageId] ?? null,
          crop: v.get(v.stores.cropById)[a.imageId] ?? null
        };
      });
    const opened = await state();
    // A frame not fine-tuned before opens without edits (the automatic develop
    // of the One photo screen comes after) and with its crop made from the frame.
    assert.notEqual(opened.crop, null);
    // The One photo screen develops the image automatically; then an edit of the user's.
    await page
      .waitForFunction(
        (id) => {
          const v = window.__vantrelTest;
          return v.get(v.stores.editsById)[id] !== undefined;
        },
        opened.id,
        { timeout: 30000 }
      )
      .catch(() => {});
    await page.evaluate(() => {
      const v = window.__vantrelTest;
      const id = v.get(v.stores.advancedFor).imageId;
      v.stores.editsById.update((m) => ({ ...m, [id]: { ...(m[id] ?? {}), exposure: 1.5 } }));
    });
    await page.click('[data-action="advanced-cancel"]');
    await page.waitForSelector('[data-screen="scan"]');
    const back = await page.evaluate((id) => {
      const v = window.__vantrelTest;
      return { edits: v.get(v.stores.editsById)[id] ?? null, crop: v.get(v.stores.cropById)[id] ?? null };
    }, opened.id);
    // Cancel puts back exactly what the image had when it opened: no edits at all.
    assert.deepEqual(back, { edits: null, crop: opened.crop });
    await page.click('[data-action="more"]');
    await page.waitForSelector('[data-bar="advanced"]');

    // Done writes both hidden files, then the frame is fine-tuned.
    const { id } = opened;
    const dev = await bridge.command('develop_image', { id });
    assert.equal(dev.status, 200, JSON.stringify(dev.body));
    await page.click('[data-action="advanced-done"]');
    await page.waitForSelector('[data-screen="scan"]', { timeout: 120000 });
    const exports = s.sent.filter((c) => c.name === 'export_image');
    assert.deepEqual(
      exports.map((c) => [c.args.outPath, c.args.format]),
      [
        [join(roll, 'Photos', '.fine-tuned-1.jpg'), { kind: 'jpeg', quality: 92 }],
        [join(roll, 'Photos', '.fine-tuned-1.tif'), { kind: 'tiff', bitDepth: 16 }]
      ]
    );
    const adoptAt = s.sent.findIndex((c) => c.name === 'adopt_advanced_photo');
    assert.ok(adoptAt > s.sent.findIndex((c) => c.name === 'export_image'));
    await page.waitForSelector('[data-frame-card="1"]');
    assert.match(await text(page, '[data-frame-card="1"] .tools'), /Fine-tuned with More adjustments\./);
  });

  it('Cancel in More adjustments wins over the automatic develop that still waits for its answers', async (t) => {
    const s = await open(t, { helper: { devices: 0 }, commands: [...NATIVE, 'import_image', 'develop_image'] });
    if (!s) return;
    const { page, bridge, dialogs, sent, go } = s;
    const files = mkdtempSync(join(tmpdir(), 'vantrel-scans-'));
    t.after(() => rmSync(files, { recursive: true, force: true }));
    writeFileSync(join(files, 'one.tif'), negativeTiff());
    // The automatic develop's exposure answer is held back until Cancel was clicked.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/__cmd/auto_brightness', async (route) => {
      await held;
      await route.continue();
    });
    await go();
    dialogs.open.push([join(files, 'one.tif')]);
    await page.click('[data-action="start-import"]');
    await page.waitForSelector('[data-frame-card="1"] img', { timeout: 60000 });
    await page.click('[data-action="more"]');
    await page.waitForSelector('[data-bar="advanced"]', { timeout: 60000 });
    const id = await page.evaluate(() => {
      const v = window.__vantrelTest;
      return v.get(v.stores.advancedFor).imageId;
    });
    const deadline = Date.now() + 30000;
    while (!sent.some((c) => c.name === 'auto_brightness') && Date.now() < deadline) await page.waitForTimeout(50);
    assert.ok(sent.some((c) => c.name === 'auto_brightness'), 'the automatic develop asked for the exposure');

    await page.click('[data-action="advanced-cancel"]');
    await page.waitForSelector('[data-screen="scan"]');
    const answered = page.waitForResponse((r) => r.url().includes('/__cmd/auto_brightness'));
    release();
    await answered;
    // Long enough for the rest of the run (the neutral tint) and the debounced save.
    await page.waitForTimeout(2000);
    const edits = await page.evaluate((i) => {
      const v = window.__vantrelTest;
      return v.get(v.stores.editsById)[i] ?? null;
    }, id);
    assert.equal(edits, null, 'the image has no edits, as when it opened');
    const snap = await bridge.command('load_catalog');
    const row = snap.body.edits.find((e) => e.image_id === id);
    assert.equal(row?.params ?? null, null, 'and the catalog stored none');
  });
});
