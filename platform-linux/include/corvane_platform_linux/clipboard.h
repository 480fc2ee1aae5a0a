// The desktop clipboard of both roles on Linux: GTK 3's CLIPBOARD selection
// (X11), behind the one clipboard interface (corvane_core/platform/clipboard.h).
//
// GtkClipboardProvider adds three things to plain clipboard access:
// - every clipboard call runs on the main thread (the GTK main loop),
//   reached through main_loop::on_main with a bounded wait, so a busy main
//   thread never stalls the caller for long. Called on the main thread
//   itself, an operation runs inline and answers at once: a read there gets
//   only what needs no round trip to another X client (this program's own
//   item), since that client's answer comes through the very loop that is
//   running the call;
// - echo suppression: items it writes carry a private marker target, and it
//   remembers the last text and a hash of the last image it wrote, so its
//   own writes are never reported back as local changes;
// - sensitive items: an item whose source marked it concealed or transient
//   is reported as sensitive, items written as sensitive carry the same
//   markers (and the desktops' password-manager hint), and a sensitive item
//   it wrote is cleared after a delay (60 s) if nothing replaced it.
//
// The clipboard itself is a Pasteboard: the GTK one in the program, GNOME's
// remote-desktop session's on a GNOME Wayland host (host-linux's
// wayland/mutter_clipboard), a scripted one in tests. Its change count is this program's own: a counter
// bumped by each write of ours and by every ownership change of the
// selection that does not announce that write.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/platform/clipboard.h"
#include "corvane_platform_linux/backend.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_proto/clipboard_sensitive.h"

namespace corvane_platform_linux::clipboard {

using Bytes = std::vector<std::uint8_t>;
using corvane_core::platform::ClipboardItem;
using corvane_core::platform::MarkedItem;

// Targets of the selection.
inline constexpr std::string_view TEXT_TYPE = "UTF8_STRING";
inline constexpr std::string_view PNG_TYPE = "image/png";
inline constexpr std::string_view URI_LIST_TYPE = "text/uri-list";
// The file managers' copied-files target: "copy" (or "cut"), then one URI a
// line.
inline constexpr std::string_view GNOME_FILES_TYPE = "x-special/gnome-copied-files";
inline constexpr std::string_view ORIGIN_TYPE = "app.corvane.clipboard-origin";
inline constexpr std::string_view CONCEALED_TYPE = "org.nspasteboard.ConcealedType";
inline constexpr std::string_view TRANSIENT_TYPE = "org.nspasteboard.TransientType";
// What password managers set on a secret; clipboard managers then keep no
// history of the item. Its value is "secret".
inline constexpr std::string_view PASSWORD_HINT_TYPE = "x-kde-passwordManagerHint";

// A target that marks a write of this program's, with the bytes it serves.
struct MarkerTarget {
  std::string_view type;
  std::string_view bytes;
};
// The markers every write carries: this program's origin and, on a
// sensitive item, concealed and transient with the password managers' hint.
inline constexpr MarkerTarget ORIGIN_MARKER{ORIGIN_TYPE, "1"};
inline constexpr MarkerTarget SENSITIVE_MARKERS[] = {{CONCEALED_TYPE, ""}, {TRANSIENT_TYPE, ""}, {PASSWORD_HINT_TYPE, "secret"}};
// Calls `add(marker)` for each marker of a write.
template <class Add>
void for_each_marker(bool sensitive, Add&& add) {
  add(ORIGIN_MARKER);
  if (sensitive) {
    for (const auto& m : SENSITIVE_MARKERS) add(m);
  }
}

struct Timeouts {
  std::chrono::milliseconds start{1500};
  std::chrono::milliseconds read{250};
  std::chrono::milliseconds write{1500};
  std::chrono::milliseconds wipe_check{1500};
  std::chrono::milliseconds wipe_delay{corvane_proto::clipboard_sensitive::SENSITIVE_WIPE_DELAY};
};

// The clipboard as the provider uses it. Every call runs on the main
// thread; reads answer through their callback, at once or from the main
// loop later.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual std::int64_t change_count() = 0;
  // The same count, read on the calling thread without the main thread, by
  // a pasteboard that keeps it so; nothing from the others. The polls look
  // at it first and go to the main thread only once it moved.
  virtual std::optional<std::int64_t> change_count_from_any_thread() { return std::nullopt; }
  // The targets the clipboard offers, in its order; empty when none.
  virtual void request_types(std::move_only_function<void(std::vector<std::string>)> done) = 0;
  // The bytes of one target, unchanged; nothing when it has none.
  virtual void request_bytes(std::string_view type, std::move_only_function<void(std::optional<Bytes>)> done) = 0;
  // The clipboard's text (UTF-8); nothing when it has none.
  virtual void request_text(std::move_only_function<void(std::optional<std::string>)> done) = 0;
  // Replaces the contents with `item`, marked as this program's own and,
  // when sensitive, concealed and transient; returns the change count after.
  virtual std::int64_t write(const ClipboardItem& item, bool sensitive) = 0;
  // Replaces the contents with a file list (text/uri-list and the copied
  // files target, beside the origin marker); returns the change count after.
  virtual std::int64_t write_uris(const std::vector<std::string>& uris) = 0;
  // Clears the clipboard when it still holds this program's item and the
  // change count equals `token`; true when it did.
  virtual bool clear_if_token(std::int64_t token) = 0;
};

// A text/uri-list of `uris`: each followed by CR LF.
std::string uri_list_text(const std::vector<std::string>& uris);
// The copied-files form: "copy", then each URI on a line of its own.
std::string gnome_files_text(const std::vector<std::string>& uris);
// The URIs of a text/uri-list (or, with `copied_files`, of the copied-files
// form after its first line), comment and empty lines skipped.
std::vector<std::string> parse_uri_lines(std::string_view text, bool copied_files);
// The local path a file URI names: "file:" with no host or "localhost";
// nothing for any other URI.
std::optional<std::string> local_path_of_uri(const std::string& uri);
// The file URI of an absolute path; nothing for a relative one.
std::optional<std::string> uri_of_local_path(const std::string& path);

inline constexpr std::size_t MAX_CLIPBOARD_PATHS = 16;

// A look at the clipboard that the main thread did not answer within its
// wait (a busy or stalled loop): it tells nothing about what the clipboard
// holds.
struct Unanswered {};

// Files on the clipboard, as paths: the file list other applications copy
// and the one this program writes for files it received. Every call runs
// on the main thread with a bounded wait (`read` for the change count and
// the paths, `write` for a write), a time-out answering nothing or false.
class FilePasteboard {
 public:
  FilePasteboard(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<main_loop::MainThread> main,
                 Timeouts timeouts = {})
      : pasteboard_(std::move(pasteboard)), main_(std::move(main)), timeouts_(timeouts) {}

  // The clipboard's change count.
  std::optional<std::int64_t> sequence();
  // The copied files' paths. Nothing when the clipboard offers no targets,
  // carries a concealed, transient or origin marker, holds no file list or
  // more than 16 entries, or any entry is not a local file URI. An empty
  // list when the file list names nothing. Unanswered when the look did
  // not come back in time.
  std::expected<std::optional<std::vector<std::string>>, Unanswered> read_paths();
  // Puts `paths` (absolute) on the clipboard as a file list marked as this
  // program's own; false when a path has no file URI or the write did not
  // come back in time.
  bool write_paths(const std::vector<std::string>& paths);

 private:
  std::shared_ptr<Pasteboard> pasteboard_;
  std::shared_ptr<main_loop::MainThread> main_;
  Timeouts timeouts_;
};

// The GTK pasteboard of this process (one CLIPBOARD selection, one change
// count), made on first use. Call on the main thread after gtk_init.
std::shared_ptr<Pasteboard> gtk_pasteboard();

// FNV-1a 64 over the bytes.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) noexcept;

// Clears the clipboard when it still holds the item of a token. It holds
// the pasteboard and the main thread, never the provider.
class GeneralPasteboardWipe final : public corvane_proto::clipboard_sensitive::WipeTarget {
 public:
  GeneralPasteboardWipe(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<main_loop::MainThread> main,
                        std::chrono::milliseconds timeout)
      : pasteboard_(std::move(pasteboard)), main_(std::move(main)), timeout_(timeout) {}
  // Logs "sensitive clipboard item wipe check" with the outcome.
  corvane_proto::clipboard_sensitive::WipeOutcome wipe_if_token(std::int64_t token) override;

 private:
  std::shared_ptr<Pasteboard> pasteboard_;
  std::shared_ptr<main_loop::MainThread> main_;
  std::chrono::milliseconds timeout_;
};

// What a change poll does with an item that carries the origin marker but
// was not written by this provider: answer nothing (the host and viewer
// sessions), or report its text or image data with `origin` set (the RDP
// session, which withdraws its offer to the server then).
enum class OriginItems : std::uint8_t { Ignore, Report };

class GtkClipboardProvider final : public corvane_core::platform::ClipboardProvider {
 public:
  // Reads the change count on the main thread (start time-out); a
  // time-out leaves it unknown, and the first poll then only records it.
  GtkClipboardProvider(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<main_loop::MainThread> main,
                       Timeouts timeouts = {}, OriginItems origin_items = OriginItems::Ignore);

  std::optional<std::string> read_text() override;
  bool supports_images() override { return true; }
  std::optional<MarkedItem> poll_change_marked() override;
  std::optional<MarkedItem> read_item_marked() override;
  void write_text_marked(std::string_view text, bool sensitive) override;
  // Bytes without the PNG signature are not written (an INFO line says so).
  void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) override;

  std::optional<std::int64_t> last_change() const noexcept { return last_change_; }

 private:
  // The write on the main thread; the change count it left, when in time.
  std::optional<std::int64_t> write_item(ClipboardItem item, bool sensitive);

  struct LastImage {
    std::uint64_t hash = 0;
    std::optional<std::int64_t> change;
  };

  std::shared_ptr<Pasteboard> pasteboard_;
  std::shared_ptr<main_loop::MainThread> main_;
  Timeouts timeouts_;
  OriginItems origin_items_;
  std::optional<LastImage> last_image_;
  std::optional<Bytes> last_text_;
  std::optional<std::int64_t> last_change_;
};

// The clipboard backend: a GtkClipboardProvider over the GTK pasteboard on
// the GLib main loop. Refused as unavailable when GTK has no display (the
// shell did not open one, or DISPLAY is unset) or the main loop does not
// answer within the start time-out.
std::expected<std::unique_ptr<corvane_core::platform::ClipboardProvider>, backend::Refusal> make_gtk_clipboard(
    Timeouts timeouts = {}, OriginItems origin_items = OriginItems::Ignore);
// The file list side of the same clipboard, refused alike.
std::expected<std::unique_ptr<FilePasteboard>, backend::Refusal> make_gtk_file_pasteboard(Timeouts timeouts = {});

}  // namespace corvane_platform_linux::clipboard
