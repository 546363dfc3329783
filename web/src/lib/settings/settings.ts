// What the Settings menu does beside its controls: the size text of the
// image cache, the scan report's file name, and the storage actions with
// their confirmations.
import { get, writable } from 'svelte/store';
import { client } from '$lib/client/commands';
import { loadAndHydrate } from '$lib/persist';
import { restartApp } from '$lib/platform/app';
import { message, saveDialog } from '$lib/platform/dialogs';
import { translate } from '$lib/i18n';
import { showToast } from '$lib/stores/ops';

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** "{n} B" below 1024 bytes, else one decimal in the largest unit up to TB that keeps the number below 1024. */
export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Number.isFinite(bytes) ? Math.max(0, Math.round(bytes)) : 0} B`;
  let v = bytes / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${v.toFixed(1)} ${UNITS[unit]}`;
}

/** "vantrel-scan-report-YYYY-MM-DD.txt" with today's date in UTC. */
export function scanReportName(now: Date = new Date()): string {
  return `vantrel-scan-report-${now.toISOString().slice(0, 10)}.txt`;
}

/** The image cache's size as the native side reports it (0 when it cannot). */
export const cacheBytes = writable(0);
/** True while Clear image cache or Reset all data runs. */
export const storageBusy = writable(false);

export async function refreshCacheSize(): Promise<void> {
  cacheBytes.set(await client.cacheSize().catch(() => 0));
}

const confirmWarning = (text: string) =>
  message(text, { title: 'Vantrel', kind: 'warning', buttons: 'ok_cancel' }).catch(() => false);

export async function clearImageCache(): Promise<void> {
  if (get(storageBusy)) return;
  if (!(await confirmWarning(translate('settings.storage.clearCacheConfirm')))) return;
  storageBusy.set(true);
  try {
    await client.clearImageCache();
    await loadAndHydrate();
    await refreshCacheSize();
  } catch {
    // Not reported: the buttons become usable again.
  } finally {
    storageBusy.set(false);
  }
}

export async function resetAllData(): Promise<void> {
  if (get(storageBusy)) return;
  if (!(await confirmWarning(translate('settings.storage.resetConfirm')))) return;
  storageBusy.set(true);
  try {
    await client.resetAllData();
    await restartApp();
  } catch {
    storageBusy.set(false);
  }
}

export async function saveScanReport(): Promise<void> {
  let path: string | null;
  try {
    path = await saveDialog({ defaultPath: scanReportName(), filters: [{ name: 'Text', extensions: ['txt'] }] });
  } catch (err) {
    showToast(String(err));
    return;
  }
  if (!path) return;
  try {
    await client.saveScanReport(path);
    showToast(translate('settings.report.saved'));
  } catch (err) {
    showToast(String(err));
  }
}

/** Debug mode Off asks whether to clear the log; either answer switches it off. */
export async function debugOff(setDebugMode: (on: boolean, clear?: boolean) => Promise<void>): Promise<void> {
  const clear = await confirmWarning(translate('settings.debug.clearLogConfirm'));
  await setDebugMode(false, clear);
}
