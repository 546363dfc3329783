/*
 * Hands addresses, files and folders to the desktop through GIO and D-Bus. Addresses pass a scheme
 * check before they are launched, while reveal and the trash take paths as given. Failures come
 * back as GLib's message, or as a fixed sentence when there is none.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace app_lib::platform {

namespace {

// Takes ownership of err: the text is copied first, because clearing the error frees its message.
std::string take_error(GError* err, const char* fallback) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : fallback;
  g_clear_error(&err);
  return text;
}

// Lower-cases ASCII letters only, so "HTTPS:" matches "https" whatever the locale. Without a colon
// the scheme is empty, which url_allowed refuses.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    return {};
  }
  std::string s(url.substr(0, colon));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return s;
}

}  // namespace

bool url_allowed(std::string_view url) {
  // Control characters and spaces have no place in an address handed on.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    return false;
  }
  const std::string scheme = scheme_of(url);
  if (scheme == "https") {
    // "https" fills positions 0 to 4 and "://" 5 to 7, so a size above 8 means at least one
    // character follows.
    return url.size() > 8 && url.substr(5, 3) == "://";
  }
  // Something must follow the colon: "tel:" has size 4, which is not above 3 + 1, and is refused.
  return (scheme == "mailto" || scheme == "tel") && url.size() > scheme.size() + 1;
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!url_allowed(url)) {
    return std::unexpected(std::string("not allowed to open this address"));
  }
  GError* err = nullptr;
  // GIO needs a null-terminated string, which a string_view does not promise.
  const std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    return std::unexpected(take_error(err, "cannot open the address"));
  }
  return {};
}

// Tries the file manager service first and falls back to launching the parent folder. Errors of
// the first attempt are dropped, so the caller sees only a failure of the fallback.
std::expected<void, std::string> reveal(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  bool shown = false;
  if (bus != nullptr) {
    // The "^as" format reads a null-terminated array of strings; the final "s" is an empty startup
    // id. The call blocks for at most 3000 ms.
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (reply != nullptr) {
      g_variant_unref(reply);
      shown = true;
    }
    g_object_unref(bus);
  }
  // err is used again by the fallback, and GLib requires it to be null before a call that may set
  // it.
  g_clear_error(&err);
  g_free(uri);
  if (shown) {
    return {};
  }
  // No file manager service: open the folder that holds the file.
  GFile* parent = g_file_new_for_path(path.parent_path().c_str());
  char* parent_uri = g_file_get_uri(parent);
  g_object_unref(parent);
  const gboolean ok = g_app_info_launch_default_for_uri(parent_uri, nullptr, &err);
  g_free(parent_uri);
  if (!ok) {
    return std::unexpected(take_error(err, "cannot show the file"));
  }
  return {};
}

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (!ok) {
    return std::unexpected(take_error(err, "cannot move to the trash"));
  }
  return {};
}

}  // namespace app_lib::platform
