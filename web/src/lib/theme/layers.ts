// The page's stacking order, bottom to top. An overlay names its layer here
// instead of writing a number of its own, so that which overlay covers which
// is read in one place.
export const LAYERS = {
  /** The Settings pop-over's backdrop, and the pop-over one above it. */
  settings: 70,
  /** The first-run tour's tips, and a question a screen asks over itself. */
  tour: 80,
  screen: 80,
  /** The Export dialog; its conflict question one above it. */
  export: 85,
  /** Every other dialog and the context menus. */
  dialog: 90,
  /** The develop-progress scrim, over a dialog that started the work. */
  progress: 95,
  /** The toast, over everything. */
  toast: 100
} as const;

export type Layer = keyof typeof LAYERS;
