/*
 * Holds the table of page commands as compile-time data and answers lookups in it by name. Rows
 * are put together from argument lists, some of them shared, so a change to a shared list reaches
 * every row that splices it. A lookup first compares the name's length with the bounds computed
 * from the table, then asks a hash map for the row's position, and returns a pointer into the
 * table itself. The table is never modified, and the map is filled once from it, so a new row
 * needs no registration elsewhere in this code.
 */
#include "shell/command_table.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace app_lib::shell {

namespace {

using enum Runs;
using enum ArgType;

// The picture geometry, declared once: the crop (under the caller's key,
// always optional), the quarter turns, the two flips and the straightening
// angle. The analyses may leave every key out; the exports and the upscale
// must send all but the crop.
constexpr ArgList picture_geometry(std::string_view crop_key, bool optional) {
  // Declared as required; the loop below overwrites the flag on a copy of each argument. The crop
  // is wrapped in opt() separately, so the parameter does not affect it.
  ArgList turns{{"rot90", u8}, {"flipH", boolean}, {"flipV", boolean}, {"angle", f32}};
  ArgList out{opt({crop_key, rect})};
  for (ArgInfo a : turns.items()) {
    a.optional = optional;
    // Appending one argument at a time keeps the order: crop, rot90, flipH, flipV, angle. The crop
    // key is only viewed, not copied, so the caller must pass text that outlives the list, such as
    // a literal.
    out = out + ArgList{a};
  }
  return out;
}

// The two groups differ in the crop's key as well as in what may be left out, so a body has to
// read "crop" for an analysis and "imageCrop" for an export.
constexpr ArgList analysis_geometry = picture_geometry("crop", true);
constexpr ArgList export_geometry = picture_geometry("imageCrop", false);

// The arguments the analyses share, and the CPU exports'.
constexpr ArgList kAnalysis = ArgList{{"id", text}, {"params", "InvertParams"}} + analysis_geometry;
// This comes to 3 + 5 + 4 = 12 arguments, exactly ArgList::capacity. One more here or in
// picture_geometry makes push throw during constant evaluation, which stops the build until the
// capacity is raised.
constexpr ArgList kExport = ArgList{{"id", text}, {"params", "InvertParams"}, {"outPath", text}} + export_geometry +
                            ArgList{{"dust", "DustStroke[]"},
                                    {"irRemoval", "IrRemoval"},
                                    {"format", "ExportFormat"},
                                    opt({"metaOverride", "MetaOverride"})};

// The complete protocol between the page and the native side. Argument
// types are ArgType's; a record argument names its record as the record's
// table does, a list of records its element with "[]". The answer is a
// type name as CommandInfo::answer says.
constexpr CommandInfo kCommands[] = {
    // develop session and view rendering
    {"analyze", main, kAnalysis, "Analysis"},
    {"analyze_white_point", main, {{"id", text}, {"params", "InvertParams"}, {"rect", rect}}, "Analysis"},
    {"auto_brightness", main, kAnalysis, "AutoBrightness"},
    {"as_shot_wb", main, kAnalysis, "AsShotWb"},
    {"per_zone_wb", main, kAnalysis, "PerZoneWbResult"},
    {"neutral_tint", main, kAnalysis, "f32"},
    {"gray_point_wb", main, {{"params", "InvertParams"}, {"rgb", rgb}}, "AsShotWb"},
    {"roll_base", main, {{"ids", texts}}, "RollBase?"},
    {"auto_base_info", main, {{"id", text}}, "AutoBaseInfo"},
    {"sample_base_at", main, {{"id", text}, {"rect", rect}}, "Rgb"},
    {"resolved_inversion", main, {{"id", text}, {"params", "InvertParams"}}, "ResolvedInversion"},
    {"working_info", task, {{"id", text}, {"hires", boolean}}, "WorkingInfo"},
    {"working_pixels", task, {{"id", text}, {"hires", boolean}}, "raw"},
    {"working_baked_info", task, {{"id", text}, {"spec", "BakeSpec"}, {"hires", boolean}}, "WorkingInfo"},
    {"working_baked_pixels", task, {{"id", text}, {"params", "InvertParams"}, {"spec", "BakeSpec"}, {"hires", boolean}}, "raw"},
    {"render_view", task, {{"id", text}, {"params", "InvertParams"}, {"view", "ViewSpec"}}, "text"},
    {"thumbnail", task, {{"id", text}, {"params", "InvertParams"}, {"view", "ThumbView"}}, "text"},
    {"ensure_developed", task, {{"id", text}}, "ImageEntry"},
    {"develop_image", task, {{"id", text}}, "ImageEntry"},
    // catalog and library
    {"load_catalog", main, {}, "CatalogSnapshot"},
    {"import_image", task, {{"path", path}}, "ImageEntry"},
    {"unique_path", main, {{"path", path}}, "text"},
    {"paths_exist", main, {{"paths", paths}}, "bools"},
    {"list_dir_files", main, {{"dir", path}}, "texts"},
    {"invalidate_thumbnails", main, {{"ids", texts}}, "null"},
    {"save_thumbnail", main, {{"id", text}, {"thumbnail", text}}, "null"},
    {"delete_image", main, {{"id", text}, {"deleteFile", boolean}}, "null"},
    {"library_follow_moves", main, {{"moves", path_moves}}, "MovedImages"},
    {"library_ids_for_paths", main, {{"paths", paths}}, "texts"},
    {"reset_all_data", main, {}, "null"},
    {"clear_image_cache", main, {}, "u64"},
    {"cache_size", main, {}, "u64"},
    {"save_edits", main, {{"id", text}, {"paramsJson", text}}, "null"},
    {"save_crop", main, {{"id", text}, {"cropJson", text}}, "null"},
    {"save_dust", main, {{"id", text}, {"dustJson", text}}, "null"},
    {"save_meta", main, {{"id", text}, {"metaJson", text}}, "null"},
    {"save_pref", main, {{"key", text}, {"value", text}}, "null"},
    {"save_app_state", main, {{"key", text}, {"value", text}}, "null"},
    // application shell
    {"save_log", main, {{"outPath", path}}, "null"},
    {"debug_set", main, {{"enabled", boolean}}, "null"},
    {"debug_clear", main, {}, "null"},
    {"debug_log_append", main, {{"lines", "DebugLine[]"}}, "null"},
    {"telemetry_event", main, {{"name", text}, opt({"props", json})}, "null"},
    {"set_telemetry", main, {{"enabled", boolean}}, "null"},
    // export and encoding
    {"export_begin", task, {{"id", text}, {"params", "InvertParams"}, {"spec", "BakeSpec"}, {"maxEdge", u32}}, "ExportBegin"},
    {"export_pixels", main, {{"id", text}}, "raw"},
    {"export_finish", task, {{"body", bytes}, {"x-meta", header}}, "null"},
    {"export_image", task, kExport, "null"},
    {"export_image_hdr", task, kExport, "null"},
    {"encode_hdr", main, {{"id", text}, {"params", "InvertParams"}, {"view", "ViewSpec"}}, "text"},
    {"encode_hdr_raw", main, {{"id", text}, {"params", "InvertParams"}, {"view", "ViewSpec"}}, "HdrBuffer"},
    {"save_enhanced", main, {{"outPath", text}, {"imageBase64", text}, {"format", "ExportFormat"}}, "null"},
    {"save_upscaled", task, {{"outPath", text}, {"format", "ExportFormat"}, opt({"metaOverride", "MetaOverride"})}, "null"},
    // scan workflow and tether
    {"scanner_status", task, {}, "ScannerStatus"},
    {"scanner_scan", task, {{"roll", text}, {"dpi", u32}, {"gray", boolean}}, "ScanResult"},
    {"scanner_cancel", main, {}, "null"},
    {"scanner_edit_frame", task, {{"roll", text}, {"frame", u32}, {"edits", "FrameEdits"}}, "ScanResult"},
    {"working_roll_start", main, {}, "text"},
    {"unsaved_rolls", main, {}, "UnsavedRolls"},
    {"default_rolls_dir", main, {}, "text"},
    {"create_roll", main, {{"parent", text}, {"name", text}}, "text"},
    {"roll_photos", task, {{"roll", text}}, "ScanResults"},
    {"import_into_roll", task, {{"roll", text}, {"path", text}}, "ScanResult"},
    {"remove_frame", main, {{"roll", text}, {"frame", u32}}, "null"},
    {"adopt_advanced_photo", task, {{"roll", text}, {"frame", u32}, {"jpeg", text}, {"tiff", text}, {"libraryId", text}}, "ScanResult"},
    {"save_roll", task, {{"roll", text}, {"parent", text}, {"rollName", text}, {"names", "PhotoName[]"}, {"format", "PhotoFormat"}, {"keepOriginals", boolean}}, "SavedRoll"},
    {"save_scan_report", task, {{"path", text}}, "null"},
    {"tether_start", main, {{"dir", text}}, "null"},
    {"tether_stop", main, {}, "null"},
    // learned-model retouch and colour match
    {"autodust_status", task, {}, "ModelStatus"},
    {"upscaler_status", task, {}, "ModelStatus"},
    {"download_autodust", task, {}, "null"},
    {"download_upscaler", task, {}, "null"},
    {"ai_enhance_image", task, {{"imageBase64", text}, {"apiKey", text}}, "text"},
    {"upscale_image", task, ArgList{{"id", text}, {"params", "InvertParams"}} + export_geometry + ArgList{{"targetLong", u32}, {"dust", "DustStroke[]"}, {"irRemoval", "IrRemoval"}}, "UpscaleResult"},
    {"upscale_enhanced", task, {{"imageBase64", text}, {"targetLong", u32}}, "UpscaleResult"},
    {"color_match_params", main, {{"id", text}, {"params", "InvertParams"}, {"refPath", path}, {"strength", u8}}, "ColorMatch"},
    {"reference_thumb", main, {{"path", path}}, "text"},
    // HDR preview surface
    {"hdr_surface_set_source", task, {{"id", text}, {"params", "InvertParams"}, {"view", "ViewSpec"}, {"geom", "GeomArg"}, {"rect", "ViewportRect"}, {"epoch", u64}}, "null"},
    {"hdr_surface_set_uniforms", main, {{"id", text}, {"params", "InvertParams"}, {"view", "ViewSpec"}, {"clip", "ClipArg"}, {"geom", "GeomArg"}, {"rect", "ViewportRect"}, {"epoch", u64}}, "null"},
    {"hdr_surface_render_show", main, {{"id", text}, {"params", "InvertParams"}, {"view", "ViewSpec"}, {"rect", "ViewportRect"}}, "null"},
    {"hdr_surface_show", main, {{"rgba16f", u16s}, {"width", u32}, {"height", u32}, {"rect", "ViewportRect"}}, "null"},
    {"hdr_surface_hide", main, {{"epoch", u64}}, "null"},
    {"hdr_surface_set_rect", main, {{"rect", "ViewportRect"}}, "null"},
};

// The shortest and longest command names, worked out by the compiler from the rows. They are now 7
// ("analyze") and 24 ("hdr_surface_set_uniforms"), and they follow the table when rows are added
// or removed.
constexpr auto kNameLengths = [] {
  // Both bounds start from the first row, so the loop only has to widen them.
  std::size_t shortest = kCommands[0].name.size();
  std::size_t longest = shortest;
  for (const CommandInfo& c : kCommands) {
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
  }
  return std::pair{shortest, longest};
}();

// Maps each name to its row's position. The map is built on the first call, and the static's
// initialisation is thread-safe, so concurrent first lookups are fine. It is allocated with new
// and never deleted, so it remains usable while other statics are being destroyed at exit.
const std::unordered_map<std::string_view, std::size_t>& index() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, std::size_t>();
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
      // The key is a view of the row's name, which lives as long as the program. emplace keeps the
      // first entry for a key, so with two rows of one name the later would appear in
      // command_table() but never be found by find_command; names must therefore be unique.
      m->emplace(kCommands[i].name, i);
    }
    return m;
  }();
  return *map;
}

}  // namespace

// The printed names are not always the enumerators' own: boolean gives "bool", path_moves gives
// "PathMoves" and rect gives "Rect". The switch has no default, so compilers that check
// enumerations can warn when a new ArgType lacks a case.
std::string_view type_name(const ArgInfo& arg) {
  switch (arg.type) {
    case text: return "text";
    case path: return "path";
    case texts: return "texts";
    case paths: return "paths";
    case path_moves: return "PathMoves";
    case boolean: return "bool";
    case bools: return "bools";
    case u8: return "u8";
    case u32: return "u32";
    case u64: return "u64";
    case f32: return "f32";
    case u16s: return "u16s";
    case rect: return "Rect";
    case rgb: return "Rgb";
    case json: return "json";
    // Returns the row's own text, list suffix included: a "DustStroke[]" argument prints as
    // "DustStroke[]". The view does not depend on the ArgInfo object staying alive, only on the
    // characters behind it.
    case record: return arg.record;
    case bytes: return "bytes";
    case header: return "header";
  }
  // Reached only by a value that matches no enumerator; the result is then an empty view.
  return {};
}

// The span covers static storage, so callers may keep it, or pointers to its rows, for the life of
// the process.
std::span<const CommandInfo> command_table() { return kCommands; }

const CommandInfo* find_command(std::string_view name) {
  // Turns away names that cannot match before the map is built or anything is hashed; an empty
  // name and a very long one both end here. The bounds are inclusive, so names of exactly the
  // shortest or longest length go on to the lookup.
  if (name.size() < kNameLengths.first || name.size() > kNameLengths.second) {
    return nullptr;
  }
  const auto& m = index();
  // Passing the length check proves nothing by itself: "Analyze" has 7 characters like "analyze",
  // but the comparison is case-sensitive, so it is not found.
  const auto it = m.find(name);
  // The stored position leads back to the row in the table, so the pointer stays valid and the
  // caller must not free it. Callers have to handle null for an unknown name.
  return it == m.end() ? nullptr : &kCommands[it->second];
}

}  // namespace app_lib::shell
