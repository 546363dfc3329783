// Platform dialogs of the shell. They are no commands: the shell answers them
// on its platform path with the chosen path, or null when the user cancels.
import { platform } from '$lib/client/transport';

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The save dialog; resolves to the chosen path or null. */
export function saveDialog(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  return platform<string | null>('save_dialog', {
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? []
  });
}
