// The page's one table of keyboard actions, the user's rebindings over it,
// and the lookups every key handler uses. Bindings come from the stored
// preference, so every entry is checked before use: one that is not a list
// of well-formed combinations counts as absent (the defaults apply).
import { detectOs } from '$lib/shell/probe';
import type { MessageKey } from '$lib/i18n';

export interface Combination {
  /** The key name of the key-down event; one character in lower case. */
  key: string;
  /** Command or Control. */
  mod?: boolean;
  shift?: boolean;
  alt?: boolean;
}

export type ActionKind = 'combo' | 'chord' | 'modifier';

export interface KeyAction {
  id: string;
  /** Catalog key of the heading. */
  group: MessageKey;
  /** Catalog key of the label. */
  label: MessageKey;
  kind: ActionKind;
  rebindable: boolean;
  context?: 'crop';
  /** The edit-record key a chord nudges. */
  param?: string;
  defaults: readonly Combination[];
}

/** Action id → list of combinations, as stored in `hotkeyBindings`. */
export type Bindings = Readonly<Record<string, unknown>>;

const NAV = 'keymap.group.navigation';
const EDIT = 'keymap.group.editing';
const ADJUST = 'keymap.group.adjust';
const CROP = 'keymap.group.crop';

const combo = (id: string, group: MessageKey, label: MessageKey, defaults: Combination[], more: Partial<KeyAction> = {}) =>
  ({ id, group, label, kind: 'combo', rebindable: true, defaults, ...more }) as KeyAction;
const chord = (id: string, label: MessageKey, param: string, key: string): KeyAction => ({
  id,
  group: ADJUST,
  label,
  kind: 'chord',
  rebindable: true,
  param,
  defaults: [{ key }]
});

export const ACTIONS: readonly KeyAction[] = [
  combo('nav.prev', NAV, 'keymap.nav.prev', [{ key: 'ArrowLeft' }]),
  combo('nav.next', NAV, 'keymap.nav.next', [{ key: 'ArrowRight' }]),
  combo('nav.first', NAV, 'keymap.nav.first', [{ key: 'ArrowUp' }]),
  combo('nav.last', NAV, 'keymap.nav.last', [{ key: 'ArrowDown' }]),
  combo('select.all', NAV, 'keymap.nav.selectAll', [{ key: 'a', mod: true }]),
  combo('nav.delete', NAV, 'keymap.nav.delete', [{ key: 'Backspace', mod: true }]),
  combo('edit.undo', EDIT, 'keymap.edit.undo', [{ key: 'z', mod: true }]),
  combo('edit.redo', EDIT, 'keymap.edit.redo', [{ key: 'z', mod: true, shift: true }]),
  combo('edit.rotateCCW', EDIT, 'keymap.edit.rotateCCW', [
    { key: '[', mod: true },
    { key: 'ArrowLeft', mod: true }
  ]),
  combo('edit.rotateCW', EDIT, 'keymap.edit.rotateCW', [
    { key: ']', mod: true },
    { key: 'ArrowRight', mod: true }
  ]),
  combo('edit.flipV', EDIT, 'keymap.edit.flipV', [{ key: 'ArrowUp', mod: true }]),
  combo('edit.flipH', EDIT, 'keymap.edit.flipH', [{ key: 'ArrowDown', mod: true }]),
  combo('edit.copySettings', EDIT, 'keymap.edit.copySettings', [{ key: 'c', mod: true }]),
  combo('edit.pasteSettings', EDIT, 'keymap.edit.pasteSettings', [{ key: 'v', mod: true }]),
  chord('adjust.temp', 'keymap.adjust.temp', 'temp', '1'),
  chord('adjust.tint', 'keymap.adjust.tint', 'tint', '2'),
  chord('adjust.exposure', 'keymap.adjust.exposure', 'exposure', 'q'),
  chord('adjust.contrast', 'keymap.adjust.contrast', 'contrast', 'w'),
  chord('adjust.highlights', 'keymap.adjust.highlights', 'highlights', 'a'),
  chord('adjust.shadows', 'keymap.adjust.shadows', 'shadows', 's'),
  chord('adjust.whites', 'keymap.adjust.whites', 'whites', 'z'),
  chord('adjust.blacks', 'keymap.adjust.blacks', 'blacks', 'x'),
  {
    id: 'adjust.fine',
    group: ADJUST,
    label: 'keymap.adjust.fine',
    kind: 'modifier',
    rebindable: false,
    defaults: [{ key: 'shift', shift: true }]
  },
  combo('crop.commit', CROP, 'keymap.crop.commit', [{ key: 'Enter' }], { rebindable: false, context: 'crop' }),
  combo('crop.discard', CROP, 'keymap.crop.discard', [{ key: 'Escape' }], { rebindable: false, context: 'crop' }),
  combo('crop.swap', CROP, 'keymap.crop.swap', [{ key: 'x' }], { context: 'crop' }),
  {
    id: 'crop.lockAspect',
    group: CROP,
    label: 'keymap.crop.lockAspect',
    kind: 'modifier',
    rebindable: false,
    defaults: [{ key: 'shift', shift: true }]
  }
];

const BY_ID = new Map(ACTIONS.map((a) => [a.id, a]));

export function actionById(id: string): KeyAction | undefined {
  return BY_ID.get(id);
}

/** A key name as the map compares it: one character in lower case, longer names as they are. */
export function normaliseKey(key: string): string {
  return [...key].length === 1 ? key.toLowerCase() : key;
}

function isCombination(v: unknown): v is Combination {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const c = v as Record<string, unknown>;
  if (typeof c.key !== 'string' || c.key === '') return false;
  for (const flag of ['mod', 'shift', 'alt']) {
    if (c[flag] !== undefined && typeof c[flag] !== 'boolean') return false;
  }
  return true;
}

/** A stored entry that is a non-empty list of well-formed combinations, else null. */
function storedEntry(bindings: Bindings | null | undefined, id: string): Combination[] | null {
  if (bindings === null || typeof bindings !== 'object') return null;
  if (!Object.prototype.hasOwnProperty.call(bindings, id)) return null;
  const entry = bindings[id];
  if (!Array.isArray(entry) || entry.length === 0 || !entry.every(isCombination)) return null;
  return entry;
}

/** The keys that trigger an action: its stored entry when usable, else its defaults. */
export function effectiveKeys(action: KeyAction | string, bindings: Bindings | null | undefined): readonly Combination[] {
  const a = typeof action === 'string' ? BY_ID.get(action) : action;
  if (!a) return [];
  return storedEntry(bindings, a.id) ?? a.defaults;
}

export interface KeyEventLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/** True when a key-down event is exactly the combination (mod = Command or Control). */
export function matches(c: Combination, e: KeyEventLike): boolean {
  return (
    typeof e.key === 'string' &&
    normaliseKey(c.key) === normaliseKey(e.key) &&
    !!c.mod === (e.metaKey || e.ctrlKey) &&
    !!c.shift === e.shiftKey &&
    !!c.alt === e.altKey
  );
}

/** The first combo action, in table order, bound to the event; crop actions only while the crop tool is open. */
export function actionForKey(e: KeyEventLike, bindings: Bindings | null | undefined, cropOpen: boolean): string | null {
  for (const a of ACTIONS) {
    if (a.kind !== 'combo') continue;
    if (a.context === 'crop' && !cropOpen) continue;
    if (effectiveKeys(a, bindings).some((c) => matches(c, e))) return a.id;
  }
  return null;
}

/** The edit-record key nudged while `key` is held, or null. */
export function chordParam(key: string, bindings: Bindings | null | undefined): string | null {
  const k = normaliseKey(key);
  for (const a of ACTIONS) {
    if (a.kind !== 'chord') continue;
    if (effectiveKeys(a, bindings).some((c) => normaliseKey(c.key) === k)) return a.param ?? null;
  }
  return null;
}

export interface ActionGroup {
  group: MessageKey;
  actions: KeyAction[];
}

/** The headings in order of first appearance, each with its actions in table order. */
export function groupedActions(): ActionGroup[] {
  const out: ActionGroup[] = [];
  for (const a of ACTIONS) {
    let g = out.find((x) => x.group === a.group);
    if (!g) out.push((g = { group: a.group, actions: [] }));
    g.actions.push(a);
  }
  return out;
}

const sameCombo = (a: Combination, b: Combination) =>
  normaliseKey(a.key) === normaliseKey(b.key) && !!a.mod === !!b.mod && !!a.shift === !!b.shift && !!a.alt === !!b.alt;

/**
 * The first other action whose keys clash with a new combination for
 * `action`, or null. Only actions of the same kind clash (modifiers never);
 * two combos only within one context (both outside the crop tool, or both in
 * it); chords by key alone.
 */
export function findConflict(
  action: KeyAction | string,
  c: Combination,
  bindings: Bindings | null | undefined
): KeyAction | null {
  const a = typeof action === 'string' ? BY_ID.get(action) : action;
  if (!a || a.kind === 'modifier') return null;
  for (const other of ACTIONS) {
    if (other.id === a.id || other.kind !== a.kind) continue;
    const keys = effectiveKeys(other, bindings);
    if (a.kind === 'chord') {
      if (keys.some((k) => normaliseKey(k.key) === normaliseKey(c.key))) return other;
      continue;
    }
    if ((a.context ?? null) !== (other.context ?? null)) continue;
    if (keys.some((k) => sameCombo(k, c))) return other;
  }
  return null;
}

const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock']);

/** The combination to store for a key pressed while a slot listens; null for a modifier alone. */
export function captureCombination(e: KeyEventLike, isChord: boolean): Combination | null {
  if (typeof e.key !== 'string' || e.key === '' || MODIFIER_KEYS.has(e.key)) return null;
  const key = normaliseKey(e.key);
  if (isChord) return { key };
  const out: Combination = { key };
  if (e.metaKey || e.ctrlKey) out.mod = true;
  if (e.shiftKey) out.shift = true;
  if (e.altKey) out.alt = true;
  return out;
}

/** A new bindings map with slot `index` of an action's effective list replaced by `c`. */
export function rebind(bindings: Bindings | null | undefined, id: string, index: number, c: Combination): Record<string, Combination[]> {
  const list = [...effectiveKeys(id, bindings)].map((k) => ({ ...k }));
  if (index >= 0 && index < list.length) list[index] = c;
  else list.push(c);
  const out: Record<string, Combination[]> = {};
  for (const [k, v] of Object.entries(bindings ?? {})) out[k] = v as Combination[];
  out[id] = list;
  return out;
}

function onMac(): boolean {
  return typeof navigator !== 'undefined' && detectOs(navigator) === 'macos';
}

const KEY_SYMBOLS: Record<string, string> = {
  ArrowLeft: '←',
  ArrowRight: '→',
  ArrowUp: '↑',
  ArrowDown: '↓',
  Enter: '↵',
  Escape: 'Esc',
  Backspace: '⌫',
  ' ': 'Space'
};

/** The symbols shown for a combination: modifiers, then the key. */
export function displayTokens(c: Combination, mac: boolean = onMac()): string[] {
  const out: string[] = [];
  if (c.mod) out.push(mac ? '⌘' : 'Ctrl');
  if (c.alt) out.push(mac ? '⌥' : 'Alt');
  if (c.shift) out.push(mac ? '⇧' : 'Shift');
  if (c.key === 'shift') return out;
  if (Object.prototype.hasOwnProperty.call(KEY_SYMBOLS, c.key)) out.push(KEY_SYMBOLS[c.key]);
  else if ([...c.key].length === 1) out.push(c.key.toUpperCase());
  else out.push(c.key);
  return out;
}
