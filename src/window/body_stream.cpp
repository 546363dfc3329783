/*
 * Collects the stream in fixed-size pieces, then joins them in order into one buffer. Each read
 * fills its piece unless the stream ends or fails, so a short piece is the last one.
 */
#include "window/body_stream.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "window/request_limits.hpp"

namespace app_lib::window {

namespace {

/// One piece of a body: its own mapping, so that giving it back returns the
/// memory to the system at once, whatever the allocator keeps.
class Piece {
 public:
  // 4 MiB: a 10 MiB body takes pieces of 4, 4 and 2.
  static constexpr std::size_t SIZE = std::size_t{4} << 20;

  Piece() {
    // A failed mapping leaves null, so `valid` has to be asked before the piece is written to.
    void* p = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    m_data = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  // The source is emptied so that only one of the two unmaps the memory.
  Piece(Piece&& o) noexcept : m_data(o.m_data), m_used(o.m_used) { o.m_data = nullptr; }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  Piece& operator=(Piece&&) = delete;
  ~Piece() { release(); }

  // May be called twice: after the copy, then by the destructor.
  void release() {
    if (m_data != nullptr) {
      ::munmap(m_data, SIZE);
      m_data = nullptr;
    }
  }
  [[nodiscard]] bool valid() const { return m_data != nullptr; }
  [[nodiscard]] std::uint8_t* data() const { return m_data; }
  [[nodiscard]] std::size_t used() const { return m_used; }
  void set_used(std::size_t n) { m_used = n; }

 private:
  std::uint8_t* m_data = nullptr;
  std::size_t m_used = 0;
};

}  // namespace

std::optional<shell::Bytes> read_body_stream(GInputStream* in) {
  std::vector<Piece> pieces;
  std::uint64_t total = 0;
  for (;;) {
    // Tested before each new piece, so reading passes the limit by one piece at most.
    if (total > MAX_BODY_BYTES) {
      return std::nullopt;
    }
    Piece piece;
    if (!piece.valid()) {
      return std::nullopt;
    }
    gsize got = 0;
    GError* err = nullptr;
    const gboolean ok = g_input_stream_read_all(in, piece.data(), Piece::SIZE, &got, nullptr, &err);
    g_clear_error(&err);
    piece.set_used(got);
    total += got;
    if (got > 0) {
      pieces.push_back(std::move(piece));
    }
    // A body of exactly 8 MiB needs a third read, which gets nothing and whose piece is dropped.
    if (!ok || got < Piece::SIZE) {
      break;
    }
  }
  // The last piece leaves the loop before the test at its top, so the total is tested again.
  if (total > MAX_BODY_BYTES) {
    return std::nullopt;
  }
  shell::Bytes out;
  out.reserve(static_cast<std::size_t>(total));
  for (Piece& p : pieces) {
    out.insert(out.end(), p.data(), p.data() + p.used());
    p.release();
  }
  return out;
}

}  // namespace app_lib::window
