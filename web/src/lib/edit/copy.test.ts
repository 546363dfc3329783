import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import * as s from '$lib/stores/app';
import { setActive } from '$lib/stores/ops';
import { defaultEditRecord } from './defaults';
import * as c from './copy';
import { resetAllHistories } from './history';

beforeEach(() => {
  resetAllHistories();
  s.images.set([]);
  s.editsById.set({});
  s.cropById.set({});
  s.copiedSettings.set(null);
  s.toast.set(null);
  setActive('src');
});

describe('relative values', () => {
  const cases: [string, number, number, number, number][] = [
    // key, current, new, old, expected
    ['temp', 4000, 6000, 5000, 4615.38],
    ['temp', 20000, 6000, 5000, 25000],
    ['exposure', 4.5, 1, 0, 5],
    ['exposure', 4.5, 2, 0, 5],
    ['tint', -90, -30, 0, -100],
    ['contrast', 10, 25, 5, 30]
  ];
  it.each(cases)('%s %d moved by %d ← %d gives %d', (key, cur, next, old, want) => {
    expect(c.relativeValue(key, cur, next, old)).toBeCloseTo(want, 1);
  });

  it('carries the other keys absolutely and leaves the excluded ones', () => {
    const old = defaultEditRecord();
    const next = { ...old, temp: 6000, exposure: 1, texture: 12, base_override: [1, 1, 1], positive: true };
    const map = c.applyRelative({ b: { ...defaultEditRecord(), temp: 4000, exposure: 4.5 } }, ['b'], next, { ...old, temp: 5000 });
    expect(map.b.temp).toBeCloseTo(4615.4, 0);
    expect(map.b).toMatchObject({ exposure: 5, texture: 12, base_override: null, positive: false });
  });
});

describe('copy and paste', () => {
  it('toasts "Copy settings first" without a copy', () => {
    c.pasteSettings();
    expect(get(s.toast)?.msg).toBe('Copy settings first');
  });

  it('copies the defaults from an image without edits (temp 5500)', () => {
    s.copySettingsOpen.set(true);
    c.copySettings(c.defaultGroups());
    expect(get(s.copySettingsOpen)).toBe(false);
    expect(get(s.copiedSettings)).toMatchObject({ tempOffset: 0, crop: null, groups: c.defaultGroups() });
    expect(get(s.toast)?.msg).toBe('Settings copied');
    s.editsById.set({ dst: { ...defaultEditRecord(), temp: 3000, exposure: 2 } });
    c.applySettings(['dst'], get(s.copiedSettings)!, c.defaultGroups());
    expect(get(s.editsById).dst).toMatchObject({ temp: 5500, exposure: 2 });
    expect(get(s.toast)?.msg).toBe('Settings applied');
  });

  it('applies each group alone', () => {
    const src = { ...defaultEditRecord(), temp: 6500, exposure: 1.5, contrast: 20, base_override: [0.7, 0.4, 0.2] };
    const copied: c.CopiedSettings = { params: src, crop: null, tempOffset: 1000 };
    const only = (g: Partial<c.ApplyGroups>) => ({ toneColor: false, crop: false, base: false, exposure: false, ...g });
    const start = () => {
      s.editsById.set({ t: { ...defaultEditRecord(), exposure: -1 } });
      s.cropById.set({ t: { rect: { x: 0.1, y: 0.1, w: 0.5, h: 0.5 } } });
    };
    start();
    c.applySettings(['t'], copied, only({ crop: true }));
    expect(get(s.cropById).t).toBeNull(); // the source had no crop
    expect(get(s.editsById).t.exposure).toBe(-1);
    start();
    c.applySettings(['t'], copied, only({ exposure: true }));
    expect(get(s.editsById).t).toMatchObject({ exposure: 1.5, contrast: 0, base_override: null });
    start();
    c.applySettings(['t'], copied, only({ base: true }));
    expect(get(s.editsById).t).toMatchObject({ exposure: -1, base_override: [0.7, 0.4, 0.2] });
    start();
    c.applySettings(['t'], copied, only({ toneColor: true }));
    expect(get(s.editsById).t).toMatchObject({ exposure: -1, contrast: 20, temp: 6500, base_override: null });
    expect(get(s.cropById).t).not.toBeNull();
  });

  it('counts the images in the toast and never shares records between them', () => {
    const copied: c.CopiedSettings = { params: { ...defaultEditRecord(), tc_curve: [[0, 0], [0.5, 0.6], [1, 1]] }, crop: null, tempOffset: 0 };
    c.applySettings(['x', 'y', 'z'], copied, c.defaultGroups());
    expect(get(s.toast)?.msg).toBe('Settings applied to 3 images');
    const m = get(s.editsById);
    expect(m.x.tc_curve).toEqual(m.y.tc_curve);
    expect(m.x.tc_curve).not.toBe(m.y.tc_curve);
  });
});
