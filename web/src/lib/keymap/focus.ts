// Focus tests every keyboard handler uses: keys belong to a text field while
// one has the focus, and arrows to a range slider.

const TEXT_INPUTS = new Set(['text', 'number', 'search', 'email', 'url', 'tel', 'password', 'datetime-local']);
const INTERACTIVE_ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'switch', 'menuitem', 'tab', 'option']);

function focused(): Element | null {
  return typeof document === 'undefined' ? null : document.activeElement;
}

function editable(el: Element): boolean {
  return (el as HTMLElement).isContentEditable === true;
}

/** True when a text area, a select, an editable element or a text-like input has the focus. */
export function isTyping(el: Element | null = focused()): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT' || editable(el)) return true;
  if (tag !== 'INPUT') return false;
  const type = ((el as HTMLInputElement).type || 'text').toLowerCase();
  return TEXT_INPUTS.has(type);
}

/** True when a range slider has the focus. */
export function isRangeFocused(el: Element | null = focused()): boolean {
  return !!el && el.tagName === 'INPUT' && (el as HTMLInputElement).type === 'range';
}

/** True for controls that take clicks and keys of their own. */
export function isInteractive(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (['BUTTON', 'A', 'INPUT', 'SELECT', 'TEXTAREA', 'SUMMARY'].includes(tag)) return true;
  if (editable(el)) return true;
  const role = el.getAttribute('role');
  return role !== null && INTERACTIVE_ROLES.has(role);
}
