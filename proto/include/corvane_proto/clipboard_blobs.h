// Clipboard images between the host and the viewer over the blob messages.
//
// ClipboardBlobs holds at most one outbound and one inbound image of a
// session: it decides whether a local image is offered, answers the peer's
// offers, drives both transfers from its runtime's 10 ms timer and hands a
// completed, SHA-256-verified image back to the runtime, which writes it to
// the clipboard. Both roles run it. No I/O: every call returns the frames to send
// as (message type, body) pairs. One task owns it; no threads, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_proto/blob.h"
#include "corvane_proto/blob_engine.h"

namespace corvane_proto::blob_clipboard {

namespace be = corvane_proto::blob_engine;
using corvane_proto::Bytes;
using Outbound = std::vector<std::pair<std::uint8_t, Bytes>>;

inline constexpr std::uint64_t IMAGE_CAP = 4'194'304;  // 4 MiB, both directions
inline constexpr std::uint16_t IMAGE_WINDOW = 4;

// SHA-256 of the bytes: the outbound offer's digest and the inbound check.
corvane_proto::blob::Sha256 sha256(corvane_proto::ByteView bytes);

// The receive limits the runtime sets: images up to 4 MiB when
// `accept_images` (auto-sync on and the provider supports images), no files.
be::OfferLimits image_limits(bool accept_images) noexcept;

// The host status text: "receiving image {held}/{total}", "receiving image",
// "sending image" or nothing; receiving wins.
std::optional<std::string> progress_label(bool sending, bool receiving,
                                          std::optional<std::pair<std::uint32_t, std::uint32_t>> progress);

struct FrameResult {
  Outbound out;
  std::optional<Bytes> png;  // a received, verified image
};

class ClipboardBlobs {
 public:
  ClipboardBlobs(std::string session_id, be::OfferLimits limits);

  // The offer of a local image, or nothing when it is not offered (one in
  // flight, empty, over 4 MiB, or the engine refused: the viewer takes no
  // images, a chunk size out of range). `peer_caps`: the viewer takes
  // clipboard images.
  std::optional<std::pair<std::uint8_t, Bytes>> begin_send_marked(bool peer_caps, Bytes png, bool sensitive,
                                                                  std::uint32_t chunk_bytes, be::Instant now);
  FrameResult on_frame(const corvane_proto::blob::BlobMessage& frame, be::Instant now);
  Outbound tick(be::Instant now);

  // Sets the limits; when images are no longer taken the inbound image is
  // dropped (no frame).
  void set_limits(be::OfferLimits limits);
  const be::OfferLimits& limits() const noexcept { return limits_; }
  void drop_sender() noexcept { sender_.reset(); }
  void drop_receiver() noexcept { receiver_.reset(); }

  bool sending() const noexcept { return sender_.has_value(); }
  bool receiving() const noexcept { return receiver_.has_value(); }
  // (chunks held, chunk count) of the inbound image.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> receive_progress() const;
  bool last_received_sensitive() const noexcept { return last_received_sensitive_; }
  std::uint32_t next_xfer_id() const noexcept { return next_xfer_id_; }
  // Where the next outbound transfer id starts (tests).
  void set_next_xfer_id(std::uint32_t id) noexcept { next_xfer_id_ = id == 0 ? 1 : id; }
  const std::string& session_id() const noexcept { return session_id_; }

 private:
  FrameResult finish_receive(be::Instant now);
  // A line the peer's frames set off: each kind once per 10 s with a count.
  void line(be::Instant now, corvane_core::logging::Level level, std::string_view message,
            std::initializer_list<corvane_core::logging::Field> fields = {});

  std::string session_id_;
  std::optional<be::VecSender> sender_;
  std::optional<be::BlobReceiver> receiver_;
  be::OfferLimits limits_;
  std::uint32_t next_xfer_id_ = 1;
  bool last_received_sensitive_ = false;
  corvane_core::logging::RateLimitedLines lines_;
};

}  // namespace corvane_proto::blob_clipboard
