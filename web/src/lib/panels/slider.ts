// The numbers behind the editing sliders: the axis a range input runs on, the
// value texts the panels show, and the step grid a drag of a value text lands
// on. Every rounding here takes halves upward (towards +infinity).

export type Scale = 'linear' | 'reciprocal' | 'reciprocalCentered';

/** Rounds to the nearest integer, halves upward (-2.5 -> -2, 2.5 -> 3). */
export function roundHalfUp(v: number): number {
  return Math.floor(v + 0.5);
}

/** A value cleaned to 12 significant digits, so that 0.1 + 0.2 reads 0.3 (0 stays 0). */
export function clean12(v: number): number {
  if (v === 0 || !Number.isFinite(v)) return v === 0 ? 0 : v;
  return Number(v.toPrecision(12));
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// --- axes --------------------------------------------------------------------

/** Length of the centred mired axis; its middle is the slider's default. */
export const CENTRED_AXIS = 1000;
const HALF = CENTRED_AXIS / 2;
/** Slope of the shaping at the centre: a step near the neutral point moves the value least. */
const SHAPE = 0.35;

/** Shaping of the centred axis, 0..1 -> 0..1, slope 0.35 at 0 and 1.65 at 1. */
export function shape(t: number): number {
  return SHAPE * t + (1 - SHAPE) * t * t;
}

/** Inverse of `shape`. */
export function unshape(u: number): number {
  const a = 1 - SHAPE;
  return (-SHAPE + Math.sqrt(SHAPE * SHAPE + 4 * a * Math.max(0, u))) / (2 * a);
}

export interface Axis {
  /** Range of the input element. */
  min: number;
  max: number;
  /** Input position of a value. */
  toPosition(value: number): number;
  /** Value of an input position. */
  fromPosition(position: number): number;
}

/**
 * The axis of a slider's range input. "reciprocal" runs on mireds from `min`;
 * "reciprocalCentered" puts `def` in the middle of 0..1000, `min`..`def` on the
 * left half and `def`..`max` on the right.
 */
export function axisFor(scale: Scale, min: number, max: number, def: number): Axis {
  if (scale === 'reciprocal') {
    const mLo = 1e6 / min;
    return {
      min: 0,
      max: mLo - 1e6 / max,
      toPosition: (v) => mLo - 1e6 / v,
      fromPosition: (p) => 1e6 / (mLo - p)
    };
  }
  if (scale === 'reciprocalCentered') {
    const mLo = 1e6 / min;
    const mHi = 1e6 / max;
    const mC = 1e6 / def;
    return {
      min: 0,
      max: CENTRED_AXIS,
      toPosition(v) {
        const m = 1e6 / v;
        if (m >= mC) return HALF - HALF * unshape((m - mC) / (mLo - mC));
        return HALF + HALF * unshape((mC - m) / (mC - mHi));
      },
      fromPosition(p) {
        const m = p <= HALF ? mC + shape((HALF - p) / HALF) * (mLo - mC) : mC - shape((p - HALF) / HALF) * (mC - mHi);
        return 1e6 / m;
      }
    };
  }
  return { min, max, toPosition: (v) => v, fromPosition: (p) => p };
}

// --- value texts -----------------------------------------------------------------

/** The value rounded; "+" before positive values; 0 reads "0". */
export function signedInt(v: number): string {
  const r = roundHalfUp(v) || 0;
  return r > 0 ? `+${r}` : String(r);
}

/** "+" before positive values, then two decimals: "+0.35", "0.00", "-1.20". */
export function signedTwo(v: number): string {
  const r = roundHalfUp(v * 100) / 100 || 0;
  const text = r.toFixed(2);
  return r > 0 ? `+${text}` : text;
}

/** The value rounded to a multiple of 10, signed: "+500", "0", "-2300". */
export function signedTens(v: number): string {
  const r = roundHalfUp(v / 10) * 10 || 0;
  return r > 0 ? `+${r}` : String(r);
}

/** The default text of a slider: the value rounded to an integer. */
export function plainInt(v: number): string {
  return String(roundHalfUp(v) || 0);
}

/** What the Temp sliders show: the difference to 5500 K in tens. */
export function tempText(kelvin: number): string {
  return signedTens(kelvin - 5500);
}

/** A fraction as a rounded percentage: 0.7 -> "70%". */
export function percentText(v: number): string {
  return `${roundHalfUp(v * 100) || 0}%`;
}

// --- scrubbing ----------------------------------------------------------------------

/** Pointer travel before a press on a value text becomes a drag. */
export const SCRUB_DEAD_ZONE = 3;

export interface ScrubGrid {
  min: number;
  max: number;
  step: number;
}

/**
 * The value a drag of `dx` pixels from `start` writes: whole steps of `step`
 * every `pxPerStep` pixels, snapped to the grid min + j * step, clamped, and
 * cleaned to 12 significant digits.
 */
export function scrubValue(start: number, dx: number, pxPerStep: number, grid: ScrubGrid): number {
  const step = grid.step || 1;
  const k = roundHalfUp(dx / pxPerStep);
  const candidate = start + k * step;
  const snapped = grid.min + roundHalfUp((candidate - grid.min) / step) * step;
  return clean12(clamp(snapped, grid.min, grid.max));
}

/**
 * Reads min, max and step of a range input's attributes: a missing, empty or
 * "any" attribute gives 0, 100 and 1; a step of 0 becomes 1.
 */
export function gridOfAttributes(min: string | null, max: string | null, step: string | null): ScrubGrid {
  const read = (v: string | null, fallback: number) => {
    if (v === null || v === '' || v === 'any') return fallback;
    const n = Number(v);
    return Number.isFinite(n) ? n : fallback;
  };
  return { min: read(min, 0), max: read(max, 100), step: read(step, 1) || 1 };
}
