// The page's start-up, in the order the shell needs it.
import { activeId, hdrMode } from '$lib/stores/app';
import { bindLocalRolls, loadAndHydrate, startPersistence } from '$lib/persist';
import { sendUsageEvent } from '$lib/debug/usage';
import { hooks } from './hooks';
import { probeHdrMode } from './probe';
import { installTourTrigger } from './tour';
import { historyKey } from './keys';

/** When the page's script runs: the roll stores from local storage and the display probe. */
export function beforeMount(): void {
  bindLocalRolls();
  void probeHdrMode().then((mode) => hdrMode.set(mode));
}

/**
 * When the root mounts: load the catalog (without waiting for it), start the
 * folder film-base watcher and give every newly active image an undo history.
 * Persistence, the tour trigger and "app_launched" follow once the load ended.
 * Returns what the root's unmount runs.
 */
export function onRootMount(): () => void {
  let flush: () => void = () => {};
  let stopTour: () => void = () => {};
  let ended = false;
  void loadAndHydrate().then(() => {
    if (ended) return;
    flush = startPersistence();
    stopTour = installTourTrigger();
    sendUsageEvent('app_launched');
  });
  hooks.startFolderBaseWatcher();
  const stopHistory = activeId.subscribe(() => hooks.ensureHistory());
  const stopListeners = installWindowListeners();
  return () => {
    ended = true;
    flush();
    stopHistory();
    stopTour();
    stopListeners();
  };
}

function installWindowListeners(): () => void {
  const onKey = (e: KeyboardEvent) => {
    const which = historyKey(e, hooks.keyAction(e));
    if (which === null || hooks.textFieldFocused()) return;
    e.preventDefault();
    if (which === 'undo') hooks.undo();
    else hooks.redo();
  };
  const commit = () => hooks.commitEdit();
  const commitEvents = ['pointerup', 'pointercancel', 'click', 'change'] as const;
  window.addEventListener('keydown', onKey);
  for (const name of commitEvents) window.addEventListener(name, commit);
  return () => {
    window.removeEventListener('keydown', onKey);
    for (const name of commitEvents) window.removeEventListener(name, commit);
  };
}
