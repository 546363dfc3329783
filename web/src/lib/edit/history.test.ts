import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import * as s from '$lib/stores/app';
import { setActive } from '$lib/stores/ops';
import { defaultDustState, defaultEditRecord } from './defaults';
import * as h from './history';

const setParam = (patch: Record<string, unknown>) => s.params.update((p) => ({ ...p, ...patch }));

beforeEach(() => {
  h.resetAllHistories();
  s.editsById.set({});
  s.cropById.set({});
  s.dustById.set({});
  s.metaById.set({});
  s.toast.set(null);
  setActive('a');
  h.ensureHistory();
});

describe('undo history', () => {
  it('keeps the last 50 steps of 51 distinct commits', () => {
    for (let i = 1; i <= 51; i++) {
      setParam({ exposure: i / 100 });
      h.commitEdit();
    }
    const hist = h.historyOf('a')!;
    expect(hist.past).toHaveLength(50);
    // The starting state (exposure 0) can no longer be reached.
    expect(hist.past[0].params.exposure).toBe(0.01);
    for (let i = 0; i < 60; i++) h.undoEdit();
    expect(get(s.params).exposure).toBe(0.01);
  });

  it('makes no step for a commit that changes nothing, and empties the redo list on a new commit', () => {
    h.commitEdit();
    expect(h.historyOf('a')!.past).toHaveLength(0);
    setParam({ contrast: 10 });
    h.commitEdit();
    setParam({ contrast: 20 });
    h.commitEdit();
    h.undoEdit();
    expect(get(s.params).contrast).toBe(10);
    expect(h.historyOf('a')!.future).toHaveLength(1);
    setParam({ saturation: 5 });
    h.commitEdit();
    expect(h.historyOf('a')!.future).toHaveLength(0);
    h.redoEdit();
    expect(get(s.params).saturation).toBe(5);
  });

  it('turns overlapping grouped edits into one step and ignores window commits meanwhile', async () => {
    let release1!: () => void;
    let release2!: () => void;
    const g1 = h.runGroupedEdit(() => new Promise<void>((r) => (release1 = r)));
    const g2 = h.runGroupedEdit(() => new Promise<void>((r) => (release2 = r)));
    setParam({ temp: 6000 });
    h.commitEdit();
    release1();
    await g1;
    setParam({ tint: 12 });
    expect(h.historyOf('a')!.past).toHaveLength(0);
    release2();
    await g2;
    expect(h.historyOf('a')!.past).toHaveLength(1);
    h.undoEdit();
    expect(get(s.params)).toMatchObject({ temp: 5500, tint: 0 });
    expect(get(s.toast)?.msg).toBe('Undo: White Balance');
  });

  it('commits a failing grouped edit and hands its error on', async () => {
    await expect(
      h.runGroupedEdit(async () => {
        setParam({ shadows: 30 });
        throw new Error('boom');
      })
    ).rejects.toThrow('boom');
    expect(h.groupedEditRunning()).toBe(false);
    expect(h.historyOf('a')!.past).toHaveLength(1);
  });

  it('joins a replace-present edit to the latest step', async () => {
    await h.runReplacePresentEdit(() => setParam({ exposure: 1 }));
    expect(h.historyOf('a')!.past).toHaveLength(1); // no step yet: an ordinary commit
    await h.runReplacePresentEdit(() => setParam({ d_max_override: 2.1 }));
    expect(h.historyOf('a')!.past).toHaveLength(1);
    h.undoEdit();
    expect(get(s.params)).toMatchObject({ exposure: 0, d_max_override: null });
  });

  it('moves the baseline past automatic changes only while no step exists', () => {
    setParam({ temp: 4800 });
    h.resetHistoryBaseline();
    expect(h.historyOf('a')!.present.params.temp).toBe(4800);
    setParam({ temp: 5000 });
    h.commitEdit();
    setParam({ temp: 5200 });
    h.resetHistoryBaseline();
    expect(h.historyOf('a')!.present.params.temp).toBe(5000);
  });

  it('restores a missing crop as null and missing metadata as {}', () => {
    s.cropById.set({ a: { rect: { x: 0, y: 0, w: 0.5, h: 0.5 } } });
    s.metaById.set({ a: { note: 'x' } });
    setParam({ exposure: 0.5 });
    h.commitEdit();
    h.undoEdit();
    expect(get(s.cropById).a).toBeNull();
    expect(get(s.metaById).a).toEqual({});
    expect(get(s.toast)?.msg).toBe('Undo: Multiple adjustments');
    h.redoEdit();
    expect(get(s.toast)?.msg).toBe('Redo: Multiple adjustments');
  });

  it('forgets a dropped history', () => {
    h.dropHistory('a');
    expect(h.historyOf('a')).toBeUndefined();
  });
});

describe('naming a change', () => {
  const base = (): h.Snapshot => ({ params: defaultEditRecord(), crop: null, dust: defaultDustState(), meta: {} });
  const cases: [string, (x: h.Snapshot) => void, string][] = [
    ['nothing', () => {}, 'Edit'],
    ['temp and tint', (x) => Object.assign(x.params, { temp: 6100, tint: 4 }), 'White Balance'],
    ['crop and exposure', (x) => ((x.crop = { rect: {} }), (x.params.exposure = 1)), 'Multiple adjustments'],
    ['a channel curve', (x) => (x.params.tc_red = [[0, 0.1], [1, 1]]), 'Tone Curve'],
    ['grading and mixer', (x) => Object.assign(x.params, { cg_sh_hue: 10, cm_red_sat: 3 }), 'Multiple adjustments'],
    ['point colour', (x) => (x.params.pc_samples = [{}]), 'Point Color'],
    ['film base', (x) => (x.params.base_override = [0.8, 0.5, 0.3]), 'Film Profile'],
    ['dust', (x) => (x.dust = { ...x.dust, strokes: [{ points: [], r: 0.01 }] }), 'Dust removal'],
    ['metadata', (x) => (x.meta = { iso: '400' }), 'Metadata'],
    ['an unknown key', (x) => (x.params.monochrome = true), 'Edit'],
    ['texture', (x) => (x.params.texture = 8), 'Texture']
  ];
  it.each(cases)('%s', (_name, change, want) => {
    const a = base();
    const b = base();
    change(b);
    expect(h.changeName(a, b)).toBe(want);
  });
});
