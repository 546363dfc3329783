// What the page shell calls in the page modules that plug into it: the
// undo history, the keyboard map and the library actions. Each of those
// modules installs its functions here when it loads; until then the shell
// behaves as a page without that feature (no undo, the fixed undo keys only,
// tabs that switch at once).
import { module, type Module } from '$lib/stores/app';

export interface ShellHooks {
  /** Undo / redo of the active image's edit history. */
  undo(): void;
  redo(): void;
  /** Records an undo step for the active image (pointer release, click, change). */
  commitEdit(): void;
  /** Gives the active image an undo history when it has none. */
  ensureHistory(): void;
  /** The keymap's action for a key event outside the crop context, or null. */
  keyAction(e: KeyboardEvent): string | null;
  /** True when a text field has the focus (keys then belong to it). */
  textFieldFocused(): boolean;
  /** Develops every undeveloped image of the folder, then shows `target`. */
  developAll(target: Module): void;
  /** Starts regenerating stale thumbnails (once, after the first hydration). */
  regenerateStaleThumbnails(): void;
  /** Starts the Whole roll screen's folder film-base watcher. */
  startFolderBaseWatcher(): void;
}

function editableFocused(): boolean {
  if (typeof document === 'undefined') return false;
  const el = document.activeElement as HTMLElement | null;
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

export const hooks: ShellHooks = {
  undo() {},
  redo() {},
  commitEdit() {},
  ensureHistory() {},
  keyAction: () => null,
  textFieldFocused: editableFocused,
  developAll: (target) => module.set(target),
  regenerateStaleThumbnails() {},
  startFolderBaseWatcher() {}
};

/** Lets a feature module install its part of the hooks. */
export function installHooks(part: Partial<ShellHooks>): void {
  Object.assign(hooks, part);
}
