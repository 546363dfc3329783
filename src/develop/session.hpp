#pragma once
/// The develop session: the one per-process object that holds what the
/// develop side knows while the application runs — every library image with
/// its thumbnail and metadata, the developed state of the images resident in
/// memory (at most 24 of them), the disk cache folder, and the single-purpose
/// caches other commands fill. Start-up registers it first among the managed
/// states and gives it its cache folder. Nothing in it is persisted.
///
/// Every member has a lock of its own, held only for map or slot access and
/// for copying values out (the working image by its shared reference);
/// decoding, image maths, file I/O and catalog calls run with no session
/// lock held. Lock order: `images` is never held while a dust map is
/// locked; `dust_probs` before `healed`; `images` before the kept
/// calibrations; the cache folder's lock is taken alone.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "film_core/decode.hpp"
#include "film_core/image.hpp"
#include "film_core/parallel.hpp"
#include "film_core/rect.hpp"
#include "geometry/arg_records.hpp"
#include "geometry/picture.hpp"
#include "record/fwd.hpp"
#include "develop/cache.hpp"
#include "develop/cache_writes.hpp"
#include "develop/image_sizes.hpp"
#include "develop/metadata.hpp"
#include "shell/state_field.hpp"
#include "util/shared_text.hpp"

namespace app_lib::develop {

using film_core::image::Image;
using Rgb = std::array<float, 3>;

/// Most developed images kept in memory after an eviction.
inline constexpr std::size_t MAX_RESIDENT = 24;

/// A value behind its own mutex. `lock()` gives access for as long as the
/// returned handle lives.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& m, T& v) : m_lock(m), m_value(&v) {}
    T* operator->() const noexcept { return m_value; }
    T& operator*() const noexcept { return *m_value; }

   private:
    std::unique_lock<std::mutex> m_lock;
    T* m_value;
  };

  [[nodiscard]] Locked lock() { return Locked(m_mutex, m_value); }

 private:
  std::mutex m_mutex;
  T m_value{};
};

/// The working image of a resident state, shared read-only: a command takes
/// the reference under the image-map lock and reads the pixels with no lock
/// held. A re-develop or a reload stores a new image in place of the
/// reference and never changes one already stored, so a reader in flight
/// keeps the picture it started with, and the last reader frees it.
using SharedImage = std::shared_ptr<const Image>;

/// What a develop measures on its working image with its film base.
struct Measurements {
  /// Confidence of the rebate base detector on the working image, 0..1.
  float base_confidence = 0.0F;
  /// Density range of the frame, 1..4.
  float d_max = 1.0F;
  /// Confidence of the positive verdict, 0..1.
  float positive_score = 0.0F;
  /// Channel balance, each 0.6..1.7.
  Rgb balance{1.0F, 1.0F, 1.0F};
  /// A slide or print rather than a negative.
  bool positive = false;
};

/// The resident developed state of one image.
struct Developed {
  /// Long edge at most 2560 pixels; carries the infrared plane of the
  /// source. Never null (an empty image until one is stored).
  SharedImage working = std::make_shared<const Image>();
  /// Long edge at most 256 pixels.
  Image analysis;
  /// Film base chosen at develop time, linear RGB.
  Rgb base{0.0F, 0.0F, 0.0F};
  /// Measured on `working` with `base`.
  Measurements measured;
};

/// A develop's measurements kept for the cache file holding its working
/// image and base, so that a reload from the same file takes them in place
/// of measuring again. Kept across evictions and library loads; one per
/// library image.
struct KeptCalibration {
  /// The cache file the values belong to; any other file measures again.
  cache::FileIdentity file;
  /// The base they were measured with, as the file holds it.
  Rgb base{0.0F, 0.0F, 0.0F};
  Measurements measured;
};

/// The reduced picture a thumbnail of one image is drawn from, with the
/// develop values it is inverted with. Kept while the developed state is
/// evicted, so that drafts of a roll longer than the resident limit draw
/// without reloading frames; never changed once stored.
struct ThumbSource {
  /// The working image it was reduced from; compared by identity only.
  std::weak_ptr<const Image> from;
  /// The geometry and long edge it was made for, as the thumbnail writes it.
  std::string key;
  /// Never null.
  std::shared_ptr<const Image> image = std::make_shared<const Image>();
  /// Size of the oriented, cropped picture before the reduction.
  std::size_t picture_w = 0;
  std::size_t picture_h = 0;
  Rgb base{0.0F, 0.0F, 0.0F};
  float d_max = 1.0F;
  Rgb balance{1.0F, 1.0F, 1.0F};
};

/// Most thumbnail sources kept for images whose developed state is not
/// resident (about 1 MB each at the 320-pixel edge).
inline constexpr std::size_t MAX_KEPT_THUMB_SOURCES = 64;

/// Sources larger than this long edge are not kept.
inline constexpr std::size_t MAX_KEPT_THUMB_EDGE = 2 * std::size_t{PREVIEW_EDGE};

/// True when `source` was made from `working`, this very image.
[[nodiscard]] bool made_from(const ThumbSource& source, const SharedImage& working) noexcept;

/// The key a thumbnail source is kept under: the geometry and the long edge
/// (320 pixels when `view` names none).
[[nodiscard]] std::string thumb_source_key(const geometry::ThumbView& view);

/// The reduced picture a thumbnail of `working` is drawn from: the oriented,
/// cropped picture and that picture brought down to the view's long edge.
/// `small` may borrow `picture`, and `picture` may borrow `working`, which
/// must outlive this; so neither is copied nor moved.
struct ThumbReduction {
  ThumbReduction(const Image& working, const geometry::ThumbView& view);
  ThumbReduction(const ThumbReduction&) = delete;
  ThumbReduction& operator=(const ThumbReduction&) = delete;

  geometry::MaybeOwned picture;
  geometry::MaybeOwned small;
};

/// The thumbnail source of `working` for `view` kept under `key`, the
/// reduction taken over (`small` moved out of it). None when its long edge
/// is above MAX_KEPT_THUMB_EDGE. The develop values are left at their
/// defaults.
[[nodiscard]] std::shared_ptr<ThumbSource> thumb_source_of(const SharedImage& working, ThumbReduction&& r,
                                                           std::string key);

/// One library image.
struct CachedImage {
  std::string path;
  std::string file_name;
  develop::metadata::Metadata metadata;
  /// Data URL: the import's PNG, the catalog's text, or a develop's preview;
  /// shared with the catalog load that brought it.
  util::SharedText thumbnail;
  /// Present while the developed state is resident.
  std::optional<Developed> developed;
  /// What the last thumbnail was drawn from: current while resident only if
  /// made from the resident working image; while not resident, made from
  /// the one last evicted. Null when none is kept.
  std::shared_ptr<const ThumbSource> thumb_source;
  /// Least-recently-used stamp; 0 for an image never touched in this process.
  std::uint64_t last_used = 0;
};

/// The detected film frame as fractions (0..1) of the image size.
struct AutoCropRect {
  float x = 0.0F;
  float y = 0.0F;
  float w = 1.0F;
  float h = 1.0F;
  friend bool operator==(const AutoCropRect&, const AutoCropRect&) = default;
};

/// The library record of one image as the page receives it. Written as one
/// compact object with the keys in member order.
struct ImageEntry {
  std::string id;
  std::string path;
  std::string file_name;
  std::string thumbnail;
  develop::metadata::Metadata metadata;
  bool developed = false;
  bool has_ir = false;
  bool offline = false;
  bool positive = false;
  bool thumb_stale = false;
  std::optional<AutoCropRect> auto_crop;
  friend bool operator==(const ImageEntry&, const ImageEntry&) = default;
};

APP_LIB_JSON_RECORD(AutoCropRect);
APP_LIB_JSON_RECORD(ImageEntry);

/// The compact JSON text of an entry.
[[nodiscard]] std::string to_json_text(const ImageEntry& entry);

/// The entry of a stored image: "developed" and "has_ir" from its resident
/// state, "positive" from that state's verdict, its own thumbnail; "offline",
/// "thumb_stale" false and no automatic crop.
[[nodiscard]] ImageEntry entry_of(const std::string& id, const CachedImage& image);

/// The last decoded source file, keyed by path and modification time.
struct DecodeCacheEntry {
  std::filesystem::path path;
  /// Modification time: whole seconds since the Unix epoch, and nanoseconds.
  std::int64_t mtime_secs = 0;
  std::uint32_t mtime_nanos = 0;
  /// Shared by every caller; never modified.
  std::shared_ptr<const Image> image;
  /// Left by the develop instead of `image`: the scan's samples as stored,
  /// half the size of the image they decode to. The first `decode_cached`
  /// of the file turns them into `image` and drops them.
  std::shared_ptr<const film_core::decode::ScannerSamples> samples;
};

using DecodeCacheSlot = Guarded<std::optional<DecodeCacheEntry>>;

/// Buffers of pixels the full-resolution pass keeps between its runs: its
/// bands' scratch rows and the rows held back for healing.
using PassBuffers = film_core::parallel::BufferPool<film_core::image::Rgb>;
inline constexpr std::size_t PASS_BUFFER_BYTES = std::size_t{256} << 20;
inline constexpr std::size_t PASS_BUFFER_COUNT = 32;

/// The single high-resolution zoom source.
struct ZoomSource {
  std::string id;
  Image image;
};

/// Packed pixels prepared for the page to fetch.
struct PreparedExport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

/// The last upscaled image waiting to be saved.
struct PendingUpscale {
  Image image;
  develop::metadata::Metadata metadata;
};

/// Dust-detector output for one image: the size of the image it was made for
/// and width x height probabilities 0..1, row-major.
struct DustProbs {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> probs;
  /// The source (working image or zoom source, and its size) and geometry
  /// of the baked image the map was made for.
  std::string source;
};

/// An automatically healed image and the key of the settings that made it.
struct HealedImage {
  std::string key;
  Image image;
  /// The source and geometry it was baked from, as in `DustProbs`.
  std::string source;
};

using ImageMap = std::unordered_map<std::string, CachedImage>;

/// True when `id` is one plain file-name component: not empty, not "." or
/// "..", without "/" or NUL. Only such ids name cache files; every other id
/// is answered as unknown.
[[nodiscard]] bool valid_image_id(std::string_view id) noexcept;

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  /// Lets the cache files of answered develops land first, so that a session
  /// made after this one (a restart within the process) finds them.
  ~Session() { cache_writes->settle_all(); }

  Guarded<ImageMap> images;
  Guarded<std::optional<ZoomSource>> zoom_src;
  Guarded<std::unordered_map<std::string, PreparedExport>> exports;
  Guarded<std::optional<PendingUpscale>> pending_upscale;
  /// Shared so that a decode in flight can outlive a session swap.
  std::shared_ptr<DecodeCacheSlot> decode_cache = std::make_shared<DecodeCacheSlot>();
  Guarded<std::unordered_map<std::string, DustProbs>> dust_probs;
  Guarded<std::unordered_map<std::string, HealedImage>> healed;
  /// The cache files of develops that have already answered.
  std::shared_ptr<CacheWrites> cache_writes = std::make_shared<CacheWrites>();
  /// The large work buffers of the full-resolution pass, kept from one
  /// export to the next (one export's worth at most), freed with the session.
  std::shared_ptr<PassBuffers> pass_buffers = std::make_shared<PassBuffers>(PASS_BUFFER_BYTES, PASS_BUFFER_COUNT);

  /// Stores the folder of the developed-image disk cache (set once by the
  /// setup hook, before any command runs).
  void set_cache_dir(std::filesystem::path dir) {
    std::lock_guard lock(m_cache_dir_mutex);
    m_cache_dir = std::move(dir);
  }

  /// The cache folder; empty until start-up has set it.
  [[nodiscard]] std::filesystem::path cache_dir() const {
    std::lock_guard lock(m_cache_dir_mutex);
    return m_cache_dir;
  }

  /// The cache file of `id`: the cache folder joined with "<id>.qxcache" (the
  /// bare file name while no folder is set). Not checked for existence.
  /// None for an id that is not a single file-name component, so that no id
  /// can name a file outside the folder.
  [[nodiscard]] std::optional<std::filesystem::path> cache_path(std::string_view id) const;

  /// Stores `image` under `id`, replacing any entry the id had (its resident
  /// state and kept calibration included), and returns the entry built from
  /// `image`.
  ImageEntry insert_with_id(const std::string& id, CachedImage image);

  /// Keeps `c` as the calibration of `id`'s cache file, replacing any kept
  /// before; nothing when `id` is not a library image.
  void keep_calibration(const std::string& id, const KeptCalibration& c);
  /// The calibration kept for `id`, if any; its file is not checked here.
  [[nodiscard]] std::optional<KeptCalibration> kept_calibration(const std::string& id);
  /// Forgets the calibration of `id`.
  void forget_calibration(const std::string& id);
  /// Forgets the calibration of every id that is no library image (after the
  /// image table was replaced), or of every id when `all`.
  void forget_calibrations(bool all = false);

  /// Stamps `image` as the most recently used. Call with `images` locked.
  void touch(CachedImage& image) noexcept { image.last_used = m_lru_clock.fetch_add(1) + 1; }

  /// Keeps at most 24 images resident once 25 or more are: drops the
  /// developed state of the least recently used ones, never that of
  /// `current`, and their dust maps. An evicted image keeps its thumbnail
  /// source when it was made from the evicted working image (with the
  /// develop values it had then); one with none current is given the source
  /// an untouched thumbnail (whole picture, 320 pixels) is drawn from, made
  /// after the lock is released and stored only if the image is still not
  /// resident and has none. At most 64 sources are kept across the library,
  /// the most recently used. Returns the evicted ids, oldest first.
  std::vector<std::string> evict_lru(std::string_view current);

 private:
  mutable std::mutex m_cache_dir_mutex;
  std::filesystem::path m_cache_dir;
  // Taken after `images` when both are held.
  Guarded<std::unordered_map<std::string, KeptCalibration>> m_calibrations;
  std::atomic<std::uint64_t> m_lru_clock{0};
};

}  // namespace app_lib::develop

template <>
struct app_lib::shell::StateField<app_lib::develop::Session> {
  static constexpr std::string_view name = "session";
};
