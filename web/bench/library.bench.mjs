// The page's library actions timed in Debian's Chromium against
// `vantrel --serve`, each beside its target. Figures are reported, never
// asserted: they depend on the machine's load.
//
//   VANTREL_EXE  the vantrel executable
//
// - the import path lists on 10,000 paths (target 15 ms each);
// - commitEdit and undoEdit on a record with 8 point colours and four
//   16-point curves (target 0.2 ms each);
// - importing 200 negatives with importPaths against a bare client making
//   the same "import_image" calls 4 at a time, and regenerating 30 stale
//   thumbnails with regenerateStale against a bare client making the same
//   calls 3 at a time, in the same run (target ratio 1.15);
// - the develop-progress scrim drawn after the "One photo" tab click
//   (target 50 ms).
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { browserOptions } from '../e2e/browser.mjs';
import { startBridge } from '../e2e/bridge.mjs';
import { writeNegative } from '../e2e/fixtures.mjs';

const exe = process.env.VANTREL_EXE;
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');

const rows = [];
const report = (name, value, unit, target) => {
  rows.push({ name, value, unit, target });
  console.log(`${name.padEnd(46)} ${value.toFixed(3).padStart(10)} ${unit.padEnd(3)} (target ${target})`);
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch(browserOptions());
let bridge;
try {
  bridge = await startBridge(exe);
  const ok = async (name, args) => {
    const r = await bridge.command(name, args);
    if (r.status !== 200) throw new Error(`${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const root = join(bridge.dataDir, '..', 'bench');
  mkdirSync(root, { recursive: true });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await page.goto(bridge.pageUrl);
  await page.waitForFunction(() => window.__vantrelTest !== undefined);
  await page.waitForTimeout(300);

  // --- pure functions ------------------------------------------------------------
  const pure = await page.evaluate(() => {
    const { paths, actions } = window.__vantrelTest;
    const list = [];
    for (let i = 0; i < 10000; i++) {
      const dir = `/Volumes/Film/roll${Math.floor(i / 100)}`;
      const ext = ['dng', 'JPG', 'tif', 'png', 'txt'][i % 5];
      list.push(`${dir}/IMG_${Math.floor(i / 2)}.${ext}`);
    }
    const halves = [list.slice(0, 6000), list.slice(4000)];
    const time = (fn) => {
      const runs = [];
      for (let k = 0; k < 15; k++) {
        const t0 = performance.now();
        fn();
        runs.push(performance.now() - t0);
      }
      return runs.sort((a, b) => a - b)[7];
    };
    void actions;
    return {
      merge: time(() => paths.mergeListings(halves)),
      filter: time(() => paths.filterImportable(list)),
      drop: time(() => paths.dropPreviewJpgs(list))
    };
  });
  report('mergeListings, 10,000 paths', pure.merge, 'ms', '15 ms');
  report('filterImportable, 10,000 paths', pure.filter, 'ms', '15 ms');
  report('dropPreviewJpgs, 10,000 paths', pure.drop, 'ms', '15 ms');

  const hist = await page.evaluate(() => {
    const { stores, history, ops } = window.__vantrelTest;
    ops.setActive('bench-image');
    const curve = Array.from({ length: 16 }, (_, i) => [i / 15, Math.min(1, (i / 15) ** 0.9)]);
    const samples = Array.from({ length: 8 }, (_, i) => ({ x: i / 8, y: 0.5, hue: i * 10, sat: 5, lum: -3, range: 30 }));
    stores.params.update((r) => ({ ...r, tc_curve: curve, tc_red: curve, tc_green: curve, tc_blue: curve, pc_samples: samples }));
    history.ensureHistory();
    // The clock is coarse in the browser: whole runs are timed and divided.
    const rounds = [];
    for (let r = 0; r < 9; r++) {
      let commit = 0;
      for (let i = 1; i <= 50; i++) {
        stores.params.update((rec) => ({ ...rec, exposure: (r * 50 + i) / 1000 }));
        const t0 = performance.now();
        history.commitEdit();
        commit += performance.now() - t0;
      }
      const t0 = performance.now();
      for (let i = 0; i < 50; i++) history.undoEdit();
      const undo = (performance.now() - t0) / 50;
      for (let i = 0; i < 50; i++) history.redoEdit();
      rounds.push({ commit: commit / 50, undo });
    }
    const mid = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    ops.setActive(null);
    return { commit: mid(rounds.map((x) => x.commit)), undo: mid(rounds.map((x) => x.undo)) };
  });
  report('commitEdit, 8 point colours, four 16-point curves', hist.commit, 'ms', '0.2 ms');
  report('undoEdit, same record', hist.undo, 'ms', '0.2 ms');

  // --- importing 200 negatives -------------------------------------------------------
  const source = writeNegative(join(root, 'source.tif'), { w: 240, h: 160 });
  const batch = (name) => {
    const dir = join(root, name);
    mkdirSync(dir, { recursive: true });
    return Array.from({ length: 200 }, (_, i) => {
      const p = join(dir, `f${i}.tif`);
      copyFileSync(source, p);
      return p;
    });
  };
  const ratios = [];
  for (let round = 0; round < 3; round++) {
    const pageFiles = batch(`page${round}`);
    const bareFiles = batch(`bare${round}`);
    // The catalog grows with every batch: the side that goes first alternates.
    const t = await page.evaluate(
      async ([pf, bf, bareFirst]) => {
        const { actions, client } = window.__vantrelTest;
        // The same calls as the page: each import, and the crop save of an
        // answer with an automatic frame crop (the page saves it, debounced).
        const bare = async (list) => {
          let next = 0;
          const worker = async () => {
            while (next < list.length) {
              const e = await client.importImage(list[next++]).catch(() => null);
              const a = e?.auto_crop;
              if (a) {
                const crop = { rect: a, aspect: 'original', orientation: 'landscape', rot90: 0, flipH: false, flipV: false, angle: 0 };
                void client.saveCrop(e.id, JSON.stringify(crop)).catch(() => null);
              }
            }
          };
          await Promise.all([worker(), worker(), worker(), worker()]);
        };
        const timed = async (fn) => {
          const t0 = performance.now();
          await fn();
          return performance.now() - t0;
        };
        let bareMs = 0;
        if (bareFirst) bareMs = await timed(() => bare(bf));
        const pageMs = await timed(() => actions.importPaths(pf));
        if (!bareFirst) bareMs = await timed(() => bare(bf));
        return { pageMs, bareMs };
      },
      [pageFiles, bareFiles, round % 2 === 0]
    );
    ratios.push(t.pageMs / t.bareMs);
  }
  report('importPaths 200 / bare client 4 at a time', median(ratios), 'x', '1.15');

  // --- regenerating 30 stale thumbnails ------------------------------------------------
  const regen = [];
  for (let round = 0; round < 4; round++) {
    const sides = [[], []];
    for (let i = 0; i < 60; i++) {
      const p = join(root, `stale${round}_${i}.tif`);
      copyFileSync(source, p);
      const id = (await ok('import_image', { path: p })).id;
      await ok('develop_image', { id });
      sides[i % 2].push(id);
    }
    // The side that goes first alternates.
    const t = await page.evaluate(async ([pageIds, bareIds, bareFirst]) => {
      const { actions, client, stores, get } = window.__vantrelTest;
      const entries = await Promise.all(pageIds.map((id) => client.ensureDeveloped(id)));
      stores.images.update((all) => [
        ...all.filter((i) => !pageIds.includes(i.id)),
        ...entries.map((e) => ({ ...e, thumb_stale: true }))
      ]);
      const view = { image_crop: null, rot90: 0, flip_h: false, flip_v: false, angle: 0, edge: 320 };
      const defaults = get(stores.params);
      const bare = async () => {
        let next = 0;
        const worker = async () => {
          while (next < bareIds.length) {
            const id = bareIds[next++];
            await client.ensureDeveloped(id);
            const wb = await client.asShotWb(id, defaults, null, {});
            const rec = { ...defaults, temp: wb.temp, tint: wb.tint, wb_baseline: [1, 1, 1] };
            const pz = await client.perZoneWb(id, rec, null, {});
            const url = await client.thumbnail(id, { ...rec, pz_sh: pz.sh, pz_mid: pz.mid, pz_hi: pz.hi }, view);
            await client.saveThumbnail(id, url);
          }
        };
        await Promise.all([worker(), worker(), worker()]);
      };
      const timed = async (fn) => {
        const t0 = performance.now();
        await fn();
        return performance.now() - t0;
      };
      let bareMs = 0;
      if (bareFirst) bareMs = await timed(bare);
      const pageMs = await timed(() => actions.regenerateStale());
      if (!bareFirst) bareMs = await timed(bare);
      return { pageMs, bareMs };
    }, [sides[0], sides[1], round % 2 === 0]);
    regen.push(t.pageMs / t.bareMs);
  }
  report('regenerateStale 30 / bare client 3 at a time', median(regen), 'x', '1.15');

  // --- the scrim after the tab click -----------------------------------------------------
  const scrim = [];
  for (let round = 0; round < 5; round++) {
    await page.reload();
    await page.waitForFunction(() => window.__vantrelTest !== undefined);
    // Two new images in a folder of their own: develop-all takes only them.
    const dir = join(root, `scrim${round}`);
    mkdirSync(dir, { recursive: true });
    await page.evaluate(async ([list, folder]) => {
      const { actions, ops } = window.__vantrelTest;
      for (const p of list) await actions.importOne(p);
      ops.selectFolder(folder);
    }, [[0, 1].map((i) => {
      const p = join(dir, `f${i}.tif`);
      copyFileSync(source, p);
      return p;
    }), dir]);
    await page.waitForTimeout(200);
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          let t0 = 0;
          const obs = new MutationObserver(() => {
            if (!document.querySelector('[data-overlay="develop-progress"]')) return;
            obs.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - t0));
          });
          obs.observe(document.body, { childList: true, subtree: true });
          t0 = performance.now();
          document.querySelector('[data-tab="develop"]').click();
        })
    );
    scrim.push(ms);
    await page.waitForSelector('[data-overlay="develop-progress"]', { state: 'detached', timeout: 60000 });
  }
  report('develop scrim drawn after the tab click', median(scrim), 'ms', '50 ms');
} finally {
  await bridge?.stop();
  await browser.close();
}
