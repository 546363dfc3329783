// Generated from the native command table (src/shell/command_table.cpp) by
// src/shell/page_table.cpp: do not edit. After changing a row, run
//   cmake --build build --target page_command_table
// A native test fails while this file differs from the table.
//
// Every native command: its argument keys and types, and its answer. The
// client's methods (commands.ts) are typed by it. A failed command rejects
// with a `CommandError` (command_error.ts). "export_finish" sends its pixels
// as the body and its record (`ExportFinishMeta`) in the "x-meta" header.
import type {
  AsShotWb,
  BakeSpec,
  CatalogSnapshot,
  ClipArg,
  ColorMatch,
  DebugLine,
  EditRecord,
  ExportBegin,
  ExportFormat,
  FrameEdits,
  GeomArg,
  HdrBuffer,
  ImageEntry,
  IrRemoval,
  MetaOverride,
  ModelStatus,
  MovedImage,
  NormQuad,
  PerZoneWb,
  PhotoFormat,
  PhotoName,
  ResolvedInversion,
  Rgb,
  SavedRoll,
  ScanResult,
  ScannerStatus,
  ThumbView,
  UnsavedRoll,
  UpscaleResult,
  ViewSpec,
  ViewportRect,
  WireDustStroke,
  WorkingInfo
} from './types';

type None = Record<never, never>;
type Cmd<A, R> = { args: A; answer: R };

/** Every command: its arguments and its answer. */
export interface Commands {
  analyze: Cmd<{ id: string; params: EditRecord; crop?: NormQuad | null; rot90?: number | null; flipH?: boolean | null; flipV?: boolean | null; angle?: number | null }, { d_max: number }>;
  analyze_white_point: Cmd<{ id: string; params: EditRecord; rect: NormQuad }, { d_max: number }>;
  auto_brightness: Cmd<{ id: string; params: EditRecord; crop?: NormQuad | null; rot90?: number | null; flipH?: boolean | null; flipV?: boolean | null; angle?: number | null }, { exposure: number }>;
  as_shot_wb: Cmd<{ id: string; params: EditRecord; crop?: NormQuad | null; rot90?: number | null; flipH?: boolean | null; flipV?: boolean | null; angle?: number | null }, AsShotWb>;
  per_zone_wb: Cmd<{ id: string; params: EditRecord; crop?: NormQuad | null; rot90?: number | null; flipH?: boolean | null; flipV?: boolean | null; angle?: number | null }, PerZoneWb>;
  neutral_tint: Cmd<{ id: string; params: EditRecord; crop?: NormQuad | null; rot90?: number | null; flipH?: boolean | null; flipV?: boolean | null; angle?: number | null }, number>;
  gray_point_wb: Cmd<{ params: EditRecord; rgb: Rgb }, AsShotWb>;
  roll_base: Cmd<{ ids: string[] }, { base: Rgb; frames_used: number } | null>;
  auto_base_info: Cmd<{ id: string }, { base: Rgb; confidence: number }>;
  sample_base_at: Cmd<{ id: string; rect: NormQuad }, Rgb>;
  resolved_inversion: Cmd<{ id: string; params: EditRecord }, ResolvedInversion>;
  working_info: Cmd<{ id: string; hires: boolean }, WorkingInfo>;
  working_pixels: Cmd<{ id: string; hires: boolean }, ArrayBuffer>;
  working_baked_info: Cmd<{ id: string; spec: BakeSpec; hires: boolean }, WorkingInfo>;
  working_baked_pixels: Cmd<{ id: string; params: EditRecord; spec: BakeSpec; hires: boolean }, ArrayBuffer>;
  render_view: Cmd<{ id: string; params: EditRecord; view: ViewSpec }, string>;
  thumbnail: Cmd<{ id: string; params: EditRecord; view: ThumbView }, string>;
  ensure_developed: Cmd<{ id: string }, ImageEntry>;
  develop_image: Cmd<{ id: string }, ImageEntry>;
  load_catalog: Cmd<None, CatalogSnapshot>;
  import_image: Cmd<{ path: string }, ImageEntry>;
  unique_path: Cmd<{ path: string }, string>;
  paths_exist: Cmd<{ paths: string[] }, boolean[]>;
  list_dir_files: Cmd<{ dir: string }, string[]>;
  invalidate_thumbnails: Cmd<{ ids: string[] }, null>;
  save_thumbnail: Cmd<{ id: string; thumbnail: string }, null>;
  delete_image: Cmd<{ id: string; deleteFile: boolean }, null>;
  library_follow_moves: Cmd<{ moves: [string, string][] }, MovedImage[]>;
  library_ids_for_paths: Cmd<{ paths: string[] }, string[]>;
  reset_all_data: Cmd<None, null>;
  clear_image_cache: Cmd<None, number>;
  cache_size: Cmd<None, number>;
  save_edits: Cmd<{ id: string; paramsJson: string }, null>;
  save_crop: Cmd<{ id: string; cropJson: string }, null>;
  save_dust: Cmd<{ id: string; dustJson: string }, null>;
  save_meta: Cmd<{ id: string; metaJson: string }, null>;
  save_pref: Cmd<{ key: string; value: string }, null>;
  save_app_state: Cmd<{ key: string; value: string }, null>;
  save_log: Cmd<{ outPath: string }, null>;
  debug_set: Cmd<{ enabled: boolean }, null>;
  debug_clear: Cmd<None, null>;
  debug_log_append: Cmd<{ lines: DebugLine[] }, null>;
  telemetry_event: Cmd<{ name: string; props?: unknown }, null>;
  set_telemetry: Cmd<{ enabled: boolean }, null>;
  export_begin: Cmd<{ id: string; params: EditRecord; spec: BakeSpec; maxEdge: number }, ExportBegin>;
  export_pixels: Cmd<{ id: string }, ArrayBuffer>;
  export_finish: Cmd<{ body: ArrayBuffer | ArrayBufferView; 'x-meta': string }, null>;
  export_image: Cmd<{ id: string; params: EditRecord; outPath: string; imageCrop?: NormQuad | null; rot90: number; flipH: boolean; flipV: boolean; angle: number; dust: WireDustStroke[]; irRemoval: IrRemoval; format: ExportFormat; metaOverride?: MetaOverride | null }, null>;
  export_image_hdr: Cmd<{ id: string; params: EditRecord; outPath: string; imageCrop?: NormQuad | null; rot90: number; flipH: boolean; flipV: boolean; angle: number; dust: WireDustStroke[]; irRemoval: IrRemoval; format: ExportFormat; metaOverride?: MetaOverride | null }, null>;
  encode_hdr: Cmd<{ id: string; params: EditRecord; view: ViewSpec }, string>;
  encode_hdr_raw: Cmd<{ id: string; params: EditRecord; view: ViewSpec }, HdrBuffer>;
  save_enhanced: Cmd<{ outPath: string; imageBase64: string; format: ExportFormat }, null>;
  save_upscaled: Cmd<{ outPath: string; format: ExportFormat; metaOverride?: MetaOverride | null }, null>;
  scanner_status: Cmd<None, ScannerStatus>;
  scanner_scan: Cmd<{ roll: string; dpi: number; gray: boolean }, ScanResult>;
  scanner_cancel: Cmd<None, null>;
  scanner_edit_frame: Cmd<{ roll: string; frame: number; edits: FrameEdits }, ScanResult>;
  working_roll_start: Cmd<None, string>;
  unsaved_rolls: Cmd<None, UnsavedRoll[]>;
  default_rolls_dir: Cmd<None, string>;
  create_roll: Cmd<{ parent: string; name: string }, string>;
  roll_photos: Cmd<{ roll: string }, ScanResult[]>;
  import_into_roll: Cmd<{ roll: string; path: string }, ScanResult>;
  remove_frame: Cmd<{ roll: string; frame: number }, null>;
  adopt_advanced_photo: Cmd<{ roll: string; frame: number; jpeg: string; tiff: string; libraryId: string }, ScanResult>;
  save_roll: Cmd<{ roll: string; parent: string; rollName: string; names: PhotoName[]; format: PhotoFormat | Record<string, null>; keepOriginals: boolean }, SavedRoll>;
  save_scan_report: Cmd<{ path: string }, null>;
  tether_start: Cmd<{ dir: string }, null>;
  tether_stop: Cmd<None, null>;
  autodust_status: Cmd<None, ModelStatus>;
  upscaler_status: Cmd<None, ModelStatus>;
  download_autodust: Cmd<None, null>;
  download_upscaler: Cmd<None, null>;
  ai_enhance_image: Cmd<{ imageBase64: string; apiKey: string }, string>;
  upscale_image: Cmd<{ id: string; params: EditRecord; imageCrop?: NormQuad | null; rot90: number; flipH: boolean; flipV: boolean; angle: number; targetLong: number; dust: WireDustStroke[]; irRemoval: IrRemoval }, UpscaleResult>;
  upscale_enhanced: Cmd<{ imageBase64: string; targetLong: number }, UpscaleResult>;
  color_match_params: Cmd<{ id: string; params: EditRecord; refPath: string; strength: number }, ColorMatch>;
  reference_thumb: Cmd<{ path: string }, string>;
  hdr_surface_set_source: Cmd<{ id: string; params: EditRecord; view: ViewSpec; geom: GeomArg; rect: ViewportRect; epoch: number }, null>;
  hdr_surface_set_uniforms: Cmd<{ id: string; params: EditRecord; view: ViewSpec; clip: ClipArg; geom: GeomArg; rect: ViewportRect; epoch: number }, null>;
  hdr_surface_render_show: Cmd<{ id: string; params: EditRecord; view: ViewSpec; rect: ViewportRect }, null>;
  hdr_surface_show: Cmd<{ rgba16f: number[]; width: number; height: number; rect: ViewportRect }, null>;
  hdr_surface_hide: Cmd<{ epoch: number }, null>;
  hdr_surface_set_rect: Cmd<{ rect: ViewportRect }, null>;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandAnswer<K extends CommandName> = Commands[K]['answer'];

type KeysOf<T> = Extract<keyof T, string>;
type Row<K extends CommandName> = { readonly args: readonly KeysOf<CommandArgs<K>>[]; readonly answer: 'json' | 'raw' };

/** The argument keys of every command in table order, and whether it answers raw bytes. */
export const COMMAND_TABLE = {
  analyze: { args: ['id', 'params', 'crop', 'rot90', 'flipH', 'flipV', 'angle'], answer: 'json' },
  analyze_white_point: { args: ['id', 'params', 'rect'], answer: 'json' },
  auto_brightness: { args: ['id', 'params', 'crop', 'rot90', 'flipH', 'flipV', 'angle'], answer: 'json' },
  as_shot_wb: { args: ['id', 'params', 'crop', 'rot90', 'flipH', 'flipV', 'angle'], answer: 'json' },
  per_zone_wb: { args: ['id', 'params', 'crop', 'rot90', 'flipH', 'flipV', 'angle'], answer: 'json' },
  neutral_tint: { args: ['id', 'params', 'crop', 'rot90', 'flipH', 'flipV', 'angle'], answer: 'json' },
  gray_point_wb: { args: ['params', 'rgb'], answer: 'json' },
  roll_base: { args: ['ids'], answer: 'json' },
  auto_base_info: { args: ['id'], answer: 'json' },
  sample_base_at: { args: ['id', 'rect'], answer: 'json' },
  resolved_inversion: { args: ['id', 'params'], answer: 'json' },
  working_info: { args: ['id', 'hires'], answer: 'json' },
  working_pixels: { args: ['id', 'hires'], answer: 'raw' },
  working_baked_info: { args: ['id', 'spec', 'hires'], answer: 'json' },
  working_baked_pixels: { args: ['id', 'params', 'spec', 'hires'], answer: 'raw' },
  render_view: { args: ['id', 'params', 'view'], answer: 'json' },
  thumbnail: { args: ['id', 'params', 'view'], answer: 'json' },
  ensure_developed: { args: ['id'], answer: 'json' },
  develop_image: { args: ['id'], answer: 'json' },
  load_catalog: { args: [], answer: 'json' },
  import_image: { args: ['path'], answer: 'json' },
  unique_path: { args: ['path'], answer: 'json' },
  paths_exist: { args: ['paths'], answer: 'json' },
  list_dir_files: { args: ['dir'], answer: 'json' },
  invalidate_thumbnails: { args: ['ids'], answer: 'json' },
  save_thumbnail: { args: ['id', 'thumbnail'], answer: 'json' },
  delete_image: { args: ['id', 'deleteFile'], answer: 'json' },
  library_follow_moves: { args: ['moves'], answer: 'json' },
  library_ids_for_paths: { args: ['paths'], answer: 'json' },
  reset_all_data: { args: [], answer: 'json' },
  clear_image_cache: { args: [], answer: 'json' },
  cache_size: { args: [], answer: 'json' },
  save_edits: { args: ['id', 'paramsJson'], answer: 'json' },
  save_crop: { args: ['id', 'cropJson'], answer: 'json' },
  save_dust: { args: ['id', 'dustJson'], answer: 'json' },
  save_meta: { args: ['id', 'metaJson'], answer: 'json' },
  save_pref: { args: ['key', 'value'], answer: 'json' },
  save_app_state: { args: ['key', 'value'], answer: 'json' },
  save_log: { args: ['outPath'], answer: 'json' },
  debug_set: { args: ['enabled'], answer: 'json' },
  debug_clear: { args: [], answer: 'json' },
  debug_log_append: { args: ['lines'], answer: 'json' },
  telemetry_event: { args: ['name', 'props'], answer: 'json' },
  set_telemetry: { args: ['enabled'], answer: 'json' },
  export_begin: { args: ['id', 'params', 'spec', 'maxEdge'], answer: 'json' },
  export_pixels: { args: ['id'], answer: 'raw' },
  export_finish: { args: ['body', 'x-meta'], answer: 'json' },
  export_image: { args: ['id', 'params', 'outPath', 'imageCrop', 'rot90', 'flipH', 'flipV', 'angle', 'dust', 'irRemoval', 'format', 'metaOverride'], answer: 'json' },
  export_image_hdr: { args: ['id', 'params', 'outPath', 'imageCrop', 'rot90', 'flipH', 'flipV', 'angle', 'dust', 'irRemoval', 'format', 'metaOverride'], answer: 'json' },
  encode_hdr: { args: ['id', 'params', 'view'], answer: 'json' },
  encode_hdr_raw: { args: ['id', 'params', 'view'], answer: 'json' },
  save_enhanced: { args: ['outPath', 'imageBase64', 'format'], answer: 'json' },
  save_upscaled: { args: ['outPath', 'format', 'metaOverride'], answer: 'json' },
  scanner_status: { args: [], answer: 'json' },
  scanner_scan: { args: ['roll', 'dpi', 'gray'], answer: 'json' },
  scanner_cancel: { args: [], answer: 'json' },
  scanner_edit_frame: { args: ['roll', 'frame', 'edits'], answer: 'json' },
  working_roll_start: { args: [], answer: 'json' },
  unsaved_rolls: { args: [], answer: 'json' },
  default_rolls_dir: { args: [], answer: 'json' },
  create_roll: { args: ['parent', 'name'], answer: 'json' },
  roll_photos: { args: ['roll'], answer: 'json' },
  import_into_roll: { args: ['roll', 'path'], answer: 'json' },
  remove_frame: { args: ['roll', 'frame'], answer: 'json' },
  adopt_advanced_photo: { args: ['roll', 'frame', 'jpeg', 'tiff', 'libraryId'], answer: 'json' },
  save_roll: { args: ['roll', 'parent', 'rollName', 'names', 'format', 'keepOriginals'], answer: 'json' },
  save_scan_report: { args: ['path'], answer: 'json' },
  tether_start: { args: ['dir'], answer: 'json' },
  tether_stop: { args: [], answer: 'json' },
  autodust_status: { args: [], answer: 'json' },
  upscaler_status: { args: [], answer: 'json' },
  download_autodust: { args: [], answer: 'json' },
  download_upscaler: { args: [], answer: 'json' },
  ai_enhance_image: { args: ['imageBase64', 'apiKey'], answer: 'json' },
  upscale_image: { args: ['id', 'params', 'imageCrop', 'rot90', 'flipH', 'flipV', 'angle', 'targetLong', 'dust', 'irRemoval'], answer: 'json' },
  upscale_enhanced: { args: ['imageBase64', 'targetLong'], answer: 'json' },
  color_match_params: { args: ['id', 'params', 'refPath', 'strength'], answer: 'json' },
  reference_thumb: { args: ['path'], answer: 'json' },
  hdr_surface_set_source: { args: ['id', 'params', 'view', 'geom', 'rect', 'epoch'], answer: 'json' },
  hdr_surface_set_uniforms: { args: ['id', 'params', 'view', 'clip', 'geom', 'rect', 'epoch'], answer: 'json' },
  hdr_surface_render_show: { args: ['id', 'params', 'view', 'rect'], answer: 'json' },
  hdr_surface_show: { args: ['rgba16f', 'width', 'height', 'rect'], answer: 'json' },
  hdr_surface_hide: { args: ['epoch'], answer: 'json' },
  hdr_surface_set_rect: { args: ['rect'], answer: 'json' }
} as const satisfies { readonly [K in CommandName]: Row<K> };
