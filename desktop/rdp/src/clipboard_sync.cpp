/*
 * Carries clipboard content between this desktop and the remote session, one tick at a time. A
 * tick first passes on a change of the enabled state, then offers at most one local change, then
 * applies what the link received. Files are asked for before pictures and text.
 */
#include "corvane_desktop/rdp/clipboard_sync.h"

#include <utility>
#include <variant>

#include "corvane_core/logging.h"

namespace corvane_desktop::rdp::clipboard_sync {

namespace logging = corvane_core::logging;
namespace payload = corvane_rdp::clipboard_payload;
using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardText;

namespace {
constexpr std::string_view kSyncTarget = "corvane_desktop::rdp::clipboard_sync";
}  // namespace

// A null `files` becomes a FileClipboard without a pasteboard, so files_ is used without null
// checks; provider_ may stay null.
ClipboardSync::ClipboardSync(std::unique_ptr<corvane_core::platform::ClipboardProvider> provider,
                             std::unique_ptr<file_clipboard::FileClipboard> files)
    : provider_(std::move(provider)), files_(files ? std::move(files) : std::make_unique<file_clipboard::FileClipboard>(nullptr)) {}

void ClipboardSync::tick(bool enabled, ClipboardLink& link) {
  // enabled_ is empty before the first tick, so that tick tells the link the state in either case.
  if (!enabled_ || *enabled_ != enabled) {
    link.set_enabled(enabled);
    enabled_ = enabled;
    if (!enabled) return;
    // What was copied while it was off is never offered.
    files_->mark_seen();
    if (provider_) (void)provider_->poll_change_marked();
  } else if (!enabled) {
    return;
  }
  if (!provider_) return;

  // Local to remote. The provider's own writes never come out of its poll;
  // another part of the program's (marked with the origin) do, flagged.
  auto files = files_->poll();
  // Polled even when files were found: the same copy is then used up here and does not come back
  // as text on the next tick.
  auto item = provider_->poll_change_marked();
  if (files) {
    (void)link.send_files(std::move(*files));
    ++offered_;
  } else if (item && item->origin) {
    // Not offered: the link is switched off and on instead, and remote content waits for the next
    // tick.
    ++marked_;
    link.set_enabled(false);
    link.set_enabled(true);
    return;
  } else if (item) {
    if (auto* image = std::get_if<ClipboardImage>(&item->item)) {
      (void)link.send_image(std::move(image->png));
      ++offered_;
    } else if (auto* text = std::get_if<ClipboardText>(&item->item)) {
      // Taken before the move below empties the string.
      const std::size_t bytes = text->text.size();
      link.send_text(std::move(text->text));
      ++offered_;
      logging::info(kSyncTarget, "[CV-RDP] clipboard: local text offered", {{"bytes", bytes}});
    }
  }

  // Remote to local.
  for (auto& received : link.take_payloads()) {
    if (auto* image = std::get_if<payload::Image>(&received.content)) {
      provider_->write_image_png(image->png);
      ++applied_;
    } else if (auto* list = std::get_if<payload::Files>(&received.content)) {
      if (files_->write(list->files)) ++applied_;
    }
  }
  for (auto& text : link.take_remote()) {
    provider_->write_text_marked(text, false);
    ++applied_;
    logging::info(kSyncTarget, "[CV-RDP] clipboard: remote text applied", {{"bytes", text.size()}});
  }
}

}  // namespace corvane_desktop::rdp::clipboard_sync
