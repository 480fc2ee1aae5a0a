// The tray on libayatana-appindicator3: an AppIndicator (a
// StatusNotifierItem with its menu over com.canonical.dbusmenu) holding a
// GtkMenu whose items are named by their ids.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <string>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "tray_backends.h"

namespace corvane_platform_linux::tray {

namespace {

// Builds the menu once from the settings, hands it to the indicator and passes clicks and watcher
// changes to the two callbacks. Signal handlers hold a raw pointer to the object, so it cannot be
// copied and disconnects them before it goes.
class AyatanaItem final : public StatusItem {
 public:
  explicit AyatanaItem(const ItemSettings& settings)
      : on_activate_(settings.on_activate), on_connection_(settings.on_connection) {
    menu_ = gtk_menu_new();
    // Turns the floating reference into one this object owns, which the destructor gives back.
    g_object_ref_sink(menu_);
    for (const auto& entry : settings.menu) {
      // An empty id means a separator: it gets no handler and no entry in items_, so it cannot be
      // changed later.
      GtkWidget* item = entry.id.empty()
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(corvane_core::text::drawn_text(entry.label).c_str());
      if (!entry.id.empty()) {
        // The widget name carries the id back to on_item_activate, which needs no lookup then.
        gtk_widget_set_name(item, entry.id.c_str());
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), this);
        items_[entry.id] = item;
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    const std::string folder = settings.icon_folder.string();
    indicator_ = app_indicator_new_with_path(settings.id.c_str(), settings.icon.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    // Without a watcher the library would fall back to an XEmbed status icon;
    // here no watcher means no tray (closing then minimises the window), so
    // the fallback is left out.
    APP_INDICATOR_GET_CLASS(indicator_)->fallback = nullptr;
    // These are fields of the class, not of the object, so the change reaches the other
    // AppIndicators of the process too.
    APP_INDICATOR_GET_CLASS(indicator_)->unfallback = nullptr;
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), this);
    app_indicator_set_title(indicator_, corvane_core::text::drawn_text(settings.title).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~AyatanaItem() override {
    // Handlers go first, so nothing that happens during the teardown calls back into this object.
    // The menu widget is destroyed after the indicator that shows it, and this object's own
    // reference to it is dropped at the end.
    g_signal_handlers_disconnect_by_data(indicator_, this);
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  AyatanaItem(const AyatanaItem&) = delete;
  AyatanaItem& operator=(const AyatanaItem&) = delete;

  // An unknown id is ignored, here and in set_enabled.
  void set_label(std::string_view id, std::string_view label) override {
    if (GtkWidget* item = find(id)) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), corvane_core::text::drawn_text(label).c_str());
    }
  }

  void set_enabled(std::string_view id, bool enabled) override {
    if (GtkWidget* item = find(id)) gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
  }

  void set_icon(std::string_view name) override {
    const std::string icon(name);
    // The title is passed as the icon's accessible description.
    app_indicator_set_icon_full(indicator_, icon.c_str(), app_indicator_get_title(indicator_));
  }

  void set_title(std::string_view title) override {
    app_indicator_set_title(indicator_, corvane_core::text::drawn_text(title).c_str());
  }

 private:
  GtkWidget* find(std::string_view id) const {
    const auto it = items_.find(std::string(id));
    return it == items_.end() ? nullptr : it->second;
  }

  static void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<AyatanaItem*>(data);
    // dbusmenu delivers a bus client's click on a disabled entry too.
    if (gtk_widget_get_sensitive(GTK_WIDGET(item)) == FALSE) return;
    const char* name = gtk_widget_get_name(GTK_WIDGET(item));
    if (self->on_activate_ && name != nullptr) self->on_activate_(name);
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<AyatanaItem*>(data);
    if (self->on_connection_) self->on_connection_(connected != FALSE);
  }

  std::function<void(const std::string&)> on_activate_;
  std::function<void(bool)> on_connection_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Borrowed pointers: the menu owns the items, so they are valid as long as menu_ is.
  std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace

// Tests what the constructor does not report: it returns no error, so a missing display or session
// bus has to be refused here, before an item is made.
std::expected<std::unique_ptr<StatusItem>, backend::Refusal> make_ayatana_item(const ItemSettings& settings) {
  if (gdk_display_get_default() == nullptr) {
    return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "no display: GTK is not initialised"});
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr && error->message != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "no session bus: " + why});
  }
  // The connection was only asked for as a test, and its reference is given back.
  g_object_unref(bus);
  return std::make_unique<AyatanaItem>(settings);
}

}  // namespace corvane_platform_linux::tray
