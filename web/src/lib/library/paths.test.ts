import { describe, expect, it } from 'vitest';
import * as p from './paths';

describe('import path lists', () => {
  it.each([
    [['/r/IMG_1.dng', '/r/img_1.jpg', '/r/IMG_2.jpg'], ['/r/IMG_1.dng', '/r/IMG_2.jpg']],
    [['/r/a.TIF', '/r/A.JPG', '/r/a.png'], ['/r/a.TIF']],
    [['/r/a.jpg', '/s/a.dng'], ['/r/a.jpg', '/s/a.dng']],
    [['/r/.jpg', '/r/.dng'], ['/r/.jpg', '/r/.dng']],
    [['C:\\r\\x.tiff', 'C:/r/x.jpeg'], ['C:\\r\\x.tiff']]
  ])('dropPreviewJpgs %j', (input, want) => {
    expect(p.dropPreviewJpgs(input)).toEqual(want);
  });

  it('keeps importable files only', () => {
    const input = ['/r/._IMG_1.dng', '/r/notes.txt', '/r/a.JPEG', '/r/b.tif', '/r/c', '/r/.hidden.png', '/r/d.heic', 'C:\\x\\e.PNG'];
    expect(p.filterImportable(input)).toEqual(['/r/a.JPEG', '/r/b.tif', 'C:\\x\\e.PNG']);
  });

  it('merges listings keeping first occurrences', () => {
    expect(p.mergeListings([['a', 'b'], ['b', 'c', 'a'], ['d']])).toEqual(['a', 'b', 'c', 'd']);
  });

  it.each([
    [['A', 'B', 'A', 'B'], 'B'],
    [['B', 'A', 'A'], 'A'],
    [['A', 'B', 'B', 'A'], 'A'],
    [[], null]
  ])('the winning folder of %j is %s', (folders, want) => {
    expect(p.winningFolder(folders)).toBe(want);
  });
});
