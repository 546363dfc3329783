// The Library grid's cells, kept by hand rather than by a component block
// each: a folder of thousands of images opens with one plain element per
// image, and a change of selection, active image or thumbnail touches only
// the attributes that changed.

/** What one cell shows. */
export interface CellState {
  id: string;
  fileName: string;
  /** The picture's URL; '' shows an empty cell. */
  src: string;
  unreadable: boolean;
  selected: boolean;
  active: boolean;
}

/** The fields of `next` that differ from `prev` (all of them for a new cell). */
export function cellChanges(prev: CellState | undefined, next: CellState): Partial<CellState> {
  if (!prev) return { ...next };
  const out: Partial<CellState> = {};
  if (prev.fileName !== next.fileName) out.fileName = next.fileName;
  if (prev.src !== next.src) out.src = next.src;
  if (prev.unreadable !== next.unreadable) out.unreadable = next.unreadable;
  if (prev.selected !== next.selected) out.selected = next.selected;
  if (prev.active !== next.active) out.active = next.active;
  return out;
}

/** What a cell holds in place of a picture for a file that can't be read; returns its unmount. */
export type MarkMount = (target: HTMLElement) => () => void;

interface Cell {
  el: HTMLButtonElement;
  state: CellState;
  unmountMark: (() => void) | null;
}

/** The cells of one grid element, in list order, keyed by image id. */
export class GridCells {
  private cells = new Map<string, Cell>();
  private order: string[] = [];

  constructor(
    private readonly root: HTMLElement,
    private readonly mountMark: MarkMount,
    private readonly observer: () => IntersectionObserver | null
  ) {}

  /** Brings the cells to `list`: new ones made, gone ones removed, the rest patched and put in order. */
  update(list: readonly CellState[]): void {
    const keep = new Set<string>();
    for (const s of list) keep.add(s.id);
    for (const [id, cell] of this.cells) {
      if (keep.has(id)) continue;
      this.observer()?.unobserve(cell.el);
      cell.unmountMark?.();
      cell.el.remove();
      this.cells.delete(id);
    }
    const fresh: HTMLButtonElement[] = [];
    const made = document.createDocumentFragment();
    let inOrder = list.length === this.order.length;
    list.forEach((s, i) => {
      let cell = this.cells.get(s.id);
      if (!cell) {
        cell = { el: this.make(s), state: s, unmountMark: null };
        this.apply(cell, cellChanges(undefined, s));
        this.cells.set(s.id, cell);
        fresh.push(cell.el);
        made.appendChild(cell.el);
        inOrder = false;
        return;
      }
      const changes = cellChanges(cell.state, s);
      cell.state = s;
      this.apply(cell, changes);
      if (inOrder && this.order[i] !== s.id) inOrder = false;
    });
    this.order = list.map((s) => s.id);
    if (!inOrder) {
      if (fresh.length === list.length) this.root.appendChild(made);
      else {
        // Walk the list once and move only what is out of place.
        let at: ChildNode | null = this.root.firstChild;
        for (const s of list) {
          const el = this.cells.get(s.id)!.el;
          if (el === at) at = at.nextSibling;
          else this.root.insertBefore(el, at);
        }
      }
    }
    const io = this.observer();
    if (io) for (const el of fresh) io.observe(el);
  }

  /** Removes every cell. */
  clear(): void {
    this.update([]);
  }

  private make(s: CellState): HTMLButtonElement {
    const el = document.createElement('button');
    el.type = 'button';
    el.className = 'cell';
    el.setAttribute('role', 'option');
    el.dataset.imageId = s.id;
    el.dataset.cell = s.id;
    return el;
  }

  private apply(cell: Cell, c: Partial<CellState>): void {
    const { el, state } = cell;
    if (c.fileName !== undefined) el.title = c.fileName;
    if (c.selected !== undefined) {
      el.setAttribute('aria-selected', String(c.selected));
      el.classList.toggle('selected', c.selected);
    }
    if (c.active !== undefined) el.classList.toggle('active', c.active);
    if (c.unreadable === undefined && c.src === undefined && c.fileName === undefined) return;
    // The content: the unreadable mark, the picture, or nothing.
    if (state.unreadable) {
      if (cell.unmountMark) return;
      el.replaceChildren();
      cell.unmountMark = this.mountMark(el);
      return;
    }
    cell.unmountMark?.();
    cell.unmountMark = null;
    if (state.src === '') {
      el.replaceChildren();
      return;
    }
    let img = el.firstElementChild instanceof HTMLImageElement ? el.firstElementChild : null;
    if (!img) {
      img = document.createElement('img');
      img.draggable = false;
      el.replaceChildren(img);
    }
    if (img.getAttribute('src') !== state.src) img.src = state.src;
    if (img.alt !== state.fileName) img.alt = state.fileName;
  }
}
