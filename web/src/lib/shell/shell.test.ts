import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { module, onboardingDone, tourStep } from '$lib/stores/app';
import { historyKey } from './keys';
import { detectOs, hdrModeFor } from './probe';
import { tabs } from './tabs';
import { advanceTour, endTour, installTourTrigger, placeTip, startTour } from './tour';

describe('tabs', () => {
  const base = { module: 'scan' as const, scanRoll: '/r1', readyRoll: '', hasImages: false, hasDeveloped: false };
  const ids = (list: ReturnType<typeof tabs>) => list.map((t) => t.id);

  it('shows Ready to save only while the ready roll is the roll being scanned', () => {
    expect(ids(tabs(base))).toEqual(['scan', 'library', 'roll', 'develop', 'export']);
    expect(ids(tabs({ ...base, readyRoll: '/r1' }))).toContain('finish');
    expect(ids(tabs({ ...base, readyRoll: '/r2' }))).not.toContain('finish');
    expect(ids(tabs({ ...base, scanRoll: '', readyRoll: '' }))).not.toContain('finish');
  });

  it('marks Scan active on the finish screen once Ready to save is gone', () => {
    const active = (s: typeof base | any) => tabs(s).filter((t) => t.active).map((t) => t.id);
    expect(active({ ...base, module: 'finish', readyRoll: '/r1' })).toEqual(['finish']);
    expect(active({ ...base, module: 'finish', readyRoll: '/r2' })).toEqual(['scan']);
    expect(active({ ...base, module: 'develop' })).toEqual(['develop']);
  });

  it('enables the image tabs with images and Export with a developed one', () => {
    const enabled = (s: typeof base) => tabs(s).filter((t) => t.enabled).map((t) => t.id);
    expect(enabled(base)).toEqual(['scan', 'library']);
    expect(enabled({ ...base, hasImages: true })).toEqual(['scan', 'library', 'roll', 'develop']);
    expect(enabled({ ...base, hasImages: true, hasDeveloped: true })).toContain('export');
  });
});

describe('undo keys', () => {
  const key = (k: string, mods: Partial<{ metaKey: boolean; ctrlKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    ...mods
  });
  it.each([
    [key('z', { metaKey: true }), null, 'undo'],
    [key('Z', { ctrlKey: true }), null, 'undo'],
    [key('z', { metaKey: true, shiftKey: true }), null, 'redo'],
    [key('y', { ctrlKey: true }), null, 'redo'],
    [key('y', { metaKey: true }), null, null],
    [key('z'), null, null],
    [key('u'), 'edit.undo', 'undo'],
    [key('r'), 'edit.redo', 'redo'],
    [key('z', { metaKey: true }), 'nav.next', 'undo']
  ])('%o with action %s gives %s', (e, action, want) => {
    expect(historyKey(e, action)).toBe(want);
  });
});

describe('display probe', () => {
  it.each([
    [undefined, 'linux'],
    [{ platform: 'MacIntel' }, 'macos'],
    [{ platform: 'Win32' }, 'windows'],
    [{ platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' }, 'macos'],
    [{ platform: 'Linux x86_64' }, 'linux']
  ])('reads %o as %s', (nav, os) => {
    expect(detectOs(nav)).toBe(os);
  });

  it('hides HDR on Linux and goes live only with an HDR display and a surface', () => {
    expect(hdrModeFor('linux', true, true)).toBe('hidden');
    expect(hdrModeFor('macos', true, true)).toBe('live-edr');
    expect(hdrModeFor('macos', false, true)).toBe('gainmap-fallback');
    expect(hdrModeFor('windows', true, false)).toBe('gainmap-fallback');
  });
});

describe('tour', () => {
  it('walks its three steps and ends done; advancing another step does nothing', () => {
    onboardingDone.set(false);
    startTour();
    expect(get(module)).toBe('roll');
    expect(get(tourStep)).toBe('base-tool');
    advanceTour('develop-tab');
    expect(get(tourStep)).toBe('base-tool');
    advanceTour('base-tool');
    advanceTour('crop-tool');
    expect(get(tourStep)).toBe('develop-tab');
    advanceTour('develop-tab');
    expect(get(tourStep)).toBeNull();
    expect(get(onboardingDone)).toBe(true);
  });

  it('starts once when the page starts on Whole roll with the tour never done', async () => {
    endTour();
    onboardingDone.set(false);
    tourStep.set(null);
    module.set('roll');
    const stop = installTourTrigger();
    await Promise.resolve();
    expect(get(tourStep)).toBe('base-tool');
    endTour();
    onboardingDone.set(false);
    module.set('scan');
    module.set('roll');
    await Promise.resolve();
    expect(get(tourStep)).toBeNull(); // at most once while the page is loaded
    stop();
  });

  it('waits for the Whole roll screen and never starts when the tour was done', async () => {
    onboardingDone.set(true);
    tourStep.set(null);
    module.set('scan');
    const stop = installTourTrigger();
    module.set('roll');
    await Promise.resolve();
    expect(get(tourStep)).toBeNull();
    stop();
  });

  it('places the tip below the anchor, above it when there is no room, and inside the window', () => {
    const vp = { width: 800, height: 600 };
    expect(placeTip({ left: 100, top: 40, width: 100, height: 30 }, 120, vp)).toEqual({ left: 25, top: 80 });
    expect(placeTip({ left: 700, top: 500, width: 80, height: 30 }, 120, vp)).toEqual({ left: 542, top: 370 });
    expect(placeTip({ left: 0, top: 50, width: 20, height: 500 }, 120, vp)).toEqual({ left: 8, top: 8 });
  });

  it.each([
    // [case, anchor, panel, tip height, where]
    ['beside a right-hand panel, level with the anchor', { left: 560, top: 100, width: 80, height: 26 }, { left: 540, top: 50, width: 250, height: 540 }, 140, { left: 280, top: 100 }],
    ['kept inside the window at the bottom', { left: 560, top: 540, width: 80, height: 26 }, { left: 540, top: 50, width: 250, height: 540 }, 140, { left: 280, top: 452 }],
    ['to the right of a left-hand panel', { left: 20, top: 100, width: 80, height: 26 }, { left: 8, top: 50, width: 200, height: 540 }, 140, { left: 218, top: 100 }],
    ['below the anchor when no side has room', { left: 300, top: 100, width: 80, height: 26 }, { left: 200, top: 50, width: 400, height: 540 }, 140, { left: 215, top: 136 }]
  ])('%s', (_case, anchor, panel, h, where) => {
    expect(placeTip(anchor, h, { width: 800, height: 600 }, panel)).toEqual(where);
  });
});
