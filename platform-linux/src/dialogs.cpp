/*
 * Shows GTK message boxes without blocking and hands the user's answer to a callback. confirm and
 * inform build the dialog, then show attaches the callback to the widget and connects on_response,
 * which destroys the widget and calls back. The set of open dialogs lets close_all remove those
 * still waiting; it has no lock and belongs to the main thread.
 */
#include "corvane_platform_linux/dialogs.h"

#include <gtk/gtk.h>

#include <set>

namespace corvane_platform_linux::dialogs {

namespace {

using Answer = std::move_only_function<void(bool)>;

std::set<GtkWidget*>& open_dialogs() {  // main thread
  static std::set<GtkWidget*> dialogs;
  return dialogs;
}

void on_response(GtkDialog* dialog, gint response, gpointer) {
  // Stealing takes the pointer without running its destroy function, so destroying the widget
  // below does not free the answer and this handler must delete it.
  auto* answer = static_cast<Answer*>(g_object_steal_data(G_OBJECT(dialog), "corvane-answer"));
  // Removed before it is destroyed, so the set never keeps a dangling pointer for close_all.
  open_dialogs().erase(GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Runs after the dialog is gone, so the callback may open another one or call close_all. Every
  // response but ACCEPT counts as false, including closing the window.
  if (answer != nullptr) {
    (*answer)(response == GTK_RESPONSE_ACCEPT);
    delete answer;
  }
}

// Shows `dialog` above the other windows with `default_response`; its
// answer goes to `answer` once.
void show(GtkWidget* dialog, gint default_response, Answer answer) {
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The destroy function frees an answer that was never stolen, as happens when close_all removes
  // the dialog.
  g_object_set_data_full(G_OBJECT(dialog), "corvane-answer", new Answer(std::move(answer)),
                         [](gpointer data) { delete static_cast<Answer*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
  open_dialogs().insert(dialog);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void confirm(const Confirmation& confirmation, Answer answer) {
  // The title goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", confirmation.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", confirmation.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), confirmation.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirmation.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirmation.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  // Cancel is the default, so pressing Enter straight away does not accept.
  show(dialog, GTK_RESPONSE_CANCEL, std::move(answer));
}

void inform(const std::string& title, const std::string& message, std::move_only_function<void()> done) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_ACCEPT);
  // The response is ignored: closing the window calls done just as the button does.
  show(dialog, GTK_RESPONSE_ACCEPT, [done = std::move(done)](bool) mutable {
    if (done) done();
  });
}

void close_all() {
  // The set is moved out first, so nothing that runs during destruction can disturb the loop. The
  // clear() is needed because a moved-from set has unspecified content.
  auto dialogs = std::move(open_dialogs());
  open_dialogs().clear();
  // Destroying a dialog emits no response, so the pending answers are freed without being called.
  for (GtkWidget* dialog : dialogs) gtk_widget_destroy(dialog);
}

}  // namespace corvane_platform_linux::dialogs
