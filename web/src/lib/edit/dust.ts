// Small pure changes of a dust state. Each returns a new state and leaves its
// input as it was; the stores hold the results (records are never changed in
// place).
import type { JsonObject } from '$lib/client/types';

export interface DustPoint {
  x: number;
  y: number;
}

export interface DustStroke {
  points: DustPoint[];
  /** Radius as a fraction of the image width. */
  r: number;
}

const strokesOf = (s: JsonObject): DustStroke[] => (Array.isArray(s.strokes) ? (s.strokes as DustStroke[]) : []);

export function addStroke(state: JsonObject, stroke: DustStroke): JsonObject {
  return { ...state, strokes: [...strokesOf(state), stroke], aiApplied: false };
}

export function clearStrokes(state: JsonObject): JsonObject {
  return { ...state, strokes: [], aiApplied: false };
}

/** Without the stroke at `index`; an index outside the list answers the input itself. */
export function removeStroke(state: JsonObject, index: number): JsonObject {
  const strokes = strokesOf(state);
  if (!Number.isInteger(index) || index < 0 || index >= strokes.length) return state;
  return { ...state, strokes: strokes.filter((_, i) => i !== index), aiApplied: false };
}

function irOf(state: JsonObject): JsonObject {
  return (state.irRemoval as JsonObject | undefined) ?? { enabled: false, sensitivity: 50 };
}

export function setIrRemoval(state: JsonObject, on: boolean): JsonObject {
  return { ...state, irRemoval: { ...irOf(state), enabled: on } };
}

export function setIrSensitivity(state: JsonObject, value: number): JsonObject {
  return { ...state, irRemoval: { ...irOf(state), sensitivity: value } };
}

export function setBrushMigan(state: JsonObject, on: boolean): JsonObject {
  return { ...state, brushMigan: on, aiApplied: false };
}

export function setAiApplied(state: JsonObject, on: boolean): JsonObject {
  return { ...state, aiApplied: on };
}

export function addAutoDustExclusion(state: JsonObject, point: DustPoint): JsonObject {
  const list = Array.isArray(state.autoDustExclusions) ? (state.autoDustExclusions as DustPoint[]) : [];
  return { ...state, autoDustExclusions: [...list, point] };
}

export function setShowSpots(state: JsonObject, on: boolean): JsonObject {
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
