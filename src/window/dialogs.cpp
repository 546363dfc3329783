/*
 * Shows native GTK file choosers and message boxes without blocking: each show function returns
 * once the dialog is up, and the answer arrives later through the caller's callback. The callback
 * travels in a small heap object passed as signal data. The response handler takes it back, frees
 * that object and the dialog, and only then calls it.
 */
#include "window/dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>

namespace app_lib::window {

namespace {

struct FileDone {
  std::function<void(std::vector<std::string>)> done;
};

// Any response other than accept, such as cancel, yields an empty list, so the callback runs
// either way.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* fd = static_cast<FileDone*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l != nullptr; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
    }
    // GTK hands over both the list and its strings; the paths were copied above, so both are freed
    // here.
    g_slist_free_full(files, g_free);
  }
  // The callback is moved out first because deleting the holder would destroy it. Running it last
  // means it may open another dialog with this one already released.
  auto done = std::move(fd->done);
  delete fd;
  g_object_unref(dialog);
  done(std::move(paths));
}

struct MessageDone {
  std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* md = static_cast<MessageDone*>(data);
  auto done = std::move(md->done);
  delete md;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  done(response == GTK_RESPONSE_OK);
}

}  // namespace

void show_file_dialog(GtkWindow* parent, const FileDialogRequest& request,
                      std::function<void(std::vector<std::string>)> done) {
  // Save wins over directory when both are set.
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent, action,
                                  request.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save ? TRUE : FALSE);
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  }
  if (!request.default_path.empty()) {
    const std::filesystem::path p(request.default_path);
    std::error_code ec;
    // The error code overload keeps a missing or unreadable path from throwing; such a path counts
    // as a file. For a save to /tmp/a.txt, the folder becomes /tmp and the suggested name a.txt.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      }
      if (request.save) {
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    }
  }
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      // Extensions match in either case.
      std::string upper = ext;
      // Only ASCII letters change: "png" adds *.png and *.PNG, while "*" or "7" has no distinct
      // upper form and adds nothing more.
      for (auto& c : upper) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      }
      if (upper != ext) {
        gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
    }
    // The chooser takes over the filter's floating reference, so no unref follows.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), new FileDone{std::move(done)});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(GtkWindow* parent, const MessageRequest& request, std::function<void(bool)> done) {
  const GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                              : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
  // The title goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             request.ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             request.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.message.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageDone{std::move(done)});
  gtk_widget_show_all(dialog);
}

}  // namespace app_lib::window
