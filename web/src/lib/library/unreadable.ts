// Files the Library cannot show. The catalog keeps a file no decoder reads (a
// text file named .tif, an empty .jpg): the import answers it with its
// placeholder thumbnail and no size, and it can never be developed. The page
// shows such an entry as unreadable, never as a picture, and leaves it out of
// develop-all and export. A path the import refuses outright (a folder, a
// named pipe) is not imported at all; the Library names it once per batch.
import type { ImageEntry } from '$lib/client/types';
import type { MessageKey } from '$lib/i18n';

/** The import's thumbnail of a file it could not decode: one grey pixel. */
export const PLACEHOLDER_THUMBNAIL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

/** A catalog key with the values of its markers. */
export interface Words {
  key: MessageKey;
  values?: Record<string, string | number>;
}

/** Whether an entry is a file the import could not read (a developed image never is). */
export function isUnreadable(img: Pick<ImageEntry, 'developed' | 'thumbnail'>): boolean {
  return !img.developed && img.thumbnail === PLACEHOLDER_THUMBNAIL;
}

/** Why an unreadable entry shows no picture. */
export function unreadableReason(img: Pick<ImageEntry, 'offline' | 'metadata'>): Words {
  if (img.offline) return { key: 'unreadable.missing' };
  if (Number(img.metadata?.file_size ?? 0) === 0) return { key: 'unreadable.empty' };
  return { key: 'unreadable.notPicture' };
}

/** A path an import refused, with the native sentence. */
export interface ImportRefusal {
  path: string;
  error: string;
}

/** Why the import refused a path, in the page's words. */
export function refusalReason(error: string): Words {
  // The native refusal of a folder, a named pipe, a device or a socket.
  if (error.startsWith('not a regular file: ')) return { key: 'library.refused.notAFile' };
  return { key: 'library.refused.other', values: { detail: error } };
}
