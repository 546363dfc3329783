// The stores of scanning: the working and ready rolls, each frame's unsaved
// changes and newest record, More adjustments and the Ready to save choices.
import { writable } from 'svelte/store';
import type { FrameEdits, ScanResult } from '$lib/client/types';

export const scanRoll = writable<string>('');
export const readyRoll = writable<string>('');

/** A frame's changes not yet developed by the native side. */
export interface PendingEdit {
  /** The edits to reach. */
  target: FrameEdits;
  /** Turns, mirror, crop and film kind made since the preview was developed, which the page draws itself. */
  view: FrameEdits;
  /** A change the page cannot draw is waiting for the native result. */
  stale: boolean;
  /** The running save loop. */
  saving: Promise<void> | null;
  /** Milliseconds (performance clock) before which the loop sends nothing. */
  quietUntil: number;
}
/** Frame key "<roll>#<frame>" → its unsaved changes. */
export const pending = writable<Record<string, PendingEdit>>({});
/** Frame key → the newest record of that frame received since the page loaded. */
export const latest = writable<Record<string, ScanResult>>({});
/** The text of the last failed frame save; the screens show it and empty it. */
export const editError = writable('');

/** More adjustments: the frame, the library image opened for it and the screen to go back to. */
export interface AdvancedTarget {
  photo: ScanResult;
  imageId: string;
  back: 'scan' | 'finish';
}
/** Set while More adjustments is open; the top bar shows its bar then. */
export const advancedFor = writable<AdvancedTarget | null>(null);
/** True while Done or Start over of More adjustments runs. */
export const advancedSaving = writable(false);

/** The Ready to save screen's choices for one working roll, kept across screens. */
export interface FinishState {
  roll: string;
  rollName: string;
  /** Frame number → the name the user typed (also an empty one). */
  names: Record<number, string>;
  editing: number | null;
  format: 'jpeg' | 'tiff';
  keepOriginals: boolean;
}
export const finishState = writable<FinishState | null>(null);
