#include "shell/command_table.hpp"

#include <algorithm>
#include <unordered_map>

namespace app_lib::shell {

namespace {

using enum Runs;

// The complete protocol between the page and the native side. Types: text,
// bool, u8..u64, f32, json (any value), texts and bools (lists), and the
// record names of the record layer. A path (or paths, or the PathMoves
// pairs) is text that names a file or folder: the router refuses it when it
// holds a NUL character. The export, roll, scan and tether commands take
// their folders and files as text and refuse a NUL in their own words.
constexpr CommandInfo kCommands[] = {
    // develop session and view rendering
    {"analyze", main, "id:text params:InvertParams crop?:Rect rot90?:u8 flipH?:bool flipV?:bool angle?:f32", "Analysis"},
    {"analyze_white_point", main, "id:text params:InvertParams rect:Rect", "Analysis"},
    {"auto_brightness", main, "id:text params:InvertParams crop?:Rect rot90?:u8 flipH?:bool flipV?:bool angle?:f32", "AutoBrightness"},
    {"as_shot_wb", main, "id:text params:InvertParams crop?:Rect rot90?:u8 flipH?:bool flipV?:bool angle?:f32", "AsShotWb"},
    {"per_zone_wb", main, "id:text params:InvertParams crop?:Rect rot90?:u8 flipH?:bool flipV?:bool angle?:f32", "PerZoneWbResult"},
    {"neutral_tint", main, "id:text params:InvertParams crop?:Rect rot90?:u8 flipH?:bool flipV?:bool angle?:f32", "f32"},
    {"gray_point_wb", main, "params:InvertParams rgb:Rgb", "AsShotWb"},
    {"roll_base", main, "ids:texts", "RollBase?"},
    {"auto_base_info", main, "id:text", "AutoBaseInfo"},
    {"sample_base_at", main, "id:text rect:Rect", "Rgb"},
    {"resolved_inversion", main, "id:text params:InvertParams", "ResolvedInversion"},
    {"working_info", task, "id:text hires:bool", "WorkingInfo"},
    {"working_pixels", task, "id:text hires:bool", "raw"},
    {"working_baked_info", task, "id:text spec:BakeSpec hires:bool", "WorkingInfo"},
    {"working_baked_pixels", task, "id:text params:InvertParams spec:BakeSpec hires:bool", "raw"},
    {"render_view", task, "id:text params:InvertParams view:ViewSpec", "text"},
    {"thumbnail", task, "id:text params:InvertParams view:ThumbView", "text"},
    {"ensure_developed", task, "id:text", "ImageEntry"},
    {"develop_image", task, "id:text", "ImageEntry"},
    // catalog and library
    {"load_catalog", main, "", "CatalogSnapshot"},
    {"import_image", task, "path:path", "ImageEntry"},
    {"unique_path", main, "path:path", "text"},
    {"paths_exist", main, "paths:paths", "bools"},
    {"list_dir_files", main, "dir:path", "texts"},
    {"invalidate_thumbnails", main, "ids:texts", "null"},
    {"save_thumbnail", main, "id:text thumbnail:text", "null"},
    {"delete_image", main, "id:text deleteFile:bool", "null"},
    {"library_follow_moves", main, "moves:PathMoves", "MovedImages"},
    {"library_ids_for_paths", main, "paths:paths", "texts"},
    {"reset_all_data", main, "", "null"},
    {"clear_image_cache", main, "", "u64"},
    {"cache_size", main, "", "u64"},
    {"save_edits", main, "id:text paramsJson:text", "null"},
    {"save_crop", main, "id:text cropJson:text", "null"},
    {"save_dust", main, "id:text dustJson:text", "null"},
    {"save_meta", main, "id:text metaJson:text", "null"},
    {"save_pref", main, "key:text value:text", "null"},
    {"save_app_state", main, "key:text value:text", "null"},
    // application shell
    {"save_log", main, "outPath:path", "null"},
    {"debug_set", main, "enabled:bool", "null"},
    {"debug_clear", main, "", "null"},
    {"debug_log_append", main, "lines:DebugLines", "null"},
    {"telemetry_event", main, "name:text props?:json", "null"},
    {"set_telemetry", main, "enabled:bool", "null"},
    // export and encoding
    {"export_begin", task, "id:text params:InvertParams spec:BakeSpec maxEdge:u32", "ExportBegin"},
    {"export_pixels", main, "id:text", "raw"},
    {"export_finish", task, "body:bytes x-meta:header", "null"},
    {"export_image", task, "id:text params:InvertParams outPath:text imageCrop?:Rect rot90:u8 flipH:bool flipV:bool angle:f32 dust:DustStrokes irRemoval:IrRemoval format:ExportFormat metaOverride?:MetaOverride", "null"},
    {"export_image_hdr", task, "id:text params:InvertParams outPath:text imageCrop?:Rect rot90:u8 flipH:bool flipV:bool angle:f32 dust:DustStrokes irRemoval:IrRemoval format:ExportFormat metaOverride?:MetaOverride", "null"},
    {"encode_hdr", main, "id:text params:InvertParams view:ViewSpec", "text"},
    {"encode_hdr_raw", main, "id:text params:InvertParams view:ViewSpec", "HdrBuffer"},
    {"save_enhanced", main, "outPath:text imageBase64:text format:ExportFormat", "null"},
    {"save_upscaled", task, "outPath:text format:ExportFormat metaOverride?:MetaOverride", "null"},
    // scan workflow and tether
    {"scanner_status", task, "", "ScannerStatus"},
    {"scanner_scan", task, "roll:text dpi:u32 gray:bool", "ScanResult"},
    {"scanner_cancel", main, "", "null"},
    {"scanner_edit_frame", task, "roll:text frame:u32 edits:FrameEdits", "ScanResult"},
    {"working_roll_start", main, "", "text"},
    {"unsaved_rolls", main, "", "UnsavedRolls"},
    {"default_rolls_dir", main, "", "text"},
    {"create_roll", main, "parent:text name:text", "text"},
    {"roll_photos", task, "roll:text", "ScanResults"},
    {"import_into_roll", task, "roll:text path:text", "ScanResult"},
    {"remove_frame", main, "roll:text frame:u32", "null"},
    {"adopt_advanced_photo", task, "roll:text frame:u32 jpeg:text tiff:text libraryId:text", "ScanResult"},
    {"save_roll", task, "roll:text parent:text rollName:text names:PhotoNames format:PhotoFormat keepOriginals:bool", "SavedRoll"},
    {"save_scan_report", task, "path:text", "null"},
    {"tether_start", main, "dir:text", "null"},
    {"tether_stop", main, "", "null"},
    // learned-model retouch and colour match
    {"autodust_status", task, "", "ModelStatus"},
    {"upscaler_status", task, "", "ModelStatus"},
    {"download_autodust", task, "", "null"},
    {"download_upscaler", task, "", "null"},
    {"ai_enhance_image", task, "imageBase64:text apiKey:text", "text"},
    {"upscale_image", task, "id:text params:InvertParams imageCrop?:Rect rot90:u8 flipH:bool flipV:bool angle:f32 targetLong:u32 dust:DustStrokes irRemoval:IrRemoval", "UpscaleResult"},
    {"upscale_enhanced", task, "imageBase64:text targetLong:u32", "UpscaleResult"},
    {"color_match_params", main, "id:text params:InvertParams refPath:path strength:u8", "ColorMatch"},
    {"reference_thumb", main, "path:path", "text"},
    // HDR preview surface
    {"hdr_surface_set_source", task, "id:text params:InvertParams view:ViewSpec geom:GeomArg rect:ViewportRect epoch:u64", "null"},
    {"hdr_surface_set_uniforms", main, "id:text params:InvertParams view:ViewSpec clip:ClipArg geom:GeomArg rect:ViewportRect epoch:u64", "null"},
    {"hdr_surface_render_show", main, "id:text params:InvertParams view:ViewSpec rect:ViewportRect", "null"},
    {"hdr_surface_show", main, "rgba16f:u16s width:u32 height:u32 rect:ViewportRect", "null"},
    {"hdr_surface_hide", main, "epoch:u64", "null"},
    {"hdr_surface_set_rect", main, "rect:ViewportRect", "null"},
};

constexpr auto kNameLengths = [] {
  std::size_t shortest = kCommands[0].name.size();
  std::size_t longest = shortest;
  for (const CommandInfo& c : kCommands) {
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
  }
  return std::pair{shortest, longest};
}();

const std::unordered_map<std::string_view, std::size_t>& index() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, std::size_t>();
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
      m->emplace(kCommands[i].name, i);
    }
    return m;
  }();
  return *map;
}

template <class F>
void for_each_key(std::string_view args, F&& f) {
  while (!args.empty()) {
    const std::size_t blank = args.find(' ');
    const std::string_view word = args.substr(0, blank);
    args = blank == std::string_view::npos ? std::string_view() : args.substr(blank + 1);
    std::string_view key = word.substr(0, word.find(':'));
    if (key.ends_with('?')) {
      key.remove_suffix(1);
    }
    f(key);
  }
}

}  // namespace

std::vector<std::string_view> CommandInfo::arg_keys() const {
  std::vector<std::string_view> keys;
  for_each_key(args, [&](std::string_view k) { keys.push_back(k); });
  return keys;
}

std::string_view CommandInfo::arg_type(std::string_view key) const {
  std::string_view rest = args;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    const std::size_t colon = word.find(':');
    std::string_view k = word.substr(0, colon);
    if (k.ends_with('?')) {
      k.remove_suffix(1);
    }
    if (k == key) {
      return colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
    }
  }
  return {};
}

bool CommandInfo::names_paths(std::string_view key) const {
  const std::string_view type = arg_type(key);
  return type == "path" || type == "paths" || type == "PathMoves";
}

bool CommandInfo::has_arg(std::string_view key) const {
  bool found = false;
  for_each_key(args, [&](std::string_view k) { found = found || k == key; });
  return found;
}

std::span<const CommandInfo> command_table() { return kCommands; }

const CommandInfo* find_command(std::string_view name) {
  if (name.size() < kNameLengths.first || name.size() > kNameLengths.second) {
    return nullptr;
  }
  const auto& m = index();
  const auto it = m.find(name);
  return it == m.end() ? nullptr : &kCommands[it->second];
}

}  // namespace app_lib::shell
