// The only file that includes WebKitGTK: its headers are heavy, so it is
// compiled on its own, outside the unity batches.
#include "corvane_platform_linux/webview.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <map>
#include <utility>
#include <mutex>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_platform_linux::webview {

namespace logging = corvane_core::logging;
using corvane_core::json::Json;

namespace {

constexpr std::string_view LOG_TARGET = "corvane_platform_linux::webview";

// The bridge's page side: defined before any page script runs, in the top
// frame of corvane://app/ pages only.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.corvane;
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args = {}) =>
    post(JSON.stringify({ cmd, args })).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw new Error(reply.error);
    });
  // Files dropped on the window: the shell answers one waiting message per
  // drop with {position, paths}, or null when this window takes no drops.
  const drops = window.webkit.messageHandlers.corvaneFileDrop;
  const waitDrop = drops.postMessage.bind(drops);
  const dropListeners = [];
  let waiting = false;
  const awaitDrop = () => {
    if (waiting) return;
    waiting = true;
    waitDrop("wait").then((text) => {
      waiting = false;
      const drop = JSON.parse(text);
      if (drop === null) return;
      for (const listener of dropListeners.slice()) {
        try {
          listener(drop);
        } catch (e) {
          console.error(e);
        }
      }
      awaitDrop();
    }, () => {
      waiting = false;
    });
  };
  const onFileDrop = (listener) => {
    if (typeof listener !== "function") throw new TypeError("onFileDrop takes a function");
    dropListeners.push(listener);
    awaitDrop();
    return () => {
      const at = dropListeners.indexOf(listener);
      if (at >= 0) dropListeners.splice(at, 1);
    };
  };
  Object.defineProperty(window, "__CORVANE__", {
    value: Object.freeze({ invoke, onFileDrop }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

// Filled once by init and read by the handlers below: web is the WebKit context new views join,
// options holds the callbacks and switches of the embedding program.
struct Context {
  WebKitWebContext* web = nullptr;
  ContextOptions options;
};

Context* context = nullptr;  // main thread; lives as long as the process

class GtkWebWindow;
// Open windows by label. The pointers are weak, so the registry keeps no window alive. The map is
// never deleted, so it can be used even while the process destroys its statics, and std::less<>
// lets find take a string_view without a copy.
std::map<std::string, std::weak_ptr<GtkWebWindow>, std::less<>>& windows() {
  static auto* map = new std::map<std::string, std::weak_ptr<GtkWebWindow>, std::less<>>;
  return *map;
}

bool within_origin(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(ORIGIN); }

// The code is NOT_FOUND whatever the reason; only the text differs. WebKit takes its own copy of
// the error, so it is freed here.
void finish_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves one page resource: the address is checked, options.resources turns the path into a body,
// and the body goes back as a 200 response. Every way out finishes the request, because a request
// dropped without an answer leaves the page waiting.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view u = uri ? uri : "";
  if (!(u == "corvane://app" || u.starts_with(ORIGIN))) {
    finish_error(request, "only corvane://app/ is served");
    return;
  }
  if (context == nullptr || !context->options.resources) {
    finish_error(request, "no UI files");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto resource = context->options.resources(path ? path : "/");
  if (!resource) {
    finish_error(request, resource.error());
    return;
  }
  // Copies the body, so the stream can be read after resource is gone. From here each object holds
  // a reference to the one before it, and the local one is given up at once.
  GBytes* bytes = g_bytes_new(resource->body.data(), resource->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(resource->body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, resource->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (resource->csp) soup_message_headers_append(headers, "Content-Security-Policy", resource->csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Keeps navigation inside ORIGIN: addresses within it are used, others are logged and ignored.
// TRUE means that the decision was made here, FALSE leaves it to WebKit, as for responses.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (within_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        logging::warn(LOG_TARGET, "navigation outside the application refused", {{"uri", uri ? uri : ""}});
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      logging::warn(LOG_TARGET, "new window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// window.open: no page gets a window of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A top-level GTK window with one web view. Callers own it through shared_ptr; GTK and WebKit
// handlers hold weak_ptr copies, so a late signal finds either a live object or nothing. window_
// and view_ turn null when GTK destroys the window, which can happen while the object lives on, so
// show, hide and the like test window_ first. After make_shared, build must run once before the
// rest is of use.
class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  explicit GtkWebWindow(WindowSettings settings) : settings_(std::move(settings)) {}
  ~GtkWebWindow() override {
    if (window_ != nullptr) {
      GtkWidget* w = GTK_WIDGET(window_);
      // By now weak_ptr::lock fails, so on_destroy returns early and on_destroyed is not called on
      // this path. The registry entry stays behind expired; window_of reads it as no window and
      // create_window overwrites it.
      window_ = nullptr;
      gtk_widget_destroy(w);
    }
  }

  std::expected<void, std::string> build();

  const std::string& label() const override { return settings_.label; }
  void* gtk_window() const override { return window_; }
  void present() override {
    if (window_ == nullptr) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void show() override {
    if (window_ != nullptr) gtk_widget_show(GTK_WIDGET(window_));
  }
  void hide() override {
    if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void iconify() override {
    if (window_ != nullptr) gtk_window_iconify(window_);
  }
  void deiconify() override {
    if (window_ != nullptr) gtk_window_deiconify(window_);
  }
  void focus() override {
    if (window_ != nullptr) gtk_window_present(window_);
  }
  bool visible() const override { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  // Closes from the main loop rather than inside the call, so a caller running in one of the
  // window's own callbacks gets to finish first. The weak copy does not keep the window alive
  // until then. gtk_window_close raises delete-event, so on_delete can still keep the window open.
  void close() override {
    std::weak_ptr<GtkWebWindow> weak = weak_from_this();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<std::weak_ptr<GtkWebWindow>*>(data);
          if (auto self = w->lock(); self && self->window_ != nullptr) gtk_window_close(self->window_);
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkWebWindow>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); });
  }

  WebKitWebView* view() const { return view_; }
  // The page's message waiting for the next drop.
  void wait_for_drop(MessageReply reply);
  const WindowSettings& settings() const { return settings_; }
  // Needs a built window, as window_ is not tested here; build and window_operation both make sure
  // of it. Sizes are logical pixels.
  void set_min_size(int width, int height) {
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

 private:
  // Each handler gets its own heap copy of a weak_ptr as data, freed when the signal is
  // disconnected. A shared_ptr there would make the window keep itself alive.
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_drop_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time, gpointer data);
  static void on_drag_leave(GtkWidget*, GdkDragContext* drag, guint time, gpointer data);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time, gpointer data);
  static void on_drag_data(GtkWidget*, GdkDragContext* drag, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self);
  // Whether this window takes `drag` itself rather than leaving it to
  // WebKit: a drag of files onto an application page of a window that
  // takes file drops.
  bool takes_drag(GdkDragContext* drag) const;
  void deliver_drop(int x, int y, GtkSelectionData* data);

  WindowSettings settings_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<MessageReply> drop_waiter_;
  GdkDragContext* dropping_ = nullptr;  // the drop whose files were asked for
  int drop_x_ = 0, drop_y_ = 0;         // where it fell, in the view's logical pixels
};

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<GtkWebWindow>*>(data);
  // Holding the object here lets on_destroyed drop the last outside reference without freeing it
  // in the middle of this function.
  auto self = weak->lock();
  if (!self) return;
  // Cleared before the callback, so show, hide and the like do nothing when called from
  // on_destroyed, and the destructor does not destroy the widget a second time.
  self->window_ = nullptr;
  self->view_ = nullptr;
  auto& map = windows();
  // The entry is erased only if it points to this window, so another window registered under the
  // same label is left alone.
  if (auto it = map.find(self->settings_.label); it != map.end() && it->second.lock() == self) map.erase(it);
  if (self->settings_.on_destroyed) self->settings_.on_destroyed();
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
  if (!self || !self->settings_.on_close_request) return FALSE;
  // GTK reads TRUE as stop: when on_close_request answers false the window stays, and with true,
  // or with no callback, GTK goes on to destroy it.
  return self->settings_.on_close_request() ? FALSE : TRUE;
}

// Entry point for invoke in the bridge script: the text it posts goes to options.on_message with
// the window's label, and the answer sent through the MessageReply resolves the promise in the
// page.
gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
  if (!self || self->view_ == nullptr || context == nullptr || !context->options.on_message) return FALSE;
  // Looks at the page's address at the time of the message, a second check besides the script's
  // allow list, since the message handler itself is registered for whatever page the view shows.
  if (!within_origin(webkit_web_view_get_uri(self->view_))) {
    logging::warn(LOG_TARGET, "a command message from outside the application was ignored");
    return FALSE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    // The text may carry secrets the page typed (the handler wipes its own
    // copy): JSC's copy is overwritten before it is freed.
    gchar* s = jsc_value_to_string(value);
    if (s != nullptr) {
      text = s;
      OPENSSL_cleanse(s, std::strlen(s));
    }
    g_free(s);
  }
  // MessageReply takes its own references, so on_message may store it and answer after this
  // handler has returned.
  context->options.on_message(self->settings_.label, std::move(text), MessageReply(reply, jsc_value_get_context(value)));
  return TRUE;
}

// Takes the page's wait message. A window without file drops answers null at once, which ends the
// script's waiting loop; otherwise the message is parked until deliver_drop answers it.
gboolean GtkWebWindow::on_drop_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
  if (!self || self->view_ == nullptr || !within_origin(webkit_web_view_get_uri(self->view_))) return FALSE;
  MessageReply answer(reply, jsc_value_get_context(value));
  if (!self->settings_.file_drops) {
    answer.send("null");
    return TRUE;
  }
  self->wait_for_drop(std::move(answer));
  return TRUE;
}

void GtkWebWindow::wait_for_drop(MessageReply reply) {
  // A page loaded anew asks again; the earlier page's message is let go.
  if (drop_waiter_) drop_waiter_->send("null");
  drop_waiter_ = std::move(reply);
}

bool GtkWebWindow::takes_drag(GdkDragContext* drag) const {
  if (!settings_.file_drops || view_ == nullptr || !within_origin(webkit_web_view_get_uri(view_))) return false;
  const GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  // Targets are the formats the source offers; dragged text or an image without text/uri-list is
  // left to WebKit.
  for (GList* t = gdk_drag_context_list_targets(drag); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uris) return true;
  }
  return false;
}

gboolean GtkWebWindow::on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
  if (!self || !self->takes_drag(drag)) return FALSE;  // WebKit's own
  // Copy is preferred over a suggested move, since the files stay where they are; a source that
  // offers no copy gets its own suggestion back.
  const GdkDragAction offered = gdk_drag_context_get_actions(drag);
  gdk_drag_status(drag, (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(drag),
                  time);
  return TRUE;
}

// drag-leave has no return value with which to claim it, so WebKit's own handler is kept out by
// stopping the emission.
void GtkWebWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer data) {
  auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
  if (self && self->takes_drag(drag)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean GtkWebWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time,
                                    gpointer data) {
  auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
  if (!self || !self->takes_drag(drag)) return FALSE;
  // Set before the data is asked for, as on_drag_data recognises its own request by this pointer.
  // The files arrive in that later signal, so the drop point is kept along with it.
  self->dropping_ = drag;
  self->drop_x_ = x;
  self->drop_y_ = y;
  gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkWebWindow::on_drag_data(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection,
                                guint, guint time, gpointer data) {
  auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
  if (!self || drag != self->dropping_) return;  // data WebKit asked for
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  self->dropping_ = nullptr;
  const bool got = selection != nullptr && gtk_selection_data_get_length(selection) >= 0;
  // Called after a failed transfer too, because the source waits for it. The plain FALSE tells the
  // source not to delete its files.
  gtk_drag_finish(drag, got ? TRUE : FALSE, FALSE, time);
  if (got) self->deliver_drop(self->drop_x_, self->drop_y_, selection);
}

// Turns the dropped URI list into the {position, paths} message and answers the waiting page with
// it. With no local file in the list the page's message stays parked for the next drop.
void GtkWebWindow::deliver_drop(int x, int y, GtkSelectionData* selection) {
  Json paths = Json::array();
  int refused = 0;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* host = nullptr;
    // Undoes the percent escapes, and gives null for anything that is not a valid file URI.
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    // Only files of this machine: a URI of another scheme, or naming
    // another host, is no path here.
    const bool local = path != nullptr && (host == nullptr || *host == '\0' || std::strcmp(host, "localhost") == 0 ||
                                           std::strcmp(host, g_get_host_name()) == 0);
    if (local) {
      paths.push_back(std::string(path));
    } else {
      ++refused;
    }
    g_free(host);
    g_free(path);
  }
  g_strfreev(uris);
  if (refused > 0) logging::info(LOG_TARGET, "dropped items that are not local files were left out", {{"count", refused}});
  if (paths.empty()) return;
  if (!drop_waiter_) {
    logging::info(LOG_TARGET, "files were dropped on a page that does not listen for them");
    return;
  }
  // GTK counts logical pixels and the page is sent device pixels: a drop at 120, 40 with scale 2
  // goes out as 240, 80.
  const int scale = view_ != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(view_)) : 1;
  const Json drop{{"position", {{"x", x * scale}, {"y", y * scale}}}, {"paths", std::move(paths)}};
  // The slot is emptied before the answer goes out, since the script asks for the next drop as
  // soon as it has handled this one.
  MessageReply reply = std::move(*drop_waiter_);
  drop_waiter_.reset();
  reply.send(drop.dump());
}

void GtkWebWindow::on_view_close(WebKitWebView*, gpointer) {
  if (context != nullptr && context->options.on_automation_close) context->options.on_automation_close();
}

// Makes the GTK window and the web view and starts loading the page. The object must already
// belong to a shared_ptr, as weak_from_this gives an empty pointer otherwise and no handler would
// find the window; context must be set, which create_window sees to.
std::expected<void, std::string> GtkWebWindow::build() {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return std::unexpected(std::string("GTK could not make a window"));
  window_ = GTK_WINDOW(widget);
  gtk_window_set_title(window_, corvane_core::text::drawn_text(settings_.title).c_str());
  gtk_window_set_role(window_, settings_.label.c_str());
  gtk_window_set_default_size(window_, settings_.width, settings_.height);
  if (settings_.min_width > 0 || settings_.min_height > 0) set_min_size(settings_.min_width, settings_.min_height);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"corvane://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvane", nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_message),
                        new std::weak_ptr<GtkWebWindow>(weak_from_this()),
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); },
                        static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvaneFileDrop", nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::corvaneFileDrop", G_CALLBACK(on_drop_message),
                        new std::weak_ptr<GtkWebWindow>(weak_from_this()),
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); },
                        static_cast<GConnectFlags>(0));

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const bool driven = context->options.automation;
  // The web context, the content manager and the automation flag can be set only while the view is
  // constructed, hence g_object_new. The view takes its own references to settings and content, so
  // the local ones are given up after it.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context->web, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            driven ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  if (driven) g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  // Dragged files go to the page, not to WebKit (which would open them):
  // these handlers run before the view's own and stop it for such drags.
  const auto connect_drag = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(view, signal, handler, new std::weak_ptr<GtkWebWindow>(weak_from_this()),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); },
                          static_cast<GConnectFlags>(0));
  };
  connect_drag("drag-motion", G_CALLBACK(on_drag_motion));
  connect_drag("drag-leave", G_CALLBACK(on_drag_leave));
  connect_drag("drag-drop", G_CALLBACK(on_drag_drop));
  connect_drag("drag-data-received", G_CALLBACK(on_drag_data));
  gtk_container_add(GTK_CONTAINER(widget), view);
  gtk_widget_show(view);
  g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), new std::weak_ptr<GtkWebWindow>(weak_from_this()),
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); },
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(widget, "delete-event", G_CALLBACK(on_delete), new std::weak_ptr<GtkWebWindow>(weak_from_this()),
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); },
                        static_cast<GConnectFlags>(0));
  // Loaded only now, with the script, the handlers and the policy in place, so that they apply to
  // the first page too.
  const std::string uri = std::string(ORIGIN) + settings_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
  if (settings_.visible) gtk_widget_show(widget);
  return {};
}

// Hands the automation client the view of the window labelled main instead of making a new one, so
// the session drives the application's own window. build has already marked that view as
// controlled by automation.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  auto& map = windows();
  if (auto it = map.find("main"); it != map.end())
    if (auto w = it->second.lock()) return w->view();
  logging::warn(LOG_TARGET, "the automation session asked for a view before the main window was made");
  return nullptr;
}

// The application info names the program to the client that starts the session. create-web-view is
// a signal of the session, so it can be connected only once this handler has been given one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "corvane-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
  logging::info(LOG_TARGET, "automation session started");
}

// Null both for an unknown label and for an entry whose window is gone.
std::shared_ptr<GtkWebWindow> window_of(std::string_view label) {
  auto& map = windows();
  if (auto it = map.find(label); it != map.end()) return it->second.lock();
  return nullptr;
}

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json point_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// GDK gives geometry in logical pixels, which are multiplied by the monitor's own scale: 1280 by
// 720 at scale 2 is reported as 2560 by 1440. No monitor gives a JSON null, and so does a missing
// model name.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return Json();
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  Json out = Json::object();
  out["name"] = model ? Json(model) : Json();
  out["position"] = point_json(g.x * scale, g.y * scale);
  out["size"] = size_json(g.width * scale, g.height * scale);
  out["scale_factor"] = scale;
  out["work_area"] = Json{{"position", point_json(work.x * scale, work.y * scale)},
                          {"size", size_json(work.width * scale, work.height * scale)}};
  return out;
}

std::optional<int> int_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Written as a negated range so that NaN, which fails both comparisons, is refused too; casting
  // it or a value too large for int would be undefined. Fractions are cut toward zero, so 12.9
  // gives 12.
  if (!(v >= -1e6 && v <= 1e6)) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

MessageReply::MessageReply(void* reply, void* js_context) : reply_(reply), js_(js_context) {
  if (reply_ != nullptr) webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(reply_));
  if (js_ != nullptr) g_object_ref(js_);
}
MessageReply::MessageReply(MessageReply&& other) noexcept : reply_(other.reply_), js_(other.js_) {
  other.reply_ = nullptr;
  other.js_ = nullptr;
}
MessageReply& MessageReply::operator=(MessageReply&& other) noexcept {
  if (this != &other) {
    // Drops the reply held so far without answering it. The self test above matters here, since a
    // self-move would otherwise release the very references it is about to take.
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    js_ = std::exchange(other.js_, nullptr);
  }
  return *this;
}
MessageReply::~MessageReply() { release(); }

void MessageReply::release() {
  if (reply_ != nullptr) webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(reply_));
  if (js_ != nullptr) g_object_unref(js_);
  reply_ = nullptr;
  js_ = nullptr;
}

// Answers at most once: release empties the object, so further calls return at the top. The page
// gets a string and parses it as JSON.
void MessageReply::send(const std::string& json_text) {
  if (reply_ == nullptr || js_ == nullptr) return;
  JSCValue* value = jsc_value_new_string(static_cast<JSCContext*>(js_), json_text.c_str());
  webkit_script_message_reply_return_value(static_cast<WebKitScriptMessageReply*>(reply_), value);
  g_object_unref(value);
  release();
}

// Sets up the one web context of the process; a second call fails once that exists. It has to come
// before the first window, or create_window makes a context with defaults that cannot be replaced.
std::expected<void, std::string> init(ContextOptions options) {
  if (context != nullptr) return std::unexpected(std::string("the web context exists already"));
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  const std::string data = (options.data_dir / "data").string();
  const std::string cache = (options.data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (web == nullptr) return std::unexpected(std::string("WebKit could not make a web context"));
  // WebKit wants the sandbox chosen before any web process is started, so it is set before a view
  // exists.
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, std::string(SCHEME).c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(SCHEME).c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  // Assigned last, so a context that could not be made leaves the pointer null and init can be
  // tried again.
  context = new Context{web, std::move(options)};
  return {};
}

std::expected<std::shared_ptr<Window>, std::string> create_window(WindowSettings settings) {
  if (context == nullptr) {
    // A window of a program that set up no context of its own (tests of one
    // window): the default folders, no files, no handler.
    auto made = init(ContextOptions{std::filesystem::temp_directory_path() / ("corvane-webview-" + std::to_string(getpid())),
                                    {}, {}, false, {}});
    if (!made) return std::unexpected(made.error());
  }
  if (window_of(settings.label)) return std::unexpected("a window labelled " + settings.label + " exists already");
  auto window = std::make_shared<GtkWebWindow>(std::move(settings));
  if (auto built = window->build(); !built) return std::unexpected(built.error());
  // The registry holds a weak pointer only, so the returned shared_ptr must be kept: dropping the
  // last one destroys the window.
  windows()[window->label()] = window;
  return window;
}

std::shared_ptr<Window> find_window(std::string_view label) { return window_of(label); }

// Runs one named operation on a window and answers with JSON, null for the setters. Sizes and
// positions read from GTK are logical pixels and are multiplied by the scale: 800 by 600 at scale
// 2 is answered as 1600 by 1200. An unknown name or a bad argument comes back as an error.
std::expected<Json, std::string> window_operation(std::string_view label, std::string_view op, const Json& args) {
  auto window = window_of(label);
  if (!window || window->gtk_window() == nullptr) return std::unexpected("no window labelled " + std::string(label));
  auto* gtk = static_cast<GtkWindow*>(window->gtk_window());
  GtkWidget* widget = GTK_WIDGET(gtk);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (op == "scale_factor") return Json(scale);
  if (op == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(gtk, &w, &h);
    return size_json(w * scale, h * scale);
  }
  if (op == "outer_size" || op == "outer_position") {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkRectangle frame{};
    // The frame extents include the window manager's decorations. A window that is not realized
    // has no GdkWindow yet, and GTK's own position and size stand in.
    if (gdk != nullptr) {
      gdk_window_get_frame_extents(gdk, &frame);
    } else {
      gtk_window_get_position(gtk, &frame.x, &frame.y);
      gtk_window_get_size(gtk, &frame.width, &frame.height);
    }
    if (op == "outer_size") return size_json(frame.width * scale, frame.height * scale);
    return point_json(frame.x * scale, frame.y * scale);
  }
  if (op == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  if (op == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (op == "current_monitor") {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk != nullptr) return monitor_json(gdk_display_get_monitor_at_window(display, gdk));
    int x = 0, y = 0;
    gtk_window_get_position(gtk, &x, &y);
    return monitor_json(gdk_display_get_monitor_at_point(display, x, y));
  }
  if (op == "set_size" || op == "set_min_size") {
    const auto w = int_arg(args, "width");
    const auto h = int_arg(args, "height");
    // Zero passes here: set_size raises it to 1, since gtk_window_resize takes only positive
    // sizes, while set_min_size hands it on as it is.
    if (!w || !h || *w < 0 || *h < 0) return std::unexpected(std::string(op) + " needs a width and a height");
    if (op == "set_size") {
      gtk_window_resize(gtk, std::max(1, *w), std::max(1, *h));
    } else {
      static_cast<GtkWebWindow*>(window.get())->set_min_size(*w, *h);
    }
    return Json();
  }
  if (op == "set_position") {
    const auto x = int_arg(args, "x");
    const auto y = int_arg(args, "y");
    if (!x || !y) return std::unexpected(std::string("set_position needs x and y"));
    // Positions come in as device pixels, the reverse of outer_position, and integer division cuts
    // toward zero: 101 at scale 2 moves the window to 50.
    gtk_window_move(gtk, *x / scale, *y / scale);
    return Json();
  }
  return std::unexpected(std::string(op) + " is not a window operation");
}

}  // namespace corvane_platform_linux::webview
