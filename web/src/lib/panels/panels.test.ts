import { describe, expect, it } from 'vitest';
import {
  axisFor,
  gridOfAttributes,
  scrubValue,
  signedInt,
  signedTens,
  signedTwo,
  tempText,
  percentText
} from './slider';
import {
  fitToRatio,
  flip,
  hitHandle,
  lockRatio,
  normalise,
  resizeRect,
  rotateQuarter,
  straightenFit,
  type Rect
} from './crop';
import { loupePosition, sampleRect, wheelSample, SAMPLE_DEFAULT } from './picker';
import { nudge } from './nudge';
import { bendSegment, hitPoint, movePoint, removable, segmentAt, type Pt } from './curveEdit';
import { wheelAt, thumbPosition } from './wheel';
import { menuPosition } from '$lib/theme/menu';
import { isIdentityView, mergeEnsured, sizesOf } from './photo';
import { baseSwatch, cropSeen, noteFailure, recropRemeters, untouchedKeys, type Failures } from './basic';

const close = (a: number, b: number, eps = 1e-9) => expect(Math.abs(a - b)).toBeLessThan(eps);

describe('slider axes', () => {
  const temp = axisFor('reciprocalCentered', 2000, 25000, 5500);
  it.each([
    [0, 2000],
    [500, 5500],
    [1000, 25000]
  ])('centred mired position %d is %d K', (pos, kelvin) => {
    close(temp.fromPosition(pos), kelvin, 1e-6);
    close(temp.toPosition(kelvin), pos, 1e-6);
  });

  it('round-trips between the ends on both halves, slowest at the centre', () => {
    for (const k of [2400, 3100, 5000, 5600, 9000, 18000]) close(temp.fromPosition(temp.toPosition(k)), k, 1e-6);
    const nearCentre = temp.fromPosition(501) - temp.fromPosition(500);
    const nearEnd = temp.fromPosition(1000) - temp.fromPosition(999);
    expect(nearCentre).toBeGreaterThan(0);
    expect(nearCentre).toBeLessThan(nearEnd);
  });

  it('reciprocal axis runs on mireds from min', () => {
    const a = axisFor('reciprocal', 2000, 25000, 5500);
    expect([a.min, a.max]).toEqual([0, 500 - 40]);
    close(a.toPosition(2000), 0);
    close(a.fromPosition(a.toPosition(6500)), 6500, 1e-6);
  });

  it('linear axis is the value itself', () => {
    const a = axisFor('linear', -5, 5, 0);
    expect([a.min, a.max, a.toPosition(1.25), a.fromPosition(-2)]).toEqual([-5, 5, 1.25, -2]);
  });
});

describe('value texts', () => {
  it.each([
    [signedInt, 12.4, '+12'],
    [signedInt, 0, '0'],
    [signedInt, -0.4, '0'],
    [signedInt, -2.5, '-2'],
    [signedInt, 2.5, '+3'],
    [signedTwo, 0.35, '+0.35'],
    [signedTwo, 0, '0.00'],
    [signedTwo, -1.2, '-1.20'],
    [signedTwo, 5, '+5.00'],
    [signedTens, 500, '+500'],
    [signedTens, -2300, '-2300'],
    [signedTens, 4, '0'],
    [tempText, 5500, '0'],
    [tempText, 5600, '+100'],
    [tempText, 3200, '-2300'],
    [percentText, 0.7, '70%']
  ] as [(v: number) => string, number, string][])('%o(%d) reads %s', (fn, v, text) => {
    expect(fn(v)).toBe(text);
  });
});

describe('scrub snapping', () => {
  const tempGrid = { min: 2000, max: 25000, step: 10 };
  it.each([
    ['temperature 100 px', 5500, 100, 10, tempGrid, 5600],
    ['temperature 100 px fine', 5500, 100, 80, tempGrid, 5510],
    ['temperature fine from off-grid start snaps from 2000', 5503, 100, 80, tempGrid, 5510],
    ['exposure stops at max', 4.9, 400, 10, { min: -5, max: 5, step: 0.01 }, 5],
    ['exposure stops at min', -4.9, -400, 10, { min: -5, max: 5, step: 0.01 }, -5],
    ['0.01 grid is clean', 0.1, 20, 10, { min: -5, max: 5, step: 0.01 }, 0.12],
    ['three steps of 0.1', 0, 30, 10, { min: 0, max: 1, step: 0.1 }, 0.3],
    ['half a step rounds up', 0, 5, 10, { min: -10, max: 10, step: 1 }, 1],
    ['step 0 counts as 1', 0, 20, 10, { min: 0, max: 100, step: 0 }, 2]
  ])('%s', (_name, start, dx, px, grid, expected) => {
    expect(scrubValue(start, dx, px, grid)).toBe(expected);
  });

  it.each([
    [null, null, 'any', { min: 0, max: 100, step: 1 }],
    ['', '', '', { min: 0, max: 100, step: 1 }],
    ['-45', '45', '0.1', { min: -45, max: 45, step: 0.1 }],
    ['0', '10', '0', { min: 0, max: 10, step: 1 }]
  ])('attributes %s %s %s', (min, max, step, grid) => {
    expect(gridOfAttributes(min, max, step)).toEqual(grid);
  });
});

describe('crop geometry', () => {
  const full: Rect = { x: 0, y: 0, w: 1, h: 1 };

  it('6 x 7 landscape on a 3:2 image keeps the centre', () => {
    const ratio = lockRatio('6:7', 1.5, 'landscape');
    close(ratio, 7 / 6 / 1.5);
    const r = fitToRatio(full, ratio);
    close(r.w / r.h, ratio);
    close(r.x + r.w / 2, 0.5);
    close(r.y + r.h / 2, 0.5);
  });

  it.each([
    ['original', 1.5, 'landscape', 1],
    ['original', 1.5, 'portrait', 1 / 1.5 / 1.5],
    ['6:6', 1.5, 'landscape', 1 / 1.5],
    ['16:9', 2 / 3, 'landscape', (16 / 9) / (2 / 3)],
    ['custom', 1.5, 'landscape', 1]
  ] as const)('lock ratio of %s on aspect %d %s', (id, aspect, o, expected) => {
    close(lockRatio(id, aspect, o), expected);
  });

  it.each([
    ['east without ratio changes only the width', 'e', 0.1, 0.3, null, { x: 0.2, y: 0.2, w: 0.5, h: 0.4 }],
    ['below the minimum stops at 0.05', 'e', -0.38, 0, null, { x: 0.2, y: 0.2, w: 0.05, h: 0.4 }],
    ['west past east flips instead of a negative width', 'w', 0.6, 0, null, { x: 0.6, y: 0.2, w: 0.2, h: 0.4 }],
    ['move stays inside', 'move', 0.9, -0.9, null, { x: 0.6, y: 0, w: 0.4, h: 0.4 }],
    ['east with ratio 1 brings the height about the centre', 'e', 0.1, 0, 1, { x: 0.2, y: 0.15, w: 0.5, h: 0.5 }]
  ] as const)('%s', (_n, handle, dx, dy, ratio, expected) => {
    const r = resizeRect(handle, { x: 0.2, y: 0.2, w: 0.4, h: 0.4 }, dx, dy, ratio);
    for (const k of ['x', 'y', 'w', 'h'] as const) close(r[k], expected[k]);
  });

  it('corner with a ratio follows the larger change and stays within the image', () => {
    const r = resizeRect('se', { x: 0.5, y: 0.5, w: 0.2, h: 0.2 }, 0.9, 0.1, 1);
    close(r.w, 0.5);
    close(r.h, 0.5);
    expect(r.x + r.w).toBeLessThanOrEqual(1);
  });

  it('normalise clamps size and place', () => {
    expect(normalise({ x: 0.98, y: -0.2, w: 0.01, h: 1.4 })).toEqual({ x: 0.95, y: 0, w: 0.05, h: 1 });
  });

  it('straightening shrinks about the centre until the corners fit, never enlarges', () => {
    const fitted = straightenFit(full, 10, 3000, 2000);
    expect(fitted.w).toBeLessThan(1);
    close(fitted.x + fitted.w / 2, 0.5, 1e-6);
    close(fitted.w, fitted.h, 1e-6);
    expect(straightenFit(fitted, 0, 3000, 2000)).toBe(fitted);
    expect(straightenFit(fitted, 10, 3000, 2000).w).toBeCloseTo(fitted.w, 5);
  });

  it('four quarter turns restore the rect exactly; a flip twice restores everything', () => {
    const s = { rect: { x: 0.13, y: 0.07, w: 0.61, h: 0.37 }, rot90: 0, flipH: false, flipV: false, angle: 3.5 };
    let t = s;
    for (let i = 0; i < 4; i++) t = rotateQuarter(t, 1);
    expect(t).toEqual(s);
    const once = rotateQuarter(s, 1);
    expect(once.rect).toEqual({ x: 0.56, y: 0.13, w: 0.37, h: 0.61 });
    expect(rotateQuarter(once, -1)).toEqual(s);
    for (const axis of ['h', 'v'] as const) {
      const f = flip({ ...s, rot90: 1 }, axis);
      expect(f.rot90).toBe(3);
      expect(f.angle).toBe(-3.5);
      expect(flip(f, axis)).toEqual({ ...s, rot90: 1 });
    }
    expect(flip(s, 'h').rect.x).toBeCloseTo(1 - 0.13 - 0.61, 12);
  });

  it.each([
    [100, 100, 'nw'],
    [300, 100, 'ne'],
    [200, 95, 'n'],
    [305, 200, 'e'],
    [200, 200, 'move'],
    [150, 100, null],
    [50, 50, null]
  ])('hit at %d,%d is %s', (x, y, handle) => {
    expect(hitHandle(x, y, { left: 100, top: 100, width: 200, height: 200 })).toBe(handle);
  });
});

describe('film-base picker', () => {
  it('a centre click on a 3000 x 2000 scan samples a 12 x 12 pixel square', () => {
    const [x, y, w, h] = sampleRect(0.5, 0.5, SAMPLE_DEFAULT, 3000, 2000);
    close(x, 0.498);
    close(y, 0.497);
    close(w, 0.004);
    close(h, 0.006);
    close(w * 3000, 12);
    close(h * 2000, 12);
  });

  it('the top-left corner starts at 0 and ends inside; the far corner is shortened', () => {
    expect(sampleRect(0, 0, 0.004, 3000, 2000).slice(0, 2)).toEqual([0, 0]);
    const r = sampleRect(1, 1, 0.004, 3000, 2000);
    close(r[0] + r[2], 1);
    close(r[1] + r[3], 1);
  });

  it('the wheel stops at 0.02 and 0.001', () => {
    let up = SAMPLE_DEFAULT;
    let down = SAMPLE_DEFAULT;
    for (let i = 0; i < 20; i++) {
      up = wheelSample(up, -100);
      down = wheelSample(down, 100);
    }
    expect([up, down]).toEqual([0.02, 0.001]);
  });

  it.each([
    [100, 400, 1000, { left: 122, top: 194 }],
    [900, 400, 1000, { left: 694, top: 194 }],
    [100, 50, 1000, { left: 122, top: 72 }]
  ])('loupe for a pointer at %d,%d', (px, py, w, pos) => {
    expect(loupePosition(px, py, w)).toEqual(pos);
  });
});

describe('keyboard nudges', () => {
  it.each([
    ['temp right lowers the mired value by 3', { temp: 5000 }, 'temp', 1, false, { temp: 1e6 / 197, wb_manual: true }],
    ['temp fine', { temp: 5000 }, 'temp', 1, true, { temp: 1e6 / 199.7, wb_manual: true }],
    ['temp never past 25000 K', { temp: 24900 }, 'temp', 1, false, { temp: 25000, wb_manual: true }],
    ['temp left', { temp: 2001 }, 'temp', -1, false, { temp: 2000, wb_manual: true }],
    ['tint to one decimal', { tint: 1.23 }, 'tint', -1, true, { tint: 0.7, wb_manual: true }],
    ['exposure two decimals, clamped', { exposure: 4.95 }, 'exposure', 1, false, { exposure: 5 }],
    ['highlights may go below 0', { highlights: 0 }, 'highlights', -1, false, { highlights: -2 }],
    ['blacks fine', { blacks: 0 }, 'blacks', 1, true, { blacks: 0.2 }]
  ] as const)('%s', (_n, params, key, dir, fine, expected) => {
    const got = nudge({ ...params }, key, dir, fine)!;
    for (const [k, v] of Object.entries(expected)) {
      if (typeof v === 'number') close(got[k] as number, v, 1e-9);
      else expect(got[k]).toBe(v);
    }
  });

  it('keys without a step nudge nothing', () => {
    expect(nudge({}, 'saturation', 1, false)).toBeNull();
  });
});

describe('curve editor', () => {
  const box = { left: 0, top: 0, width: 256, height: 256 };
  const pts: Pt[] = [
    [0, 0],
    [0.5, 0.5],
    [1, 1]
  ];

  it('ends hit within 18 px, the middle within 9 px, the lower index on ties', () => {
    expect(hitPoint(pts, [15 / 256, 0], box)).toBe(0);
    expect(hitPoint(pts, [0.5 + 12 / 256, 0.5], box)).toBe(-1);
    expect(hitPoint(pts, [0.5 + 8 / 256, 0.5], box)).toBe(1);
    expect(hitPoint([[0, 0], [0.02, 0], [1, 1]], [0.01, 0], box)).toBe(0);
  });

  it('a dragged point stops 0.001 before its neighbours; ends move within 0..1', () => {
    close(movePoint(pts, 1, 1.2, 0.2)[1][0], 0.999);
    close(movePoint(pts, 1, 0, 0.2)[1][0], 0.001);
    close(movePoint(pts, 0, 0.8, 0)[0][0], 0.499);
  });

  it('a segment bend moves the nearer point more', () => {
    const { i, t } = segmentAt(pts, 0.125);
    expect([i, t]).toEqual([0, 0.25]);
    const bent = bendSegment(pts, i, t, 0, 0.5, 0.2);
    close(bent[0][1], 0.15);
    close(bent[1][1], 0.55);
  });

  it('only middle points of lists above two may go', () => {
    expect([removable(pts, 0), removable(pts, 1), removable(pts, 2), removable([[0, 0], [1, 1]], 1)]).toEqual([
      false,
      true,
      false,
      false
    ]);
  });
});

describe('colour wheel', () => {
  it.each([
    [128, 0, 90, 100],
    [256, 128, 0, 100],
    [0, 128, 180, 100],
    [128, 256, 270, 100],
    [128, -100, 90, 100]
  ])('a press at %d,%d is hue %d sat %d', (x, y, hue, sat) => {
    const got = wheelAt(x, y, { left: 0, top: 0, width: 256, height: 256 });
    close(got.hue, hue, 1e-9);
    close(got.sat, sat, 1e-9);
  });

  it('the thumb of hue 90 sits at the top rim', () => {
    const p = thumbPosition(90, 100);
    close(p.left, 50, 1e-9);
    close(p.top, 0, 1e-9);
  });
});

describe('context menu placement', () => {
  it.each([
    ['at the pointer', 100, 100, { left: 100, top: 100 }],
    ['left of the pointer near the right edge', 950, 100, { left: 750, top: 100 }],
    ['above the pointer near the bottom edge', 100, 700, { left: 100, top: 550 }],
    ['kept 8 px inside a small window', 2, 2, { left: 8, top: 8 }]
  ])('%s', (_n, x, y, pos) => {
    expect(menuPosition(x, y, 200, 150, 1000, 800)).toEqual(pos);
  });
});

describe('what One photo derives from the image', () => {
  const img = { id: 'a', path: '/r/a.tif', file_name: 'a.tif', thumbnail: 't0', metadata: { width: 3000, height: 2000 }, developed: false, has_ir: false, offline: false, positive: false, thumb_stale: false };
  const crop = { rect: { x: 0.25, y: 0.25, w: 0.5, h: 0.5 }, aspect: 'custom', orientation: 'landscape' as const, rot90: 1, flipH: false, flipV: false, angle: 0 };
  it('sizes turn with odd quarter turns and follow the crop', () => {
    expect(sizesOf(img, crop)).toEqual({ srcW: 3000, srcH: 2000, orientedW: 2000, orientedH: 3000, croppedW: 1000, croppedH: 1500 });
    expect(sizesOf(img, null)).toMatchObject({ croppedW: 3000, croppedH: 2000 });
    expect(sizesOf(undefined, null)).toMatchObject({ srcW: 0, croppedW: 0 });
  });
  it('the identity view and the ensure_developed answer', () => {
    expect([isIdentityView(null), isIdentityView(crop), isIdentityView({ ...crop, rot90: 0, rect: { x: 0, y: 0, w: 1, h: 1 } })]).toEqual([true, false, true]);
    expect(mergeEnsured(img, { ...img, developed: true, thumbnail: 't1' })).toMatchObject({ developed: true, thumbnail: 't0' });
    expect(mergeEnsured({ ...img, thumbnail: '' }, { ...img, thumbnail: 't1' }).thumbnail).toBe('t1');
  });
});

describe('the Basic panel\'s analyses', () => {
  it.each<[string, Failures, 'base' | 'wb' | 'exposure', unknown, Failures]>([
    ['a failure is recorded by its text', {}, 'wb', new Error('no frame'), { a: { wb: 'Error: no frame' } }],
    ['a success clears only its own analysis', { a: { wb: 'x', base: 'y' } }, 'wb', null, { a: { base: 'y' } }],
    ['an image not yet developed shows no failure', {}, 'exposure', 'not developed', {}]
  ])('%s', (_n, before, which, err, after) => {
    expect(noteFailure(before, 'a', which, err)).toEqual(after);
  });

  it('answers the same object when nothing changes, so the panel does not redraw', () => {
    const f: Failures = { a: { base: 'gone' } };
    expect(noteFailure(f, 'a', 'base', 'gone')).toBe(f);
    expect(noteFailure(f, 'a', 'wb', null)).toBe(f);
  });

  it('an answer never takes back a hand edit, but may replace an earlier automatic one', () => {
    const from = { temp: 5500, tint: 0, exposure: 0 };
    const now = { temp: 6100, tint: 4, exposure: 0 };
    const lastAuto = (k: string) => (k === 'tint' ? '4' : undefined);
    expect(untouchedKeys({ temp: 5200, tint: 2, exposure: 0.5 }, now, from, lastAuto)).toEqual({ tint: 2, exposure: 0.5 });
  });

  it.each([
    ['a new crop of the same image', { crop: '[0.1,0.1,0.8,0.8]' }, false, true],
    ['the same crop', {}, false, false],
    ['a turn with the new crop', { crop: '[0.1,0.1,0.8,0.8]', orient: '[1,false,false,0]' }, false, false],
    ['another image', { id: 'b', crop: '[0.1,0.1,0.8,0.8]' }, false, false],
    ['a white point set by hand', { crop: '[0.1,0.1,0.8,0.8]' }, true, false]
  ])('re-meters the white point after %s', (_n, change, manual, want) => {
    const last = cropSeen('a', [0, 0, 1, 1], { rot90: 0 });
    expect(recropRemeters(last, { ...last, ...change }, manual)).toBe(want);
    expect(recropRemeters(null, last, false)).toBe(false);
  });

  it('draws the film base through a 2.2 display gamma, clamped', () => {
    expect(baseSwatch(null)).toBe('transparent');
    expect(baseSwatch([1, 0.5 ** 2.2, -0.2])).toBe('rgb(255, 128, 0)');
    expect(baseSwatch([4, 0, 0])).toBe('rgb(255, 0, 0)');
  });
});
