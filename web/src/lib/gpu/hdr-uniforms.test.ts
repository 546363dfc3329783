import { describe, expect, it } from 'vitest';
import { buildUniformsInput, hdrFinish, packHdrUniforms, srgbToLinearExt } from './hdr-uniforms';
import { identityGeometry } from './types';
import { toColorMix, toInversionUniforms, toPerZoneWb } from './uniforms';

describe('HDR uniform block', () => {
  const inv = toInversionUniforms({
    base: [0.8, 0.5, 0.3],
    wb: [1.1, 1, 0.9],
    m_pre: [1, 2, 3, 4, 5, 6, 7, 8, 9],
    m_post: [1, 0, 0, 0, 1, 0, 0, 0, 1],
    exposure: 1,
    gamma: 0.45,
    mode: 3,
    d_max: 2,
    print_exposure: 2,
    wb_mode: 1,
    channel_balance: [1, 1.05, 1.1]
  });
  const geom = { ...identityGeometry(400, 300), view_scale: [0.5, 0.25], orient: [0, -1, 1, 0] };
  const buf = packHdrUniforms(
    buildUniformsInput({
      inv,
      geom,
      pz: toPerZoneWb({ pz_enabled: true, pz_sh: [1.2, 1, 0.8], pz_mid: [1, 1, 1], pz_hi: [1, 1, 1] }),
      cm: toColorMix({ pc_samples: [{ hue: 30, sat: 0.5, lum: 0.4, hue_shift: 10, sat_shift: 0, lum_shift: 0, variance: 0, range: 50 }] })
    })
  );
  const dv = new DataView(buf);
  const f = (at: number) => dv.getFloat32(at, true);
  const i = (at: number) => dv.getInt32(at, true);

  it('is 864 bytes with the fields at their offsets', () => {
    expect(buf.byteLength).toBe(864);
    expect([f(512), f(516), f(520)].map((x) => +x.toFixed(4))).toEqual([1.2, 1, 0.8]);
    expect([f(592), f(596), f(600)].map((x) => +x.toFixed(4))).toEqual([0.8, 0.5, 0.3]);
    expect([f(784), f(788), f(792)].map((x) => +x.toFixed(4))).toEqual([1, 1.05, 1.1]);
    expect([f(848), f(852)]).toEqual([0.5, 0.25]);
    expect([f(40), f(44)].map((x) => +x.toFixed(6))).toEqual([+(1 / 400).toFixed(6), +(1 / 300).toFixed(6)]);
    expect([i(236), i(496), i(748), i(752), i(756), i(760), i(764)]).toEqual([1, 1, 3, 0, 0, 1, 1]);
    expect(f(240)).toBe(30);
    expect(f(336)).toBeCloseTo(0.1, 6);
    expect([f(580), i(576)]).toEqual([1, 0]);
    // Matrix columns of 16 bytes: 1 2 3 _ 4 5 6 _ 7 8 9 _.
    expect([f(624), f(628), f(632), f(640), f(656), f(664)]).toEqual([1, 2, 3, 4, 7, 9]);
    expect([f(824), f(828), f(832), f(836)]).toEqual([0, -1, 1, 0]);
  });

  it('leaves every gap and reserved field 0, and point-colour slots beyond the count', () => {
    for (const [at, n] of [[36, 4], [500, 12], [572, 4], [584, 8], [612 + 8, 4], [636, 4], [740, 8], [776, 8], [796, 4], [856, 8]]) {
      for (let k = 0; k < n; k += 4) expect(dv.getUint32(at + k, true), `offset ${at + k}`).toBe(0);
    }
    for (let k = 1; k < 8; k++) expect(f(240 + 4 * k)).toBe(0);
  });

  it('uses the defaults of a renderer without records', () => {
    const d = new DataView(packHdrUniforms(buildUniformsInput({})));
    expect([d.getFloat32(128, true), d.getFloat32(132, true), d.getFloat32(136, true)].map((x) => +x.toFixed(4))).toEqual([0.33, 0.66, 0.1]);
    expect(d.getFloat32(732, true)).toBe(1.5);
    expect(d.getFloat32(592, true)).toBe(1);
  });
});

describe('HDR finish', () => {
  it('keeps the SDR colour up to the knee, takes the shouldered highlight alone from 1.2 and never reaches 2.5', () => {
    const d: [number, number, number] = [0.7, 0.6, 0.5];
    expect(hdrFinish([0.8, 0.5, 0.2], d)).toEqual(d);
    const hi = hdrFinish([3, 1.5, 0.6], d);
    const L = 0.8 + 1.7 * Math.tanh(2.2 / 1.7);
    expect(hi[0]).toBeCloseTo(L, 6);
    expect(hi[1]).toBeCloseTo((1.5 * L) / 3, 6);
    expect(hdrFinish([6, 0, 0], d)[0]).toBeLessThan(2.5);
  });

  it.each([
    [-0.1, 0],
    [0.04, 0.04 / 12.92],
    [1, 1],
    [1.5, 1 + (0.5 * 2.4) / 1.055]
  ])('extended sRGB decode of %f', (v, out) => {
    expect(srgbToLinearExt(v)).toBeCloseTo(out, 6);
  });
  it('decodes 1.5 above 2', () => expect(srgbToLinearExt(1.5)).toBeGreaterThan(2));
});
