// The open-file panel on GTK 3's native file chooser.
#include "corvane_platform_linux/file_chooser.h"

#include <gtk/gtk.h>

#include "corvane_core/logging.h"

namespace corvane_platform_linux::file_chooser {

namespace {

constexpr std::string_view kLogTarget = "corvane_platform_linux::file_chooser";

struct PendingFile {
  std::optional<Chosen> done;
};

void free_pending_file(gpointer data, GClosure*) { delete static_cast<PendingFile*>(data); }

void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<PendingFile*>(data);
  if (!pending->done) return;
  Chosen done = std::move(*pending->done);
  pending->done.reset();
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      chosen.emplace(std::string(name));
      g_free(name);
    }
  }
  // The panel goes before the answer, so an answer that opens another
  // panel never finds this one still up. Its last reference (the one
  // show_file_chooser holds) is dropped once this emission is over; that
  // frees `pending` with the handler.
  gtk_native_dialog_hide(native);
  g_idle_add(
      [](gpointer object) -> gboolean {
        g_object_unref(object);
        return G_SOURCE_REMOVE;
      },
      native);
  done(std::move(chosen));
}

}  // namespace

void show_file_chooser(const OpenFile& panel, Chosen done) {
  if (gdk_display_get_default() == nullptr) {
    corvane_core::logging::warn(kLogTarget, "no display to show the file chooser on");
    return;
  }
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(panel.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, panel.filter_name.c_str());
  gtk_file_filter_add_pattern(filter, panel.filter_pattern.c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  gtk_file_chooser_set_filter(chooser, filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Owned by the response handler from here and freed with the panel. The
  // window manager's close button and Escape are responses (a cancel).
  auto* pending = new PendingFile{std::move(done)};
  g_signal_connect_data(native, "response", G_CALLBACK(on_file_response), pending, free_pending_file,
                        GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace corvane_platform_linux::file_chooser
