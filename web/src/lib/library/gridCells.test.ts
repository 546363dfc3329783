import { describe, expect, it } from 'vitest';
import { cellChanges, type CellState } from './gridCells';

const base: CellState = { id: 'a', fileName: 'f.tif', src: 'data:1', unreadable: false, selected: false, active: false };

describe('cellChanges', () => {
  const cases: [string, CellState | undefined, CellState, Partial<CellState>][] = [
    ['a new cell takes every field', undefined, base, base],
    ['an unchanged cell takes nothing', base, { ...base }, {}],
    ['selection alone', base, { ...base, selected: true }, { selected: true }],
    ['activation and a new picture', base, { ...base, active: true, src: 'data:2' }, { active: true, src: 'data:2' }],
    ['a file found unreadable loses nothing else', base, { ...base, unreadable: true }, { unreadable: true }],
    ['a rename', base, { ...base, fileName: 'g.tif' }, { fileName: 'g.tif' }]
  ];
  for (const [name, prev, next, want] of cases) {
    it(name, () => expect(cellChanges(prev, next)).toEqual(want));
  }
});
