#pragma once
// Opening an image file for reading without ever blocking on what is not a
// regular file: a named pipe opened for reading waits for a writer, a
// device may never answer. The file is opened non-blocking, its kind is
// checked on the open descriptor (so a file swapped after an earlier check
// is caught too), and only a regular file goes on, in blocking mode.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

namespace film_core::file_io {

/// A read-only descriptor of the regular file at `name`, or the sentence of
/// why not: the system's text of the open failure, or "not a regular file".
inline std::expected<int, std::string> open_regular(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(std::generic_category().message(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace film_core::file_io
