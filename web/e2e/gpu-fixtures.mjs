// Negatives for the GPU preview tests: a smooth one (no hard edges, so that
// the JPEG of a native render stays within about 1/255 of its pixels) and one
// with patches that the finished picture blows out and crushes.
import { writeFileSync } from 'node:fs';
import { tiff16 } from './fixtures.mjs';

const BASE = [0.82, 0.52, 0.28];

function densityPixels(w, h, density, bands = true) {
  const px = new Float32Array(w * h * 3);
  const band = bands ? Math.floor(h / 10) : 0;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = (y * w + x) * 3;
      const d = y < band || y >= h - band ? [0.02, 0.02, 0.02] : density(x / w, (y - band) / (h - 2 * band));
      for (let c = 0; c < 3; c++) px[o + c] = BASE[c] * Math.pow(10, -Math.min(2.6, Math.max(0, d[c])));
    }
  }
  return px;
}

/**
 * A smooth colour negative: slow gradients of density, and a hue that turns
 * across the frame at a constant strength, so that no part of it is nearly
 * grey (where the hue of a pixel, and every hue-keyed tool, is unsettled).
 */
export function writeSmoothNegative(path, { w = 240, h = 160, bands = true } = {}) {
  const smooth = (u, v) => {
    const scene = 0.35 + 1.2 * (1 - v) * (0.6 + 0.4 * Math.sin(3.1 * u + 0.4));
    const theta = 2 * Math.PI * (0.7 * u + 0.25 * v);
    const a = 0.15;
    return [0, 1, 2].map((c) => scene + a * Math.cos(theta + (c * 2 * Math.PI) / 3));
  };
  writeFileSync(path, tiff16(w, h, densityPixels(w, h, smooth, bands)));
  return path;
}

/** A negative with a very dense patch (blown when finished) and a clear one (crushed). */
export function writeClipNegative(path, { w = 240, h = 160 } = {}) {
  const scene = (u, v) => {
    if (u > 0.1 && u < 0.3 && v > 0.2 && v < 0.6) return [2.6, 2.6, 2.6];
    if (u > 0.7 && u < 0.9 && v > 0.2 && v < 0.6) return [0.0, 0.0, 0.0];
    const s = 0.5 + 0.6 * u;
    return [s, s, s];
  };
  writeFileSync(path, tiff16(w, h, densityPixels(w, h, scene)));
  return path;
}
