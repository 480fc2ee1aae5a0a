/*
 * Runs at most one outgoing and one incoming file transfer and returns the frames to send and the
 * events to show, leaving the actual sending to the caller. A push starts in begin_send, waits for
 * the host's accept, then sends chunks from tick and, when unpaced, also on acks, until the host
 * reports done. A pull starts with an offer the caller marks as solicited and ends when the last
 * chunk has arrived and the content is verified. Both kinds time out only through tick, so it must
 * be called regularly. outbound_ and inbound_ are empty when nothing runs, and each ending path
 * clears its own.
 */
#include "corvane_viewer_core/fs_transfer.h"

#include <algorithm>
#include <chrono>

#include "corvane_core/logging.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/message_type.h"

namespace corvane_viewer_core::fs_transfer {

namespace logging = corvane_core::logging;
namespace blob = corvane_proto::blob;
namespace fp = corvane_media_policy::file_pacing;
namespace mt = corvane_proto::msg_type;
using corvane_media_policy::transport::TransportClass;

namespace {

TransportClass class_of(std::uint8_t c) noexcept {
  // Values above 3 fall back to DirectWan, so an unknown class still gets a paced, adaptive push.
  return c <= 3 ? static_cast<TransportClass>(c) : TransportClass::DirectWan;
}

std::string budget_text(const RelayBudget& b) {
  return b.kind == RelayBudget::Kind::Fixed ? fmt::format("{:.0f}", b.bps) : std::string("none");
}

// The push's pacer on `c`, with the test budget where it applies (the two
// relay classes). `overridden` tells the caller to log the seam.
fp::FilePacer pacer_for(TransportClass c, const RelayBudget& budget, std::uint32_t chunk, be::Instant now,
                        bool& overridden) {
  fp::FilePacer p;
  p.chunk_bytes = chunk;
  p.last_grant = now;
  p.episode_start = now;
  overridden = false;
  // The two relay classes are the only ones the override can touch; on a LAN or direct path a
  // configured budget has no effect and overridden stays false.
  const bool relay = c == TransportClass::WifiRelay || c == TransportClass::CellularRelay;
  if (relay && budget.kind != RelayBudget::Kind::None) {
    overridden = true;
    p.slow_growth = 1.0;
    p.growth_fraction = 0;
    // Rate, floor and budget are set equal, so the speed has no room to move. For the unlimited
    // kind rate_bps stays unset, which means no pacing.
    if (budget.kind == RelayBudget::Kind::Fixed) {
      p.rate_bps = budget.bps;
      p.floor_bps = budget.bps;
      p.budget_bps = budget.bps;
    }
    return p;  // neither adaptive nor growing by a factor; unlimited is unpaced
  }
  switch (c) {
    // rate_bps is left unset here on purpose of having no pacing, and on_ack uses exactly that to
    // send further chunks straight away.
    case TransportClass::Lan:
      p.floor_bps = 8'000'000;
      p.budget_bps = 8'000'000;
      p.slow_growth = 1.25;
      p.growth_fraction = 0.05;
      p.slow_start = true;
      return p;  // unpaced
    // Starts at half its budget, 1.5 of 3 million, and the default case does the same with 8 of 16
    // million. Growth steps are smaller here than on the other classes.
    case TransportClass::CellularRelay:
      p.rate_bps = 1'500'000;
      p.floor_bps = 1'500'000;
      p.budget_bps = 3'000'000;
      p.slow_growth = 1.1;
      p.growth_fraction = 0.025;
      break;
    default:  // DirectWan, WifiRelay
      p.rate_bps = 8'000'000;
      p.floor_bps = 8'000'000;
      p.budget_bps = 16'000'000;
      p.slow_growth = 1.25;
      p.growth_fraction = 0.05;
      break;
  }
  p.adaptive = true;
  p.windowed = true;
  p.slow_start = true;
  return p;
}

template <class T>
void log_error(logging::Level level, std::string_view message, std::uint32_t xfer_id, const T& error) {
  logging::log(level, LOG_TARGET, std::string(message), {{"xfer_id", xfer_id}, {"error", error.to_string()}});
}

}  // namespace

std::uint32_t TransferEvent::xfer_id() const noexcept {
  return std::visit([](const auto& e) { return e.xfer_id; }, value);
}

bool TransferEvent::inbound() const noexcept {
  return std::visit([](const auto& e) { return e.inbound; }, value);
}

// limits_ is filled by position, so the values must follow the order of its fields. on_offer
// measures each requested incoming file against them.
FileTransfers::FileTransfers(std::string session_id, bool local_files, std::uint64_t ceiling)
    : session_id_(std::move(session_id)),
      limits_{0x40'0000, ceiling, MAX_WINDOW, local_files, false} {}

std::uint32_t FileTransfers::mint_xfer_id() noexcept {
  const std::uint32_t id = next_xfer_id_;
  const std::uint32_t sum = id + 1;
  // After 0xFFFFFFFF the sum wraps to 0, which is below FIRST_XFER_ID, so counting starts again
  // there and the ids below that bound stay unused.
  next_xfer_id_ = sum > FIRST_XFER_ID ? sum : FIRST_XFER_ID;
  return id;
}

std::optional<std::uint32_t> FileTransfers::running_push() const noexcept {
  if (!outbound_) return std::nullopt;
  return outbound_->xfer_id();
}

std::optional<std::uint32_t> FileTransfers::running_pull() const noexcept {
  if (!inbound_) return std::nullopt;
  return inbound_->xfer_id();
}

// ---------------------------------------------------------------- sending

std::expected<SendStarted, SendRefusal> FileTransfers::begin_send(std::uint8_t peer_caps, std::string name,
                                                                  std::string mime, SourceBox source,
                                                                  std::uint64_t size,
                                                                  const corvane_proto::blob::Sha256& digest,
                                                                  std::string dest_root, std::string dest_dir,
                                                                  be::Instant now) {
  // A push in progress blocks a second one; the caller has to retry after it ends, since nothing
  // is queued.
  if (outbound_) return std::unexpected(SendRefusal::Busy);
  // A file of exactly FOUR_GIB is still allowed for any host. Above that the host must announce
  // HOST_OVER_4GIB, and MAX_FILE_BYTES is the upper bound even then.
  if (size > FOUR_GIB && !((peer_caps & HOST_OVER_4GIB) != 0 && size <= MAX_FILE_BYTES)) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] file refused locally: larger than the host can take",
                  {{"bytes", size}, {"peer_caps", peer_caps}});
    return std::unexpected(SendRefusal::TooLarge);
  }
  // The class is read once, so chunk size and pacer settings stay fixed for this push even if the
  // path changes later. The chunk size can't change midway because chunk indexes are turned into
  // file offsets with it.
  const TransportClass c = class_of(transport_class_);
  const std::uint32_t chunk = c == TransportClass::CellularRelay ? 16'000 : 64'000;
  // The id is taken before the remaining checks, so a refusal below still uses one up.
  const std::uint32_t id = mint_xfer_id();
  if ((peer_caps & HOST_FILES) == 0) return std::unexpected(SendRefusal::NoFileCap);
  const auto total = be::validate_shape(size, chunk);
  if (!total) return std::unexpected(SendRefusal::BadShape);

  auto sender = be::BlobSenderOf<SourceBox>::create(peer_caps, session_id_, id, blob::BlobKind::File, name,
                                                    std::move(mime), std::move(source), size, digest, chunk, now);
  if (!sender) return std::unexpected(SendRefusal::BadShape);
  // Has to precede encode_offer, which reads the offer from the sender; set later, the destination
  // would miss the encoded frame.
  sender->set_destination(std::move(dest_root), std::move(dest_dir));
  auto body = blob::encode_offer(sender->offer());
  if (!body) return std::unexpected(SendRefusal::Encode);

  bool overridden = false;
  fp::FilePacer pacer = pacer_for(c, relay_budget_, chunk, now, overridden);
  if (overridden) {
    logging::warn(LOG_TARGET, "[CV-VIEW-FS] TEST SEAM ACTIVE: relay file budget overridden",
                  {{"class", corvane_media_policy::transport::debug_name(c)},
                   {"budget_bps", budget_text(relay_budget_)}});
  }
  // Taken before note_video, so the log shows the rate chosen for the class, whatever the video
  // rate then does to the pacer.
  const std::optional<double> start_rate = pacer.rate_bps;
  if (video_rate_) pacer.note_video(video_rate_);

  // The push begins in state 0, offered. State 1 means chunks are flowing, 2 that all are
  // acknowledged and the host's verdict is awaited, 3 that it succeeded and 4 that it failed. The
  // window stays 0 until the accept sets it.
  Outbound out{std::move(*sender), std::move(pacer), {}, name, size, 0, chunk, 0, 0, be::ChunkLedger(*total, now)};
  outbound_.emplace(std::move(out));
  if (start_rate) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] file offered (out)",
                  {{"xfer_id", id}, {"bytes", size}, {"chunks", *total},
                   {"class", corvane_media_policy::transport::debug_name(c)}, {"chunk_bytes", chunk},
                   {"budget_bps", fmt::format("{:.0f}", *start_rate)}});
  } else {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] file offered (out)",
                  {{"xfer_id", id}, {"bytes", size}, {"chunks", *total},
                   {"class", corvane_media_policy::transport::debug_name(c)}, {"chunk_bytes", chunk}});
  }
  // No chunk goes out yet: state 0 keeps emit_chunks idle until on_accept moves it on. The Started
  // event travels in the result because this method has no event list.
  return SendStarted{{mt::BLOB_OFFER, std::move(*body)},
                     id,
                     TransferEvent{TransferEvent::Started{std::move(name), size, id, false}}};
}

// Only adds the frame. outbound_ must still be set when this is called, and the caller is the one
// to clear it afterwards.
void FileTransfers::abort_outbound(std::string_view reason, Frames& frames) {
  frames.emplace_back(mt::BLOB_ABORT, blob::encode_abort(blob::BlobAbort{session_id_, outbound_->xfer_id(),
                                                                         blob::AbortBy::Sender, std::string(reason)}));
}

// budget is the most chunks this call may send. Fewer go out if the window fills, the ledger has
// nothing due or the source fails, and with budget 0 the call does nothing.
void FileTransfers::emit_chunks(std::uint32_t budget, be::Instant now, Frames& frames, Events& events) {
  for (; budget > 0; --budget) {
    if (!outbound_) return;
    Outbound& o = *outbound_;
    const std::size_t in_flight = o.ledger.in_flight();
    // Worked out again for each chunk, since every send changes the number in flight.
    const std::size_t window = fp::send_window(o.pacer, MAX_WINDOW, o.window, o.ledger.acked_base());
    if (window <= in_flight || o.state != 1) return;
    const auto index = o.ledger.take_next();
    if (!index) return;
    const auto len = static_cast<std::size_t>(be::expected_chunk_len(o.size, o.chunk_bytes, *index));
    // The index is widened to 64 bits before the multiplication: chunk 70,000 of 64,000 bytes
    // starts at 4,480,000,000, which doesn't fit in 32 bits.
    auto bytes = o.sender.source().read_chunk(std::uint64_t{*index} * o.chunk_bytes, len);
    // A read of the wrong length is treated as a failed read, because the receiver works out
    // positions from full-sized chunks and a short one would shift the content.
    if (bytes && bytes->size() != len) bytes = std::unexpected(be::BlobError::source_read("source returned the wrong length"));
    if (!bytes) {
      o.state = 4;
      log_error(logging::Level::Warn, "[CV-VIEW-FS] source read failed mid-transfer", o.xfer_id(), bytes.error());
      // The abort frame and the event both need the transfer's id, so they are made before the
      // reset, which also leaves o dangling.
      abort_outbound("source read failed", frames);
      events.push_back(TransferEvent{TransferEvent::Failed{"the local file could not be read", o.xfer_id(), false}});
      outbound_.reset();
      return;
    }
    o.ledger.sent(*index, now);
    o.pacer.note_sent(*index, now);
    // A chunk that does not encode stays in flight and goes again after 1.5 s.
    if (auto body = blob::encode_chunk(blob::BlobChunk{session_id_, o.xfer_id(), *index, std::move(*bytes)})) {
      frames.emplace_back(mt::BLOB_CHUNK, std::move(*body));
    }
  }
}

// An accept for another transfer is ignored, but one that names this push and fails a check ends
// it, including a second accept after chunks have started. The event text is the same in each
// case; the log holds the exact cause.
void FileTransfers::on_accept(const blob::BlobAccept& accept, be::Instant now, Frames&, Events& events) {
  if (!outbound_ || accept.xfer_id != outbound_->xfer_id()) return;
  Outbound& o = *outbound_;
  std::optional<be::BlobError> error;
  if (accept.session_id != session_id_) {
    error = be::BlobError::unknown_transfer();
  } else if (o.state != 0) {
    error = be::BlobError::wrong_state("accept outside the offered state");
  } else if (!accept.accepted) {
    o.state = 4;
    error = be::BlobError::declined(accept.reason);
  } else if (accept.start_index > o.ledger.total()) {
    o.state = 4;
    error = be::BlobError::chunk_out_of_range(accept.start_index, o.ledger.total());
  } else {
    // A window of 0 is raised to 1, since no chunk could leave otherwise and the push would sit
    // until it timed out.
    o.window = std::clamp<std::uint16_t>(accept.window, 1, MAX_WINDOW);
    o.ledger.start_at(accept.start_index, now);
    // With all chunks already present, the push goes straight to waiting for the host's done.
    o.state = accept.start_index == o.ledger.total() ? 2 : 1;
    return;  // chunks start on the next tick
  }
  log_error(logging::Level::Info, "[CV-VIEW-FS] file declined by host", o.xfer_id(), *error);
  events.push_back(TransferEvent{TransferEvent::Failed{"declined by the host", o.xfer_id(), false}});
  outbound_.reset();
}

// An ack carries the first chunk still needed, which confirms all before it, and a list of gaps to
// send again. An ack that doesn't fit ends the push, because the ledger can no longer be matched
// to what the host holds.
void FileTransfers::on_ack(const blob::BlobAck& ack, be::Instant now, Frames& frames, Events& events) {
  if (!outbound_ || ack.xfer_id != outbound_->xfer_id()) return;
  Outbound& o = *outbound_;
  o.pacer.note_ack(ack.next_needed, now);
  std::optional<be::BlobError> error;
  if (ack.session_id != session_id_) {
    error = be::BlobError::unknown_transfer();
  } else if (o.state >= 3) {
    error = be::BlobError::wrong_state("ack after the transfer ended");
  } else if (ack.next_needed > o.ledger.total()) {
    error = be::BlobError::chunk_out_of_range(ack.next_needed, o.ledger.total());
  } else if (const auto past_end = o.ledger.on_ack(ack.next_needed, ack.missing, now)) {
    error = be::BlobError::chunk_out_of_range(*past_end, o.ledger.total());
  }
  if (error) {
    log_error(logging::Level::Warn, "[CV-VIEW-FS] outbound ack rejected", o.xfer_id(), *error);
    events.push_back(TransferEvent{TransferEvent::Failed{"ack rejected", o.xfer_id(), false}});
    outbound_.reset();
    return;
  }
  if (o.ledger.all_acked()) {
    // Every chunk is acknowledged: nothing is sent again.
    o.ledger.clear_resends();
    o.state = 2;
  }
  // Progress follows the base, so a late (reordered) ack never moves it back.
  const std::uint64_t done = std::min<std::uint64_t>(o.size, std::uint64_t{o.chunk_bytes} * o.ledger.acked_base());
  // With 150,000 bytes in chunks of 64,000, base 2 gives 128,000, and base 3 gives 192,000, cut to
  // 150,000. A repeated ack leaves the figure unchanged and raises no event.
  if (done != o.reported) {
    o.reported = done;
    events.push_back(TransferEvent{TransferEvent::Progress{done, o.size, o.xfer_id(), false}});
  }
  // A paced push gets 0 here and sends from tick alone, where the pacer grants its budget. An
  // unpaced one sends up to 4 chunks per ack, so it isn't held to the tick interval.
  emit_chunks(o.pacer.rate_bps ? 0 : 4, now, frames, events);
}

void FileTransfers::on_done(const blob::BlobDone& done, Events& events) {
  if (!outbound_ || done.xfer_id != outbound_->xfer_id()) return;
  Outbound& o = *outbound_;
  // Unlike a bad ack, a done that doesn't fit is only logged and the push goes on.
  if (done.session_id != session_id_ || o.state >= 3) {
    logging::warn(LOG_TARGET, "[CV-VIEW-FS] outbound done rejected", {{"xfer_id", o.xfer_id()}});
    return;
  }
  o.state = done.ok ? 3 : 4;
  logging::info(LOG_TARGET, "[CV-VIEW-FS] file transfer done (out)",
                {{"xfer_id", o.xfer_id()}, {"ok", done.ok}, {"bytes", o.size}});
  // The detail is the name the file got on the host. It is text from the peer, so it is checked
  // before display, and the event carries no landed name if it fails.
  if (done.ok) {
    events.push_back(TransferEvent{
        TransferEvent::Completed{o.name, validated_landed_name(done.detail), o.size, o.xfer_id(), false}});
  } else {
    events.push_back(TransferEvent{TransferEvent::Failed{"the host rejected the file", o.xfer_id(), false}});
  }
  outbound_.reset();
}

void FileTransfers::on_abort(const blob::BlobAbort& abort, Events& events) {
  if (outbound_ && abort.xfer_id == outbound_->xfer_id()) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] outbound file aborted by peer", {{"xfer_id", abort.xfer_id}});
    events.push_back(TransferEvent{TransferEvent::Failed{"aborted by the host", abort.xfer_id, false}});
    outbound_.reset();
  }
  // The receiver is told to abort so that it can close its side, and the frame it returns is
  // dropped: the peer has already ended the transfer.
  if (inbound_ && abort.xfer_id == inbound_->xfer_id()) {
    (void)inbound_->receiver.abort("peer aborted");
    logging::info(LOG_TARGET, "[CV-VIEW-FS] inbound file aborted by peer", {{"xfer_id", abort.xfer_id}});
    events.push_back(TransferEvent{TransferEvent::Failed{"aborted by the host", abort.xfer_id, true}});
    inbound_.reset();
  }
}

// ---------------------------------------------------------------- receiving

namespace {

// A refusal is an accept message with accepted false. It repeats the offer's own session and
// transfer id so that the sender can match it.
std::pair<std::uint8_t, Bytes> decline_frame(const blob::BlobOffer& offer, std::string_view reason) {
  return {mt::BLOB_ACCEPT,
          blob::encode_accept(blob::BlobAccept{offer.session_id, offer.xfer_id, false, 0, 0, std::string(reason)})};
}

}  // namespace

// The checks run from cheap to costly, and open is called last, so an offer refused for any other
// reason doesn't touch the disk through it. Each refusal is answered with a frame, but only one by
// the local limits also raises an event.
void FileTransfers::on_offer(const blob::BlobOffer& offer, be::Instant now, bool solicited,
                             const OpenDestination& open, Frames& frames, Events& events) {
  if (offer.kind != blob::BlobKind::File) {
    frames.push_back(decline_frame(offer, "wrong lane"));
    return;
  }
  if (!solicited) {
    // The counter stops at its maximum instead of wrapping to 0.
    if (unsolicited_ < UINT64_MAX) ++unsolicited_;
    logging::info(LOG_TARGET, "[CV-VIEW-FS] unsolicited file offer declined",
                  {{"xfer_id", offer.xfer_id}, {"total", unsolicited_}});
    frames.push_back(decline_frame(offer, "not requested"));
    return;
  }
  if (inbound_) {
    frames.push_back(decline_frame(offer, "a transfer is already in progress"));
    return;
  }
  auto verdict = be::BlobReceiver::on_offer(offer, limits_, now);
  // The receiver supplies its own decline message here, and the precise cause goes to the log
  // while the event stays general.
  if (auto* refuse = std::get_if<be::BlobReceiver::Refuse>(&verdict)) {
    frames.emplace_back(mt::BLOB_ACCEPT, blob::encode_accept(refuse->decline));
    logging::info(LOG_TARGET, "[CV-VIEW-FS] file offer refused",
                  {{"xfer_id", offer.xfer_id}, {"why", refuse->error.to_string()}});
    events.push_back(TransferEvent{TransferEvent::Failed{"refused by local policy", offer.xfer_id, true}});
    return;
  }
  auto* pending = std::get_if<be::BlobReceiver::Pending>(&verdict);
  if (!pending) {  // only clipboard images are accepted at once, and those are not taken here
    frames.push_back(decline_frame(offer, "wrong lane"));
    return;
  }
  // An empty open function counts as having no destination, just like one that returns nothing.
  auto destination = open ? open(offer) : std::nullopt;
  if (!destination) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] no local destination — declined", {{"xfer_id", offer.xfer_id}});
    frames.emplace_back(mt::BLOB_ACCEPT, blob::encode_accept(std::move(pending->offer).decline("no destination")));
    return;
  }
  auto [receiver, accept] = be::StreamingBlobReceiver<SinkBox, HasherBox>::start(
      pending->offer.offer, pending->offer.window, std::move(destination->first), std::move(destination->second),
      now);
  frames.emplace_back(mt::BLOB_ACCEPT, blob::encode_accept(accept));
  logging::info(LOG_TARGET, "[CV-VIEW-FS] file accepted (in)", {{"xfer_id", offer.xfer_id}, {"bytes", offer.size}});
  events.push_back(TransferEvent{TransferEvent::Started{offer.name, offer.size, offer.xfer_id, true}});
  // The last field is the progress reported so far. From here on chunks with this id are taken,
  // and further offers are declined until the transfer ends.
  inbound_.emplace(Inbound{std::move(receiver), offer.name, offer.size, 0});
}

void FileTransfers::on_chunk(const blob::BlobChunk& chunk, be::Instant now, Frames& frames, Events& events) {
  if (!inbound_ || chunk.xfer_id != inbound_->xfer_id()) return;
  Inbound& in = *inbound_;
  auto& rx = in.receiver;
  // The result has two layers: an error means the chunk is invalid and ends the transfer, while a
  // success may or may not hold an ack to send.
  auto acked = rx.on_chunk(chunk, now);
  if (!acked) {
    log_error(logging::Level::Warn, "[CV-VIEW-FS] inbound chunk rejected", chunk.xfer_id, acked.error());
    frames.emplace_back(mt::BLOB_ABORT, blob::encode_abort(rx.abort("bad chunk")));
    events.push_back(TransferEvent{TransferEvent::Failed{"bad chunk", chunk.xfer_id, true}});
    inbound_.reset();
    return;
  }
  if (*acked) frames.emplace_back(mt::BLOB_ACK, blob::encode_ack(**acked));
  // count is a number of chunks, whereas in.total is the file size in bytes.
  const std::uint32_t count = rx.total();
  const std::uint32_t next = rx.next_needed();
  std::uint64_t done = 0;
  // Keeps the division below from dividing by zero.
  if (count == 0) {
    done = 0;
  } else if (next >= count) {
    done = in.total;
  } else {
    // An estimate from the average chunk size, with the division rounded down: 150,000 bytes in 3
    // chunks gives 50,000 each, so next 2 reports 100,000. The branch above makes the final figure
    // exact.
    done = std::min<std::uint64_t>(in.total, std::uint64_t{next} * (in.total / count));
  }
  if (done != in.reported) {
    in.reported = done;
    events.push_back(TransferEvent{TransferEvent::Progress{done, in.total, chunk.xfer_id, true}});
  }
  // Chunks are missing until next reaches count. The ack and progress for the last chunk are
  // queued before this, so they precede the done frame and the final event.
  if (next != count) return;
  // Complete isn't the same as correct: finish verifies the content, and success is reported to
  // the host and the user only after it passes. On failure the host gets a done with ok false, not
  // an abort.
  if (auto verified = rx.finish(); !verified) {
    log_error(logging::Level::Warn, "[CV-VIEW-FS] inbound file failed verification", chunk.xfer_id, verified.error());
    frames.emplace_back(mt::BLOB_DONE, blob::encode_done(rx.done(false, "verification failed")));
    events.push_back(TransferEvent{TransferEvent::Failed{"verification failed", chunk.xfer_id, true}});
    inbound_.reset();
    return;
  }
  logging::info(LOG_TARGET, "[CV-VIEW-FS] file received", {{"xfer_id", chunk.xfer_id}, {"bytes", in.total}});
  frames.emplace_back(mt::BLOB_DONE, blob::encode_done(rx.done(true, "")));
  events.push_back(TransferEvent{TransferEvent::Completed{in.name, std::nullopt, in.total, chunk.xfer_id, true}});
  inbound_.reset();  // the sink is left for the owner to commit
}

// ---------------------------------------------------------------- both

std::pair<Frames, Events> FileTransfers::on_frame(const blob_frame::BlobFrame& frame, be::Instant now,
                                                  bool solicited, const OpenDestination& open) {
  Frames frames;
  Events events;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, blob::BlobOffer>) {
          on_offer(m, now, solicited, open, frames, events);
        } else if constexpr (std::is_same_v<M, blob::BlobAccept>) {
          on_accept(m, now, frames, events);
        } else if constexpr (std::is_same_v<M, blob::BlobChunk>) {
          on_chunk(m, now, frames, events);
        } else if constexpr (std::is_same_v<M, blob::BlobAck>) {
          on_ack(m, now, frames, events);
        } else if constexpr (std::is_same_v<M, blob::BlobDone>) {
          on_done(m, events);
        } else {
          // What is left is the abort message. A message type added to the variant would also land
          // here, so it needs a branch of its own above.
          on_abort(m, events);
        }
      },
      frame);
  return {std::move(frames), std::move(events)};
}

// Timeouts are settled first, then overdue chunks are queued again, and sending comes last, so a
// requeued chunk can go out in the same tick.
std::pair<Frames, Events> FileTransfers::tick(be::Instant now) {
  Frames frames;
  Events events;
  // This covers the wait for the accept and for the final done as well as the sending itself, so a
  // silent host can't hold a push open in any of these states.
  if (outbound_ && outbound_->state <= 2) {
    Outbound& o = *outbound_;
    if (!o.ledger.stalled(now)) {
      o.ledger.requeue_overdue(now);
    } else {
      o.state = 4;
      log_error(logging::Level::Info, "[CV-VIEW-FS] outbound file timed out", o.xfer_id(), be::BlobError::timed_out());
      abort_outbound("timed out", frames);
      events.push_back(TransferEvent{TransferEvent::Failed{"timed out", o.xfer_id(), false}});
      outbound_.reset();
    }
  }
  // rx refers into inbound_, so the frame and the event are built before the reset.
  if (inbound_ && inbound_->receiver.stalled(now)) {
    auto& rx = inbound_->receiver;
    (void)rx.fail(be::BlobError::timed_out());
    log_error(logging::Level::Info, "[CV-VIEW-FS] inbound file timed out", rx.xfer_id(), be::BlobError::timed_out());
    frames.emplace_back(mt::BLOB_ABORT, blob::encode_abort(rx.abort("timed out")));
    events.push_back(TransferEvent{TransferEvent::Failed{"timed out", rx.xfer_id(), true}});
    inbound_.reset();
  }
  std::uint32_t budget = 0;
  if (outbound_) {
    Outbound& o = *outbound_;
    // The current video rate is handed over before the grant, so this tick's budget already takes
    // it into account.
    o.pacer.note_video(video_rate_);
    budget = o.pacer.grant(now, 0);
    if (auto line = o.pacer_log.poll(now, false, class_of(transport_class_), o.pacer, MAX_WINDOW,
                                     static_cast<std::uint32_t>(o.ledger.in_flight()))) {
      logging::info(LOG_TARGET, *line);
    }
  }
  emit_chunks(budget, now, frames, events);
  return {std::move(frames), std::move(events)};
}

Events FileTransfers::on_send_refused(std::uint32_t xfer_id, std::string_view reason) {
  // A refusal that names a different transfer, or comes after the push ended, gives an empty list.
  if (!outbound_ || outbound_->xfer_id() != xfer_id) return {};
  logging::info(LOG_TARGET, "[CV-VIEW-FS] file refused by host (typed)", {{"xfer_id", xfer_id}, {"reason", reason}});
  // No abort frame is made, since the host itself ended the transfer.
  outbound_.reset();
  return {TransferEvent{TransferEvent::Failed{std::string(reason), xfer_id, false}}};
}

// Stops both directions. Each running transfer yields one abort frame and one Failed event; with
// none running both lists are empty and nothing is logged.
std::pair<Frames, Events> FileTransfers::cancel() {
  Frames frames;
  Events events;
  if (outbound_) {
    outbound_->state = 4;
    abort_outbound("cancelled", frames);
    events.push_back(TransferEvent{TransferEvent::Failed{"cancelled", outbound_->xfer_id(), false}});
    outbound_.reset();
  }
  if (inbound_) {
    frames.emplace_back(mt::BLOB_ABORT, blob::encode_abort(inbound_->receiver.abort("cancelled")));
    events.push_back(TransferEvent{TransferEvent::Failed{"cancelled", inbound_->xfer_id(), true}});
    inbound_.reset();
  }
  if (!frames.empty()) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] transfer cancelled", {{"messages", frames.size()}});
  }
  return {std::move(frames), std::move(events)};
}

// Drops everything without frames or events, so the caller must report the end of the session
// itself. The video rate is cleared too, while the id counter runs on, so new transfers don't
// reuse recent ids.
void FileTransfers::reset() {
  if (inbound_) (void)inbound_->receiver.abort("session ended");
  inbound_.reset();
  outbound_.reset();
  video_rate_.reset();
}

// ---------------------------------------------------------------- names

std::optional<std::string> validated_landed_name(std::string_view name) {
  // The result must be a plain file name, so any slash disqualifies it. A bad name is rejected
  // whole, not repaired.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
  for (std::size_t i = 0; i + 2 < name.size(); ++i) {
    // char may be signed, in which case the byte 0xE2 would be negative and the comparison would
    // fail without the cast.
    if (static_cast<unsigned char>(name[i]) != 0xE2) continue;
    const auto b1 = static_cast<unsigned char>(name[i + 1]);
    const auto b2 = static_cast<unsigned char>(name[i + 2]);
    // These are the Unicode characters that control text direction. They can make a name read
    // differently on screen from its real order, for example by hiding its true extension.
    if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) return std::nullopt;
  }
  if (!corvane_proto::fs::validate_rel_path(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace corvane_viewer_core::fs_transfer
