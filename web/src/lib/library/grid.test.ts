import { describe, expect, it } from 'vitest';
import { dropPreviewJpgs } from './paths';
import {
  arrowTarget,
  buildFolderTree,
  dateFieldText,
  fileSizeText,
  folderCount,
  gridGeometry,
  withMetaField,
  type FolderNode
} from './grid';

const img = (id: string, path: string) => ({ id, path });
const shape = (n: FolderNode): unknown => ({
  name: n.name,
  path: n.fullPath,
  ids: n.imageIds,
  children: n.children.map(shape)
});

describe('folder tree', () => {
  it('skips chains of single image-less folders on each root', () => {
    const roots = buildFolderTree([
      img('1', '/Volumes/Card/DCIM/100/a.jpg'),
      img('2', '/Users/a/Scans/b.tif'),
      img('3', '/Volumes/Card/DCIM/100/c.jpg')
    ]);
    expect(roots.map(shape)).toEqual([
      { name: '100', path: '/Volumes/Card/DCIM/100', ids: ['1', '3'], children: [] },
      { name: 'Scans', path: '/Users/a/Scans', ids: ['2'], children: [] }
    ]);
  });

  it.each([
    ['/media/ann/CARD/x/a.tif', 'CARD', '/media/ann/CARD'],
    ['/run/media/ann/CARD/x/a.tif', 'CARD', '/run/media/ann/CARD']
  ])('treats %s as lying on a volume', (path, name, root) => {
    const tree = buildFolderTree([img('1', path), img('2', `${root}/y/b.tif`)]);
    expect(tree).toHaveLength(1);
    expect(tree[0]).toMatchObject({ name, fullPath: root, kind: 'volume' });
    expect(tree[0].children.map((c) => c.fullPath)).toEqual([`${root}/x`, `${root}/y`]);
  });

  it('names drives by their letter and counts descendants', () => {
    const tree = buildFolderTree([
      img('1', 'C:\\scans\\a.tif'),
      img('2', 'D:\\b.tif'),
      img('3', 'C:\\scans\\r1\\c.tif')
    ]);
    // The startup disk branches into the two drives, so it is shown itself.
    expect(tree[0]).toMatchObject({ kind: 'disk', fullPath: '' });
    expect(tree[0].children.map((c) => c.fullPath)).toEqual(['C:', 'D:']);
    expect(tree[0].children[0].children[0]).toMatchObject({ fullPath: 'C:/scans', imageIds: ['1'] });
    expect(folderCount(tree[0])).toBe(3);
  });
});

describe('grid geometry', () => {
  it.each([
    [1000, 0, 130, 7, false],
    [1000, 100, 984, 1, true],
    [800, 20, 130 + 0.2 * (784 - 130), 2, true],
    [800, 10, 130 + 0.1 * (784 - 130), 3, false],
    [100, 50, 130, 1, true]
  ])('width %i at zoom %i', (w, zoom, edge, cols, hires) => {
    const g = gridGeometry(w, zoom);
    expect(g.edge).toBeCloseTo(edge);
    expect(g.cols).toBe(cols);
    expect(g.hires).toBe(hires);
  });
});

describe('arrow keys', () => {
  const ids = ['a', 'b', 'c'];
  it.each([
    [null, 'ArrowRight', 'b'],
    ['a', 'ArrowLeft', 'a'],
    ['c', 'ArrowRight', 'c'],
    ['b', 'ArrowUp', 'a'],
    ['a', 'ArrowDown', 'c'],
    ['b', 'x', null]
  ])('from %s, %s goes to %s', (from, key, to) => {
    expect(arrowTarget(ids, from, key)).toBe(to);
  });
  it('does nothing in an empty folder', () => expect(arrowTarget([], null, 'ArrowRight')).toBeNull());
});

describe('metadata texts', () => {
  it.each([
    ['2024:05:06 07:08:09', '2024-05-06T07:08'],
    ['2024-05-06', '2024-05-06T00:00'],
    ['2024-05-06T10:11:12Z', '2024-05-06T10:11'],
    ['yesterday', ''],
    [null, '']
  ])('date %s shows as %s', (date, shown) => expect(dateFieldText(date)).toBe(shown));

  it.each([
    [1_000_000, '1000 KB'],
    [1_000_001, '1.0 MB'],
    [24_500_000, '24.5 MB'],
    [1499, '1 KB']
  ])('%i bytes read %s', (n, text) => expect(fileSizeText(n)).toBe(text));

  it('keeps only trimmed, filled fields', () => {
    const a = withMetaField({}, 'camera', '  F3 ');
    expect(a).toEqual({ camera: 'F3' });
    expect(withMetaField(a, 'camera', '   ')).toEqual({});
  });
});

describe('preview thinning', () => {
  it.each([
    [['/r/frame1.tif', '/r/frame1.JPG'], ['/r/frame1.tif']],
    [['/r/photo.jpg'], ['/r/photo.jpg']],
    [['/r/a/x.tif', '/r/b/x.jpg'], ['/r/a/x.tif', '/r/b/x.jpg']]
  ])('%j keeps %j', (list, kept) => expect(dropPreviewJpgs(list)).toEqual(kept));
});
