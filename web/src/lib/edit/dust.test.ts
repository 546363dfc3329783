import { describe, expect, it } from 'vitest';
import { defaultDustState } from './defaults';
import { addStroke, dustOf, removeStroke, setIrSensitivity, strokeCentre } from './dust';
import type { DustState } from './types';

describe('dust state', () => {
  const stroke = { points: [{ x: 0.2, y: 0.4 }, { x: 0.4, y: 0.6 }], r: 0.01 };

  it('reads a stored state with members missing as the defaults, switches on only when true', () => {
    expect(dustOf({})).toEqual(defaultDustState());
    // An older catalog row may hold any JSON in a member.
    const odd = { brushMigan: 'yes', showSpots: 0, strokes: [stroke] } as unknown as DustState;
    expect(dustOf(odd)).toMatchObject({
      brushMigan: false,
      showSpots: true,
      strokes: [stroke]
    });
  });

  it('a new or removed stroke makes the model\'s healing stale; a bad index changes nothing', () => {
    const healed = { ...defaultDustState(), aiApplied: true };
    const one = addStroke(healed, stroke);
    expect(one).toMatchObject({ strokes: [stroke], aiApplied: false });
    expect(healed.strokes).toEqual([]);
    const again = { ...one, aiApplied: true };
    for (const bad of [-1, 1, 0.5]) expect(removeStroke(again, bad)).toBe(again);
    expect(removeStroke(again, 0)).toMatchObject({ strokes: [], aiApplied: false });
  });

  it('a sensitivity keeps the infrared switch as it was', () => {
    expect(setIrSensitivity({ irRemoval: { enabled: true, sensitivity: 50 } }, 80).irRemoval).toEqual({ enabled: true, sensitivity: 80 });
    expect(setIrSensitivity({}, 80).irRemoval).toEqual({ enabled: false, sensitivity: 80 });
  });

  it('the centre of a stroke is the mean of its points', () => {
    expect(strokeCentre(stroke).x).toBeCloseTo(0.3, 12);
    expect(strokeCentre(stroke).y).toBeCloseTo(0.5, 12);
    expect(strokeCentre({ points: [], r: 0.01 })).toEqual({ x: 0, y: 0 });
  });
});
