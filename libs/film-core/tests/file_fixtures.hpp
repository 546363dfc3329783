#pragma once
// Picture files written at test time with the real codec libraries, into a
// temporary folder that is removed when the test ends.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

/// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::filesystem::path file(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

/// What write_tiff writes. Samples are given interleaved, one value per
/// sample (the low `bits` bits are used); planar files are split here.
struct TiffSpec {
  std::uint32_t width = 4;
  std::uint32_t height = 3;
  std::uint16_t samples = 3;
  std::uint16_t bits = 16;
  std::uint16_t photometric = 2;     // RGB
  std::uint16_t sample_format = 1;   // unsigned
  std::uint16_t planar = 1;          // contiguous
  std::uint16_t compression = 1;     // none
  std::uint16_t predictor = 1;       // none
  std::uint32_t rows_per_strip = 2;
  std::uint32_t tile = 0;            // tile width and height, 0 = strips
  bool bigtiff = false;
  bool big_endian = false;
  std::string description;           // an ImageDescription tag when not empty
  std::vector<std::uint64_t> values; // width * height * samples, empty = pattern()
  bool zeros = false;                // with no values: all 0 but the first sample (full scale)
};

/// A value pattern for a spec: pixel 0 at full scale, pixel 1 at 0, the
/// others varied per sample.
std::vector<std::uint64_t> pattern(const TiffSpec& spec);

/// Writes one image directory per entry of `dirs`, in order, into one file.
void write_tiff(const std::filesystem::path& path, const std::vector<TiffSpec>& dirs);

/// A hand-built little-endian classic TIFF: a 3 x 16-bit RGB header with the
/// directory right after the header, one strip (or, with a tile width, one
/// tile of the given size) whose byte count is `declared_bytes`, followed by
/// `present_bytes` bytes of data.
void write_raw_rgb16_tiff(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                          std::uint64_t declared_bytes, std::uint64_t present_bytes, std::uint16_t compression = 1,
                          std::uint32_t tile_width = 0, std::uint32_t tile_length = 0);

/// An 8-bit JPEG (1 or 3 components) of the given samples, optionally with
/// an EXIF orientation tag.
void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int components,
                const std::vector<std::uint8_t>& samples, int exif_orientation = 0);

/// A PNG written with the classic libpng API. `color_type` is a
/// PNG_COLOR_TYPE_* value; samples are interleaved, one value per sample
/// (16-bit values for depth 16); palette images take indices and `palette`.
void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int color_type,
               int depth, const std::vector<std::uint16_t>& samples,
               const std::vector<std::uint8_t>& palette = {});

/// Raw bytes.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace fixtures
