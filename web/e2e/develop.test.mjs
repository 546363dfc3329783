// The One photo screen and its editing panels in Debian's Chromium against
// `vantrel --serve`, on small negatives made in code (one with an infrared
// plane). Every command the page sends is recorded with its arguments.
//
//   VANTREL_EXE          the vantrel executable
//   VANTREL_TEST_OUTPUT  folder for the screenshots
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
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
    const rec = { name: m[1], args, start: performance.now(), end: null, ok: null };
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

/**
 * A library of negatives in one folder, shown on One photo with the first
 * one active. `developed` lists which of them are developed beforehand.
 */
async function open(t, { count = 3, developed = [true, true, true], ir = [], active = 0, prefs = {}, routes } = {}) {
  const bridge = await startBridge(exe);
  t.after(() => bridge.stop());
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const folder = join(bridge.dataDir, '..', 'roll');
  mkdirSync(folder, { recursive: true });
  const ids = [];
  for (let k = 0; k < count; k++) {
    const path = writeNegative(join(folder, `frame${k + 1}.tif`), { seed: k + 1, ir: ir.includes(k), w: 300, h: 200 });
    const id = (await ok('import_image', { path })).id;
    if (developed[k]) await ok('develop_image', { id });
    ids.push(id);
  }
  await ok('save_pref', { key: 'onboarding_done', value: 'true' });
  for (const [key, value] of Object.entries(prefs)) await ok('save_pref', { key, value });
  await ok('save_app_state', { key: 'module', value: 'develop' });
  await ok('save_app_state', { key: 'active_id', value: ids[active] });

  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  t.after(() => context.close());
  await context.addInitScript(recordCommands);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (routes) await routes(page);
  await page.goto(bridge.pageUrl);
  await page.waitForSelector('[data-screen="develop"]');
  await page.waitForFunction(() => window.__vantrelTest !== undefined);
  return { bridge, page, ids, ok, errors, folder };
}

const log = (page) => page.evaluate(() => window.__cmdLog);
const sent = async (page, name) => (await log(page)).filter((c) => c.name === name);
const store = (page, name) => page.evaluate((n) => window.__vantrelTest.get(window.__vantrelTest.stores[n]), name);
const params = (page) => store(page, 'params');
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
const idle = (page, ms = 600) => page.waitForTimeout(ms);

/** Waits until the page has no command without its answer, then a little longer. */
async function settle(page, ms = 300) {
  await page.waitForFunction(() => window.__cmdLog.every((c) => c.end !== null), null, { timeout: 30000 });
  await page.waitForTimeout(ms);
  await page.waitForFunction(() => window.__cmdLog.every((c) => c.end !== null), null, { timeout: 30000 });
}

/** Drags from the middle of an element by (dx, dy) in small steps. */
async function drag(page, sel, dx, dy = 0, { steps = 10, from } = {}) {
  const box = await page.locator(sel).first().boundingBox();
  const x = from ? box.x + from[0] : box.x + box.width / 2;
  const y = from ? box.y + from[1] : box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
  await page.mouse.up();
}

/** The record last saved for the active image, after the 400 ms debounce. */
async function lastSaved(page) {
  await settle(page, 700);
  const id = await store(page, 'activeId');
  const saves = (await sent(page, 'save_edits')).filter((c) => c.args.id === id);
  return saves.length ? JSON.parse(saves.at(-1).args.paramsJson) : null;
}

const historyLength = (page) =>
  page.evaluate(() => {
    const T = window.__vantrelTest;
    return T.history.historyOf(T.get(T.stores.activeId))?.past.length ?? -1;
  });

describe('One photo on the test bridge', () => {
  it('opens an undeveloped image with "Not ready yet" and one ensure_developed, then the viewport', async (t) => {
    // The develop answer is held back a little, so that the screen can be seen waiting.
    const slow = (page) =>
      page.route('**/__cmd/ensure_developed', async (route) => {
        await new Promise((r) => setTimeout(r, 800));
        await route.continue();
      });
    const { page, ids, errors } = await open(t, { count: 2, developed: [false, true], routes: slow });
    assert.equal(await text(page, '[data-state="not-developed"]'), 'Not ready yet');
    await page.waitForSelector('[data-state="not-developed"]', { state: 'detached', timeout: 60000 });
    await settle(page);
    const ensured = await sent(page, 'ensure_developed');
    assert.deepEqual(
      ensured.map((c) => c.args.id),
      [ids[0]]
    );
    assert.ok(await page.$('[data-screen="develop"] .viewport-host'));
    // The same image again without another in between sends nothing more.
    await page.evaluate(() => {
      const T = window.__vantrelTest;
      T.stores.activeId.set(T.get(T.stores.activeId));
    });
    await idle(page, 200);
    assert.equal((await sent(page, 'ensure_developed')).length, 1);
    assert.deepEqual(errors, []);
  });

  it('Basic: analyses in order once per image, white balance by hand, metering and the roll dialog', async (t) => {
    const { page, ids } = await open(t, { count: 2 });
    await settle(page, 800);
    const names = (await log(page)).filter((c) => c.args?.id === ids[0]).map((c) => c.name);
    const first = (n) => names.indexOf(n);
    const order = ['as_shot_wb', 'per_zone_wb', 'auto_brightness', 'neutral_tint'];
    assert.ok(order.every((n) => first(n) >= 0), names.join(' '));
    assert.deepEqual([...order].sort((a, b) => first(a) - first(b)), order);
    const tintAnswer = await page.evaluate(async (id) => {
      const T = window.__vantrelTest;
      return T.client.neutralTint(id, T.get(T.stores.params), null);
    }, ids[0]);
    assert.equal((await params(page)).tint, tintAnswer);

    // Reopened while the panel lives: nothing is asked again.
    const before = (await sent(page, 'as_shot_wb')).length;
    await page.keyboard.press('ArrowRight');
    await settle(page, 600);
    await page.keyboard.press('ArrowLeft');
    await settle(page, 600);
    const again = (await sent(page, 'as_shot_wb')).slice(before).filter((c) => c.args.id === ids[0]);
    assert.equal(again.length, 0);

    // Temp: the middle is 5500 K and reads 0; 100 px of drag +100, with Shift +10.
    await page.dblclick('[data-slider="temp"] .label');
    assert.equal(await text(page, '[data-slider="temp"] .value'), '0');
    assert.equal(await page.$eval('[data-slider="temp"] input', (e) => Number(e.value)), 500);
    await drag(page, '[data-slider="temp"] .value', 100, 0, { steps: 100 });
    assert.equal(await text(page, '[data-slider="temp"] .value'), '+100');
    assert.equal((await params(page)).wb_manual, true);
    await page.dblclick('[data-slider="temp"] .label');
    await page.keyboard.down('Shift');
    await drag(page, '[data-slider="temp"] .value', 100, 0, { steps: 100 });
    await page.keyboard.up('Shift');
    assert.equal(await text(page, '[data-slider="temp"] .value'), '+10');
    assert.equal((await params(page)).temp, 5510);

    // A drag below 3 px writes nothing; one ending where it began makes no step.
    const exp0 = (await params(page)).exposure;
    await drag(page, '[data-slider="exposure"] .value', 2, 0, { steps: 2 });
    assert.equal((await params(page)).exposure, exp0);
    const steps = await historyLength(page);
    const box = await page.locator('[data-slider="exposure"] .value').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 5);
    await page.mouse.down();
    // In 1 px steps the drag starts 3 px from the press; back there, the value is back.
    await page.mouse.move(box.x + box.width / 2 + 40, box.y + 5, { steps: 40 });
    assert.notEqual((await params(page)).exposure, exp0);
    await page.mouse.move(box.x + box.width / 2 + 3, box.y + 5, { steps: 37 });
    await page.mouse.up();
    assert.equal((await params(page)).exposure, exp0);
    assert.equal(await historyLength(page), steps);
    // Scrubbed values sit on the 0.01 grid; the range stops at +5.00.
    await drag(page, '[data-slider="exposure"] .value', 30);
    const scrubbed = (await params(page)).exposure;
    assert.ok(scrubbed > exp0 && scrubbed <= exp0 + 0.031, `${exp0} -> ${scrubbed}`);
    assert.equal(scrubbed, Math.round(scrubbed * 100) / 100, 'on the 0.01 grid');
    await page.focus('[data-slider="exposure"] input');
    await page.keyboard.press('End');
    assert.equal(await text(page, '[data-slider="exposure"] .value'), '+5.00');
    await drag(page, '[data-slider="exposure"] .value', 60);
    assert.equal(await text(page, '[data-slider="exposure"] .value'), '+5.00');

    // After a Temp move a film-base pick leaves temp alone.
    await settle(page);
    const temp = (await params(page)).temp;
    await page.evaluate(() => window.__vantrelTest.stores.sampledBase.set([0.7, 0.45, 0.25]));
    await settle(page, 500);
    const p = await params(page);
    assert.deepEqual(p.base_override, [0.7, 0.45, 0.25]);
    assert.equal(p.temp, temp);

    // "Exclude border" twice ends at "auto"; each press re-meters.
    for (const want of ['exclude', 'auto']) {
      const a = (await sent(page, 'analyze')).length;
      const b = (await sent(page, 'auto_brightness')).length;
      await page.click('[data-action="meter-exclude"]');
      await settle(page);
      assert.equal((await params(page)).meter_border, want);
      assert.equal((await sent(page, 'analyze')).length, a + 1);
      assert.equal((await sent(page, 'auto_brightness')).length, b + 1);
    }

    // "Pos" while positive sends nothing more. The thumbnail of the last
    // edit and the neighbours' prefetch run on their own timers, so they
    // are not counted.
    await page.click('[data-action="pos"]');
    // Past the debounced save of that edit.
    await settle(page, 1500);
    assert.equal((await params(page)).positive, true);
    const background = new Set(['thumbnail', 'save_thumbnail', 'render_view']);
    const edits = async () => (await log(page)).filter((c) => !background.has(c.name)).map((c) => c.name);
    const editsBefore = await edits();
    await page.click('[data-action="pos"]');
    await settle(page, 1500);
    assert.deepEqual(await edits(), editsBefore);
    await page.click('[data-action="neg"]');
    await settle(page);

    // Apply to whole roll: Exposure alone unticked.
    await page.click('[data-action="apply-roll"]');
    await page.waitForSelector('[role="dialog"]');
    assert.equal(await text(page, '[role="dialog"] h2'), 'Apply to all 2 frames in this roll?');
    const ticks = await page.$$eval('[role="dialog"] input[type="checkbox"]', (els) => els.map((e) => e.checked));
    assert.deepEqual(ticks, [true, true, true, false]);
    await page.click('[role="dialog"] .btn-ghost');
    await page.screenshot({ path: join(outDir, 'develop-basic.png') });
  });

  it('Basic: the low-confidence hint and answers for an image no longer active', async (t) => {
    const { page, ids } = await open(t, { count: 2 });
    await settle(page, 600);
    const info = await page.evaluate((id) => window.__vantrelTest.client.autoBaseInfo(id), ids[0]);
    const hint = await page.$('[data-hint="low-confidence"]');
    assert.equal(hint !== null, info.confidence < 0.12);
    if (hint) assert.equal(await text(page, '[data-hint="low-confidence"]'), '⚠ Low-confidence film-edge color — tap the swatch to repoint');
    // With the image's own film base the warning is gone in any case.
    await page.evaluate(() => window.__vantrelTest.stores.sampledBase.set([0.8, 0.5, 0.3]));
    await page.waitForFunction(() => !document.querySelector('[data-hint="low-confidence"]'));

    // An answer that arrives after the image was left is dropped.
    await page.evaluate(() => window.__vantrelTest.stores.params.update((r) => ({ ...r, exposure: 1.23 })));
    await page.route('**/__cmd/auto_brightness', async (route) => {
      await new Promise((r) => setTimeout(r, 700));
      await route.continue();
    });
    await page.click('[data-action="auto-exposure"]');
    await page.waitForTimeout(100);
    await page.keyboard.press('ArrowRight');
    await settle(page, 900);
    assert.equal(await store(page, 'activeId'), ids[1]);
    const late = (await sent(page, 'auto_brightness')).filter((c) => c.args.id === ids[0]).at(-1);
    assert.ok(late && late.ok, 'the first image was asked and answered');
    assert.equal((await store(page, 'editsById'))[ids[0]].exposure, 1.23);
  });

  it('Basic: a hand edit made while the automatic run waits for its answer is kept', async (t) => {
    const held = (page) =>
      page.route('**/__cmd/auto_brightness', async (route) => {
        await new Promise((r) => setTimeout(r, 1200));
        await route.continue();
      });
    const { page, ids } = await open(t, { count: 1, routes: held });
    await page.waitForFunction(() => window.__cmdLog.some((c) => c.name === 'auto_brightness' && c.end === null), null, {
      timeout: 30000,
    });
    await page.$eval('[data-slider="exposure"] input', (input) => {
      input.value = '1.5';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle(page, 600);
    const late = (await sent(page, 'auto_brightness')).filter((c) => c.args.id === ids[0]);
    assert.ok(late.length === 1 && late[0].ok, 'the automatic exposure was asked and answered');
    assert.equal((await params(page)).exposure, 1.5);
    assert.equal(await text(page, '[data-slider="exposure"] .value'), '+1.50');
    // The rest of the run still landed: the tint is the neutral-tint answer.
    const tintAnswer = await page.evaluate(async (id) => {
      const T = window.__vantrelTest;
      return T.client.neutralTint(id, T.get(T.stores.params), null);
    }, ids[0]);
    assert.equal((await params(page)).tint, tintAnswer);
  });

  it('Basic: a failed automatic analysis says why beneath its controls, and every value stays usable', async (t) => {
    const cases = [
      { command: 'auto_base_info', which: 'base', line: "Couldn't measure the film base: " },
      { command: 'as_shot_wb', which: 'wb', line: "Couldn't measure the white balance: " },
      { command: 'auto_brightness', which: 'exposure', line: "Couldn't set the exposure automatically: " }
    ];
    for (const c of cases) {
      await t.test(c.command, async (t) => {
        const sentence = `${c.command}: the <b>picture</b> could not be measured`;
        let failing = true;
        const routes = (page) =>
          page.route(`**/__cmd/${c.command}`, (route) =>
            failing
              ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify(sentence) })
              : route.continue()
          );
        const { page, errors } = await open(t, { count: 1, routes });
        const sel = `[data-analysis-failed="${c.which}"]`;
        await page.waitForSelector(sel, { timeout: 30000 });
        await settle(page);
        assert.equal(await text(page, sel), c.line + sentence);
        assert.equal(await page.$$eval(`${sel} *`, (els) => els.length), 0, 'the sentence entered as text');
        const before = await params(page);
        if (c.which === 'wb') assert.equal(before.temp, 5500, 'the temperature stays as it was');
        if (c.which === 'exposure') assert.equal(before.exposure, 0, 'the exposure stays as it was');
        // The controls still work on the values as they are.
        await page.$eval('[data-slider="exposure"] input', (input) => {
          input.value = '0.75';
          input.dispatchEvent(new Event('input', { bubbles: true }));
          input.dispatchEvent(new Event('change', { bubbles: true }));
        });
        await settle(page);
        assert.equal((await params(page)).exposure, 0.75);
        // The same analysis answering again takes the line away.
        failing = false;
        if (c.which === 'base') {
          // The film-base info is asked again when the image is developed anew.
          await page.evaluate(() => {
            const T = window.__vantrelTest;
            const id = T.get(T.stores.activeId);
            T.stores.images.update((l) => l.map((i) => (i.id === id ? { ...i, developed: false } : i)));
          });
          await settle(page, 100);
          await page.evaluate(() => {
            const T = window.__vantrelTest;
            const id = T.get(T.stores.activeId);
            T.stores.images.update((l) => l.map((i) => (i.id === id ? { ...i, developed: true } : i)));
          });
        } else {
          await page.click(c.which === 'wb' ? '[data-action="auto-wb"]' : '[data-action="auto-exposure"]');
        }
        await page.waitForSelector(sel, { state: 'detached', timeout: 30000 });
        assert.deepEqual(errors, []);
      });
    }
  });

  it('Neutral-grey picker: the ring grows by 1.12 a wheel notch and follows a pinch within its bounds', async (t) => {
    const { page } = await open(t, { count: 1 });
    await settle(page, 300);
    await page.click('[data-action="gray-pick"]');
    const box = await page.locator('.viewport').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForSelector('.viewport .ring');
    const ring = () => page.$eval('.viewport .ring', (e) => parseFloat(e.style.width));
    const start = await ring();
    await page.mouse.wheel(0, -100);
    await page.waitForFunction((w) => parseFloat(document.querySelector('.viewport .ring').style.width) !== w, start);
    assert.ok(Math.abs((await ring()) - start * 1.12) < 0.01, `${start} -> ${await ring()}`);
    const pinch = (type, scale) =>
      page.$eval(
        '.viewport',
        (el, [type, scale]) => {
          const e = new Event(type, { bubbles: true, cancelable: true });
          e.scale = scale;
          return el.dispatchEvent(e);
        },
        [type, scale]
      );
    const before = await ring();
    assert.equal(await pinch('gesturestart', 1), false, 'the page does not zoom');
    assert.equal(await pinch('gesturechange', 1.5), false);
    assert.ok(Math.abs((await ring()) - before * 1.5) < 0.01, `${before} -> ${await ring()}`);
    // Scaled from the start of the gesture, not step by step; never below 12 px.
    await pinch('gesturechange', 0.01);
    assert.equal(await ring(), 12);
    const canvas = await page.locator('.viewport canvas').first().boundingBox();
    await pinch('gesturechange', 1000);
    assert.ok((await ring()) <= Math.max(40, 0.4 * Math.min(canvas.width, canvas.height)) + 0.5, String(await ring()));
  });

  it('Curves: add a point, remove one by dragging it out, reset all four, cycle the histogram', async (t) => {
    const { page } = await open(t, { count: 1, prefs: { develop_edit_page: 'curves' } });
    await page.waitForSelector('[data-panel="curves"] svg');
    await settle(page, 600);
    const sel = '[data-panel="curves"] svg.editor';
    const box = await page.locator(sel).boundingBox();
    // Empty space above the diagonal at x = 0.5.
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.3);
    let curve = (await params(page)).tc_curve;
    assert.equal(curve.length, 3);
    assert.ok(Math.abs(curve[1][0] - 0.5) < 0.01 && Math.abs(curve[1][1] - 0.7) < 0.01, JSON.stringify(curve));
    assert.equal(await page.$$eval(`${sel} circle[aria-label="curve point"]`, (e) => e.length), 3);
    assert.deepEqual((await lastSaved(page)).tc_curve, curve);
    // Released 20 px below the editor, the middle point goes.
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.3);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height + 20, { steps: 8 });
    await page.mouse.up();
    curve = (await params(page)).tc_curve;
    assert.equal(curve.length, 2);
    // An end point never goes.
    await page.mouse.move(box.x + 2, box.y + box.height - 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 2, box.y + box.height + 30, { steps: 8 });
    await page.mouse.up();
    assert.equal((await params(page)).tc_curve.length, 2);

    // Reset restores every channel and the regions.
    await page.click('[aria-label="Red curve"]');
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.2);
    await page.evaluate(() => window.__vantrelTest.stores.params.update((r) => ({ ...r, tc_darks: 30 })));
    assert.equal((await params(page)).tc_red.length, 3);
    await page.click('[data-action="curves-reset"]');
    const p = await params(page);
    for (const k of ['tc_curve', 'tc_red', 'tc_green', 'tc_blue']) assert.deepEqual(p[k], [[0, 0], [1, 1]], k);
    for (const k of ['tc_highlights', 'tc_lights', 'tc_darks', 'tc_shadows']) assert.equal(p[k], 0, k);

    const modes = [];
    for (let i = 0; i < 4; i++) {
      modes.push(await text(page, '[data-action="hist-mode"]'));
      await page.click('[data-action="hist-mode"]');
    }
    assert.deepEqual(modes, ['Histogram: Live', 'Histogram: Frozen', 'Histogram: Off', 'Histogram: Live']);
  });

  it('Colour: the midtones rim, point colours up to eight, resets that spare the other tab', async (t) => {
    const { page } = await open(t, { count: 1, prefs: { develop_edit_page: 'color' } });
    await page.waitForSelector('[data-panel="color-grading"]');
    await settle(page, 600);
    const disc = page.locator('[data-wheel="Midtones"] .disc');
    const box = await disc.boundingBox();
    // Pressed at the top of the rim and dragged beyond it: still on the rim.
    await page.mouse.move(box.x + box.width / 2, box.y + 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y - 30, { steps: 4 });
    await page.mouse.up();
    let p = await params(page);
    assert.ok(Math.abs(p.cg_mid_hue - 90) < 1e-9, String(p.cg_mid_hue));
    assert.equal(p.cg_mid_sat, 100);
    const saved = await lastSaved(page);
    assert.deepEqual([saved.cg_mid_hue, saved.cg_mid_sat], [p.cg_mid_hue, 100]);

    await page.evaluate(() => window.__vantrelTest.stores.params.update((r) => ({ ...r, cm_red_hue: 20 })));
    await page.click('[data-panel="color-mixer"] [role="tab"]:nth-child(2)');
    assert.equal(await text(page, '[data-panel="color-mixer"] .hint'), 'Use the Point Color dropper to add samples.');
    const samples = Array.from({ length: 9 }, (_, i) => ({ hue: i * 30, sat: 0.5, lum: 0.5, hue_shift: 0, sat_shift: 0, lum_shift: 0, variance: 0, range: 50 }));
    await page.evaluate((s) => window.__vantrelTest.stores.params.update((r) => ({ ...r, pc_samples: s.slice(0, 8) })), samples);
    assert.equal(await page.$$eval('[data-panel="color-mixer"] .swatch', (e) => e.length), 8);
    // The ninth dropper pick is ignored; the pick switches the dropper off.
    await page.click('[data-action="pc-pick"]');
    assert.equal(await page.$eval('[data-action="pc-pick"]', (e) => e.getAttribute('aria-pressed')), 'true');
    const vp = await page.locator('.viewport-host').boundingBox();
    await page.mouse.click(vp.x + vp.width / 2, vp.y + vp.height / 2);
    await page.waitForFunction(() => document.querySelector('[data-action="pc-pick"]').getAttribute('aria-pressed') === 'false');
    assert.equal((await params(page)).pc_samples.length, 8);
    // Point Color's Reset empties the samples and keeps the mixer.
    await page.click('[data-action="mixer-reset"]');
    p = await params(page);
    assert.deepEqual(p.pc_samples, []);
    assert.equal(p.cm_red_hue, 20);
    // Removing the only sample shows the hint again.
    await page.evaluate((s) => window.__vantrelTest.stores.params.update((r) => ({ ...r, pc_samples: [s] })), samples[0]);
    await page.click('[data-panel="color-mixer"] .remove');
    assert.equal(await text(page, '[data-panel="color-mixer"] .hint'), 'Use the Point Color dropper to add samples.');
    await page.evaluate((s) => window.__vantrelTest.stores.params.update((r) => ({ ...r, pc_samples: [s] })), samples[0]);
    await page.click('[data-panel="color-mixer"] [role="tab"]:nth-child(1)');
    await page.click('[data-action="mixer-reset"]');
    p = await params(page);
    assert.equal(p.cm_red_hue, 0);
    assert.equal(p.pc_samples.length, 1);
  });

  it('Crop: presets keep the centre, Enter saves, straighten stops at 45°, turns restore, Custom on a free handle', async (t) => {
    const { page, ids } = await open(t, { count: 1 });
    await settle(page, 600);
    await page.click('[data-tool="crop"]');
    await page.waitForSelector('[data-crop-frame]');
    await page.selectOption('[data-panel="crop"] select', '6:7');
    assert.equal(
      await page.$eval('[data-panel="crop"] select', (e) => e.selectedOptions[0].textContent),
      '6 × 7  (7:6)'
    );
    const frame = await page.locator('[data-crop-frame]').boundingBox();
    const view = await page.locator('[data-view="crop"] img.picture').boundingBox();
    assert.ok(Math.abs(frame.x + frame.width / 2 - (view.x + view.width / 2)) < 1.5);
    assert.ok(Math.abs(frame.width / frame.height - 7 / 6) < 0.02, `${frame.width / frame.height}`);

    // A drag outside the frame straightens, and stops at 45°.
    await page.mouse.move(view.x + view.width / 2 + 10, view.y - 30);
    await page.mouse.down();
    await page.mouse.move(view.x + view.width + 40, view.y + view.height / 2, { steps: 12 });
    await page.mouse.move(view.x + view.width / 2, view.y + view.height + 40, { steps: 12 });
    await page.mouse.up();
    assert.equal(await text(page, '[data-readout="angle"]'), '45.0°');
    await page.dblclick('[data-panel="crop"] input[type="range"]');
    assert.equal(await text(page, '[data-readout="angle"]'), '0.0°');

    // Four rotate-rights restore the rect.
    const rectOf = () => page.evaluate(() => JSON.stringify(document.querySelector('[data-crop-frame]').getAttribute('style')));
    const start = await page.locator('[data-crop-frame]').boundingBox();
    for (let i = 0; i < 4; i++) await page.click('[data-action="rotate-right"]');
    await page.waitForTimeout(400);
    const end = await page.locator('[data-crop-frame]').boundingBox();
    for (const k of ['x', 'y', 'width', 'height']) assert.ok(Math.abs(start[k] - end[k]) < 0.5, `${k}: ${await rectOf()}`);

    // Exposure re-renders the crop view, a curve does not.
    await settle(page);
    const renders = async () => (await sent(page, 'render_view')).filter((c) => c.args.view.raw === false).length;
    const r0 = await renders();
    await page.evaluate(() =>
      window.__vantrelTest.stores.params.update((r) => ({ ...r, tc_curve: [[0, 0], [0.5, 0.6], [1, 1]] }))
    );
    await settle(page);
    assert.equal(await renders(), r0);
    await page.evaluate(() => window.__vantrelTest.stores.params.update((r) => ({ ...r, exposure: 0.5 })));
    await settle(page);
    assert.equal(await renders(), r0 + 1);

    // The east handle without Shift selects Custom.
    const f = await page.locator('[data-crop-frame]').boundingBox();
    await page.mouse.move(f.x + f.width, f.y + f.height / 2);
    await page.mouse.down();
    await page.mouse.move(f.x + f.width - 40, f.y + f.height / 2, { steps: 6 });
    await page.mouse.up();
    assert.equal(await page.$eval('[data-panel="crop"] select', (e) => e.value), 'custom');
    const after = await page.locator('[data-crop-frame]').boundingBox();
    assert.ok(Math.abs(after.height - f.height) < 0.5 && after.width < f.width - 30);

    // Enter saves the crop and returns to Edit.
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-pane="edit"]');
    await settle(page, 700);
    const saves = (await sent(page, 'save_crop')).filter((c) => c.args.id === ids[0]);
    assert.ok(saves.length >= 1);
    const stored = JSON.parse(saves.at(-1).args.cropJson);
    assert.equal(stored.aspect, 'custom');
    await page.screenshot({ path: join(outDir, 'develop-crop.png') });
  });

  it('Crop: a quarter turn ends on the turned picture alone, on the view\'s own ground', async (t) => {
    const { page } = await open(t, { count: 1 });
    await settle(page, 600);
    await page.click('[data-tool="crop"]');
    await page.waitForSelector('[data-crop-frame]');
    await page.waitForFunction(() => document.querySelector('[data-view="crop"] img.picture')?.complete);
    const unturned = await page.locator('[data-view="crop"] img.picture').boundingBox();
    await page.click('[data-action="rotate-right"]');
    await page.waitForFunction(() => {
      const shown = [...document.querySelectorAll('[data-view="crop"] img')].filter((i) => getComputedStyle(i).visibility === 'visible');
      return shown.length === 1 && shown[0].complete && shown[0].naturalHeight > shown[0].naturalWidth;
    }, null, { timeout: 10000 });
    const turned = await page.locator('[data-view="crop"] img.picture').boundingBox();
    assert.ok(turned.x > unturned.x + 20, 'the turned picture is narrower than the unturned one');
    // Where only the unturned picture lay: the crop view's ground, nothing of
    // what the screen draws beneath the view.
    const ground = await page.$eval('[data-view="crop"]', (e) => getComputedStyle(e).backgroundColor.match(/\d+/g).slice(0, 3).map(Number));
    const clip = { x: Math.ceil(unturned.x) + 2, y: Math.round(turned.y + turned.height / 2) - 20, width: Math.floor(turned.x - unturned.x) - 6, height: 40 };
    const strip = readPng(await page.screenshot({ clip }), true);
    let off = 0;
    for (let i = 0; i < strip.w * strip.h; i++) {
      for (let c = 0; c < 3; c++) off = Math.max(off, Math.abs(strip.data[i * strip.ch + c] - ground[c]));
    }
    assert.ok(off <= 3, `the strip beside the turned picture is the ground colour ${ground} (largest difference ${off})`);
  });

  it('Crop: leaving by the tool bar saves as Enter does; Escape restores and stays; switching images stores each crop under its own image', async (t) => {
    const { page, ids } = await open(t, { count: 2 });
    await settle(page, 600);
    const cropOf = (id) => page.evaluate((i) => window.__vantrelTest.get(window.__vantrelTest.stores.cropById)[i] ?? null, id);
    await page.click('[data-tool="crop"]');
    await page.waitForSelector('[data-crop-frame]');
    await page.selectOption('[data-panel="crop"] select', '6:6');
    await page.click('[data-tool="edit"]');
    const a = await cropOf(ids[0]);
    assert.equal(a.aspect, '6:6');
    const steps = await historyLength(page);
    assert.ok(steps >= 1);

    // Escape brings the stored crop back and the tool stays open.
    await page.click('[data-tool="crop"]');
    await page.waitForSelector('[data-crop-frame]');
    await page.selectOption('[data-panel="crop"] select', '16:9');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('[data-panel="crop"] select', (e) => e.value), '6:6');
    assert.ok(await page.$('[data-pane="crop"]'));

    // Crop A, step to B with the tool open and back: A's crop stays A's, with A's step.
    await page.selectOption('[data-panel="crop"] select', '4:5');
    await page.click('[data-action="rotate-right"]');
    const before = await historyLength(page);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((id) => window.__vantrelTest.get(window.__vantrelTest.stores.activeId) === id, ids[1]);
    const storedA = await cropOf(ids[0]);
    assert.equal(storedA.aspect, '4:5');
    assert.equal(storedA.rot90, 1);
    assert.equal(await cropOf(ids[1]), null, "A's crop never lands on B");
    const hA = await page.evaluate((id) => window.__vantrelTest.history.historyOf(id).past.length, ids[0]);
    assert.equal(hA, before + 1);
    assert.equal(await page.$eval('[data-panel="crop"] select', (e) => e.value), 'original');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction((id) => window.__vantrelTest.get(window.__vantrelTest.stores.activeId) === id, ids[0]);
    assert.equal(await page.$eval('[data-panel="crop"] select', (e) => e.value), '4:5');
    assert.equal(await cropOf(ids[1]), null, 'B had no changes and keeps no crop');
    await settle(page, 700);
    const saved = (await sent(page, 'save_crop')).map((c) => c.args.id);
    assert.ok(!saved.includes(ids[1]));
  });

  it('Film base: the picker shows the raw negative and samples a square of 0.004 of the width', async (t) => {
    const { page, ids } = await open(t, { count: 1 });
    await settle(page, 600);
    await page.click('[data-action="base-pick"]');
    await page.waitForSelector('[data-view="base-picker"] img.negative');
    const raw = (await sent(page, 'render_view')).filter((c) => c.args.view.raw === true);
    assert.equal(raw.length, 1);
    assert.deepEqual([raw[0].args.view.out_w, raw[0].args.view.out_h], [300, 200]);
    const img = await page.locator('[data-view="base-picker"] img.negative').boundingBox();
    await page.mouse.click(img.x + img.width / 2, img.y + img.height / 2);
    await page.waitForSelector('[data-view="base-picker"]', { state: 'detached' });
    const sample = (await sent(page, 'sample_base_at'))[0];
    assert.equal(sample.args.id, ids[0]);
    const [x, y, w, h] = sample.args.rect;
    assert.ok(Math.abs(w - 0.004) < 1e-9 && Math.abs(h - 0.006) < 1e-9, JSON.stringify(sample.args.rect));
    assert.ok(Math.abs(x + w / 2 - 0.5) < 0.01 && Math.abs(y + h / 2 - 0.5) < 0.01);
    await settle(page, 700);
    const p = await params(page);
    assert.equal(p.base_override.length, 3);
    const saves = (await sent(page, 'save_edits')).map((c) => JSON.parse(c.args.paramsJson));
    assert.deepEqual(saves.at(-1).base_override, p.base_override);
  });

  it('Eraser: IR only with an infrared plane, brush size, a stroke, reset keeps IR, hiding spots bakes nothing', async (t) => {
    const { page, ids } = await open(t, { count: 2, ir: [1] });
    await settle(page, 600);
    await page.click('[data-tool="eraser"]');
    await page.waitForSelector('[data-panel="eraser"]');
    assert.ok(await page.$eval('[data-action="ir-toggle"]', (e) => e.disabled));
    assert.equal(await text(page, '[data-action="ir-toggle"] .badge'), 'soon');
    assert.equal(await page.$eval('[data-action="ir-toggle"]', (e) => e.title), 'Requires an infrared scan channel');
    assert.equal(await text(page, '[data-readout="brush"]'), '3.0%');
    // The wheel over the picture stops at 20.0% and 0.5%.
    const pic = await page.locator('.viewport-host').boundingBox();
    await page.mouse.move(pic.x + pic.width / 2, pic.y + pic.height / 2);
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, -400);
    await page.waitForFunction(() => document.querySelector('[data-readout="brush"]').textContent.trim() === '20.0%');
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => document.querySelector('[data-readout="brush"]').textContent.trim() === '0.5%');
    await page.mouse.move(pic.x + 5, pic.y + 5);

    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((id) => window.__vantrelTest.get(window.__vantrelTest.stores.activeId) === id, ids[1]);
    await settle(page, 600);
    await page.click('[data-action="ir-toggle"]');
    assert.equal(await text(page, '[data-action="ir-toggle"] .state'), 'On');
    // A stroke on the picture.
    const vp = await page.locator('.viewport-host').boundingBox();
    await page.mouse.move(vp.x + vp.width / 2, vp.y + vp.height / 2);
    await page.mouse.down();
    await page.mouse.move(vp.x + vp.width / 2 + 30, vp.y + vp.height / 2 + 10, { steps: 6 });
    await page.mouse.up();
    await settle(page, 700);
    const dust = await store(page, 'activeDust');
    assert.equal(dust.strokes.length, 1);
    assert.ok((await sent(page, 'save_dust')).some((c) => c.args.id === ids[1]));
    // The stroke's heal spot is marked on the picture.
    assert.equal(await page.$$eval('.viewport .spot', (e) => e.length), 1);
    await page.click('[data-action="eraser-reset"]');
    const reset = await store(page, 'activeDust');
    assert.equal(reset.strokes.length, 0);
    assert.equal(reset.irRemoval.enabled, true);
    await settle(page, 600);
    const bakes = (await sent(page, 'working_baked_pixels')).length;
    await page.click('[data-panel="eraser"] input[type="checkbox"]');
    await settle(page, 600);
    assert.equal((await store(page, 'activeDust')).showSpots, false);
    assert.equal((await sent(page, 'working_baked_pixels')).length, bakes);
  });

  it('One photo: arrows, chords, flips from the context menu, the thumbnail refresh, reveal and the edit page', async (t) => {
    const { page, ids, ok } = await open(t, { count: 3, prefs: { develop_edit_page: 'basic' } });
    await settle(page, 600);
    assert.equal(await page.$eval('[data-page="basic"]', (e) => e.getAttribute('aria-selected')), 'true');
    // Arrows walk the filmstrip and stop at its ends.
    const activeNow = () => store(page, 'activeId');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await activeNow(), ids[0]);
    for (const want of [ids[1], ids[2], ids[2]]) {
      await page.keyboard.press('ArrowRight');
      assert.equal(await activeNow(), want);
    }
    await page.keyboard.press('ArrowUp');
    assert.equal(await activeNow(), ids[0]);
    await settle(page, 600);

    // Holding "1": ArrowRight lowers the mired value by 3 (Shift 0.3), never past 25000 K.
    await page.evaluate(() => window.__vantrelTest.stores.params.update((r) => ({ ...r, temp: 5000, wb_manual: false })));
    await page.keyboard.down('1');
    await page.keyboard.press('ArrowRight');
    let p = await params(page);
    assert.ok(Math.abs(p.temp - 1e6 / 197) < 1e-6, String(p.temp));
    assert.equal(p.wb_manual, true);
    await page.keyboard.down('Shift');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.up('Shift');
    p = await params(page);
    assert.ok(Math.abs(p.temp - 1e6 / 196.7) < 1e-6, String(p.temp));
    await page.evaluate(() => window.__vantrelTest.stores.params.update((r) => ({ ...r, temp: 24900 })));
    await page.keyboard.press('ArrowRight');
    await page.keyboard.up('1');
    assert.equal((await params(page)).temp, 25000);
    assert.equal(await activeNow(), ids[0], 'a chord nudge does not navigate');

    // 400 ms after an edit: "thumbnail", then "save_thumbnail".
    await settle(page, 800);
    const t0 = (await log(page)).length;
    await page.evaluate(() => window.__vantrelTest.stores.params.update((r) => ({ ...r, contrast: 12 })));
    await page.waitForTimeout(250);
    assert.equal((await log(page)).slice(t0).filter((c) => c.name === 'thumbnail').length, 0);
    await settle(page, 500);
    const after = (await log(page)).slice(t0).map((c) => c.name).filter((n) => n === 'thumbnail' || n === 'save_thumbnail');
    assert.deepEqual(after, ['thumbnail', 'save_thumbnail']);

    // "Flip horizontal" from the filmstrip's menu on an angle of 3.5.
    await ok('save_crop', { id: ids[0], cropJson: '{}' });
    await page.evaluate((id) => {
      const T = window.__vantrelTest;
      T.stores.cropById.update((m) => ({
        ...m,
        [id]: { rect: { x: 0.1, y: 0.2, w: 0.5, h: 0.6 }, aspect: 'custom', orientation: 'landscape', rot90: 0, flipH: false, flipV: false, angle: 3.5 }
      }));
    }, ids[0]);
    await page.click(`[data-image-id="${ids[0]}"]`, { button: 'right' });
    await page.waitForSelector('[data-menu="image"]');
    const items = await page.$$eval('[data-menu="image"] button', (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(items, ['Flip horizontal', 'Flip vertical', 'Open in folder', 'Delete…']);
    await page.click('[data-menu="image"] button:has-text("Flip horizontal")');
    const crop = (await store(page, 'cropById'))[ids[0]];
    assert.equal(crop.angle, -3.5);
    assert.equal(crop.flipH, true);
    assert.ok(Math.abs(crop.rect.x - 0.4) < 1e-9);

    // "Open in folder" asks the shell to reveal the file.
    const revealed = [];
    await page.route('**/__platform/reveal', async (route) => {
      revealed.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    await page.click('.viewport-host', { button: 'right', position: { x: 100, y: 100 } });
    await page.waitForSelector('[data-menu="viewer"]');
    assert.deepEqual(
      await page.$$eval('[data-menu="viewer"] button', (els) => els.map((e) => e.textContent.trim())),
      ['Flip horizontal', 'Flip vertical', 'Open in folder', 'Delete image…']
    );
    await page.click('[data-menu="viewer"] button:has-text("Open in folder")');
    await page.waitForTimeout(200);
    assert.equal(revealed.length, 1);
    assert.match(revealed[0].path, /frame1\.tif$/);

    // The edit page comes back from the preference.
    await page.click('[data-page="curves"]');
    await settle(page, 700);
    const prefs = (await sent(page, 'save_pref')).filter((c) => c.args.key === 'develop_edit_page');
    assert.equal(prefs.at(-1).args.value, 'curves');
  });
});
