/*
 * Writes requests as text to a loopback socket and parses the answers by hand. An ordinary request
 * connects when needed, sends, then reads the head and the body, leaving the socket open for the
 * next call. An event stream is opened on a fresh connection, after which its chunks are pulled
 * until some text has appeared. Both paths share one receive buffer holding bytes that have
 * arrived but are not yet consumed, so each answer must be read to its end before the next begins.
 * One client therefore serves one exchange at a time.
 */
#pragma once
// A small blocking HTTP/1.1 client over a loopback socket, for driving the
// test bridge: one request per call on a kept-alive connection, answers
// read by Content-Length or chunked encoding.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;

  // Compares exactly, so `name` must be given in lower case. With repeated headers the first one
  // wins.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : m_port(port) {}
  ~HttpClient() { close_socket(); }
  // A copy would hold the same descriptor, and both destructors would close it.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request; `extra` headers are "Name: value" lines without CRLF.
  /// `host` overrides the Host header. Answers nullopt on a socket failure.
  std::optional<HttpResponse> request(std::string_view method, std::string_view path, std::string_view body = {},
                                      const std::vector<std::string>& extra = {},
                                      std::optional<std::string> host = std::nullopt) {
    // The second attempt uses a new socket and sends the whole request again. A refused connection
    // is not retried. A server that stays silent costs two waits of 30 seconds.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (m_fd < 0 && !connect_socket()) {
        return std::nullopt;
      }
      std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
      req += "Host: " + host.value_or("127.0.0.1:" + std::to_string(m_port)) + "\r\n";
      for (const auto& h : extra) {
        req += h + "\r\n";
      }
      // Sent for an empty body too, as 0, which tells the server not to wait for one.
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      req += body;
      if (!send_all(req)) {
        close_socket();
        continue;  // the server closed a kept-alive connection: retry once
      }
      // An answer to HEAD may state a length without sending a body; waiting for those bytes would
      // run into the timeout.
      auto resp = read_response(method == "HEAD");
      if (!resp) {
        close_socket();
        if (attempt == 0) {
          continue;
        }
        return std::nullopt;
      }
      // The server will not take another request on this socket, so the next call has to connect
      // anew.
      if (auto c = resp->header("connection"); c && *c == "close") {
        close_socket();
      }
      return resp;
    }
    return std::nullopt;
  }

  /// Opens an event stream and reads until `until` appears in the stream
  /// (or the connection ends); answers what was read of the body so far.
  std::optional<HttpResponse> open_stream(std::string_view path) {
    // Drops the kept-alive connection together with its buffer, so no older bytes come before the
    // stream.
    close_socket();
    if (!connect_socket()) {
      return std::nullopt;
    }
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                      "\r\nAccept: text/event-stream\r\n\r\n";
    if (!send_all(req)) {
      return std::nullopt;
    }
    HttpResponse r;
    if (!read_head(r)) {
      return std::nullopt;
    }
    // Only the head has been read and `body` is empty. Stream bytes that arrived with it wait in
    // `m_buf` for `read_stream_until`.
    return r;
  }

  /// Reads stream bytes (decoded from chunks) until `needle` has been seen.
  bool read_stream_until(std::string& seen, std::string_view needle) {
    // Searches everything seen so far, so text split over two chunks is found, and text already in
    // `seen` returns without reading. When the stream ends, `seen` keeps what had come.
    while (seen.find(needle) == std::string::npos) {
      auto chunk = read_chunk();
      if (!chunk) {
        return false;
      }
      seen += *chunk;
    }
    return true;
  }

  void close_socket() {
    if (m_fd >= 0) {
      ::close(m_fd);
      // Marks the socket as closed, which makes a second call harmless and lets `request` connect
      // again.
      m_fd = -1;
    }
    // Leftover bytes belong to the old connection and would be parsed as the start of the next
    // answer.
    m_buf.clear();
  }

 private:
  bool connect_socket() {
    // Close-on-exec keeps the socket out of child processes that a test starts.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
      return false;
    }
    // Small requests leave at once and are not held back to be joined with later data.
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Asks for 4 MiB, before connecting, because the TCP window scale is settled in the handshake.
    int buf = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // A server that never answers fails the read instead of hanging the test.
    timeval wait{30, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close_socket();
      return false;
    }
    return true;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
      // error result; SIGPIPE would end the test program.
      const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool fill() {
    char tmp[65536];
    for (;;) {
      const ssize_t n = ::recv(m_fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // The end of the connection, an error and the receive timeout all come out as false.
      if (n <= 0) {
        return false;
      }
      m_buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  std::optional<std::string> read_line() {
    for (;;) {
      // Looks through the whole buffer again after each fill, so a CRLF split between two receives
      // is found. An empty string is a blank line; nullopt means the connection gave no more.
      const auto pos = m_buf.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = m_buf.substr(0, pos);
        m_buf.erase(0, pos + 2);
        return line;
      }
      if (!fill()) {
        return std::nullopt;
      }
    }
  }

  // Appends to `out` and leaves it untouched on failure. With `n` 0 it succeeds without reading.
  bool read_exact(std::string& out, std::size_t n) {
    while (m_buf.size() < n) {
      if (!fill()) {
        return false;
      }
    }
    out.append(m_buf, 0, n);
    m_buf.erase(0, n);
    return true;
  }

  bool read_head(HttpResponse& r) {
    auto status = read_line();
    // "HTTP/1.1 200" has 12 characters, with the status digits at positions 9 to 11.
    if (!status || status->size() < 12) {
      return false;
    }
    std::from_chars(status->data() + 9, status->data() + 12, r.status);
    for (;;) {
      auto line = read_line();
      if (!line) {
        return false;
      }
      if (line->empty()) {
        break;
      }
      const auto colon = line->find(':');
      if (colon == std::string::npos) {
        continue;
      }
      std::string name = line->substr(0, colon);
      for (auto& c : name) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      std::string value = line->substr(colon + 1);
      // "Connection: close" leaves " close" after the colon, which would fail the exact comparison
      // in `request`.
      while (!value.empty() && value.front() == ' ') {
        value.erase(0, 1);
      }
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    // The flag outlives one answer, so a chunked one must not decide how the next is read.
    m_chunked = false;
    if (auto te = r.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
      m_chunked = true;
    }
    return true;
  }

  std::optional<std::string> read_chunk() {
    auto size_line = read_line();
    if (!size_line) {
      return std::nullopt;
    }
    std::size_t size = 0;
    // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at the first other character,
    // such as the semicolon before an extension.
    std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
    std::string data;
    if (!read_exact(data, size)) {
      return std::nullopt;
    }
    // Consumes the CRLF after the data, or the blank line after the last chunk. Left in place, it
    // would be taken for the next size.
    if (!read_line()) {
      return std::nullopt;
    }
    // A zero size ends the stream and is answered like a failure, so callers cannot tell the two
    // apart.
    if (size == 0) {
      return std::nullopt;
    }
    return data;
  }

  std::optional<HttpResponse> read_response(bool head_only) {
    HttpResponse r;
    if (!read_head(r)) {
      return std::nullopt;
    }
    if (head_only) {
      return r;
    }
    if (m_chunked) {
      for (;;) {
        auto size_line = read_line();
        if (!size_line) {
          return std::nullopt;
        }
        std::size_t size = 0;
        std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
        if (size == 0) {
          (void)read_line();
          break;
        }
        if (!read_exact(r.body, size) || !read_line()) {
          return std::nullopt;
        }
      }
      return r;
    }
    // Without a Content-Length the body counts as empty, and the connection is not read to its
    // end.
    std::size_t length = 0;
    if (auto cl = r.header("content-length")) {
      std::from_chars(cl->data(), cl->data() + cl->size(), length);
    }
    // Large bodies go straight from the socket into the answer.
    const std::size_t buffered = std::min(length, m_buf.size());
    r.body.assign(m_buf, 0, buffered);
    m_buf.erase(0, buffered);
    // With a length of 100000 and 3000 bytes buffered, the remaining 97000 are received straight
    // into place.
    r.body.resize(length);
    std::size_t have = buffered;
    while (have < length) {
      // Asks for no more than is missing, so bytes of a later answer stay in the socket.
      const ssize_t n = ::recv(m_fd, r.body.data() + have, length - have, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::nullopt;
      }
      have += static_cast<std::size_t>(n);
    }
    return r;
  }

  std::uint16_t m_port;
  int m_fd = -1;
  std::string m_buf;
  bool m_chunked = false;
};

}  // namespace test_support
