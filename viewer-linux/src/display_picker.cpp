/*
 * Draws a monitor-shaped button whose click opens a GTK menu for picking a display and, when
 * offered, adding or removing a virtual one. open_menu() asks the view's closures for the current
 * labels, menu_model() turns them into plain entries, and these become menu items whose handlers
 * call back out. The remove callbacks are shared by the whole process under a mutex, while the
 * other closures belong to each view. Menu items hold a plain pointer to the view's state, so the
 * state destroys its menu when it goes.
 */
#include "corvane_viewer_linux/display_picker.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "corvane_viewer_linux/title_bar_glyph.h"

namespace corvane_viewer_linux::display_picker {

namespace glyph = title_bar_glyph;

namespace display_picker_impl {
namespace {

struct RemoveCallbacks {
  std::function<std::optional<std::uint32_t>()> query;
  std::function<void(std::uint32_t)> remove;
};

std::mutex& remove_mutex() {
  static std::mutex mu;
  return mu;
}
// Use only with remove_mutex() held.
std::optional<RemoveCallbacks>& remove_callbacks() {
  static std::optional<RemoveCallbacks> callbacks;
  return callbacks;
}

// Zero, negative and NaN products give 0, which callers treat as no size. Large ones are capped
// first, because converting an out-of-range double to an integer is undefined.
std::uint32_t device_pixels(double side, double scale) {
  const double v = std::round(side * scale);
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace
}  // namespace display_picker_impl

using namespace display_picker_impl;

// Replaces both callbacks together. They are called with the mutex held, so neither may call this
// function, which would deadlock.
void set_display_picker_remove(std::function<std::optional<std::uint32_t>()> query,
                               std::function<void(std::uint32_t slot)> remove) {
  std::lock_guard lock(remove_mutex());
  remove_callbacks() = RemoveCallbacks{std::move(query), std::move(remove)};
}

// Scales logical sizes to device pixels, so 1280x720 at scale 2 gives 2560x1440, with the refresh
// rate fixed at 60. Without a size, or if a side comes to 0, the default mode is returned.
ScreenMode screen_mode_from(std::optional<std::pair<double, double>> size, double scale) noexcept {
  if (!size) return {};
  const std::uint32_t w = device_pixels(size->first, scale);
  const std::uint32_t h = device_pixels(size->second, scale);
  if (w == 0 || h == 0) return {};
  return {w, h, 60};
}

// Needs no toolkit. The tag is the label's index for a display and the slot for a removal; the add
// entry's -2 is not read by its handler. No labels means no menu at all, even with an offer, and a
// current index past the end ticks nothing.
std::vector<MenuEntry> menu_model(const std::vector<std::string>& labels, std::size_t current, bool offers,
                                  const ScreenMode& mode, std::optional<std::uint32_t> removable_slot) {
  std::vector<MenuEntry> menu;
  if (labels.empty()) return menu;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    menu.push_back({MenuEntry::Kind::Display, labels[i], static_cast<std::int64_t>(i), i == current});
  }
  if (offers) {
    menu.push_back({MenuEntry::Kind::Separator, "", 0, false});
    menu.push_back({MenuEntry::Kind::Add,
                    "Add virtual display (" + std::to_string(mode.width) + "\u00d7" + std::to_string(mode.height) + ")",
                    -2, false});
  }
  if (removable_slot) menu.push_back({MenuEntry::Kind::Remove, "Remove virtual display", *removable_slot, false});
  return menu;
}

// Uses fixed coordinates and ignores the given size. The screen ends at y 13, the stand fills 13
// to 15 and the foot starts at 15, so they join into one shape.
void draw_glyph(cairo_t* cr, double, double, const glyph::Rgba& colour) {
  cairo_save(cr);
  cairo_new_path(cr);
  glyph::rounded_rect(cr, 2, 2, 18, 11, 2);
  cairo_rectangle(cr, 9.5, 13, 3, 2);
  glyph::rounded_rect(cr, 6, 15, 10, 1.8, 0.9);
  glyph::set_source(cr, colour);
  cairo_fill(cr);
  cairo_restore(cr);
}

struct DisplayPickerView::State {
  explicit State(Closures c) : closures(std::move(c)) {}
  Closures closures;
  GtkWidget* menu = nullptr;  // the last menu, destroyed with the next click or the view

  ~State() { drop_menu(); }
  // The menu is held by a reference of its own: the toolkit may destroy it
  // first (with the view it is attached to).
  void drop_menu() {
    if (menu == nullptr) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    menu = nullptr;
  }
};

namespace display_picker_impl {
namespace {

using State = DisplayPickerView::State;

void on_display(GtkMenuItem* item, gpointer data) {
  const auto tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "corvane-tag"));
  auto* s = static_cast<State*>(data);
  if (tag < 0 || !s->closures.pick) return;
  s->closures.pick(static_cast<std::size_t>(tag));
}

void on_add(GtkMenuItem*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // The mode is read again on activation, so a monitor change while the menu is open is taken into
  // account.
  const ScreenMode mode = DisplayPickerView::screen_mode();
  if (s->closures.add) s->closures.add(mode.width, mode.height, mode.refresh);
}

void on_remove(GtkMenuItem* item, gpointer) {
  const auto* slot = static_cast<const std::int64_t*>(g_object_get_data(G_OBJECT(item), "corvane-slot"));
  // The tag is 64 bits wide, so its range is checked before it is narrowed to a slot.
  if (slot == nullptr || *slot < 0 || *slot > std::numeric_limits<std::uint32_t>::max()) return;
  std::lock_guard lock(remove_mutex());
  if (remove_callbacks() && remove_callbacks()->remove) remove_callbacks()->remove(static_cast<std::uint32_t>(*slot));
}

void open_menu(GtkWidget* view, GdkEventButton* event, State* s) {
  if (!s->closures.list) return;
  auto [labels, current] = s->closures.list();
  // Returning here, before drop_menu(), leaves the previous menu as it was.
  if (labels.empty()) return;
  const bool offers = s->closures.offers && s->closures.offers();
  std::optional<std::uint32_t> slot;
  {
    std::lock_guard lock(remove_mutex());
    if (remove_callbacks() && remove_callbacks()->query) slot = remove_callbacks()->query();
  }
  const auto model = menu_model(labels, current, offers, offers ? DisplayPickerView::screen_mode() : ScreenMode{}, slot);

  s->drop_menu();
  GtkWidget* menu = gtk_menu_new();
  // Turns the new menu's floating reference into one the state owns, which drop_menu() gives back.
  g_object_ref_sink(menu);
  s->menu = menu;
  for (const auto& e : model) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::Display:
        item = gtk_check_menu_item_new_with_label(e.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked ? TRUE : FALSE);
        g_object_set_data(G_OBJECT(item), "corvane-tag", GINT_TO_POINTER(static_cast<int>(e.tag)));
        // Connected after the tick is set, because gtk_check_menu_item_set_active emits activate
        // on a change and would call pick while the menu is being built.
        g_signal_connect(item, "activate", G_CALLBACK(on_display), s);
        break;
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Add:
        item = gtk_menu_item_new_with_label(e.label.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(on_add), s);
        break;
      case MenuEntry::Kind::Remove:
        item = gtk_menu_item_new_with_label(e.label.c_str());
        // Stored on the heap because a 32-bit unsigned slot may not fit the int that
        // GINT_TO_POINTER carries. The item frees it when its data is cleared.
        g_object_set_data_full(G_OBJECT(item), "corvane-slot", new std::int64_t(e.tag),
                               [](gpointer p) { delete static_cast<std::int64_t*>(p); });
        g_signal_connect(item, "activate", G_CALLBACK(on_remove), s);
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
}

}  // namespace
}  // namespace display_picker_impl

DisplayPickerView::DisplayPickerView(Closures closures)
    : DisplayPickerView(std::make_shared<State>(std::move(closures))) {}

// The click handler's captured pointer is what keeps the state alive; state_ is taken from get()
// and adds no ownership.
DisplayPickerView::DisplayPickerView(std::shared_ptr<State> state)
    : GlyphView(
          WIDTH, HEIGHT,
          [](GtkWidget* view, cairo_t* cr, double w, double h) {
            draw_glyph(cr, w, h, glyph::secondary_label_colour(view));
          },
          [state](GtkWidget* view, GdkEventButton* event) { open_menu(view, event, state.get()); }),
      state_(state.get()) {}

GtkWidget* DisplayPickerView::menu() const { return state_->menu; }

// Some display servers report no primary monitor, so the first one is used instead. With no
// display or monitor the default mode is returned. The geometry is in logical pixels, hence the
// scale factor.
ScreenMode DisplayPickerView::screen_mode() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  return screen_mode_from(std::make_pair(static_cast<double>(geometry.width), static_cast<double>(geometry.height)),
                          gdk_monitor_get_scale_factor(monitor));
}

}  // namespace corvane_viewer_linux::display_picker
