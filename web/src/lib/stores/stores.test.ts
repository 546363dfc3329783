import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ImageEntry } from '$lib/client/types';
import * as s from './app';
import * as ops from './ops';

function img(id: string, path: string, developed = false): ImageEntry {
  return {
    id,
    path,
    file_name: path.split('/').pop()!,
    thumbnail: '',
    metadata: {},
    developed,
    has_ir: false,
    offline: false,
    positive: false,
    thumb_stale: false
  };
}

beforeEach(() => {
  s.images.set([]);
  s.editsById.set({});
  s.selectedFolder.set(null);
  s.undevelopableIds.set(new Set());
  ops.setActive(null);
  s.previewById.set({});
});

describe('params view', () => {
  it('reads defaults without a record, stores copies under the active id, ignores writes with none active', () => {
    s.params.set({ exposure: 3 });
    expect(get(s.editsById)).toEqual({});
    ops.setActive('a');
    const first = get(s.params);
    expect(first.temp).toBe(5500);
    expect(get(s.params)).not.toBe(first); // a fresh copy of the defaults each time
    const rec = { ...first, exposure: 1 };
    s.params.set(rec);
    expect(get(s.editsById).a).toEqual(rec);
    expect(get(s.editsById).a).not.toBe(rec);
    s.params.update((p) => ({ ...p, exposure: 2 }));
    expect(get(s.editsById).a.exposure).toBe(2);
    ops.setActive('b');
    s.params.update((p) => ({ ...p, tint: 5 }));
    expect(get(s.editsById).b.temp).toBe(5500);
    expect(get(s.editsById).b.tint).toBe(5);
  });

  it('derives the active crop, dust and metadata with their fallbacks', () => {
    ops.setActive('a');
    expect(get(s.activeCrop)).toBeNull();
    expect(get(s.activeMeta)).toEqual({});
    expect(get(s.activeDust).showSpots).toBe(true);
    s.cropById.set({ a: { rect: { x: 0, y: 0, w: 1, h: 1 } } });
    expect(get(s.activeCrop)).toEqual({ rect: { x: 0, y: 0, w: 1, h: 1 } });
  });
});

describe('folders and counts', () => {
  it('places images in folders by path, with backslashes as separators', () => {
    const list = [img('1', '/r/a/x.tif'), img('2', 'C:\\r\\a\\b\\y.tif', true), img('3', '/r/ab/z.tif'), img('4', 'bare.tif')];
    s.images.set(list);
    expect(s.folderOf('C:\\r\\a\\b\\y.tif')).toBe('C:/r/a/b');
    expect(s.folderOf('bare.tif')).toBe('');
    s.selectedFolder.set('/r/a');
    expect(get(s.folderImages).map((i) => i.id)).toEqual(['1']);
    s.selectedFolder.set('C:/r/a');
    expect(get(s.folderImages).map((i) => i.id)).toEqual(['2']);
    s.selectedFolder.set(null);
    expect(get(s.folderImages).map((i) => i.id)).toEqual(['1', '2', '3', '4']);
    s.undevelopableIds.set(new Set(['3']));
    expect(get(s.undevelopedCount)).toBe(2);
    expect(get(s.hasDeveloped)).toBe(true);
  });
});

describe('selection', () => {
  beforeEach(() => s.images.set(['a', 'b', 'c', 'd'].map((id) => img(id, `/f/${id}.tif`))));
  const sel = () => [...get(s.selection).selected].sort();

  it('extends from the anchor with Shift and toggles with Command or Control', () => {
    ops.setActive('b');
    ops.clickSelect('d', { shift: true });
    expect(sel()).toEqual(['b', 'c', 'd']);
    expect(get(s.selection).anchor).toBe('b');
    expect(get(s.activeId)).toBe('b');
    ops.clickSelect('c', { meta: true });
    expect(sel()).toEqual(['b', 'd']);
    expect(get(s.selection).anchor).toBe('c');
    ops.clickSelect('a', { shift: true });
    expect(sel()).toEqual(['a', 'b', 'c']);
  });

  it('selects only the clicked image for Shift without a usable anchor', () => {
    ops.setActive('b');
    s.selectedFolder.set('/elsewhere');
    ops.clickSelect('c', { shift: true });
    expect(sel()).toEqual(['c']);
    expect(get(s.selection).anchor).toBe('c');
  });

  it('targets the selection, else the active image, else nothing', () => {
    expect(ops.targetIds()).toEqual([]);
    ops.setActive('a');
    expect(ops.targetIds()).toEqual(['a']);
    s.selection.set({ selected: new Set(), anchor: null });
    expect(ops.targetIds()).toEqual(['a']);
    ops.toggleSelectAll(['a', 'b']);
    expect(sel()).toEqual(['a', 'b']);
    expect(get(s.selection).anchor).toBe('b');
    ops.toggleSelectAll(['a', 'b']);
    expect(sel()).toEqual([]);
  });

  it('keeps the active image when it lies in the chosen folder, else takes the first there', () => {
    s.images.set([img('a', '/x/a.tif'), img('b', '/y/b.tif'), img('c', '/y/c.tif')]);
    ops.setActive('c');
    ops.selectFolder('/y');
    expect(get(s.activeId)).toBe('c');
    ops.selectFolder('/x');
    expect(get(s.activeId)).toBe('a');
    ops.selectFolder('/none');
    expect(get(s.activeId)).toBeNull();
    expect(sel()).toEqual([]);
  });
});

describe('preview cache', () => {
  it('keeps the newest 96 previews and moves a changed one to the end', () => {
    for (let i = 0; i < 100; i++) ops.rememberPreview(`id${i}`, `u${i}`);
    let keys = Object.keys(get(s.previewById));
    expect(keys.length).toBe(96);
    expect(keys[0]).toBe('id4');
    const before = get(s.previewById);
    ops.rememberPreview('id4', 'u4');
    expect(get(s.previewById)).toBe(before); // same URL: nothing changes
    ops.rememberPreview('id4', 'new');
    keys = Object.keys(get(s.previewById));
    expect(keys[95]).toBe('id4');
    ops.forgetPreview('id4');
    expect('id4' in get(s.previewById)).toBe(false);
  });
});

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('lets a second toast replace the first and stay its full duration', () => {
    ops.showToast('one');
    vi.advanceTimersByTime(2000);
    ops.showToast('two');
    vi.advanceTimersByTime(500); // the first toast's time is over now
    expect(get(s.toast)?.msg).toBe('two');
    vi.advanceTimersByTime(1899);
    expect(get(s.toast)?.msg).toBe('two');
    vi.advanceTimersByTime(1);
    expect(get(s.toast)).toBeNull();
  });
});
