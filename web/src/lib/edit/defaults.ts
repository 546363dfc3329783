// The page's default edit record and dust state. Every call makes a fresh copy,
// so callers may keep and replace what they get without sharing arrays.
import type { DustFields, DustState, EditFields, EditRecord } from './types';

const MIXER_BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'] as const;

/** The default edit record: 80 keys, in the order the native record lists them. */
export function defaultEditRecord(): EditFields & EditRecord {
  const rec: Record<string, unknown> = {
    mode: 'd',
    stock: 'none',
    base_override: null,
    d_max_override: null,
    exposure: 0,
    black: 0,
    gamma: 0.4545,
    auto_wb: true,
    temp: 5500,
    tint: 0,
    wb_baseline: [1, 1, 1],
    wb_manual: false,
    wb_mode: 'gain',
    tone_mode: 'faithful',
    hdr: false,
    brightness: 0,
    contrast: 0,
    highlights: 0,
    shadows: 0,
    whites: 0,
    blacks: 0,
    texture: 0,
    vibrance: 0,
    saturation: 0,
    tc_highlights: 0,
    tc_lights: 0,
    tc_darks: 0,
    tc_shadows: 0,
    tc_curve: [[0, 0], [1, 1]],
    tc_red: [[0, 0], [1, 1]],
    tc_green: [[0, 0], [1, 1]],
    tc_blue: [[0, 0], [1, 1]]
  };
  for (const zone of ['sh', 'mid', 'hi', 'glob']) {
    for (const part of ['hue', 'sat', 'lum']) rec[`cg_${zone}_${part}`] = 0;
  }
  rec.cg_blending = 50;
  rec.cg_balance = 0;
  for (const band of MIXER_BANDS) {
    for (const part of ['hue', 'sat', 'lum']) rec[`cm_${band}_${part}`] = 0;
  }
  Object.assign(rec, {
    pc_samples: [],
    positive: false,
    monochrome: false,
    meter_border: 'auto',
    meter_anchor: 'highlight',
    pz_enabled: true,
    pz_strength: 0.7,
    pz_sh: [1, 1, 1],
    pz_mid: [1, 1, 1],
    pz_hi: [1, 1, 1]
  });
  return rec as EditFields & EditRecord;
}

/** The default dust state of an image. */
export function defaultDustState(): DustFields & DustState {
  return {
    strokes: [],
    irRemoval: { enabled: false, sensitivity: 50 },
    autoDust: { enabled: false, sensitivity: 50 },
    brushMigan: false,
    aiApplied: false,
    autoDustExclusions: [],
    showSpots: true
  };
}
