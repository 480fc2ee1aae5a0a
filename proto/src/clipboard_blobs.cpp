/*
 * Moves clipboard images in both directions, with at most one outbound and one inbound transfer at
 * a time, held in sender_ and receiver_. begin_send_marked starts a send and returns its offer,
 * on_frame feeds the peer's messages to the side they belong to, and tick handles timeouts and
 * releases chunks. Chunks leave only through tick, so a send stands still unless the caller keeps
 * calling it. Frames come back as pairs of message type and encoded body, which the caller has to
 * send.
 */
#include "corvane_proto/clipboard_blobs.h"

#include <chrono>
#include <variant>

#include "corvane_core/hash.h"
#include "corvane_core/logging.h"
#include "corvane_proto/message_type.h"

namespace corvane_proto::blob_clipboard {

namespace logging = corvane_core::logging;
namespace blob = corvane_proto::blob;
namespace mt = corvane_proto::msg_type;

namespace {

// The log target the host runtime has always written these lines under.
constexpr std::string_view TARGET = "corvane_host_runtime::blob_clipboard";

}  // namespace

corvane_proto::blob::Sha256 sha256(corvane_proto::ByteView bytes) { return corvane_core::hash::sha256(bytes); }

// The struct is filled by position, so a change to the field order of OfferLimits has to be
// repeated here.
be::OfferLimits image_limits(bool accept_images) noexcept {
  return be::OfferLimits{IMAGE_CAP, 0, IMAGE_WINDOW, false, accept_images};
}

// Receiving wins when both directions are busy, and only its label carries the counts: a progress
// of {3, 8} gives "receiving image 3/8". An idle state gives nullopt.
std::optional<std::string> progress_label(bool sending, bool receiving,
                                          std::optional<std::pair<std::uint32_t, std::uint32_t>> progress) {
  if (receiving) {
    if (progress) return "receiving image " + std::to_string(progress->first) + "/" + std::to_string(progress->second);
    return "receiving image";
  }
  if (sending) return "sending image";
  return std::nullopt;
}

ClipboardBlobs::ClipboardBlobs(std::string session_id, be::OfferLimits limits)
    : session_id_(std::move(session_id)), limits_(limits) {}

// Turning images off drops a running receive at once. No abort frame comes from here, since
// nothing is returned; later chunks of that transfer find no matching receiver in on_frame and are
// ignored.
void ClipboardBlobs::set_limits(be::OfferLimits limits) {
  limits_ = limits;
  if (!limits_.accept_png) receiver_.reset();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ClipboardBlobs::receive_progress() const {
  if (!receiver_) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(receiver_->held()), receiver_->total()};
}

// Each refusal returns nullopt and leaves sender_ as it was, because sender_ is filled only in the
// last step, once the offer has been encoded. A send already in flight is kept and the new image
// is dropped, not queued.
std::optional<std::pair<std::uint8_t, Bytes>> ClipboardBlobs::begin_send_marked(bool peer_caps, Bytes png,
                                                                                bool sensitive,
                                                                                std::uint32_t chunk_bytes,
                                                                                be::Instant now) {
  const std::uint64_t bytes = png.size();
  if (sender_) {
    logging::info(TARGET, "clipboard image dropped: a transfer is already in flight", {{"bytes", bytes}});
    return std::nullopt;
  }
  if (png.empty()) {
    logging::info(TARGET, "clipboard image not offered: empty image");
    return std::nullopt;
  }
  if (bytes > IMAGE_CAP) {
    logging::info(TARGET, "clipboard image over cap — not offered", {{"bytes", bytes}, {"cap", IMAGE_CAP}});
    return std::nullopt;
  }
  // Hashed before the call below, which moves png away. Argument evaluation order is not fixed, so
  // hashing inside that call could read an emptied buffer.
  const auto digest = sha256(png);
  // A peer without the capability gives a kind mask of 0. The failure log prints peer_caps so this
  // case can be told from other errors.
  const std::uint8_t kinds = peer_caps ? static_cast<std::uint8_t>(blob::BlobKind::ClipboardPng) : 0;
  auto sender = be::VecSender::create(kinds, session_id_, next_xfer_id_, blob::BlobKind::ClipboardPng,
                                      "clipboard.png", "image/png", std::move(png), digest, chunk_bytes, now);
  if (!sender) {
    logging::info(TARGET, "clipboard image not offered",
                  {{"error", sender.error().to_string()}, {"bytes", bytes}, {"peer_caps", peer_caps}});
    return std::nullopt;
  }
  // An id is used up only once the sender exists. After 0xFFFFFFFF the counter goes to 1, so
  // wrapping never produces 0.
  const std::uint32_t xfer_id = next_xfer_id_;
  next_xfer_id_ = next_xfer_id_ == 0xFFFF'FFFFu ? 1 : next_xfer_id_ + 1;
  // The mark has to be set before sender->offer() is called, so that it is in place when the offer
  // is built.
  sender->set_sensitive(sensitive);
  auto offer = blob::encode_offer(sender->offer());
  if (!offer) return std::nullopt;  // the shape check above rules this out
  logging::info(TARGET, "clipboard image offered",
                {{"xfer_id", xfer_id}, {"chunks", sender->total()}, {"bytes", bytes}});
  sender_.emplace(std::move(*sender));
  return std::pair{mt::BLOB_OFFER, std::move(*offer)};
}

// Timeouts come before the chunk step, so a send that has just timed out emits its abort and no
// further chunk. One call returns at most two frames: one for the outbound side and one for the
// inbound side.
Outbound ClipboardBlobs::tick(be::Instant now) {
  Outbound out;
  if (sender_) {
    if (auto r = sender_->on_tick(now); !r) {
      logging::info(TARGET, "outbound clipboard image timed out", {{"error", r.error().to_string()}});
      // The abort takes its session and transfer ids from the sender, so it must be built before
      // the reset.
      out.emplace_back(mt::BLOB_ABORT, blob::encode_abort(blob::BlobAbort{sender_->session_id(), sender_->xfer_id(),
                                                                          blob::AbortBy::Sender, "timed out"}));
      sender_.reset();
    }
  }
  if (receiver_) {
    if (auto r = receiver_->on_tick(now); !r) {
      logging::info(TARGET, "inbound clipboard image timed out", {{"error", r.error().to_string()}});
      out.emplace_back(mt::BLOB_ABORT, blob::encode_abort(receiver_->abort(blob::AbortBy::Receiver, "timed out")));
      receiver_.reset();
    }
  }
  if (sender_) {
    if (auto chunk = sender_->next_chunk(now)) {
      if (auto body = blob::encode_chunk(*chunk)) out.emplace_back(mt::BLOB_CHUNK, std::move(*body));
    }
  }
  return out;
}

// Log lines caused by peer frames go through lines_ with the current time, while begin_send_marked
// and tick write to the log directly.
void ClipboardBlobs::line(be::Instant now, logging::Level level, std::string_view message,
                          std::initializer_list<logging::Field> fields) {
  lines_.log(now, level, TARGET, message, fields);
}

// Needs a filled receiver_ that holds all its chunks; on_frame calls it only when held() equals
// total(). A BLOB_DONE is queued whether or not verification passes, with its ok flag carrying the
// verdict, and png is set only on success.
FrameResult ClipboardBlobs::finish_receive(be::Instant now) {
  FrameResult out;
  auto& r = *receiver_;
  auto png = r.finish([](corvane_proto::ByteView b) { return sha256(b); });
  blob::BlobDone done;
  if (png) {
    line(now, logging::Level::Info, "clipboard image received", {{"xfer_id", r.xfer_id()}, {"bytes", png->size()}});
    done = r.done(true, "");
  } else {
    line(now, logging::Level::Warn, "clipboard image failed verification",
          {{"xfer_id", r.xfer_id()}, {"error", png.error().to_string()}});
    done = r.done(false, "verification failed");
  }
  out.out.emplace_back(mt::BLOB_DONE, blob::encode_done(done));
  // Read before the reset because r refers into receiver_. The flag is also updated when
  // verification failed.
  last_received_sensitive_ = r.sensitive();
  receiver_.reset();
  if (png) out.png = std::move(*png);
  return out;
}

// An offer is the only message that can start a receive. The other kinds act only when their id
// matches a running transfer, so late or repeated frames for a finished one change nothing.
FrameResult ClipboardBlobs::on_frame(const corvane_proto::blob::BlobMessage& frame, be::Instant now) {
  // Applies the image switch again on each frame, so with images off no receive outlives the next
  // frame, whatever its kind.
  if (!limits_.accept_png) receiver_.reset();
  FrameResult result;
  // The optional is tested before its id is read, so after a reset no id matches.
  auto for_sender = [&](std::uint32_t id) { return sender_ && sender_->xfer_id() == id; };
  auto for_receiver = [&](std::uint32_t id) { return receiver_ && receiver_->xfer_id() == id; };
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, blob::BlobOffer>) {
          // A second offer is turned down under its own id, which leaves the running receive
          // untouched.
          if (receiver_) {
            result.out.emplace_back(mt::BLOB_ABORT,
                                    blob::encode_abort(blob::BlobAbort{m.session_id, m.xfer_id, blob::AbortBy::Receiver,
                                                                       "a clipboard transfer is already in progress"}));
            return;
          }
          auto verdict = be::BlobReceiver::on_offer(m, limits_, now);
          if (auto* accept = std::get_if<be::BlobReceiver::Accept>(&verdict)) {
            line(now, logging::Level::Info, "clipboard image accepted", {{"xfer_id", m.xfer_id}, {"bytes", m.size}});
            result.out.emplace_back(mt::BLOB_ACCEPT, blob::encode_accept(accept->accept));
            // Only an accepted offer fills receiver_. The other two verdicts answer with the same
            // BLOB_ACCEPT message type, but with a decline in the body.
            receiver_.emplace(std::move(accept->receiver));
          } else if (auto* refuse = std::get_if<be::BlobReceiver::Refuse>(&verdict)) {
            line(now, logging::Level::Info, "clipboard image refused",
                 {{"xfer_id", m.xfer_id}, {"why", refuse->decline.reason}});
            result.out.emplace_back(mt::BLOB_ACCEPT, blob::encode_accept(refuse->decline));
          } else {
            line(now, logging::Level::Warn, "blob offer needs consent but no consent surface exists — declining",
                  {{"xfer_id", m.xfer_id}});
            auto pending = std::get<be::BlobReceiver::Pending>(std::move(verdict)).offer;
            result.out.emplace_back(mt::BLOB_ACCEPT, blob::encode_accept(std::move(pending).decline("no consent surface")));
          }
        } else if constexpr (std::is_same_v<M, blob::BlobAccept>) {
          if (!for_sender(m.xfer_id)) return;
          if (auto r = sender_->on_accept(m, now); !r) {
            line(now, logging::Level::Info, "clipboard image declined by peer",
                  {{"xfer_id", m.xfer_id}, {"error", r.error().to_string()}});
            sender_.reset();
          }
        } else if constexpr (std::is_same_v<M, blob::BlobChunk>) {
          if (!for_receiver(m.xfer_id)) return;
          auto acked = receiver_->on_chunk(m, now);
          if (!acked) {
            line(now, logging::Level::Warn, "clipboard chunk rejected",
                  {{"xfer_id", m.xfer_id}, {"error", acked.error().to_string()}});
            // One rejected chunk ends the whole receive. The abort is made by the receiver itself,
            // so it comes before the reset.
            result.out.emplace_back(mt::BLOB_ABORT, blob::encode_abort(receiver_->abort(blob::AbortBy::Receiver, "bad chunk")));
            receiver_.reset();
            return;
          }
          // The inner optional is empty when this chunk calls for no ack.
          if (*acked) result.out.emplace_back(mt::BLOB_ACK, blob::encode_ack(**acked));
          // Tested after the ack is queued, so the ack for the last chunk goes out ahead of
          // BLOB_DONE. finish_receive clears receiver_, which must not be used after this.
          if (receiver_->held() == receiver_->total()) {
            auto done = finish_receive(now);
            result.out.insert(result.out.end(), std::make_move_iterator(done.out.begin()),
                              std::make_move_iterator(done.out.end()));
            result.png = std::move(done.png);
          }
        } else if constexpr (std::is_same_v<M, blob::BlobAck>) {
          if (!for_sender(m.xfer_id)) return;
          if (auto r = sender_->on_ack(m, now); !r) {
            line(now, logging::Level::Warn, "clipboard ack rejected",
                 {{"xfer_id", m.xfer_id}, {"error", r.error().to_string()}});
            sender_.reset();
          }
        } else if constexpr (std::is_same_v<M, blob::BlobDone>) {
          if (!for_sender(m.xfer_id)) return;
          // A done message with ok set to false also ends the send; nothing is retried here.
          line(now, logging::Level::Info, "clipboard image transfer done", {{"xfer_id", m.xfer_id}, {"ok", m.ok}});
          sender_.reset();
        } else {  // BlobAbort
          const bool s = for_sender(m.xfer_id);
          const bool r = for_receiver(m.xfer_id);
          if (s) {
            line(now, logging::Level::Info, "outbound clipboard image aborted",
                 {{"xfer_id", m.xfer_id}, {"reason", m.reason}});
            sender_.reset();
          }
          if (r) {
            line(now, logging::Level::Info, "inbound clipboard image aborted",
                 {{"xfer_id", m.xfer_id}, {"reason", m.reason}});
            receiver_.reset();
          }
        }
      },
      frame);
  return result;
}

}  // namespace corvane_proto::blob_clipboard
