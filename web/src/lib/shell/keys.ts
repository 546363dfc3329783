// The window-wide undo and redo keys.
export type HistoryKey = 'undo' | 'redo' | null;

interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
}

/**
 * Undo or redo for a key event: the keymap's "edit.undo" / "edit.redo" first,
 * else the fixed keys Command/Control+Z (with Shift: redo) and Control+Y.
 */
export function historyKey(e: KeyLike, action: string | null): HistoryKey {
  if (action === 'edit.undo') return 'undo';
  if (action === 'edit.redo') return 'redo';
  const key = e.key.toLowerCase();
  if ((e.metaKey || e.ctrlKey) && key === 'z') return e.shiftKey ? 'redo' : 'undo';
  if (e.ctrlKey && key === 'y') return 'redo';
  return null;
}
