// What the curve editor does with the pointer: hit tests in screen pixels,
// dragging a point between its neighbours, bending a segment, and the rules
// for adding and removing points. Points are [x, y] in 0..1, y upwards.

export type Pt = [number, number];

export const HIT_RADIUS = 9;
export const END_HIT_RADIUS = 18;
export const DRAG_THRESHOLD = 4;
export const MIN_GAP = 0.001;
export const REMOVE_MARGIN = 16;
export const CURVE_SAMPLES = 73;

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export interface EditorBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** A pointer position as curve coordinates, each clamped to 0..1. */
export function toCurve(clientX: number, clientY: number, box: EditorBox): Pt {
  return [clamp01((clientX - box.left) / box.width), clamp01(1 - (clientY - box.top) / box.height)];
}

/** The point under the pointer (nearest within its radius; lower index on ties), or -1. */
export function hitPoint(points: Pt[], p: Pt, box: EditorBox): number {
  let best = -1;
  let bestD = Infinity;
  points.forEach(([x, y], i) => {
    const d = Math.hypot((p[0] - x) * box.width, (p[1] - y) * box.height);
    const radius = i === 0 || i === points.length - 1 ? END_HIT_RADIUS : HIT_RADIUS;
    if (d <= radius && d < bestD) {
      best = i;
      bestD = d;
    }
  });
  return best;
}

/** The segment under a pointer x: its left point's index and the fraction along it. */
export function segmentAt(points: Pt[], x: number): { i: number; t: number } {
  let i = 0;
  while (i < points.length - 2 && x > points[i + 1][0]) i++;
  const width = points[i + 1][0] - points[i][0];
  return { i, t: width > 1e-6 ? (x - points[i][0]) / width : 0.5 };
}

/** A copy of the points with point i moved to (x, y), kept 0.001 inside its neighbours. */
export function movePoint(points: Pt[], i: number, x: number, y: number): Pt[] {
  const lo = i === 0 ? 0 : points[i - 1][0] + MIN_GAP;
  const hi = i === points.length - 1 ? 1 : points[i + 1][0] - MIN_GAP;
  const nx = Math.min(hi, Math.max(lo, clamp01(x)));
  return points.map((p, k) => (k === i ? [nx, clamp01(y)] : [p[0], p[1]]));
}

/** A copy of the points with the segment i..i+1 bent by dy, the nearer point more. */
export function bendSegment(points: Pt[], i: number, t: number, y0: number, y1: number, dy: number): Pt[] {
  return points.map((p, k) => {
    if (k === i) return [p[0], clamp01(y0 + dy * (1 - t))];
    if (k === i + 1) return [p[0], clamp01(y1 + dy * t)];
    return [p[0], p[1]];
  });
}

/** A copy of the points with a new point, sorted by x. */
export function addPoint(points: Pt[], p: Pt): Pt[] {
  return [...points.map((q) => [q[0], q[1]] as Pt), [p[0], p[1]] as Pt].sort((a, b) => a[0] - b[0]);
}

/** Whether point i may be removed: never an end point, never while only two exist. */
export function removable(points: Pt[], i: number): boolean {
  return i > 0 && i < points.length - 1 && points.length > 2;
}

/** Whether a release at clientY is far enough above or below the editor to remove the point. */
export function releasedOutside(clientY: number, box: EditorBox): boolean {
  return clientY < box.top - REMOVE_MARGIN || clientY > box.top + box.height + REMOVE_MARGIN;
}

/** The SVG path of a curve (256 x 256 units, y down) through 73 samples of `value`. */
export function curvePath(value: (x: number) => number): string {
  const parts: string[] = [];
  for (let i = 0; i < CURVE_SAMPLES; i++) {
    const x = i / (CURVE_SAMPLES - 1);
    const y = value(x);
    parts.push(`${i === 0 ? 'M' : 'L'}${(256 * x).toFixed(1)},${(256 * (1 - y)).toFixed(1)}`);
  }
  return parts.join(' ');
}

/** The read-out under the editor: "in 0.25 → out 0.40", or dashes with nothing to show. */
export function readout(inLabel: string, outLabel: string, p: Pt | null): string {
  const a = p ? p[0].toFixed(2) : '—.——';
  const b = p ? p[1].toFixed(2) : '—.——';
  return `${inLabel} ${a} → ${outLabel} ${b}`;
}
