// The RGB histogram of a preview picture: counts per channel, a Gaussian
// smoothing and the points of one polyline. The curves panel draws its
// backdrop with the same functions.

export const HIST_W = 256;
export const HIST_H = 76;

export function channelHistogram(rgba: ArrayLike<number>): { r: Uint32Array; g: Uint32Array; b: Uint32Array } {
  const r = new Uint32Array(256);
  const g = new Uint32Array(256);
  const b = new Uint32Array(256);
  for (let i = 0; i + 2 < rgba.length; i += 4) {
    r[rgba[i]]++;
    g[rgba[i + 1]]++;
    b[rgba[i + 2]]++;
  }
  return { r, g, b };
}

export function smoothHistogram(counts: ArrayLike<number>, radius = 3): Float64Array {
  const sigma = radius / 2 + 0.5;
  const w: number[] = [];
  let sum = 0;
  for (let k = -radius; k <= radius; k++) {
    const v = Math.exp(-(k * k) / (2 * sigma * sigma));
    w.push(v);
    sum += v;
  }
  const n = counts.length;
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    let acc = 0;
    for (let k = -radius; k <= radius; k++) acc += w[k + radius] * counts[Math.min(n - 1, Math.max(0, i + k))];
    out[i] = acc / sum;
  }
  return out;
}

export function histogramPoints(counts: ArrayLike<number>, width = HIST_W, height = HIST_H, radius = 7): string {
  const s = smoothHistogram(counts, radius);
  let m = 1;
  for (const v of s) if (v > m) m = v;
  const pts: string[] = [];
  for (let i = 0; i < s.length; i++) {
    const x = (i / 255) * width;
    const y = height - (s[i] / m) * height;
    pts.push(`${x.toFixed(1)},${y.toFixed(1)}`);
  }
  return pts.join(' ');
}
