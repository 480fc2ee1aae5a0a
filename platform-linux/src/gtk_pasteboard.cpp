// The CLIPBOARD selection through GTK 3. Everything here runs on the main
// thread, but for the change count, which any thread may read. Reads use GTK's asynchronous requests (never the wait_for_ calls,
// whose nested main loop would run other posted work in the middle of a
// closure).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <variant>

#include "corvane_platform_linux/clipboard.h"

namespace corvane_platform_linux::clipboard {

namespace {

using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardText;

enum Info : guint { INFO_TEXT = 1, INFO_PNG, INFO_MARKER, INFO_URI_LIST, INFO_GNOME_FILES };

GdkAtom atom(std::string_view name) { return gdk_atom_intern(std::string(name).c_str(), FALSE); }

class GtkPasteboard;

// The data of one write, alive while this program owns the selection with it.
struct Offer {
  GtkPasteboard* board = nullptr;
  ClipboardItem item;
  bool sensitive = false;
  // A file list: its URIs (then `item` is unused).
  std::vector<std::string> uris;
};

class GtkPasteboard final : public Pasteboard {
 public:
  GtkPasteboard()
      : clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)), x11_(GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    g_signal_connect(clipboard_, "owner-change", G_CALLBACK(&GtkPasteboard::on_owner_change), this);
  }

  std::int64_t change_count() override { return count_.load(); }
  std::optional<std::int64_t> change_count_from_any_thread() override { return count_.load(); }

  void request_types(std::move_only_function<void(std::vector<std::string>)> done) override {
    using Done = std::move_only_function<void(std::vector<std::string>)>;
    gtk_clipboard_request_targets(
        clipboard_,
        [](GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
          std::unique_ptr<Done> d(static_cast<Done*>(data));
          std::vector<std::string> names;
          for (gint i = 0; atoms != nullptr && i < n; ++i) {
            gchar* name = gdk_atom_name(atoms[i]);
            if (name != nullptr) names.emplace_back(name);
            g_free(name);
          }
          (*d)(std::move(names));
        },
        new Done(std::move(done)));
  }

  void request_bytes(std::string_view type, std::move_only_function<void(std::optional<Bytes>)> done) override {
    using Done = std::move_only_function<void(std::optional<Bytes>)>;
    gtk_clipboard_request_contents(
        clipboard_, atom(type),
        [](GtkClipboard*, GtkSelectionData* sd, gpointer data) {
          std::unique_ptr<Done> d(static_cast<Done*>(data));
          const gint len = sd != nullptr ? gtk_selection_data_get_length(sd) : -1;
          if (len < 0) {
            (*d)(std::nullopt);
            return;
          }
          const guchar* bytes = gtk_selection_data_get_data(sd);
          (*d)(Bytes(bytes, bytes + len));
        },
        new Done(std::move(done)));
  }

  void request_text(std::move_only_function<void(std::optional<std::string>)> done) override {
    using Done = std::move_only_function<void(std::optional<std::string>)>;
    gtk_clipboard_request_text(
        clipboard_,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Done> d(static_cast<Done*>(data));
          if (text == nullptr) {
            (*d)(std::nullopt);
            return;
          }
          (*d)(std::string(text));
        },
        new Done(std::move(done)));
  }

  std::int64_t write(const ClipboardItem& item, bool sensitive) override {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (std::holds_alternative<ClipboardText>(item)) {
      gtk_target_list_add_text_targets(list, INFO_TEXT);
    } else {
      gtk_target_list_add(list, atom(PNG_TYPE), 0, INFO_PNG);
    }
    add_markers(list, sensitive);
    return own(list, new Offer{this, item, sensitive, {}});
  }

  std::int64_t write_uris(const std::vector<std::string>& uris) override {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, atom(URI_LIST_TYPE), 0, INFO_URI_LIST);
    gtk_target_list_add(list, atom(GNOME_FILES_TYPE), 0, INFO_GNOME_FILES);
    add_markers(list, false);
    return own(list, new Offer{this, ClipboardText{}, false, uris});
  }

  bool clear_if_token(std::int64_t token) override {
    if (current_ == nullptr || count_.load() != token) return false;
    gtk_clipboard_clear(clipboard_);
    return true;
  }

 private:
  static void add_markers(GtkTargetList* list, bool sensitive) {
    for_each_marker(sensitive, [&](const MarkerTarget& m) { gtk_target_list_add(list, atom(m.type), 0, INFO_MARKER); });
  }

  // Takes the selection with the targets of `list` (unreferenced here),
  // served from `offer`; the change count after.
  std::int64_t own(GtkTargetList* list, Offer* offer) {
    gint n = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
    ++count_;
    if (!x11_) ++own_pending_;
    if (gtk_clipboard_set_with_data(clipboard_, entries, static_cast<guint>(n), &GtkPasteboard::get, &GtkPasteboard::clear,
                                    offer)) {
      current_ = offer;
    } else {
      delete offer;
      if (!x11_) --own_pending_;
    }
    gtk_target_table_free(entries, n);
    gtk_target_list_unref(list);
    return count_;
  }

  static void get(GtkClipboard*, GtkSelectionData* sd, guint info, gpointer data) {
    const auto* offer = static_cast<const Offer*>(data);
    const GdkAtom target = gtk_selection_data_get_target(sd);
    auto set = [&](const void* bytes, std::size_t len) {
      gtk_selection_data_set(sd, target, 8, static_cast<const guchar*>(bytes), static_cast<gint>(len));
    };
    switch (info) {
      case INFO_TEXT:
        if (const auto* t = std::get_if<ClipboardText>(&offer->item)) {
          gtk_selection_data_set_text(sd, t->text.data(), static_cast<gint>(t->text.size()));
        }
        break;
      case INFO_PNG:
        if (const auto* i = std::get_if<ClipboardImage>(&offer->item)) set(i->png.data(), i->png.size());
        break;
      case INFO_URI_LIST: {
        const std::string text = uri_list_text(offer->uris);
        set(text.data(), text.size());
        break;
      }
      case INFO_GNOME_FILES: {
        const std::string text = gnome_files_text(offer->uris);
        set(text.data(), text.size());
        break;
      }
      case INFO_MARKER: {
        std::string_view bytes;
        gchar* name = gdk_atom_name(target);
        for_each_marker(true, [&](const MarkerTarget& m) {
          if (m.type == name) bytes = m.bytes;
        });
        g_free(name);
        set(bytes.data(), bytes.size());
        break;
      }
      default: set("", 0); break;
    }
  }

  static void clear(GtkClipboard*, gpointer data) {
    auto* offer = static_cast<Offer*>(data);
    if (offer->board->current_ == offer) offer->board->current_ = nullptr;
    delete offer;
  }

  // The selection changed hands. A write of this program was counted when it
  // was made. On X11 the event names the new owner: one of this program's
  // windows announces one of its writes, and any other owner (or none) while
  // this program still holds the selection is an older change whose event
  // came late, since a takeover clears this program's offer before its
  // event arrives. Wayland names no owner: there, while this program holds
  // the selection, the next events announce its own writes.
  static void on_owner_change(GtkClipboard*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkPasteboard*>(data);
    if (self->x11_) {
      GdkWindow* owner = event != nullptr ? event->owner_change.owner : nullptr;
      const bool ours = owner != nullptr && gdk_window_get_window_type(owner) != GDK_WINDOW_FOREIGN;
      if (ours || self->current_ != nullptr) return;
      ++self->count_;
      return;
    }
    if (self->current_ != nullptr && self->own_pending_ > 0) {
      --self->own_pending_;
      return;
    }
    ++self->count_;
  }

  GtkClipboard* clipboard_;
  const bool x11_;
  // Changed on the main thread only; read from any thread.
  std::atomic<std::int64_t> count_{0};
  // Wayland only: own writes whose owner-change event has not come yet.
  std::int64_t own_pending_ = 0;
  Offer* current_ = nullptr;
};

}  // namespace

namespace {

// The process's pasteboard, made on the main thread within the start
// time-out; refused when the main loop does not answer or GTK has no display.
std::expected<std::shared_ptr<Pasteboard>, backend::Refusal> pasteboard_on_main(main_loop::MainThread& main,
                                                                               const Timeouts& timeouts) {
  auto board = main_loop::on_main<std::shared_ptr<Pasteboard>>(
      main, timeouts.start, [](main_loop::Reply<std::shared_ptr<Pasteboard>> reply) mutable {
        (void)reply.send(gdk_display_get_default() != nullptr ? gtk_pasteboard() : nullptr);
      });
  if (!board) {
    return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "the GTK main loop did not answer"});
  }
  if (!*board) return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "GTK has no display"});
  return std::move(*board);
}

}  // namespace

std::expected<std::unique_ptr<corvane_core::platform::ClipboardProvider>, backend::Refusal> make_gtk_clipboard(
    Timeouts timeouts, OriginItems origin_items) {
  auto main = main_loop::glib_main_thread();
  auto board = pasteboard_on_main(*main, timeouts);
  if (!board) return std::unexpected(board.error());
  return std::make_unique<GtkClipboardProvider>(std::move(*board), std::move(main), timeouts, origin_items);
}

std::expected<std::unique_ptr<FilePasteboard>, backend::Refusal> make_gtk_file_pasteboard(Timeouts timeouts) {
  auto main = main_loop::glib_main_thread();
  auto board = pasteboard_on_main(*main, timeouts);
  if (!board) return std::unexpected(board.error());
  return std::make_unique<FilePasteboard>(std::move(*board), std::move(main), timeouts);
}

std::shared_ptr<Pasteboard> gtk_pasteboard() {
  // One per process and never destroyed: GTK's signal handler and the
  // clipboard's callbacks point at it.
  static GtkPasteboard* board = new GtkPasteboard();
  static const std::shared_ptr<Pasteboard> shared(board, [](Pasteboard*) {});
  return shared;
}

}  // namespace corvane_platform_linux::clipboard
