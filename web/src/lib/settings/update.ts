// The update state of the page. This version checks for no updates and
// installs none: the state stays idle and the notice never shows.
import { writable } from 'svelte/store';

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'available'; version: string; notes: string }
  | { kind: 'downloading'; percent: number }
  | { kind: 'restartReady' }
  | { kind: 'upToDate' }
  | { kind: 'error'; detail: string };

export const updateState = writable<UpdateState>({ kind: 'idle' });

/** The start-up update check: nothing to check in this version. */
export function checkForUpdates(): void {}
