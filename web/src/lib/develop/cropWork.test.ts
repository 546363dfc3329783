import { describe, expect, it } from 'vitest';
import { defaultCrop, type CropState } from '$lib/panels/crop';
import {
  discardedWork,
  openWork,
  orientedAspect,
  orientedSize,
  resetWork,
  storesCrop,
  storeTarget,
  straightened,
  withPreset,
  withSwappedOrientation
} from './cropWork';

const crop = (over: Partial<CropState> = {}): CropState => ({ ...defaultCrop(3, 2), aspect: 'custom', ...over });

describe('the crop tool\'s working state', () => {
  it('turns the picture size with odd quarter turns only', () => {
    expect([0, 1, 2, 3].map((r) => orientedSize(r, 3000, 2000))).toEqual([
      { w: 3000, h: 2000 },
      { w: 2000, h: 3000 },
      { w: 3000, h: 2000 },
      { w: 2000, h: 3000 }
    ]);
  });
  it('a preset refits the rectangle to its ratio around the same centre', () => {
    // A 3:2 picture cut square: the width follows the height.
    const next = withPreset(crop(), '1:1', 1.5);
    expect(next.aspect).toBe('1:1');
    expect((next.rect.w * 1.5) / next.rect.h).toBeCloseTo(1, 9);
    expect(next.rect.x + next.rect.w / 2).toBeCloseTo(0.5, 9);
    expect(next.rect.y + next.rect.h / 2).toBeCloseTo(0.5, 9);
  });
  it('swapping the orientation turns the ratio, and swapping again turns it back', () => {
    const fixed = withPreset(crop(), '4:5', 1.5);
    const turned = withSwappedOrientation(fixed, 1.5);
    const back = withSwappedOrientation(turned, 1.5);
    const ratio = (c: CropState) => (c.rect.w * 1.5) / c.rect.h;
    expect([turned.orientation, back.orientation]).toEqual(['portrait', 'landscape']);
    expect(ratio(turned)).toBeCloseTo(1 / ratio(fixed), 9);
    expect(ratio(back)).toBeCloseTo(ratio(fixed), 9);
    expect(back.aspect).toBe('4:5');
  });
  it.each<[string, string, string, string, boolean, boolean]>([
    ['a change is stored', 'b', 'a', 'a', false, true],
    ['the stored crop again is not', 'a', 'b', 'a', false, false],
    ['an image passed through unchanged keeps what it had', 'a', 'a', 'x', true, false],
    ['an image changed while passed through is stored', 'b', 'a', 'x', true, true]
  ])('%s', (_name, text, loaded, stored, onlyChanged, want) => {
    expect(storesCrop(text, loaded, stored, onlyChanged)).toBe(want);
  });
});

describe('opening and letting go of the crop tool', () => {
  const tight = crop({ rect: { x: 0.1, y: 0.1, w: 0.5, h: 0.5 }, rot90: 1 });
  it.each<[string, CropState | null, number, number, CropState]>([
    ['an image with a stored crop opens with it', tight, 3000, 2000, tight],
    ['a landscape source with none opens uncut', null, 3000, 2000, defaultCrop(3, 2)],
    ['a portrait source with none opens uncut and portrait', null, 2000, 3000, { ...defaultCrop(2, 3), orientation: 'portrait' }]
  ])('%s', (_name, stored, w, h, want) => {
    const { work, loaded } = openWork('a', stored, w, h);
    expect(work).toEqual(want);
    expect(loaded).toEqual({ id: 'a', text: JSON.stringify(want) });
  });

  const opened = openWork('a', null, 3000, 2000);
  const moved = { ...opened.work, rect: { x: 0.2, y: 0, w: 0.8, h: 1 } };
  it.each<[string, typeof opened.loaded | null, CropState, Record<string, unknown>, boolean, string | null]>([
    ['nothing was loaded', null, moved, {}, false, null],
    ['it was loaded while no image was active', { id: null, text: '' }, moved, {}, false, null],
    ['a change goes to the image it was loaded for', opened.loaded, moved, { b: moved }, false, 'a'],
    ['committing an untouched default stores it', opened.loaded, opened.work, {}, false, 'a'],
    ['the crop the image holds already is not stored again', opened.loaded, moved, { a: moved }, false, null],
    ['an image passed through unchanged keeps what it had', opened.loaded, opened.work, { a: tight }, true, null],
    ['an image changed while passed through is stored', opened.loaded, moved, { a: tight }, true, 'a']
  ])('%s', (_name, loaded, work, crops, onlyChanged, want) => {
    expect(storeTarget(loaded, work, crops, onlyChanged)).toBe(want);
  });

  it('Escape brings the stored crop back, or with none the uncut crop in the orientation chosen; Reset follows the source', () => {
    const chosen = crop({ orientation: 'portrait', aspect: '4:5', rect: { x: 0.3, y: 0, w: 0.4, h: 1 }, angle: 3 });
    expect(discardedWork(chosen, tight)).toEqual(tight);
    expect(discardedWork(chosen, null)).toEqual({ ...defaultCrop(1, 1), orientation: 'portrait' });
    expect(resetWork(3000, 2000)).toEqual({ ...defaultCrop(1, 1), orientation: 'landscape' });
    expect(resetWork(2000, 3000).orientation).toBe('portrait');
  });
});

describe('the straightening fit of the working rectangle', () => {
  it('shrinks an uncut rectangle about its centre once tilted, and then leaves it be', () => {
    const full = { x: 0, y: 0, w: 1, h: 1 };
    expect(straightened(full, 0, 3000, 2000)).toBeNull();
    const fitted = straightened(full, 5, 3000, 2000)!;
    expect(fitted.w).toBeLessThan(1);
    expect(fitted.w / fitted.h).toBeCloseTo(1, 9);
    expect(fitted.x + fitted.w / 2).toBeCloseTo(0.5, 9);
    expect(fitted.y + fitted.h / 2).toBeCloseTo(0.5, 9);
    // The fit applied to its own result changes nothing, or the fit would chase itself.
    expect(straightened(fitted, 5, 3000, 2000)).toBeNull();
  });
  it('leaves a small rectangle that stays inside the tilted picture as it is', () => {
    expect(straightened({ x: 0.4, y: 0.4, w: 0.2, h: 0.2 }, -10, 3000, 2000)).toBeNull();
  });
  it('takes w / h of the oriented picture, 1 for an empty one', () => {
    expect([orientedAspect({ w: 3000, h: 2000 }), orientedAspect({ w: 2000, h: 3000 }), orientedAspect({ w: 0, h: 0 })]).toEqual([
      1.5,
      2000 / 3000,
      1
    ]);
  });
});
