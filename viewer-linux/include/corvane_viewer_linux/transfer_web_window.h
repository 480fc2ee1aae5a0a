// The transfer window on GTK: one top-level GtkWindow holding a WebKitGTK
// view on a page, with a title, a default size and a minimum size (geometry
// hints). Fronting un-minimises and presents it; closing is posted to the
// main loop. The window is forgotten when it is destroyed, however that
// happens (the user's close button included).
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace corvane_viewer_linux::transfer_web_window {

struct Settings {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string page_uri;
};

// exists() may be asked on any thread; everything else runs on the main
// thread.
class TransferWebWindow {
 public:
  explicit TransferWebWindow(Settings settings);
  ~TransferWebWindow();
  TransferWebWindow(const TransferWebWindow&) = delete;
  TransferWebWindow& operator=(const TransferWebWindow&) = delete;

  bool exists() const;
  // Builds and shows the window (nothing when it exists).
  std::expected<void, std::string> build();
  // gtk_window_deiconify, then gtk_window_present.
  void front();
  void focus();
  // Destroys the window from the main loop's next turn.
  void close_later();

  struct State;  // shared with the window's destroy handler

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane_viewer_linux::transfer_web_window
