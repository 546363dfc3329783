// What the page shell calls in the page modules that plug into it: the
// undo history, the keyboard map and the library actions. A module that
// loads later (the Whole roll screen's folder film-base watcher) installs its
// part with `installHooks`; until then the shell goes without it.
import { get } from 'svelte/store';
import { commitEdit, ensureHistory, redoEdit, undoEdit } from '$lib/edit/history';
import { actionForKey } from '$lib/keymap/keymap';
import { isTyping } from '$lib/keymap/focus';
import { developAll, regenerateStale } from '$lib/library/actions';
import { hotkeyBindings, type Module } from '$lib/stores/app';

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

export const hooks: ShellHooks = {
  undo: undoEdit,
  redo: redoEdit,
  commitEdit,
  ensureHistory,
  keyAction: (e) => actionForKey(e, get(hotkeyBindings), false),
  textFieldFocused: () => isTyping(),
  developAll: (target) => void developAll(target),
  regenerateStaleThumbnails: () => void regenerateStale(),
  // Installed by the Whole roll screen.
  startFolderBaseWatcher() {}
};

/** Lets a feature module install its part of the hooks. */
export function installHooks(part: Partial<ShellHooks>): void {
  Object.assign(hooks, part);
}
