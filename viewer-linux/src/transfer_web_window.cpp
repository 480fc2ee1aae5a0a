// The only file that includes WebKitGTK: its headers are heavy, so it is
// compiled on its own, outside the unity batches.
#include "corvane_viewer_linux/transfer_web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "corvane_platform_linux/main_loop.h"

namespace corvane_viewer_linux::transfer_web_window {

// Held by shared_ptr so that the destroy handler and posted closures can keep weak references to
// it and find out when the object is gone. exists() reads the atomic flag and leaves the window
// pointer alone.
struct TransferWebWindow::State {
  Settings settings;
  GtkWindow* window = nullptr;  // main thread only
  std::atomic<bool> open{false};
};

namespace {

// Runs when the user closes the window as well as after gtk_widget_destroy. Clearing the pointer
// is what lets a later build() make a new window.
void on_destroy(GtkWidget*, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<TransferWebWindow::State>*>(data);
  if (auto state = weak->lock()) {
    state->window = nullptr;
    state->open.store(false);
  }
}

// GLib calls this when the handler's closure is released, so the heap-allocated weak_ptr goes with
// the connection.
void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<TransferWebWindow::State>*>(data); }

}  // namespace

TransferWebWindow::TransferWebWindow(Settings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
}

TransferWebWindow::~TransferWebWindow() {
  // May run off the main thread: the window goes on the main loop.
  if (state_->window == nullptr) return;
  // The closure carries the widget and its own reference, because state_ may be gone by the time
  // the main loop runs it.
  auto* widget = GTK_WIDGET(g_object_ref(state_->window));
  corvane_platform_linux::main_loop::post_to_main([widget] {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  });
}

bool TransferWebWindow::exists() const { return state_->open.load(); }

std::expected<void, std::string> TransferWebWindow::build() {
  // A second call while the window exists succeeds and changes nothing.
  if (state_->window != nullptr) return {};
  const Settings& s = state_->settings;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return std::unexpected(std::string("GTK could not make a window"));
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(widget), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), s.page_uri.c_str());

  state_->window = window;
  state_->open.store(true);
  // The handler gets a weak_ptr of its own; a strong one would keep State alive for as long as the
  // window.
  g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), new std::weak_ptr<State>(state_), free_weak,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show_all(widget);
  return {};
}

void TransferWebWindow::front() {
  if (state_->window == nullptr) return;
  gtk_window_deiconify(state_->window);
  gtk_window_present(state_->window);
}

void TransferWebWindow::focus() {
  if (state_->window != nullptr) gtk_window_present(state_->window);
}

void TransferWebWindow::close_later() {
  // Weak, since the object may be dropped before the closure runs. The window is checked again
  // there because the user may have closed it meanwhile.
  std::weak_ptr<State> weak = state_;
  corvane_platform_linux::main_loop::post_to_main([weak] {
    if (auto state = weak.lock(); state && state->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state->window));
  });
}

}  // namespace corvane_viewer_linux::transfer_web_window
