import { get, writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CatalogSnapshot, ImageEntry } from '$lib/client/types';
import { locale } from '$lib/i18n';
import * as s from '$lib/stores/app';
import { Saver, hydrate, watchMap } from './index';

function img(id: string): ImageEntry {
  return {
    id,
    path: `/f/${id}.tif`,
    file_name: `${id}.tif`,
    thumbnail: '',
    metadata: {},
    developed: true,
    has_ir: false,
    offline: false
  } as ImageEntry;
}

function snap(part: Partial<CatalogSnapshot>): CatalogSnapshot {
  return { images: [], edits: [], prefs: {}, app_state: {}, ...part };
}

describe('hydration', () => {
  beforeEach(() => {
    s.module.set('scan');
    s.activeId.set(null);
    s.gridZoom.set(55);
    locale.set('en');
  });

  it('overlays stored records on the defaults and keeps a stored null crop', () => {
    hydrate(
      snap({
        images: [img('a'), img('b')],
        edits: [
          { image_id: 'a', params: { exposure: 1.5 }, crop: null, dust: { showSpots: false }, meta: { note: 'x' } },
          { image_id: 'b', params: null, crop: { rect: { x: 0, y: 0, w: 1, h: 1 } }, dust: null, meta: null }
        ]
      })
    );
    const edits = get(s.editsById);
    expect(edits.a.exposure).toBe(1.5);
    expect(edits.a.pz_strength).toBe(0.7);
    expect(Object.keys(edits.a).length).toBe(80);
    expect('b' in edits).toBe(false);
    expect(get(s.cropById)).toEqual({ a: null, b: { rect: { x: 0, y: 0, w: 1, h: 1 } } });
    expect(get(s.dustById).a).toMatchObject({ showSpots: false, strokes: [] });
    expect(get(s.metaById)).toEqual({ a: { note: 'x' } });
    expect(get(s.images)[0]).toMatchObject({ positive: false, thumb_stale: false });
  });

  it.each([
    [{ module: 'finish' }, 'scan'],
    [{ module: 'develop' }, 'develop'],
    [{ module: 'roll' }, 'roll'],
    [{ module: 'nonsense' }, 'scan']
  ])('restores app_state %o as module %s', (app_state, want) => {
    hydrate(snap({ app_state }));
    expect(get(s.module)).toBe(want);
  });

  it('makes the first image active when the stored one is gone, and none without images', () => {
    hydrate(snap({ images: [img('a'), img('b')], app_state: { active_id: 'b' } }));
    expect(get(s.activeId)).toBe('b');
    hydrate(snap({ images: [img('a'), img('b')], app_state: { active_id: 'gone' } }));
    expect(get(s.activeId)).toBe('a');
    s.activeId.set(null);
    hydrate(snap({ app_state: { active_id: 'gone' } }));
    expect(get(s.activeId)).toBeNull();
  });

  it('refuses values it cannot use and skips texts that do not parse', () => {
    hydrate(
      snap({
        prefs: { locale: 'fr', roll_film_format: '220', hotkey_bindings: '{broken', telemetry: 'yes' },
        app_state: {
          grid_zoom: 'wide',
          'folder_base:/a': '[0.1,0.2]',
          'folder_base:': '[0.5,0.4,0.3]',
          'folder_base:/b': 'nope',
          undevelopable_ids: '["x", 3, "y"]'
        }
      })
    );
    expect(get(locale)).toBe('en');
    expect(get(s.rollFilmFormat)).toBe('135');
    expect(get(s.hotkeyBindings)).toEqual({});
    expect(get(s.telemetryOn)).toBe(false);
    expect(get(s.gridZoom)).toBe(55);
    expect(get(s.folderBaseByPath)).toEqual({ '': [0.5, 0.4, 0.3] });
    expect([...get(s.undevelopableIds)]).toEqual(['x', 'y']);
    hydrate(snap({ prefs: { locale: 'ja', telemetry: 'on' }, app_state: { grid_zoom: '0' } }));
    expect(get(locale)).toBe('ja');
    expect(get(s.telemetryOn)).toBe(true);
    expect(get(s.gridZoom)).toBe(0);
  });
});

describe('saver', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends one save per key 400 ms after its last change, keys independent', () => {
    const sent: [string, string][] = [];
    const saver = new Saver(async (k, v) => sent.push([k, v]));
    for (let i = 0; i < 10; i++) {
      if (i > 0) vi.advanceTimersByTime(30);
      saver.request('a', `v${i}`);
    }
    saver.request('b', 'only');
    vi.advanceTimersByTime(399);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([
      ['a', 'v9'],
      ['b', 'only']
    ]);
  });

  it('sends pending values at once when flushed, and nothing twice', () => {
    const sent: [string, string][] = [];
    const saver = new Saver(async (k, v) => sent.push([k, v]));
    saver.request('locale', 'ja');
    vi.advanceTimersByTime(100);
    saver.flush();
    expect(sent).toEqual([['locale', 'ja']]);
    vi.advanceTimersByTime(1000);
    saver.flush();
    expect(sent.length).toBe(1);
  });

  it('saves an entry put back to none as null, and drops the waiting value of a deleted image', () => {
    const sent: [string, string][] = [];
    const saver = new Saver(async (k, v) => sent.push([k, v]));
    const store = writable<Record<string, unknown>>({ kept: { exposure: 0 }, gone: { exposure: 0 } });
    const stop = watchMap(store, saver, (id) => id !== 'gone');
    // An automatic record arrives for both, then both entries leave the map before it was saved.
    store.set({ kept: { exposure: 1 }, gone: { exposure: 1 } });
    vi.advanceTimersByTime(100);
    store.set({});
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual([['kept', 'null']]);
    stop();
  });
});
