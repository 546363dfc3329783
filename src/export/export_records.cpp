/*
 * Ties the export records to their JSON keys through one table each, and turns the "x-meta" header
 * value into an ExportFinishMeta. The value passes a character check, Base64 decoding and the JSON
 * reader in that order, and the first step to fail ends the read with its own error text.
 */
#include "export/export_records.hpp"

#include "util/base64.hpp"
#include "record/record.hpp"

namespace app_lib::export_ {

namespace {

namespace j = record;

// Only the trailing size settings may be left off the array form.
constexpr auto export_format_table = j::record<ExportFormat>(
    "ExportFormat", j::required("kind", &ExportFormat::kind),
    j::defaulted("bitDepth", &ExportFormat::bitDepth, j::as_initialised),
    j::defaulted("quality", &ExportFormat::quality, j::as_initialised),
    j::defaulted("maxBytes", &ExportFormat::maxBytes), j::defaulted("resizeLongEdge", &ExportFormat::resizeLongEdge));

constexpr auto meta_override_table = j::record<MetaOverride>(
    "MetaOverride", j::none_in_object("camera", &MetaOverride::camera), j::none_in_object("lens", &MetaOverride::lens),
    j::none_in_object("iso", &MetaOverride::iso), j::none_in_object("shutter", &MetaOverride::shutter),
    j::none_in_object("aperture", &MetaOverride::aperture), j::none_in_object("date", &MetaOverride::date),
    j::none_in_object("note", &MetaOverride::note));

constexpr auto export_readback_table =
    j::record<ExportReadback>("ExportReadback", j::required("w", &ExportReadback::w),
                              j::required("h", &ExportReadback::h), j::required("bit16", &ExportReadback::bit16));

constexpr auto export_finish_meta_table = j::record<ExportFinishMeta>(
    "ExportFinishMeta", j::required("id", &ExportFinishMeta::id), j::required("outPath", &ExportFinishMeta::outPath),
    j::required("readback", &ExportFinishMeta::readback), j::required("format", &ExportFinishMeta::format),
    j::none_in_object("metaOverride", &ExportFinishMeta::metaOverride));

}  // namespace

// Each line here pairs with an APP_LIB_JSON_RECORD line in the header; a new record needs its
// table and both lines.
APP_LIB_JSON_DEFINE(ExportFormat, export_format_table)
APP_LIB_JSON_DEFINE(MetaOverride, meta_override_table)
APP_LIB_JSON_DEFINE(ExportReadback, export_readback_table)
APP_LIB_JSON_DEFINE(ExportFinishMeta, export_finish_meta_table)

std::expected<ExportFinishMeta, std::string> read_export_finish_meta(std::string_view header_value) {
  for (const char c : header_value) {
    const auto b = static_cast<unsigned char>(c);
    // The byte is compared unsigned, so 0xC3 counts as 195 and is refused, as are a newline (0x0A)
    // and DEL (0x7F). An empty value passes this loop and goes on to the decoder.
    if (!((b >= 0x20 && b < 0x7f) || b == '\t')) {
      return std::unexpected(std::string("failed to convert header to a str"));
    }
  }
  const auto bytes = util::base64::decode(header_value);
  if (!bytes) {
    return std::unexpected("x-meta base64: " + bytes.error());
  }
  // The view borrows the decoded bytes, which have no terminating zero, so the length goes with it
  // and the bytes must live until parsing ends.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return record::read_text<ExportFinishMeta>(text);
}

}  // namespace app_lib::export_
