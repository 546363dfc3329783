import { describe, expect, it } from 'vitest';
import {
  canvasPixel,
  clampRing,
  cursorFor,
  deepWindow,
  fitZoom,
  hiresWanted,
  limitBacking,
  marqueeBox,
  marqueeZoom,
  regionMedian,
  ringDiameter,
  spotAt,
  spotMarks,
  strokePath,
  wheelBrush,
  wheelZoom,
  zoomLabel
} from './view';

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

  it('places the spot of a stroke at the mean of its points and leaves an empty stroke out', () => {
    const strokes = [
      { points: [{ x: 0.1, y: 0.2 }, { x: 0.3, y: 0.4 }] },
      { points: [] },
      { points: [{ x: 0.5, y: 0.5 }] }
    ];
    const marks = spotMarks(strokes, [{ x: 0.9, y: 0.1 }]);
    expect(marks.map((m) => [m.kind, m.index])).toEqual([
      ['stroke', 0],
      ['stroke', 2],
      ['auto', 0]
    ]);
    expect(marks[0].x).toBeCloseTo(0.2, 12);
    expect(marks[0].y).toBeCloseTo(0.3, 12);
  });

  it('hits the nearest spot within 13 px, the last listed on a tie', () => {
    const box = { left: 10, top: 20, w: 200, h: 100 };
    const spots = spotMarks([{ points: [{ x: 0.5, y: 0.5 }] }], [{ x: 0.5, y: 0.5 }, { x: 0.55, y: 0.5 }]);
    const cases: [number, number, string | null][] = [
      [110, 70, 'auto0'], // on the stroke and the first detected spot at once
      [118, 70, 'auto1'], // 8 px from the first two, 2 px from the third
      [110, 83, 'auto0'], // 13 px away still hits
      [110, 83.5, null]
    ];
    for (const [px, py, want] of cases) {
      const hit = spotAt(spots, box, px, py);
      expect(hit ? hit.kind + hit.index : null, `${px},${py}`).toBe(want);
    }
  });

  it('draws a stroke in viewport pixels to a tenth and a marquee drawn either way as one box', () => {
    const box = { left: 10, top: 20, w: 200, h: 100 };
    expect(strokePath([{ x: 0, y: 0 }, { x: 0.5, y: 0.25 }, { x: 1 / 3, y: 1 }], box)).toBe('M10.0 20.0 L110.0 45.0 L76.7 120.0');
    const want = { left: 5, top: 7, w: 30, h: 40 };
    expect(marqueeBox({ x0: 5, y0: 7, x1: 35, y1: 47 })).toEqual(want);
    expect(marqueeBox({ x0: 35, y0: 47, x1: 5, y1: 7 })).toEqual(want);
  });

  it('zooms a marquee to fill the viewport within fit..max(2, fit)', () => {
    expect(marqueeZoom(500, 200, 1000, 600, 0.5)).toBe(2); // wide: the width decides
    expect(marqueeZoom(100, 400, 1000, 600, 0.5)).toBe(1.5); // tall: the height decides
    expect(marqueeZoom(100, 100, 1000, 600, 0.5)).toBe(2); // never past 200 %
    expect(marqueeZoom(4000, 4000, 1000, 600, 0.5)).toBe(0.5); // never below the fit
    expect(marqueeZoom(100, 100, 1000, 600, 3)).toBe(3); // a fit above 200 % is the limit
  });

  it('keeps the brush radius within 0.005..0.2 of the width on the wheel', () => {
    expect(wheelBrush(0.03, 0)).toBe(0.03);
    expect(wheelBrush(0.03, -100)).toBeCloseTo(0.03 * Math.exp(0.15), 12);
    expect(wheelBrush(0.03, -100000)).toBe(0.2);
    expect(wheelBrush(0.03, 100000)).toBe(0.005);
  });

  it('sizes the picker ring at 4 % of the shorter side until set, within 12 px .. max(40 px, 40 %)', () => {
    expect(ringDiameter(0, 1000, 500)).toBe(20);
    expect(ringDiameter(0, 200, 100)).toBe(12);
    expect(ringDiameter(33, 1000, 500)).toBe(33);
    expect(clampRing(5, 1000, 500)).toBe(12);
    expect(clampRing(300, 1000, 500)).toBe(200);
    expect(clampRing(300, 50, 50)).toBe(40);
  });

  it('picks the cursor by precedence: picker, marquee, eraser, drag, zoom', () => {
    const none = { pointPick: false, eraser: false, marquee: false, overSpot: false, dragging: false, zoomed: false };
    const cases: [Partial<typeof none>, string][] = [
      [{}, 'zoom-in'],
      [{ zoomed: true }, 'grab'],
      [{ zoomed: true, dragging: true }, 'grabbing'],
      [{ eraser: true, dragging: true }, 'none'],
      [{ eraser: true, overSpot: true }, 'pointer'],
      [{ eraser: true, marquee: true, overSpot: true }, 'crosshair'],
      [{ marquee: true }, 'zoom-in'], // the marquee is armed only with the eraser
      [{ pointPick: true, eraser: true }, 'crosshair']
    ];
    for (const [mode, want] of cases) expect(cursorFor({ ...none, ...mode }), JSON.stringify(mode)).toBe(want);
  });
});
