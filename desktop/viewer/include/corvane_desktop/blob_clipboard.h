// The viewer's end of the clipboard-image exchange.
//
// Both ends run one engine over the blob messages (offer, accept, chunks
// with acknowledgements, done, abort; 4 MiB images, a window of 4, the 30 s
// progress time-out): the protocol library's ClipboardBlobs. The viewer adds its
// session reset and offers under the host's accepted kinds. No I/O: the
// session loop ticks it, hands it local images and inbound blob messages and
// seals what it returns. One task owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "corvane_proto/clipboard_blobs.h"

namespace corvane_desktop::blob_clipboard {

namespace hb = corvane_proto::blob_clipboard;
using hb::FrameResult;
using hb::IMAGE_CAP;
using hb::image_limits;
using hb::Outbound;
using hb::progress_label;
using hb::sha256;

// Blob kind 1, the clipboard PNG, as a bit of an accepted-kinds set.
inline constexpr std::uint8_t IMAGE_KIND_BIT = 0x01;

class ClipboardBlobs : public hb::ClipboardBlobs {
 public:
  // Images accepted from the host only while `enabled`.
  ClipboardBlobs(std::string session_id, bool enabled) : hb::ClipboardBlobs(std::move(session_id), image_limits(enabled)) {}

  // Offers a local PNG when the host accepts clipboard images (`host_kinds`
  // holds IMAGE_KIND_BIT); nothing when it is not offered.
  std::optional<std::pair<std::uint8_t, corvane_proto::Bytes>> begin_send_marked(std::uint8_t host_kinds,
                                                                                 corvane_proto::Bytes png,
                                                                                 bool sensitive,
                                                                                 std::uint32_t chunk_bytes,
                                                                                 corvane_core::clock::Instant now) {
    return hb::ClipboardBlobs::begin_send_marked((host_kinds & IMAGE_KIND_BIT) != 0, std::move(png), sensitive,
                                                 chunk_bytes, now);
  }
  // Rewrites the receive policy; images off drops an inbound image.
  void set_enabled(bool enabled) { set_limits(image_limits(enabled)); }
  // Drops both transfers without a message (the session ended).
  void reset() noexcept {
    drop_sender();
    drop_receiver();
  }
  // The status field's label of the transfers now.
  std::optional<std::string> label() const { return progress_label(sending(), receiving(), receive_progress()); }
};

}  // namespace corvane_desktop::blob_clipboard
