// The plain uniform records the GPU renderers take. Arrays are 32-bit floats
// where the renderers upload them; matrices are column-major.

export interface InversionUniforms {
  base: Float32Array;
  wb: Float32Array;
  m_pre: Float32Array;
  m_post: Float32Array;
  exposure: number;
  black: number;
  gamma: number;
  mode: number;
  d_max: number;
  print_exposure: number;
  positive: boolean;
  wb_mode: number;
  tone_mode: number;
  hi_recovery: number;
  lo_recovery: number;
  cam_balance: Float32Array;
}

export interface FinishUniforms {
  brightness: number;
  contrast: number;
  highlights: number;
  shadows: number;
  whites: number;
  blacks: number;
  vibrance: number;
  saturation: number;
  texture: number;
  mono: number;
}

export interface ColorGradeUniforms {
  sh_off: Float32Array;
  mid_off: Float32Array;
  hi_off: Float32Array;
  glob_off: Float32Array;
  sh_lum: number;
  mid_lum: number;
  hi_lum: number;
  glob_lum: number;
  sh_edge: number;
  hi_edge: number;
  softness: number;
}

export interface PerZoneUniforms {
  enabled: number;
  sh: Float32Array;
  mid: Float32Array;
  hi: Float32Array;
}

export interface ColorMixUniforms {
  cm_hue: Float32Array;
  cm_sat: Float32Array;
  cm_lum: Float32Array;
  pc_count: number;
  pc_hue: Float32Array;
  pc_sat: Float32Array;
  pc_lum: Float32Array;
  pc_hue_shift: Float32Array;
  pc_sat_shift: Float32Array;
  pc_lum_shift: Float32Array;
  pc_variance: Float32Array;
  pc_range: Float32Array;
}

export interface ClipUniforms {
  highOn: number;
  lowOn: number;
  strict: number;
}

export interface GeometryUniforms {
  crop_off: number[];
  crop_scale: number[];
  angle: number;
  aspect: number;
  orient: number[];
  raw: boolean;
  view_off?: number[];
  view_scale?: number[];
  outW: number;
  outH: number;
}

/** 256 entries of R, G, B, A: the composed tone curve of each channel. */
export type ToneLut = Uint8Array;

export function identityGeometry(outW = 1, outH = 1): GeometryUniforms {
  return {
    crop_off: [0, 0],
    crop_scale: [1, 1],
    angle: 0,
    aspect: 1,
    orient: [1, 0, 0, 1],
    raw: false,
    view_off: [0, 0],
    view_scale: [1, 1],
    outW,
    outH
  };
}
