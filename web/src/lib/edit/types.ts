// The records the page keeps per image: the edit record, the dust state and the
// geometry an image is drawn with. The stores hold `EditRecord` and
// `DustState`: every member is named with its type, yet each may be missing
// (a partial record a caller stored, a field a newer page added) and keys the
// page does not know are kept, so a reader still supplies the default.
// `defaults.ts` fills every member.
import type { GeometryOptions, NormQuad, Rgb } from '$lib/client/types';

export type { GeometryOptions, NormQuad, Rgb };

/** A curve's control points, [input, output] in 0..1, sorted by input. */
export type CurvePoints = [number, number][];

/** The tonal zones of Color Grading and the bands of the Color Mixer. */
export type GradeZone = 'sh' | 'mid' | 'hi' | 'glob';
export type MixerBand = 'red' | 'orange' | 'yellow' | 'green' | 'aqua' | 'blue' | 'purple' | 'magenta';
type HueSatLum = 'hue' | 'sat' | 'lum';

/** Every member of an edit record, in the order the native record lists its keys. */
export type EditFields = {
  mode: string;
  stock: string;
  /** The film base the user picked, linear RGB, or null for the measured one. */
  base_override: Rgb | null;
  d_max_override: number | null;
  /** Stops, -5..5. */
  exposure: number;
  black: number;
  gamma: number;
  auto_wb: boolean;
  /** Kelvin. */
  temp: number;
  tint: number;
  wb_baseline: Rgb;
  wb_manual: boolean;
  wb_mode: string;
  tone_mode: string;
  hdr: boolean;
  brightness: number;
  contrast: number;
  highlights: number;
  shadows: number;
  whites: number;
  blacks: number;
  texture: number;
  vibrance: number;
  saturation: number;
  tc_highlights: number;
  tc_lights: number;
  tc_darks: number;
  tc_shadows: number;
  tc_curve: CurvePoints;
  tc_red: CurvePoints;
  tc_green: CurvePoints;
  tc_blue: CurvePoints;
  cg_blending: number;
  cg_balance: number;
  pc_samples: unknown[];
  positive: boolean;
  monochrome: boolean;
  meter_border: string;
  meter_anchor: string;
  pz_enabled: boolean;
  pz_strength: number;
  pz_sh: Rgb;
  pz_mid: Rgb;
  pz_hi: Rgb;
} & { [K in `cg_${GradeZone}_${HueSatLum}` | `cm_${MixerBand}_${HueSatLum}`]: number };

/** The edit record of an image as the stores hold it. */
export type EditRecord = Partial<EditFields> & { [key: string]: unknown };

/** A point on the picture, 0..1 of its width and height. */
export interface DustPoint {
  x: number;
  y: number;
}

/** A brush stroke of the eraser. */
export interface DustStroke {
  points: DustPoint[];
  /** Radius as a fraction of the image width. */
  r: number;
}

/** A cleaning step that can be switched on, with its sensitivity 0..100. */
export interface DustSwitch {
  enabled: boolean;
  sensitivity: number;
}

/** Every member of an image's dust state: the eraser's strokes and the automatic cleaning. */
export type DustFields = {
  strokes: DustStroke[];
  /** Cleaning from the infrared plane. */
  irRemoval: DustSwitch;
  /** The learned dust detector. */
  autoDust: DustSwitch;
  /** Strokes are healed by the learned inpainting model rather than by the patch fill. */
  brushMigan: boolean;
  /** The strokes have been healed by the model and the result is current. */
  aiApplied: boolean;
  /** Points where the user removed a detected spot. */
  autoDustExclusions: DustPoint[];
  showSpots: boolean;
};

/** The dust state of an image as the stores hold it. */
export type DustState = Partial<DustFields> & { [key: string]: unknown };

/**
 * The geometry an image is drawn with: its crop rectangle [x, y, w, h] (0..1
 * of the oriented picture, null for the whole picture), then quarter turns, mirrors
 * and the straightening angle in degrees.
 */
export interface ImageGeometry extends Required<GeometryOptions> {
  image_crop: NormQuad | null;
}
