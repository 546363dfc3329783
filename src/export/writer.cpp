/*
 * Writes a finished picture to its file along one of two paths. Images and 8-bit rasters are
 * encoded whole in memory by write_encoded and handed to place_export. TIFF and JPEG renders go
 * piece by piece into a temporary opened by start_streamed, which takes the target's place only at
 * finish. On both paths the format and target are checked before any encoding, and the text of
 * step_of begins the target and write errors. An EXIF failure is kept aside and printed once the
 * file is in place, so it never becomes the export's error.
 */
#include "export/writer.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "encode/encode.hpp"
#include "export/exif.hpp"
#include "util/durable.hpp"
#include "util/try.hpp"

namespace app_lib::export_ {

// Takes the bytes by value because embed_exif changes them in place before they are written.
std::expected<void, std::string> place_export(std::vector<std::uint8_t> bytes, const std::filesystem::path& path,
                                              const develop::metadata::Metadata* exif, std::string_view step) {
  std::optional<std::string> exif_failure;
  if (exif != nullptr) {
    if (auto e = embed_exif(bytes, path, *exif); !e) {
      exif_failure = std::move(e.error());
    }
  }
  // A failed write returns before the EXIF line is printed, so the caller hears only of the write.
  if (auto w = util::replace_file(path, bytes); !w) {
    return std::unexpected(fmt::format("{}{}", step, w.error()));
  }
  if (exif_failure) {
    fmt::print(stderr, EXIF_FAILED, path.native(), *exif_failure);
  }
  return {};
}

namespace {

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
  // Callers read the empty result as "unknown format", so a new kind needs a branch here before
  // any writer accepts it.
  return std::nullopt;
}

// The checks, the encoding by `encode()` and the placing every export shares.
template <class Encode>
std::expected<void, std::string> write_encoded(const std::filesystem::path& path, const export_::ExportFormat& format,
                                               const develop::metadata::Metadata* exif, Encode encode) {
  // The step is needed first, since it begins the text of a target error.
  const std::optional<std::string> step = step_of(format);
  if (!step) {
    return std::unexpected(fmt::format("unknown export format: {}", format.kind));
  }
  // A target that cannot take the file fails before the encoding.
  if (auto t = util::checked_target(path); !t) {
    return std::unexpected(*step + t.error());
  }
  // Encoder errors are passed on without the step; only target and write errors get it added here.
  APP_TRY(bytes, encode());
  return place_export(std::move(*bytes), path, exif, *step);
}

// The checks a file written as it is made starts with, and its temporary,
// made before anything is encoded; `takes` is false for a format the
// writer cannot make, which fails with `refusal` after the step.
struct Streamed {
  std::string step;
  util::Replacement out;
};

std::expected<Streamed, std::string> start_streamed(const std::filesystem::path& path,
                                                    const export_::ExportFormat& format, bool takes,
                                                    std::string_view refusal) {
  const std::optional<std::string> step = step_of(format);
  if (!step) {
    return std::unexpected(fmt::format("unknown export format: {}", format.kind));
  }
  if (auto t = util::checked_target(path); !t) {
    return std::unexpected(*step + t.error());
  }
  // A bad target is reported ahead of an unsuitable format, and a refused format returns before a
  // temporary exists.
  if (!takes) {
    return std::unexpected(fmt::format("{}{}", *step, refusal));
  }
  auto out = util::Replacement::start(path);
  if (!out) {
    return std::unexpected(*step + out.error());
  }
  return Streamed{*step, std::move(*out)};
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
    // step_of has already turned away other kinds, so only "jpeg" reaches this line.
    return encode::encode_photo_jpeg_within(img, format.quality, format.maxBytes);
  });
}

std::expected<void, std::string> write_export(const encode::Rgb8& raster, const std::filesystem::path& path,
                                              const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  return write_encoded(path, format, exif, [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (format.kind != "jpeg") {
      // step_of has a value here, because write_encoded calls this lambda only after it found the
      // step.
      return std::unexpected(fmt::format("{}8-bit samples are written as a JPEG only", *step_of(format)));
    }
    return encode::encode_photo_jpeg_within(raster, format.quality, format.maxBytes);
  });
}

std::expected<void, std::string> write_export(const TiffRender& render, const std::filesystem::path& path,
                                              const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  APP_TRY(streamed, start_streamed(path, format, format.kind == "tiff", "16-bit samples are written as a TIFF only"));
  const std::string& step = streamed->step;
  util::Replacement& out = streamed->out;
  // The strips go into the temporary during this call. What remains for the end of the file comes
  // back in file, where the EXIF can still be added. The call is given the step, so its error is
  // returned as it stands.
  auto file = encode::stream_photo_tiff(out, render, step);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  std::optional<std::string> exif_failure;
  if (exif != nullptr) {
    if (auto e = embed_exif(*file, path, *exif); !e) {
      exif_failure = std::move(e.error());
    }
  }
  // The end is written after embed_exif has changed it. finish runs only if that write succeeded,
  // and either failure leaves through the same return below.
  util::Done placed = encode::put_photo_tiff_end(out, *file);
  if (placed) {
    placed = out.finish();
  }
  if (!placed) {
    return std::unexpected(step + placed.error());
  }
  if (exif_failure) {
    fmt::print(stderr, EXIF_FAILED, path.native(), *exif_failure);
  }
  return {};
}

std::expected<void, std::string> write_export(const JpegRender& render, const std::filesystem::path& path,
                                              const export_::ExportFormat& format,
                                              const develop::metadata::Metadata* exif) {
  // A size limit is refused because pieces are written as they are coded and could not be taken
  // back to try another quality.
  APP_TRY(streamed, start_streamed(path, format, format.kind == "jpeg" && !format.maxBytes,
                                    "a coded JPEG is written as a JPEG of one quality only"));
  const std::string& step = streamed->step;
  util::Replacement& out = streamed->out;
  std::optional<std::string> exif_failure;
  // The sink can answer only true or false, so the text of a failed write is kept out here.
  std::optional<std::string> write_failure;
  bool headers = true;
  auto coded = render([&](std::span<const std::uint8_t> piece) {
    util::Done added;
    // Only the first piece is copied, as embed_exif needs a vector it can change; later pieces are
    // appended straight from the span.
    if (headers && exif != nullptr) {
      // The headers come first, whole: the EXIF segment goes in among them.
      std::vector<std::uint8_t> head(piece.begin(), piece.end());
      if (auto e = embed_exif(head, path, *exif); !e) {
        exif_failure = std::move(e.error());
      }
      added = out.append(head);
    } else {
      added = out.append(piece);
    }
    headers = false;
    if (!added) {
      write_failure = std::move(added.error());
      return false;
    }
    return true;
  });
  // Checked before the render's own result: a render stopped by the sink may also return an error,
  // but the failed write is the cause to report.
  if (write_failure) {
    return std::unexpected(step + *write_failure);
  }
  if (!coded) {
    return std::unexpected(std::move(coded.error()));
  }
  if (util::Done placed = out.finish(); !placed) {
    return std::unexpected(step + placed.error());
  }
  if (exif_failure) {
    fmt::print(stderr, EXIF_FAILED, path.native(), *exif_failure);
  }
  return {};
}

}  // namespace app_lib::export_
