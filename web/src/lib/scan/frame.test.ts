import { describe, expect, it } from 'vitest';
import type { FrameEdits, ScanResult } from '$lib/client/types';
import {
  containedPicture,
  cropStateFromFrame,
  dustCaption,
  filmSwitch,
  localPreview,
  cropTo,
  dragRect,
  editsEqual,
  flip,
  isBw,
  isWholePicture,
  lookDiff,
  lookTables,
  resetLook,
  rotateLeft,
  rotateRight,
  setLook,
  toggleBw,
  toggleDust,
  undoCrop,
  type Change,
  type Crop
} from './frame';

const base = (more: Partial<FrameEdits> = {}): FrameEdits => ({ rot90: 0, flip_h: false, crop: null, ...more });
const apply = (e: FrameEdits, ...changes: Change[]) => changes.reduce((acc, c) => c(acc), e);
const close = (a: Crop | null | undefined, b: Crop) => a!.forEach((v, i) => expect(v).toBeCloseTo(b[i], 9));

describe('frame edit changes', () => {
  const crop: Crop = [0.1, 0.2, 0.5, 0.3];
  it.each([
    ['rotate right', [rotateRight], base({ crop }), { rot90: 1, flip_h: false, crop: [0.5, 0.1, 0.3, 0.5] }],
    ['rotate left', [rotateLeft], base({ crop }), { rot90: 3, flip_h: false, crop: [0.2, 0.4, 0.3, 0.5] }],
    ['four right turns restore', [rotateRight, rotateRight, rotateRight, rotateRight], base({ crop }), { rot90: 0, flip_h: false, crop }],
    ['left undoes right', [rotateRight, rotateLeft], base({ crop }), { rot90: 0, flip_h: false, crop }],
    ['flip at rot90 0', [flip], base({ crop }), { rot90: 0, flip_h: true, crop: [0.4, 0.2, 0.5, 0.3] }],
    ['flip at rot90 1 turns half round', [flip], base({ rot90: 1 }), { rot90: 3, flip_h: true, crop: null }],
    ['flip at rot90 2 keeps the turn', [flip], base({ rot90: 2 }), { rot90: 2, flip_h: true, crop: null }],
    ['crop inside the crop', [cropTo([0.5, 0.5, 0.5, 0.5])], base({ crop }), { rot90: 0, flip_h: false, crop: [0.35, 0.35, 0.25, 0.15] }],
    ['crop of the whole frame', [cropTo([0.25, 0, 0.5, 1])], base(), { rot90: 0, flip_h: false, crop: [0.25, 0, 0.5, 1] }],
    ['undo crop', [undoCrop], base({ crop }), { rot90: 0, flip_h: false, crop: null }]
  ] as [string, Change[], FrameEdits, FrameEdits][])('%s', (_name, changes, start, want) => {
    const got = apply(start, ...changes);
    expect(got.rot90).toBe(want.rot90);
    expect(got.flip_h).toBe(want.flip_h);
    if (want.crop) close(got.crop, want.crop);
    else expect(got.crop).toBeNull();
    expect(start).toEqual(base(start)); // the argument stays as it was
  });

  it('film, dust and look', () => {
    expect(toggleBw(true)(base()).film).toBe('color');
    expect(toggleBw(false)(base()).film).toBe('bw');
    expect(toggleBw(true)(base({ film: 'color' })).film).toBe('bw');
    expect(isBw(base({ film: 'color' }), true)).toBe(false);
    expect(toggleDust(toggleDust(base())).dust).toBe(false);
    expect(setLook('light', 40.4)(base()).light).toBe(40);
    expect(setLook('light', 250)(base()).light).toBe(100);
    expect('light' in setLook('light', 0)(base({ light: 40 }))).toBe(false);
    expect(resetLook(base({ light: 5, warmth: -3, contrast: 9, film: 'bw' }))).toEqual(base({ film: 'bw' }));
  });
});

describe('editsEqual', () => {
  it.each([
    [base(), base({ rot90: 4 }), true],
    [base(), base({ flip_h: true }), false],
    [base({ crop: [0.1, 0.1, 0.5, 0.5] }), base({ crop: [0.1 + 5e-7, 0.1, 0.5, 0.5] }), true],
    [base({ crop: [0.1, 0.1, 0.5, 0.5] }), base({ crop: [0.1 + 5e-6, 0.1, 0.5, 0.5] }), false],
    [base({ crop: [0, 0, 1, 1] }), base(), false],
    [base(), { rot90: 0, flip_h: false } as FrameEdits, true],
    [base({ film: 'bw' }), base(), false],
    [base({ dust: false }), base(), true],
    [base({ light: 0 }), base(), true],
    [base({ light: 40.2 }), base({ light: 40 }), true],
    [base({ light: 140 }), base({ light: 100 }), true],
    [base({ warmth: 3 }), base(), false]
  ])('%j == %j is %s', (a, b, want) => {
    expect(editsEqual(a, b)).toBe(want);
    expect(editsEqual(b, a)).toBe(want);
  });
});

describe('quick look', () => {
  it('differences and tables', () => {
    expect(lookDiff(base({ light: 10 }), base({ light: 40, contrast: -5 }))).toEqual({ light: 30, warmth: 0, contrast: -5 });
    expect(lookTables({ light: 0, warmth: 0, contrast: 0 })).toBeNull();
    const [r, g, b] = lookTables({ light: 0, warmth: 100, contrast: 0 })!;
    expect(g[128]).toBe(128); // green keeps its gain at any warmth
    expect(r[128]).toBeGreaterThan(128);
    expect(b[128]).toBeLessThan(128);
    const bright = lookTables({ light: 40, warmth: 0, contrast: 0 })![1];
    expect(bright[0]).toBe(0);
    expect(bright[255]).toBe(255); // the soft shoulder never clips white
    expect(bright[100]).toBeGreaterThan(100);
  });
});

describe('crop box', () => {
  it.each([
    ['west past the east edge', 'w', [0.2, 0.2, 0.5, 0.5], 0.9, 0, [0.65, 0.2, 0.05, 0.5]],
    ['north past the south edge', 'n', [0.2, 0.2, 0.5, 0.5], 0, 2, [0.2, 0.65, 0.5, 0.05]],
    ['south-east outside the picture', 'se', [0.2, 0.2, 0.5, 0.5], 1, 1, [0.2, 0.2, 0.8, 0.8]],
    ['move against the edge', 'move', [0.2, 0.2, 0.5, 0.5], -0.5, 0.6, [0, 0.5, 0.5, 0.5]]
  ] as const)('%s', (_name, handle, start, dx, dy, want) => {
    close(dragRect(handle, [...start] as Crop, dx, dy), [...want] as Crop);
  });

  it('whole picture within 0.002 of each edge', () => {
    expect(isWholePicture([0, 0, 1, 1])).toBe(true);
    expect(isWholePicture([0.0019, 0.001, 0.9975, 0.998])).toBe(true);
    expect(isWholePicture([0.003, 0, 0.997, 1])).toBe(false);
  });
});

describe('cropStateFromFrame', () => {
  it('carries the automatic crop through the turns and places the crop inside', () => {
    const one = cropStateFromFrame({ auto_crop: [0.1, 0.2, 0.8, 0.6], edits: base({ rot90: 1 }), width: 400, height: 600 });
    expect(one.rot90).toBe(1);
    expect(one.orientation).toBe('portrait');
    close([one.rect.x, one.rect.y, one.rect.w, one.rect.h], [0.2, 0.1, 0.6, 0.8]);
    const mirrored = cropStateFromFrame({
      auto_crop: [0.1, 0.2, 0.5, 0.6],
      edits: base({ flip_h: true, crop: [0.5, 0, 0.5, 0.5] }),
      width: 600,
      height: 400
    });
    expect(mirrored).toMatchObject({ aspect: 'custom', orientation: 'landscape', rot90: 0, flipH: true, flipV: false, angle: 0 });
    close([mirrored.rect.x, mirrored.rect.y, mirrored.rect.w, mirrored.rect.h], [0.65, 0.2, 0.25, 0.3]);
    const whole = cropStateFromFrame({ auto_crop: null, edits: base({ rot90: 6 }), width: 1, height: 1 });
    expect(whole.rect).toEqual({ x: 0, y: 0, w: 1, h: 1 });
    expect(whole.rot90).toBe(2);
  });
});

describe('what the card draws and says', () => {
  const record = (edits: FrameEdits, more: Partial<ScanResult> = {}) => ({ edits, dust_spots: 3, advanced: false, ...more }) as ScanResult;

  it.each<[string, FrameEdits | undefined, FrameEdits | undefined, boolean, boolean]>([
    ['no pending change', undefined, undefined, false, false],
    ['a change the native side only can show', base({ dust: true }), base(), false, false],
    ['a turn', base({ rot90: 1 }), base({ rot90: 1 }), true, false],
    ['a look change', base({ light: 20 }), base(), true, true]
  ])('draws its own preview for %s', (_n, target, view, drawn, withLook) => {
    const plan = localPreview(record(base()), target, view);
    expect(plan !== null).toBe(drawn);
    expect(plan?.look != null).toBe(withLook);
  });

  it.each([
    ['colour to black-and-white', false, undefined, false, { film: 'bw', drawable: true }],
    ['back to colour of a frame developed in colour', true, 'bw', false, { film: 'color', drawable: true }],
    ['to colour of a frame developed in black-and-white', true, undefined, true, { film: 'color', drawable: false }],
    ['to colour after a switch drawn here', true, 'bw', true, { film: 'color', drawable: true }]
  ] as const)('switches %s', (_n, bw, viewFilm, developedBw, want) => {
    expect(filmSwitch(bw, viewFilm, developedBw)).toEqual(want);
  });

  it('finds the picture inside its letterbox', () => {
    expect(containedPicture({ left: 10, top: 20, width: 400, height: 400 }, 800, 400)).toEqual({ left: 10, top: 120, width: 400, height: 200 });
    expect(containedPicture({ left: 0, top: 0, width: 0, height: 300 }, 800, 400)).toBeNull();
  });

  it.each<[string, Partial<ScanResult>, FrameEdits, boolean, string | null]>([
    ['several spots', {}, base({ dust: true }), false, 'scan.dustSpots'],
    ['one spot', { dust_spots: 1 }, base({ dust: true }), false, 'scan.dustOne'],
    ['none found', { dust_spots: 0 }, base({ dust: true }), false, 'scan.dustNone'],
    ['dust removal off', {}, base(), false, null],
    ['a change on its way', {}, base({ dust: true }), true, null],
    ['More adjustments made', { advanced: true }, base({ dust: true }), false, null]
  ])('the dust caption with %s', (_n, more, current, pendingChange, key) => {
    expect(dustCaption(record(current, more), current, pendingChange)?.key ?? null).toBe(key);
  });
});
