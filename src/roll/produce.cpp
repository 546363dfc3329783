/*
 * Stores a scan or an imported file as a frame's original, develops it, and later repairs,
 * re-edits or replaces the result. New frames follow one path: claim a number, put the original in
 * place, then let develop_frame render it without overwriting anything. Recovery enters the same
 * path with the original already on disk, and a hidden note beside the sidecar tells it which
 * scans the decoder has refused. Edits start from the sidecar instead and replace the outputs. The
 * claim object must live until the develop has returned, since it is what keeps other producers
 * and recovery off the frame.
 */
#include "roll/produce.hpp"

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "encode/jpeg_read.hpp"
#include "film_core/decode.hpp"
#include "film_core/parallel.hpp"
#include "film_scanner/tiff_out.hpp"
#include "record/json.hpp"
#include "roll/develop.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "util/files.hpp"
#include "util/try.hpp"

namespace app_lib::roll {

namespace {

using film_scanner::types::ScanImage;

// Follows symbolic links, and every stat failure counts as absent, so a dangling link or an
// unsearchable folder gives false.
bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string exists_text(const fs::path& p) {
  return fmt::format("{} already exists; refusing to overwrite", util::path_text(p));
}

// For cleanup, where a file that is already gone is no error and the failure that led here is the
// one to report. It unlinks files only, not folders.
void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

// Changes A to Z only, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone; 32 is the distance between the two cases in ASCII.
std::string ascii_lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

/// The extension of the last component, lower-cased ASCII; empty for none
/// (no dot, only a leading dot, ".", "..", or not UTF-8).
std::string lower_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return {};
  }
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, so ".tif" has no extension, while "a.b.TIF" gives
  // "tif" from its last dot.
  if (dot == std::string::npos || dot == 0) {
    return {};
  }
  std::string ext = name.substr(dot + 1);
  if (util::path_text(fs::path(ext)) != ext) {
    return {};
  }
  return ascii_lower(std::move(ext));
}

bool accepted(std::string_view ext) {
  return std::ranges::find(SCAN_EXTENSIONS, ext) != std::end(SCAN_EXTENSIONS);
}

/// The extension an imported file is stored with: from its name, corrected by
/// the signature of its first bytes.
std::string import_extension(const fs::path& path) {
  const std::string own = lower_extension(path);
  // The answer when no signature matches: an accepted name is believed and any other becomes
  // "tif". A file that cannot be opened leaves n at 0 and ends up here too.
  std::string ext = accepted(own) ? own : "tif";
  std::array<unsigned char, 8> head{};
  std::size_t n = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    n = std::fread(head.data(), 1, head.size(), f);
    std::fclose(f);
  }
  const bool four = n >= 4;
  const bool tiff = four && ((head[0] == 0x49 && head[1] == 0x49 && head[2] == 0x2A && head[3] == 0x00) ||
                             (head[0] == 0x4D && head[1] == 0x4D && head[2] == 0x00 && head[3] == 0x2A));
  const bool jpeg = n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
  const bool png = four && head[0] == 0x89 && head[1] == 0x50 && head[2] == 0x4E && head[3] == 0x47;
  // The name's extension is kept when it agrees with the signature, so a DNG, which has a TIFF
  // header, stays "dng". When they disagree the bytes win: "photo.jpg" that starts with a TIFF
  // header is stored as "tif".
  if (tiff) {
    ext = own == "tif" || own == "tiff" || own == "dng" ? own : "tif";
  } else if (jpeg) {
    ext = own == "jpg" || own == "jpeg" ? own : "jpg";
  } else if (png) {
    ext = "png";
  }
  return ext;
}

constexpr std::string_view HEIC_UNREADABLE = "Couldn't read the iPhone photo (HEIC). Try exporting it as JPEG.";

/// Decodes the primary picture of a HEIC/HEIF file into a scan image (8-bit
/// samples for 8-bit pictures, else scaled to 16 bits).
std::expected<ScanImage, std::string> decode_heic(const fs::path& path) {
  // The context, handle and image each go into an owner with their libheif release function as
  // soon as they exist, so every early return frees what was made so far.
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), &heif_context_free);
  if (!ctx) {
    return std::unexpected(std::string(HEIC_UNREADABLE));
  }
  if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) {
    return std::unexpected(std::string(HEIC_UNREADABLE));
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
    return std::unexpected(std::string(HEIC_UNREADABLE));
  }
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle,
                                                                                 &heif_image_handle_release);
  const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
  const bool deep = bits > 8;
  heif_image* raw_img = nullptr;
  // Both layouts interleave red, green and blue, so one copy loop serves both: one byte a sample
  // for 8-bit pictures, two bytes with the low one first for deeper ones.
  const auto chroma = deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
  if (heif_decode_image(handle.get(), &raw_img, heif_colorspace_RGB, chroma, nullptr).code != heif_error_Ok) {
    return std::unexpected(std::string(HEIC_UNREADABLE));
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> img(raw_img, &heif_image_release);
  const int w = heif_image_get_width(img.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(img.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* data = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  if (data == nullptr || w <= 0 || h <= 0) {
    return std::unexpected(std::string(HEIC_UNREADABLE));
  }
  ScanImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.channels = 3;
  out.depth = deep ? 16 : 8;
  out.samples.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  // The scale maps the largest code of the picture's own range to 65535. For 10 bits it is 65535 /
  // 1023, about 64.06, so code 512 becomes 32800 and 1023 becomes 65535. The clamp keeps the shift
  // within 1 to 16 bits, so the divisor is never zero.
  const int plane_bits = deep ? heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved) : 8;
  const double scale = deep ? 65535.0 / static_cast<double>((1U << std::clamp(plane_bits, 1, 16)) - 1U) : 1.0;
  for (int y = 0; y < h; ++y) {
    // Rows in the decoded plane may be padded, so the source advances by the stride in bytes,
    // while the output is packed at w * 3 samples a row.
    const std::uint8_t* row = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::uint16_t* dst = out.samples.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 3;
    for (int i = 0; i < w * 3; ++i) {
      if (deep) {
        // Joined byte by byte, so the result does not depend on the machine's byte order. Adding
        // 0.5 rounds to nearest, and the minimum keeps the largest code from passing 65535.
        const unsigned v = row[2 * i] | (static_cast<unsigned>(row[2 * i + 1]) << 8);
        dst[i] = static_cast<std::uint16_t>(std::min(65535.0, v * scale + 0.5));
      } else {
        dst[i] = row[i];
      }
    }
  }
  return out;
}

/// Removes what this producer created of its frame after a failure: the
/// original scan it stored and the outputs that did not exist before.
void remove_created(const Roll& roll, std::uint32_t frame, const fs::path& stored,
                    const std::vector<fs::path>& before) {
  // The list in `before` is taken after the original was stored and may name it, so the stored
  // path is tested on its own. The unlink after the loop covers a listing that leaves it out; a
  // second unlink of the same file does no harm.
  for (const fs::path& p : frame_files(roll, frame)) {
    if (p == stored || std::ranges::find(before, p) == before.end()) {
      remove_quietly(p);
    }
  }
  remove_quietly(stored);
}

// A frame whose scan the decoder refuses would fail the same way at every
// listing: recovery keeps a note beside its sidecar and leaves the frame
// alone while the scan and this program stay as they were. The note is
// hidden, so that it never counts as a file of the frame.
fs::path refusal_note(const Roll& roll, std::uint32_t frame) {
  return roll.sidecar_dir() / fmt::format(".{}.failed.json", base_name(frame));
}

// What identifies the scan a note was written for: a scan replaced or
// written again has another size or modification time.
std::optional<nlohmann::json> scan_identity(const Roll& roll, const fs::path& scan) {
  // Without a stat result there is nothing to compare, so no note is written and none is matched.
  // The program version is part of the identity, which gives each new version a fresh try at a
  // refused scan.
  struct stat st{};
  if (::stat(scan.c_str(), &st) != 0) {
    return std::nullopt;
  }
  const auto mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return nlohmann::json{{"scan", rel(roll.root(), scan)},
                        {"size", static_cast<std::uint64_t>(st.st_size)},
                        {"mtime_ns", mtime_ns},
                        {"app_version", APP_VERSION}};
}

// The decoder's refusals of a file, which only another file or another
// version of the decoder can change. Running out of memory can pass (the
// codec libraries spell it "Out of memory" as well).
bool refusal_of_the_scan(std::string_view error) {
  // Errors with other prefixes, such as a failed write of an output, are not held against the
  // scan, and recovery tries the frame again. "tiff error: Out of memory" has a decoder prefix but
  // is excluded by the second test, which ignores case.
  const bool decoder = error.starts_with("unsupported color type: ") || error.starts_with("tiff error: ") ||
                       error.starts_with("raw decode error: ") || error.starts_with("image decode error: ");
  return decoder && ascii_lower(std::string(error)).find("out of memory") == std::string::npos;
}

// Each member of the current identity must be in the note with an equal value; the note's
// additional "error" member is ignored. A missing or damaged note gives false, so in doubt the
// develop is tried again.
bool refused_before(const Roll& roll, std::uint32_t frame, const fs::path& scan) {
  const auto note = read_json_file(refusal_note(roll, frame));
  const auto identity = scan_identity(roll, scan);
  if (!note || !note->is_object() || !identity) {
    return false;
  }
  return std::ranges::all_of(identity->items(), [&](const auto& kv) {
    const auto it = note->find(kv.key());
    return it != note->end() && *it == kv.value();
  });
}

// Best effort: if the note cannot be written, the only cost is that the next recovery tries the
// same scan again.
void note_refusal(const Roll& roll, std::uint32_t frame, const fs::path& scan, const std::string& error) {
  auto note = scan_identity(roll, scan);
  if (!note) {
    return;
  }
  (*note)["error"] = error;
  const std::string text = record::to_pretty(*note);
  (void)util::replace_file(refusal_note(roll, frame),
                           [&](const fs::path& temp) { return util::write_new(temp, std::string_view(text)); });
}

/// Whether decoding the stored scan would take it: a layout the scanner's
/// TIFF holds, within the decoder's limit on the samples.
bool decodable_in_memory(const ScanImage& image) {
  // Computed in 64 bits, because the product of two 32-bit sides can exceed 32 bits. The sample
  // count must match exactly, since decoded_in_memory indexes the samples without checking.
  const std::uint64_t n = std::uint64_t{image.width} * image.height;
  const bool layout = (image.channels == 1 || image.channels == 3) && (image.depth == 8 || image.depth == 16) &&
                      n > 0 && image.samples.size() == n * image.channels;
  // Grey counts as three channels because decoding spreads it over three. A grey 16-bit scan of
  // 10000 by 8000 is therefore weighed as 80,000,000 * 3 * 2 = 480,000,000 bytes.
  return layout && n * std::max<std::uint64_t>(image.channels, 3) * (image.depth / 8U) <=
                       film_core::decode::TIFF_MAX_DECODED_BYTES;
}

/// The image decoding the stored scan will give, made from the samples in
/// memory, which the scanner's TIFF keeps exactly (8-bit samples narrowed
/// as it narrows them): each code through the decoder's own table of
/// values, grey into three channels.
film_core::image::Image decoded_in_memory(const ScanImage& image) {
  // Setting the depth before asking for the values picks the table that belongs to it, which is
  // then indexed by the raw code.
  film_core::decode::ScannerSamples depth;
  depth.bits = image.depth;
  const float* value = depth.values();
  film_core::image::Image img;
  img.width = image.width;
  img.height = image.height;
  img.pixels = film_core::parallel::new_pixels(img.width * img.height);
  const std::uint16_t* in = image.samples.data();
  film_core::image::Rgb* out = img.pixels.data();
  const std::size_t channels = image.channels;
  const std::size_t w = img.width;
  const bool deep = image.depth == 16;
  // Each worker gets a range of rows [b, e) and writes only those pixels, so the workers need no
  // lock. With a width of 100, rows 2 to 4 cover pixels 200 to 399.
  film_core::parallel::for_rows(img.height, w, [=](std::size_t b, std::size_t e) {
    for (std::size_t i = b * w; i < e * w; ++i) {
      const std::uint16_t* s = in + i * channels;
      // An 8-bit sample sits in a 16-bit slot; the cast keeps its low byte, so the table index
      // stays within 0 to 255.
      const auto code = [=](std::size_t c) { return deep ? s[c] : static_cast<std::uint8_t>(s[c]); };
      out[i] = channels == 1 ? film_core::image::Rgb{value[code(0)], value[code(0)], value[code(0)]}
                             : film_core::image::Rgb{value[code(0)], value[code(1)], value[code(2)]};
    }
  });
  return img;
}

}  // namespace

bool is_heic(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "heic" || ext == "heif";
}

std::expected<FrameResult, std::string> develop_frame(const Roll& roll, std::uint32_t frame, const Source& source,
                                                      HeldScan* held) {
  // Checked before the costly render, so that a finished frame is refused at once. The original
  // scan is not on the list, because it has to be in place already, or on its way there through
  // `held`.
  for (const fs::path& p : {roll.photo_tiff(frame), roll.photo_jpeg(frame), roll.sidecar(frame)}) {
    if (path_exists(p)) {
      return std::unexpected(exists_text(p));
    }
  }
  return render_frame(roll, frame, source, roll.orientation(), utc_now(), std::nullopt, place_new(), nullptr, held);
}

std::expected<FrameResult, std::string> scan_frame(const Roll& roll, film_scanner::scanner::Device& device,
                                                   const film_scanner::types::DeviceInfo& info,
                                                   const film_scanner::types::ScanSettings& settings,
                                                   const film_scanner::types::CancelToken& cancel,
                                                   const std::function<void(float)>& progress) {
  // The settings go to the device before the clock starts, so the recorded seconds cover the scan
  // alone. The steady clock keeps a change of the system time from distorting them.
  if (auto applied = device.apply(settings); !applied) {
    return std::unexpected(applied.error().to_string());
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto image = device.scan(cancel, progress);
  if (!image) {
    return std::unexpected(image.error().to_string());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ScannerSource source{device.name(), info.vendor,     info.model,
                       settings.dpi,  settings.gray ? "Gray" : "Color", settings.depth,
                       secs > 0 ? static_cast<float>(secs) : 0.0F};
  return add_scanned_frame(roll, *image, source);
}

std::expected<FrameResult, std::string> add_scanned_frame(const Roll& roll, const ScanImage& image,
                                                          const ScannerSource& source) {
  // `busy` is not used after the next line but must stay in scope: it holds the claim on the
  // number until this function returns.
  APP_TRY(busy, claim_next_frame(roll));
  const std::uint32_t frame = busy->frame();
  const fs::path dest = roll.new_original(frame, "tif");
  const fs::path temp = roll.originals_dir() / fmt::format(".{}-scan.partial.tif", base_name(frame));
  // Writes the whole file under the temporary name and only then links it to its final one, so an
  // incomplete scan never appears as the frame's original. Both failure paths clear the temporary.
  const auto store = [&]() -> util::Done {
    if (auto written = film_scanner::tiff_out::write_to(image, temp); !written) {
      remove_quietly(temp);
      return std::unexpected(written.error().to_string());
    }
    if (auto placed = util::link_into_place(temp, dest); !placed) {
      if (path_exists(temp)) {
        remove_quietly(temp);
      }
      return std::unexpected(placed.error());
    }
    return {};
  };
  std::expected<FrameResult, std::string> result;
  if (decodable_in_memory(image)) {
    // The develop runs on the scan in memory while its file is written;
    // the store's own failure (or exception) is the answer, as when it came
    // first.
    std::shared_future<util::Done> stored = std::async(std::launch::async, store).share();
    // The develop can wait for the store through this callback, and the function reads the same
    // outcome again below. A plain future gives its result only once, hence the shared one.
    HeldScan held{decoded_in_memory(image), [&stored] { return stored.get(); }, dest};
    result = develop_frame(roll, frame, Source{source}, &held);
    // Needed even when the develop failed or never asked, since a store failure takes precedence
    // over its result. The store works on references to local variables; a shared future made by
    // std::async also waits in its destructor, so those outlive the thread even when an exception
    // leaves this block.
    APP_TRY_VOID(stored.get());
  } else {
    // Here the develop reads the scan from disk, so the file must be complete before it starts.
    APP_TRY_VOID(store());
    result = develop_frame(roll, frame, Source{source});
  }
  // Reached only with the scan safely stored. The frame stays unfinished, and the note stops
  // recovery from repeating a decode that would fail the same way.
  if (!result && refusal_of_the_scan(result.error())) {
    note_refusal(roll, frame, dest, result.error());
  }
  return result;
}

std::expected<FrameResult, std::string> import_scan(const Roll& roll, const fs::path& path) {
  APP_TRY(busy, claim_next_frame(roll));
  const std::uint32_t frame = busy->frame();
  fs::path dest;
  // A HEIC photo is turned into a TIFF, and any other file is copied under the extension its
  // contents call for. The cheap checks of source and target come before the decode.
  if (is_heic(path)) {
    dest = roll.new_original(frame, "tif");
    if (!regular_file(path)) {
      return std::unexpected(fmt::format("{}: file not found", util::path_text(path)));
    }
    if (path_exists(dest)) {
      return std::unexpected(exists_text(dest));
    }
    // One temporary per process and frame, so parallel imports never share one.
    const fs::path temp =
        roll.originals_dir() / fmt::format(".import-{}-{}.tif", static_cast<long>(::getpid()), base_name(frame));
    // A process that died may have left a temporary with the same process id and frame, so it is
    // cleared before the write.
    remove_quietly(temp);
    APP_TRY(decoded, decode_heic(path));
    if (auto written = film_scanner::tiff_out::write_to(*decoded, temp); !written) {
      // A file-system failure (a full disk) is reported as such, not as an
      // unreadable photo.
      remove_quietly(temp);
      return std::unexpected(written.error().to_string());
    }
    if (auto placed = util::link_into_place(temp, dest); !placed) {
      remove_quietly(temp);
      return std::unexpected(placed.error());
    }
  } else {
    dest = roll.new_original(frame, import_extension(path));
    APP_TRY_VOID(util::copy_new(path, dest));
  }
  std::error_code ec;
  // The sidecar records where the photo came from. If the absolute path cannot be worked out, the
  // path is recorded as it was given.
  fs::path absolute = fs::absolute(path, ec);
  const Source source{ImportedSource{util::path_text(ec ? path : absolute)}};
  const std::vector<fs::path> before = frame_files(roll, frame);
  auto result = develop_frame(roll, frame, source);
  // Unlike a failed scan, a failed import gives up its stored original too, so no unfinished frame
  // is left for recovery. The file the user chose is not touched.
  if (!result) {
    remove_created(roll, frame, dest, before);
    return std::unexpected(result.error());
  }
  return result;
}

std::vector<std::pair<std::uint32_t, std::string>> recover_frames(const Roll& roll) {
  std::vector<std::pair<std::uint32_t, std::string>> failed;
  auto frames = unfinished_frames(roll);
  // A listing that fails is answered like an empty one, with no frames recovered and no error.
  if (!frames) {
    return failed;
  }
  for (const std::uint32_t frame : *frames) {
    // A frame that cannot be claimed, for instance because its producer is still at work, is
    // skipped. The claim must come before the removals below, which would otherwise delete the
    // photos of a running develop.
    auto busy = claim_unfinished(roll, frame);
    if (!busy) {
      continue;
    }
    const fs::path scan = roll.original_scan(frame);
    // A frame skipped for its note is not added to the failures, so a refused scan is reported by
    // the run that meets the refusal and not by each later one.
    if (refused_before(roll, frame, scan)) {
      continue;
    }
    // An interrupted develop can leave one or both photos behind, and develop_frame refuses while
    // either exists.
    remove_quietly(roll.photo_tiff(frame));
    remove_quietly(roll.photo_jpeg(frame));
    auto result = develop_frame(roll, frame, Source{RecoveredSource{}});
    if (!result) {
      if (refusal_of_the_scan(result.error())) {
        note_refusal(roll, frame, scan, result.error());
      }
      failed.emplace_back(frame, result.error());
    } else {
      // The scan has now been developed, so a note from an earlier version of the program or an
      // earlier scan no longer applies.
      remove_quietly(refusal_note(roll, frame));
    }
  }
  return failed;
}

// Takes the source and creation time from the sidecar and renders again from there. The old edits
// and the roll's orientation are not merged in, so `edits` has to be the complete set: a field
// left at its default undoes that edit.
std::expected<FrameResult, std::string> edit_frame(const Roll& roll, std::uint32_t frame, const FrameEdits& edits) {
  const fs::path path = roll.sidecar(frame);
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(util::path_error(path, errno));
    }
    util::File f(fd);
    auto bytes = util::read_all(fd);
    if (!bytes) {
      return std::unexpected(util::path_error(path, bytes.error()));
    }
    text = std::move(*bytes);
  }
  auto value = record::read_text<nlohmann::json>(text);
  if (!value) {
    return std::unexpected(fmt::format("{}: {}", util::path_text(path), value.error()));
  }
  // Stands in for a missing "source", so that read_source alone decides whether its absence is
  // acceptable. Being static, it stays valid for the pointer.
  static const nlohmann::json null_value;
  const nlohmann::json* src = &null_value;
  if (value->is_object()) {
    if (const auto it = value->find("source"); it != value->end()) {
      src = &*it;
    }
  }
  auto source = read_source(*src);
  if (!source) {
    return std::unexpected(fmt::format("{}: unreadable source: {}", util::path_text(path), source.error()));
  }
  // The current time serves only when the sidecar has no "created" text; otherwise the stored text
  // is passed on unchanged.
  std::string created = utc_now();
  if (value->is_object()) {
    if (const auto it = value->find("created"); it != value->end() && it->is_string()) {
      created = it->get<std::string>();
    }
  }
  return render_frame(roll, frame, *source, edits.normalized(), created, utc_now(), place_replace());
}

std::expected<void, std::string> adopt_photos(const Roll& roll, std::uint32_t frame, const fs::path& jpeg,
                                              const fs::path& tiff, const std::string& library_id) {
  const fs::path path = roll.sidecar(frame);
  // Read first, because without a readable sidecar there would be nothing to carry the mark, and
  // the photos should not be exchanged then.
  auto sidecar = read_sidecar(roll, frame);
  if (!sidecar) {
    return std::unexpected(fmt::format("{}: unreadable", util::path_text(path)));
  }
  // Both photos are read through before the first rename, so that a refused
  // adopt leaves the frame's photos and the two sources as they were.
  for (const fs::path& p : {jpeg, tiff}) {
    if (std::string refused = util::not_regular_file(p.string()); !refused.empty()) {
      return std::unexpected(std::move(refused));
    }
  }
  // The decoded pixels are thrown away; decoding serves only to prove that the file is readable to
  // its end. The TIFF gets the same test next.
  if (auto read = encode::read_jpeg_rgb8(jpeg); !read) {
    return std::unexpected(fmt::format("{}: {}", util::path_text(jpeg), read.error()));
  }
  if (auto read = film_core::decode::decode_tiff_samples(tiff); !read) {
    return std::unexpected(fmt::format("{}: {}", util::path_text(tiff), read.error().to_string()));
  }
  // A rename replaces its target in one step and uses up the source file. It works only within one
  // file system, so both files must lie on the one that holds the roll's photos.
  for (const auto& [from, to] : {std::pair{jpeg, roll.photo_jpeg(frame)}, std::pair{tiff, roll.photo_tiff(frame)}}) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(util::path_error(to, errno));
    }
  }
  (void)util::sync_dir(roll.photos_dir());
  // A sidecar that is JSON but not an object has no members to keep.
  nlohmann::json value = sidecar->is_object() ? std::move(*sidecar) : nlohmann::json::object();
  // Replaces an earlier "advanced" entry as a whole, so adopting again leaves only the latest time
  // and library id.
  value["advanced"] = nlohmann::json{{"edited", utc_now()}, {"library_id", library_id}};
  const std::string text = record::to_pretty(value);
  // Written last, after both renames and the folder sync, so the sidecar does not announce adopted
  // photos that are not yet in place.
  return util::replace_file(path, [&](const fs::path& temp) { return util::write_new(temp, std::string_view(text)); });
}

}  // namespace app_lib::roll
