// What the desktop's clipboard synchroniser needs of a live RDP session.
#pragma once

#include <string>
#include <vector>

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

}  // namespace corvane_desktop::rdp::clipboard_sync
