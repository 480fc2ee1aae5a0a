// The native viewer window: a GTK window whose header bar carries the
// title-bar views and whose content is a drawing area showing a content
// layer (the video display sink of a viewer session, the tile sink of an RDP
// monitor).
//
// Every viewer window has the full-screen glyph; a viewer session adds the
// control toggle, the report button, the transfer button and the display
// picker, packed at the header bar's end in that order. In full screen all
// of them are hidden; on leaving it they come back, the transfer button only
// while the session wants it. The window publishes its content size and its
// window number (the toplevel's X window id) through cells shared with the
// session; closing (the window manager's close) and resizing (the content
// area's new allocation) are reported to the session's handlers.
//
// Main thread only. Sizes are in GTK's logical pixels with a top-left
// origin.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_viewer_core/host_busy_note.h"
#include "corvane_viewer_linux/content_layer.h"
#include "corvane_viewer_linux/control_toggle.h"
#include "corvane_viewer_linux/display_picker.h"
#include "corvane_viewer_linux/report_button.h"
#include "corvane_viewer_linux/title_bar_glyph.h"
#include "corvane_viewer_linux/transfer_button.h"

namespace corvane_viewer_linux::window {

// What the title-bar views say on hover, and the hints the window shows
// where a person would otherwise have to guess a key.
inline constexpr std::string_view FULLSCREEN_TOOLTIP = "Full screen (Ctrl+Alt+F)";
inline constexpr std::string_view REPORT_TOOLTIP = "Report a problem";
inline constexpr std::string_view TRANSFER_TOOLTIP = "Transfer files";
inline constexpr std::string_view DISPLAY_PICKER_TOOLTIP = "Choose which of the host's displays to show";
inline constexpr std::string_view CONTROL_TOOLTIP_VIEW_ONLY =
    "View only \u2014 click the game controller or press Ctrl+Alt+C to take control";
inline constexpr std::string_view CONTROL_TOOLTIP_IN_CONTROL =
    "You have control \u2014 click the game controller or press Ctrl+Alt+C to go back to view only";
// The header bar's subtitle while the session is view only.
inline constexpr std::string_view VIEW_ONLY_SUBTITLE = "View only \u00b7 press Ctrl+Alt+C to take control";
// Shown over the picture for FULLSCREEN_HINT_MS after entering full screen.
inline constexpr std::string_view FULLSCREEN_HINT = "Press Ctrl+Alt+F to leave full screen";
inline constexpr unsigned FULLSCREEN_HINT_MS = 4000;

// A 64-bit float shared with the session and the input monitor: its bits
// in an atomic word.
class F64Cell {
 public:
  explicit F64Cell(double v = 0) : bits_(std::bit_cast<std::uint64_t>(v)) {}
  void store(double v) noexcept { bits_.store(std::bit_cast<std::uint64_t>(v)); }
  double load() const noexcept { return std::bit_cast<double>(bits_.load()); }

 private:
  std::atomic<std::uint64_t> bits_;
};
using SharedF64 = std::shared_ptr<F64Cell>;

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The content size for a host capture extent of cw x ch on a work area of
// W x H: one capture pixel per unit when it fits, else scaled down keeping
// its aspect ratio to fit both; nothing when a size is not above 0.
std::optional<Size> fit_content(double cw, double ch, double work_w, double work_h) noexcept;

// What a window adds around its content: the header bar, the toolkit's
// resize borders and any frame of the window manager.
struct Chrome {
  int width = 0;
  int height = 0;
  // The frame's edges left of and above the window proper (the toolkit's
  // resize borders, a frame of the window manager): a move places the
  // window proper, so the frame starts this far up and left of it.
  int left = 0;
  int top = 0;
};
// Where to move a window of content w x h with `chrome` so that its whole
// frame is centred in the work area (never above or left of it).
std::pair<int, int> centred_origin(const GdkRectangle& work, int w, int h, Chrome chrome) noexcept;
// The content size for cw x ch whose window, chrome included, fits the work
// area W x H (fit_content on what the chrome leaves).
std::optional<Size> fit_window(double cw, double ch, double work_w, double work_h, Chrome chrome) noexcept;

// The remote desktop size an RDP window of w x h at `scale` asks for: each
// side times scale, rounded half away from zero, clamped to 640..16384 and
// made even.
std::pair<std::uint16_t, std::uint16_t> rdp_desktop_size(double w, double h, double scale) noexcept;

// Where a window spanning the local display rectangle (x, y) goes: the
// rectangle is relative to the primary monitor's top-left corner, X's root
// coordinates also run top-down, so only the primary's origin is added.
std::pair<int, int> span_origin(const GdkRectangle& primary, double x, double y) noexcept;

// One local screen: a GDK monitor's geometry times its scale factor (device
// pixels, relative to the root window's origin) and that scale factor.
struct LocalScreen {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  friend bool operator==(const LocalScreen&, const LocalScreen&) = default;
};
// The default display's monitors in GDK's order; nothing without a display.
std::optional<std::vector<LocalScreen>> local_screens();
// The primary monitor (GDK's primary, else the first one); nothing without
// a display or monitors.
std::optional<LocalScreen> primary_screen();

// Whether the transfer button shows: the session's wish, held back in full
// screen. Each step answers the visibility to apply to an installed button
// when it changes.
struct TransferAccessory {
  bool installed = false;
  bool wanted = false;
  bool shown = false;
  bool fullscreen = false;

  // set_transfer_button_visible.
  std::optional<bool> set_visible(bool visible) noexcept;
  // Entering (true) or leaving (false) full screen.
  std::optional<bool> fullscreen_changed(bool entered) noexcept;
  // add_transfer_button: installed, hidden, not wanted.
  void install() noexcept;
};

// The full-screen glyph: two corner brackets of a square of side
// min(w, h) - 5 centred in the bounds, each bracket 0.45 x side long.
struct FullscreenGlyph {
  double x0 = 0, y0 = 0, side = 0, bracket = 0;
};
FullscreenGlyph fullscreen_glyph(double w, double h) noexcept;

class FullscreenToggleView : public title_bar_glyph::GlyphView {
 public:
  static constexpr int WIDTH = 22;
  static constexpr int HEIGHT = 18;

  FullscreenToggleView();
};

class ViewerWindow;

// Hides or shows every title-bar view of the window and logs
// "[CV-VIEW] fullscreen: titlebar accessories" with `hidden` and `count`.
void set_accessories_hidden(ViewerWindow& window, bool hidden);

class ViewerWindow {
 public:
  ViewerWindow(std::string title, double width, double height);
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // Creates and shows the window with `layer` as its content (none: black);
  // later calls only bring it to the front. After hold_until_revealed() the
  // window is made (it has its window number) but stays off screen until
  // reveal().
  void show_with_layer(std::shared_ptr<content_layer::ContentLayer> layer);
  void hold_until_revealed() noexcept { held_ = true; }
  // Puts a held window on screen; nothing for one already shown.
  void reveal();
  bool held() const noexcept { return held_; }
  void show_and_attach(std::shared_ptr<content_layer::ContentLayer> display_sink) {
    show_with_layer(std::move(display_sink));
  }
  void show_and_attach_tiles(std::shared_ptr<content_layer::ContentLayer> tile_sink) {
    show_with_layer(std::move(tile_sink));
  }

  // The content size: the content area's last allocation, or what was last
  // asked for (the creation size, a fit) when that is newer.
  Size size() const;
  // The toplevel's X window id, 0 without a window.
  std::int64_t window_number() const;
  // The window's scale factor, 1.0 without a window.
  double backing_scale() const;

  // Sizes the content to the capture extent, scaled down (aspect kept) so
  // that the whole window fits the work area of the monitor it is on, and
  // centres it there.
  void fit_to_source(double capture_width, double capture_height);
  void set_host_busy(bool busy);
  void span_local_displays(double x, double y, double width, double height);

  // The window manager's close (delete-event): the window hides and
  // `action` runs; the session then calls close().
  void install_close_handler(std::function<void()> action);
  // A viewer session's resize: the content size into the two cells.
  void install_resize_handler(SharedF64 width, SharedF64 height);
  // An RDP window's resize: the cells, and unless it spans a local display
  // the desktop size to ask for (rdp_desktop_size) to `send_resize`.
  void install_rdp_resize_handler(SharedF64 width, SharedF64 height, bool spanning, double scale,
                                  std::function<void(std::uint16_t, std::uint16_t)> send_resize);

  void add_control_toggle(control_toggle::SharedFlag view_only, std::function<void()> toggle);
  void add_report_button(std::function<void()> action);
  void add_transfer_button(std::function<void()> action);
  void add_display_picker(display_picker::Closures closures);
  void set_transfer_button_visible(bool visible);
  void refresh_control_toggle();
  // Removes the handlers and destroys the window; idempotent.
  void close();

  // What tests look at.
  GtkWidget* gtk_window() const noexcept { return window_; }
  GtkWidget* content_area() const noexcept { return area_; }
  const std::vector<GtkWidget*>& accessories() const noexcept { return accessories_; }
  const TransferAccessory& transfer() const noexcept { return transfer_; }
  bool fullscreen() const noexcept { return transfer_.fullscreen; }
  std::string title() const;
  GtkWidget* control_toggle_widget() const;
  GtkWidget* report_button_widget() const;
  GtkWidget* transfer_button_widget() const;
  GtkWidget* display_picker_widget() const;
  GtkWidget* fullscreen_toggle_widget() const;
  // The full-screen hint over the picture (shown for a few seconds after
  // entering full screen) and the header bar.
  GtkWidget* fullscreen_hint_widget() const noexcept { return hint_; }
  GtkWidget* header_bar() const noexcept { return header_; }
  display_picker::DisplayPickerView* display_picker_view() const { return display_picker_.get(); }

 private:
  friend void set_accessories_hidden(ViewerWindow& window, bool hidden);
  struct Signals;

  // Packs `view` at the header bar's end inside its own box (the
  // accessory's container) and returns the box.
  GtkWidget* add_accessory(GtkWidget* view);
  void on_allocated(int width, int height);
  void on_fullscreen(bool entered);
  void apply_transfer(std::optional<bool> visible);
  int titlebar_height() const;
  // The chrome as measured on screen, else the header bar alone.
  Chrome chrome() const;
  // The work area of the monitor the window is on (else the primary's).
  std::optional<GdkRectangle> work_area() const;
  // Shrinks a window reaching past its work area, keeping the content's
  // aspect: once, after its first allocation.
  void keep_within_work_area();
  // Sizes the content to cw x ch fitted (fit_window) into `work` with the
  // chrome `c`, and centres the window there.
  void resize_into(double cw, double ch, const GdkRectangle& work, Chrome c);
  void show_fullscreen_hint(bool shown);
  void update_control_state();

  std::string title_;
  corvane_viewer_core::host_busy_note::BusyTitle busy_title_;
  Size size_;
  GtkWidget* window_ = nullptr;
  GtkWidget* header_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* hint_ = nullptr;
  guint hint_timer_ = 0;
  bool placed_ = false;
  bool held_ = false;
  control_toggle::SharedFlag view_only_;
  std::shared_ptr<content_layer::ContentLayer> layer_;
  std::vector<GtkWidget*> accessories_;
  std::vector<gulong> window_signals_;
  std::vector<gulong> area_signals_;
  std::function<void()> close_action_;
  std::function<void(double, double)> resize_action_;

  std::unique_ptr<FullscreenToggleView> fullscreen_toggle_;
  std::unique_ptr<control_toggle::ControlToggleView> control_toggle_;
  std::unique_ptr<report_button::ReportButtonView> report_button_;
  std::unique_ptr<transfer_button::TransferButtonView> transfer_button_;
  GtkWidget* transfer_box_ = nullptr;
  std::unique_ptr<display_picker::DisplayPickerView> display_picker_;
  TransferAccessory transfer_;
};

}  // namespace corvane_viewer_linux::window
