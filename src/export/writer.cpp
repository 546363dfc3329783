#include "export/writer.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "encode/encode.hpp"
#include "export/exif.hpp"
#include "util/durable.hpp"
#include "util/try.hpp"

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

namespace {

// `place_export` of a photo TIFF in pieces, written one after the other.
std::expected<void, std::string> place_pieces(encode::PhotoTiffFile file, const std::filesystem::path& path,
                                              const develop::metadata::Metadata* exif, std::string_view step) {
  std::optional<std::string> exif_failure;
  if (exif != nullptr) {
    if (auto e = embed_exif(file, path, *exif); !e) {
      exif_failure = std::move(e.error());
    }
  }
  const std::vector<std::span<const std::uint8_t>> pieces = file.pieces();
  if (auto w = util::replace_file(path, util::Pieces(pieces)); !w) {
    return std::unexpected(fmt::format("{}{}", step, w.error()));
  }
  if (exif_failure) {
    fmt::print(stderr, EXIF_FAILED, path.native(), *exif_failure);
  }
  return {};
}

// The step that begins the errors of `format`; none for a kind no writer
// knows.
std::optional<std::string> step_of(const export_::ExportFormat& format) {
  if (format.kind == "png") {
    return encode::png_step(format.bitDepth);
  }
  if (format.kind == "tiff") {
    return "tiff write: ";
  }
  if (format.kind == "jpeg") {
    return "jpeg write: ";
  }
  return std::nullopt;
}

// The checks, the encoding by `encode()` and the placing every export shares.
template <class Encode>
std::expected<void, std::string> write_encoded(const std::filesystem::path& path, const export_::ExportFormat& format,
                                               const develop::metadata::Metadata* exif, Encode encode) {
  const std::optional<std::string> step = step_of(format);
  if (!step) {
    return std::unexpected(fmt::format("unknown export format: {}", format.kind));
  }
  // A target that cannot take the file fails before the encoding.
  if (auto t = util::checked_target(path); !t) {
    return std::unexpected(*step + t.error());
  }
  APP_TRY(bytes, encode());
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*bytes)>, encode::PhotoTiffFile>) {
    return place_pieces(std::move(*bytes), path, exif, *step);
  } else {
    return place_export(std::move(*bytes), path, exif, *step);
  }
}

}  // namespace

std::expected<void, std::string> write_export(const film_core::image::Image& img, const std::filesystem::path& path,
                                              const export_::ExportFormat& format, const develop::metadata::Metadata* exif) {
  return write_encoded(path, format, exif, [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (format.kind == "png") {
      return encode::encode_png(img, format.bitDepth);
    }
    if (format.kind == "tiff") {
      return encode::encode_photo_tiff(img, format.bitDepth == 16);
    }
    return encode::encode_photo_jpeg_within(img, format.quality, format.maxBytes);
  });
}

std::expected<void, std::string> write_export(const encode::Rgb8& raster, const std::filesystem::path& path,
                                              const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  return write_encoded(path, format, exif, [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (format.kind != "jpeg") {
      return std::unexpected(fmt::format("{}8-bit samples are written as a JPEG only", *step_of(format)));
    }
    return encode::encode_photo_jpeg_within(raster, format.quality, format.maxBytes);
  });
}

std::expected<void, std::string> write_export(std::expected<std::vector<std::uint8_t>, std::string> encoded,
                                              const std::filesystem::path& path, const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  return write_encoded(path, format, exif, [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (format.kind != "jpeg" || format.maxBytes) {
      return std::unexpected(fmt::format("{}a coded JPEG is written as a JPEG of one quality only", *step_of(format)));
    }
    return std::move(encoded);
  });
}

std::expected<void, std::string> write_export(std::expected<encode::PhotoTiffFile, std::string> encoded,
                                              const std::filesystem::path& path, const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  return write_encoded(path, format, exif, [&]() -> std::expected<encode::PhotoTiffFile, std::string> {
    if (format.kind != "tiff") {
      return std::unexpected(fmt::format("{}16-bit samples are written as a TIFF only", *step_of(format)));
    }
    return std::move(encoded);
  });
}

std::expected<void, std::string> write_export(const TiffRender& render, const std::filesystem::path& path,
                                              const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  const std::optional<std::string> step = step_of(format);
  if (!step) {
    return std::unexpected(fmt::format("unknown export format: {}", format.kind));
  }
  if (auto t = util::checked_target(path); !t) {
    return std::unexpected(*step + t.error());
  }
  if (format.kind != "tiff") {
    return std::unexpected(fmt::format("{}16-bit samples are written as a TIFF only", *step));
  }
  auto out = util::Replacement::start(path);
  if (!out) {
    return std::unexpected(*step + out.error());
  }
  auto file = encode::stream_photo_tiff(*out, render, *step);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  std::optional<std::string> exif_failure;
  if (exif != nullptr) {
    if (auto e = embed_exif(*file, path, *exif); !e) {
      exif_failure = std::move(e.error());
    }
  }
  util::Done placed = encode::put_photo_tiff_end(*out, *file);
  if (placed) {
    placed = out->finish();
  }
  if (!placed) {
    return std::unexpected(*step + placed.error());
  }
  if (exif_failure) {
    fmt::print(stderr, EXIF_FAILED, path.native(), *exif_failure);
  }
  return {};
}

std::expected<void, std::string> write_export(const JpegRender& render, const std::filesystem::path& path,
                                              const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  const std::optional<std::string> step = step_of(format);
  if (!step) {
    return std::unexpected(fmt::format("unknown export format: {}", format.kind));
  }
  if (auto t = util::checked_target(path); !t) {
    return std::unexpected(*step + t.error());
  }
  if (format.kind != "jpeg" || format.maxBytes) {
    return std::unexpected(fmt::format("{}a coded JPEG is written as a JPEG of one quality only", *step));
  }
  auto out = util::Replacement::start(path);
  if (!out) {
    return std::unexpected(*step + out.error());
  }
  std::optional<std::string> exif_failure;
  std::optional<std::string> write_failure;
  bool headers = true;
  auto coded = render([&](std::span<const std::uint8_t> piece) {
    util::Done added;
    if (headers && exif != nullptr) {
      // The headers come first, whole: the EXIF segment goes in among them.
      std::vector<std::uint8_t> head(piece.begin(), piece.end());
      if (auto e = embed_exif(head, path, *exif); !e) {
        exif_failure = std::move(e.error());
      }
      added = out->append(head);
    } else {
      added = out->append(piece);
    }
    headers = false;
    if (!added) {
      write_failure = std::move(added.error());
      return false;
    }
    return true;
  });
  if (write_failure) {
    return std::unexpected(*step + *write_failure);
  }
  if (!coded) {
    return std::unexpected(std::move(coded.error()));
  }
  if (util::Done placed = out->finish(); !placed) {
    return std::unexpected(*step + placed.error());
  }
  if (exif_failure) {
    fmt::print(stderr, EXIF_FAILED, path.native(), *exif_failure);
  }
  return {};
}

}  // namespace app_lib::export_
