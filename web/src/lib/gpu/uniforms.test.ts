import { describe, expect, it } from 'vitest';
import { defaultEditRecord } from '$lib/edit/defaults';
import {
  applyToneRegions,
  buildToneLut,
  curveValue,
  displayToSource,
  geometryUniforms,
  orientMatrix,
  pointColorSample,
  prepareCurve,
  toColorGrade,
  toColorMix,
  toFinishUniforms,
  toInversionUniforms
} from './uniforms';
import { flipRows, identityLut } from './webgl';

const lutOf = (edit: Record<string, unknown>) => buildToneLut({ ...defaultEditRecord(), ...edit });

describe('tone table', () => {
  it('is the identity for the defaults and for curves of fewer than 2 points or no list', () => {
    const identity = identityLut();
    for (const edit of [{}, { tc_curve: [] }, { tc_curve: [[0.5, 0.8]] }, { tc_red: 'x' }, { tc_blue: null }]) {
      expect(Array.from(lutOf(edit))).toEqual(Array.from(identity));
    }
    for (let i = 0; i < 256; i++) expect(identity[i * 4 + 3]).toBe(255);
  });

  it('applies each channel after the master curve, after the region bumps', () => {
    const lut = lutOf({ tc_curve: [[0, 0], [1, 0.5]], tc_red: [[0, 1], [1, 0]] });
    // Master halves, red inverts what the master left: red(255) = 1 - 0.5.
    expect([lut[255 * 4], lut[255 * 4 + 1], lut[255 * 4 + 2]]).toEqual([128, 128, 128]);
    expect([lut[0], lut[1]]).toEqual([255, 0]);
    const lifted = lutOf({ tc_shadows: 100 });
    expect(lifted[32 * 4]).toBeGreaterThan(32);
    expect(lifted[255 * 4]).toBe(255);
  });

  it.each([
    // [points, x, y]
    [[[0, 0], [1, 1]], 0.3, 0.3],
    [[[0.2, 0.4]], 0.9, 0.4], // one point: flat
    [[[0.5, 0.2], [0.5 + 5e-7, 0.6], [1, 1]], 0.5, 0.6], // same x: the later point wins
    [[[0.2, 0.3], [0.8, 0.7]], 0.05, 0.3], // flat before the first point
    [[[0, -0.5], [1, 1.5]], 0.0, 0], // clamped
    [[[0, 0], [0.5, 1], [1, 1]], 0.75, 1]
  ])('curve %j at %f is %f', (points, x, y) => {
    expect(curveValue(points, x)).toBeCloseTo(y, 6);
  });

  it('keeps a steep monotone curve monotone', () => {
    const pts = [[0, 0], [0.1, 0.9], [0.2, 0.95], [1, 1]];
    let last = -1;
    for (let i = 0; i <= 100; i++) {
      const v = curveValue(pts, i / 100);
      expect(v).toBeGreaterThanOrEqual(last - 1e-9);
      last = v;
    }
    expect(prepareCurve([[0.3, 0.2], [0.1, 0.5]]).xs).toEqual([0.1, 0.3]);
  });

  it('bumps each region around its centre only', () => {
    expect(applyToneRegions(0.125, [1, 0, 0, 0])).toBeCloseTo(0.375, 6);
    expect(applyToneRegions(0.9, [1, 0, 0, 0])).toBe(0.9);
    expect(applyToneRegions(1.4, [0, 0, 0, 0])).toBe(1);
  });
});

describe('finish, grading and mixer records', () => {
  it('divides by 100 and acts on negative Highlights and Shadows as on 0', () => {
    const a = toFinishUniforms({ highlights: -100, shadows: -40, contrast: 25, texture: 'x', monochrome: true });
    const b = toFinishUniforms({ highlights: 0, shadows: 0, contrast: 25, monochrome: true });
    expect(a).toEqual(b);
    expect(a.contrast).toBe(0.25);
    expect(a.texture).toBe(0);
    expect(a.mono).toBe(1);
  });

  it('grades from zero offsets at edges 0.33 and 0.66, softness 0.1 at blending 0 and 0.25 at 50', () => {
    const d = toColorGrade(defaultEditRecord());
    expect(Array.from(d.sh_off, (x) => x + 0)).toEqual([0, 0, 0]);
    expect([d.sh_edge, d.hi_edge, d.softness]).toEqual([0.33, 0.66, 0.25]);
    expect(toColorGrade({}).softness).toBeCloseTo(0.1, 9);
    const moved = toColorGrade({ cg_balance: 100, cg_sh_hue: 240, cg_sh_sat: 100, cg_hi_lum: 100 });
    expect(moved.sh_edge).toBeCloseTo(0.58, 9);
    expect(moved.hi_edge).toBeCloseTo(0.91, 9);
    expect(moved.hi_lum).toBeCloseTo(0.3, 6);
    const y = 0.2126 * moved.sh_off[0] + 0.7152 * moved.sh_off[1] + 0.0722 * moved.sh_off[2];
    expect(y).toBeCloseTo(0, 6); // luma-neutral
    expect(moved.sh_off[2]).toBeCloseTo((1 - 0.0722) * 0.5, 6);
  });

  it('passes only the first 8 point colours and leaves the rest of the slots 0', () => {
    const s = (k: number) => ({ hue: k, sat: 0.5, lum: 0.5, hue_shift: 50, sat_shift: 0, lum_shift: 0, variance: 0, range: 50 });
    const nine = toColorMix({ pc_samples: Array.from({ length: 9 }, (_, k) => s(k + 1)) });
    expect(nine.pc_count).toBe(8);
    expect(Array.from(nine.pc_hue)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    const two = toColorMix({ pc_samples: [s(10), s(20)], cm_aqua_sat: -50 });
    expect(two.pc_count).toBe(2);
    expect(Array.from(two.pc_hue)).toEqual([10, 20, 0, 0, 0, 0, 0, 0]);
    expect(two.pc_hue_shift[0]).toBe(0.5);
    expect(two.cm_sat[4]).toBe(-0.5);
    expect(toColorMix({ pc_samples: 'no' }).pc_count).toBe(0);
  });

  it('takes the inversion as answered, with tone mode 1 and a default balance', () => {
    const r = toInversionUniforms({ base: [0.8, 0.5, 0.3], wb: [1, 1, 1], m_pre: [], m_post: [], tone_mode: 0, positive: true });
    expect(r.tone_mode).toBe(1);
    expect(Array.from(r.cam_balance)).toEqual([1, 1, 1]);
    expect(r.positive).toBe(true);
    expect(toInversionUniforms({ channel_balance: [1, 1.1, 1.2], tone_mode: 1 }).cam_balance[2]).toBeCloseTo(1.2, 6);
  });

  it('makes a point-colour sample of a picked pixel', () => {
    expect(pointColorSample(255, 0, 0)).toEqual({ hue: 0, sat: 1, lum: 0.5, hue_shift: 0, sat_shift: 0, lum_shift: 0, variance: 0, range: 50 });
    expect(pointColorSample(128, 128, 128).hue).toBe(0);
    expect(pointColorSample(0, 0, 255).hue).toBe(240);
  });
});

describe('geometry', () => {
  it.each([
    [0, false, false, [1, 0, 0, 1]],
    [1, false, false, [0, -1, 1, 0]],
    [2, false, false, [-1, 0, 0, -1]],
    [5, true, false, [0, -1, -1, 0]],
    [0, false, true, [1, 0, 0, -1]]
  ])('orient(%i, %s, %s)', (q, h, v, m) => {
    expect(orientMatrix(q, h, v).map((x) => x + 0)).toEqual(m);
  });

  it('maps a display point to the source through crop, quarter turns and flips', () => {
    expect(displayToSource(0.5, 0.5, [0.2, 0.2, 0.4, 0.4], 0, false, false)).toEqual([0.4, 0.4]);
    expect(displayToSource(0, 0, null, 1, false, false)).toEqual([0, 1]);
    expect(displayToSource(0.25, 0, null, 0, true, true)).toEqual([0.75, 1]);
  });

  it('sizes the output by the oriented crop, or the baked source', () => {
    const g = geometryUniforms({ baked: false, srcW: 600, srcH: 400, imageCrop: [0, 0, 0.5, 0.5], rot90: 1, angle: 90 });
    expect([g.outW, g.outH, g.aspect]).toEqual([200, 300, 1.5]);
    expect(g.angle).toBeCloseTo(Math.PI / 2, 9);
    const b = geometryUniforms({ baked: true, srcW: 321, srcH: 123, rot90: 1 });
    expect([b.outW, b.outH, b.orient]).toEqual([321, 123, [1, 0, 0, 1]]);
  });

  it('flips rows in place, the middle row of an odd height staying', () => {
    const a = Uint8Array.from([1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3]);
    flipRows(a, 1, 3);
    expect(Array.from(a)).toEqual([3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1]);
  });
});
