// The page's one table of native commands. Every screen talks to the native
// side through these methods and nothing else: the argument keys and the few
// conversions live here, once. The client adds no error handling of its own: a
// failed command rejects with the native sentence unchanged, and a raw answer
// arrives as the bytes themselves.
import * as transport from './transport';
import type {
  AsShotWb,
  CatalogSnapshot,
  DebugLine,
  ExportBegin,
  FrameEdits,
  GeometryOptions,
  ImageEntry,
  JsonObject,
  ModelStatus,
  MovedImage,
  PerZoneWb,
  PhotoName,
  Rgb,
  SavedRoll,
  ScanResult,
  ScannerStatus,
  UnsavedRoll,
  UpscaleResult,
  WorkingInfo
} from './types';

/** What the table needs of the channel; the page uses the real transport. */
export interface Transport {
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  invokeRaw<T>(name: string, body: ArrayBuffer | ArrayBufferView, headers: Record<string, string>): Promise<T>;
}

type Point = { x: number; y: number } | [number, number];
type Stroke = { points: Point[]; r: number };

/** A page stroke {points: [{x, y}], r} in its wire form {points: [[x, y]], r}. */
export function strokeToWire(stroke: Stroke): { points: [number, number][]; r: number } {
  return {
    points: stroke.points.map((p) => (Array.isArray(p) ? [p[0], p[1]] : [p.x, p.y])),
    r: stroke.r
  };
}

/** The strokes of a list (or none) in wire form. */
export function dustToWire(dust: Stroke[] | null | undefined): { points: [number, number][]; r: number }[] {
  return (dust ?? []).map(strokeToWire);
}

/** A copy of a view or bake record whose `dust` travels in wire form. */
export function specToWire<T extends JsonObject>(spec: T): T & { dust: ReturnType<typeof dustToWire> } {
  return { ...spec, dust: dustToWire(spec.dust as Stroke[] | undefined) };
}

/** Geometry options as the four top-level arguments, with their defaults. */
export function geometryArgs(geom: GeometryOptions = {}): {
  rot90: number;
  flipH: boolean;
  flipV: boolean;
  angle: number;
} {
  return {
    rot90: geom.rot90 ?? 0,
    flipH: geom.flip_h ?? false,
    flipV: geom.flip_v ?? false,
    angle: geom.angle ?? 0
  };
}

/** Base64 (standard alphabet, padded) of the UTF-8 bytes of a text. */
export function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

const IR_OFF = { enabled: false, sensitivity: 50 };

export type ExportFormat = JsonObject;
export type NormArray = [number, number, number, number];

/** The header record of "export_finish". */
export interface ExportFinishMeta {
  id: string;
  outPath: string;
  readback: JsonObject;
  format: ExportFormat;
  metaOverride: JsonObject | null;
}

export function createClient(t: Transport) {
  const call = <T>(name: string, args?: Record<string, unknown>) => t.invoke<T>(name, args ?? {});
  const analysis = (id: string, params: JsonObject, crop: NormArray | null, geom?: GeometryOptions) => ({
    id,
    params,
    crop,
    ...geometryArgs(geom)
  });
  const exportArgs = (
    id: string,
    params: JsonObject,
    outPath: string,
    imageCrop: NormArray | null,
    geom: GeometryOptions,
    dust: Stroke[],
    irRemoval: JsonObject,
    format: ExportFormat,
    metaOverride: JsonObject | null
  ) => ({
    id,
    params,
    outPath,
    imageCrop,
    ...geometryArgs(geom),
    dust: dustToWire(dust),
    irRemoval,
    format,
    metaOverride
  });

  return {
    // Scanning and rolls
    scannerStatus: () => call<ScannerStatus>('scanner_status'),
    scannerScan: (roll: string, dpi: number, gray: boolean) => call<ScanResult>('scanner_scan', { roll, dpi, gray }),
    scannerCancel: () => call<null>('scanner_cancel'),
    scannerEditFrame: (roll: string, frame: number, edits: FrameEdits) =>
      call<ScanResult>('scanner_edit_frame', { roll, frame, edits }),
    defaultRollsDir: () => call<string>('default_rolls_dir'),
    workingRollStart: () => call<string>('working_roll_start'),
    unsavedRolls: () => call<UnsavedRoll[]>('unsaved_rolls'),
    rollPhotos: (roll: string) => call<ScanResult[]>('roll_photos', { roll }),
    importIntoRoll: (roll: string, path: string) => call<ScanResult>('import_into_roll', { roll, path }),
    saveScanReport: (path: string) => call<null>('save_scan_report', { path }),
    removeFrame: (roll: string, frame: number) => call<null>('remove_frame', { roll, frame }),
    adoptAdvancedPhoto: (roll: string, frame: number, jpeg: string, tiff: string, libraryId: string) =>
      call<ScanResult>('adopt_advanced_photo', { roll, frame, jpeg, tiff, libraryId }),
    saveRoll: (
      roll: string,
      parent: string,
      rollName: string,
      names: PhotoName[],
      format: JsonObject | string,
      keepOriginals: boolean
    ) => call<SavedRoll>('save_roll', { roll, parent, rollName, names, format, keepOriginals }),
    createRoll: (parent: string, name: string) => call<string>('create_roll', { parent, name }),
    tetherStart: (dir: string) => call<null>('tether_start', { dir }),
    tetherStop: () => call<null>('tether_stop'),

    // Library
    importImage: (path: string) => call<ImageEntry>('import_image', { path }),
    listDirFiles: (dir: string) => call<string[]>('list_dir_files', { dir }),
    pathsExist: (paths: string[]) => call<boolean[]>('paths_exist', { paths }),
    uniquePath: (path: string) => call<string>('unique_path', { path }),
    developImage: (id: string) => call<ImageEntry>('develop_image', { id }),
    ensureDeveloped: (id: string) => call<ImageEntry>('ensure_developed', { id }),
    deleteImage: (id: string, deleteFile: boolean) => call<null>('delete_image', { id, deleteFile }),
    libraryFollowMoves: (moves: [string, string][]) => call<MovedImage[]>('library_follow_moves', { moves }),
    libraryIdsForPaths: (paths: string[]) => call<string[]>('library_ids_for_paths', { paths }),
    saveThumbnail: (id: string, thumbnail: string) => call<null>('save_thumbnail', { id, thumbnail }),
    invalidateThumbnails: (ids: string[]) => call<null>('invalidate_thumbnails', { ids }),
    loadCatalog: () => call<CatalogSnapshot>('load_catalog'),
    cacheSize: () => call<number>('cache_size'),
    clearImageCache: () => call<number>('clear_image_cache'),
    resetAllData: () => call<null>('reset_all_data'),

    // Persistence
    saveEdits: (id: string, paramsJson: string) => call<null>('save_edits', { id, paramsJson }),
    saveCrop: (id: string, cropJson: string) => call<null>('save_crop', { id, cropJson }),
    saveDust: (id: string, dustJson: string) => call<null>('save_dust', { id, dustJson }),
    saveMeta: (id: string, metaJson: string) => call<null>('save_meta', { id, metaJson }),
    savePref: (key: string, value: string) => call<null>('save_pref', { key, value }),
    saveAppState: (key: string, value: string) => call<null>('save_app_state', { key, value }),

    // Views and analyses
    renderView: (id: string, params: JsonObject, view: JsonObject) =>
      call<string>('render_view', { id, params, view: specToWire(view) }),
    thumbnail: (id: string, params: JsonObject, view: JsonObject = {}) =>
      call<string>('thumbnail', { id, params, view: specToWire(view) }),
    asShotWb: (id: string, params: JsonObject, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call<AsShotWb>('as_shot_wb', analysis(id, params, crop, geom)),
    perZoneWb: (id: string, params: JsonObject, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call<PerZoneWb>('per_zone_wb', analysis(id, params, crop, geom)),
    neutralTint: (id: string, params: JsonObject, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call<number>('neutral_tint', analysis(id, params, crop, geom)),
    autoBrightness: (id: string, params: JsonObject, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call<{ exposure: number }>('auto_brightness', analysis(id, params, crop, geom)),
    analyze: (id: string, params: JsonObject, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call<{ d_max: number }>('analyze', analysis(id, params, crop, geom)),
    analyzeWhitePoint: (id: string, params: JsonObject, rect: NormArray) =>
      call<{ d_max: number }>('analyze_white_point', { id, params, rect }),
    grayPointWb: (params: JsonObject, rgb: Rgb) => call<AsShotWb>('gray_point_wb', { params, rgb }),
    sampleBaseAt: (id: string, rect: NormArray) => call<Rgb>('sample_base_at', { id, rect }),
    autoBaseInfo: (id: string) => call<{ base: Rgb; confidence: number }>('auto_base_info', { id }),
    rollBase: (ids: string[]) => call<{ base: Rgb; frames_used: number } | null>('roll_base', { ids }),

    // GPU pixel feeds
    workingInfo: (id: string, hires = false) => call<WorkingInfo>('working_info', { id, hires }),
    workingPixels: (id: string, hires = false) => call<ArrayBuffer>('working_pixels', { id, hires }),
    workingBakedInfo: (id: string, spec: JsonObject, hires = false) =>
      call<WorkingInfo>('working_baked_info', { id, spec: specToWire(spec), hires }),
    workingBakedPixels: (id: string, params: JsonObject, spec: JsonObject, hires = false) =>
      call<ArrayBuffer>('working_baked_pixels', { id, params, spec: specToWire(spec), hires }),
    resolvedInversion: (id: string, params: JsonObject) => call<JsonObject>('resolved_inversion', { id, params }),

    // HDR surface
    hdrSurfaceSetSource: (
      id: string,
      params: JsonObject,
      view: JsonObject,
      rect: JsonObject,
      geom: JsonObject,
      epoch: number
    ) => call<null>('hdr_surface_set_source', { id, params, view: specToWire(view), rect, geom, epoch }),
    hdrSurfaceSetUniforms: (
      id: string,
      params: JsonObject,
      view: JsonObject,
      clip: JsonObject,
      rect: JsonObject,
      geom: JsonObject,
      epoch: number
    ) =>
      call<null>('hdr_surface_set_uniforms', { id, params, view: specToWire(view), clip, rect, geom, epoch }),
    hdrSurfaceHide: (epoch: number) => call<null>('hdr_surface_hide', { epoch }),
    hdrSurfaceSetRect: (rect: JsonObject) => call<null>('hdr_surface_set_rect', { rect }),
    hdrSurfaceRenderShow: (id: string, params: JsonObject, view: JsonObject, rect: JsonObject) =>
      call<null>('hdr_surface_render_show', { id, params, view: specToWire(view), rect }),
    encodeHdr: (id: string, params: JsonObject, view: JsonObject) =>
      call<string>('encode_hdr', { id, params, view: specToWire(view) }),

    // Export
    exportImage: (
      id: string,
      params: JsonObject,
      outPath: string,
      imageCrop: NormArray | null = null,
      geom: GeometryOptions = {},
      dust: Stroke[] = [],
      irRemoval: JsonObject = IR_OFF,
      format: ExportFormat = { kind: 'tiff', bitDepth: 16 },
      metaOverride: JsonObject | null = null
    ) =>
      call<null>(
        'export_image',
        exportArgs(id, params, outPath, imageCrop, geom, dust, irRemoval, format, metaOverride)
      ),
    exportImageHdr: (
      id: string,
      params: JsonObject,
      outPath: string,
      imageCrop: NormArray | null = null,
      geom: GeometryOptions = {},
      dust: Stroke[] = [],
      irRemoval: JsonObject = IR_OFF,
      format: ExportFormat = { kind: 'jpeg', quality: 90 },
      metaOverride: JsonObject | null = null
    ) =>
      call<null>(
        'export_image_hdr',
        exportArgs(id, params, outPath, imageCrop, geom, dust, irRemoval, format, metaOverride)
      ),
    exportBegin: (id: string, params: JsonObject, spec: JsonObject, maxEdge: number) =>
      call<ExportBegin>('export_begin', { id, params, spec: specToWire(spec), maxEdge }),
    exportPixels: (id: string) => call<ArrayBuffer>('export_pixels', { id }),
    exportFinish: (pixels: ArrayBuffer | ArrayBufferView, meta: ExportFinishMeta) =>
      t.invokeRaw<null>('export_finish', pixels, { 'x-meta': base64Utf8(JSON.stringify(meta)) }),
    saveEnhanced: (outPath: string, imageBase64: string, format: ExportFormat) =>
      call<null>('save_enhanced', { outPath, imageBase64, format }),

    // Diagnostics
    debugSet: (enabled: boolean) => call<null>('debug_set', { enabled }),
    debugLogAppend: (lines: DebugLine[]) => call<null>('debug_log_append', { lines }),
    debugClear: () => call<null>('debug_clear'),
    saveLog: (outPath: string) => call<null>('save_log', { outPath }),
    telemetryEvent: (name: string, props: unknown = null) =>
      call<null>('telemetry_event', { name, props: props ?? null }),
    setTelemetry: (enabled: boolean) => call<null>('set_telemetry', { enabled }),

    // Learned models and colour match (offered, not called by any screen)
    upscalerStatus: () => call<ModelStatus>('upscaler_status'),
    downloadUpscaler: () => call<null>('download_upscaler'),
    upscaleImage: (
      id: string,
      params: JsonObject,
      imageCrop: NormArray | null = null,
      geom: GeometryOptions = {},
      targetLong = 7680,
      dust: Stroke[] = [],
      irRemoval: JsonObject = IR_OFF
    ) =>
      call<UpscaleResult>('upscale_image', {
        id,
        params,
        imageCrop,
        ...geometryArgs(geom),
        targetLong,
        dust: dustToWire(dust),
        irRemoval
      }),
    upscaleEnhanced: (imageBase64: string, targetLong: number) =>
      call<UpscaleResult>('upscale_enhanced', { imageBase64, targetLong }),
    saveUpscaled: (outPath: string, format: ExportFormat, metaOverride: JsonObject | null = null) =>
      call<null>('save_upscaled', { outPath, format, metaOverride }),
    autodustStatus: () => call<ModelStatus>('autodust_status'),
    downloadAutodust: () => call<null>('download_autodust'),
    colorMatchParams: (id: string, params: JsonObject, refPath: string, strength: number) =>
      call<JsonObject>('color_match_params', { id, params, refPath, strength }),
    referenceThumb: (path: string) => call<string>('reference_thumb', { path }),
    aiEnhanceImage: (imageBase64: string, apiKey: string) =>
      call<string>('ai_enhance_image', { imageBase64, apiKey })
  };
}

export type Client = ReturnType<typeof createClient>;

/** The client every screen uses. */
export const client: Client = createClient(transport);

