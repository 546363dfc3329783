#include "export/writer.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "encode/encode.hpp"
#include "export/exif.hpp"
#include "util/durable.hpp"

namespace app_lib::export_ {

std::expected<void, std::string> place_export(std::vector<std::uint8_t> bytes, const std::filesystem::path& path,
                                              const develop::metadata::Metadata* exif, std::string_view step) {
  std::optional<std::string> exif_failure;
  if (exif != nullptr) {
    if (auto e = embed_exif(bytes, path, *exif); !e) {
      exif_failure = std::move(e.error());
    }
  }
  if (auto w = util::replace_file(path, bytes); !w) {
    return std::unexpected(fmt::format("{}{}", step, w.error()));
  }
  if (exif_failure) {
    fmt::print(stderr, EXIF_FAILED, path.native(), *exif_failure);
  }
  return {};
}

std::expected<void, std::string> write_export(const film_core::image::Image& img, const std::filesystem::path& path,
                                              const export_::ExportFormat& format, const develop::metadata::Metadata* exif) {
  std::string step;
  if (format.kind == "png") {
    step = encode::png_step(format.bitDepth);
  } else if (format.kind == "tiff") {
    step = "tiff write: ";
  } else if (format.kind == "jpeg") {
    step = "jpeg write: ";
  } else {
    return std::unexpected(fmt::format("unknown export format: {}", format.kind));
  }
  // A target that cannot take the file fails before the encoding.
  if (auto t = util::checked_target(path); !t) {
    return std::unexpected(step + t.error());
  }
  std::expected<std::vector<std::uint8_t>, std::string> bytes;
  if (format.kind == "png") {
    bytes = encode::encode_png(img, format.bitDepth);
  } else if (format.kind == "tiff") {
    bytes = encode::encode_photo_tiff(img, format.bitDepth == 16);
  } else {
    bytes = encode::encode_photo_jpeg_within(img, format.quality, format.maxBytes);
  }
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  return place_export(std::move(*bytes), path, exif, step);
}

}  // namespace app_lib::export_
