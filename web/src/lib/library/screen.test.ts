import { describe, expect, it } from 'vitest';
import { folderTitleOf, leftWidthAfter, leftWidthOf, libraryKey, withOverride } from './screen';

const key = (k: string, mods: Partial<{ metaKey: boolean; ctrlKey: boolean; altKey: boolean }> = {}) => ({
  key: k,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  ...mods
});

describe('the Library screen', () => {
  it.each([
    ['nothing stored', null, 232],
    ['a stored width', '300', 300],
    ['the narrowest', '160', 160],
    ['too narrow', '159', 232],
    ['too wide', '481', 232],
    ['not a number', 'wide', 232]
  ])('the folder pane after %s is %s px', (_n, stored, want) => {
    expect(leftWidthOf(stored)).toBe(want);
  });

  it('a drag keeps the folder pane within 160..480 px', () => {
    expect([leftWidthAfter(232, 40), leftWidthAfter(232, -200), leftWidthAfter(400, 200)]).toEqual([272, 160, 480]);
  });

  it.each([
    [null, '—'],
    ['', '—'],
    ['/films/2024/roll 7', 'roll 7'],
    ['/films/2024/', '2024']
  ])('the folder title of %s is %s', (folder, want) => {
    expect(folderTitleOf(folder)).toBe(want);
  });

  it('an empty override removes the image from the metadata map; others stay', () => {
    const map = { a: { camera: 'F3' }, b: { lens: '50' } };
    expect(withOverride(map, 'a', {})).toEqual({ b: { lens: '50' } });
    expect(withOverride(map, 'c', { iso: '400' })).toEqual({ ...map, c: { iso: '400' } });
    expect(map).toEqual({ a: { camera: 'F3' }, b: { lens: '50' } });
  });

  it.each([
    ['Ctrl+A selects the folder', key('A', { ctrlKey: true }), { kind: 'select-all' }],
    ['Command+Backspace deletes the selection', key('Backspace', { metaKey: true }), { kind: 'delete' }],
    ['an arrow moves the active image', key('ArrowRight'), { kind: 'activate', id: 'c' }],
    ['Alt with an arrow does nothing', key('ArrowRight', { altKey: true }), null],
    ['Ctrl with an arrow does nothing', key('ArrowLeft', { ctrlKey: true }), null],
    ['another key does nothing', key('q'), null]
  ])('%s', (_n, e, want) => {
    expect(libraryKey(e, ['a', 'b', 'c'], 'b')).toEqual(want);
  });
});
