/*
 * Builds the application window around a WebKit view and serves its page. Commands arrive by the
 * custom scheme or as messages from the web process; both routes check which page is loaded and
 * dispatch the same kind of request to the router, while platform operations come by the scheme
 * alone. Answers may come from other threads, so they return to the main thread and test the
 * shared alive flag, cleared by the destructor, before they touch WebKit. Events go the other way,
 * through `forward_events` into a script call.
 */
#include "window/window.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "platform/assets.hpp"
#include "window/body_stream.hpp"
#include "platform/main_loop.hpp"
#include "platform/opener.hpp"
#include "window/page_ops.hpp"
#include "platform/page_script.hpp"
#include "window/request_limits.hpp"
#include "window/web_renderer.hpp"
#include "shell/request.hpp"
#include "shell/router.hpp"

namespace app_lib::window {

namespace {

constexpr std::string_view kSchemeName = "vantrel";
constexpr std::string_view kPagePrefix = "vantrel://localhost/";

// Halves go away from zero whatever the rounding mode: 0.5 gives 1 and -0.5 gives -1.
long round_half_away(double v) { return std::lround(v); }

// Finishes the request with one response. The stream holds its own reference to body, so callers
// drop theirs after the call. The response takes over the header list, which is why that is not
// released here while resp and stream are.
void respond(WebKitURISchemeRequest* req, int status, const char* content_type, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  // The content type must be in the header list itself: setting the list
  // drops a content type set on its own.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type);
  soup_message_headers_append(h, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// g_bytes_new copies, so text may be a temporary.
void respond_text(WebKitURISchemeRequest* req, int status, const char* content_type, const std::string& text) {
  GBytes* b = g_bytes_new(text.data(), text.size());
  respond(req, status, content_type, b);
  g_bytes_unref(b);
}

// Runs when the last reference to a GBytes over a vector's storage goes, which may be long after
// the response was handed over.
void free_bytes(gpointer p) { delete static_cast<shell::Bytes*>(p); }

void respond_answer(WebKitURISchemeRequest* req, shell::Answer&& a) {
  switch (a.kind) {
    case shell::Answer::Kind::json:
      respond_text(req, 200, "application/json", a.text);
      break;
    case shell::Answer::Kind::error:
      respond_text(req, a.status, "application/json", a.error_json());
      break;
    case shell::Answer::Kind::raw: {
      // The vector moves to the heap and the GBytes points into it, so a large pixel answer is not
      // copied. WebKit reads from it after this function has returned, so it cannot stay in `a`.
      auto* owned = new shell::Bytes(std::move(a.bytes));
      GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(), free_bytes, owned);
      respond(req, 200, "application/octet-stream", b);
      g_bytes_unref(b);
      break;
    }
  }
}

/// The body of a request, or none when it grows past `MAX_BODY_BYTES`
/// (reading stops there).
std::optional<shell::Bytes> read_body(WebKitURISchemeRequest* req) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  // No stream means an empty body. None is kept for a body over the limit, which the caller
  // answers with 413.
  if (in == nullptr) {
    return shell::Bytes{};
  }
  auto body = read_body_stream(in);
  g_object_unref(in);
  return body;
}

// Lowercases the names, because `header` compares them exactly; values stay as they came.
shell::Headers read_headers(WebKitURISchemeRequest* req) {
  shell::Headers out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  if (h == nullptr) {
    return out;
  }
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string n(name);
    for (auto& c : n) {
      // ASCII letters only, independent of the locale: 'C' is 67 and becomes 99, 'c'.
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    out.emplace_back(std::move(n), value);
  }
  return out;
}

// Gives the first match, so a repeated header's later values are not seen. `name` has to be in
// lower case.
std::optional<std::string> header(const shell::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) {
      return v;
    }
  }
  return std::nullopt;
}

/// The request of a command as the page sent it: JSON arguments, or a raw
/// body with its headers. An error answer when the body is not JSON.
std::expected<shell::Request, shell::Answer> command_request(std::string name, shell::Bytes body,
                                                               shell::Headers headers) {
  shell::Request request;
  request.name = std::move(name);
  const auto ct = header(headers, "content-type");
  // A prefix test, so that parameters may follow the media type. Only this branch passes the
  // headers on; a JSON command goes without them.
  if (ct && ct->starts_with("application/octet-stream")) {
    request.payload = std::move(body);
    request.headers = std::move(headers);
  } else if (body.empty()) {
    // No body stands for no arguments. The parser would reject empty input.
    request.payload = nlohmann::json::object();
  } else {
    // The last argument turns exceptions off; a syntax error then gives a discarded value, tested
    // below.
    auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) {
      return std::unexpected(shell::Answer::routing_error("the arguments are not valid JSON"));
    }
    request.payload = std::move(parsed);
  }
  return request;
}

// The caller owns the descriptor. On -1 the half-written file is already closed. The file position
// is left at the end, so the other process has to read by offset.
int memfd_holding(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("vantrel-answer", MFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

/// Sends the answer of a command message back to the web process: status
/// and content type as parameters, the bytes in shared memory.
void reply_answer(WebKitUserMessage* msg, shell::Answer&& a) {
  int status = 200;
  const char* type = "application/json";
  std::string text;
  // Points into `a` or `text`, both of which live until the bytes have been copied into the
  // message or the shared memory.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  switch (a.kind) {
    case shell::Answer::Kind::json:
      text = std::move(a.text);
      break;
    case shell::Answer::Kind::error:
      status = a.status;
      text = a.error_json();
      break;
    case shell::Answer::Kind::raw:
      type = "application/octet-stream";
      data = a.bytes.data();
      size = a.bytes.size();
      break;
  }
  // Null here means a text answer, or possibly an empty raw one. For the latter text is empty as
  // well, so the size stays 0 and the octet-stream type is kept.
  if (data == nullptr) {
    data = reinterpret_cast<const std::uint8_t*>(text.data());
    size = text.size();
  }
  // Small answers travel inside the message, large ones in shared memory.
  constexpr std::size_t kInline = std::size_t{1} << 16;
  GUnixFDList* fds = nullptr;
  GVariant* inline_bytes = nullptr;
  // The receiver goes by the presence of a descriptor and not by size, so this limit does not have
  // to equal the one for requests. 65536 bytes still go inline.
  if (size <= kInline) {
    inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size > 0 ? data : reinterpret_cast<const std::uint8_t*>(""), size, 1);
  } else {
    const int fd = memfd_holding(data, size);
    if (fd < 0) {
      // No shared memory to be had: the page gets an error, never a short answer.
      static constexpr char kLost[] = "\"the answer could not be handed to the page\"";
      status = 500;
      type = "application/json";
      // sizeof counts the closing NUL, which would make the page's JSON.parse fail, hence the - 1.
      inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kLost, sizeof kLost - 1, 1);
    } else {
      // The list takes over the descriptor; closing it here as well would close it twice.
      fds = g_unix_fd_list_new_from_array(&fd, 1);
      inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    }
  }
  // The form has to match the one on_reply unpacks: status, type, bytes. params takes over the
  // floating inline_bytes, and the message takes over params.
  GVariant* params = g_variant_new("(us@ay)", static_cast<guint>(status), type, inline_bytes);
  WebKitUserMessage* reply = fds != nullptr ? webkit_user_message_new_with_fd_list("vantrel-command", params, fds)
                                            : webkit_user_message_new("vantrel-command", params);
  if (fds != nullptr) {
    g_object_unref(fds);
  }
  webkit_user_message_send_reply(msg, reply);
}

/// The bytes of the shared-memory body `fd`, or none above `MAX_BODY_BYTES`.
std::optional<shell::Bytes> read_fd(int fd) {
  shell::Bytes out;
  struct stat st {};
  // No descriptor, a failed fstat or an empty file gives an empty body; none is reserved for one
  // that is too large.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    return out;
  }
  // Tested before the resize, so an oversized body costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_BODY_BYTES) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    // The sender's writes left the shared file position at the end, so reading goes by offset from
    // 0.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // If the file shrank after fstat, this cuts off the zero bytes that resize had put at the end.
  out.resize(done);
  return out;
}

}  // namespace

// Goes from the running executable to its install prefix: /opt/app/bin/vantrel leads to
// /opt/app/lib/vantrel/web-extensions. None when the module is not there; commands then travel
// over the custom scheme.
std::optional<std::string> web_extensions_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::nullopt;
  }
  const auto dir = (exe.parent_path().parent_path() / "lib" / "vantrel" / "web-extensions").lexically_normal();
  if (!std::filesystem::exists(dir / "vantrel_web_extension.so", ec)) {
    return std::nullopt;
  }
  return dir.string();
}

// Nine tenths of the monitor, centred on it. For 1920 x 1080 at (1920, 0) the size is 1728 x 972,
// x is 192 * 0.5 + 1920 = 2016 and y is 108 * 0.5 = 54. The position uses the unrounded size, so
// rounding does not add up.
PixelRect initial_window_rect(const PixelRect& m) {
  const double w = 0.9 * m.width;
  const double h = 0.9 * m.height;
  PixelRect r;
  r.width = static_cast<int>(round_half_away(w));
  r.height = static_cast<int>(round_half_away(h));
  r.x = static_cast<int>(round_half_away((m.width - w) * 0.5 + m.x));
  r.y = static_cast<int>(round_half_away((m.height - h) * 0.5 + m.y));
  return r;
}

// The state behind `MainWindow`. WebKit and GTK callbacks hold its plain address, so it has to
// stay in one place on the heap while they can fire. The router and the app are borrowed and must
// outlive it.
struct MainWindow::Impl {
  shell::Router& router;
  shell::AppHandle& app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::function<void()> close_fn;
  std::function<void()> restart_fn;
  // Shared with pending answers and event closures, which may outlive the window. They hold a
  // copy, so the flag can still be read once this object is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // GTK 3 has a drag-motion signal but none for entering; this tells the first motion from the
  // later ones.
  bool dragging = false;
  // Set by the constructor of `MainWindow`, since this object is made before it.
  MainWindow* owner = nullptr;

  Impl(shell::Router& r, shell::AppHandle& a) : router(r), app(a) {}

  // Needs `window` to be set. Held at 1 or more because callers divide by it.
  [[nodiscard]] int scale() const { return std::max(1, gtk_widget_get_scale_factor(window)); }

  /// Commands come only from our own page in our own view.
  bool from_our_page(WebKitURISchemeRequest* req) const {
    if (webkit_uri_scheme_request_get_web_view(req) != view) {
      return false;
    }
    // This is the address of the loaded page. The request's own address says nothing about who
    // sent it.
    const char* current = webkit_web_view_get_uri(view);
    return current != nullptr && std::string_view(current).starts_with(kPagePrefix);
  }

  // Refusals come before the body is read, so a refused request costs no transfer. After the
  // resolver exists, each way out has to go through it, since it also releases the reference on
  // req.
  void on_scheme_request(WebKitURISchemeRequest* req) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(req);
    if (webkit_uri_scheme_request_get_web_view(req) != view || !uri.starts_with(kPagePrefix)) {
      respond_text(req, 403, "application/json", "\"refused\"");
      return;
    }
    const std::string_view path = webkit_uri_scheme_request_get_path(req);
    const bool is_cmd = path.starts_with("/__cmd/");
    const bool is_op = path.starts_with("/__platform/");
    if (!is_cmd && !is_op) {
      auto asset = platform::assets::load(path);
      if (!asset) {
        respond_text(req, 404, "text/plain", "not found");
        return;
      }
      auto* owned = new shell::Bytes(std::move(asset->bytes));
      GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(), free_bytes, owned);
      respond(req, 200, asset->content_type.c_str(), b);
      g_bytes_unref(b);
      return;
    }
    if (!from_our_page(req)) {
      respond_text(req, 403, "application/json", "\"refused\"");
      return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (method == nullptr || std::string_view(method) != "POST") {
      respond_text(req, 405, "application/json", "\"use POST\"");
      return;
    }
    std::optional<shell::Bytes> read = read_body(req);
    if (!read) {
      respond_text(req, 413, "application/json", nlohmann::json(BODY_TOO_LARGE).dump());
      return;
    }
    shell::Bytes body = std::move(*read);
    shell::Headers headers = read_headers(req);

    // The answer may come later, from a task thread: keep the request and
    // finish it on the main thread.
    g_object_ref(req);
    auto alive_flag = alive;
    // Must be called exactly once: each call releases the one reference taken above, even when the
    // window is gone and no answer is sent.
    shell::Resolver resolve = [req, alive_flag](shell::Answer a) {
      // The shared_ptr keeps the closure copyable without copying the answer's bytes, and lets a
      // lambda that is not mutable move the answer out.
      auto finish = [req, alive_flag, shared = std::make_shared<shell::Answer>(std::move(a))] {
        if (alive_flag->load()) {
          respond_answer(req, std::move(*shared));
        }
        g_object_unref(req);
      };
      if (platform::is_main_thread()) {
        finish();
      } else if (!platform::post_main(finish)) {
        // The loop is gone; nothing can be answered any more.
      }
    };

    if (is_op) {
      nlohmann::json args = body.empty() ? nlohmann::json::object()
                                         : nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
      if (args.is_discarded()) {
        resolve(shell::Answer::routing_error("the arguments are not valid JSON"));
        return;
      }
      // "/__platform/" is 12 characters long, so "/__platform/reveal" gives "reveal".
      run_page_op(app, owner, std::string(path.substr(12)), std::move(args), std::move(resolve));
      return;
    }

    // "/__cmd/" is 7 characters long; the rest of the path is the command's name.
    auto request = command_request(std::string(path.substr(7)), std::move(body), std::move(headers));
    if (!request) {
      resolve(std::move(request.error()));
      return;
    }
    router.dispatch(std::move(*request), std::move(resolve));
  }

  /// A command sent by our page through the web process's fast path.
  gboolean on_user_message(WebKitUserMessage* msg) {
    // FALSE leaves the message to other handlers. Once TRUE is returned, replying is this method's
    // duty.
    if (std::string_view(webkit_user_message_get_name(msg)) != "vantrel-command") {
      return FALSE;
    }
    const char* current = webkit_web_view_get_uri(view);
    if (current == nullptr || !std::string_view(current).starts_with(kPagePrefix)) {
      // Answered rather than dropped, so that the page's promise settles.
      reply_answer(msg, shell::Answer::routing_error("refused"));
      return TRUE;
    }
    const char* name = nullptr;
    const char* headers_json = nullptr;
    GVariant* inline_body = nullptr;
    // name and headers_json are borrowed from msg; inline_body is a reference that both ways out
    // below release.
    g_variant_get(webkit_user_message_get_parameters(msg), "(&s&s@ay)", &name, &headers_json, &inline_body);
    shell::Headers headers;
    // The wrapper sends a list of [name, value] pairs. Entries of another shape are dropped, and
    // text that does not parse gives a discarded value, which is no array and so leaves the
    // headers empty.
    const auto pairs = nlohmann::json::parse(headers_json, nullptr, false);
    if (pairs.is_array()) {
      for (const auto& p : pairs) {
        if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) {
          std::string n = p[0].get<std::string>();
          for (auto& c : n) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
          }
          headers.emplace_back(std::move(n), p[1].get<std::string>());
        }
      }
    }
    GUnixFDList* fds = webkit_user_message_get_fd_list(msg);
    shell::Bytes body;
    if (fds != nullptr && g_unix_fd_list_get_length(fds) == 1) {
      // A duplicate of the descriptor in the list, closed below before the result is looked at, so
      // the 413 path does not leak it.
      const int fd = g_unix_fd_list_get(fds, 0, nullptr);
      std::optional<shell::Bytes> read = read_fd(fd);
      if (fd >= 0) {
        ::close(fd);
      }
      if (!read) {
        g_variant_unref(inline_body);
        reply_answer(msg, shell::Answer{shell::Answer::Kind::error, 413, BODY_TOO_LARGE, {}});
        return TRUE;
      }
      body = std::move(*read);
    } else {
      gsize n = 0;
      const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inline_body, &n, 1));
      // With n = 0 this is an empty range even if p is null, and the body stays empty.
      body.assign(p, p + n);
    }
    g_variant_unref(inline_body);
    auto request = command_request(name, std::move(body), std::move(headers));
    if (!request) {
      reply_answer(msg, std::move(request.error()));
      return TRUE;
    }
    // WebKit's own reference may end with this handler, while the answer may come later. finish
    // gives this one back, so the callback below must run exactly once, like the resolver of a
    // scheme request.
    g_object_ref(msg);
    auto alive_flag = alive;
    router.dispatch(std::move(*request), [msg, alive_flag](shell::Answer a) {
      auto finish = [msg, alive_flag, shared = std::make_shared<shell::Answer>(std::move(a))] {
        if (alive_flag->load()) {
          reply_answer(msg, std::move(*shared));
        }
        g_object_unref(msg);
      };
      if (platform::is_main_thread()) {
        finish();
      } else {
        (void)platform::post_main(finish);
      }
    });
    return TRUE;
  }

  /// Navigation stays on our scheme; allowed links go to the default
  /// application instead.
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Only navigations and new windows are judged here; FALSE leaves response decisions to
    // WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    const std::string_view uri = uri_c != nullptr ? uri_c : "";
    // The type is tested again because a new-window request is ignored even when it asks for our
    // own page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPagePrefix)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Needs a click or key press, so a script cannot start other applications by itself.
    // `url_allowed` then limits which addresses may leave.
    if (webkit_navigation_action_is_user_gesture(action) && platform::url_allowed(uri)) {
      (void)platform::open_url(uri);
    }
    return TRUE;
  }

  // Goes through the app's events and not straight into the view, the way other events reach the
  // page.
  void emit_drag(const char* name, nlohmann::json payload) { app.events().emit(name, payload); }
};

namespace {

// The C callbacks cannot be methods; self brings back the Impl that `create` registered, here and
// in the handlers below.
void scheme_cb(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<MainWindow::Impl*>(self)->on_scheme_request(req);
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
  return static_cast<MainWindow::Impl*>(self)->on_decide_policy(d, t);
}

// Without a close callback the close button does nothing, as TRUE stops GTK from destroying the
// window.
gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
  auto* impl = static_cast<MainWindow::Impl*>(self);
  if (impl->close_fn) {
    impl->close_fn();
  }
  return TRUE;  // the owner decides what happens to the window
}

gboolean drag_motion_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* impl = static_cast<MainWindow::Impl*>(self);
  nlohmann::json pos = {{"x", x}, {"y", y}};
  if (!impl->dragging) {
    impl->dragging = true;
    impl->emit_drag("drag://enter", {{"paths", nlohmann::json::array()}, {"position", pos}});
  } else {
    impl->emit_drag("drag://over", {{"position", pos}});
  }
  // FALSE lets the signal go on to the view's own handler.
  return FALSE;
}

// Reported only after an enter, so the page sees the two in pairs.
void drag_leave_cb(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* impl = static_cast<MainWindow::Impl*>(self);
  if (impl->dragging) {
    impl->dragging = false;
    impl->emit_drag("drag://leave", nullptr);
  }
}

// Emits the dropped files as local paths, with percent escapes decoded: a%20b.dng becomes a b.dng.
// Addresses that are no local file are skipped, and when nothing is left, as for dragged text, no
// event is sent.
void drag_data_cb(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                  gpointer self) {
  auto* impl = static_cast<MainWindow::Impl*>(self);
  impl->dragging = false;
  nlohmann::json paths = nlohmann::json::array();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file != nullptr) {
      paths.push_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (!paths.empty()) {
    impl->emit_drag("drag://drop", {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
  }
}

gboolean user_message_cb(WebKitWebView*, WebKitUserMessage* msg, gpointer self) {
  return static_cast<MainWindow::Impl*>(self)->on_user_message(msg);
}

GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}

}  // namespace

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { m_impl->owner = this; }

// The flag goes first, so answers and events still queued find it false and leave the view alone.
// Destroying the window also takes the view, which uses the context, so the context is released
// last. Impl is still whole while GTK runs its handlers.
MainWindow::~MainWindow() {
  m_impl->alive->store(false);
  if (m_impl->window != nullptr) {
    gtk_widget_destroy(m_impl->window);
  }
  if (m_impl->context != nullptr) {
    g_object_unref(m_impl->context);
  }
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(shell::Router& router, shell::AppHandle& app) {
  // Before the first web context: WebKit settles its renderer once.
  (void)choose_web_renderer(gdk_display_get_default());
  auto impl = std::make_unique<Impl>(router, app);
  const shell::AppContext& ctx = app.context();
  const shell::WindowConfig& wc = ctx.main_window;

  // Local storage on a custom scheme needs a persistent data folder.
  std::string data_base;
  std::string cache_base;
  if (auto d = app.data_dir()) {
    data_base = (*d / "webview").string();
  }
  if (auto c = app.cache_dir()) {
    cache_base = (*c / "webview").string();
  }
  // A null directory makes WebKit use its default place. The closing nullptr ends the property
  // list.
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data_base.empty() ? nullptr : data_base.c_str(), "base-cache-directory",
      cache_base.empty() ? nullptr : cache_base.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web process half of the command channel, built beside the executable.
  if (auto dir = web_extensions_dir()) {
    // Has to happen before the web process starts, since that is when it loads its modules.
    webkit_web_context_set_web_extensions_directory(impl->context, dir->c_str());
  }
  // WebKit keeps this plain pointer. It stays valid because later moves only pass on the
  // unique_ptr, not the object.
  webkit_web_context_register_uri_scheme(impl->context, std::string(kSchemeName).c_str(), scheme_cb, impl.get(),
                                         nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl->context);
  // Secure spares the scheme the mixed-content treatment of plain http; CORS-enabled lets
  // cross-origin requests address it under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "vantrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "vantrel");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injected at document start, so what the script defines is there before the page's own scripts
  // run.
  WebKitUserScript* script =
      webkit_user_script_new(platform::page_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);

  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties instead of setters.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "settings",
                                            settings, "user-content-manager", ucm, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);

  // GdkRGBA takes 0 to 1, so a byte of 51 becomes 0.2.
  const GdkRGBA bg{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0,
                   wc.background[3] / 255.0};
  webkit_web_view_set_background_color(impl->view, &bg);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(impl->window);
  gtk_window_set_title(win, std::string(wc.title).c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  gtk_window_set_role(win, std::string(wc.label).c_str());

  // The pixbuf is laid out as 32 rows of 32 * 4 = 128 bytes, so the icon must hold 4096 bytes of
  // RGBA.
  const std::vector<std::uint8_t> icon = shell::window_icon_rgba();
  GBytes* icon_bytes = g_bytes_new(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_icon(win, pixbuf);
  g_object_unref(pixbuf);

  // The window takes over the view's floating reference. `view` is therefore borrowed and ends
  // with the window. The view is shown now, while the window stays hidden until `show`.
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));

  // The handlers are connected before the page is loaded, so the first navigation passes through
  // `decide_policy_cb` too.
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(decide_policy_cb), impl.get());
  g_signal_connect(impl->view, "create", G_CALLBACK(create_cb), impl.get());
  g_signal_connect(impl->view, "user-message-received", G_CALLBACK(user_message_cb), impl.get());
  g_signal_connect(impl->view, "drag-motion", G_CALLBACK(drag_motion_cb), impl.get());
  g_signal_connect(impl->view, "drag-leave", G_CALLBACK(drag_leave_cb), impl.get());
  g_signal_connect(impl->view, "drag-data-received", G_CALLBACK(drag_data_cb), impl.get());
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(delete_cb), impl.get());

  const std::string start = std::string(kPagePrefix) + std::string(wc.page);
  webkit_web_view_load_uri(impl->view, start.c_str());

  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

GtkWindow* MainWindow::gtk_window() const noexcept { return GTK_WINDOW(m_impl->window); }
WebKitWebView* MainWindow::web_view() const noexcept { return m_impl->view; }

// Gives the monitor in physical pixels, trying the window's own, then the primary, then the first
// in the list. The last step matters on Wayland, which has no primary monitor.
std::optional<PixelRect> MainWindow::monitor() const {
  GdkDisplay* display = gtk_widget_get_display(m_impl->window);
  if (display == nullptr) {
    return std::nullopt;
  }
  // Creates the GdkWindow without showing it, so the monitor can be asked for before `show`.
  gtk_widget_realize(m_impl->window);
  GdkMonitor* mon = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(m_impl->window); gw != nullptr) {
    mon = gdk_display_get_monitor_at_window(display, gw);
  }
  if (mon == nullptr) {
    mon = gdk_display_get_primary_monitor(display);
  }
  if (mon == nullptr && gdk_display_get_n_monitors(display) > 0) {
    mon = gdk_display_get_monitor(display, 0);
  }
  if (mon == nullptr) {
    return std::nullopt;
  }
  GdkRectangle g;
  gdk_monitor_get_geometry(mon, &g);
  const int s = std::max(1, gdk_monitor_get_scale_factor(mon));
  // GDK reports logical pixels: 1920 x 1080 at scale 2 is 3840 x 2160 here.
  return PixelRect{g.x * s, g.y * s, g.width * s, g.height * s};
}

// GTK takes logical pixels, and the division drops the remainder: 1001 at scale 2 becomes 500,
// which is 1000 physical.
void MainWindow::set_size_physical(int width, int height) {
  const int s = m_impl->scale();
  // GTK refuses a size of 0: the narrowest window it takes is one pixel.
  gtk_window_resize(gtk_window(), std::max(1, width / s), std::max(1, height / s));
}

// Division goes towards zero, so -3 at scale 2 becomes -1. The window manager may place the window
// elsewhere, and Wayland ignores the request.
void MainWindow::move_physical(int x, int y) {
  const int s = m_impl->scale();
  gtk_window_move(gtk_window(), x / s, y / s);
}

// The size of the content in physical pixels, a multiple of the scale; none while GTK reports no
// usable size.
std::optional<std::pair<int, int>> MainWindow::inner_size_physical() const {
  int w = 0;
  int h = 0;
  gtk_window_get_size(gtk_window(), &w, &h);
  if (w <= 0 || h <= 0) {
    return std::nullopt;
  }
  const int s = m_impl->scale();
  return std::pair{w * s, h * s};
}

std::pair<int, int> MainWindow::position_physical() const {
  int x = 0;
  int y = 0;
  gtk_window_get_position(gtk_window(), &x, &y);
  const int s = m_impl->scale();
  return {x * s, y * s};
}

void MainWindow::show() { gtk_widget_show(m_impl->window); }

// payload goes into the script as it stands, so it has to be JSON text already; the name is quoted
// by dump(). The name "a" with payload {"b":1} calls __vantrel_event("a", {"b":1}). Before the
// page has defined that function, the && makes the event a no-op instead of a script error.
void MainWindow::deliver_event(std::string_view name, const std::string& payload) {
  const std::string script = "window.__vantrel_event && window.__vantrel_event(" + nlohmann::json(name).dump() +
                             ", " + payload + ");";
  webkit_web_view_evaluate_javascript(m_impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Test it on the main thread right before using the window. On another thread the window may go
// between the test and the use.
std::shared_ptr<std::atomic<bool>> MainWindow::alive_flag() const { return m_impl->alive; }

void MainWindow::on_close(std::function<void()> fn) { m_impl->close_fn = std::move(fn); }
void MainWindow::on_restart(std::function<void()> fn) { m_impl->restart_fn = std::move(fn); }
// The callback is handed to the main loop instead of being called here, so it does not run inside
// the page operation that asked for it. Without a callback nothing happens.
void MainWindow::request_restart() {
  if (m_impl->restart_fn) {
    platform::post_main(m_impl->restart_fn);
  }
}

// The script is the body of an async function: it has to use return to give a value, and a promise
// it returns is awaited. done gets that value as JSON text, or the error's message.
void MainWindow::evaluate(const std::string& function_body,
                          std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  // The C callback carries a single pointer, so the function waits on the heap; the unique_ptr in
  // the callback deletes it after use.
  auto* holder = new Done(std::move(done));
  webkit_web_view_call_async_javascript_function(
      m_impl->view, function_body.c_str(), static_cast<gssize>(function_body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Done> d(static_cast<Done*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v == nullptr) {
          std::string text = err != nullptr ? err->message : "script failed";
          g_clear_error(&err);
          (*d)(std::unexpected(text));
          return;
        }
        char* json = jsc_value_to_json(v, 0);
        // A result without a JSON form, such as undefined, counts as null.
        std::string out = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*d)(out);
      },
      holder);
}

// Name and payload are copied into the posted closure, since the originals need not outlive the
// listener call. The listener stays registered after the window is gone and then does nothing; the
// returned number is the one `listen` gave.
std::uint64_t forward_events(shell::AppHandle& app, MainWindow& window) {
  MainWindow* w = &window;
  auto flag = window.alive_flag();
  return app.events().listen("", [w, flag](std::string_view name, const std::string& payload) {
    platform::post_main([w, flag, n = std::string(name), payload] {
      if (flag->load()) {
        w->deliver_event(n, payload);
      }
    });
  });
}

// Makes the window 80 physical pixels narrower after 400 ms and restores it 150 ms later, 1000 to
// 920 to 1000, which forces two layouts. The sleeps run on a detached thread to keep the main loop
// free, and the GTK calls go through on_main.
void start_relayout_nudge(MainWindow& window) {
  // Every request checks that the window is still there: it may be closed
  // within the half second.
  MainWindow* w = &window;
  auto flag = window.alive_flag();
  std::thread([w, flag] {
    // An exception that leaves a thread's function ends the process, hence the catch-all around
    // the whole body.
    try {
      // Runs fn on the main thread and waits for its result. Called from the main thread itself,
      // it would wait for a task that thread can no longer run.
      auto on_main = [&](auto fn) {
        using R = decltype(fn());
        auto p = std::make_shared<std::promise<R>>();
        auto f = p->get_future();
        if (!platform::post_main([p, fn, flag] {
              if (!flag->load()) {
                // f.get() throws this again on the waiting thread, which ends the nudge in the
                // catch-all. Returning without it would leave no result to wait for.
                p->set_exception(std::make_exception_ptr(std::runtime_error("window gone")));
                return;
              }
              p->set_value(fn());
            })) {
          throw std::runtime_error("loop gone");
        }
        return f.get();
      };
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const auto size = on_main([w] { return w->inner_size_physical(); });
      if (!size) {
        return;
      }
      const auto [width, height] = *size;
      on_main([w, width, height] {
        // A width of 50 would give -30; it is held at 0, which set_size_physical raises to one
        // logical pixel.
        w->set_size_physical(std::max(0, width - 80), height);
        // on_main passes fn's result to set_value, which a void function could not supply, hence
        // the dummy 0.
        return 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      on_main([w, width, height] {
        w->set_size_physical(width, height);
        return 0;
      });
    } catch (...) {
      // The window or the loop went away: nothing left to nudge.
    }
  }).detach();
}

}  // namespace app_lib::window
