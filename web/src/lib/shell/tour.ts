// The first-run tour: three tips on the Whole roll screen's tools and the
// One photo tab, shown once unless the user asks for them again.
import { get } from 'svelte/store';
import { module, onboardingDone, tourStep, type TourStep } from '$lib/stores/app';
import type { MessageKey } from '$lib/i18n';

export interface TourStepInfo {
  id: TourStep;
  title: MessageKey;
  body: MessageKey;
}

/** The steps in order, with the catalog keys of their texts. */
export const TOUR_STEPS: readonly TourStepInfo[] = [
  { id: 'base-tool', title: 'tour.base.title', body: 'tour.base.body' },
  { id: 'crop-tool', title: 'tour.crop.title', body: 'tour.crop.body' },
  { id: 'develop-tab', title: 'tour.develop.title', body: 'tour.develop.body' }
];

export function startTour(): void {
  module.set('roll');
  tourStep.set('base-tool');
}

export function endTour(): void {
  tourStep.set(null);
  onboardingDone.set(true);
}

/** Moves on from a step; nothing unless that step is the one shown. */
export function advanceTour(id: TourStep): void {
  if (get(tourStep) !== id) return;
  const at = TOUR_STEPS.findIndex((s) => s.id === id);
  if (at + 1 < TOUR_STEPS.length) tourStep.set(TOUR_STEPS[at + 1].id);
  else endTour();
}

/**
 * Starts the tour the first time the Whole roll screen shows while the tour was
 * never done; at most once while the page is loaded. Returns the unsubscribe.
 */
export function installTourTrigger(): () => void {
  let fired = false;
  let stop: (() => void) | null = null;
  stop = module.subscribe((m) => {
    if (fired || m !== 'roll' || get(onboardingDone)) return;
    fired = true;
    // Subscribers are told the current value at once: defer so that the
    // subscription exists before the tour changes the stores it watches.
    queueMicrotask(() => {
      stop?.();
      startTour();
    });
  });
  return () => stop?.();
}

export const TIP_WIDTH = 250;
const GAP = 10;
const MARGIN = 8;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where the tip goes. An anchor inside a side panel (the Whole roll screen's
 * tools) gets the tip beside that panel, level with the anchor and kept 8 px
 * inside the window, so that it covers none of the panel's controls it talks
 * about: to the panel's left when there is room, else to its right. Any other
 * anchor, or a panel with no room on either side: 10 px below the anchor when
 * it fits above the window's bottom less 8 px, else 10 px above it (never
 * nearer than 8 px to the top); centred on the anchor and kept 8 px inside
 * the window.
 */
export function placeTip(
  anchor: Box,
  tipHeight: number,
  viewport: { width: number; height: number },
  panel: Box | null = null
): { left: number; top: number } {
  if (panel) {
    const beside =
      panel.left - GAP - TIP_WIDTH >= MARGIN
        ? panel.left - GAP - TIP_WIDTH
        : panel.left + panel.width + GAP + TIP_WIDTH <= viewport.width - MARGIN
          ? panel.left + panel.width + GAP
          : null;
    if (beside !== null) {
      const top = Math.max(MARGIN, Math.min(anchor.top, viewport.height - MARGIN - tipHeight));
      return { left: beside, top };
    }
  }
  const below = anchor.top + anchor.height + GAP;
  const top =
    below + tipHeight <= viewport.height - MARGIN ? below : Math.max(MARGIN, anchor.top - GAP - tipHeight);
  const centred = anchor.left + anchor.width / 2 - TIP_WIDTH / 2;
  const left = Math.min(Math.max(centred, MARGIN), viewport.width - MARGIN - TIP_WIDTH);
  return { left: Math.max(MARGIN, left), top };
}
