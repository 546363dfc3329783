// The user's preferences and the remembered choices the page keeps between
// sessions: key bindings, diagnostics, the roll's export and contact-sheet
// texts, onboarding and the update check.
import { writable } from 'svelte/store';

export const hotkeyBindings = writable<Record<string, unknown[]>>({});
export const telemetryOn = writable(false);
export const debugMode = writable(false);
export const omitPreviewJpgs = writable(true);
export const rollFilmEdge = writable(true);
export const rollEdgeText = writable('KODAK 400TX · SAFETY FILM · 5063');
export const rollFilmFormat = writable<'135' | '120'>('135');
export const sheetHeaderPhotographer = writable('');
export const sheetHeaderCamera = writable('');
export const sheetHeaderFilm = writable('');
export const sheetHeaderDate = writable('');
export const onboardingDone = writable(false);
export const updateSkipVersion = writable('');
export const updateLastCheck = writable(0);
