#pragma once
/// Byte encoding of the SANE network protocol's primitive values: words,
/// fixed-point numbers, strings, pointers and arrays, all big-endian.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "film_core/try.hpp"
#include "film_scanner/types.hpp"

namespace film_scanner::wire {

using types::IoError;

/// A request or reply under construction.
using Buffer = std::vector<std::uint8_t>;

/// A byte source that fills a request exactly or fails: end of stream first
/// is `IoError::unexpected_eof()`.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader() = default;
  virtual std::expected<void, IoError> read_exact(std::span<std::uint8_t> out) = 0;
};

/// Reads from bytes held in memory.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::size_t remaining() const { return m_bytes.size() - m_pos; }

 private:
  std::span<const std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
};

/// Appends one big-endian word.
void put_word(Buffer& buf, std::int32_t w);
/// Appends a string: none is the word 0; a text of n bytes is n + 1, the
/// bytes and a 0 byte. Texts too long for a positive length word are refused
/// with an "invalid input" error.
std::expected<void, IoError> put_string(Buffer& buf, std::optional<std::string_view> text);

std::expected<std::int32_t, IoError> get_word(Reader& r);
/// Reads a string; the length word 0 is no string, 1 with a 0 byte is the
/// empty text.
std::expected<std::optional<std::string>, IoError> get_string(Reader& r);
/// Reads a pointer marker: true when a value follows, false for null.
std::expected<bool, IoError> get_pointer(Reader& r);
/// Reads an array length word, refusing one with the top bit set.
std::expected<std::size_t, IoError> get_array_length(Reader& r);

/// Reads `n` bytes into `out` (appended). Memory grows with the bytes that
/// actually arrive, so a length word from the peer never sizes an
/// allocation by itself.
std::expected<void, IoError> read_bytes(Reader& r, std::size_t n, std::vector<std::uint8_t>& out);

/// Reads a length word and that many elements with `element(reader)`, which
/// returns std::expected<T, IoError>.
template <class F>
auto get_array(Reader& r, F&& element)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, Reader&>::value_type>, IoError> {
  using T = typename std::invoke_result_t<F&, Reader&>::value_type;
  FILM_TRY(n, get_array_length(r));
  std::vector<T> out;
  // Grow as elements arrive rather than trusting the count.
  for (std::size_t i = 0; i < *n; ++i) {
    FILM_TRY(e, element(r));
    out.push_back(std::move(*e));
  }
  return out;
}

/// UTF-8 check with the decoder's message on failure ("invalid utf-8
/// sequence of {n} bytes from index {i}", "incomplete utf-8 byte sequence
/// from index {i}").
std::expected<void, std::string> check_utf8(std::string_view bytes);

}  // namespace film_scanner::wire
