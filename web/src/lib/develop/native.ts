// What the native side does for the photo on One photo beyond rendering it:
// developing it the first time it is shown, and the dust spots its automatic
// detection reports.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import { listen } from '$lib/client/transport';
import { spotOf } from '$lib/panels/photo';
import { withEnsured } from './screen';
import { autodustSpotsById, activeId, developRev, images } from '$lib/stores/app';

/**
 * Makes sure the photo is developed. The answer updates the image list only
 * while the photo is still the active one; a develop done now re-renders it.
 */
export function ensureDeveloped(id: string): void {
  client.ensureDeveloped(id).then(
    (entry) => {
      if (get(activeId) !== id) return;
      const { list, developedNow } = withEnsured(get(images), id, entry);
      images.set(list);
      if (developedNow) developRev.update((n) => n + 1);
    },
    (err) => console.error('ensureDeveloped failed', id, err)
  );
}

/** Keeps the automatically found dust spots of each photo as they arrive; returns the stop. */
export function listenAutodust(): () => void {
  return listen<{ id?: string; spots?: unknown[] }>('autodust://result', (p) => {
    if (!p || typeof p.id !== 'string') return;
    const id = p.id;
    const spots = (p.spots ?? []).map(spotOf).filter((s): s is { x: number; y: number } => s !== null);
    autodustSpotsById.update((m) => ({ ...m, [id]: spots }));
  });
}
