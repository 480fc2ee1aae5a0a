// The clipboard of a live RDP session: ClipboardSync carries the desktop
// clipboard's text, PNG images and copied files to the server and puts the
// server's on the desktop clipboard, never sending back what it has just
// received; ClipboardLink is what it needs of the session. Both run on the
// session's pump thread, one tick a pass, and only while the viewer's
// clipboard auto-sync setting is on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/platform/clipboard.h"
#include "corvane_desktop/rdp/file_clipboard.h"
#include "corvane_rdp/clipboard_payload.h"

namespace corvane_desktop::rdp::clipboard_sync {

class ClipboardLink {
 public:
  virtual ~ClipboardLink() = default;
  // Offers a PNG image to the server; whether the payload was accepted.
  virtual bool send_image(std::vector<std::uint8_t> png) = 0;
  // Offers local files to the server; whether the payload was accepted.
  virtual bool send_files(std::vector<corvane_rdp::clipboard_payload::ClipboardFile> files) = 0;
  // Images and file lists received from the server.
  virtual std::vector<corvane_rdp::clipboard_payload::ClipboardPayload> take_payloads() = 0;
  virtual void set_enabled(bool enabled) = 0;
  virtual void send_text(std::string text) = 0;
  // Texts copied on the server, oldest first.
  virtual std::vector<std::string> take_remote() = 0;
};

class ClipboardSync {
 public:
  // Without a provider nothing is carried either way (the link is still
  // switched on and off with the setting).
  ClipboardSync(std::unique_ptr<corvane_core::platform::ClipboardProvider> provider,
                std::unique_ptr<file_clipboard::FileClipboard> files);

  // One pass. A change of `enabled` (and the first pass) switches the
  // link; switched on, what was copied meanwhile is taken as seen. Then,
  // enabled: local files win over the local item (text or image), which is
  // offered; then the server's images and file lists, then its texts, are
  // put on the desktop clipboard as this program's own. A local item that
  // carries the origin marker but is not the provider's own write is never
  // offered: the link is switched off and on (the server drops what it was
  // offered) and the pass ends there.
  void tick(bool enabled, ClipboardLink& link);

  // Items carrying the origin marker that this session's provider did not
  // write, withdrawn from the server instead of offered.
  std::uint64_t marked() const { return marked_; }
  std::uint64_t offered() const { return offered_; }
  std::uint64_t applied() const { return applied_; }
  file_clipboard::FileClipboard& files() { return *files_; }

 private:
  std::unique_ptr<corvane_core::platform::ClipboardProvider> provider_;
  std::unique_ptr<file_clipboard::FileClipboard> files_;
  std::optional<bool> enabled_;
  std::uint64_t marked_ = 0;
  std::uint64_t offered_ = 0;
  std::uint64_t applied_ = 0;
};

}  // namespace corvane_desktop::rdp::clipboard_sync
