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

/** The open dialog; resolves to null (cancelled), one path, or a list of paths when `multiple`. */
export function openDialog(options: {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: FileFilter[];
}): Promise<string | string[] | null> {
  return platform<string | string[] | null>('open_dialog', {
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    filters: options.filters ?? []
  });
}

/** A message box; with "ok_cancel" buttons it resolves to true when the user confirmed. */
export function message(
  text: string,
  options: { title?: string; kind?: 'info' | 'warning' | 'error'; buttons?: 'ok' | 'ok_cancel' } = {}
): Promise<boolean> {
  return platform<boolean>('message', {
    message: text,
    ...(options.title !== undefined ? { title: options.title } : {}),
    kind: options.kind ?? 'info',
    buttons: options.buttons ?? 'ok'
  });
}

/** Shows a file or folder in the file manager. */
export function reveal(path: string): Promise<null> {
  return platform<null>('reveal', { path });
}
