// The frames of a roll as the page holds them: the newest record of each
// frame, and one save loop per frame that sends its quick edits. While the
// user keeps changing a frame the native side develops it at most once at a
// time, always with the newest edits; slider moves wait for a quiet moment.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import type { FrameEdits, ScanResult } from '$lib/client/types';
import { translate } from '$lib/i18n';
import { message } from '$lib/platform/dialogs';
import { editError, latest, pending, type PendingEdit } from '$lib/stores/app';
import { editsEqual, frameKey, IDENTITY_VIEW, type Change } from './frame';

/** How long a look change waits for the next one before it is sent, in milliseconds. */
export const LOOK_QUIET_MS = 350;

/** "look": a slider; true: a change the page draws itself; false: one only the native side can show. */
export type EditMode = 'look' | boolean;

export { frameKey };

const now = () => performance.now();
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** The newest record of a frame: what a save or More adjustments answered last, else the record itself. */
export function newestRecord(record: ScanResult): ScanResult {
  return get(latest)[frameKey(record)] ?? record;
}

/** The edits the card's tools act on: the pending target, else the newest record's edits. */
export function currentEdits(record: ScanResult): FrameEdits {
  return get(pending)[frameKey(record)]?.target ?? newestRecord(record).edits;
}

export function adoptFrameRecord(record: ScanResult): void {
  latest.update((m) => ({ ...m, [frameKey(record)]: record }));
}

function setPending(key: string, p: PendingEdit | null): void {
  pending.update((m) => {
    const next = { ...m };
    if (p === null) delete next[key];
    else next[key] = p;
    return next;
  });
}

async function saveLoop(f: ScanResult, key: string): Promise<void> {
  try {
    for (;;) {
      // A later look change moves the quiet time on: look again after each sleep.
      for (;;) {
        const p = get(pending)[key];
        const wait = p ? p.quietUntil - now() : 0;
        if (wait <= 0) break;
        await sleep(wait);
      }
      const sent = get(pending)[key]?.target;
      if (!sent) return;
      const answer = await client.scannerEditFrame(f.roll, f.frame, sent);
      const p = get(pending)[key];
      if (!p || editsEqual(p.target, sent)) {
        adoptFrameRecord(answer);
        return;
      }
    }
  } catch (err) {
    editError.set(String(err));
  } finally {
    setPending(key, null);
  }
}

/** Applies a change to the frame's edits and makes sure its save loop runs. */
export function requestFrameEdit(f: ScanResult, change: Change, mode: EditMode): void {
  const key = frameKey(f);
  const old = get(pending)[key];
  const p: PendingEdit = old
    ? { ...old }
    : { target: newestRecord(f).edits, view: IDENTITY_VIEW, stale: false, saving: null, quietUntil: 0 };
  p.target = change(p.target);
  if (mode === 'look') p.quietUntil = now() + LOOK_QUIET_MS;
  else if (mode) p.view = change(p.view);
  else p.stale = true;
  setPending(key, p);
  if (!p.saving) {
    const saving = saveLoop(f, key);
    const current = get(pending)[key];
    if (current) setPending(key, { ...current, saving });
  }
}

/** Resolves once no frame has a save loop running. */
export async function waitForFrameSaves(): Promise<void> {
  for (;;) {
    const loops = Object.values(get(pending))
      .map((p) => p.saving)
      .filter((s): s is Promise<void> => s !== null);
    if (loops.length === 0) return;
    await Promise.all(loops);
  }
}

/**
 * Removes a frame from its roll once the user confirms, after every running
 * save has ended. Answers the frame's newest record when it was removed, null
 * when the user declined or the removal failed (its text in `editError`).
 */
export async function removeFrameAsked(target: ScanResult): Promise<ScanResult | null> {
  const ok = await message(translate('scan.removeConfirm'), {
    title: translate('scan.removeTitle'),
    kind: 'warning',
    buttons: 'ok_cancel'
  }).catch((err) => {
    editError.set(String(err));
    return false;
  });
  if (!ok) return null;
  await waitForFrameSaves();
  try {
    await client.removeFrame(target.roll, target.frame);
  } catch (err) {
    editError.set(String(err));
    return null;
  }
  return get(latest)[frameKey(target)] ?? target;
}
