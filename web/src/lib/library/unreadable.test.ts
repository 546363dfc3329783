import { describe, expect, it } from 'vitest';
import { PLACEHOLDER_THUMBNAIL, isUnreadable, refusalReason, unreadableReason } from './unreadable';

describe('unreadable files', () => {
  it.each([
    ['the placeholder of an undeveloped entry', { developed: false, thumbnail: PLACEHOLDER_THUMBNAIL }, true],
    ['a real thumbnail', { developed: false, thumbnail: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAUAAAA' }, false],
    ['a developed entry whose thumbnail was never replaced', { developed: true, thumbnail: PLACEHOLDER_THUMBNAIL }, false],
    ['no thumbnail at all', { developed: false, thumbnail: '' }, false]
  ])('%s', (_name, img, want) => {
    expect(isUnreadable(img)).toBe(want);
  });

  it.each([
    ['a missing file', { offline: true, metadata: { file_size: 0 } }, 'unreadable.missing'],
    ['an empty file', { offline: false, metadata: { file_size: 0 } }, 'unreadable.empty'],
    ['a file without a size', { offline: false, metadata: {} }, 'unreadable.empty'],
    ['a file of text', { offline: false, metadata: { file_size: 51 } }, 'unreadable.notPicture']
  ])('names why: %s', (_name, img, key) => {
    expect(unreadableReason(img).key).toBe(key);
  });

  it('says a refused folder or pipe in its own words, and passes any other sentence on', () => {
    expect(refusalReason('not a regular file: /roll/x.tif')).toEqual({ key: 'library.refused.notAFile' });
    expect(refusalReason('database is locked')).toEqual({
      key: 'library.refused.other',
      values: { detail: 'database is locked' }
    });
  });
});
