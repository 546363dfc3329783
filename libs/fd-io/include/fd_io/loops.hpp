#pragma once
/// The read and write loops over file descriptors: interrupted calls (EINTR)
/// are retried, short reads and writes go on where they stopped, and a
/// failure is the error number the call set. Header only, with no
/// dependency beyond POSIX, so that every library and the application share
/// one copy.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace fd_io {

/// The largest single write Linux performs; longer writes go in pieces.
inline constexpr std::size_t MAX_WRITE = 0x7ffff000;

/// What a write loop did: the bytes that went out and, when not all did,
/// why (`error` is the error number, or -1 for a write that made no
/// progress).
struct Written {
  std::size_t bytes = 0;
  int error = 0;
  explicit operator bool() const noexcept { return error == 0; }
};

namespace detail {

/// The write loop under write_all and pwrite_all: `step(at, n, done)`
/// writes up to n bytes from `at`, `done` bytes having gone out before, and
/// answers as write(2) does; `before_each()` is asked before each step.
template <class Step, class Before>
[[nodiscard]] Written write_loop(const void* data, std::size_t size, Step&& step, Before&& before_each) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  Written out;
  while (size > 0) {
    if (const int e = before_each(); e != 0) {
      out.error = e;
      return out;
    }
    const ssize_t n = step(at, std::min(size, MAX_WRITE), out.bytes);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      out.error = errno;
      return out;
    }
    if (n == 0) {
      out.error = -1;
      return out;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
    out.bytes += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace detail

/// Writes every byte of `data` to `fd`, asking `before_each()` before each
/// write (0 to go on, or an error number to fail with). On failure errno is
/// left as the failing write set it.
template <class Before>
[[nodiscard]] Written write_all(int fd, const void* data, std::size_t size, Before&& before_each) {
  return detail::write_loop(
      data, size, [fd](const std::uint8_t* at, std::size_t n, std::size_t) { return ::write(fd, at, n); },
      std::forward<Before>(before_each));
}

/// Writes every byte of `data` to `fd`.
[[nodiscard]] inline Written write_all(int fd, const void* data, std::size_t size) {
  return write_all(fd, data, size, [] { return 0; });
}

/// Writes every byte of `data` to `fd` from `offset` on, leaving the file
/// position alone.
[[nodiscard]] inline Written pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
  return detail::write_loop(
      data, size,
      [fd, offset](const std::uint8_t* at, std::size_t n, std::size_t done) {
        return ::pwrite(fd, at, n, offset + static_cast<off_t>(done));
      },
      [] { return 0; });
}

/// read(2) retried while interrupted: the byte count, 0 at the end of the
/// file, or -1 with errno set.
[[nodiscard]] inline ssize_t read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

namespace detail {

/// The read loop under read_full and pread_full: `step(at, n, got)` reads up
/// to n bytes into `at`, `got` bytes having come before, and answers as
/// read(2) does.
template <class Step>
[[nodiscard]] ssize_t read_loop(void* buffer, std::size_t size, Step&& step) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = step(at + got, size - got, got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace detail

/// Reads until `size` bytes are in `buffer` or the file ends: the byte
/// count (short only at the end of the file), or -1 with errno set.
[[nodiscard]] inline ssize_t read_full(int fd, void* buffer, std::size_t size) {
  return detail::read_loop(buffer, size,
                           [fd](std::uint8_t* at, std::size_t n, std::size_t) { return ::read(fd, at, n); });
}

/// `read_full` at `offset`, leaving the file position alone.
[[nodiscard]] inline ssize_t pread_full(int fd, void* buffer, std::size_t size, off_t offset) {
  return detail::read_loop(buffer, size, [fd, offset](std::uint8_t* at, std::size_t n, std::size_t got) {
    return ::pread(fd, at, n, offset + static_cast<off_t>(got));
  });
}

/// Everything from `fd` to the end of the file. Error: the error number.
[[nodiscard]] inline std::expected<std::string, int> read_all(int fd) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) {
      return std::unexpected(errno);
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace fd_io
