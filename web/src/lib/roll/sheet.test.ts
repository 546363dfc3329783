import { describe, expect, it } from 'vitest';
import { applyProof } from './draft';
import {
  headerText,
  medianAspect,
  pagePath,
  pagePlan,
  perforationTile,
  rollStripSize,
  STRIP_W,
  stripGeometry,
  stripsOf,
  stripSize
} from './sheet';

describe('median aspect', () => {
  it.each([
    [[], 1.5],
    [[0, NaN, -1], 1.5],
    [[0.66, 0.7, 0.8], 0.7],
    [[0.66, 0.7, 1.4], 1.4],
    [[1.5, 1.2, 1.4, 1.6], 1.45]
  ])('%j gives %d', (list, m) => expect(medianAspect(list)).toBeCloseTo(m));
});

describe('strip geometry', () => {
  it('135 film: eight perforations a frame, band from the perforation height', () => {
    const g = stripGeometry('135', 260, 173, 7, 6);
    expect(g.pitch).toBeCloseTo(267 / 8);
    expect(g.offset).toBe(6);
    expect(g.perfH).toBeCloseTo(1.981 * (267 / 8 / 4.75));
    expect(g.bandH).toBe(Math.round(g.perfH + 4));
  });
  it('120 film: pitch follows the tile height, no offset', () => {
    const g = stripGeometry('120', 260, 260, 7, 6);
    expect(g.pitch).toBeCloseTo(4.75 * (260 / 56));
    expect(g.offset).toBe(0);
  });
  it('perforation tile escapes brackets and quotes', () => {
    const url = perforationTile(stripGeometry('135', 260, 173, 7));
    expect(url.startsWith('data:image/svg+xml,')).toBe(true);
    expect(url).not.toMatch(/[()']/);
    expect(decodeURIComponent(url.slice(19))).toContain('width="33.375"');
  });
});

describe('strips', () => {
  it('seven frames make two strips numbered 01 to 07', () => {
    const s = stripsOf([1, 2, 3, 4, 5, 6, 7]);
    expect(s.map((x) => x.frames.map((f) => f.number))).toEqual([['01', '02', '03', '04', '05', '06'], ['07']]);
    expect(s[1].empty).toBe(5);
  });
  it('seven frames on a roll strip image at scale 1', () => {
    const g = stripGeometry('135', 260, 173, 7);
    const sh = stripSize(g, 173, true).height;
    expect(STRIP_W).toBe(1607);
    expect(rollStripSize(2, sh, 1)).toEqual({ w: 1655, h: 48 + 2 * sh + 16 });
    expect(stripSize(g, 173, false).height).toBe(6 + 173 + 20);
  });
});

describe('pages', () => {
  const none = headerText(' ', '', '', '');
  it('A4 at Print is 4961 × 7016 pixels', () => {
    const p = pagePlan('a4', 4, 1, 300, none);
    expect([p.w, p.h]).toEqual([4961, 7016]);
  });
  it('an empty header takes no room, so every page holds the same', () => {
    const p = pagePlan('a4', 1, 40, 250, none);
    expect(p.headerH).toBe(0);
    expect(new Set(p.pages.slice(0, -1)).size).toBe(1);
    expect(p.pages.reduce((a, b) => a + b, 0)).toBe(40);
  });
  it('a header leaves fewer strips on the first page', () => {
    const h = headerText('Ann', 'F3', '', '2024');
    expect(h).toEqual({ title: 'Ann', subtitle: 'F3 · 2024' });
    // A strip height at which eight strips just fill a page without header.
    const q = pagePlan('a4', 1, 1, 100, none);
    const room = q.h - 2 * q.margin - q.footerH;
    const sh = (room - 7 * 16 * q.s) / (8 * q.s) - 0.01;
    expect(pagePlan('a4', 1, 16, sh, none).pages).toEqual([8, 8]);
    expect(pagePlan('a4', 1, 16, sh, h).pages).toEqual([7, 8, 1]);
  });
  it.each([
    ['/a/roll.jpg', 2, 3, '/a/roll-p2.jpg'],
    ['/a/roll.jpg', 1, 1, '/a/roll.jpg'],
    ['/a.b/roll', 1, 2, '/a.b/roll-p1'],
    ['C:\\x.y\\roll.png', 3, 3, 'C:\\x.y\\roll-p3.png']
  ])('%s page %i of %i is %s', (path, k, n, out) => expect(pagePath(path, k, n)).toBe(out));
});

describe('applyProof', () => {
  const p = { exposure: 0.2, temp: 5000, tint: 3, wb_baseline: [1.1, 1, 0.9] };
  const v = { exposure: 1.1, temp: 6100, tint: -4 };
  it.each([
    [{ on: false, autoExposure: true, autoColor: true }, v, p],
    [{ on: true, autoExposure: true, autoColor: true }, undefined, p],
    [{ on: true, autoExposure: true, autoColor: false }, v, { ...p, exposure: 1.1 }],
    [{ on: true, autoExposure: true, autoColor: true }, { exposure: 1.1, temp: null, tint: null }, { ...p, exposure: 1.1 }],
    [{ on: true, autoExposure: false, autoColor: true }, v, { ...p, temp: 6100, tint: -4, wb_baseline: [1, 1, 1] }]
  ])('%j with %j', (mode, values, out) => expect(applyProof('x', p, mode, values)).toEqual(out));
});
