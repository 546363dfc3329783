// The top bar's debug log button: send the waiting console lines, ask where to
// save, then let the native side write the report there.
import { client } from '$lib/client/commands';
import { translate } from '$lib/i18n';
import { saveDialog } from '$lib/platform/dialogs';
import { showToast } from '$lib/stores/ops';
import { flushLogLines } from './console';

export async function exportDebugLog(now: () => number = Date.now): Promise<void> {
  flushLogLines();
  try {
    const path = await saveDialog({
      defaultPath: `vantrel-debug-${now()}.txt`,
      filters: [{ name: 'Text', extensions: ['txt'] }]
    });
    if (path === null || path === undefined || path === '') return;
    await client.saveLog(path);
    showToast(translate('app.debug.exported'));
  } catch {
    showToast(translate('app.debug.exportFailed'));
  }
}
