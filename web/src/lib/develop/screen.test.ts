import { describe, expect, it } from 'vitest';
import { defaultCrop, type CropState } from '$lib/panels/crop';
import type { DustState } from '$lib/edit/types';
import {
  heldChord,
  heldName,
  leftToTyping,
  menuAt,
  navIndex,
  thumbnailView,
  withEnsured,
  withoutSpot,
  withPointSample
} from './screen';

const crop = (over: Partial<CropState> = {}): CropState => ({ ...defaultCrop(3, 2), aspect: 'custom', ...over });

describe('navigation keys on One photo', () => {
  it.each<[string, number, number, number]>([
    ['nav.next', 5, 2, 3],
    ['nav.prev', 5, 2, 1],
    ['nav.next stops at the last', 5, 4, 4],
    ['nav.prev stops at the first', 5, 0, 0],
    ['nav.first', 5, 3, 0],
    ['nav.last', 5, 1, 4],
    ['nav.next with no active image starts from the first', 5, -1, 1],
    ['nav.prev with no active image', 5, -1, 0]
  ])('%s', (name, count, at, want) => {
    expect(navIndex(name.split(' ')[0], count, at)).toBe(want);
  });
});

describe('held keys', () => {
  it('remembers letters in lower case and other keys by name', () => {
    expect(['Q', 'q', 'Shift', 'ArrowLeft', '1'].map(heldName)).toEqual(['q', 'q', 'Shift', 'ArrowLeft', '1']);
  });
  it.each<[string, string[], string | null]>([
    ['the first bound key wins', ['w', 'q'], 'contrast'],
    ['an unbound key before a bound one is passed over', ['Shift', 'q'], 'exposure'],
    ['no bound key', ['Shift', 'Control'], null],
    ['nothing held', [], null]
  ])('%s', (_name, held, want) => {
    expect(heldChord(held, null)).toBe(want);
  });
});

describe('what One photo asks of the native side', () => {
  it('renders the library thumbnail with the stored geometry and the dust cleaning', () => {
    const stroke = { points: [{ x: 0.5, y: 0.5 }], r: 0.03 };
    const turned = crop({ rect: { x: 0.1, y: 0.2, w: 0.5, h: 0.6 }, rot90: 1, flipH: true, angle: 2 });
    expect(thumbnailView(turned, { strokes: [stroke], irRemoval: { enabled: true, sensitivity: 70 } })).toEqual({
      image_crop: [0.1, 0.2, 0.5, 0.6],
      rot90: 1,
      flip_h: true,
      flip_v: false,
      angle: 2,
      dust: [stroke],
      ir_removal: { enabled: true, sensitivity: 70 }
    });
    expect(thumbnailView(null, {})).toEqual({
      image_crop: null,
      rot90: 0,
      flip_h: false,
      flip_v: false,
      angle: 0,
      dust: [],
      ir_removal: { enabled: false, sensitivity: 50 }
    });
  });
});

describe('removing a dust spot', () => {
  const a = { points: [{ x: 0.1, y: 0.1 }], r: 0.02 };
  const b = { points: [{ x: 0.9, y: 0.9 }], r: 0.02 };
  const state: DustState = { strokes: [a, b], aiApplied: true };
  const auto = [{ x: 0.3, y: 0.4 }];
  it.each<[string, { kind: 'stroke' | 'auto'; index: number }, DustState | null]>([
    ['a stroke is dropped and the AI result is stale', { kind: 'stroke', index: 0 }, { strokes: [b], aiApplied: false }],
    ['an automatic spot becomes an exclusion at its place', { kind: 'auto', index: 0 }, { ...state, autoDustExclusions: [{ x: 0.3, y: 0.4 }] }],
    ['an automatic spot no longer listed changes nothing', { kind: 'auto', index: 3 }, null]
  ])('%s', (_name, spot, want) => {
    expect(withoutSpot(state, spot, auto)).toEqual(want);
  });
});

describe('Point Color samples', () => {
  it('adds a sample of the picked colour until the list holds eight', () => {
    const one = withPointSample({ exposure: 1 }, { r: 255, g: 0, b: 0 });
    expect(one).toMatchObject({ exposure: 1, pc_samples: [{ hue: 0, sat: 1, lum: 0.5, range: 50 }] });
    let rec = one!;
    for (let i = 1; i < 8; i++) rec = withPointSample(rec, { r: 0, g: 0, b: 255 })!;
    expect((rec.pc_samples as unknown[]).length).toBe(8);
    expect(withPointSample(rec, { r: 0, g: 255, b: 0 })).toBeNull();
  });
});

describe('context menus', () => {
  it('opens the image menu on a filmstrip cell and the viewer menu elsewhere', () => {
    expect(menuAt('img-7', 10, 20)).toEqual({ kind: 'image', x: 10, y: 20, id: 'img-7' });
    expect(menuAt(null, 10, 20)).toEqual({ kind: 'viewer', x: 10, y: 20 });
    expect(menuAt('', 1, 2)).toEqual({ kind: 'viewer', x: 1, y: 2 });
  });
});

describe('keys while a text field is typed in', () => {
  it.each<[string, boolean, boolean]>([
    ['select.all', true, true],
    ['nav.delete', true, true],
    ['edit.copySettings', true, true],
    ['edit.pasteSettings', true, true],
    ['edit.rotateCW', true, false],
    ['crop.commit', true, false],
    ['select.all', false, false]
  ])('%s while typing=%s is left to the field: %s', (action, typing, want) => {
    expect(leftToTyping(action, typing)).toBe(want);
  });
});

describe('the ensure_developed answer', () => {
  const img = (id: string, developed: boolean, thumbnail = '') => ({
    id,
    path: `/r/${id}.tif`,
    file_name: `${id}.tif`,
    thumbnail,
    metadata: { width: 30, height: 20 },
    developed,
    has_ir: false,
    offline: false,
    positive: false,
    thumb_stale: false
  });
  it('merges into its image only, and reloads the pixels only of an image developed just now', () => {
    const list = [img('a', false, 't-a'), img('b', true)];
    const first = withEnsured(list, 'a', img('a', true, 't-new'));
    expect(first.developedNow).toBe(true);
    expect(first.list.map((i) => [i.id, i.developed, i.thumbnail])).toEqual([
      ['a', true, 't-a'],
      ['b', true, '']
    ]);
    expect(withEnsured(first.list, 'a', img('a', true)).developedNow).toBe(false);
    expect(withEnsured(list, 'gone', img('gone', true)).developedNow).toBe(true);
  });
});
