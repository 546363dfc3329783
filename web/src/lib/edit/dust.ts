// Small pure changes of a dust state. Each returns a new state and leaves its
// input as it was; the stores hold the results (records are never changed in
// place).
import type { DustFields, DustPoint, DustState, DustStroke } from './types';

export type { DustPoint, DustStroke };

// A state read from an older catalog row may carry a member of another shape.
const strokesOf = (s: DustState): DustStroke[] => (Array.isArray(s.strokes) ? s.strokes : []);

/**
 * Every member of a stored dust state, as the picture is drawn with it: a
 * missing member reads as its default, the switches as on only when true
 * (the spots as shown unless false).
 */
export function dustOf(state: DustState): DustFields {
  return {
    strokes: state.strokes ?? [],
    irRemoval: state.irRemoval ?? { enabled: false, sensitivity: 50 },
    autoDust: state.autoDust ?? { enabled: false, sensitivity: 50 },
    brushMigan: state.brushMigan === true,
    aiApplied: state.aiApplied === true,
    autoDustExclusions: state.autoDustExclusions ?? [],
    showSpots: state.showSpots !== false
  };
}

export function addStroke(state: DustState, stroke: DustStroke): DustState {
  return { ...state, strokes: [...strokesOf(state), stroke], aiApplied: false };
}

export function clearStrokes(state: DustState): DustState {
  return { ...state, strokes: [], aiApplied: false };
}

/** Without the stroke at `index`; an index outside the list answers the input itself. */
export function removeStroke(state: DustState, index: number): DustState {
  const strokes = strokesOf(state);
  if (!Number.isInteger(index) || index < 0 || index >= strokes.length) return state;
  return { ...state, strokes: strokes.filter((_, i) => i !== index), aiApplied: false };
}

const irOf = (state: DustState) => state.irRemoval ?? { enabled: false, sensitivity: 50 };

export function setIrRemoval(state: DustState, on: boolean): DustState {
  return { ...state, irRemoval: { ...irOf(state), enabled: on } };
}

export function setIrSensitivity(state: DustState, value: number): DustState {
  return { ...state, irRemoval: { ...irOf(state), sensitivity: value } };
}

export function setBrushMigan(state: DustState, on: boolean): DustState {
  return { ...state, brushMigan: on, aiApplied: false };
}

export function setAiApplied(state: DustState, on: boolean): DustState {
  return { ...state, aiApplied: on };
}

export function addAutoDustExclusion(state: DustState, point: DustPoint): DustState {
  const list = Array.isArray(state.autoDustExclusions) ? state.autoDustExclusions : [];
  return { ...state, autoDustExclusions: [...list, point] };
}

export function setShowSpots(state: DustState, on: boolean): DustState {
  return { ...state, showSpots: on };
}

/** The mean of a stroke's points; {0, 0} for a stroke without points. */
export function strokeCentre(stroke: DustStroke): DustPoint {
  const n = stroke.points.length;
  if (n === 0) return { x: 0, y: 0 };
  let x = 0;
  let y = 0;
  for (const p of stroke.points) {
    x += p.x;
    y += p.y;
  }
  return { x: x / n, y: y / n };
}
