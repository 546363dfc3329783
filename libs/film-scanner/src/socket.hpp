#pragma once
// Thin POSIX socket layer under the SANE client and the helper: owned file
// descriptors, connects with a time-out, whole writes and a buffered reader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "film_scanner/net.hpp"
#include "film_scanner/types.hpp"
#include "film_scanner/wire.hpp"

namespace film_scanner::detail {

using types::IoError;

/// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }
  void reset();

 private:
  int m_fd = -1;
};

/// Connects a TCP socket to `addr`. With a time-out the connect gives up
/// with "connection timed out"; without one it blocks like a plain connect.
std::expected<Fd, IoError> connect_tcp(const net::SocketAddr& addr, std::optional<std::chrono::milliseconds> timeout);

std::expected<void, IoError> set_recv_timeout(int fd, std::chrono::milliseconds timeout);
std::expected<void, IoError> set_nodelay(int fd);
/// Writes every byte or fails; never raises SIGPIPE.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);
/// The address of the connected peer (IPv4).
std::expected<net::SocketAddr, IoError> peer_addr(int fd);
/// A port on 127.0.0.1 that was free a moment ago: bind port 0, read it back,
/// close.
std::expected<std::uint16_t, IoError> free_loopback_port();

/// Buffered reads from a socket. Small reads (words, strings) come from the
/// buffer; large ones go straight into the caller's memory. After the first
/// failed read (time-out, end of stream, socket error) the position in the
/// stream is unknown, and every later read fails with that same error.
///
/// With `quick_ack` every read first asks the system to acknowledge at once.
/// saned writes a reply in several small pieces with send coalescing on: it
/// holds back the second piece until the first is acknowledged, and a
/// delayed acknowledgement would stall every reply by tens of milliseconds.
class SocketReader final : public wire::Reader {
 public:
  explicit SocketReader(int fd, std::size_t capacity = 64 * 1024, bool quick_ack = false)
      : m_fd(fd), m_buf(capacity), m_quick_ack(quick_ack) {}
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out) override;
  /// The error that ended reading, if one did.
  [[nodiscard]] const std::optional<IoError>& failure() const { return m_failure; }

 private:
  std::expected<void, IoError> fill(std::span<std::uint8_t> out);
  std::expected<std::size_t, IoError> recv_some(std::uint8_t* dst, std::size_t n);
  int m_fd;
  std::vector<std::uint8_t> m_buf;
  std::size_t m_pos = 0;
  std::size_t m_end = 0;
  bool m_quick_ack = false;
  std::optional<IoError> m_failure;
};

}  // namespace film_scanner::detail
