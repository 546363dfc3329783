import { describe, expect, it } from 'vitest';
import * as k from './keymap';

const ev = (key: string, mods: Partial<Record<'meta' | 'ctrl' | 'shift' | 'alt', boolean>> = {}): k.KeyEventLike => ({
  key,
  metaKey: !!mods.meta,
  ctrlKey: !!mods.ctrl,
  shiftKey: !!mods.shift,
  altKey: !!mods.alt
});

describe('the table', () => {
  it('holds 27 actions, 23 rebindable, under four headings in order', () => {
    expect(k.ACTIONS).toHaveLength(27);
    expect(k.ACTIONS.filter((a) => a.rebindable)).toHaveLength(23);
    expect(k.groupedActions().map((g) => g.group)).toEqual([
      'keymap.group.navigation',
      'keymap.group.editing',
      'keymap.group.adjust',
      'keymap.group.crop'
    ]);
  });
});

describe('lookups', () => {
  const cases: [string, k.KeyEventLike, k.Bindings, boolean, string | null][] = [
    ['defaults', ev('ArrowLeft'), {}, false, 'nav.prev'],
    ['an empty list means the defaults', ev('ArrowLeft'), { 'nav.prev': [] }, false, 'nav.prev'],
    ['rebound nav.next: j', ev('j'), { 'nav.next': [{ key: 'j' }] }, false, 'nav.next'],
    ['rebound nav.next: ArrowRight is free', ev('ArrowRight'), { 'nav.next': [{ key: 'j' }] }, false, null],
    ['mod needs all flags to agree', ev('z', { meta: true, shift: true }), {}, false, 'edit.redo'],
    ['shifted letter reported upper case', ev('Z', { ctrl: true, shift: true }), {}, false, 'edit.redo'],
    ['Command and Control both held', ev('z', { meta: true, ctrl: true }), {}, false, 'edit.undo'],
    ['crop actions only with the crop tool', ev('Enter'), {}, false, null],
    ['crop commit', ev('Enter'), {}, true, 'crop.commit'],
    ['malformed entry: not a list', ev('ArrowLeft'), { 'nav.prev': 'j' }, false, 'nav.prev'],
    ['malformed entry: bad element', ev('ArrowLeft'), { 'nav.prev': [null] }, false, 'nav.prev'],
    ['malformed entry: flag not boolean', ev('ArrowLeft'), { 'nav.prev': [{ key: 'j', mod: 'yes' }] }, false, 'nav.prev'],
    ['malformed entry: no key', ev('ArrowLeft'), { 'nav.prev': [{ mod: true }] }, false, 'nav.prev']
  ];
  it.each(cases)('%s', (_n, e, bindings, crop, want) => {
    expect(k.actionForKey(e, bindings, crop)).toBe(want);
  });

  it('never throws on a malformed bindings object', () => {
    for (const b of [null, undefined, 'x', 5, [], { 'edit.undo': { key: 'u' } }] as unknown[]) {
      expect(k.actionForKey(ev('z', { ctrl: true }), b as k.Bindings, false)).toBe('edit.undo');
      expect(k.chordParam('q', b as k.Bindings)).toBe('exposure');
    }
  });

  it('finds chord parameters by key', () => {
    expect(k.chordParam('1', {})).toBe('temp');
    expect(k.chordParam('Q', {})).toBe('exposure');
    expect(k.chordParam('q', { 'adjust.exposure': [{ key: 'e' }] })).toBeNull();
    expect(k.chordParam('e', { 'adjust.exposure': [{ key: 'e' }] })).toBe('exposure');
  });
});

describe('rebinding', () => {
  const cases: [string, string, k.Combination, string | null][] = [
    ['exposure on w clashes with Contrast', 'adjust.exposure', { key: 'w' }, 'keymap.adjust.contrast'],
    ['crop.swap on a clashes with nothing', 'crop.swap', { key: 'a' }, null],
    ['crop.swap on x ignores the Blacks chord', 'crop.swap', { key: 'x' }, null],
    ['a combo outside the crop tool ignores crop.swap', 'nav.next', { key: 'x' }, null],
    ['combo flags must all agree', 'nav.next', { key: 'z', mod: true }, 'keymap.edit.undo'],
    ['combo with other flags is free', 'nav.next', { key: 'z', mod: true, alt: true }, null],
    ['own keys never clash', 'edit.undo', { key: 'z', mod: true }, null]
  ];
  it.each(cases)('%s', (_n, id, c, want) => {
    expect(k.findConflict(id, c, {})?.label ?? null).toBe(want);
  });

  it('captures keys, waiting through modifiers alone', () => {
    expect(k.captureCombination(ev('Shift', { shift: true }), false)).toBeNull();
    expect(k.captureCombination(ev('Control', { ctrl: true }), false)).toBeNull();
    expect(k.captureCombination(ev('Z', { shift: true }), false)).toEqual({ key: 'z', shift: true });
    expect(k.captureCombination(ev('k', { meta: true, alt: true }), false)).toEqual({ key: 'k', mod: true, alt: true });
    expect(k.captureCombination(ev('E', { shift: true }), true)).toEqual({ key: 'e' });
  });

  it('replaces the listening slot of the effective list', () => {
    const b = k.rebind({}, 'edit.rotateCW', 1, { key: 'r', mod: true });
    expect(b['edit.rotateCW']).toEqual([{ key: ']', mod: true }, { key: 'r', mod: true }]);
  });
});

describe('key caps', () => {
  const cases: [k.Combination, boolean, string[]][] = [
    [{ key: 'z', mod: true, shift: true }, false, ['Ctrl', 'Shift', 'Z']],
    [{ key: 'z', mod: true, shift: true }, true, ['⌘', '⇧', 'Z']],
    [{ key: 'ArrowLeft', alt: true }, false, ['Alt', '←']],
    [{ key: 'Backspace', mod: true }, true, ['⌘', '⌫']],
    [{ key: 'Enter' }, false, ['↵']],
    [{ key: 'Escape' }, false, ['Esc']],
    [{ key: ' ' }, false, ['Space']],
    [{ key: 'shift', shift: true }, false, ['Shift']],
    [{ key: 'F5' }, false, ['F5']]
  ];
  it.each(cases)('%j on mac=%s', (c, mac, want) => {
    expect(k.displayTokens(c, mac)).toEqual(want);
  });
});
