/*
 * Builds and runs the GTK window that shows the host's picture: free functions work out sizes and
 * positions, and ViewerWindow applies them to the widgets. show_with_layer() makes the window and
 * connects its signals; after that, GTK's allocate, map and state events drive sizing, placement
 * and full-screen changes. Handlers and title-bar buttons can be added only after that call, since
 * their methods return at once without a window. size_ holds the content's size in logical pixels,
 * and placed_ records that automatic placement is over. close() cuts the signals before it
 * destroys the widgets.
 */
#include "corvane_viewer_linux/window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_viewer_linux/title_bar_glyph.h"
#include "corvane_viewer_linux/wayland/window_system.h"

namespace corvane_viewer_linux::window {

namespace window_impl {
namespace {

namespace logging = corvane_core::logging;
namespace glyph = title_bar_glyph;
constexpr std::string_view kTarget = "corvane_viewer_linux::window";

// Scales one side to device pixels, limits it to 640 to 16384 and clears the lowest bit to make it
// even: 1000.6 at scale 1.25 rounds to 1251 and gives 1250. NaN is caught first, because clamp
// would pass it on and casting it to an integer is undefined.
std::uint16_t desktop_side(double v, double scale) {
  const double scaled = std::round(v * scale);
  if (std::isnan(scaled)) return 640;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(std::clamp(scaled, 640.0, 16384.0)) & ~1u);
}

// GDK may know no primary monitor, as on Wayland, so the first one stands in. The result is still
// null without a display or without monitors.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (display == nullptr) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// GDK gives geometry in logical pixels, and origin and size are both multiplied to device pixels:
// 1920 by 1080 at scale 2 becomes 3840 by 2160.
LocalScreen screen_of(GdkMonitor* monitor) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return LocalScreen{g.x * scale, g.y * scale, static_cast<std::uint32_t>(std::max(0, g.width) * scale),
                     static_cast<std::uint32_t>(std::max(0, g.height) * scale), static_cast<double>(scale)};
}

void toggle_fullscreen(GtkWidget* view) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  // gtk_widget_get_toplevel returns the topmost ancestor even if that is no window, hence the type
  // check.
  if (top == nullptr || !GTK_IS_WINDOW(top) || !gtk_widget_get_realized(top)) return;
  logging::info(kTarget, "[CV-VIEW] titlebar glyph toggled fullscreen");
  GdkWindow* gw = gtk_widget_get_window(top);
  // The state is read from GDK and not from a flag kept here, so the toggle is also right after
  // the window manager changed it.
  if (gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    gtk_window_unfullscreen(GTK_WINDOW(top));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(top));
  }
}

void set_tooltip(GtkWidget* view, std::string_view text) {
  gtk_widget_set_tooltip_text(view, std::string(text).c_str());
}

// The hint's look: light text on a dark, rounded plate, readable over any
// picture in either theme.
void style_hint(GtkWidget* label) {
  // Built on first use and shared by later hints. It is added to the label's own style context, so
  // the rest of the program keeps its look.
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p,
                                    "label.corvane-hint { background-color: rgba(0, 0, 0, 0.72); color: #ffffff;"
                                    " border: 1px solid rgba(255, 255, 255, 0.3); padding: 10px 18px; border-radius: 9px; font-size: 15px; }",
                                    -1, nullptr);
    return p;
  }();
  GtkStyleContext* style = gtk_widget_get_style_context(label);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(style, "corvane-hint");
}

}  // namespace
}  // namespace window_impl

using namespace window_impl;

// Shrinks the content to fit the work area with its aspect kept, and never enlarges it. 3840 by
// 2160 in 1920 by 1000: the width is cut to 1920, which gives a height of 1080; that exceeds 1000,
// so the width becomes 1777.8 and the height 1000.
std::optional<Size> fit_content(double cw, double ch, double work_w, double work_h) noexcept {
  // The !(x > 0) form turns away NaN along with zero and negative values. A negative work size
  // comes from fit_window when the chrome is larger than the work area.
  if (!(work_h > 0) || !(cw > 0) || !(ch > 0) || !(work_w > 0)) return std::nullopt;
  const double aspect = cw / ch;
  double w = std::fmin(cw, work_w);
  double h = w / aspect;
  if (work_h < h) w = aspect * work_h;
  h = std::fmin(work_h, h);
  return Size{w, h};
}

std::optional<Size> fit_window(double cw, double ch, double work_w, double work_h, Chrome chrome) noexcept {
  return fit_content(cw, ch, work_w - chrome.width, work_h - chrome.height);
}

// Centres the window with its chrome, then moves in by the left and top borders. 1000 by 700 with
// chrome 40 high and no side borders, in a 1920 by 1080 area at 0,0, gives x = 460 and y = 170.
// The max with 0 makes a window that is too large start at the area's edge and not before it.
std::pair<int, int> centred_origin(const GdkRectangle& work, int w, int h, Chrome chrome) noexcept {
  return {work.x + std::max(0, (work.width - w - chrome.width) / 2) + chrome.left,
          work.y + std::max(0, (work.height - h - chrome.height) / 2) + chrome.top};
}

std::pair<std::uint16_t, std::uint16_t> rdp_desktop_size(double w, double h, double scale) noexcept {
  return {desktop_side(w, scale), desktop_side(h, scale)};
}

// The coordinates are relative to the primary monitor, so x = -1920 with a primary at 1920 lands
// at 0.
std::pair<int, int> span_origin(const GdkRectangle& primary, double x, double y) noexcept {
  return {primary.x + static_cast<int>(std::lround(x)), primary.y + static_cast<int>(std::lround(y))};
}

// The wish is stored even when it can't take effect yet, so that leaving full screen can honour
// it. A value comes back only when the shown state changes; nullopt tells apply_transfer to leave
// the widgets alone.
std::optional<bool> TransferAccessory::set_visible(bool visible) noexcept {
  wanted = visible;
  const bool target = visible && !fullscreen;
  if (!installed || target == shown) return std::nullopt;
  shown = target;
  return target;
}

// Once installed, this returns a value even when shown stays the same, unlike set_visible.
// set_accessories_hidden has just switched all the boxes, the transfer button's too, so its
// visibility has to be applied again.
std::optional<bool> TransferAccessory::fullscreen_changed(bool entered) noexcept {
  fullscreen = entered;
  const bool show = !entered && wanted;
  if (!installed) return std::nullopt;
  shown = show;
  return show;
}

// The button starts hidden. fullscreen keeps its value, so a button added during full screen stays
// hidden until the window leaves it.
void TransferAccessory::install() noexcept {
  installed = true;
  wanted = false;
  shown = false;
}

// Centres a square 5 pixels smaller than the shorter side. For 24 by 20 the side is 15, the origin
// 4.5, 2.5 and each bracket arm 6.75.
FullscreenGlyph fullscreen_glyph(double w, double h) noexcept {
  FullscreenGlyph g;
  g.side = std::min(w, h) - 5;
  g.x0 = (w - g.side) / 2;
  g.y0 = (h - g.side) / 2;
  g.bracket = 0.45 * g.side;
  return g;
}

// Strokes two corner brackets, top right and bottom left; the second move_to starts a new subpath,
// so no line joins them.
void draw_fullscreen_glyph(cairo_t* cr, double w, double h, const glyph::Rgba& colour) {
  const auto g = fullscreen_glyph(w, h);
  const double s = g.side, k = g.bracket;
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_move_to(cr, g.x0 + s - k, g.y0);
  cairo_line_to(cr, g.x0 + s, g.y0);
  cairo_line_to(cr, g.x0 + s, g.y0 + k);
  cairo_move_to(cr, g.x0 + k, g.y0 + s);
  cairo_line_to(cr, g.x0, g.y0 + s);
  cairo_line_to(cr, g.x0, g.y0 + s - k);
  glyph::set_source(cr, colour);
  cairo_set_line_width(cr, 1.8);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// A click only asks for the change. The title bar and the hint follow in on_fullscreen, once GTK
// reports the new window state.
FullscreenToggleView::FullscreenToggleView()
    : GlyphView(
          WIDTH, HEIGHT,
          [](GtkWidget* view, cairo_t* cr, double w, double h) {
            draw_fullscreen_glyph(cr, w, h, glyph::secondary_label_colour(view));
          },
          [](GtkWidget* view, GdkEventButton*) { toggle_fullscreen(view); }) {
  set_tooltip(widget(), FULLSCREEN_TOOLTIP);
}

// Leaving full screen shows every accessory without exception, even a transfer button that nobody
// asked for; on_fullscreen corrects that one afterwards.
void set_accessories_hidden(ViewerWindow& window, bool hidden) {
  for (GtkWidget* box : window.accessories_) {
    gtk_widget_set_visible(box, hidden ? FALSE : TRUE);
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_set_visible(GTK_WIDGET(c->data), hidden ? FALSE : TRUE);
    // Frees the list alone; the widgets in it belong to the box.
    g_list_free(children);
  }
  logging::info(kTarget, "[CV-VIEW] fullscreen: titlebar accessories",
                {{"hidden", hidden}, {"count", window.accessories_.size()}});
}

// GTK takes plain C callbacks, so these are static and get the ViewerWindow as their data pointer.
// Being nested, they can reach its private members.
struct ViewerWindow::Signals {
  // Returning TRUE stops GTK from destroying the window, which is left to close(). The action is
  // copied before the call because close() clears close_action_, which would destroy the function
  // while it runs.
  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* self = static_cast<ViewerWindow*>(data);
    gtk_widget_hide(w);
    // The action may close and even drop this window: nothing of it is
    // touched afterwards.
    auto action = self->close_action_;
    if (action) action();
    return TRUE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The event also comes for other changes, such as maximizing, so the changed mask is tested
    // before the new state.
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      static_cast<ViewerWindow*>(data)->on_fullscreen((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    }
    return FALSE;
  }
  static gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
    auto* self = static_cast<ViewerWindow*>(data);
    const double width = gtk_widget_get_allocated_width(w);
    const double height = gtk_widget_get_allocated_height(w);
    if (self->layer_) {
      self->layer_->draw(cr, width, height);
    } else {
      // Without a layer the area is painted black.
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_paint(cr);
    }
    return TRUE;
  }
  static void on_allocate(GtkWidget*, GdkRectangle* a, gpointer data) {
    static_cast<ViewerWindow*>(data)->on_allocated(a->width, a->height);
  }
  static void on_map(GtkWidget*, gpointer data) { static_cast<ViewerWindow*>(data)->keep_within_work_area(); }
  // The compositor's shortcuts go to the host while the window is focused
  // (on Wayland; X11 needs nothing).
  static gboolean on_focus_in(GtkWidget* w, GdkEventFocus*, gpointer) {
    wayland::keep_shortcuts(w, true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget* w, GdkEventFocus*, gpointer) {
    wayland::keep_shortcuts(w, false);
    return FALSE;
  }
  // The id is cleared because G_SOURCE_REMOVE ends the timer; with a stale id,
  // show_fullscreen_hint would try to remove a source that no longer exists.
  static gboolean on_hint_timeout(gpointer data) {
    auto* self = static_cast<ViewerWindow*>(data);
    self->hint_timer_ = 0;
    if (self->hint_ != nullptr) gtk_widget_hide(self->hint_);
    return G_SOURCE_REMOVE;
  }
  // The text is chosen each time GTK asks, so it follows the shared flag even if something other
  // than a click changed it.
  static gboolean on_control_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip* tooltip, gpointer data) {
    auto* self = static_cast<ViewerWindow*>(data);
    const bool view_only = self->view_only_ && self->view_only_->load();
    gtk_tooltip_set_text(tooltip, std::string(view_only ? CONTROL_TOOLTIP_VIEW_ONLY : CONTROL_TOOLTIP_IN_CONTROL).c_str());
    return TRUE;
  }
};

// The title names the host or the saved connection as their text came:
// drawn by the rule for peers' text (direction controls shown, not applied).
ViewerWindow::ViewerWindow(std::string title, double width, double height)
    : title_(corvane_core::text::drawn_text(title)), busy_title_(corvane_core::text::drawn_text(title)),
      size_{width, height} {}

ViewerWindow::~ViewerWindow() { close(); }

void ViewerWindow::show_with_layer(std::shared_ptr<content_layer::ContentLayer> layer) {
  // With a window already there, the call only brings it forward and the given layer is dropped. A
  // held window stays off the screen until reveal().
  if (window_ != nullptr) {
    if (!held_) gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  // No dark preference is set here: GTK's setting is the process's, and it
  // would turn every page of the program dark once a session starts.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns the toplevel's first reference. This one keeps window_ valid until close() releases
  // it.
  g_object_ref(window_);
  header_ = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window_), header_);
  // After the titlebar: setting one clears the title.
  gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());

  layer_ = std::move(layer);
  area_ = gtk_drawing_area_new();
  // A drawing area gets no pointer or scroll events unless they are asked for, and no keyboard
  // focus without can_focus below.
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  gtk_widget_set_can_focus(area_, TRUE);
  // The picture, with the full-screen hint above it (events pass through
  // the hint to the picture).
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), area_);
  hint_ = gtk_label_new(std::string(FULLSCREEN_HINT).c_str());
  style_hint(hint_);
  gtk_widget_set_halign(hint_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(hint_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(hint_, 40);
  // Keeps the show_all calls below from showing the hint, which is for show_fullscreen_hint to do.
  gtk_widget_set_no_show_all(hint_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hint_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), hint_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // The handlers get a raw this, so the ids are kept for close() to disconnect them before the
  // object goes.
  area_signals_.push_back(g_signal_connect(area_, "draw", G_CALLBACK(Signals::on_draw), this));
  area_signals_.push_back(g_signal_connect(area_, "size-allocate", G_CALLBACK(Signals::on_allocate), this));
  window_signals_.push_back(g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::on_delete), this));
  window_signals_.push_back(g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::on_state), this));
  window_signals_.push_back(g_signal_connect(window_, "map", G_CALLBACK(Signals::on_map), this));
  window_signals_.push_back(g_signal_connect(window_, "focus-in-event", G_CALLBACK(Signals::on_focus_in), this));
  window_signals_.push_back(g_signal_connect(window_, "focus-out-event", G_CALLBACK(Signals::on_focus_out), this));

  fullscreen_toggle_ = std::make_unique<FullscreenToggleView>();
  add_accessory(fullscreen_toggle_->widget());

  // Never larger than the work area it opens on: the chrome is known only
  // once the window is on screen, so keep_within_work_area checks again
  // after the first allocation.
  if (auto work = work_area()) {
    if (auto fit = fit_window(size_.width, size_.height, work->width, work->height, chrome())) size_ = *fit;
  }
  // The default size counts the header bar, while size_ is the content alone: 800 by 600 under a
  // 46 pixel bar asks for 800 by 646.
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(size_.width)),
                              static_cast<int>(std::lround(size_.height)) + titlebar_height());
  if (held_) {
    // Everything inside shown, the window itself made but not mapped: its
    // number exists for the input monitor, nothing is on screen yet.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
    gtk_widget_show_all(header_);
    gtk_widget_realize(window_);
  } else {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  if (layer_) layer_->attach(area_);
}

// held_ is dropped even without a window, so that a later show_with_layer shows it at once.
void ViewerWindow::reveal() {
  if (!held_) return;
  held_ = false;
  if (window_ == nullptr) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// Uses the preferred height, which GTK can give before the first allocation, when show_with_layer
// needs it. The height is 0 if the bar is hidden or the window undecorated.
int ViewerWindow::titlebar_height() const {
  if (header_ == nullptr || !gtk_widget_get_visible(header_) || !gtk_window_get_decorated(GTK_WINDOW(window_))) {
    return 0;
  }
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(header_, &minimum, &natural);
  return natural;
}

// Each view gets a box of its own, which set_accessories_hidden can switch as a whole. Needs
// header_, so it may run only after show_with_layer has made it.
GtkWidget* ViewerWindow::add_accessory(GtkWidget* view) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(box), view);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header_), box);
  gtk_widget_show_all(box);
  accessories_.push_back(box);
  return box;
}

// Measures the space the window takes beyond its content. Until the window is mapped and laid out
// only the header's preferred height is known, and that estimate is returned.
Chrome ViewerWindow::chrome() const {
  Chrome c{0, titlebar_height(), 0, 0};
  GdkWindow* gw = window_ != nullptr ? gtk_widget_get_window(window_) : nullptr;
  const int aw = area_ != nullptr ? gtk_widget_get_allocated_width(area_) : 0;
  const int ah = area_ != nullptr ? gtk_widget_get_allocated_height(area_) : 0;
  // GTK reports 1 by 1 for a widget that has had no allocation, so sizes up to 1 mean the layout
  // is still to come.
  if (gw == nullptr || !gtk_widget_get_mapped(window_) || aw <= 1 || ah <= 1) return c;
  // The toplevel's own window holds the header bar and the resize borders;
  // a frame of the window manager lies around it.
  const int tw = gtk_widget_get_allocated_width(window_);
  const int th = gtk_widget_get_allocated_height(window_);
  if (tw < aw || th < ah) return c;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gw, &frame);
  const int own_w = gdk_window_get_width(gw), own_h = gdk_window_get_height(gw);
  // Adds what the toplevel has beyond the content to what the window manager's frame adds outside
  // it. A toplevel 1052 wide around content 1000 wide, with no outer frame, gives 52.
  c.width = tw - aw + std::max(0, frame.width - own_w);
  c.height = th - ah + std::max(0, frame.height - own_h);
  // The toolkit's resize borders: where the content sits in the toplevel,
  // less the header bar above it. A move places the window inside them (a
  // window manager's frame is part of what it places).
  int x = 0, y = 0;
  if (gtk_widget_translate_coordinates(area_, window_, 0, 0, &x, &y)) {
    const int header = header_ != nullptr && gtk_widget_get_mapped(header_) ? gtk_widget_get_allocated_height(header_) : 0;
    c.left = std::max(0, x);
    // y counts from the toplevel's top edge, so the header must come off: content at y = 72 under
    // a 46 pixel bar leaves a border of 26.
    c.top = std::max(0, y - header);
  }
  return c;
}

std::optional<GdkRectangle> ViewerWindow::work_area() const {
  if (window_ == nullptr) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gw = gtk_widget_get_window(window_);
  // An unrealized window has no GdkWindow and so no monitor of its own; the primary one is taken
  // until then.
  GdkMonitor* monitor = gw != nullptr ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (monitor == nullptr) monitor = primary_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  return work;
}

// Called on map and after allocations, because the check needs the window both mapped and laid
// out. Whichever call first finds both does the work, and placed_ makes the later ones return.
void ViewerWindow::keep_within_work_area() {
  if (placed_ || window_ == nullptr || transfer_.fullscreen || !gtk_widget_get_mapped(window_)) return;
  if (gtk_widget_get_allocated_width(area_) <= 1 || gtk_widget_get_allocated_height(area_) <= 1) return;
  // Set before the resize below, whose allocation leads back here through on_allocated. It also
  // holds if no work area is found, so the check is not tried again.
  placed_ = true;
  const auto work = work_area();
  if (!work) return;
  const Chrome c = chrome();
  // A window that fits stays where the window manager put it.
  if (size_.width + c.width <= work->width && size_.height + c.height <= work->height) return;
  resize_into(size_.width, size_.height, *work, c);
}

// Sizes and centres the window for the given content. Without a usable fit nothing changes, and
// placed_ keeps its value.
void ViewerWindow::resize_into(double content_w, double content_h, const GdkRectangle& work, Chrome c) {
  const auto fit = fit_window(content_w, content_h, work.width, work.height, c);
  if (!fit) return;
  const int w = static_cast<int>(std::lround(fit->width));
  const int h = static_cast<int>(std::lround(fit->height));
  // A resize gives the content's size (the header bar comes on top, unlike
  // with the default size).
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  const auto [x, y] = centred_origin(work, w, h, c);
  // X11 honours this; Wayland leaves the position of a toplevel to the compositor.
  gtk_window_move(GTK_WINDOW(window_), x, y);
  placed_ = true;
  // The target counts as the size at once; the allocation that follows replaces it with what the
  // window really got.
  size_ = *fit;
}

// size_ and the resize handler get logical pixels, the layer device pixels: 800 by 600 at scale 2
// reaches the layer as 1600 by 1200.
void ViewerWindow::on_allocated(int width, int height) {
  if (width <= 0 || height <= 0) return;
  size_ = {static_cast<double>(width), static_cast<double>(height)};
  if (layer_) {
    const int scale = gtk_widget_get_scale_factor(area_);
    layer_->resized(width * scale, height * scale);
  }
  if (resize_action_) resize_action_(size_.width, size_.height);
  if (!placed_ && width > 1 && height > 1) keep_within_work_area();
}

void ViewerWindow::on_fullscreen(bool entered) {
  transfer_.fullscreen = entered;
  set_accessories_hidden(*this, entered);
  // Must follow the line above, which shows all accessories on leaving; this hides the transfer
  // button again if it is not wanted.
  apply_transfer(transfer_.fullscreen_changed(entered));
  show_fullscreen_hint(entered);
}

void ViewerWindow::show_fullscreen_hint(bool shown) {
  // A timer from an earlier entry would hide the new hint too soon, so it is cancelled first.
  if (hint_timer_ != 0) {
    g_source_remove(hint_timer_);
    hint_timer_ = 0;
  }
  if (hint_ == nullptr) return;
  if (!shown) {
    gtk_widget_hide(hint_);
    return;
  }
  gtk_widget_show(hint_);
  hint_timer_ = g_timeout_add(FULLSCREEN_HINT_MS, &Signals::on_hint_timeout, this);
}

// Box and button are switched together, since add_transfer_button hid both; showing one alone
// would leave the button unseen.
void ViewerWindow::apply_transfer(std::optional<bool> visible) {
  if (!visible || transfer_box_ == nullptr || !transfer_button_) return;
  gtk_widget_set_visible(transfer_box_, *visible ? TRUE : FALSE);
  gtk_widget_set_visible(transfer_button_->widget(), *visible ? TRUE : FALSE);
}

Size ViewerWindow::size() const { return size_; }

// A held window has a number too, because show_with_layer realizes it. The number is 0 before that
// and after close().
std::int64_t ViewerWindow::window_number() const {
  if (window_ == nullptr) return 0;
  return wayland::window_number(gtk_widget_get_window(window_));
}

double ViewerWindow::backing_scale() const {
  if (window_ == nullptr) return 1.0;
  return gtk_widget_get_scale_factor(window_);
}

void ViewerWindow::fit_to_source(double capture_width, double capture_height) {
  if (window_ == nullptr) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  // A full-screen window keeps its size. Either sign is enough, the flag set by the last state
  // event or GDK's own state, and size_ is taken from the real allocation.
  if (transfer_.fullscreen || (gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0)) {
    const int w = gtk_widget_get_allocated_width(area_);
    const int h = gtk_widget_get_allocated_height(area_);
    if (w > 0 && h > 0) size_ = {static_cast<double>(w), static_cast<double>(h)};
    logging::info(kTarget, "[CV-VIEW] window fit skipped \u2014 window is fullscreen",
                  {{"cap_w", capture_width}, {"cap_h", capture_height}});
    return;
  }
  const auto work = work_area();
  if (!work) return;
  // The whole window fits the work area, not only its content: the header
  // bar and the borders come off the space the picture may take.
  resize_into(capture_width, capture_height, *work, chrome());
}

void ViewerWindow::set_host_busy(bool busy) {
  // An empty result leaves the title as it is. Without a window the new title is only stored, and
  // show_with_layer sets it later.
  if (auto title = busy_title_.update(busy)) {
    title_ = *title;
    if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
  }
}

// nullopt means there is no display; an empty list means a display without monitors.
std::optional<std::vector<LocalScreen>> local_screens() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  std::vector<LocalScreen> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(screen_of(m));
  }
  return out;
}

std::optional<LocalScreen> primary_screen() {
  GdkMonitor* m = primary_monitor(gdk_display_get_default());
  if (m == nullptr) return std::nullopt;
  return screen_of(m);
}

void ViewerWindow::span_local_displays(double x, double y, double width, double height) {
  if (window_ == nullptr) return;
  GdkMonitor* primary = primary_monitor(gtk_widget_get_display(window_));
  if (primary == nullptr) return;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(primary, &geometry);
  // A window laid over local displays is placed by its layout, never
  // pulled into one work area.
  placed_ = true;
  // Without decorations titlebar_height() is 0, so the header no longer counts as chrome.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_present(GTK_WINDOW(window_));
  const auto [ox, oy] = span_origin(geometry, x, y);
  gtk_window_move(GTK_WINDOW(window_), ox, oy);
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
}

void ViewerWindow::install_close_handler(std::function<void()> action) {
  if (window_ == nullptr) return;
  close_action_ = std::move(action);
}

// Shares resize_action_ with install_rdp_resize_handler, so whichever is installed last replaces
// the other. The stored values are logical pixels.
void ViewerWindow::install_resize_handler(SharedF64 width, SharedF64 height) {
  if (window_ == nullptr) return;
  resize_action_ = [width = std::move(width), height = std::move(height)](double w, double h) {
    if (width) width->store(w);
    if (height) height->store(h);
  };
}

// Stores the logical size as the plain handler does and also sends a desktop size for the host. It
// runs on every allocation with a positive size, so send_resize may get the same size more than
// once.
void ViewerWindow::install_rdp_resize_handler(SharedF64 width, SharedF64 height, bool spanning, double scale,
                                              std::function<void(std::uint16_t, std::uint16_t)> send_resize) {
  if (window_ == nullptr) return;
  resize_action_ = [width = std::move(width), height = std::move(height), spanning, scale,
                    send = std::move(send_resize)](double w, double h) {
    if (width) width->store(w);
    if (height) height->store(h);
    // A window spanning local displays stores its size but sends no new desktop size.
    if (spanning || !send) return;
    // 1280 by 720 at scale 1.5 is sent as 1920 by 1080.
    const auto [dw, dh] = rdp_desktop_size(w, h, scale);
    send(dw, dh);
  };
}

void ViewerWindow::add_control_toggle(control_toggle::SharedFlag view_only, std::function<void()> toggle) {
  if (window_ == nullptr) return;
  // Copied before the view takes the other pointer; both share one flag, which the subtitle and
  // tooltip read.
  view_only_ = view_only;
  // A click changes the flag: the subtitle follows it at once.
  auto clicked = [this, toggle = std::move(toggle)] {
    if (toggle) toggle();
    update_control_state();
  };
  control_toggle_ = std::make_unique<control_toggle::ControlToggleView>(std::move(view_only), std::move(clicked));
  GtkWidget* view = control_toggle_->widget();
  gtk_widget_set_has_tooltip(view, TRUE);
  // This id is not kept: close() finds the handler by its data pointer.
  g_signal_connect(view, "query-tooltip", G_CALLBACK(Signals::on_control_tooltip), this);
  add_accessory(view);
  update_control_state();
}

void ViewerWindow::update_control_state() {
  if (header_ == nullptr) return;
  const bool view_only = view_only_ && view_only_->load();
  // A null subtitle removes the line. The temporary string lives until the call ends, and GTK
  // copies the text.
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header_), view_only ? std::string(VIEW_ONLY_SUBTITLE).c_str() : nullptr);
  // Makes GTK ask again, so that a tooltip already open changes its text.
  if (control_toggle_) gtk_widget_trigger_tooltip_query(control_toggle_->widget());
}

void ViewerWindow::add_report_button(std::function<void()> action) {
  if (window_ == nullptr) return;
  report_button_ = std::make_unique<report_button::ReportButtonView>(std::move(action));
  set_tooltip(report_button_->widget(), REPORT_TOOLTIP);
  add_accessory(report_button_->widget());
}

void ViewerWindow::add_transfer_button(std::function<void()> action) {
  if (window_ == nullptr) return;
  transfer_button_ = std::make_unique<transfer_button::TransferButtonView>(std::move(action));
  set_tooltip(transfer_button_->widget(), TRANSFER_TOOLTIP);
  transfer_box_ = add_accessory(transfer_button_->widget());
  // add_accessory has just shown both widgets; they are hidden to match the state that install()
  // sets.
  gtk_widget_set_visible(transfer_box_, FALSE);
  gtk_widget_set_visible(transfer_button_->widget(), FALSE);
  transfer_.install();
}

void ViewerWindow::add_display_picker(display_picker::Closures closures) {
  if (window_ == nullptr) return;
  display_picker_ = std::make_unique<display_picker::DisplayPickerView>(std::move(closures));
  set_tooltip(display_picker_->widget(), DISPLAY_PICKER_TOOLTIP);
  add_accessory(display_picker_->widget());
}

void ViewerWindow::set_transfer_button_visible(bool visible) { apply_transfer(transfer_.set_visible(visible)); }

// For changes of the flag made elsewhere than by a click on the toggle.
void ViewerWindow::refresh_control_toggle() {
  if (control_toggle_) control_toggle_->refresh();
  update_control_state();
}

// The order matters here: signals first, then the layer and views, then the window. A second call
// finds window_ null and returns, so the destructor may follow an explicit close.
void ViewerWindow::close() {
  if (window_ == nullptr) return;
  // Hiding and destroying the widgets emits signals, which must no longer reach this object.
  for (gulong id : window_signals_) g_signal_handler_disconnect(window_, id);
  for (gulong id : area_signals_) g_signal_handler_disconnect(area_, id);
  window_signals_.clear();
  area_signals_.clear();
  close_action_ = nullptr;
  resize_action_ = nullptr;
  if (hint_timer_ != 0) g_source_remove(hint_timer_);
  hint_timer_ = 0;
  hint_ = nullptr;
  // The tooltip handler also holds this, and must go before the toggle's view is reset.
  if (control_toggle_) g_signal_handlers_disconnect_by_data(control_toggle_->widget(), this);
  // The layer lets go while the drawing area still exists.
  if (layer_) layer_->detach();
  control_toggle_.reset();
  fullscreen_toggle_.reset();
  GtkWidget* w = window_;
  // Cleared before the destroy, so that methods called meanwhile see no window and return.
  window_ = nullptr;
  header_ = nullptr;
  area_ = nullptr;
  transfer_box_ = nullptr;
  accessories_.clear();
  gtk_widget_hide(w);
  gtk_widget_destroy(w);
  // Gives back the reference taken in show_with_layer.
  g_object_unref(w);
}

std::string ViewerWindow::title() const { return title_; }

GtkWidget* ViewerWindow::control_toggle_widget() const { return control_toggle_ ? control_toggle_->widget() : nullptr; }
GtkWidget* ViewerWindow::report_button_widget() const { return report_button_ ? report_button_->widget() : nullptr; }
GtkWidget* ViewerWindow::transfer_button_widget() const {
  return transfer_button_ ? transfer_button_->widget() : nullptr;
}
GtkWidget* ViewerWindow::display_picker_widget() const {
  return display_picker_ ? display_picker_->widget() : nullptr;
}
GtkWidget* ViewerWindow::fullscreen_toggle_widget() const {
  return fullscreen_toggle_ ? fullscreen_toggle_->widget() : nullptr;
}

}  // namespace corvane_viewer_linux::window
