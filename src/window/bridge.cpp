#include "window/bridge.hpp"

#include <libsoup/soup.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "platform/assets.hpp"
#include "platform/main_loop.hpp"
#include "window/page_ops.hpp"
#include "window/request_limits.hpp"
#include "shell/request.hpp"
#include "shell/router.hpp"
#include "util/os_error.hpp"

namespace app_lib::window {

namespace {

/// A request body that stops arriving for this long is given up.
constexpr guint BODY_STALL_SECONDS = 10;

/// Where a message keeps the body read for it.
constexpr const char* kBodyKey = "vantrel-body";

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

void set_json(SoupServerMessage* msg, int status, const std::string& json) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(), json.size());
}

void refuse(SoupServerMessage* msg, int status, std::string_view sentence) {
  set_json(msg, status, nlohmann::json(sentence).dump());
}

void free_bytes(gpointer p) { delete static_cast<shell::Bytes*>(p); }

void set_answer(SoupServerMessage* msg, shell::Answer&& a) {
  switch (a.kind) {
    case shell::Answer::Kind::json:
      set_json(msg, 200, a.text);
      break;
    case shell::Answer::Kind::error:
      set_json(msg, a.status, a.error_json());
      break;
    case shell::Answer::Kind::raw: {
      soup_server_message_set_status(msg, 200, nullptr);
      SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
      soup_message_headers_set_content_type(h, "application/octet-stream", nullptr);
      soup_message_headers_set_content_length(h, static_cast<goffset>(a.bytes.size()));
      auto* owned = new shell::Bytes(std::move(a.bytes));
      GBytes* gb = g_bytes_new_with_free_func(owned->data(), owned->size(), free_bytes, owned);
      soup_message_body_append_bytes(soup_server_message_get_response_body(msg), gb);
      g_bytes_unref(gb);
      break;
    }
  }
}

}  // namespace

std::string random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    }
  }
  std::string out;
  for (unsigned char c : raw) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

struct Bridge::Impl {
  shell::Router& router;
  shell::AppHandle& app;
  SoupServer* server = nullptr;
  std::string token = random_token();
  std::uint16_t port = 0;
  std::uint64_t listener = 0;
  /// Open event streams; touched on the main thread only.
  std::list<SoupServerMessage*> streams;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  /// A connection between requests: before the headers of its next request
  /// have arrived. The server library keeps a kept-alive connection whose
  /// peer has closed open for ever (its socket stays in CLOSE-WAIT), and
  /// keeps a connection that sends nothing as long as the peer likes, so
  /// the bridge closes both itself. Main thread only.
  struct Idle {
    GSocket* socket = nullptr;  ///< own reference
    guint watch = 0;            ///< waits for the peer's end of the stream
    gint64 since = 0;           ///< monotonic microseconds
  };
  std::chrono::milliseconds idle_timeout;
  std::unordered_map<GSocket*, Idle> idle;
  guint sweep_timer = 0;

  /// The listening socket; the server library's accept stops for good at
  /// the first failed accept (too many open files), silently, so the
  /// bridge watches for that and listens again.
  GSocket* listen_socket = nullptr;
  guint stall_watch = 0;
  guint relisten_timer = 0;
  bool accept_failure_logged = false;

  Impl(shell::Router& r, shell::AppHandle& a, std::chrono::milliseconds timeout)
      : router(r), app(a), idle_timeout(timeout) {}

  ~Impl() {
    for (auto& [sock, entry] : idle) {
      release(entry);
    }
    idle.clear();
    for (guint* id : {&sweep_timer, &stall_watch, &relisten_timer}) {
      if (*id != 0) {
        g_source_remove(*id);
        *id = 0;
      }
    }
    if (listen_socket != nullptr) {
      g_object_unref(listen_socket);
    }
  }

  // ---- connections between requests ----------------------------------------

  static void release(Idle& entry) {
    if (entry.watch != 0) {
      g_source_remove(entry.watch);
      entry.watch = 0;
    }
    g_object_unref(entry.socket);
  }

  void forget(GSocket* sock) {
    if (const auto it = idle.find(sock); it != idle.end()) {
      release(it->second);
      idle.erase(it);
    }
  }

  /// Closing the socket gives its descriptor back; the library's connection
  /// then fails its next read and is done.
  void close_idle(GSocket* sock) {
    if (!g_socket_is_closed(sock)) {
      g_socket_close(sock, nullptr);
    }
    forget(sock);
  }

  struct WatchContext {
    Impl* impl;
  };

  static gboolean on_idle_io(GSocket* sock, GIOCondition, gpointer data) {
    auto* ctx = static_cast<WatchContext*>(data);
    Impl& in = *ctx->impl;
    const auto it = in.idle.find(sock);
    if (it == in.idle.end()) {
      return G_SOURCE_REMOVE;
    }
    if (g_socket_is_closed(sock)) {
      it->second.watch = 0;
      in.forget(sock);
      return G_SOURCE_REMOVE;
    }
    char byte = 0;
    const ssize_t n = ::recv(g_socket_get_fd(sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return G_SOURCE_CONTINUE;
    }
    it->second.watch = 0;
    if (n > 0) {
      // The next request is arriving: the library reads it; the time-out
      // still holds until its headers are in.
      return G_SOURCE_REMOVE;
    }
    in.close_idle(sock);  // the peer has closed (or the socket failed)
    return G_SOURCE_REMOVE;
  }

  /// Starts (or goes on with) the idle time of `sock`; with `watch_end`, a
  /// peer that closes is noticed at once.
  void begin_idle(GSocket* sock, bool watch_end) {
    if (sock == nullptr || g_socket_is_closed(sock)) {
      return;
    }
    auto [it, fresh] = idle.try_emplace(sock);
    Idle& entry = it->second;
    if (fresh) {
      entry.socket = G_SOCKET(g_object_ref(sock));
      entry.since = g_get_monotonic_time();
    }
    if (watch_end && entry.watch == 0) {
      GSource* source = g_socket_create_source(sock, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
      g_source_set_callback(source, G_SOURCE_FUNC(+on_idle_io), new WatchContext{this},
                            +[](gpointer p) { delete static_cast<WatchContext*>(p); });
      entry.watch = g_source_attach(source, nullptr);
      g_source_unref(source);
    }
  }

  /// A request has started on a connection: a new one (its first request)
  /// or a kept-alive one whose next request is arriving.
  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto& in = *static_cast<Impl*>(self);
    in.accept_failure_logged = false;  // connections are accepted again
    in.begin_idle(soup_server_message_get_socket(msg), false);
  }

  /// A request is answered: a kept-alive connection waits for the next one.
  /// One the library closes now is dropped by its watch.
  static void on_request_done(SoupServer*, SoupServerMessage* msg, gpointer self) {
    static_cast<Impl*>(self)->begin_idle(soup_server_message_get_socket(msg), true);
  }

  /// The headers of a request are in: the connection is busy until it is
  /// answered.
  void end_idle(SoupServerMessage* msg) {
    if (GSocket* sock = soup_server_message_get_socket(msg)) {
      forget(sock);
    }
  }

  void sweep() {
    const gint64 limit = g_get_monotonic_time() - static_cast<gint64>(idle_timeout.count()) * 1000;
    std::vector<GSocket*> expired;
    for (const auto& [sock, entry] : idle) {
      if (entry.since <= limit || g_socket_is_closed(sock)) {
        expired.push_back(sock);
      }
    }
    for (GSocket* sock : expired) {
      close_idle(sock);
    }
  }

  // ---- accepting ---------------------------------------------------------------

  void watch_for_stalled_accept() {
    // Just below the library's own accept: this runs only while connections
    // wait and that accept no longer takes them.
    GSource* source = g_socket_create_source(listen_socket, G_IO_IN, nullptr);
    g_source_set_priority(source, G_PRIORITY_DEFAULT + 1);
    g_source_set_callback(source, G_SOURCE_FUNC(+on_accept_stalled), this, nullptr);
    stall_watch = g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  static gboolean on_accept_stalled(GSocket* sock, GIOCondition, gpointer self) {
    auto& in = *static_cast<Impl*>(self);
    in.stall_watch = 0;
    const int fd = ::accept4(g_socket_get_fd(sock), nullptr, nullptr, SOCK_CLOEXEC);
    const int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
      in.accept_failure_logged = false;
      in.hand_over(fd);
    } else if (failure != EAGAIN && failure != EWOULDBLOCK && !in.accept_failure_logged) {
      std::fprintf(stderr, "[bridge] cannot accept a connection: %s\n", util::os_error::text(failure).c_str());
      in.accept_failure_logged = true;
    }
    // Out of descriptors: wait a moment before trying again, instead of
    // spinning on a socket that stays readable.
    const bool out_of_descriptors = failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM;
    in.relisten_timer = g_timeout_add(out_of_descriptors ? 250 : 0, +[](gpointer p) -> gboolean {
      auto& impl = *static_cast<Impl*>(p);
      impl.relisten_timer = 0;
      GError* err = nullptr;
      if (!soup_server_listen_socket(impl.server, impl.listen_socket, static_cast<SoupServerListenOptions>(0), &err)) {
        std::fprintf(stderr, "[bridge] cannot listen again: %s\n", err != nullptr ? err->message : "unknown error");
        g_clear_error(&err);
      }
      impl.watch_for_stalled_accept();
      return G_SOURCE_REMOVE;
    }, &in);
    return G_SOURCE_REMOVE;
  }

  /// A connection this side accepted goes to the server as a stream (answered,
  /// then closed).
  void hand_over(int fd) {
    GError* err = nullptr;
    GSocket* sock = g_socket_new_from_fd(fd, &err);
    if (sock == nullptr) {
      ::close(fd);
      g_clear_error(&err);
      return;
    }
    GSocketConnection* conn = g_socket_connection_factory_create_connection(sock);
    GSocketAddress* local = g_socket_get_local_address(sock, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(sock, nullptr);
    if (local != nullptr && remote != nullptr) {
      (void)soup_server_accept_iostream(server, G_IO_STREAM(conn), local, remote, nullptr);
    } else {
      (void)g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    }
    g_clear_object(&local);
    g_clear_object(&remote);
    g_object_unref(conn);
    g_object_unref(sock);
  }

  /// The Host header must name this server: a page of another site that
  /// resolves its own name to 127.0.0.1 is refused.
  bool host_ok(SoupServerMessage* msg) const {
    const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    if (host == nullptr) {
      return false;
    }
    const std::string h = lower(host);
    return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
  }

  /// A request sent by a page carries its origin: it must be ours.
  bool origin_ok(SoupServerMessage* msg) const {
    const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    if (origin == nullptr) {
      return true;  // not sent by a web page (a test, a tool)
    }
    const std::string o = lower(origin);
    return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
  }

  /// Runs on the request's headers alone, before its body is read: answers
  /// every refusal at once (origin, method, token, a body too large or of
  /// no stated length), so that no body is read for a request that is then
  /// refused. A body that is read gives up after BODY_STALL_SECONDS without
  /// a byte. True when the request goes on to `handle`.
  /// Answers a refusal on the headers alone: the connection is taken from
  /// the server, the answer written and the connection closed, so the body
  /// is never read.
  static void refuse_now(SoupServerMessage* msg, int status, std::string_view sentence) {
    const std::string json = nlohmann::json(std::string(sentence)).dump();
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (stream == nullptr) {
      refuse(msg, status, sentence);
      return;
    }
    const std::string head =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                    status, soup_status_get_phrase(static_cast<guint>(status)), json.size());
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    (void)g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
    (void)g_output_stream_write_all(out, json.data(), json.size(), nullptr, nullptr, nullptr);
    (void)g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  }

  /// Gives up on the body of `msg` when no byte of it arrives for
  /// BODY_STALL_SECONDS: the connection is closed without an answer.
  static void watch_body(SoupServerMessage* msg) {
    struct Watch {
      SoupServerMessage* msg;
      gint64 last = g_get_monotonic_time();
      guint timer = 0;
    };
    auto* w = new Watch{msg};
    g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage*, GBytes*, gpointer data) {
                       static_cast<Watch*>(data)->last = g_get_monotonic_time();
                     }),
                     w);
    auto stop = +[](SoupServerMessage*, gpointer data) {
      auto* watch = static_cast<Watch*>(data);
      if (watch->timer != 0) {
        g_source_remove(watch->timer);
        watch->timer = 0;
      }
    };
    g_signal_connect(msg, "got-body", G_CALLBACK(stop), w);
    g_signal_connect(msg, "disconnected", G_CALLBACK(stop), w);
    g_object_weak_ref(
        G_OBJECT(msg),
        +[](gpointer data, GObject*) {
          auto* watch = static_cast<Watch*>(data);
          if (watch->timer != 0) {
            g_source_remove(watch->timer);
          }
          delete watch;
        },
        w);
    w->timer = g_timeout_add_seconds(1, +[](gpointer data) -> gboolean {
      auto* watch = static_cast<Watch*>(data);
      if (g_get_monotonic_time() - watch->last < gint64{BODY_STALL_SECONDS} * G_USEC_PER_SEC) {
        return G_SOURCE_CONTINUE;
      }
      watch->timer = 0;
      if (GSocket* sock = soup_server_message_get_socket(watch->msg)) {
        g_socket_shutdown(sock, TRUE, TRUE, nullptr);
      }
      return G_SOURCE_REMOVE;
    }, w);
  }

  /// Reads a body of `length` bytes straight into the buffer the command
  /// gets: the server keeps no chunks of it and nothing flattens or copies
  /// it, so a body costs its own size once.
  static void collect_body(SoupServerMessage* msg, std::size_t length) {
    auto* bytes = new shell::Bytes();
    bytes->reserve(length);
    g_object_set_data_full(G_OBJECT(msg), kBodyKey, bytes, free_bytes);
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer) {
                       auto* into = static_cast<shell::Bytes*>(g_object_get_data(G_OBJECT(m), kBodyKey));
                       gsize size = 0;
                       const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
                       if (into != nullptr && size > 0) {
                         into->insert(into->end(), data, data + size);
                       }
                     }),
                     nullptr);
  }

  /// The request body, given away; empty when there is none.
  static shell::Bytes take_body(SoupServerMessage* msg) {
    if (auto* held = static_cast<shell::Bytes*>(g_object_steal_data(G_OBJECT(msg), kBodyKey))) {
      shell::Bytes out = std::move(*held);
      delete held;
      return out;
    }
    return {};
  }

  bool screen(SoupServerMessage* msg, std::string_view p) {
    end_idle(msg);
    const std::string_view method = soup_server_message_get_method(msg);
    if (!host_ok(msg) || !origin_ok(msg)) {
      refuse_now(msg, 403, "requests from another origin are refused");
      return false;
    }
    const bool command_path = p.starts_with("/__cmd/") || p.starts_with("/__platform/");
    if (command_path && method != "POST") {
      refuse_now(msg, 405, "use POST");
      return false;
    }
    if (!command_path && p != "/__events" && method != "GET" && method != "HEAD") {
      refuse_now(msg, 405, "use GET");
      return false;
    }
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (command_path) {
      const char* t = soup_message_headers_get_one(headers, "x-vantrel-token");
      if (t == nullptr || !equal_constant_time(t, token)) {
        refuse_now(msg, 403, "missing or wrong token");
        return false;
      }
    }
    const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF) {
      refuse_now(msg, 411, "a request body must state its length");
      return false;
    }
    if (encoding == SOUP_ENCODING_CONTENT_LENGTH) {
      const goffset length = soup_message_headers_get_content_length(headers);
      if (length < 0 || static_cast<std::uint64_t>(length) > MAX_BODY_BYTES) {
        refuse_now(msg, 413, BODY_TOO_LARGE);
        return false;
      }
      if (length > 0) {
        collect_body(msg, static_cast<std::size_t>(length));
        watch_body(msg);
      }
    }
    return true;
  }

  void handle(SoupServerMessage* msg, const char* path, GHashTable* query) {
    const std::string_view method = soup_server_message_get_method(msg);
    const std::string_view p = path != nullptr ? path : "/";
    if (!host_ok(msg) || !origin_ok(msg)) {
      refuse(msg, 403, "requests from another origin are refused");
      return;
    }
    if (p.starts_with("/__cmd/") || p.starts_with("/__platform/")) {
      if (method != "POST") {
        refuse(msg, 405, "use POST");
        return;
      }
      const char* t = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "x-vantrel-token");
      if (t == nullptr || !equal_constant_time(t, token)) {
        refuse(msg, 403, "missing or wrong token");
        return;
      }
      if (p.starts_with("/__cmd/")) {
        command(msg, p.substr(7));
      } else {
        platform_op(msg, p.substr(12));
      }
      return;
    }
    if (p == "/__events") {
      const char* t = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
      if (t == nullptr || !equal_constant_time(t, token)) {
        refuse(msg, 403, "missing or wrong token");
        return;
      }
      open_stream(msg);
      return;
    }
    if (method != "GET" && method != "HEAD") {
      refuse(msg, 405, "use GET");
      return;
    }
    auto asset = platform::assets::load(p);
    if (!asset) {
      soup_server_message_set_status(msg, 404, nullptr);
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-cache");
    soup_server_message_set_response(msg, asset->content_type.c_str(), SOUP_MEMORY_COPY,
                                     reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  }

  static shell::Headers request_headers(SoupServerMessage* msg) {
    shell::Headers out;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      out.emplace_back(lower(name), value);
    }
    return out;
  }

  static bool is_raw(SoupServerMessage* msg) {
    const char* ct = soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
    return ct != nullptr && lower(ct) == "application/octet-stream";
  }

  /// Answers `msg` with whatever `start` resolves, now or later.
  template <class Start>
  void answer_async(SoupServerMessage* msg, Start&& start) {
    struct Pending {
      SoupServerMessage* msg;
      bool in_handler = true;
      bool paused = false;
      std::shared_ptr<bool> alive;
    };
    auto pending = std::make_shared<Pending>(Pending{msg, true, false, alive});
    g_object_ref(msg);
    auto finish = [pending](shell::Answer&& a) {
      set_answer(pending->msg, std::move(a));
      if (pending->paused) {
        soup_server_message_unpause(pending->msg);
      }
      g_object_unref(pending->msg);
    };
    start([pending, finish](shell::Answer a) mutable {
      if (platform::is_main_thread() && pending->in_handler) {
        finish(std::move(a));
        pending->in_handler = false;
        pending->paused = false;
        pending->msg = nullptr;
        return;
      }
      auto shared = std::make_shared<shell::Answer>(std::move(a));
      platform::post_main([pending, finish, shared]() mutable {
        if (!*pending->alive) {
          g_object_unref(pending->msg);
          return;
        }
        finish(std::move(*shared));
      });
    });
    if (pending->msg != nullptr) {
      pending->in_handler = false;
      pending->paused = true;
      soup_server_message_pause(msg);
    }
  }

  void command(SoupServerMessage* msg, std::string_view name) {
    shell::Request req;
    req.name = std::string(name);
    shell::Bytes body = take_body(msg);
    if (is_raw(msg)) {
      req.payload = std::move(body);
      req.headers = request_headers(msg);
    } else if (body.empty()) {
      req.payload = nlohmann::json::object();
    } else {
      auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
      shell::Bytes().swap(body);  // the arguments no longer need their text
      if (parsed.is_discarded()) {
        refuse(msg, 400, "the arguments are not valid JSON");
        return;
      }
      req.payload = std::move(parsed);
    }
    answer_async(msg, [&](shell::Resolver resolve) { router.dispatch(std::move(req), std::move(resolve)); });
  }

  void platform_op(SoupServerMessage* msg, std::string_view op) {
    const shell::Bytes body = take_body(msg);
    auto args = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (args.is_discarded()) {
      refuse(msg, 400, "the arguments are not valid JSON");
      return;
    }
    answer_async(msg, [&](shell::Resolver resolve) {
      run_page_op(app, nullptr, std::string(op), std::move(args), std::move(resolve));
    });
  }

  static void stream_finished(SoupServerMessage* msg, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->streams.remove(msg);
  }

  void open_stream(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    static constexpr char kHello[] = ": connected\n\n";
    soup_message_body_append(body, SOUP_MEMORY_STATIC, kHello, sizeof kHello - 1);
    g_signal_connect(msg, "finished", G_CALLBACK(stream_finished), this);
    streams.push_back(msg);
  }

  void send_event(std::string_view name, const std::string& payload) {
    std::string chunk = fmt::format("event: {}\ndata: {}\n\n", name, payload);
    for (SoupServerMessage* msg : streams) {
      soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, chunk.data(),
                               chunk.size());
      soup_server_message_unpause(msg);
    }
  }
};

Bridge::Bridge(shell::Router& router, shell::AppHandle& app, std::chrono::milliseconds idle_timeout)
    : m_impl(std::make_unique<Impl>(router, app, idle_timeout)) {}

Bridge::~Bridge() {
  *m_impl->alive = false;
  if (m_impl->listener != 0) {
    m_impl->app.events().unlisten(m_impl->listener);
  }
  for (SoupServerMessage* msg : m_impl->streams) {
    g_signal_handlers_disconnect_by_data(msg, m_impl.get());
  }
  m_impl->streams.clear();
  if (m_impl->server != nullptr) {
    g_signal_handlers_disconnect_by_data(m_impl->server, m_impl.get());
    soup_server_disconnect(m_impl->server);
    g_object_unref(m_impl->server);
  }
}

const std::string& Bridge::token() const noexcept { return m_impl->token; }
std::uint16_t Bridge::port() const noexcept { return m_impl->port; }
std::string Bridge::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", m_impl->port, m_impl->token); }

std::expected<std::uint16_t, std::string> Bridge::listen(std::uint16_t port) {
  Impl& in = *m_impl;
  in.server = soup_server_new("server-header", "vantrel", nullptr);
  soup_server_add_early_handler(
      in.server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        static_cast<Impl*>(self)->screen(msg, path != nullptr ? path : "/");
      },
      &in, nullptr);
  soup_server_add_handler(
      in.server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
        static_cast<Impl*>(self)->handle(msg, path, query);
      },
      &in, nullptr);
  GError* err = nullptr;
  auto fail = [&err](const char* fallback) {
    std::string text = err != nullptr ? err->message : fallback;
    g_clear_error(&err);
    return std::unexpected(text);
  };
  GSocket* sock = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
  if (sock == nullptr) {
    return fail("cannot make a socket");
  }
  // Large raw answers leave in few system calls; accepted connections
  // inherit the size.
  g_socket_set_option(sock, SOL_SOCKET, SO_SNDBUF, 4 << 20, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(loopback, port);
  g_object_unref(loopback);
  const gboolean bound = g_socket_bind(sock, addr, TRUE, &err) && g_socket_listen(sock, &err);
  g_object_unref(addr);
  if (!bound || !soup_server_listen_socket(in.server, sock, static_cast<SoupServerListenOptions>(0), &err)) {
    g_object_unref(sock);
    return fail("cannot listen");
  }
  in.listen_socket = sock;
  in.watch_for_stalled_accept();
  g_signal_connect(in.server, "request-started", G_CALLBACK(Impl::on_request_started), &in);
  g_signal_connect(in.server, "request-finished", G_CALLBACK(Impl::on_request_done), &in);
  g_signal_connect(in.server, "request-aborted", G_CALLBACK(Impl::on_request_done), &in);
  const auto period = std::clamp<std::chrono::milliseconds::rep>(in.idle_timeout.count() / 4, 50, 1000);
  in.sweep_timer = g_timeout_add(static_cast<guint>(period), +[](gpointer self) -> gboolean {
    static_cast<Impl*>(self)->sweep();
    return G_SOURCE_CONTINUE;
  }, &in);
  GSList* uris = soup_server_get_uris(in.server);
  if (uris != nullptr) {
    in.port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  // Every event goes to every open stream, on the main thread.
  std::weak_ptr<bool> alive = in.alive;
  in.listener = in.app.events().listen("", [&in, alive](std::string_view name, const std::string& payload) {
    platform::post_main([&in, alive, n = std::string(name), payload] {
      if (auto a = alive.lock(); a && *a) {
        in.send_event(n, payload);
      }
    });
  });
  return in.port;
}

}  // namespace app_lib::window
