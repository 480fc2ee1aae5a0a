// The folder chooser on GTK 3.
#include "corvane_platform_linux/folder_chooser.h"

#include <gtk/gtk.h>

#include "corvane_core/logging.h"

namespace corvane_platform_linux::folder_chooser {

namespace {

constexpr std::string_view kLogTarget = "corvane_platform_linux::folder_chooser";

struct Pending {
  std::optional<Chosen> done;
};

void free_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (!pending->done) return;
  Chosen done = std::move(*pending->done);
  pending->done.reset();
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen.emplace(std::string(name));
      g_free(name);
    }
  }
  // The dialog goes before the answer, so an answer that opens another
  // chooser never finds this one still up.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  done(std::move(chosen));
}

}  // namespace

void show_folder_chooser(const std::string& title, Chosen done) {
  if (gdk_display_get_default() == nullptr) {
    corvane_core::logging::warn(kLogTarget, "no display to show the folder chooser on");
    return;
  }
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Owned by the response handler from here and freed with the dialog. The
  // window manager's close button is a response (a cancel); a dialog
  // destroyed some other way without one drops `done` uncalled.
  auto* pending = new Pending{std::move(done)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, free_pending, GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace corvane_platform_linux::folder_chooser
