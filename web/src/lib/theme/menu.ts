// Where a context menu opens: at the pointer, moved to the left of it or
// above it when it would come closer than 8 px to the window's right or
// bottom edge, and then kept at least 8 px inside the window.
export const MENU_MARGIN = 8;

export function menuPosition(
  x: number,
  y: number,
  width: number,
  height: number,
  winW: number,
  winH: number
): { left: number; top: number } {
  let left = x + width > winW - MENU_MARGIN ? x - width : x;
  let top = y + height > winH - MENU_MARGIN ? y - height : y;
  left = Math.max(MENU_MARGIN, Math.min(left, winW - MENU_MARGIN - width));
  top = Math.max(MENU_MARGIN, Math.min(top, winH - MENU_MARGIN - height));
  return { left, top };
}

/** One entry of a menu: an action (`action` is its `data-action` name), or a rule between groups. */
export type MenuEntry = { label: string; action?: string; danger?: boolean; perform: () => void } | 'separator';

/** The entries that apply: a case that does not gives false in the list. */
export function menuEntries(entries: readonly (MenuEntry | false)[]): MenuEntry[] {
  return entries.filter((e): e is MenuEntry => e !== false);
}
