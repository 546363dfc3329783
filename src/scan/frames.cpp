/*
 * Builds the JSON text that describes a roll's frames and manages the folders of unsaved rolls. A
 * freshly developed frame and an existing photo end in the same JSON builder; they differ in where
 * size and preview come from, the develop result or a decode of the JPEG. That decode feeds a
 * two-pass area resampler whose output is encoded again as the preview. Listing a roll runs
 * recovery first, then builds one object per photo and turns a failed decode into a marked entry.
 * Failures travel as error strings in `std::expected`.
 */
#include "scan/frames.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "encode/encode.hpp"
#include "encode/jpeg_read.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "record/writer.hpp"
#include "util/os_error.hpp"
#include "roll/files.hpp"
#include "roll/produce.hpp"
#include "roll/records.hpp"
#include "scan/event_log.hpp"
#include "scan/folders.hpp"
#include "scan/text.hpp"
#include "util/try.hpp"

namespace app_lib::scan {

namespace fs = std::filesystem;

namespace {


// Area averaging along one axis: each output sample is the mean of the
// input over its footprint, partial pixels weighted by their coverage.
struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};
// Both sizes must be at least 1, since `out` divides and `in - 1` would wrap at zero. Reducing 5
// to 2 gives a scale of 2.5: output 0 covers 0 to 2.5 with weights 0.4, 0.4, 0.2, and output 1
// starts at input 2 with 0.2, 0.4, 0.4. When enlarging, a footprint inside a single pixel gets one
// weight of 1, so pixels are repeated and not blended.
std::vector<Tap> area_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Tap> taps(out);
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double lo = o * scale;
    const double hi = std::min<double>(in, (o + 1) * scale);
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    // Rounding in `lo` must not carry the index past the last input sample, because `resample`
    // reads from `first` without a bounds check.
    first = std::min(first, in - 1);
    Tap& t = taps[o];
    t.first = first;
    double total = 0.0;
    for (std::uint32_t i = first; i < in && i < hi; ++i) {
      const double w = std::min<double>(i + 1, hi) - std::max<double>(i, lo);
      t.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // A footprint that rounding has emptied falls back to the single pixel at `first`, which also
    // keeps the division below away from zero.
    if (t.weights.empty() || total <= 0.0) {
      t.weights.assign(1, 1.0F);
      total = 1.0;
    }
    // Weights sum to 1 after this, so a flat colour keeps its brightness whatever the scale.
    for (float& w : t.weights) {
      w = static_cast<float>(w / total);
    }
  }
  return taps;
}

// Filtering each axis on its own costs the sum of the two footprints per pixel, not their product.
// The intermediate image has the new width but still the old height, and stays in floats so that
// rounding happens once, at the end.
encode::Rgb8 resample(const encode::Rgb8& src, std::uint32_t w, std::uint32_t h) {
  const auto xs = area_taps(src.width, w);
  const auto ys = area_taps(src.height, h);
  // Horizontal pass into floats, then vertical.
  std::vector<float> mid(std::size_t{w} * src.height * 3);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.data.data() + std::size_t{y} * src.width * 3;
    float* out = mid.data() + std::size_t{y} * w * 3;
    for (std::uint32_t x = 0; x < w; ++x) {
      float acc[3] = {0, 0, 0};
      const Tap& t = xs[x];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = row + (std::size_t{t.first} + k) * 3;
        for (int c = 0; c < 3; ++c) {
          acc[c] += t.weights[k] * p[c];
        }
      }
      for (int c = 0; c < 3; ++c) {
        out[std::size_t{x} * 3 + c] = acc[c];
      }
    }
  }
  encode::Rgb8 dst{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const Tap& t = ys[y];
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          // A step of k moves down one whole row of `w` pixels here, while in the horizontal pass
          // it moved one pixel to the right.
          acc += t.weights[k] * mid[((std::size_t{t.first} + k) * w + x) * 3 + c];
        }
        // The clamp has to come before the cast, because narrowing a value such as 256 to 8 bits
        // would wrap to 0.
        dst.data[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
      }
    }
  }
  return dst;
}

// The keys every ScanResult shares after the preview, read from the sidecar.
void write_sidecar_facts(record::Writer& w, const roll::Roll& roll, std::uint32_t frame, const roll::FrameEdits& edits) {
  w.key("edits");
  record::write_value(w, edits);
  w.key("auto_crop");
  // A frame without an automatic crop gets null, so the key is present either way.
  if (auto crop = roll::frame_auto_crop(roll, frame)) {
    w.begin_array();
    for (const float v : *crop) {
      w.f32(v);
    }
    w.end_array();
  } else {
    w.null();
  }
  w.key("advanced");
  w.boolean(roll::frame_is_advanced(roll, frame));
  w.key("bw");
  w.boolean(roll::frame_is_bw(roll, frame));
  w.key("dust_spots");
  w.unsigned_integer(roll::frame_dust_spots(roll, frame));
}

// `unreadable` marks a frame whose photo cannot be read: its preview is
// empty, its size 0 x 0, and the key "unreadable" after the others holds why.
ScanResultJson result_json(const roll::Roll& roll, std::uint32_t frame, const fs::path& original, const fs::path& jpeg,
                           const fs::path& tiff, std::uint32_t width, std::uint32_t height,
                           const std::vector<std::uint8_t>& preview, const roll::FrameEdits& edits,
                           const std::string* unreadable = nullptr) {
  record::Writer w(false);
  w.begin_object();
  w.key("frame");
  w.unsigned_integer(frame);
  w.key("roll");
  w.string(path_text(roll.root()));
  w.key("original_scan");
  w.string(path_text(original));
  w.key("photo_jpeg");
  w.string(path_text(jpeg));
  w.key("photo_tiff");
  w.string(path_text(tiff));
  w.key("width");
  w.unsigned_integer(width);
  w.key("height");
  w.unsigned_integer(height);
  w.key("preview");
  w.string(unreadable != nullptr ? std::string() : encode::jpeg_data_url(preview));
  write_sidecar_facts(w, roll, frame, edits);
  if (unreadable != nullptr) {
    w.key("unreadable");
    w.string(*unreadable);
  }
  w.end_object();
  return w.take();
}

// `stat` follows links, so a link whose target is gone counts as nothing, and so does a path that
// cannot be examined. Files and folders both count as something.
bool anything_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<Preview, std::string> jpeg_preview(const fs::path& jpeg) {
  auto raster = encode::read_jpeg_rgb8(jpeg);
  if (!raster) {
    return std::unexpected(fmt::format("{}: {}", path_text(jpeg), raster.error()));
  }
  // A zero side would divide by zero in the factor below and break the precondition of
  // `area_taps`.
  if (raster->width == 0 || raster->height == 0) {
    return std::unexpected(fmt::format("{}: empty image", path_text(jpeg)));
  }
  // The smaller ratio makes both sides fit. With an edge of 2048, a 6000 x 4000 photo gets
  // 2048/6000 and becomes 2048 x 1365; a 1024 x 512 photo gets a factor of 2 and becomes 2048 x
  // 1024.
  const double factor = std::min(static_cast<double>(roll::FRAME_PREVIEW_EDGE) / raster->width,
                                 static_cast<double>(roll::FRAME_PREVIEW_EDGE) / raster->height);
  // A very narrow photo can round to zero on its short side: 10000 x 1 would give a height of 0.2.
  // The minimum of 1 keeps `area_taps` from dividing by zero.
  const auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(raster->width * factor)));
  const auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(raster->height * factor)));
  const encode::Rgb8 small = (w == raster->width && h == raster->height) ? *raster : resample(*raster, w, h);
  APP_TRY(bytes, encode::encode_rgb8_jpeg(small, roll::FRAME_PREVIEW_QUALITY, encode::JpegKind::Preview));
  return Preview{std::move(*bytes), raster->width, raster->height};
}

ScanResultJson scan_result(const roll::Roll& roll, const roll::FrameResult& frame, const roll::FrameEdits& edits) {
  return result_json(roll, frame.frame, frame.original_scan, frame.photo_jpeg, frame.photo_tiff, frame.width,
                     frame.height, frame.preview_jpeg, edits);
}

// The JPEG is decoded before anything else is gathered, so an unreadable photo yields an error and
// no partial object. `roll_photos` relies on that to build its marked entry instead.
std::expected<ScanResultJson, std::string> photo_result(const roll::Roll& roll, std::uint32_t frame) {
  const fs::path jpeg = roll.photo_jpeg(frame);
  APP_TRY(preview, jpeg_preview(jpeg));
  return result_json(roll, frame, roll.original_scan(frame), jpeg, roll.photo_tiff(frame), preview->width,
                     preview->height, preview->jpeg, roll::frame_edits(roll, frame));
}

std::expected<std::string, std::string> working_roll_start() {
  APP_TRY(unsaved, unsaved_dir());
  std::string name = roll::utc_now();
  std::ranges::replace(name, ':', '-');
  fs::path candidate = *unsaved / name;
  // Taken names have to be skipped here, since `open_or_create` also accepts an existing folder
  // and new scans would then join an older roll. The first clash gives the suffix " 2", the next "
  // 3".
  for (std::uint32_t n = 2; anything_at(candidate); ++n) {
    candidate = *unsaved / fmt::format("{} {}", name, n);
  }
  if (auto opened = roll::Roll::open_or_create(candidate); !opened) {
    return std::unexpected(fmt::format("Couldn't make a folder for the scans: {}", opened.error()));
  }
  return path_text(candidate);
}

std::expected<std::string, std::string> unsaved_rolls() {
  APP_TRY(unsaved, unsaved_dir());
  std::vector<std::pair<std::string, std::size_t>> rolls;
  std::error_code ec;
  fs::directory_iterator it(*unsaved, ec);
  // The `error_code` forms keep directory errors from throwing. An error ends the loop, and the
  // rolls gathered so far are still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    struct stat st {};
    // A link to a folder passes this test because `stat` looks at the target; plain files are
    // skipped.
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    auto roll = roll::Roll::open_or_create(entry);
    if (!roll) {
      continue;
    }
    auto frames = roll::roll_frames(*roll);
    if (!frames || frames->empty()) {
      continue;
    }
    rolls.emplace_back(path_text(entry), frames->size());
  }
  // All paths share the same parent, so the folder name decides the order. Names made from the UTC
  // time sort as text in time order, and descending order puts the newest first.
  std::ranges::stable_sort(rolls, [](const auto& a, const auto& b) { return a.first > b.first; });
  record::Writer w(false);
  w.begin_array();
  for (const auto& [roll, photos] : rolls) {
    w.begin_object();
    w.key("roll");
    w.string(roll);
    w.key("photos");
    w.unsigned_integer(photos);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::expected<std::string, std::string> roll_photos(shell::AppHandle& app, std::string_view roll_arg) {
  APP_TRY(folder, folder_arg(roll_arg));
  APP_TRY(roll, roll::Roll::open_or_create(*folder));
  // Recovery has to run before the frames are listed so that the list reflects its outcome. A
  // frame that fails is logged and does not stop the others.
  for (const auto& [frame, error] : roll::recover_frames(*roll)) {
    record(app, fmt::format("recover: frame {} of {} FAILED — {}", frame, path_text(roll->root()), error));
  }
  APP_TRY(frames, roll::roll_frames(*roll));
  std::string out = "[";
  bool first = true;
  for (const std::uint32_t frame : *frames) {
    // A frame with no photo file is left out altogether, which differs from a photo that exists
    // but cannot be decoded.
    if (!anything_at(roll->photo_jpeg(frame))) {
      continue;
    }
    auto result = photo_result(*roll, frame);
    if (!result) {
      // One damaged photo must not hide the others: the frame is listed,
      // marked, with its scan and sidecar as they are.
      const std::string why = std::move(result.error());
      record(app, fmt::format("photos: frame {} of {} UNREADABLE — {}", frame, path_text(roll->root()), why));
      // Assigning the marked JSON replaces the error with a value, so `*result` below is valid on
      // both paths. `why` was moved out beforehand because this assignment destroys the old error.
      result = result_json(*roll, frame, roll->original_scan(frame), roll->photo_jpeg(frame),
                           roll->photo_tiff(frame), 0, 0, {}, roll::frame_edits(*roll, frame), &why);
    }
    if (!first) {
      out += ',';
    }
    // Cleared only once an entry is about to be written, so skipped frames leave no stray comma:
    // if frame 1 has no photo, the list still opens directly with frame 2.
    first = false;
    out += *result;
  }
  out += ']';
  return out;
}

}  // namespace app_lib::scan
