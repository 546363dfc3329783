// The page's one table of native commands. Every screen talks to the native
// side through these methods and nothing else: the argument keys and the few
// conversions live here, once; the arguments and answers are typed by the
// command table (command_table.ts, generated from the native one). The
// client adds no error handling of its own: a failed command rejects with a
// `CommandError` carrying the native sentence unchanged, and a raw answer
// arrives as the bytes themselves.
import * as transport from './transport';
import type { CommandAnswer, CommandArgs, CommandName } from './command_table';
import type { ExportFinishMeta } from './command_error';
import type {
  BakeSpec,
  ClipArg,
  DebugLine,
  EditRecord,
  ExportFormat,
  FrameEdits,
  GeomArg,
  GeometryOptions,
  IrRemoval,
  MetaOverride,
  NormQuad,
  PhotoFormat,
  PhotoName,
  Rgb,
  ThumbView,
  ViewportRect,
  ViewSpec
} from './types';

export { CommandError, type ExportFinishMeta } from './command_error';
export type { ExportFormat } from './types';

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
export function specToWire<T extends { dust?: unknown }>(spec: T): T & { dust: ReturnType<typeof dustToWire> } {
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

const IR_OFF: IrRemoval = { enabled: false, sensitivity: 50 };

export type NormArray = NormQuad;

export function createClient(t: Transport) {
  const call = <K extends CommandName>(name: K, ...args: {} extends CommandArgs<K> ? [CommandArgs<K>?] : [CommandArgs<K>]) =>
    t.invoke<CommandAnswer<K>>(name, (args[0] ?? {}) as Record<string, unknown>);
  const analysis = (id: string, params: EditRecord, crop: NormArray | null, geom?: GeometryOptions) => ({
    id,
    params,
    crop,
    ...geometryArgs(geom)
  });
  const exportArgs = (
    id: string,
    params: EditRecord,
    outPath: string,
    imageCrop: NormArray | null,
    geom: GeometryOptions,
    dust: Stroke[],
    irRemoval: IrRemoval,
    format: ExportFormat,
    metaOverride: MetaOverride | null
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
    scannerStatus: () => call('scanner_status'),
    scannerScan: (roll: string, dpi: number, gray: boolean) => call('scanner_scan', { roll, dpi, gray }),
    scannerCancel: () => call('scanner_cancel'),
    scannerEditFrame: (roll: string, frame: number, edits: FrameEdits) =>
      call('scanner_edit_frame', { roll, frame, edits }),
    defaultRollsDir: () => call('default_rolls_dir'),
    workingRollStart: () => call('working_roll_start'),
    unsavedRolls: () => call('unsaved_rolls'),
    rollPhotos: (roll: string) => call('roll_photos', { roll }),
    importIntoRoll: (roll: string, path: string) => call('import_into_roll', { roll, path }),
    saveScanReport: (path: string) => call('save_scan_report', { path }),
    removeFrame: (roll: string, frame: number) => call('remove_frame', { roll, frame }),
    adoptAdvancedPhoto: (roll: string, frame: number, jpeg: string, tiff: string, libraryId: string) =>
      call('adopt_advanced_photo', { roll, frame, jpeg, tiff, libraryId }),
    saveRoll: (
      roll: string,
      parent: string,
      rollName: string,
      names: PhotoName[],
      format: PhotoFormat | Record<string, null>,
      keepOriginals: boolean
    ) => call('save_roll', { roll, parent, rollName, names, format, keepOriginals }),
    createRoll: (parent: string, name: string) => call('create_roll', { parent, name }),
    tetherStart: (dir: string) => call('tether_start', { dir }),
    tetherStop: () => call('tether_stop'),

    // Library
    importImage: (path: string) => call('import_image', { path }),
    listDirFiles: (dir: string) => call('list_dir_files', { dir }),
    pathsExist: (paths: string[]) => call('paths_exist', { paths }),
    uniquePath: (path: string) => call('unique_path', { path }),
    developImage: (id: string) => call('develop_image', { id }),
    ensureDeveloped: (id: string) => call('ensure_developed', { id }),
    deleteImage: (id: string, deleteFile: boolean) => call('delete_image', { id, deleteFile }),
    libraryFollowMoves: (moves: [string, string][]) => call('library_follow_moves', { moves }),
    libraryIdsForPaths: (paths: string[]) => call('library_ids_for_paths', { paths }),
    saveThumbnail: (id: string, thumbnail: string) => call('save_thumbnail', { id, thumbnail }),
    invalidateThumbnails: (ids: string[]) => call('invalidate_thumbnails', { ids }),
    loadCatalog: () => call('load_catalog'),
    cacheSize: () => call('cache_size'),
    clearImageCache: () => call('clear_image_cache'),
    resetAllData: () => call('reset_all_data'),

    // Persistence
    saveEdits: (id: string, paramsJson: string) => call('save_edits', { id, paramsJson }),
    saveCrop: (id: string, cropJson: string) => call('save_crop', { id, cropJson }),
    saveDust: (id: string, dustJson: string) => call('save_dust', { id, dustJson }),
    saveMeta: (id: string, metaJson: string) => call('save_meta', { id, metaJson }),
    savePref: (key: string, value: string) => call('save_pref', { key, value }),
    saveAppState: (key: string, value: string) => call('save_app_state', { key, value }),

    // Views and analyses
    renderView: (id: string, params: EditRecord, view: ViewSpec) =>
      call('render_view', { id, params, view: specToWire(view) }),
    thumbnail: (id: string, params: EditRecord, view: ThumbView = {}) =>
      call('thumbnail', { id, params, view: specToWire(view) }),
    asShotWb: (id: string, params: EditRecord, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call('as_shot_wb', analysis(id, params, crop, geom)),
    perZoneWb: (id: string, params: EditRecord, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call('per_zone_wb', analysis(id, params, crop, geom)),
    neutralTint: (id: string, params: EditRecord, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call('neutral_tint', analysis(id, params, crop, geom)),
    autoBrightness: (id: string, params: EditRecord, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call('auto_brightness', analysis(id, params, crop, geom)),
    analyze: (id: string, params: EditRecord, crop: NormArray | null = null, geom?: GeometryOptions) =>
      call('analyze', analysis(id, params, crop, geom)),
    analyzeWhitePoint: (id: string, params: EditRecord, rect: NormArray) =>
      call('analyze_white_point', { id, params, rect }),
    grayPointWb: (params: EditRecord, rgb: Rgb) => call('gray_point_wb', { params, rgb }),
    sampleBaseAt: (id: string, rect: NormArray) => call('sample_base_at', { id, rect }),
    autoBaseInfo: (id: string) => call('auto_base_info', { id }),
    rollBase: (ids: string[]) => call('roll_base', { ids }),

    // GPU pixel feeds
    workingInfo: (id: string, hires = false) => call('working_info', { id, hires }),
    workingPixels: (id: string, hires = false) => call('working_pixels', { id, hires }),
    workingBakedInfo: (id: string, spec: BakeSpec, hires = false) =>
      call('working_baked_info', { id, spec: specToWire(spec), hires }),
    workingBakedPixels: (id: string, params: EditRecord, spec: BakeSpec, hires = false) =>
      call('working_baked_pixels', { id, params, spec: specToWire(spec), hires }),
    resolvedInversion: (id: string, params: EditRecord) => call('resolved_inversion', { id, params }),

    // HDR surface
    hdrSurfaceSetSource: (
      id: string,
      params: EditRecord,
      view: ViewSpec,
      rect: ViewportRect,
      geom: GeomArg,
      epoch: number
    ) => call('hdr_surface_set_source', { id, params, view: specToWire(view), rect, geom, epoch }),
    hdrSurfaceSetUniforms: (
      id: string,
      params: EditRecord,
      view: ViewSpec,
      clip: ClipArg,
      rect: ViewportRect,
      geom: GeomArg,
      epoch: number
    ) =>
      call('hdr_surface_set_uniforms', { id, params, view: specToWire(view), clip, rect, geom, epoch }),
    hdrSurfaceHide: (epoch: number) => call('hdr_surface_hide', { epoch }),
    hdrSurfaceSetRect: (rect: ViewportRect) => call('hdr_surface_set_rect', { rect }),
    hdrSurfaceRenderShow: (id: string, params: EditRecord, view: ViewSpec, rect: ViewportRect) =>
      call('hdr_surface_render_show', { id, params, view: specToWire(view), rect }),
    encodeHdr: (id: string, params: EditRecord, view: ViewSpec) =>
      call('encode_hdr', { id, params, view: specToWire(view) }),
    encodeHdrRaw: (id: string, params: EditRecord, view: ViewSpec) =>
      call('encode_hdr_raw', { id, params, view: specToWire(view) }),
    hdrSurfaceShow: (rgba16f: number[], width: number, height: number, rect: ViewportRect) =>
      call('hdr_surface_show', { rgba16f, width, height, rect }),

    // Export
    exportImage: (
      id: string,
      params: EditRecord,
      outPath: string,
      imageCrop: NormArray | null = null,
      geom: GeometryOptions = {},
      dust: Stroke[] = [],
      irRemoval: IrRemoval = IR_OFF,
      format: ExportFormat = { kind: 'tiff', bitDepth: 16 },
      metaOverride: MetaOverride | null = null
    ) =>
      call(
        'export_image',
        exportArgs(id, params, outPath, imageCrop, geom, dust, irRemoval, format, metaOverride)
      ),
    exportImageHdr: (
      id: string,
      params: EditRecord,
      outPath: string,
      imageCrop: NormArray | null = null,
      geom: GeometryOptions = {},
      dust: Stroke[] = [],
      irRemoval: IrRemoval = IR_OFF,
      format: ExportFormat = { kind: 'jpeg', quality: 90 },
      metaOverride: MetaOverride | null = null
    ) =>
      call(
        'export_image_hdr',
        exportArgs(id, params, outPath, imageCrop, geom, dust, irRemoval, format, metaOverride)
      ),
    exportBegin: (id: string, params: EditRecord, spec: BakeSpec, maxEdge: number) =>
      call('export_begin', { id, params, spec: specToWire(spec), maxEdge }),
    exportPixels: (id: string) => call('export_pixels', { id }),
    exportFinish: (pixels: ArrayBuffer | ArrayBufferView, meta: ExportFinishMeta) =>
      t.invokeRaw<CommandAnswer<'export_finish'>>('export_finish', pixels, { 'x-meta': base64Utf8(JSON.stringify(meta)) }),
    saveEnhanced: (outPath: string, imageBase64: string, format: ExportFormat) =>
      call('save_enhanced', { outPath, imageBase64, format }),

    // Diagnostics
    debugSet: (enabled: boolean) => call('debug_set', { enabled }),
    debugLogAppend: (lines: DebugLine[]) => call('debug_log_append', { lines }),
    debugClear: () => call('debug_clear'),
    saveLog: (outPath: string) => call('save_log', { outPath }),
    telemetryEvent: (name: string, props: unknown = null) =>
      call('telemetry_event', { name, props: props ?? null }),
    setTelemetry: (enabled: boolean) => call('set_telemetry', { enabled }),

    // Learned models and colour match (offered, not called by any screen)
    upscalerStatus: () => call('upscaler_status'),
    downloadUpscaler: () => call('download_upscaler'),
    upscaleImage: (
      id: string,
      params: EditRecord,
      imageCrop: NormArray | null = null,
      geom: GeometryOptions = {},
      targetLong = 7680,
      dust: Stroke[] = [],
      irRemoval: IrRemoval = IR_OFF
    ) =>
      call('upscale_image', {
        id,
        params,
        imageCrop,
        ...geometryArgs(geom),
        targetLong,
        dust: dustToWire(dust),
        irRemoval
      }),
    upscaleEnhanced: (imageBase64: string, targetLong: number) =>
      call('upscale_enhanced', { imageBase64, targetLong }),
    saveUpscaled: (outPath: string, format: ExportFormat, metaOverride: MetaOverride | null = null) =>
      call('save_upscaled', { outPath, format, metaOverride }),
    autodustStatus: () => call('autodust_status'),
    downloadAutodust: () => call('download_autodust'),
    colorMatchParams: (id: string, params: EditRecord, refPath: string, strength: number) =>
      call('color_match_params', { id, params, refPath, strength }),
    referenceThumb: (path: string) => call('reference_thumb', { path }),
    aiEnhanceImage: (imageBase64: string, apiKey: string) =>
      call('ai_enhance_image', { imageBase64, apiKey })
  };
}

export type Client = ReturnType<typeof createClient>;

/** The client every screen uses. */
export const client: Client = createClient(transport);

