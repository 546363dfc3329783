import { describe, expect, it } from 'vitest';
import { canvasPixel, deepWindow, fitZoom, hiresWanted, limitBacking, regionMedian, wheelZoom, zoomLabel } from './view';

describe('viewport maths', () => {
  it('fits with a 60 px margin and keeps the wheel within fit..max(2, fit)', () => {
    expect(fitZoom(1120, 720, 1000, 600)).toBe(1);
    expect(fitZoom(0, 720, 1000, 600)).toBe(0);
    expect(wheelZoom(1, 0.5, -100000)).toBe(2);
    expect(wheelZoom(1, 0.5, 100000)).toBe(0.5);
    expect(wheelZoom(3, 3, -100)).toBe(3); // a fit above 200 % is the limit
  });

  it('labels the fit and other zooms', () => {
    expect(zoomLabel(0.5, 0.5 + 1e-7)).toEqual({ fit: true });
    expect(zoomLabel(1, 0.5)).toEqual({ fit: false, percent: 100 });
  });

  it('keeps the canvas within 4096 px on its long edge', () => {
    expect(limitBacking(8000, 2000)).toEqual([4096, 1024]);
    const w = deepWindow(3000, 2000, 6000, 4000, 2, 3000, 2000, 2);
    expect(Math.max(w.outW, w.outH)).toBe(4096);
    expect(w.off).toEqual([0.375, 0.375]);
    expect(w.scale).toEqual([0.25, 0.25]);
  });

  it('covers only the visible part of the image', () => {
    const w = deepWindow(1000, 800, 4000, 3000, 1, 0, 0, 1);
    expect([w.ox, w.oy, w.vw, w.vh]).toEqual([0, 0, 1000, 800]);
    expect([w.left, w.top]).toEqual([500, 400]);
  });

  it('maps the pointer to a canvas pixel counted from the bottom', () => {
    expect(canvasPixel(0, 0, 100, 50, 200, 100)).toEqual([0, 99]);
    expect(canvasPixel(100, 50, 100, 50, 200, 100)).toEqual([199, 0]);
    expect(canvasPixel(-1, 0, 100, 50, 200, 100)).toBeNull();
  });

  it('wants a sharper source above 2560 device pixels and gives it up below 2304', () => {
    expect(hiresWanted(false, 1, 2000, 1000, 2)).toBe(false);
    expect(hiresWanted(false, 0.5, 6000, 4000, 1)).toBe(true);
    expect(hiresWanted(true, 0.4, 6000, 4000, 1)).toBe(true);
    expect(hiresWanted(false, 0.4, 6000, 4000, 1)).toBe(false);
    expect(hiresWanted(true, 0.38, 6000, 4000, 1)).toBe(false);
  });

  it('takes the lower median of each channel', () => {
    const d = Uint8Array.from([10, 1, 5, 0, 30, 2, 5, 0, 20, 3, 9, 0, 40, 4, 1, 0]);
    expect(regionMedian(d, 4)).toEqual([20, 2, 5]);
  });
});
