// Keyboard nudges of One photo: a chord key held while Left or Right is
// pressed moves one edit value by its step (a tenth with Shift).
import type { JsonObject } from '$lib/client/types';
import { roundHalfUp } from './slider';

export const NUDGE_STEPS: Readonly<Record<string, number>> = {
  temp: 3,
  tint: 5,
  exposure: 0.1,
  contrast: 2,
  highlights: 2,
  shadows: 2,
  whites: 2,
  blacks: 2
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const round = (v: number, digits: number) => roundHalfUp(v * 10 ** digits) / 10 ** digits;
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

/**
 * The keys a nudge writes: `dir` +1 for ArrowRight, -1 for ArrowLeft. Temp
 * moves in mireds (right lowers the mired value, so the temperature rises);
 * Temp and Tint mark the white balance as set by hand. Null for a key
 * without a nudge.
 */
export function nudge(params: JsonObject, key: string, dir: 1 | -1, fine: boolean): JsonObject | null {
  const step = NUDGE_STEPS[key];
  if (step === undefined) return null;
  const d = step * (fine ? 0.1 : 1) * dir;
  if (key === 'temp') {
    const temp = num(params.temp, 5500);
    return { temp: clamp(1e6 / (1e6 / temp - d), 2000, 25000), wb_manual: true };
  }
  if (key === 'tint') return { tint: clamp(round(num(params.tint, 0) + d, 1), -100, 100), wb_manual: true };
  if (key === 'exposure') return { exposure: clamp(round(num(params.exposure, 0) + d, 2), -5, 5) };
  return { [key]: clamp(round(num(params[key], 0) + d, 1), -100, 100) };
}
