/*
 * Reads, watches and writes the clipboard for callers that may wait, while the Pasteboard work
 * itself is handed to the main thread through on_main with a timeout. A read is a chain of
 * callbacks: the offered types come first, then image bytes, then text, and the Reply is moved
 * from one callback to the next until one of them sends it. Writes and polls share last_change_,
 * so a poll passes over the change count that a write has just left. A sensitive write also
 * schedules a wipe tied to its count. File lists take a separate route, which converts between
 * URIs and local paths.
 */
#include "corvane_platform_linux/clipboard.h"

#include <glib.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "corvane_core/logging.h"
#include "corvane_platform_linux/clipboard_wipe.h"
#include "corvane_platform_linux/png_from_local_file.h"

namespace corvane_platform_linux::clipboard {

namespace logging = corvane_core::logging;
namespace cs = corvane_proto::clipboard_sensitive;
using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardText;
using main_loop::on_main;
using main_loop::Reply;

namespace {

constexpr std::string_view TARGET = "corvane_platform_linux::clipboard";

// What one main-thread visit of a change poll saw.
struct Snapshot {
  // The clipboard's change count at the time of the visit; the poll compares it with last_change_.
  std::int64_t count = 0;
  // Set when ORIGIN_TYPE was among the offered types.
  bool origin = false;
  // At most one of image and text is filled, because text is requested only when no PNG was found.
  // Both stay empty for an unchanged count or an origin item that is not to be reported.
  std::optional<Bytes> image;
  std::optional<std::string> text;
  bool sensitive = false;
};

bool has(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Either marker is enough; a source need not set both.
bool source_marked_sensitive(const std::vector<std::string>& types) {
  return has(types, CONCEALED_TYPE) || has(types, TRANSIENT_TYPE);
}

// The first line of a text/uri-list (comment lines skipped), if any.
std::vector<std::string> first_uri(const std::optional<Bytes>& list) {
  // The result holds no entry or exactly one, in the vector form that png_from_pasteboard_payloads
  // is given.
  if (!list) return {};
  std::string_view text(reinterpret_cast<const char*>(list->data()), list->size());
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    return {std::string(line)};
  }
  return {};
}

// On the main thread: the clipboard's PNG, from its image data or a copied
// PNG file's URL.
void read_png(std::shared_ptr<Pasteboard> pb, const std::vector<std::string>& types,
              std::move_only_function<void(std::optional<Bytes>)> done) {
  // Worked out now because types is only a reference, which may be gone by the time the callbacks
  // run.
  const bool uris = has(types, URI_LIST_TYPE);
  auto after_data = [pb, uris, done = std::move(done)](std::optional<Bytes> data) mutable {
    // Offering the PNG type is not proof: the bytes are checked too, and if they are not a PNG the
    // URI list gets its turn.
    if (data && png_from_local_file::is_png(*data)) {
      done(std::move(data));
      return;
    }
    if (!uris) {
      done(std::nullopt);
      return;
    }
    // Here data is either empty or not a PNG. It is handed on together with the first URI, and the
    // helper decides what comes of the two.
    pb->request_bytes(URI_LIST_TYPE, [data = std::move(data), done = std::move(done)](std::optional<Bytes> list) mutable {
      done(png_from_local_file::png_from_pasteboard_payloads(data, first_uri(list)));
    });
  };
  if (has(types, PNG_TYPE)) {
    pb->request_bytes(PNG_TYPE, std::move(after_data));
  } else {
    // With no PNG type on offer the same continuation runs at once with no data, so both routes
    // share the URI fallback.
    after_data(std::nullopt);
  }
}

// On the main thread: what the clipboard holds, an image winning over text.
void read_item_from(std::shared_ptr<Pasteboard> pb, const std::vector<std::string>& types,
                    std::move_only_function<void(std::optional<MarkedItem>)> done) {
  // Taken before the first request for the same reason as in read_png: the callbacks capture this
  // flag and not the types reference.
  const bool sensitive = source_marked_sensitive(types);
  read_png(pb, types, [pb, sensitive, done = std::move(done)](std::optional<Bytes> png) mutable {
    if (png) {
      done(MarkedItem{ClipboardImage{std::move(*png)}, sensitive});
      return;
    }
    // Text is asked for only after the image route came back empty, which is what makes an image
    // win when both are offered.
    pb->request_text([sensitive, done = std::move(done)](std::optional<std::string> text) mutable {
      if (!text) {
        done(std::nullopt);
        return;
      }
      done(MarkedItem{ClipboardText{std::move(*text)}, sensitive});
    });
  });
}

// The token is the change count left by the sensitive write. wipe_delay sets how long the wipe
// waits, and wipe_check limits how long its later visit to the main thread may take.
void schedule_sensitive_wipe(const std::shared_ptr<Pasteboard>& pb, const std::shared_ptr<main_loop::MainThread>& main,
                             const Timeouts& timeouts, std::int64_t token) {
  try {
    (void)clipboard_wipe::process_wipes().schedule(std::make_shared<GeneralPasteboardWipe>(pb, main, timeouts.wipe_check),
                                                   token, timeouts.wipe_delay);
  } catch (const std::system_error& e) {
    // No wipe worker could be started: nothing is wiped.
    logging::error(TARGET, "spawn clipboard wipe thread", {{"error", e.what()}});
  }
}

}  // namespace

// The 64-bit FNV-1a hash: each byte is mixed in with XOR first and the multiplication follows,
// with unsigned overflow wrapping. An empty span returns the starting value. It serves to
// recognise an image written earlier and is not a cryptographic digest.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The count check and the clearing are one call on the main thread. The closure holds its own
// pasteboard reference and token, so it does not depend on this object.
cs::WipeOutcome GeneralPasteboardWipe::wipe_if_token(std::int64_t token) {
  auto cleared = on_main<bool>(*main_, timeout_, [pb = pasteboard_, token](Reply<bool> reply) mutable {
    (void)reply.send(pb->clear_if_token(token));
  });
  // Three cases: no reply within the timeout is Unavailable, true is Wiped, and false is
  // Superseded, where the token no longer matched and nothing was cleared.
  const auto outcome = !cleared ? cs::WipeOutcome::Unavailable : *cleared ? cs::WipeOutcome::Wiped
                                                                          : cs::WipeOutcome::Superseded;
  logging::info(TARGET, "sensitive clipboard item wipe check", {{"outcome", cs::outcome_name(outcome)}});
  return outcome;
}

GtkClipboardProvider::GtkClipboardProvider(std::shared_ptr<Pasteboard> pasteboard,
                                           std::shared_ptr<main_loop::MainThread> main, Timeouts timeouts,
                                           OriginItems origin_items)
    : pasteboard_(std::move(pasteboard)), main_(std::move(main)), timeouts_(timeouts), origin_items_(origin_items) {
  // Records the starting count so that what was already on the clipboard is not reported as a
  // change. If the main thread does not answer in time this stays empty, and the first successful
  // poll sets it instead.
  last_change_ = on_main<std::int64_t>(*main_, timeouts_.start, [pb = pasteboard_](Reply<std::int64_t> reply) mutable {
    (void)reply.send(pb->change_count());
  });
}

// The outer optional tells whether an answer came in time, the inner one whether there was text.
// Both failures reach the caller as nullopt.
std::optional<std::string> GtkClipboardProvider::read_text() {
  auto text = on_main<std::optional<std::string>>(
      *main_, timeouts_.read, [pb = pasteboard_](Reply<std::optional<std::string>> reply) mutable {
        pb->request_text([reply = std::move(reply)](std::optional<std::string> t) mutable { (void)reply.send(std::move(t)); });
      });
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<MarkedItem> GtkClipboardProvider::read_item_marked() {
  auto item = on_main<std::optional<MarkedItem>>(
      *main_, timeouts_.read, [pb = pasteboard_](Reply<std::optional<MarkedItem>> reply) mutable {
        // The Reply is move-only and has to travel through each nested callback; it is sent once,
        // at the end of the chain.
        pb->request_types([pb, reply = std::move(reply)](std::vector<std::string> types) mutable {
          read_item_from(pb, types, [reply = std::move(reply)](std::optional<MarkedItem> m) mutable {
            (void)reply.send(std::move(m));
          });
        });
      });
  if (!item) return std::nullopt;
  return std::move(*item);
}

std::optional<MarkedItem> GtkClipboardProvider::poll_change_marked() {
  // A copy for the main-thread closure, which must not read the member while this thread goes on
  // after a timeout.
  const std::optional<std::int64_t> prev = last_change_;
  // Nothing was copied since the last look: no trip to the main thread.
  if (const auto now = pasteboard_->change_count_from_any_thread(); prev && now && *now == *prev) return std::nullopt;
  const bool report_origin = origin_items_ == OriginItems::Report;
  auto snap = on_main<Snapshot>(*main_, timeouts_.read, [pb = pasteboard_, prev, report_origin](Reply<Snapshot> reply) mutable {
    const std::int64_t now = pb->change_count();
    // Checked again here because the early test above is skipped when no count can be had off the
    // main thread. Equal counts end the visit before any content is requested.
    if (prev && now == *prev) {
      (void)reply.send(Snapshot{now, false, std::nullopt, std::nullopt, false});
      return;
    }
    pb->request_types([pb, now, report_origin, reply = std::move(reply)](std::vector<std::string> types) mutable {
      if (has(types, ORIGIN_TYPE)) {
        // Without OriginItems::Report an origin item's content is never fetched; only its count
        // goes back, so that the poll can move past it.
        if (!report_origin) {
          (void)reply.send(Snapshot{now, true, std::nullopt, std::nullopt, false});
          return;
        }
        // Only the item's own text or image data: a file list written
        // here (its URLs) is no such item.
        const bool sensitive = source_marked_sensitive(types);
        // Receives the PNG bytes, or nothing, and turns to the text if they are not a PNG. It owns
        // the Reply, so exactly one of the two branches below may run it.
        auto text = [pb, now, sensitive, reply = std::move(reply)](std::optional<Bytes> png) mutable {
          if (png && png_from_local_file::is_png(*png)) {
            (void)reply.send(Snapshot{now, true, std::move(png), std::nullopt, sensitive});
            return;
          }
          pb->request_text([now, sensitive, reply = std::move(reply)](std::optional<std::string> t) mutable {
            (void)reply.send(Snapshot{now, true, std::nullopt, std::move(t), sensitive});
          });
        };
        if (has(types, PNG_TYPE)) pb->request_bytes(PNG_TYPE, std::move(text));
        else text(std::nullopt);
        return;
      }
      const bool sensitive = source_marked_sensitive(types);
      // Items without the origin mark go through read_png, so a copied PNG file counts as an image
      // here, unlike in the origin branch.
      read_png(pb, types, [pb, now, sensitive, reply = std::move(reply)](std::optional<Bytes> png) mutable {
        if (png) {
          (void)reply.send(Snapshot{now, false, std::move(png), std::nullopt, sensitive});
          return;
        }
        pb->request_text([now, sensitive, reply = std::move(reply)](std::optional<std::string> text) mutable {
          (void)reply.send(Snapshot{now, false, std::nullopt, std::move(text), sensitive});
        });
      });
    });
  });
  // On a timeout last_change_ is left as it was, so the next poll looks at the same change again.
  if (!snap) return std::nullopt;
  if (prev && snap->count == *prev) return std::nullopt;
  // Advanced before the filters below, so an item they drop is not fetched again on the next poll.
  last_change_ = snap->count;
  if (!prev) return std::nullopt;  // the first successful look only records the count
  if (snap->origin && origin_items_ != OriginItems::Report) return std::nullopt;
  if (snap->image) {
    // An image is dropped only if both the count and the hash match the last one written here. If
    // it was written at count 7, the same picture copied again at count 9 is reported.
    if (last_image_ && last_image_->change && *last_image_->change == snap->count &&
        last_image_->hash == fnv1a64(*snap->image)) {
      return std::nullopt;
    }
    return MarkedItem{ClipboardImage{std::move(*snap->image)}, snap->sensitive, snap->origin};
  }
  if (snap->text) {
    if (last_text_ && std::equal(last_text_->begin(), last_text_->end(), snap->text->begin(), snap->text->end())) {
      return std::nullopt;
    }
    return MarkedItem{ClipboardText{std::move(*snap->text)}, snap->sensitive, snap->origin};
  }
  return std::nullopt;
}

// Returns the new change count, or nullopt if the main thread did not answer in time. The closure
// owns the item, the pasteboard and the timeouts, because it can run after this call has returned.
std::optional<std::int64_t> GtkClipboardProvider::write_item(ClipboardItem item, bool sensitive) {
  return on_main<std::int64_t>(
      *main_, timeouts_.write,
      [pb = pasteboard_, main = main_, timeouts = timeouts_, item = std::move(item),
       sensitive](Reply<std::int64_t> reply) mutable {
        const std::int64_t c = pb->write(item, sensitive);
        // Scheduled here, with the count this write left, so a write that
        // lands after the caller stopped waiting is still wiped.
        if (sensitive) schedule_sensitive_wipe(pb, main, timeouts, c);
        (void)reply.send(c);
      });
}

void GtkClipboardProvider::write_text_marked(std::string_view text, bool sensitive) {
  last_text_ = Bytes(text.begin(), text.end());
  auto count = write_item(ClipboardText{std::string(text)}, sensitive);
  if (!count) {
    logging::warn(TARGET, "clipboard text write did not reach the main thread in time; it will land late",
                  {{"sensitive", sensitive}});
    return;
  }
  // From here on the poll sees this write's count as already known. After a timeout there is no
  // count to record, and the old value stays.
  last_change_ = *count;
}

void GtkClipboardProvider::write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) {
  // Bytes that are not a PNG are refused before any member changes, so the clipboard and the
  // remembered items stay as they were.
  if (!png_from_local_file::is_png(png)) {
    logging::info(TARGET, "clipboard image not written: the bytes are not a PNG", {{"bytes", png.size()}});
    return;
  }
  // The image takes the place of the last written text, so later polls no longer compare against
  // that text.
  last_text_.reset();
  // The count is unknown until the write is answered. While it is empty, the poll's image
  // comparison does not match.
  last_image_ = LastImage{fnv1a64(png), std::nullopt};
  auto count = write_item(ClipboardImage{Bytes(png.begin(), png.end())}, sensitive);
  if (!count) {
    logging::warn(TARGET, "clipboard image write did not reach the main thread in time; it will land late",
                  {{"sensitive", sensitive}});
    return;
  }
  last_image_->change = *count;
  last_change_ = *count;
}

// Ends every entry with CRLF, the last one too: two URIs a and b give "a\r\nb\r\n". An empty list
// gives an empty string.
std::string uri_list_text(const std::vector<std::string>& uris) {
  std::string out;
  for (const auto& uri : uris) out += uri + "\r\n";
  return out;
}

// The action word comes first and each URI follows a newline, with none at the end: a and b give
// "copy\na\nb". An empty list still gives "copy".
std::string gnome_files_text(const std::vector<std::string>& uris) {
  std::string out = "copy";
  for (const auto& uri : uris) out += "\n" + uri;
  return out;
}

std::vector<std::string> parse_uri_lines(std::string_view text, bool copied_files) {
  std::vector<std::string> out;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The first line is dropped without looking at its text. The exchange clears the flag, so this
    // happens once per call.
    if (copied_files && std::exchange(first, false)) continue;  // "copy" or "cut"
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> local_path_of_uri(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  const bool local = path != nullptr && (host == nullptr || std::string_view(host) == "localhost");
  std::optional<std::string> out;
  if (local) out = std::string(path);
  // Both strings belong to this function, and g_free accepts null, so the same two calls serve
  // every outcome. The path has already been copied into out.
  g_free(host);
  g_free(path);
  return out;
}

std::optional<std::string> uri_of_local_path(const std::string& path) {
  // Only absolute paths can become file URIs; an empty or relative one is refused before GLib is
  // asked.
  if (path.empty() || path.front() != '/') return std::nullopt;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

// Prefers the count that needs no main-thread visit. Only when there is none does it wait, and
// nullopt then means that no answer came in time.
std::optional<std::int64_t> FilePasteboard::sequence() {
  if (const auto now = pasteboard_->change_count_from_any_thread()) return now;
  return on_main<std::int64_t>(*main_, timeouts_.read, [pb = pasteboard_](Reply<std::int64_t> reply) mutable {
    (void)reply.send(pb->change_count());
  });
}

// There are three results: Unanswered when the main thread did not reply in time, an empty
// optional when there is no file list to use, and otherwise the paths.
std::expected<std::optional<std::vector<std::string>>, Unanswered> FilePasteboard::read_paths() {
  using Uris = std::optional<std::vector<std::string>>;
  auto uris = on_main<Uris>(*main_, timeouts_.read, [pb = pasteboard_](Reply<Uris> reply) mutable {
    pb->request_types([pb, reply = std::move(reply)](std::vector<std::string> types) mutable {
      // Items marked sensitive or carrying the origin type are treated as holding no files, and
      // their content is not requested.
      if (types.empty() || source_marked_sensitive(types) || has(types, ORIGIN_TYPE)) {
        (void)reply.send(std::nullopt);
        return;
      }
      const bool uri_list = has(types, URI_LIST_TYPE);
      if (!uri_list && !has(types, GNOME_FILES_TYPE)) {
        (void)reply.send(std::nullopt);
        return;
      }
      // The URI list is preferred when both formats are offered. The same flag later tells the
      // parser whether to skip a leading action line.
      pb->request_bytes(uri_list ? URI_LIST_TYPE : GNOME_FILES_TYPE,
                        [uri_list, reply = std::move(reply)](std::optional<Bytes> bytes) mutable {
                          if (!bytes) {
                            (void)reply.send(std::nullopt);
                            return;
                          }
                          std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
                          (void)reply.send(parse_uri_lines(text, !uri_list));
                        });
    });
  });
  if (!uris) return std::unexpected(Unanswered{});
  using Paths = std::optional<std::vector<std::string>>;
  // A list over the limit is turned down whole and not cut short.
  if (!*uris || (*uris)->size() > MAX_CLIPBOARD_PATHS) return Paths{};
  std::vector<std::string> paths;
  for (const auto& uri : **uris) {
    auto path = local_path_of_uri(uri);
    // One URI that is not a local file rejects the entire list, so the caller never gets a partial
    // selection.
    if (!path) return Paths{};
    paths.push_back(std::move(*path));
  }
  return Paths{std::move(paths)};
}

bool FilePasteboard::write_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> uris;
  // All paths are converted before the clipboard is touched, so one unusable path returns false
  // and leaves its content alone.
  for (const auto& path : paths) {
    auto uri = uri_of_local_path(path);
    if (!uri) return false;
    uris.push_back(std::move(*uri));
  }
  auto count = on_main<std::int64_t>(*main_, timeouts_.write,
                                     [pb = pasteboard_, uris = std::move(uris)](Reply<std::int64_t> reply) mutable {
                                       (void)reply.send(pb->write_uris(uris));
                                     });
  // True means the main thread confirmed the write within the timeout; the count itself is not
  // kept.
  return count.has_value();
}

}  // namespace corvane_platform_linux::clipboard
