import { describe, expect, it } from 'vitest';
import { channelHistogram, histogramPoints, smoothHistogram } from './histogram';

describe('histogram', () => {
  it('counts each pixel once per channel and ignores alpha', () => {
    const h = channelHistogram(Uint8Array.from([0, 128, 255, 7, 0, 0, 255, 255]));
    expect([h.r[0], h.g[128], h.g[0], h.b[255], h.r[7]]).toEqual([2, 1, 1, 2, 0]);
  });

  it('spreads a black picture over bins 0..7 and scales it to the full height', () => {
    const counts = new Uint32Array(256);
    counts[0] = 1000;
    const s = smoothHistogram(counts, 7);
    expect(s[7]).toBeGreaterThan(0);
    expect(s[8]).toBe(0);
    const pts = histogramPoints(counts, 256, 76).split(' ');
    expect(pts).toHaveLength(256);
    expect(pts[0]).toBe('0.0,0.0');
    expect(pts[255]).toBe('256.0,76.0');
  });

  it('keeps the total of a flat histogram at every bin', () => {
    const s = smoothHistogram(new Array(256).fill(5), 3);
    expect(Math.max(...s)).toBeCloseTo(5, 9);
    expect(Math.min(...s)).toBeCloseTo(5, 9);
  });
});
