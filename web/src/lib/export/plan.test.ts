import { describe, expect, it } from 'vitest';
import { translate } from '$lib/i18n';
import * as p from './plan';

const opts = (o: Partial<p.ExportOptions> = {}): p.ExportOptions => ({ ...p.defaultOptions(), ...o });

describe('format record', () => {
  it.each([
    ['defaults', opts(), { kind: 'jpeg', quality: 90, maxBytes: null, resizeLongEdge: null }],
    ['max size 2.5', opts({ maxSizeMb: 2.5 }), { kind: 'jpeg', quality: 90, maxBytes: 2621440, resizeLongEdge: null }],
    ['preset 2048', opts({ preset: 2048 }), { kind: 'jpeg', quality: 90, maxBytes: null, resizeLongEdge: 2048 }],
    ['custom 0', opts({ custom: true, customEdge: 0 }), { kind: 'jpeg', quality: 90, maxBytes: null, resizeLongEdge: null }],
    ['custom empty', opts({ custom: true, customEdge: '' }), { kind: 'jpeg', quality: 90, maxBytes: null, resizeLongEdge: null }],
    ['custom 1234.6', opts({ custom: true, customEdge: 1234.6 }), { kind: 'jpeg', quality: 90, maxBytes: null, resizeLongEdge: 1235 }],
    ['tiff 8', opts({ kind: 'tiff', bitDepth: 8, maxSizeMb: 3 }), { kind: 'tiff', bitDepth: 8, maxBytes: null, resizeLongEdge: null }],
    ['png 16, 4096', opts({ kind: 'png', preset: 4096 }), { kind: 'png', bitDepth: 16, maxBytes: null, resizeLongEdge: 4096 }]
  ])('%s', (_n, o, want) => {
    const rec = p.formatRecord(o);
    expect(rec).toEqual(want);
    expect(Object.keys(rec)).toEqual(Object.keys(want)); // the documented key order
  });

  it('is 16-bit only for TIFF and PNG at 16 bits', () => {
    expect([opts(), opts({ kind: 'tiff' }), opts({ kind: 'png', bitDepth: 8 })].map(p.isBit16)).toEqual([false, true, false]);
    expect(p.bodyBytes(3, 2, false)).toBe(24);
    expect(p.bodyBytes(3, 2, true)).toBe(96);
  });
});

describe('output names', () => {
  it.each([
    ['scan.final.tif', 'jpeg', 'scan.final.jpg'],
    ['.hidden', 'jpeg', '.hidden.jpg'],
    ['roll', 'png', 'roll.png'],
    ['a.b.c.TIFF', 'tiff', 'a.b.c.tiff']
  ] as const)('%s as %s → %s', (name, kind, want) => {
    expect(p.outputName(name, kind)).toBe(want);
  });

  it('numbers paths and joins folders', () => {
    expect(p.numberedPath('/out/a.jpg', 1)).toBe('/out/a (1).jpg');
    expect(p.numberedPath('/out.d/readme', 2)).toBe('/out.d/readme (2)');
    expect(p.joinPath('/out', 'a.jpg')).toBe('/out/a.jpg');
    expect(p.joinPath('/out/', 'a.jpg')).toBe('/out/a.jpg');
    expect(p.joinPath('C:\\out', 'a.jpg')).toBe('C:\\out\\a.jpg');
  });

  it('makes a plan distinct: repeats take the first number free in the plan and on disk', async () => {
    const disk = new Set(['/o/a (1).jpg']);
    const plan = await p.distinctPlan(['/o/a.jpg', '/o/b.jpg', '/o/a.jpg', '/o/a (2).jpg', '/o/a.jpg'], async (ps) =>
      ps.map((x) => disk.has(x))
    );
    expect(plan).toEqual(['/o/a.jpg', '/o/b.jpg', '/o/a (3).jpg', '/o/a (2).jpg', '/o/a (4).jpg']);
    expect(new Set(plan).size).toBe(plan.length);
  });
});

describe('bake spec and header', () => {
  it('keeps the documented keys and order', () => {
    const spec = p.bakeSpec(
      { rect: { x: 0.1, y: 0.2, w: 0.5, h: 0.6 }, rot90: 1, flipH: true, flipV: false, angle: 2 },
      { strokes: [{ points: [{ x: 0.1, y: 0.2 }], r: 0.01 }], irRemoval: { enabled: true, sensitivity: 70 } }
    );
    expect(Object.keys(spec)).toEqual(['rot90', 'flip_h', 'flip_v', 'angle', 'image_crop', 'dust', 'ir_removal', 'auto_dust', 'auto_dust_exclusions']);
    expect(spec.image_crop).toEqual([0.1, 0.2, 0.5, 0.6]);
    expect(spec.dust).toEqual([{ points: [[0.1, 0.2]], r: 0.01 }]);
    expect(p.bakeSpec(null, {})).toMatchObject({ rot90: 0, image_crop: null, dust: [], ir_removal: { enabled: false, sensitivity: 50 } });
    const meta = p.finishMeta('id', '/o/é.jpg', { w: 2, h: 1, bit16: false }, { kind: 'jpeg' }, null);
    expect(Object.keys(meta)).toEqual(['id', 'outPath', 'readback', 'format', 'metaOverride']);
  });
});

describe('grid selection and summary', () => {
  const ids = ['a', 'b', 'c', 'd'];
  it('starts from the Library selection, else everything', () => {
    expect(p.initialSelection(ids, new Set(['c', 'x', 'b']))).toEqual({ selected: new Set(['b', 'c']), anchor: 'c' });
    expect(p.initialSelection(ids, new Set()).selected.size).toBe(4);
  });
  it('selects ranges, toggles and single images', () => {
    const s0 = p.clickInGrid(ids, { selected: new Set(), anchor: null }, 'b', {});
    const s1 = p.clickInGrid(ids, s0, 'd', { shift: true });
    expect([...s1.selected].sort()).toEqual(['b', 'c', 'd']);
    const s2 = p.clickInGrid(ids, s1, 'c', { meta: true });
    expect([...s2.selected].sort()).toEqual(['b', 'd']);
    expect(p.clickInGrid(ids, { selected: new Set(), anchor: 'zz' }, 'a', { shift: true })).toEqual({ selected: new Set(['a']), anchor: 'a' });
  });
  it.each([
    [{ done: 1, total: 1, failed: 0, skipped: 0 }, '✓ Exported 1 image', true],
    [{ done: 3, total: 3, failed: 0, skipped: 0 }, '✓ Exported 3 images', true],
    [{ done: 2, total: 3, failed: 1, skipped: 0 }, 'Exported 2 of 3 · 1 failed', false],
    [{ done: 0, total: 0, failed: 0, skipped: 3 }, '✓ 0 of 0 exported · 3 skipped', true]
  ])('summary %j', (r, text, ok) => {
    expect(p.summary(r, translate)).toEqual({ text, ok });
  });
});

describe('run progress', () => {
  it.each([
    ['nothing done', 0, 4, [], 0],
    ['two of four, one half way', 2, 4, [0.5], 0.625],
    ['under-way shares are clamped', 1, 2, [1.7], 1],
    ['an empty run is complete', 0, 0, [], 1]
  ])('%s', (_n, finished, total, underWay, want) => {
    expect(p.runFraction(finished, total, underWay)).toBeCloseTo(want, 9);
  });
});
