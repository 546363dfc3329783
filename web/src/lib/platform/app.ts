// Shell facilities of the application itself: opening a web page in the
// system browser and restarting the process. Like the dialogs they travel on
// the platform path, not as commands.
import { platform } from '$lib/client/transport';

/** Opens a web address in the system browser. */
export function openUrl(url: string): Promise<null> {
  return platform<null>('open_url', { url });
}

/** Restarts the application (the page reloads in a new process). */
export function restartApp(): Promise<null> {
  return platform<null>('restart', {});
}
