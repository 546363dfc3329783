#pragma once
/// Native file and message dialogs, answered asynchronously on the main
/// thread.

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace app_lib::window {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  ///< without the dot
};

struct FileDialogRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

/// Shows an open or save dialog; `done` gets the chosen paths (none when
/// cancelled).
void show_file_dialog(GtkWindow* parent, const FileDialogRequest& request,
                      std::function<void(std::vector<std::string>)> done);

struct MessageRequest {
  std::string title;
  std::string message;
  std::string kind;  ///< "info", "warning" or "error"
  bool ok_cancel = false;
};

/// Shows a message box; `done` gets true when OK was pressed.
void show_message(GtkWindow* parent, const MessageRequest& request, std::function<void(bool)> done);

}  // namespace app_lib::window
