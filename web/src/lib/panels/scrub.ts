// Drag a numeric read-out sideways to change its value step by step. The
// target is a range input (writes dispatch "input", the end dispatches
// "change") or a getter with its own setter and grid. Holding the fine key
// divides the speed; pressing it mid-drag continues from the value reached.
import { gridOfAttributes, SCRUB_DEAD_ZONE, scrubValue, type ScrubGrid } from './slider';

export type FineKey = 'Shift' | 'Alt' | 'Control' | 'Meta';

export interface ScrubOptions {
  input?: HTMLInputElement | null;
  get?: () => number;
  set?: (v: number) => void;
  commit?: () => void;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
  pxPerStep?: number;
  fineKey?: FineKey;
  fineFactor?: number;
}

interface Target {
  start: number;
  grid: ScrubGrid;
  write(v: number): void;
  commit(): void;
}

function resolve(o: ScrubOptions): Target | null {
  if (o.get) {
    const set = o.set ?? (() => {});
    return {
      start: o.get(),
      grid: { min: o.min ?? 0, max: o.max ?? 100, step: o.step || 1 },
      write: set,
      commit: o.commit ?? (() => {})
    };
  }
  const input = o.input;
  if (!input) return null;
  return {
    start: Number(input.value),
    grid: gridOfAttributes(input.getAttribute('min'), input.getAttribute('max'), input.getAttribute('step')),
    write(v) {
      input.value = String(v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    commit() {
      input.dispatchEvent(new Event('change', { bubbles: true }));
    }
  };
}

function enabled(o: ScrubOptions): boolean {
  if (o.get) return !o.disabled;
  if (o.input) return !o.input.disabled;
  return false;
}

function fineHeld(e: PointerEvent, key: FineKey): boolean {
  if (key === 'Alt') return e.altKey;
  if (key === 'Control') return e.ctrlKey;
  if (key === 'Meta') return e.metaKey;
  return e.shiftKey;
}

export function scrub(node: HTMLElement, initial: ScrubOptions) {
  let opts = initial;
  let drag: {
    pointer: number;
    pressX: number;
    anchor: number | null;
    start: number;
    last: number;
    atPress: number;
    fine: boolean;
    target: Target;
  } | null = null;

  const style = () => {
    const on = enabled(opts);
    node.classList.toggle('scrubbable', on);
    node.style.cursor = on ? 'ew-resize' : '';
    node.style.touchAction = on ? 'none' : '';
    node.style.userSelect = on ? 'none' : '';
  };

  const down = (e: PointerEvent) => {
    if (e.button !== 0 || !enabled(opts)) return;
    const target = resolve(opts);
    if (!target) return;
    drag = {
      pointer: e.pointerId,
      pressX: e.clientX,
      anchor: null,
      start: target.start,
      last: target.start,
      atPress: target.start,
      fine: fineHeld(e, opts.fineKey ?? 'Shift'),
      target
    };
    node.setPointerCapture?.(e.pointerId);
    e.preventDefault();
  };

  const move = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.pointer) return;
    if (drag.anchor === null) {
      if (Math.abs(e.clientX - drag.pressX) < SCRUB_DEAD_ZONE) return;
      drag.anchor = e.clientX;
    }
    const fine = fineHeld(e, opts.fineKey ?? 'Shift');
    if (fine !== drag.fine) {
      drag.fine = fine;
      drag.anchor = e.clientX;
      drag.start = drag.last;
    }
    const px = (opts.pxPerStep ?? 10) * (fine ? (opts.fineFactor ?? 8) : 1);
    const v = scrubValue(drag.start, e.clientX - drag.anchor, px, drag.target.grid);
    if (v !== drag.last) {
      drag.last = v;
      drag.target.write(v);
    }
  };

  const up = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.pointer) return;
    const d = drag;
    drag = null;
    if (node.hasPointerCapture?.(e.pointerId)) node.releasePointerCapture(e.pointerId);
    if (d.last !== d.atPress) d.target.commit();
  };

  node.addEventListener('pointerdown', down);
  node.addEventListener('pointermove', move);
  node.addEventListener('pointerup', up);
  node.addEventListener('pointercancel', up);
  style();

  return {
    update(next: ScrubOptions) {
      opts = next;
      style();
    },
    destroy() {
      node.removeEventListener('pointerdown', down);
      node.removeEventListener('pointermove', move);
      node.removeEventListener('pointerup', up);
      node.removeEventListener('pointercancel', up);
    }
  };
}
