/*
 * Maps the records of a roll's frames to and from JSON, and picks single facts out of the sidecar
 * files. Constexpr tables tie JSON keys to struct members, and the APP_LIB_JSON_DEFINE lines
 * attach four of them to their types, while Source and SavedRoll have their own read and write
 * functions. The fact readers at the end take another path: they parse the sidecar as loose JSON
 * and check only the member they need, so a sidecar that would not fit the Sidecar table can still
 * yield facts. A missing or ill-typed member gives a neutral result there, not an error.
 */
#include "roll/records.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "record/json.hpp"
#include "record/record.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "util/try.hpp"
#include "roll/roll.hpp"

namespace app_lib::roll {

namespace {

namespace j = record;

// This table and imported_table serve reading only. The json_write for Source spells out the same
// keys by hand, so a key renamed here has to be renamed there too, or a written Source will not
// read back.
constexpr auto scanner_table = j::record<ScannerSource>(
    "ScannerSource", j::required("device", &ScannerSource::device), j::required("vendor", &ScannerSource::vendor),
    j::required("model", &ScannerSource::model), j::required("dpi", &ScannerSource::dpi),
    j::required("mode", &ScannerSource::mode), j::required("bit_depth", &ScannerSource::bit_depth),
    j::required("scan_seconds", &ScannerSource::scan_seconds));

constexpr auto imported_table = j::record<ImportedSource>("ImportedSource", j::required("from", &ImportedSource::from));

constexpr auto original_table = j::record<OriginalScan>("OriginalScan", j::required("file", &OriginalScan::file),
                                                        j::required("sha256", &OriginalScan::sha256));

// An unset crop stays in the file as null, while an unset dust_method leaves no key, because only
// the latter is marked omit_when_default. The fact readers look up "crop", "dust_spots" and "film"
// by literal name, so renaming one here would quietly turn their results into the defaults.
constexpr auto conversion_table = j::record<Conversion>(
    "Conversion", j::required("engine", &Conversion::engine), j::required("film", &Conversion::film),
    j::required("film_detected", &Conversion::film_detected), j::required("dust_spots", &Conversion::dust_spots),
    j::defaulted("dust_method", &Conversion::dust_method).omit_when_default(),
    j::required("positive_input", &Conversion::positive_input), j::defaulted("crop", &Conversion::crop),
    j::required("film_base", &Conversion::film_base), j::required("d_max", &Conversion::d_max),
    j::required("channel_balance", &Conversion::channel_balance), j::required("settings", &Conversion::settings));

// The order of entries is the order of keys on disk. saved_sidecar_text finds "original_scan" and
// "photos" by name and expects the latter to be an array of two.
constexpr auto sidecar_table = j::record<Sidecar>(
    "Sidecar", j::required("frame", &Sidecar::frame), j::required("created", &Sidecar::created),
    j::defaulted("edited", &Sidecar::edited).omit_when_default(), j::required("app", &Sidecar::app),
    j::required("app_version", &Sidecar::app_version), j::required("source", &Sidecar::source),
    j::required("original_scan", &Sidecar::original_scan), j::required("photos", &Sidecar::photos),
    j::required("photo_size", &Sidecar::photo_size), j::defaulted("edits", &Sidecar::edits).omit_when_default(),
    j::required("conversion", &Sidecar::conversion), j::required("convert_seconds", &Sidecar::convert_seconds));

constexpr std::pair<PhotoFormat, std::string_view> format_names[] = {{PhotoFormat::Jpeg, "jpeg"},
                                                                     {PhotoFormat::Tiff, "tiff"}};
constexpr auto format_table = j::enumeration<PhotoFormat>("PhotoFormat", format_names);

// Serves the unknown-variant error, where the count 3 is passed by hand. A new kind needs an entry
// here, that count raised, a branch in read_source and one in json_write, whose final else writes
// whatever is left as "recovered".
constexpr std::string_view source_kinds[] = {"scanner", "imported", "recovered"};

// Runs an already parsed value through the table reader. The structured error is flattened to text
// because read_source reports plain strings.
template <class T, class Table>
std::expected<T, std::string> read_with(const nlohmann::json& v, const Table& table) {
  j::ValueSource s(v);
  auto r = j::read_table(s, table);
  if (!r) {
    return std::unexpected(r.error().to_string());
  }
  return std::move(*r);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

/// obj[a][b] when both levels are objects, else null.
const nlohmann::json& member(const nlohmann::json& v, std::string_view a, std::string_view b = {}) {
  // Static because a reference to it is returned. A hit refers into v instead, so callers keep the
  // parsed document in a local for as long as they use the result.
  static const nlohmann::json null_value;
  if (!v.is_object()) {
    return null_value;
  }
  // Uses find because operator[] on a const nlohmann::json object is undefined for an absent key.
  const auto it = v.find(a);
  if (it == v.end()) {
    return null_value;
  }
  if (b.empty()) {
    return *it;
  }
  // One level down b takes the place of a, and the default empty b ends the recursion. For
  // "conversion" and "crop" this looks up the first in v and the second in what it found, giving
  // null if "conversion" is not an object.
  return member(*it, b);
}

}  // namespace

APP_LIB_JSON_DEFINE(OriginalScan, original_table)
APP_LIB_JSON_DEFINE(Conversion, conversion_table)
APP_LIB_JSON_DEFINE(Sidecar, sidecar_table)
APP_LIB_JSON_DEFINE(PhotoFormat, format_table)

std::expected<Source, std::string> read_source(const nlohmann::json& value) {
  // Both accepted shapes are reduced to a kind and a body, so the choice of variant further down
  // is written once.
  std::string kind;
  nlohmann::json body;
  if (value.is_object()) {
    const auto it = value.find("kind");
    if (it == value.end()) {
      return std::unexpected(std::string("missing field `kind`"));
    }
    if (!it->is_string()) {
      return std::unexpected(j::errors::invalid_type(it->type_name(), "string").to_string());
    }
    kind = it->get<std::string>();
    // The body still contains "kind", which does no harm because the table readers ignore keys
    // they do not know.
    body = value;
  } else if (value.is_array()) {
    if (value.empty() || !value[0].is_string()) {
      return std::unexpected(std::string("invalid length 0, expected tag"));
    }
    kind = value[0].get<std::string>();
    // Drops the tag: ["imported", "/scans/a.tif"] becomes kind "imported" with body
    // ["/scans/a.tif"].
    body = nlohmann::json::array();
    for (std::size_t i = 1; i < value.size(); ++i) {
      body.push_back(value[i]);
    }
  } else {
    return std::unexpected(
        j::errors::invalid_type(value.is_null() ? "null" : value.type_name(), "internally tagged enum Source")
            .to_string());
  }
  if (kind == "scanner") {
    APP_TRY(s, read_with<ScannerSource>(body, scanner_table));
    return Source{*s};
  }
  if (kind == "imported") {
    APP_TRY(s, read_with<ImportedSource>(body, imported_table));
    return Source{*s};
  }
  if (kind == "recovered") {
    // The array form may hold nothing but the tag: ["recovered", 1] leaves a body of one element
    // and fails with a length of 1. Extra keys in the object form are ignored.
    if (body.is_array() && !body.empty()) {
      return std::unexpected(j::errors::invalid_length(body.size(), "0 elements").to_string());
    }
    return Source{RecoveredSource{}};
  }
  return std::unexpected(j::errors::unknown_variant(kind, source_kinds, 3).to_string());
}

std::expected<Source, j::Error> json_read(j::Source& source, j::Tag<Source>) {
  // The whole value is read before anything is decided, because the kind selects the table and
  // need not be the first key of the object. read_source sees only that value, so its error goes
  // through source.locate here.
  APP_TRY(v, j::Codec<nlohmann::json>::read(source));
  auto s = read_source(*v);
  if (!s) {
    return std::unexpected(source.locate(j::Error{s.error()}));
  }
  return std::move(*s);
}

std::string_view json_name(j::Tag<Source>) { return "Source"; }

void json_write(j::Writer& w, const Source& source) {
  w.begin_object();
  w.key("kind");
  if (const auto* s = std::get_if<ScannerSource>(&source.value)) {
    w.string("scanner");
    w.key("device");
    w.string(s->device);
    w.key("vendor");
    w.string(s->vendor);
    w.key("model");
    w.string(s->model);
    w.key("dpi");
    w.unsigned_integer(s->dpi);
    w.key("mode");
    w.string(s->mode);
    w.key("bit_depth");
    w.unsigned_integer(s->bit_depth);
    w.key("scan_seconds");
    w.f32(s->scan_seconds);
  } else if (const auto* i = std::get_if<ImportedSource>(&source.value)) {
    w.string("imported");
    w.key("from");
    w.string(i->from);
  } else {
    w.string("recovered");
  }
  w.end_object();
}

std::expected<SavedRoll, j::Error> json_read(j::Source& source, j::Tag<SavedRoll>) {
  // The JSON holds text while SavedRoll holds paths, so the table fills plain strings first and
  // the assign calls build one path from each, in the same order.
  struct Texts {
    std::string folder;
    std::vector<std::string> photos;
    std::vector<std::string> originals;
  };
  static constexpr auto table =
      j::record<Texts>("SavedRoll", j::required("folder", &Texts::folder), j::required("photos", &Texts::photos),
                       j::required("originals", &Texts::originals));
  APP_TRY(t, j::read_table(source, table));
  SavedRoll out;
  out.folder = t->folder;
  out.photos.assign(t->photos.begin(), t->photos.end());
  out.originals.assign(t->originals.begin(), t->originals.end());
  return out;
}

std::string_view json_name(j::Tag<SavedRoll>) { return "SavedRoll"; }

void json_write(j::Writer& w, const SavedRoll& saved) {
  w.begin_object();
  w.key("folder");
  w.string(util::path_text(saved.folder));
  // The order of this pair list fixes the key order. An empty list is still written, as an empty
  // array, so the required keys are there when the record is read back.
  for (const auto& [key, list] : {std::pair{"photos", &saved.photos}, std::pair{"originals", &saved.originals}}) {
    w.key(key);
    w.begin_array();
    for (const auto& p : *list) {
      w.string(util::path_text(p));
    }
    w.end_array();
  }
  w.end_object();
}

std::string sidecar_text(const Sidecar& sidecar) { return j::to_pretty(sidecar); }

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
  const auto text = read_text_file(path);
  if (!text) {
    return std::nullopt;
  }
  // With exceptions turned off, malformed text yields a discarded value. That differs from a
  // parsed null: a file holding just null is returned as a value.
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded()) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> read_sidecar_text(const Roll& roll, std::uint32_t frame) {
  // Only a regular file is opened: a pipe in its place would hold the caller.
  struct stat st {};
  const fs::path path = roll.sidecar(frame);
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return read_text_file(path);
}

std::string saved_sidecar_text(std::string_view text, std::string_view original_scan,
                               const std::array<std::string, 2>& photos) {
  // Ordered, so the record keeps its keys in the order it was written in.
  auto value = j::read_text<nlohmann::ordered_json>(text);
  // The text is handled as raw JSON and not as a Sidecar, so keys that sidecar_table does not list
  // survive the save.
  if (!value || !value->is_object()) {
    return std::string(text);
  }
  // If neither member is replaced, the input comes back byte for byte; otherwise the whole record
  // is printed again in the pretty form.
  bool changed = false;
  if (const auto scan = value->find("original_scan"); scan != value->end() && scan->is_object()) {
    if (const auto file = scan->find("file"); file != scan->end()) {
      *file = std::string(original_scan);
      changed = true;
    }
  }
  if (const auto listed = value->find("photos"); listed != value->end() && listed->is_array() && listed->size() == 2) {
    *listed = photos;
    changed = true;
  }
  return changed ? j::to_pretty(*value) : std::string(text);
}

// Nothing is cached: each fact reader below opens and parses the file anew, so two calls in a row
// may see different contents.
std::optional<nlohmann::json> read_sidecar(const Roll& roll, std::uint32_t frame) {
  return read_json_file(roll.sidecar(frame));
}

FrameEdits frame_edits(const Roll& roll, std::uint32_t frame) {
  const auto v = read_sidecar(roll, frame);
  if (!v) {
    return {};
  }
  const nlohmann::json& edits = member(*v, "edits");
  // Absence is normal for an unedited frame, since sidecar_table omits default edits.
  if (edits.is_null()) {
    return {};
  }
  auto e = j::read<FrameEdits>(edits);
  return e ? *e : FrameEdits{};
}

std::optional<std::array<float, 4>> frame_auto_crop(const Roll& roll, std::uint32_t frame) {
  const auto v = read_sidecar(roll, frame);
  if (!v) {
    return std::nullopt;
  }
  const nlohmann::json& crop = member(*v, "conversion", "crop");
  if (!crop.is_array() || crop.size() != 4) {
    return std::nullopt;
  }
  std::array<float, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // One bad element discards the whole crop, so a caller never gets one whose remaining numbers
    // are still zero.
    if (!crop[i].is_number()) {
      return std::nullopt;
    }
    out[i] = static_cast<float>(crop[i].get<double>());
  }
  return out;
}

std::uint32_t frame_dust_spots(const Roll& roll, std::uint32_t frame) {
  const auto v = read_sidecar(roll, frame);
  if (!v) {
    return 0;
  }
  const nlohmann::json& n = member(*v, "conversion", "dust_spots");
  // A float such as 12.0 fails both tests and counts as 0. Testing for unsigned first keeps values
  // too large for int64 away from the signed conversion.
  if (n.is_number_unsigned() || (n.is_number_integer() && n.get<std::int64_t>() >= 0)) {
    const auto u = n.get<std::uint64_t>();
    // Too large a count becomes 0 and is not cut to 32 bits: 5000000000 would otherwise turn into
    // 705032704.
    return u > 0xFFFFFFFFULL ? 0 : static_cast<std::uint32_t>(u);
  }
  return 0;
}

bool frame_is_bw(const Roll& roll, std::uint32_t frame) {
  const auto v = read_sidecar(roll, frame);
  if (!v) {
    return false;
  }
  const nlohmann::json& film = member(*v, "conversion", "film");
  // The type is tested first because get<std::string> throws for a value that is not a string.
  return film.is_string() && film.get<std::string>() == "bw";
}

bool frame_is_advanced(const Roll& roll, std::uint32_t frame) {
  const auto v = read_sidecar(roll, frame);
  // sidecar_table has no "advanced" key, so sidecar_text never writes one and only the raw JSON
  // can show it.
  return v && member(*v, "advanced").is_object();
}

}  // namespace app_lib::roll
