#pragma once
// Deflate-compressed and uncompressed strips and tiles read on several
// threads at once.
//
// This path only ever gives the same samples the reader would give: it takes
// a piece only when its stored bytes are all in the file and inflate (or
// copy) to exactly the piece's size. Anything else (another codec, an odd
// layout, a damaged stream) is left to the reader, which then reports its
// own error.

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace film_core::decode::detail {

/// How the pieces of one image are read and finished after inflating.
struct InflatePlan {
  int fd = -1;
  std::uint64_t file_size = 0;
  std::uint16_t bits = 8;     // 8 or 16
  std::uint16_t samples = 1;  // per pixel
  bool swap = false;          // 16-bit samples stored in the other byte order
  bool differencing = false;  // horizontal differencing per row (predictor 2)
  bool stored = false;        // uncompressed: the pieces are the samples
};

/// The plan for an open image whose pieces this path can take, or none:
/// compression other than deflate or none, a predictor other than none or
/// horizontal differencing, a reversed fill order, samples of other sizes.
[[nodiscard]] std::optional<InflatePlan> inflate_plan(TIFF* tif, int fd, std::uint16_t bits, std::uint16_t samples);

/// Working buffers of one task: compressed bytes and inflated samples.
struct Scratch {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> out;
};

/// Scratch buffers shared by the tasks of one image, so that each thread
/// reuses its buffers and all of them are freed when the image is done.
class ScratchPool {
 public:
  [[nodiscard]] std::unique_ptr<Scratch> take();
  void give(std::unique_ptr<Scratch> s);

 private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Scratch>> m_free;
};

/// Reads `raw` bytes at `offset` (into `raw_buf`), inflates them into
/// exactly `out_bytes` bytes at `out` and undoes byte order and differencing
/// per row of `row_bytes`; `out` is aligned for 16-bit samples. Safe to call
/// from several threads at once (one decompressor per thread). False on any
/// failure; `out` then holds garbage.
/// An uncompressed piece is read straight into `out` instead (`raw_buf`
/// unused), taken only when all `raw` bytes it claims are in the file and
/// they cover `out_bytes`, since the reader reads the first `out_bytes`.
[[nodiscard]] bool inflate_piece(const InflatePlan& plan, std::uint64_t offset, std::uint64_t raw,
                                 std::vector<std::uint8_t>& raw_buf, std::uint8_t* out, std::uint64_t out_bytes,
                                 std::uint64_t row_bytes);

}  // namespace film_core::decode::detail
