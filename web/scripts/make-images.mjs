// Makes the page's fixed images from sources kept here: the page icon (the
// logo drawn at 256 x 256) and the two sample photos (painted landscapes).
// Run by hand after changing the logo: `node scripts/make-images.mjs`.
// Uses Debian's Chromium through playwright-core; the results are committed.
import { readFileSync, writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { browserOptions } from '../e2e/browser.mjs';

const browser = await chromium.launch(browserOptions());
try {
  const page = await browser.newPage();
  const svg = readFileSync('static/kestrova-logo.svg', 'utf8');
  await page.setContent(`<body style="margin:0;background:transparent">${svg.replace('<svg ', '<svg width="256" height="256" ')}</body>`);
  await page.setViewportSize({ width: 256, height: 256 });
  writeFileSync('static/favicon.png', await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 256, height: 256 } }));

  const paint = async (w, h, seed) =>
    page.evaluate(
      ([w, h, seed]) => {
        let s = seed;
        const rnd = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 4294967296);
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const g = c.getContext('2d');
        const sky = g.createLinearGradient(0, 0, 0, h * 0.6);
        sky.addColorStop(0, '#6f9fd8');
        sky.addColorStop(1, '#f2c89a');
        g.fillStyle = sky;
        g.fillRect(0, 0, w, h);
        g.fillStyle = '#fff1d6';
        g.beginPath();
        g.arc(w * 0.7, h * 0.3, Math.min(w, h) * 0.07, 0, Math.PI * 2);
        g.fill();
        const layers = ['#5b6f8a', '#3f5470', '#2b3c52', '#1c2838'];
        layers.forEach((col, i) => {
          g.fillStyle = col;
          g.beginPath();
          g.moveTo(0, h);
          let y = h * (0.45 + i * 0.12);
          for (let x = 0; x <= w; x += w / 24) {
            y += (rnd() - 0.5) * h * 0.05;
            g.lineTo(x, y);
          }
          g.lineTo(w, h);
          g.closePath();
          g.fill();
        });
        // Film grain.
        const img = g.getImageData(0, 0, w, h);
        for (let i = 0; i < img.data.length; i += 4) {
          const n = (rnd() - 0.5) * 18;
          img.data[i] += n;
          img.data[i + 1] += n;
          img.data[i + 2] += n;
        }
        g.putImageData(img, 0, 0);
        return c.toDataURL('image/jpeg', 0.86);
      },
      [w, h, seed]
    );
  for (const [name, w, h, seed] of [
    ['shot/1.jpg', 814, 1095, 7],
    ['shot/2.jpg', 1200, 769, 19]
  ]) {
    const url = await paint(w, h, seed);
    writeFileSync(`static/${name}`, Buffer.from(url.split(',')[1], 'base64'));
  }
} finally {
  await browser.close();
}
