/*
 * Moves a path to the trash through GIO and turns a GError into the returned text.
 */
#include "platform/trash.hpp"

#include <gio/gio.h>

namespace app_lib::platform {

std::expected<void, std::string> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved == FALSE) {
    // The message is copied before the error that owns it is freed.
    std::string message = error != nullptr ? error->message : "cannot move the file to the Trash";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace app_lib::platform
