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
