// The stores every screen shares, one module per concern (library, photo,
// scan, preferences) and this index over them. A store holds one value,
// tells each new subscriber the current value at once and every later value
// as it is set. Records in stores are never changed in place: a change stores
// a new object, so a change is found by comparing references.
import { writable, type Readable, type Writable } from 'svelte/store';

export * from './library';
export * from './photo';
export * from './preferences';
export * from './scan';
export type { Rgb } from '$lib/client/types';

export type Module = 'scan' | 'finish' | 'library' | 'roll' | 'develop';
/** The screen shown. */
export const module = writable<Module>('scan');
export const toast = writable<{ id: number; msg: string } | null>(null);
export type TourStep = 'base-tool' | 'crop-tool' | 'develop-tab';
export const tourStep = writable<TourStep | null>(null);

export type { Readable, Writable };
