// The program's web views, the one user of WebKitGTK: one web context for
// the process, the "corvane" URI scheme the pages load from, the command
// bridge of each view and the windows that hold them.
//
// The scheme is secure and CORS-enabled but not local (a local scheme
// refuses module scripts); its one host is "app": corvane://app/index.html.
// A view navigates only within corvane://app/ and opens no new windows.
// Each view gets, in its top frame and only on corvane://app/ pages, a
// frozen `window.__CORVANE__.invoke(cmd, args = {})` that posts the JSON
// text {"cmd","args"} to the view's message handler "corvane"; the reply is
// the JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}, and
// invoke resolves with the value or rejects with an Error whose message is
// the sentence. Beside it, `__CORVANE__.onFileDrop(listener)` registers a
// listener for files dragged onto a window that takes file drops: each
// drop calls it with {"position": {"x", "y"}, "paths": [...]}, the position
// in device pixels from the view's top-left corner and the local paths of
// the dropped file:// URIs (other URIs are left out); it gives back a
// function that removes the listener. The shell takes such drags from
// WebKit, which would otherwise open the file.
//
// Everything here runs on the GTK main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"

namespace corvane_platform_linux::webview {

inline constexpr std::string_view SCHEME = "corvane";
inline constexpr std::string_view ORIGIN = "corvane://app/";

// The answer to one request of the scheme.
struct Resource {
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // sent as Content-Security-Policy
};
// Answers a path below corvane://app ("/index.html"); the error fails the
// request.
using ResourceSource = std::function<std::expected<Resource, std::string>(std::string_view path)>;

// The reply of one bridge message; answered once, on the main thread. A
// reply dropped unanswered leaves the page's promise to the caller: the
// desktop's Responder always answers.
class MessageReply {
 public:
  MessageReply() = default;
  // A WebKitScriptMessageReply and the JSCContext of its message, both
  // referenced.
  MessageReply(void* reply, void* js_context);
  MessageReply(MessageReply&& other) noexcept;
  MessageReply& operator=(MessageReply&& other) noexcept;
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;
  ~MessageReply();
  // Hands the reply's JSON text to the page.
  void send(const std::string& json_text);

 private:
  void release();
  void* reply_ = nullptr;
  void* js_ = nullptr;
};

// One message of a page of the application: the calling window's label,
// the message's text and its reply.
using MessageHandler = std::function<void(const std::string& label, std::string text, MessageReply reply)>;

struct ContextOptions {
  std::filesystem::path data_dir;  // the views' storage (local storage persists here)
  ResourceSource resources;
  MessageHandler on_message;
  // Test mode: a WebDriver may drive the views (session "corvane-desktop";
  // it gets the "main" view; closing a driven view calls on_automation_close).
  bool automation = false;
  std::function<void()> on_automation_close;
};

// Makes the process's web context; once, before the first window. False
// with the reason when it cannot be made.
std::expected<void, std::string> init(ContextOptions options);

struct WindowSettings {
  std::string label;  // "main", "transfer"
  std::string title;
  int width = 800, height = 600;          // inner, logical
  int min_width = 0, min_height = 0;      // inner, logical
  std::string page;                       // below ORIGIN: "index.html"
  bool visible = true;
  std::function<void()> on_destroyed;     // the window went away
  // The user asked to close the window (the title bar, Alt+F4): true lets
  // the window close, false keeps it. Unset: it closes.
  std::function<bool()> on_close_request;
  // Files dragged onto the window go to the page's onFileDrop listeners.
  bool file_drops = false;
};

// A top-level window holding one view; its window role is its label.
// Destroying the object destroys the window.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void* gtk_window() const = 0;  // GtkWindow*
  // Unminimise, show and focus (each step's failure ignored).
  virtual void present() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void iconify() = 0;
  virtual void deiconify() = 0;
  // Focus: raises the window and asks for the input focus.
  virtual void focus() = 0;
  virtual bool visible() const = 0;
  // Asks the window to close, through the event loop.
  virtual void close() = 0;
};

std::expected<std::shared_ptr<Window>, std::string> create_window(WindowSettings settings);
// The open window of that label, else nullptr.
std::shared_ptr<Window> find_window(std::string_view label);

// A window operation a page asks for by name ("inner_size", "set_size",
// ...), carried out on the window of `label`: sizes, positions and monitors
// in physical pixels, set_size and set_min_size taking logical ones.
// "current_monitor" is the monitor the window is on (null when none).
std::expected<corvane_core::json::Json, std::string> window_operation(std::string_view label, std::string_view op,
                                                                      const corvane_core::json::Json& args);

}  // namespace corvane_platform_linux::webview
