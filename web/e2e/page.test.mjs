// The page in a real browser against the real backend: Debian's Chromium
// drives the page that `vantrel --serve` serves from its embedded files.
//
//   VANTREL_EXE          the vantrel executable
//   VANTREL_TEST_OUTPUT  folder for the screenshots (kept with the test output)
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { browserOptions } from './browser.mjs';
import { settledValue, startBridge } from './bridge.mjs';

const exe = process.env.VANTREL_EXE;
const outDir = process.env.VANTREL_TEST_OUTPUT || 'test-results';
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');
mkdirSync(outDir, { recursive: true });
const staticDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'static');

let browser;
before(async () => {
  browser = await chromium.launch(browserOptions());
});
after(async () => {
  await browser?.close();
});

/** A fresh backend and page; every request the page makes is recorded. */
async function open(t, { init } = {}) {
  const bridge = await startBridge(exe);
  t.after(() => bridge.stop());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => errors.push(String(e)));
  const go = async () => {
    await page.goto(bridge.pageUrl);
    await page.waitForSelector('.topbar');
    // Hydration and the first saves settle well within this.
    await page.waitForFunction(() => document.querySelector('.app') !== null);
  };
  return { bridge, page, requests, errors, go };
}

const commandsSent = (requests, name) => requests.filter((u) => new URL(u).pathname === `/__cmd/${name}`).length;
const savesSent = (requests) => requests.filter((u) => new URL(u).pathname.startsWith('/__cmd/save_')).map((u) => new URL(u).pathname);

async function visibleTexts(page) {
  return page.evaluate(() => {
    const out = {};
    let n = 0;
    for (const el of document.querySelectorAll('body *')) {
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      // Native sentences, names and resolutions read the same in every language.
      if (el.closest('[data-verbatim]')) continue;
      const id = el.getAttribute('data-tab') || el.getAttribute('data-action') || el.getAttribute('class') || el.tagName;
      const own = [...el.childNodes]
        .filter((c) => c.nodeType === Node.TEXT_NODE)
        .map((c) => c.textContent.trim())
        .join(' ')
        .trim();
      if (own) out[`${id}#${n++}:text`] = own;
      const label = el.getAttribute('aria-label');
      if (label) out[`${id}#${n++}:aria`] = label;
    }
    return out;
  });
}

describe('page on the test bridge', () => {
  it('boots offline from the embedded files and hydrates once', async (t) => {
    const { bridge, page, requests, errors, go } = await open(t);
    const started = Date.now();
    await go();
    await page.waitForTimeout(1500);
    assert.deepEqual(errors, []);
    assert.equal(commandsSent(requests, 'load_catalog'), 1);
    for (const u of requests) assert.equal(new URL(u).origin + '/', bridge.base, `outside request ${u}`);
    const tabs = await page.$$eval('.topbar .tab', (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(tabs, ['Scan', 'Library', 'Whole roll', 'One photo', 'Export']);
    const paint = await page.evaluate(
      () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime
    );
    console.log(`first contentful paint ${Math.round(paint ?? -1)} ms (page load ${Date.now() - started} ms)`);
    await page.screenshot({ path: join(outDir, 'page-boot.png') });
  });

  it('hydrates a stored library once and writes none of it back', async (t) => {
    const { bridge, page, requests, go } = await open(t);
    const ok = async (name, args) => {
      const r = await bridge.command(name, args);
      assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
      return r.body;
    };
    // A library of two images with stored edits, preferences and screen.
    const ids = [];
    for (const name of ['a.jpg', 'b.jpg']) {
      const file = join(bridge.dataDir, '..', name);
      copyFileSync(join(staticDir, 'shot', '1.jpg'), file);
      ids.push((await ok('import_image', { path: file })).id);
    }
    await ok('save_edits', { id: ids[1], paramsJson: JSON.stringify({ exposure: 0.5 }) });
    await ok('save_crop', { id: ids[1], cropJson: JSON.stringify({ x: 0.1, y: 0.1, w: 0.5, h: 0.5 }) });
    await ok('save_pref', { key: 'develop_edit_page', value: 'curves' });
    await ok('save_pref', { key: 'onboarding_done', value: 'true' });
    await ok('save_app_state', { key: 'module', value: 'library' });
    await ok('save_app_state', { key: 'active_id', value: ids[1] });
    await ok('save_app_state', { key: 'grid_zoom', value: '70' });

    await go();
    await page.waitForSelector('[data-screen="library"]');
    // Past the debounce of any save the hydrated stores could have set off.
    await page.waitForTimeout(1200);
    assert.equal(commandsSent(requests, 'load_catalog'), 1);
    assert.deepEqual(savesSent(requests), []);
    // The images arrived: the image tabs are enabled.
    assert.ok(!(await page.$eval('[data-tab="develop"]', (e) => e.disabled)));
    const stored = await ok('load_catalog');
    assert.equal(stored.app_state.active_id, ids[1]);
    assert.equal(stored.app_state.module, 'library');

    // Persistence runs from then on: a change goes back once, debounced.
    await page.click('[data-tab="scan"]');
    await settledValue(async () => savesSent(requests).length > 0, true);
    await page.waitForTimeout(600);
    assert.deepEqual(savesSent(requests), ['/__cmd/save_app_state']);
    assert.equal(await settledValue(async () => (await ok('load_catalog')).app_state.module, 'scan'), 'scan');
    assert.equal(commandsSent(requests, 'load_catalog'), 1);
  });

  it('serves every file the entry document names, the font and the samples, with no outside address', async (t) => {
    const { bridge } = await open(t);
    const get = (p) => fetch(new URL(p, bridge.base));
    const html = await (await get('/index.html')).text();
    const refs = [...html.matchAll(/(?:href|src)="([^"]+)"|url\('([^']+)'\)/g)].map((m) => m[1] ?? m[2]);
    const scripts = [...html.matchAll(/import\("([^"]+)"\)/g)].map((m) => m[1]);
    assert.ok(refs.length > 5 && scripts.length >= 2, 'the entry document names its files');
    const files = [...refs, ...scripts, '/_app/version.json', '/shot/1.jpg', '/shot/2.jpg',
      '/fonts/SplineSansMono-OFL.txt', '/licenses/THIRD_PARTY_NOTICES.txt', '/kestrova-logo.svg'];
    const outside = /\b(?:https?:)?\/\/(?!www\.w3\.org\/)[a-z0-9.-]+\.[a-z]{2,}/i;
    for (const f of new Set(files)) {
      const res = await get(f);
      assert.equal(res.status, 200, f);
      const type = res.headers.get('content-type') ?? '';
      if (/javascript|css|html/.test(type)) {
        const body = await res.text();
        assert.doesNotMatch(body, outside, `${f} names an outside address`);
      } else {
        await res.arrayBuffer();
      }
    }
    const font = await get('/fonts/SplineSansMono-wght.ttf');
    assert.equal(font.status, 200);
    const head = new Uint8Array(await font.arrayBuffer()).slice(0, 4);
    assert.deepEqual([...head], [0, 1, 0, 0], 'a TrueType font');
  });

  it('switches screens from the tabs', async (t) => {
    const { page, go } = await open(t);
    await go();
    assert.ok(await page.$('[data-screen="scan"]'));
    for (const [tab, screen] of [['library', 'library'], ['scan', 'scan']]) {
      await page.click(`[data-tab="${tab}"]`);
      await page.waitForSelector(`[data-screen="${screen}"]`);
      assert.equal(await page.$$eval('[data-screen]', (els) => els.length), 1);
      assert.ok(await page.$eval(`[data-tab="${tab}"]`, (e) => e.classList.contains('active')));
    }
    // Without images the image tabs stay disabled.
    assert.ok(await page.$eval('[data-tab="roll"]', (e) => e.disabled));
    assert.ok(await page.$eval('[data-tab="export"]', (e) => e.disabled));
  });

  it('saves the screen as app state and restores it after a reload', async (t) => {
    const { bridge, page, go } = await open(t);
    await go();
    await page.click('[data-tab="library"]');
    await page.waitForSelector('[data-screen="library"]');
    await page.waitForTimeout(700); // past the 400 ms debounce
    const snap = await bridge.command('load_catalog');
    assert.equal(snap.status, 200);
    assert.equal(snap.body.app_state.module, 'library');
    await page.reload();
    await page.waitForSelector('[data-screen="library"]');
  });

  it('shows every visible text in the chosen language, Ready to save in English', async (t) => {
    const rolls = () => {
      localStorage.setItem('kestrova.scan.workingRoll', '/rolls/one');
      localStorage.setItem('kestrova.scan.readyRoll', '/rolls/one');
    };
    const { bridge, page, go } = await open(t, { init: rolls });
    // The Scan screen forgets a working roll it cannot list; a backend
    // without the roll commands yet lists this one as empty.
    const listed = await bridge.command('roll_photos', { roll: '/rolls/one' });
    if (typeof listed.body === 'string' && listed.body.includes('is not available in this build yet.')) {
      await page.route('**/__cmd/roll_photos', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
    }
    await go();
    await page.waitForTimeout(500);
    const english = await visibleTexts(page);
    assert.ok(Object.keys(english).length >= 8, JSON.stringify(english));
    assert.ok(Object.values(english).includes('Ready to save'));

    for (const lang of ['ja', 'zh-Hant']) {
      assert.equal((await bridge.command('save_pref', { key: 'locale', value: lang })).status, 200);
      await page.reload();
      await page.waitForSelector('.topbar');
      await page.waitForFunction((want) => document.querySelector('[data-tab="scan"]')?.textContent.trim() !== want, 'Scan');
      const shown = await visibleTexts(page);
      assert.deepEqual(Object.keys(shown), Object.keys(english), lang);
      for (const [where, text] of Object.entries(english)) {
        // "Ready to save" stays English in every other language.
        if (text === 'Ready to save') assert.equal(shown[where], text);
        else assert.notEqual(shown[where], text, `${lang}: "${text}" at ${where} was not translated`);
      }
      if (lang === 'ja') await page.screenshot({ path: join(outDir, 'page-ja.png') });
    }
  });

  it('forwards console lines to debug.log in debug mode and offers the debug log button', async (t) => {
    const { bridge, page, go } = await open(t);
    assert.equal((await bridge.command('save_pref', { key: 'debug_mode', value: 'on' })).status, 200);
    assert.equal((await bridge.command('debug_set', { enabled: true })).status, 200);
    await go();
    await page.waitForSelector('[data-action="debug-log"]');
    await page.evaluate(() => {
      console.log('e2e marker', { n: 1 });
      console.warn('e2e warning');
      const err = new Error('e2e failure');
      console.error(err);
    });
    const logPath = join(bridge.dataDir, 'debug.log');
    let text = '';
    for (let i = 0; i < 40 && !text.includes('e2e failure'); i++) {
      await page.waitForTimeout(100);
      text = existsSync(logPath) ? readFileSync(logPath, 'utf8') : '';
    }
    assert.match(text, /FE INFO e2e marker \{"n":1\}/);
    assert.match(text, /FE WARN e2e warning/);
    // The stack follows the message; the log keeps it on one line.
    assert.match(text, /FE ERROR Error: e2e failure Error: e2e failure\s+at /);
  });
});
