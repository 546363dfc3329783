// The web process side of the command channel: a fast path for the page's
// command requests. The page keeps calling fetch() on
// vantrel://localhost/__cmd/<name>; in our own page this module answers
// those calls itself, sending the request to the window as a message and
// receiving the answer bytes in shared memory, read straight into the
// answer's ArrayBuffer. The custom scheme reads answers in 8 KiB
// pieces, one message each, which makes large pixel answers slow.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The closing slash ends the host name, so a longer host that merely begins with localhost does
// not match.
constexpr std::string_view kPagePrefix = "vantrel://localhost/";

// Takes the native call and keeps it out of the page's reach; fetch() of a
// command address goes through it, everything else to the real fetch.
constexpr const char* kWrapper = R"JS((function (native) {
  const realFetch = window.fetch.bind(window);
  const prefix = 'vantrel://localhost/__cmd/';
  const decoder = new TextDecoder();
  // The answer as a Response whose body readers hand out the received
  // buffer itself instead of streaming a copy of it.
  const answer = (status, type, bytes) => {
    const r = new Response(null, { status, headers: { 'content-type': type } });
    const own = (name, fn) => Object.defineProperty(r, name, { value: fn });
    own('arrayBuffer', async () => bytes);
    own('text', async () => decoder.decode(bytes));
    own('json', async () => JSON.parse(decoder.decode(bytes)));
    own('blob', async () => new Blob([bytes], { type }));
    return r;
  };
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input && input.url;
    const method = ((init && init.method) || 'GET').toUpperCase();
    if (typeof url !== 'string' || !url.startsWith(prefix) || method !== 'POST' || !(init && 'body' in init)) {
      return realFetch(input, init);
    }
    return (async () => {
      const headers = [...new Headers(init.headers || {})];
      const b = init.body;
      const body = b == null ? '' : typeof b === 'string' ? b
        : b instanceof ArrayBuffer ? b : await new Response(b).arrayBuffer();
      return new Promise((resolve, reject) => {
        native(url.slice(prefix.length), JSON.stringify(headers), body,
          (status, type, bytes) => resolve(answer(status, type, bytes)),
          (message) => reject(new TypeError(message)));
      });
    })();
  };
}))JS";

// Copies the bytes into an anonymous in-memory file; the caller owns the descriptor, and -1 means
// failure. One write may take less than asked, hence the loop. The file position ends up behind
// the last byte, so a reader has to read by offset.
int memfd_holding(const void* data, std::size_t size) {
  const int fd = ::memfd_create("vantrel-request", MFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The page's two callbacks for one request, with a reference on each. native_call creates it and
// on_reply destroys it, or native_call itself when the request cannot be sent.
struct Pending {
  JSCValue* done;
  JSCValue* fail;
  ~Pending() {
    g_object_unref(done);
    g_object_unref(fail);
  }
};

// The wrapper's fail callback rejects the promise with a TypeError, which is also what a failed
// fetch() gives.
void fail_with(Pending& p, const char* message) {
  JSCValue* r = jsc_value_function_call(p.fail, G_TYPE_STRING, message, G_TYPE_NONE);
  if (r != nullptr) {
    g_object_unref(r);
  }
}

// Turns the window's reply into a call of one of the two callbacks. An error status such as 413
// still goes through done, as with fetch(): only a request that got no usable answer is rejected.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &err);
  if (reply == nullptr) {
    fail_with(*p, err != nullptr ? err->message : "the window did not answer");
    g_clear_error(&err);
    return;
  }
  guint status = 0;
  const char* type = nullptr;
  GVariant* inline_bytes = nullptr;
  // `&s` borrows the string from the reply, while `@ay` hands out a reference that both branches
  // below have to release.
  g_variant_get(webkit_user_message_get_parameters(reply), "(u&s@ay)", &status, &type, &inline_bytes);
  const std::string content_type = type != nullptr ? type : "application/json";  // outlives the reply
  JSCContext* ctx = jsc_value_get_context(p->done);
  auto call_done = [&](JSCValue* bytes) {
    JSCValue* r = jsc_value_function_call(p->done, G_TYPE_UINT, status, G_TYPE_STRING, content_type.c_str(),
                                          JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
    if (r != nullptr) {
      g_object_unref(r);
    }
  };
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  // The descriptor decides, not the size: exactly one means shared memory, anything else means the
  // bytes are inline. An empty answer comes this way too, with n = 0.
  if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
    gsize n = 0;
    // The pointer belongs to inline_bytes, so that variant is released only after the copy.
    const void* src = g_variant_get_fixed_array(inline_bytes, &n, 1);
    JSCValue* ctor = jsc_context_get_value(ctx, "ArrayBuffer");
    JSCValue* bytes = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, static_cast<double>(n), G_TYPE_NONE);
    g_object_unref(ctor);
    gsize got = 0;
    void* dst = jsc_value_array_buffer_get_data(bytes, &got);
    if (n > 0 && dst != nullptr && got == n) {
      std::memcpy(dst, src, n);
    }
    call_done(bytes);
    g_object_unref(bytes);
    g_variant_unref(inline_bytes);
    g_object_unref(reply);
    return;
  }
  g_variant_unref(inline_bytes);
  // The list hands out a duplicate, which has to be closed here on each way out.
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    g_object_unref(reply);
    fail_with(*p, "the answer did not arrive");
    return;
  }
  // The engine keeps array buffers in its own guarded heap: make one there
  // and read the answer straight into it.
  const auto size = static_cast<std::size_t>(st.st_size);
  JSCValue* ctor = jsc_context_get_value(ctx, "ArrayBuffer");
  JSCValue* bytes = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
  g_object_unref(ctor);
  gsize got_size = 0;
  auto* dst = bytes != nullptr ? static_cast<char*>(jsc_value_array_buffer_get_data(bytes, &got_size)) : nullptr;
  std::size_t done = 0;
  while (dst != nullptr && got_size == size && done < size) {
    // Reading by offset matters: the descriptor shares its file position with the writer, which
    // left it at the end, so a plain read() would return 0 bytes.
    const ssize_t n = ::pread(fd, dst + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  g_object_unref(reply);
  // A short read or a buffer of the wrong size leaves done below size. The request is then
  // rejected, so the page does not take a partly filled buffer for pixels.
  if (done != size || (size > 0 && dst == nullptr)) {
    if (bytes != nullptr) {
      g_object_unref(bytes);
    }
    fail_with(*p, "the answer could not be read");
    return;
  }
  call_done(bytes);
  g_object_unref(bytes);
}

/// Requests and answers up to this size travel inside the message; larger
/// ones in shared memory.
constexpr std::size_t kInline = std::size_t{1} << 16;

// Called by the wrapper for each fetch() it takes over, with the body already reduced to a string
// or an ArrayBuffer. It sends the message and returns at once; on_reply settles the request later.
void native_call(const char* name, const char* headers, JSCValue* body, JSCValue* done, JSCValue* fail,
                 gpointer page) {
  // The callbacks are only lent for the length of this call, and the reply comes after it, hence
  // the extra references.
  auto* p = new Pending{JSC_VALUE(g_object_ref(done)), JSC_VALUE(g_object_ref(fail))};
  gsize size = 0;
  const void* data = nullptr;
  char* text = nullptr;
  if (jsc_value_is_array_buffer(body)) {
    data = jsc_value_array_buffer_get_data(body, &size);
  } else if (jsc_value_is_string(body)) {
    text = jsc_value_to_string(body);
    data = text;
    size = std::strlen(text);
  }
  GUnixFDList* fds = nullptr;
  GVariant* inline_body = nullptr;
  // A body of 65536 bytes still goes inline. One of 65537 goes to shared memory with an empty
  // inline array, which keeps the parameters in the same form for the receiver.
  if (size <= kInline) {
    inline_body = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data != nullptr ? data : "", size, 1);
  } else {
    const int fd = memfd_holding(data, size);
    if (fd < 0) {
      g_free(text);
      fail_with(*p, "no shared memory for the request");
      delete p;
      return;
    }
    // The list takes over the descriptor, so it is not closed here.
    fds = g_unix_fd_list_new_from_array(&fd, 1);
    inline_body = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  }
  // Both branches have copied the bytes by now; freeing earlier would leave data dangling for a
  // string body.
  g_free(text);
  GVariant* params =
      g_variant_new("(ss@ay)", name != nullptr ? name : "", headers != nullptr ? headers : "[]", inline_body);
  WebKitUserMessage* msg = fds != nullptr ? webkit_user_message_new_with_fd_list("vantrel-command", params, fds)
                                          : webkit_user_message_new("vantrel-command", params);
  if (fds != nullptr) {
    g_object_unref(fds);
  }
  // From here on p belongs to on_reply.
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), msg, nullptr, on_reply, p);
}

// Runs each time a frame gets a fresh window object. The replaced fetch lives in that object, so
// it has to be installed again after a reload.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) {
    return;
  }
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || !std::string_view(uri).starts_with(kPagePrefix)) {
    return;  // only our own page gets the channel
  }
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  // The five types must match native_call's leading parameters in order; the page is the user data
  // and arrives as the last one.
  JSCValue* native = jsc_value_new_function(ctx, nullptr, G_CALLBACK(native_call), page, nullptr, G_TYPE_NONE, 5,
                                            G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                            JSC_TYPE_VALUE);
  // The script's value is the unnamed function, which the call below runs with the native one as
  // its argument. If this fails, window.fetch stays as it was and commands travel over the custom
  // scheme.
  JSCValue* install = jsc_context_evaluate(ctx, kWrapper, -1);
  if (install != nullptr && jsc_value_is_function(install)) {
    JSCValue* r = jsc_value_function_call(install, JSC_TYPE_VALUE, native, G_TYPE_NONE);
    if (r != nullptr) {
      g_object_unref(r);
    }
  }
  if (install != nullptr) {
    g_object_unref(install);
  }
  g_object_unref(native);
  g_object_unref(ctx);
}

}  // namespace

// WebKit finds this entry point by its name when a web process loads the module, hence the C
// linkage and the export. Page scripts run in the default script world, so the fetch replaced
// there is the one they call.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
