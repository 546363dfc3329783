import { describe, expect, it } from 'vitest';
import type { ImageEntry } from '$lib/client/types';
import { frameAspect, rollKey, type RollTool } from './screen';

describe('the Whole roll screen', () => {
  const img = { metadata: { width: 3000, height: 2000 } } as unknown as ImageEntry;

  it.each([
    ['without a crop', null, 1.5],
    ['turned a quarter', { rot90: 1 }, 2000 / 3000],
    ['turned a half', { rot90: 2 }, 1.5],
    ['cut to a square of the picture', { rot90: 0, rect: { w: 0.5, h: 0.75 } }, 1]
  ])('a frame %s', (_n, crop, want) => {
    expect(frameAspect(img, crop)).toBeCloseTo(want, 12);
  });

  it('a frame without a size has no shape', () => {
    expect(frameAspect({ metadata: {} } as unknown as ImageEntry, null)).toBe(0);
  });

  const k = (key: string, mod = false) => ({ key, metaKey: false, ctrlKey: mod });
  it.each<[string, RollTool, ReturnType<typeof k>, boolean, ReturnType<typeof rollKey>]>([
    ['Escape closes the base picker', 'base', k('Escape'), false, 'close'],
    ['Enter does nothing in the base picker', 'base', k('Enter'), false, null],
    ['Escape closes the crop tool', 'crop', k('Escape'), false, 'close'],
    ['Enter applies the crop', 'crop', k('Enter'), false, 'apply'],
    ['Enter in a field does not', 'crop', k('Enter'), true, null],
    ['X swaps the orientation', 'crop', k('X'), false, 'swap'],
    ['Ctrl+X does not', 'crop', k('x', true), false, null],
    ['Ctrl+] turns right', 'crop', k(']', true), false, 'turn-right'],
    ['Ctrl+[ turns left', 'crop', k('[', true), false, 'turn-left'],
    ['no tool takes no key', 'none', k('Escape'), false, null]
  ])('%s', (_n, tool, e, typing, want) => {
    expect(rollKey(tool, e, typing)).toBe(want);
  });
});
