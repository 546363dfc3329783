import { afterEach, describe, expect, it } from 'vitest';
import type { ImageEntry } from '$lib/client/types';
import { cropById, dustById, editsById, images } from '$lib/stores/app';
import { prefetchOrder, prefetchRequest } from './prefetch';

function entry(id: string, developed = true, w = 6000, h = 4000): ImageEntry {
  return {
    id,
    path: `/roll/${id}.tif`,
    file_name: `${id}.tif`,
    thumbnail: '',
    metadata: { width: w, height: h },
    developed,
    has_ir: false,
    offline: false,
    positive: false,
    thumb_stale: false
  };
}

afterEach(() => {
  images.set([]);
  cropById.set({});
  dustById.set({});
  editsById.set({});
});

describe('neighbour prefetch', () => {
  it('takes the nearest developed neighbours without a cached preview, earlier first at equal distance', () => {
    const list = Array.from({ length: 10 }, (_, k) => ({ id: `i${k + 1}`, developed: k !== 1 }));
    expect(prefetchOrder(list, 'i5', { i9: 'u' }, 24)).toEqual(['i4', 'i6', 'i3', 'i7', 'i8', 'i1', 'i10']);
    expect(prefetchOrder(list, 'i5', {}, 3)).toEqual(['i4', 'i6', 'i3']);
    // Not in the folder: counted from position 0.
    expect(prefetchOrder(list.slice(0, 3), 'x', {}, 24)).toEqual(['i1', 'i3']);
  });

  it('asks a 50 % crop of 6000 x 4000 as its 3000 x 2000 rectangle at 1080 x 720', () => {
    images.set([entry('a'), entry('b', false)]);
    cropById.set({ a: { rect: { x: 0.25, y: 0.25, w: 0.5, h: 0.5 }, rot90: 0 } });
    const r = prefetchRequest('a', 1080)!;
    expect(r.view).toMatchObject({ crop: [0, 0, 3000, 2000], out_w: 1080, out_h: 720, image_crop: [0.25, 0.25, 0.5, 0.5], rot90: 0, finish: true, raw: false });
    expect(r.params.base_override).toBeNull();
    expect(prefetchRequest('b', 1080)).toBeNull();
    expect(prefetchRequest('nope', 1080)).toBeNull();
  });

  it('swaps the sides for an odd quarter turn and never enlarges', () => {
    images.set([entry('a', true, 600, 400)]);
    cropById.set({ a: { rot90: 1, flipH: true } });
    const r = prefetchRequest('a', 1080)!;
    expect(r.view).toMatchObject({ crop: [0, 0, 400, 600], out_w: 400, out_h: 600, rot90: 1, flip_h: true, flip_v: false, image_crop: null });
  });
});
