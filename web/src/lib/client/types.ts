// Records the native side answers with, as the page reads them. Records that the
// page only passes through (the edit record, view and bake records) stay open
// objects here; the page modules that build them give them their shape.

/** Any JSON object the page sends as a nested record (edit record, specs). */
export type JsonObject = Record<string, unknown>;

/** Metadata of an image as the native side reads it from the file. */
export interface Metadata {
  camera?: string | null;
  lens?: string | null;
  iso?: string | null;
  shutter?: string | null;
  aperture?: string | null;
  date?: string | null;
  note?: string | null;
  width?: number | null;
  height?: number | null;
  file_size?: number | null;
  [key: string]: unknown;
}

/** Normalised rectangle {x, y, w, h} in 0..1 of the picture. */
export interface NormRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The library record of an image. */
export interface ImageEntry {
  id: string;
  path: string;
  file_name: string;
  thumbnail: string;
  metadata: Metadata;
  developed: boolean;
  has_ir: boolean;
  offline: boolean;
  positive: boolean;
  thumb_stale: boolean;
  auto_crop?: NormRect | null;
}

/** One row of the catalog's edits table, each column already parsed. */
export interface CatalogEditsRow {
  image_id: string;
  params: JsonObject | null;
  crop: unknown;
  dust: JsonObject | null;
  meta: JsonObject | null;
}

/** The whole library as "load_catalog" answers it. */
export interface CatalogSnapshot {
  images: ImageEntry[];
  edits: CatalogEditsRow[];
  prefs: Record<string, string>;
  app_state: Record<string, string>;
}

/** Quick edits of a scanned frame. */
export interface FrameEdits {
  rot90: number;
  flip_h: boolean;
  crop?: [number, number, number, number] | null;
  film?: 'bw' | 'color' | null;
  dust?: boolean;
  light?: number;
  warmth?: number;
  contrast?: number;
  [key: string]: unknown;
}

/** One frame of a roll. */
export interface ScanResult {
  frame: number;
  roll: string;
  original_scan: string;
  photo_jpeg: string;
  photo_tiff: string;
  width: number;
  height: number;
  preview: string;
  edits: FrameEdits;
  auto_crop: [number, number, number, number] | null;
  advanced: boolean;
  bw: boolean;
  dust_spots: number;
  /** Only in a roll listing, for a frame whose photo cannot be read: why.
   * Its preview is then empty and its size 0 x 0. */
  unreadable?: string;
}

export interface ScannerStatus {
  connected: boolean;
  vendor: string | null;
  model: string | null;
  resolutions: number[];
  quick_dpi: number | null;
  archive_dpi: number | null;
  message: string | null;
}

export interface UnsavedRoll {
  roll: string;
  photos: number;
}

export interface SavedRoll {
  folder: string;
  photos: string[];
  originals: string[];
}

export interface PhotoName {
  frame: number;
  name: string;
}

export interface MovedImage {
  id: string;
  path: string;
  file_name: string;
}

export interface WorkingInfo {
  w: number;
  h: number;
}

export interface AsShotWb {
  temp: number;
  tint: number;
  gains: [number, number, number];
}

export interface PerZoneWb {
  sh: [number, number, number];
  mid: [number, number, number];
  hi: [number, number, number];
}

export type Rgb = [number, number, number];

export interface ExportBegin {
  w: number;
  h: number;
  uniforms: JsonObject;
}

export interface ModelStatus {
  installed: boolean;
  downloadBytes: number;
}

export interface UpscaleResult {
  outW: number;
  outH: number;
  previewDataUrl: string;
}

/** A line for the native debug log. */
export interface DebugLine {
  level: string;
  msg: string;
}

/** A dust stroke as the page holds it. */
export interface PageDustStroke {
  points: { x: number; y: number }[];
  r: number;
}

/** Geometry options as callers hold them; every member may be left out. */
export interface GeometryOptions {
  rot90?: number;
  flip_h?: boolean;
  flip_v?: boolean;
  angle?: number;
}

// --- records the page sends -------------------------------------------------
// Every member the native side reads is named; the edit record and the
// metadata stay open (the page carries keys the native side ignores).

/** The edit record of an image (argument `params`). */
export type { EditRecord } from '$lib/edit/types';

/** Normalised [x, y, w, h] in 0..1 of the picture. */
export type NormQuad = [number, number, number, number];

/** A dust stroke on the wire: normalised [x, y] points and the brush radius. */
export interface WireDustStroke {
  points: [number, number][];
  r: number;
}

/** Infrared dust removal and the learned dust detector. */
export interface IrRemoval {
  enabled?: boolean;
  sensitivity?: number;
}
export type AutoDust = IrRemoval;

/** What part of an image to show, how and at which size (argument `view`). */
export interface ViewSpec {
  crop?: number[];
  out_w?: number;
  out_h?: number;
  raw?: boolean;
  finish?: boolean;
  image_crop?: number[] | null;
  rot90?: number;
  flip_h?: boolean;
  flip_v?: boolean;
  angle?: number;
  dust?: unknown[];
  ir_removal?: IrRemoval;
  auto_dust?: AutoDust;
}

/** The `view` argument of "thumbnail". */
export interface ThumbView {
  image_crop?: number[] | null;
  rot90?: number;
  flip_h?: boolean;
  flip_v?: boolean;
  angle?: number;
  edge?: number;
  dust?: unknown[];
  ir_removal?: IrRemoval;
}

/** Geometry and cleaning of the baked pixel feed and of the export (argument `spec`). */
export interface BakeSpec {
  rot90?: number;
  flip_h?: boolean;
  flip_v?: boolean;
  angle?: number;
  ir_removal?: IrRemoval;
  dust?: unknown[];
  image_crop?: number[] | null;
  migan?: boolean;
  skip_dust_heal?: boolean;
  auto_dust?: AutoDust;
  auto_dust_exclusions?: [number, number][];
}

/** The geometry of the HDR surface (argument `geom`). */
export interface GeomArg {
  crop_off?: [number, number];
  crop_scale?: [number, number];
  view_off?: [number, number];
  view_scale?: [number, number];
  angle?: number;
  aspect?: number;
  orient?: NormQuad;
}

/** The clipping overlay's switches (argument `clip`). */
export interface ClipArg {
  high?: boolean;
  low?: boolean;
  strict?: boolean;
}

/** The preview canvas within the web view, in CSS pixels (argument `rect`). */
export interface ViewportRect {
  x?: number;
  y?: number;
  w?: number;
  h?: number;
  dpr?: number;
}

/** How a file is encoded. */
export interface ExportFormat {
  kind?: 'jpeg' | 'png' | 'tiff' | string;
  bitDepth?: number;
  quality?: number;
  maxBytes?: number;
  resizeLongEdge?: number;
}

/** Metadata fields that replace the image's own in an export. */
export interface MetaOverride {
  camera?: string;
  iso?: string;
  shutter?: string;
  aperture?: string;
  lens?: string;
  date?: string;
  note?: string;
}

/** The pixels handed to "export_finish". */
export interface ExportReadback {
  w?: number;
  h?: number;
  bit16?: boolean;
}

/** How the photos of a saved roll are written. */
export type PhotoFormat = 'jpeg' | 'tiff';

// --- answers without a record above ----------------------------------------

/** The inversion the GPU preview applies ("resolved_inversion"). A type, not
 * an interface, so that it passes where an open record is taken. */
export type ResolvedInversion = {
  base: Rgb;
  wb: Rgb;
  m_pre: number[];
  m_post: number[];
  exposure: number;
  black: number;
  gamma: number;
  d_max: number;
  print_exposure: number;
  mode: number;
  positive: boolean;
  wb_mode: number;
  tone_mode: number;
  hi_recovery: number;
  lo_recovery: number;
  channel_balance: Rgb;
};

/** The extended-range render as half-float samples ("encode_hdr_raw"). */
export interface HdrBuffer {
  width: number;
  height: number;
  rgba16f: number[];
}

/** The edit that matches a reference photo ("color_match_params"). */
export interface ColorMatch {
  temp: number;
  tint: number;
  exposure: number;
  contrast: number;
  saturation: number;
  cg_sh_hue: number;
  cg_sh_sat: number;
  cg_sh_lum: number;
  cg_hi_hue: number;
  cg_hi_sat: number;
  cg_hi_lum: number;
}
