// The scan screens' own share of the time, in Debian's Chromium on the page
// of `vantrel --serve`. The native answers are fixed records (a 2048 × 1365
// preview each) fed through the page's own requests, so the figures hold the
// page's work alone; each is printed beside a bare-canvas baseline of the
// same run: decoding the same preview and encoding a canvas of the same size
// with no page code around it.
//
//   VANTREL_EXE  the vantrel executable
import { chromium } from 'playwright-core';
import { browserOptions } from '../e2e/browser.mjs';
import { startBridge } from '../e2e/bridge.mjs';

const exe = process.env.VANTREL_EXE;
if (!exe) throw new Error('VANTREL_EXE must name the vantrel executable');
const ROUNDS = Number(process.env.VANTREL_BENCH_ROUNDS || 40);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};
const row = (name, xs, target, baseline) =>
  console.log(
    `${name.padEnd(44)} median ${median(xs).toFixed(1).padStart(7)} ms  p95 ${p95(xs).toFixed(1).padStart(7)} ms  ` +
      `(target ${target})  baseline ${baseline.toFixed(1)} ms`
  );

const bridge = await startBridge(exe);
const browser = await chromium.launch(browserOptions());
try {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.goto(bridge.pageUrl);
  await page.waitForSelector('[data-screen="scan"]');

  // Previews with grain, so that their JPEGs have a realistic size; each one different.
  const previews = await page.evaluate(() => {
    const out = [];
    const c = document.createElement('canvas');
    c.width = 2048;
    c.height = 1365;
    const g = c.getContext('2d', { willReadFrequently: true });
    for (let k = 0; k < 36; k++) {
      const gr = g.createLinearGradient(0, 0, 2048, 1365);
      gr.addColorStop(0, `hsl(${(k * 37) % 360} 50% 45%)`);
      gr.addColorStop(1, '#3a6cb8');
      g.fillStyle = gr;
      g.fillRect(0, 0, 2048, 1365);
      const d = g.getImageData(0, 0, 2048, 1365);
      let seed = k + 1;
      for (let i = 0; i < d.data.length; i += 4) {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        const n = (seed % 31) - 15;
        d.data[i] += n;
        d.data[i + 1] += n;
        d.data[i + 2] += n;
      }
      g.putImageData(d, 0, 0);
      out.push(c.toDataURL('image/jpeg', 0.88));
    }
    return out;
  });
  const preview = previews[0];
  const roll = '/bench/roll';
  const record = (frame, url = preview) => ({
    frame,
    roll,
    original_scan: `${roll}/Original Scans/frame-${String(frame).padStart(3, '0')}.tif`,
    photo_jpeg: `${roll}/Photos/frame-${String(frame).padStart(3, '0')}.jpg`,
    photo_tiff: `${roll}/Photos/frame-${String(frame).padStart(3, '0')}.tif`,
    width: 2048,
    height: 1365,
    preview: url,
    edits: { rot90: 0, flip_h: false, crop: null },
    auto_crop: null,
    advanced: false,
    bw: false,
    dust_spots: 0
  });
  const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  const status = { connected: true, vendor: 'Bench', model: 'Scanner', resolutions: [3600, 1800], quick_dpi: 1800, archive_dpi: 3600, message: null };
  await page.route('**/__cmd/scanner_status', (r) => r.fulfill(json(status)));
  await page.route('**/__cmd/unsaved_rolls', (r) => r.fulfill(json([])));
  await page.route('**/__cmd/working_roll_start', (r) => r.fulfill(json(roll)));
  let frames = 0;
  await page.route('**/__cmd/scanner_scan', (r) => r.fulfill(json(record(++frames))));
  // Edits stay pending: the card keeps drawing its own preview.
  await page.route('**/__cmd/scanner_edit_frame', () => {});
  const grid = Array.from({ length: 36 }, (_, i) => record(i + 1, previews[i]));
  // Every answer names its previews anew (a changed media-type parameter), so the grid decodes them cold.
  let listing = 0;
  const fresh = (u, tag) => u.replace('data:image/jpeg;base64,', `data:image/jpeg;name=${tag};base64,`);
  await page.route('**/__cmd/roll_photos', (r) => {
    listing++;
    r.fulfill(json(grid.map((g) => ({ ...g, preview: fresh(g.preview, `g${listing}`) }))));
  });
  await page.route('**/__cmd/default_rolls_dir', (r) => r.fulfill(json('/bench/Pictures/Vantrel')));
  await page.evaluate(() => localStorage.removeItem('kestrova.scan.workingRoll'));
  await page.reload();
  await page.waitForSelector('[data-action="scan"]:not([disabled])');

  // In-page helpers: when the card's picture shows a new source, drawn.
  await page.evaluate(() => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    window.__cardDrawn = async (since) => {
      for (;;) {
        const img = document.querySelector('[data-frame-card] .preview img');
        if (img && img.src !== since && img.complete && img.naturalWidth > 0) {
          await img.decode().catch(() => {});
          await frame();
          return img.src;
        }
        await new Promise((r) => setTimeout(r, 0));
      }
    };
    window.__cardSrc = () => document.querySelector('[data-frame-card] .preview img')?.src ?? '';
    // The card draws its own preview into a canvas: note when a drawing call on it ends.
    window.__drawn = 0;
    for (const name of ['drawImage', 'putImageData']) {
      const own = CanvasRenderingContext2D.prototype[name];
      CanvasRenderingContext2D.prototype[name] = function (...args) {
        const out = own.apply(this, args);
        if (this.canvas.closest?.('[data-frame-card]')) window.__drawn = performance.now();
        return out;
      };
    }
    window.__canvasDrawn = async (t0) => {
      while (window.__drawn <= t0) await new Promise((r) => setTimeout(r, 0));
      await frame();
      return performance.now() - t0;
    };
    window.__responseEnd = (name) => {
      const e = performance.getEntriesByType('resource').filter((x) => x.name.includes(`/__cmd/${name}`)).at(-1);
      return e ? e.responseEnd : NaN;
    };
    // Decoding the same previews with no page around them, all at once.
    window.__decodeAll = async (urls) => {
      const t0 = performance.now();
      await Promise.all(
        urls.map((u) => {
          const img = new Image();
          img.src = u;
          return img.decode();
        })
      );
      return performance.now() - t0;
    };
    window.__baseline = async (url, w, h) => {
      const t0 = performance.now();
      const img = new Image();
      img.src = url;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d', { willReadFrequently: true });
      g.drawImage(img, 0, 0, w, h);
      const d = g.getImageData(0, 0, w, h);
      g.putImageData(d, 0, 0);
      c.toDataURL('image/jpeg', 0.9);
      return performance.now() - t0;
    };
  });

  // "scanner_scan" answered to the frame drawn on the card.
  const scanTimes = [];
  for (let i = 0; i < 10; i++) {
    const ms = await page.evaluate(async () => {
      const before = window.__cardSrc();
      document.querySelector('[data-action="scan"]').click();
      await new Promise((r) => setTimeout(r, 0));
      // The same preview each time: wait for the new frame's card.
      const n = document.querySelectorAll('[data-tile]').length;
      while (document.querySelectorAll('[data-tile]').length === n) await new Promise((r) => setTimeout(r, 0));
      await window.__cardDrawn(before === '' ? '' : 'x');
      return performance.now() - window.__responseEnd('scanner_scan');
    });
    scanTimes.push(ms);
    await page.waitForSelector('[data-action="scan"]:not([disabled])');
  }
  const decodeBase = await page.evaluate(
    (u) => window.__decodeAll([u]),
    fresh(preview, 'a')
  );
  row('scanner_scan answer to the frame on the card', scanTimes, '≤ 100 ms', decodeBase);

  // Brightness input to the redrawn card, drawn at 1280 px.
  await page.click('[data-action="adjust"]');
  const lookTimes = [];
  for (let i = 0; i < ROUNDS; i++) {
    const ms = await page.evaluate(async (v) => {
      const input = document.querySelector('[data-look="light"]');
      const t0 = performance.now();
      input.value = String(v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return window.__canvasDrawn(t0);
    }, (i % 2 ? 1 : -1) * (10 + (i % 50)));
    lookTimes.push(ms);
  }
  const lookBase = await page.evaluate((u) => window.__baseline(u, 1280, 853), preview);
  row('card redraw after a Brightness input', lookTimes, 'median ≤ 30 ms, p95 ≤ 70 ms', lookBase);

  // A quarter turn at full preview size (the look back to zero first).
  await page.evaluate(() => document.querySelector('[data-action="look-reset"]')?.click());
  await page.waitForTimeout(100);
  // A mirror first, so that no number of turns brings the view back to the developed preview.
  await page.click('[data-action="flip"]');
  await page.waitForTimeout(100);
  const turnTimes = [];
  for (let i = 0; i < Math.min(ROUNDS, 20); i++) {
    const ms = await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('[data-action="rotate-right"]').click();
      return window.__canvasDrawn(t0);
    });
    turnTimes.push(ms);
  }
  const turnBase = await page.evaluate((u) => window.__baseline(u, 1365, 2048), preview);
  row('quarter turn at full preview size', turnTimes, 'median ≤ 70 ms', turnBase);

  // Done scanning to the drawn grid of 36 frames, from the "roll_photos" answer.
  const gridTimes = [];
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => {
      const v = window.__vantrelTest;
      if (v) v.stores.module.set('scan');
    });
    await page.waitForSelector('[data-screen="scan"] [data-action="done-scanning"]');
    // Pending edits of the card never end here (their answers are held back), so go straight to the screen.
    const ms = await page.evaluate(async () => {
      window.__vantrelTest.stores.module.set('finish');
      for (;;) {
        const imgs = [...document.querySelectorAll('[data-screen="finish"] .grid img')];
        if (imgs.length === 36 && imgs.every((im) => im.complete && im.naturalWidth > 0)) break;
        await new Promise((r) => setTimeout(r, 0));
      }
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - window.__responseEnd('roll_photos');
    });
    gridTimes.push(ms);
  }
  // The same 36 previews decoded with no page around them, all at once: the page's share is what the grid takes beyond that.
  const gridBase = [];
  for (let i = 0; i < gridTimes.length; i++) {
    gridBase.push(await page.evaluate((urls) => window.__decodeAll(urls), previews.map((u) => fresh(u, `b${i}`))));
  }
  row('drawn grid of 36 frames after "roll_photos"', gridTimes, 'page share ≤ 250 ms', median(gridBase));
  const share = gridTimes.map((t, i) => t - gridBase[i]);
  row('  page share of it (less the bare decode)', share, '≤ 250 ms', 0);
} finally {
  await browser.close();
  await bridge.stop();
}
