// On the test bridge only (a page served by `vantrel --serve`, whose URL
// carries the bridge token), the page offers its library actions, undo
// history, copy and paste and stores to the browser tests as
// `window.__vantrelTest`, for the actions whose screens call them. The
// application window never gets it.
import { get } from 'svelte/store';
import { client } from '$lib/client/commands';
import { channelFor } from '$lib/client/transport';
import * as copy from '$lib/edit/copy';
import * as gpuExport from '$lib/gpu/export';
import * as prefetch from '$lib/viewport/prefetch';
import * as history from '$lib/edit/history';
import * as keymap from '$lib/keymap/keymap';
import * as stores from '$lib/stores/app';
import * as ops from '$lib/stores/ops';
import * as actions from './actions';
import * as paths from './paths';

declare global {
  interface Window {
    __vantrelTest?: unknown;
  }
}

export function installBridgeEntry(): void {
  if (typeof window === 'undefined' || typeof location === 'undefined') return;
  if (channelFor(location.href).token === null) return;
  window.__vantrelTest = { actions, paths, history, copy, keymap, stores, ops, client, get, gpu: gpuExport, prefetch };
}
