// Settings, keyboard shortcuts and About in Debian's Chromium against
// `vantrel --serve`. The bridge has no window, so the platform's dialogs are
// answered by routing `/__platform/<op>`.
//
//   VANTREL_EXE          the vantrel executable
//   VANTREL_TEST_OUTPUT  folder for the screenshots
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { browserOptions } from './browser.mjs';
import { settledValue, startBridge } from './bridge.mjs';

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

async function open(t) {
  const bridge = await startBridge(exe);
  t.after(() => bridge.stop());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const commands = [];
  const platform = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/__cmd/')) commands.push({ name: p.slice(7), args: r.postData() });
  });
  // Platform operations: each answered by the test's table (default: null).
  const answers = {};
  await page.route('**/__platform/*', async (route) => {
    const op = new URL(route.request().url()).pathname.split('/').pop();
    platform.push({ op, args: JSON.parse(route.request().postData() || '{}') });
    const answer = typeof answers[op] === 'function' ? answers[op]() : (answers[op] ?? null);
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  const go = async () => {
    await page.goto(bridge.pageUrl);
    await page.waitForSelector('.topbar');
    await page.waitForTimeout(400);
  };
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  return { bridge, page, commands, platform, answers, go, ok };
}

const lastToast = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.toast')].at(-1)?.textContent.trim() ?? null);
const named = (commands, name) => commands.filter((c) => c.name === name);

describe('settings, shortcuts and About', () => {
  it('shows the cache size, clears the cache and resets after OK, saves a scan report, and switches debug mode off keeping the log', async (t) => {
    const { bridge, page, commands, platform, answers, go } = await open(t);
    let size = 1536;
    await page.route('**/__cmd/cache_size', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(size) })
    );
    await go();
    await page.click('[data-action="settings"]');
    await page.waitForSelector('[data-overlay="settings"]');
    await page.waitForFunction(() => document.querySelector('[data-field="cache-size"]')?.textContent === '1.5 KB');
    assert.equal(named(commands, 'cache_size').length, 1);

    // Cancel keeps the cache; OK clears it, reloads the library and asks the size again.
    answers.message = false;
    await page.click('[data-action="clear-cache"]');
    await page.waitForTimeout(200);
    assert.equal(named(commands, 'clear_image_cache').length, 0);
    answers.message = true;
    size = 1023;
    await page.click('[data-action="clear-cache"]');
    await page.waitForFunction(() => document.querySelector('[data-field="cache-size"]')?.textContent === '1023 B');
    assert.equal(named(commands, 'clear_image_cache').length, 1);
    assert.equal(named(commands, 'load_catalog').length, 2);
    const asked = platform.filter((p) => p.op === 'message');
    assert.deepEqual(asked[1].args, {
      message: 'Clear the image cache? This frees disk space; your photos and edits are kept and re-develop the next time you open them.',
      title: 'Vantrel',
      kind: 'warning',
      buttons: 'ok_cancel'
    });

    // The scan report: a dated default name, the chosen path, then a toast.
    const reportPath = join(bridge.home, 'vantrel-e2e-report.txt');
    answers.save_dialog = reportPath;
    await page.click('[data-action="scan-report"]');
    await page.waitForFunction(() => document.querySelector('.toast'));
    const dialog = platform.find((p) => p.op === 'save_dialog');
    const today = new Date().toISOString().slice(0, 10);
    assert.deepEqual(dialog.args, { defaultPath: `vantrel-scan-report-${today}.txt`, filters: [{ name: 'Text', extensions: ['txt'] }] });
    const report = named(commands, 'save_scan_report');
    assert.deepEqual(JSON.parse(report[0].args), { path: reportPath });
    const reply = await page.evaluate(async (p) => {
      const token = new URL(location.href).searchParams.get('token');
      const r = await fetch('/__cmd/save_scan_report', { method: 'POST', headers: { 'x-vantrel-token': token, 'content-type': 'application/json' }, body: JSON.stringify({ path: p }) });
      return { ok: r.ok, text: await r.text() };
    }, reportPath);
    assert.equal(await lastToast(page), reply.ok ? 'Scan report saved' : JSON.parse(reply.text));

    // Debug mode on, then off answering Cancel: off, and the log is kept.
    await page.click('[data-overlay="settings"] [role="radiogroup"][aria-label="Debug mode"] >> text=On');
    await page.waitForSelector('[data-action="debug-log"]');
    answers.message = false;
    await page.click('[data-overlay="settings"] [role="radiogroup"][aria-label="Debug mode"] >> text=Off');
    await page.waitForSelector('[data-action="debug-log"]', { state: 'detached' });
    for (let i = 0; i < 20 && named(commands, 'debug_set').length < 2; i++) await page.waitForTimeout(100);
    const sets = named(commands, 'debug_set').map((c) => JSON.parse(c.args).enabled);
    assert.deepEqual(sets, [true, false]);
    assert.equal(named(commands, 'debug_clear').length, 0);

    // Reset all data after OK, then the restart.
    answers.message = true;
    await page.click('[data-action="reset-all"]');
    await page.waitForFunction(() => true);
    for (let i = 0; i < 20 && !platform.some((p) => p.op === 'restart'); i++) await page.waitForTimeout(100);
    assert.equal(named(commands, 'reset_all_data').length, 1);
    assert.ok(platform.some((p) => p.op === 'restart'));
    await page.screenshot({ path: join(outDir, 'settings-menu.png') });
  });

  it('relabels every screen in Japanese at once and keeps the language after a restart', async (t) => {
    const { page, go, ok } = await open(t);
    await go();
    await page.click('[data-action="settings"]');
    await page.click('[data-overlay="settings"] >> text=日本語');
    const tabs = await page.$$eval('.topbar .tab', (els) => els.map((e) => e.textContent.trim()));
    assert.ok(!tabs.includes('Library'), tabs.join(', '));
    assert.equal(await settledValue(async () => (await ok('load_catalog')).prefs.locale, 'ja'), 'ja');
    await page.reload();
    await page.waitForFunction(() => {
      const tab = document.querySelector('[data-tab="library"]');
      return !!tab && tab.textContent.trim() !== 'Library';
    });
    assert.deepEqual(await page.$$eval('.topbar .tab', (els) => els.map((e) => e.textContent.trim())), tabs);
  });

  it('rebinds keys in the shortcuts dialog with conflicts, Escape and the saved bindings', async (t) => {
    const { page, go, ok } = await open(t);
    await go();
    await page.click('[data-action="settings"]');
    await page.click('[data-action="shortcuts"]');
    await page.waitForSelector('[data-overlay="shortcuts"]');
    await page.waitForSelector('[data-overlay="settings"]', { state: 'detached' });
    const caps = (id) =>
      page.$$eval(`[data-keymap-action="${id}"] .combo`, (els) => els.map((e) => [...e.querySelectorAll('kbd')].map((k) => k.textContent)));
    assert.deepEqual(await caps('edit.redo'), [['Ctrl', 'Shift', 'Z']]);
    assert.deepEqual(await caps('edit.rotateCCW'), [['Ctrl', '['], ['Ctrl', '←']]);
    const conflict = () => page.textContent('[data-field="conflict"]');

    // Previous image on the key of Next image: a conflict, and the slot keeps listening.
    await page.click('[data-keymap-action="nav.prev"] [data-slot="0"]');
    await page.keyboard.press('Shift');
    assert.equal((await page.textContent('[data-keymap-action="nav.prev"] .combo')).trim(), 'Press a key…');
    await page.keyboard.press('ArrowRight');
    assert.match(await conflict(), /Already used by Next image$/);
    assert.equal((await page.textContent('[data-keymap-action="nav.prev"] .combo')).trim(), 'Press a key…');
    // Escape stops listening; the second closes the dialog.
    await page.keyboard.press('Escape');
    assert.equal(await conflict(), '');
    assert.deepEqual(await caps('nav.prev'), [['←']]);

    // The exposure chord on w clashes with Contrast, whatever modifiers are held.
    await page.click('[data-keymap-action="adjust.exposure"] [data-slot="0"]');
    await page.keyboard.press('Control+w');
    assert.match(await conflict(), /Already used by Contrast$/);
    await page.keyboard.press('e');
    assert.deepEqual(await caps('adjust.exposure'), [['E']]);

    await page.click('[data-keymap-action="nav.prev"] [data-slot="0"]');
    await page.keyboard.press('Shift+J');
    assert.deepEqual(await caps('nav.prev'), [['Shift', 'J']]);
    const bindings = {
      'adjust.exposure': [{ key: 'e' }],
      'nav.prev': [{ key: 'j', shift: true }]
    };
    const storedBindings = async () => JSON.parse((await ok('load_catalog')).prefs.hotkey_bindings ?? 'null');
    assert.deepEqual(await settledValue(storedBindings, bindings), bindings);
    await page.screenshot({ path: join(outDir, 'shortcuts.png') });

    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-overlay="shortcuts"]', { state: 'detached' });
    // Reset to defaults empties the bindings.
    await page.click('[data-action="settings"]');
    await page.click('[data-action="shortcuts"]');
    await page.click('[data-action="keymap-reset"]');
    assert.deepEqual(await caps('nav.prev'), [['←']]);
    assert.equal(await settledValue(async () => (await ok('load_catalog')).prefs.hotkey_bindings, '{}'), '{}');
  });

  it('shows About, the credits of the build with their pages, and the full licence texts', async (t) => {
    const { page, platform, go } = await open(t);
    await go();
    await page.click('.brand');
    await page.waitForSelector('[data-overlay="about"]');
    assert.match(await page.textContent('[data-overlay="about"]'), /based on the open-source project Quorvex/);
    await page.click('[data-action="about-licenses"]');
    await page.waitForSelector('[data-credit]');
    const rows = await page.$$eval('[data-credit]', (els) => els.map((e) => ({ name: e.dataset.credit, link: e.tagName === 'BUTTON' })));
    const names = rows.map((r) => r.name.split(' ')[0]);
    for (const want of ['Quorvex', 'svelte', 'lucide', 'libtiff', 'SQLite', 'WebKitGTK']) assert.ok(names.includes(want), `${want} in ${names}`);
    assert.equal(rows[0].link, false, 'a row without an address is plain text');
    await page.click('[data-credit^="libtiff"]');
    await page.waitForTimeout(200);
    const opened = platform.filter((p) => p.op === 'open_url');
    assert.equal(opened.length, 1);
    assert.match(opened[0].args.url, /^https?:\/\//);
    await page.screenshot({ path: join(outDir, 'about-licenses.png') });
    await page.click('[data-action="about-texts"]');
    await page.waitForFunction(() => document.querySelector('[data-field="notices"]')?.textContent.includes('== svelte'));
    const text = await page.textContent('[data-field="notices"]');
    assert.ok(text.includes('== libtiff'), 'the native libraries have their notices');

    // When the notices cannot be fetched the block says so.
    await page.click('[data-action="about-close"]');
    await page.waitForSelector('[data-overlay="about"]', { state: 'detached' });
    await page.route('**/licenses/THIRD_PARTY_NOTICES.txt', (route) => route.fulfill({ status: 404, body: '' }));
    await page.click('.brand');
    await page.click('[data-action="about-licenses"]');
    await page.click('[data-action="about-texts"]');
    await page.waitForFunction(() => document.querySelector('[data-field="notices"]')?.textContent === "The license file couldn't be loaded.");
  });

  it('closes About on Escape from each of its views, as the other dialogs close', async (t) => {
    const { page, go } = await open(t);
    await go();
    for (const steps of [[], ['about-licenses'], ['about-licenses', 'about-texts']]) {
      await page.click('.brand');
      await page.waitForSelector('[data-overlay="about"]');
      for (const s of steps) await page.click(`[data-action="${s}"]`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-overlay="about"]', { state: 'detached', timeout: 2000 });
    }
  });
});
