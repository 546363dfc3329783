/*
 * Wraps the POSIX socket calls so that system failures come back as IoError values instead of
 * exceptions, with errno read straight after the failing call. A descriptor opened here sits in an
 * Fd from the start, so each early return closes it. The set-up and write functions borrow a plain
 * int and never close it, and so does SocketReader, so the owner must outlive them. Reads and
 * writes expect a blocking socket: they retry after a signal, but treat every other error as
 * final.
 */
#include "socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "film_core/try.hpp"

namespace film_scanner::detail {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, a self-move would close the descriptor and lose it.
  if (this != &o) {
    reset();
    m_fd = o.m_fd;
    o.m_fd = -1;
  }
  return *this;
}

void Fd::reset() {
  if (m_fd >= 0) {
    ::close(m_fd);
    // Marks the slot empty, so that a later reset or the destructor cannot close a number the
    // system has since given to another file.
    m_fd = -1;
  }
}

namespace {

sockaddr_in to_sockaddr(const net::SocketAddr& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Network order puts the high byte first: port 8080 (0x1F90) is stored as 1F 90. The address
  // bytes need no swap, as they are copied in the order they are held.
  sa.sin_port = htons(addr.port);
  std::memcpy(&sa.sin_addr.s_addr, addr.ip.data(), 4);
  return sa;
}

}  // namespace

std::expected<Fd, IoError> connect_tcp(const net::SocketAddr& addr,
                                       std::optional<std::chrono::milliseconds> timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return std::unexpected(IoError::from_errno(errno));
  }
  const sockaddr_in sa = to_sockaddr(addr);
  if (!timeout) {
    int rc = 0;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    return fd;
  }
  // The original flags are kept so that the socket can be made blocking again once connected.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      return std::unexpected(IoError::from_errno(errno));
    }
    // The deadline is fixed once, so signals cannot stretch the wait: with 500 ms allowed and a
    // signal after 200 ms, the next poll gets at most 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A remainder under 1 ms truncates to zero and counts as timed out. A negative value must
      // not reach poll, which would then wait without limit.
      if (left.count() <= 0) {
        return std::unexpected(IoError{types::IoKind::TimedOut, "connection timed out", 0});
      }
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(IoError::from_errno(errno));
      }
      if (rc == 0) {
        return std::unexpected(IoError{types::IoKind::TimedOut, "connection timed out", 0});
      }
      // A socket also becomes ready when the connect fails. The outcome is in SO_ERROR, not in
      // errno.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return std::unexpected(IoError::from_errno(errno));
      }
      if (err != 0) {
        return std::unexpected(IoError::from_errno(err));
      }
      break;
    }
  }
  if (::fcntl(fd.get(), F_SETFL, flags) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return fd;
}

std::expected<void, IoError> set_recv_timeout(int fd, std::chrono::milliseconds timeout) {
  // Splits the time because tv_usec must stay below one million: 1500 ms becomes 1 s and 500,000
  // µs. A zero time-out means that reads wait without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> set_nodelay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// send may take only part of the data, so the loop resumes after the bytes accepted. Empty input
// succeeds without a call; after an error, part of the data may already be sent.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<net::SocketAddr, IoError> peer_addr(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // Checked before the fields are read, since another family lays out its address differently.
  if (sa.sin_family != AF_INET) {
    return std::unexpected(IoError{types::IoKind::InvalidInput, "peer is not an IPv4 address", 0});
  }
  net::SocketAddr out;
  std::memcpy(out.ip.data(), &sa.sin_addr.s_addr, 4);
  out.port = ntohs(sa.sin_port);
  return out;
}

std::expected<std::uint16_t, IoError> free_loopback_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return std::unexpected(IoError::from_errno(errno));
  }
  const sockaddr_in sa = to_sockaddr(net::SocketAddr::loopback(0));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 1) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &len) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // Returning closes the socket, so nothing reserves the port: another process can bind it before
  // the caller does.
  return ntohs(got.sin_port);
}

// Returns after one successful recv, possibly with fewer than n bytes. Zero means end of stream,
// which fill turns into an error.
std::expected<std::size_t, IoError> SocketReader::recv_some(std::uint8_t* dst, std::size_t n) {
  if (m_quick_ack) {
    // The system leaves quick-acknowledgement mode on its own: ask each time.
    const int one = 1;
    (void)::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  for (;;) {
    const ssize_t got = ::recv(m_fd, dst, n, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    return static_cast<std::size_t>(got);
  }
}

std::expected<void, IoError> SocketReader::read_exact(std::span<std::uint8_t> out) {
  if (m_failure) {
    return std::unexpected(*m_failure);
  }
  auto ok = fill(out);
  if (!ok) {
    // fill may have consumed bytes before failing, so a retry would start in the middle of a
    // value.
    m_failure = ok.error();
  }
  return ok;
}

std::expected<void, IoError> SocketReader::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  const std::size_t buffered = m_end - m_pos;
  if (buffered > 0) {
    const std::size_t take = std::min(buffered, out.size());
    std::memcpy(out.data(), m_buf.data() + m_pos, take);
    m_pos += take;
    done = take;
  }
  while (done < out.size()) {
    const std::size_t want = out.size() - done;
    // The buffer is empty whenever the loop runs, so bypassing it keeps the bytes in order. With
    // 65,536 bytes of capacity, a 70,000-byte read goes direct; if 10,000 arrive, the remaining
    // 60,000 go through the buffer.
    if (want >= m_buf.size()) {
      // Large reads skip the buffer.
      FILM_TRY(got, recv_some(out.data() + done, want));
      if (*got == 0) {
        return std::unexpected(IoError::unexpected_eof());
      }
      done += *got;
      continue;
    }
    FILM_TRY(got, recv_some(m_buf.data(), m_buf.size()));
    if (*got == 0) {
      return std::unexpected(IoError::unexpected_eof());
    }
    // Bytes beyond the request stay between m_pos and m_end for the next call: if 10 arrive and 4
    // are wanted, m_pos is 4 and m_end is 10.
    m_pos = 0;
    m_end = *got;
    const std::size_t take = std::min(m_end, want);
    std::memcpy(out.data() + done, m_buf.data(), take);
    m_pos = take;
    done += take;
  }
  return {};
}

}  // namespace film_scanner::detail
