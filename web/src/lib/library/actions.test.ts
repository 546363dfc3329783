import { describe, expect, it } from 'vitest';
import { defaultEditRecord } from '$lib/edit/defaults';
import { applyCarriedLook, cropRectOf, geometryOf } from './actions';

describe('carried look', () => {
  it.each([
    // warmth, temp before, withLight, expected temp, exposure, contrast
    [20, 5500, false, 5820.4, 0, 0],
    [-100, 5500, false, 4313.7, 0, 0],
    [100, 24000, false, 25000, 0, 0],
    [0, 5500, true, 5500, 1.25 * 0.4, 45 * -0.5]
  ])('warmth %d at %d K', (warmth, temp, withLight, wantTemp, wantExp, wantContrast) => {
    const r: Record<string, unknown> = { ...defaultEditRecord(), temp };
    applyCarriedLook(r, { warmth, light: 40, contrast: -50 }, withLight);
    expect(r.temp).toBeCloseTo(wantTemp, 0);
    expect(r.exposure).toBeCloseTo(wantExp, 5);
    expect(r.contrast).toBeCloseTo(wantContrast, 5);
  });
});

describe('geometry of a crop state', () => {
  it('gives a rectangle and options, or defaults without a crop', () => {
    expect(cropRectOf(null)).toBeNull();
    expect(geometryOf(null)).toEqual({ rot90: 0, flip_h: false, flip_v: false, angle: 0 });
    const crop = { rect: { x: 0.1, y: 0.2, w: 0.3, h: 0.4 }, rot90: 1, flipH: true, flipV: false, angle: -2 };
    expect(cropRectOf(crop)).toEqual([0.1, 0.2, 0.3, 0.4]);
    expect(geometryOf(crop)).toEqual({ rot90: 1, flip_h: true, flip_v: false, angle: -2 });
  });
});
