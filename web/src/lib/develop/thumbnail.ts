// Keeps the active photo's library thumbnail in step with its edits: a while
// after the last change to its record, crop, dust or its folder's base, the
// thumbnail is rendered again, shown in the library and saved.
import { get, type Readable } from 'svelte/store';
import { client } from '$lib/client/commands';
import { readCrop } from '$lib/panels/crop';
import { withFolderBase } from '$lib/library/actions';
import { thumbnailView } from './screen';
import { activeCrop, activeDust, activeId, folderBaseByPath, folderOf, images, params } from '$lib/stores/app';

/** Quiet time after the last change before the thumbnail is rendered, in milliseconds. */
const SETTLE_MS = 400;

function refresh() {
  const id = get(activeId);
  if (id === null) return;
  const img = get(images).find((i) => i.id === id);
  const view = thumbnailView(readCrop(get(activeCrop)), get(activeDust));
  const record = withFolderBase(get(params), img ? folderOf(img.path) : '');
  client
    .thumbnail(id, record, view)
    .then((url) => {
      images.update((list) => list.map((i) => (i.id === id ? { ...i, thumbnail: url } : i)));
      return client.saveThumbnail(id, url);
    })
    .catch(() => {});
}

/** Starts following the stores; the value each holds when this starts is not a change. */
export function startThumbnailRefresh(): { stop(): void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const sources: Readable<unknown>[] = [params, activeId, activeCrop, activeDust, folderBaseByPath];
  const stops = sources.map((s) => {
    let first = true;
    return s.subscribe(() => {
      if (first) {
        first = false;
        return;
      }
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        refresh();
      }, SETTLE_MS);
    });
  });
  return {
    stop() {
      for (const s of stops) s();
      if (timer) clearTimeout(timer);
    }
  };
}
