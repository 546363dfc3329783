#include "develop/decoding.hpp"

#include <sys/stat.h>

#include <cmath>
#include <vector>

#include "util/base64.hpp"
#include "geometry/convert.hpp"
#include "encode/encode.hpp"
#include "film_core/autocrop.hpp"
#include "film_core/classify.hpp"
#include "film_core/decode.hpp"
#include "film_core/parallel.hpp"
#include "record/json.hpp"
#include "util/path_parts.hpp"
#include "util/utf8.hpp"
#include "util/files.hpp"
#include "util/try.hpp"

namespace app_lib::develop {

namespace {

namespace decode = film_core::decode;

enum class Family : std::uint8_t { tiff, display, other };

Family family_of(const std::string& ext) {
  if (ext == "tif" || ext == "tiff") {
    return Family::tiff;
  }
  if (ext == "jpg" || ext == "jpeg" || ext == "png") {
    return Family::display;
  }
  return Family::other;
}

std::expected<Image, std::string> text_error(decode::DecodeResult r) {
  if (!r) {
    return std::unexpected(r.error().to_string());
  }
  return std::move(*r);
}

// The sRGB decoding function on every colour value; a NaN takes the power
// branch and stays NaN.
void linearise_srgb(Image& img) {
  film_core::parallel::for_items(img.pixels.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      for (float& v : img.pixels[i]) {
        v = v <= 0.04045F ? v / 12.92F : std::pow((v + 0.055F) / 1.055F, 2.4F);
      }
    }
  });
}

std::expected<ScanDecode, std::string> dispatch(const std::string& path) {
  if (std::string refused = util::not_regular_file(path); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  const Family f = family_of(file_extension(path));
  switch (f) {
    case Family::tiff: {
      APP_TRY(img, text_error(decode::decode_tiff(path)));
      return ScanDecode{std::move(*img), true};
    }
    case Family::display: {
      APP_TRY(img, text_error(decode::decode_ldr(path)));
      return ScanDecode{std::move(*img), false};
    }
    case Family::other:
      break;
  }
  APP_TRY(img, text_error(decode::decode_raw(path)));
  return ScanDecode{std::move(*img), false};
}

// Path components for the cache key: repeated separators, trailing ones and
// "." steps do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') {
    out.emplace_back("/");
  }
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) {
      out.push_back(part);
    }
    i = j + 1;
  }
  return out;
}

struct MtimeKey {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
};

std::optional<MtimeKey> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return MtimeKey{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// The replaced entry is freed after the slot's lock, not under it.
void keep_decoded(develop::DecodeCacheSlot& slot, develop::DecodeCacheEntry entry) {
  std::optional<develop::DecodeCacheEntry> replaced;
  {
    auto held = slot.lock();
    replaced = std::move(*held);
    *held = std::move(entry);
  }
}

// The entry of the slot when it holds `path` at modification time `key`.
template <class Take>
auto matching_entry(develop::DecodeCacheSlot& slot, const std::string& path, const MtimeKey& key, Take take)
    -> decltype(take(std::declval<const develop::DecodeCacheEntry&>())) {
  auto entry = slot.lock();
  if (*entry && components((*entry)->path.native()) == components(path) && (*entry)->mtime_secs == key.secs &&
      (*entry)->mtime_nanos == key.nanos) {
    return take(**entry);
  }
  return {};
}

// Whether `decode_any` linearises these samples (a positive that still looks
// display-encoded): such samples are never kept, so that samples in the
// slot always decode to the image `decode_any` gives. The median test reads
// a sample of the pixels and the classification every pixel twice, so the
// median goes first: a scan that does not look display-encoded (the linear
// negative scans of the benches among them) is never classified.
bool needs_linearising(const decode::ScannerSamples& samples) {
  return samples.pixel_count() > 0 && decode::looks_display_encoded(samples) &&
         film_core::classify::classify_positive(samples).positive;
}

std::uint64_t file_size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string file_extension(std::string_view path) {
  const auto name = util::path_parts::file_name(path);
  if (!name) {
    return {};
  }
  const auto ext = util::path_parts::split_extension(*name).extension;
  if (!ext || !util::utf8::valid(*ext)) {
    return {};
  }
  // Lower-casing beyond ASCII cannot turn any other letter into one of the
  // extensions compared against, so ASCII lower-casing decides the same.
  std::string out(*ext);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::expected<Image, std::string> decode_any(const std::string& path) {
  APP_TRY(scan, dispatch(path));
  Image img = std::move(scan->image);
  // The cheap median test first, as in `needs_linearising`.
  if (scan->tiff && img.pixel_count() > 0 && decode::looks_display_encoded(img) &&
      film_core::classify::classify_positive(img).positive) {
    linearise_srgb(img);
  }
  return img;
}

Image ScanSource::reduced(std::uint32_t long_edge) const {
  return samples ? geometry::convert::proxy(*samples, long_edge) : geometry::convert::proxy(*image, long_edge);
}

std::expected<WorkingScan, std::string> decode_working(const std::string& path, std::uint32_t working_edge,
                                                       develop::DecodeCacheSlot* keep) {
  // Keyed before the file is read, as `decode_cached` keys it.
  const std::optional<MtimeKey> key = keep != nullptr ? mtime_of(path) : std::nullopt;
  const auto reduced = [&](ScanSource source, std::size_t width, std::size_t height) {
    Image working = source.reduced(working_edge);
    return WorkingScan{std::move(working), std::move(source), static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height)};
  };
  const auto kept = [&](const ScanSource& source) {
    if (key) {
      keep_decoded(*keep, develop::DecodeCacheEntry{path, key->secs, key->nanos, source.image, source.samples});
    }
  };
  if (family_of(file_extension(path)) != Family::tiff) {
    APP_TRY(img, decode_any(path));  // refuses what is not a regular file
    const std::size_t width = img->width;
    const std::size_t height = img->height;
    WorkingScan out = reduced(ScanSource{nullptr, std::make_shared<const Image>(std::move(*img))}, width, height);
    kept(out.source);
    return out;
  }
  if (std::string refused = util::not_regular_file(path); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  // Samples the import of the same file left: read once, not twice.
  if (key) {
    auto held = matching_entry(*keep, path, *key, [](const develop::DecodeCacheEntry& e) { return e.samples; });
    if (held) {
      const std::size_t width = held->width;
      const std::size_t height = held->height;
      return reduced(ScanSource{std::move(held), nullptr}, width, height);
    }
  }
  auto samples = decode::decode_tiff_samples(path);
  if (!samples) {
    return std::unexpected(samples.error().to_string());
  }
  const std::size_t width = samples->width;
  const std::size_t height = samples->height;
  // The test and the linearisation of `decode_any`, on the samples.
  if (needs_linearising(*samples)) {
    Image img = samples->to_image();
    samples->data.reset();
    linearise_srgb(img);
    WorkingScan out = reduced(ScanSource{nullptr, std::make_shared<const Image>(std::move(img))}, width, height);
    kept(out.source);
    return out;
  }
  WorkingScan out =
      reduced(ScanSource{std::make_shared<const decode::ScannerSamples>(std::move(*samples)), nullptr}, width, height);
  kept(out.source);
  return out;
}

std::expected<ScanDecode, std::string> decode_scan_unchecked(const std::string& path) { return dispatch(path); }

std::expected<ScanSamplesDecode, std::string> decode_scan_samples_unchecked(const std::string& path) {
  if (family_of(file_extension(path)) != Family::tiff) {
    APP_TRY(decoded, dispatch(path));
    return ScanSamplesDecode{std::nullopt, std::move(decoded->image), decoded->tiff};
  }
  // The checks and the reader of `dispatch`, which `decode_tiff` shares.
  if (std::string refused = util::not_regular_file(path); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  auto samples = decode::decode_tiff_samples(path);
  if (!samples) {
    return std::unexpected(samples.error().to_string());
  }
  return ScanSamplesDecode{std::move(*samples), Image(), true};
}

std::expected<std::shared_ptr<const Image>, std::string> decode_cached(develop::DecodeCacheSlot& slot,
                                                                       const std::string& path) {
  const std::optional<MtimeKey> key = mtime_of(path);
  std::shared_ptr<const decode::ScannerSamples> samples;
  if (key) {
    auto entry = slot.lock();
    if (*entry && components((*entry)->path.native()) == components(path) && (*entry)->mtime_secs == key->secs &&
        (*entry)->mtime_nanos == key->nanos) {
      if ((*entry)->image) {
        return (*entry)->image;
      }
      samples = (*entry)->samples;
    }
  }
  std::shared_ptr<const Image> shared;
  if (samples) {
    // Only samples that needed no linearisation are kept, so they decode to
    // the image `decode_any` gives.
    shared = std::make_shared<const Image>(samples->to_image());
  } else {
    APP_TRY(decoded, decode_any(path));
    shared = std::make_shared<const Image>(std::move(*decoded));
  }
  if (key) {
    keep_decoded(slot, develop::DecodeCacheEntry{path, key->secs, key->nanos, shared, nullptr});
  }
  return shared;
}

std::expected<CachedScan, std::string> decode_cached_scan(develop::DecodeCacheSlot& slot, const std::string& path) {
  const std::optional<MtimeKey> key = mtime_of(path);
  if (key) {
    auto entry = slot.lock();
    if (*entry && components((*entry)->path.native()) == components(path) && (*entry)->mtime_secs == key->secs &&
        (*entry)->mtime_nanos == key->nanos) {
      return CachedScan{(*entry)->image, (*entry)->image ? nullptr : (*entry)->samples};
    }
  }
  if (family_of(file_extension(path)) != Family::tiff) {
    APP_TRY(image, decode_cached(slot, path));
    return CachedScan{std::move(*image), nullptr};
  }
  if (std::string refused = util::not_regular_file(path); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  auto samples = decode::decode_tiff_samples(path);
  if (!samples) {
    return std::unexpected(samples.error().to_string());
  }
  CachedScan out;
  // The test and the linearisation of `decode_any`, on the samples.
  if (needs_linearising(*samples)) {
    Image img = samples->to_image();
    samples->data.reset();
    linearise_srgb(img);
    out.image = std::make_shared<const Image>(std::move(img));
  } else {
    out.samples = std::make_shared<const decode::ScannerSamples>(std::move(*samples));
  }
  if (key) {
    keep_decoded(slot, develop::DecodeCacheEntry{path, key->secs, key->nanos, out.image, out.samples});
  }
  return out;
}

std::expected<ImportComputed, std::string> import_compute(const std::string& path, develop::DecodeCacheSlot* keep) {
  if (std::string refused = util::not_regular_file(path); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  // Keyed before the file is read, as `decode_cached` keys it.
  const std::optional<MtimeKey> key = keep != nullptr ? mtime_of(path) : std::nullopt;
  // A scanner TIFF is reduced straight from its samples, on every core: the
  // same small copy as the whole decode reduced, without the full-size image.
  std::optional<Image> small;
  const auto from_tiff = [&]() -> bool {
    auto samples = decode::decode_tiff_samples(path);
    if (samples) {
      small = geometry::convert::proxy(*samples, IMPORT_EDGE);
      if (key && !needs_linearising(*samples)) {
        keep_decoded(*keep, develop::DecodeCacheEntry{path, key->secs, key->nanos, nullptr,
                                                      std::make_shared<const decode::ScannerSamples>(std::move(*samples))});
      }
    }
    return samples.has_value();
  };
  const auto from = [&](decode::DecodeResult decoded) {
    if (decoded) {
      small = geometry::convert::proxy(*decoded, IMPORT_EDGE);
    }
  };
  switch (family_of(file_extension(path))) {
    case Family::display:
      from(decode::decode_ldr(path));
      break;
    case Family::tiff:
      from_tiff();
      break;
    case Family::other:
      if (!from_tiff()) {
        from(decode::decode_raw(path));
      }
      break;
  }

  ImportComputed out;
  if (small) {
    out.auto_crop = film_core::autocrop::detect_film_frame_crop(*small);
    auto png = encode::encode_png_rgb8(encode::to_rgb8(*small, true));
    if (!png) {
      return std::unexpected("png encode: " + png.error());
    }
    out.thumbnail = "data:image/png;base64," + util::base64::encode(*png);
  } else {
    out.thumbnail = PLACEHOLDER_THUMBNAIL;
  }
  out.metadata.file_size = file_size_of(path);
  const auto name = util::path_parts::file_name(path);
  out.file_name = name && util::utf8::valid(*name) ? std::string(*name) : std::string("image");
  APP_TRY(text, metadata_to_json(out.metadata));
  out.metadata_json = std::move(*text);
  return out;
}

std::expected<std::string, std::string> metadata_to_json(const develop::metadata::Metadata& metadata) {
  return record::to_text(metadata);
}

}  // namespace app_lib::develop
