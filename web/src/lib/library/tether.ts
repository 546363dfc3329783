// The page's side of the tethered folder: the native side watches the folder
// and announces each complete new file; the page imports and develops it and
// can jump to it in the One photo screen.
import { get, writable } from 'svelte/store';
import { client } from '$lib/client/commands';
import { listen } from '$lib/client/transport';
import type { ImageEntry } from '$lib/client/types';
import { activeId, images, module, selectedFolder } from '$lib/stores/app';
import { fileNameOf } from './paths';

export const tetherWatching = writable(false);
export const tetherDir = writable<string | null>(null);
export const tetherAutoAdvance = writable(true);
export const tetherLast = writable<{ name: string; ok: boolean; error?: string } | null>(null);

export const NEW_FILE_EVENT = 'tether://new-file';

let unlisten: (() => void) | null = null;

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** One announced file: import, develop, put into the library, optionally open it. */
export async function handleNewFile(path: string): Promise<void> {
  const name = fileNameOf(path);
  try {
    const imported = (await client.importImage(path)) as ImageEntry;
    const entry = (await client.developImage(imported.id)) as ImageEntry;
    const rec: ImageEntry = { ...entry, positive: entry.positive ?? false, thumb_stale: entry.thumb_stale ?? false };
    images.update((list) => {
      const at = list.findIndex((img) => img.id === rec.id);
      if (at < 0) return [...list, rec];
      const next = [...list];
      next[at] = rec;
      return next;
    });
    if (get(tetherAutoAdvance)) {
      activeId.set(rec.id);
      module.set('develop');
    }
    tetherLast.set({ name, ok: true });
  } catch (err) {
    tetherLast.set({ name, ok: false, error: errorText(err) });
  }
}

export async function startTether(dir: string): Promise<void> {
  await client.tetherStart(dir);
  if (unlisten === null) {
    try {
      unlisten = listen<{ path?: unknown }>(NEW_FILE_EVENT, (p) => {
        if (p && typeof p.path === 'string') void handleNewFile(p.path);
      });
    } catch (err) {
      await client.tetherStop().catch(() => {});
      throw err;
    }
  }
  selectedFolder.set(dir);
  tetherDir.set(dir);
  tetherWatching.set(true);
}

export async function stopTether(): Promise<void> {
  await client.tetherStop();
  if (unlisten !== null) {
    unlisten();
    unlisten = null;
  }
  tetherWatching.set(false);
}
