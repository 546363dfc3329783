// Which of the dialogs mounted at the root are open.
import { writable } from 'svelte/store';

export const settingsOpen = writable(false);
export const shortcutsOpen = writable(false);
export const aboutOpen = writable(false);
export const exportOpen = writable(false);
