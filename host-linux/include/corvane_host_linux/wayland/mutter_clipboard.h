// The host's clipboard on GNOME's Wayland: the clipboard of the shared
// remote-desktop session (mutter::shared_session), which Mutter grants to
// the session without keyboard focus, where a Wayland client's clipboard
// needs a focused window the host does not have.
//
// MutterPasteboard is platform-linux's Pasteboard over the session's
// clipboard calls (EnableClipboard, SetSelection, SelectionRead, the
// SelectionOwnerChanged and SelectionTransfer signals), so the one
// clipboard provider (clipboard::GtkClipboardProvider) runs on it with its
// echo suppression, sensitive markers and delayed wipe. Its "main thread" is
// the bus thread: every pasteboard call and every signal runs there, and the
// bytes of a transfer move through non-blocking pipes watched on that
// thread, so no transfer holds up the input sent on the same bus.
//
// Mutter keeps a copy of the text a client offers and offers it again when
// the selection is cleared: a wipe therefore puts an empty text of this
// program's own in the place of the item.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "corvane_core/platform/clipboard.h"
#include "corvane_platform_linux/clipboard.h"

namespace corvane_host_linux::wayland::mutter {

// The text targets offered and asked for, in order of preference.
inline constexpr std::string_view UTF8_TEXT_MIME = "text/plain;charset=utf-8";

// The clipboard provider on the shared session: the session opened (or the
// live one taken) and its clipboard enabled; the failing step's text when
// that cannot be done.
std::expected<std::unique_ptr<corvane_core::platform::ClipboardProvider>, std::string> make_clipboard(
    corvane_platform_linux::clipboard::Timeouts timeouts = {});

}  // namespace corvane_host_linux::wayland::mutter
