/*
 * Runs both ends of a chunked transfer as state machines that read no clock and send nothing
 * themselves: callers pass in messages and the current time and carry the returned messages. A
 * sender makes an offer, takes the accept, then alternates next_chunk with on_ack and on_tick
 * until on_done. BlobReceiver::on_offer refuses an offer, accepts a PNG at once into an in-memory
 * receiver, or leaves a file pending for a decision. StreamingCore instead writes chunks in order
 * to a sink and hashes them as they go. Both receivers report gaps through ack_for and verify the
 * SHA-256 in finish; ChunkLedger keeps the sender's chunk accounting without the messages.
 */
#include "corvane_proto/blob_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace corvane_proto::blob_engine {

// ---------------------------------------------------------------- errors

std::string_view BlobError::name() const noexcept {
  switch (kind) {
    case Kind::PeerLacksCapability: return "PeerLacksCapability";
    case Kind::KindNotAccepted: return "KindNotAccepted";
    case Kind::OverCap: return "OverCap";
    case Kind::Malformed: return "Malformed";
    case Kind::UnknownTransfer: return "UnknownTransfer";
    case Kind::WrongState: return "WrongState";
    case Kind::Declined: return "Declined";
    case Kind::ChunkOutOfRange: return "ChunkOutOfRange";
    case Kind::SourceRead: return "SourceRead";
    case Kind::SinkWrite: return "SinkWrite";
    case Kind::TooManyPending: return "TooManyPending";
    case Kind::ChunkLengthMismatch: return "ChunkLengthMismatch";
    case Kind::Incomplete: return "Incomplete";
    case Kind::DigestMismatch: return "DigestMismatch";
    case Kind::TimedOut: return "TimedOut";
    case Kind::Aborted: return "Aborted";
  }
  return "Unknown";
}

// Each kind prints only the fields that belong to it. Doubled braces are fmt's escape for literal
// ones, so an offer of 10 against a cap of 5 gives "OverCap { offered: 10, cap: 5 }".
std::string BlobError::to_string() const {
  switch (kind) {
    case Kind::PeerLacksCapability:
    case Kind::KindNotAccepted: return fmt::format("{}({})", name(), blob::kind_name(blob_kind));
    case Kind::OverCap: return fmt::format("OverCap {{ offered: {}, cap: {} }}", offered, cap);
    case Kind::Malformed:
    case Kind::WrongState:
    case Kind::Declined:
    case Kind::SourceRead:
    case Kind::SinkWrite: return fmt::format("{}(\"{}\")", name(), text);
    case Kind::ChunkOutOfRange: return fmt::format("ChunkOutOfRange {{ idx: {}, total: {} }}", idx, total);
    case Kind::TooManyPending: return fmt::format("TooManyPending {{ pending: {}, cap: {} }}", pending, cap);
    case Kind::ChunkLengthMismatch:
      return fmt::format("ChunkLengthMismatch {{ idx: {}, got: {}, want: {} }}", idx, got, want);
    case Kind::Incomplete: return fmt::format("Incomplete {{ have: {}, total: {} }}", have, total);
    case Kind::Aborted: return fmt::format("Aborted({}, \"{}\")", blob::abort_by_name(by), text);
    case Kind::UnknownTransfer:
    case Kind::DigestMismatch:
    case Kind::TimedOut: return std::string(name());
  }
  return std::string(name());
}

std::string_view send_state_name(SendState s) noexcept {
  switch (s) {
    case SendState::Offered: return "Offered";
    case SendState::Sending: return "Sending";
    case SendState::AllAcked: return "AllAcked";
    case SendState::Done: return "Done";
    case SendState::Failed: return "Failed";
  }
  return "Unknown";
}

std::string_view recv_state_name(RecvState s) noexcept {
  switch (s) {
    case RecvState::Receiving: return "Receiving";
    case RecvState::Finished: return "Finished";
    case RecvState::Ended: return "Ended";
  }
  return "Unknown";
}

// ---------------------------------------------------------------- shape

BlobResult<std::uint32_t> validate_shape(std::uint64_t size, std::uint32_t chunk_bytes) {
  if (size == 0) return std::unexpected(BlobError::malformed("empty payload"));
  if (size > MAX_BLOB_BYTES) return std::unexpected(BlobError::malformed("size above the structural ceiling"));
  if (chunk_bytes < 1 || chunk_bytes > MAX_BLOB_CHUNK_BYTES) {
    return std::unexpected(BlobError::malformed("chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES"));
  }
  // Rounds up so that a short last chunk counts: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3.
  // The count is tested before the cast below, which would otherwise cut it silently to 32 bits.
  const std::uint64_t count = (size + chunk_bytes - 1) / chunk_bytes;
  if (count > 0xffffffffULL) return std::unexpected(BlobError::malformed("more chunks than a u32 index can name"));
  return static_cast<std::uint32_t>(count);
}

// Unlike validate_shape this cannot fail. A chunk size of 0 gives the largest count instead of a
// division by zero, and larger counts saturate. Adding the remainder as 0 or 1 avoids a sum that
// could wrap for a huge size.
std::uint32_t chunk_count(std::uint64_t size, std::uint32_t chunk_bytes) noexcept {
  if (chunk_bytes == 0) return 0xffffffffu;
  const std::uint64_t count = size / chunk_bytes + (size % chunk_bytes != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xffffffffULL));
}

// The length that chunk index must have. With size 10 and chunks of 4, index 1 gives 4, index 2
// starts at 8 and gives 2, and index 3 starts at 12, past the end, and gives 0.
std::uint64_t expected_chunk_len(std::uint64_t size, std::uint32_t chunk_bytes, std::uint32_t index) noexcept {
  const std::uint64_t start = static_cast<std::uint64_t>(index) * chunk_bytes;  // < 2^64: 2^32 * 2^16
  if (start >= size) return 0;
  return std::min<std::uint64_t>(chunk_bytes, size - start);
}

namespace {

// A now earlier than since counts as no time passed, so a time that steps back cannot trigger a
// timeout or a re-send.
Instant::duration elapsed(Instant now, Instant since) noexcept {
  return now > since ? now - since : Instant::duration::zero();
}

// The lower bound of 1 matters as much as the cap: with a window of 0, next_chunk would find the
// window full before the first chunk and the transfer could not move.
std::uint16_t clamp_window(std::uint16_t window, BlobKind kind) noexcept {
  const std::uint16_t cap = kind == BlobKind::ClipboardPng ? MAX_PNG_WINDOW : MAX_FILE_WINDOW;
  return std::clamp<std::uint16_t>(window, 1, cap);
}

}  // namespace

// ---------------------------------------------------------------- sources, hashing

BlobResult<Bytes> VecSource::read_chunk(std::uint64_t offset, std::size_t len) {
  // Testing len against the bytes that remain avoids the sum offset + len, which could wrap. The
  // first test keeps the subtraction from going below zero. In a buffer of 10, offset 8 with
  // length 3 fails because only 2 bytes are left.
  if (offset > bytes_.size() || len > bytes_.size() - offset) {
    return std::unexpected(BlobError::source_read("range past the end of the buffer"));
  }
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(len));
}

// ---------------------------------------------------------------- sender

namespace detail {

// The stall clock starts at construction, so on_tick also times out an offer that is not answered.
// total is taken as given and must match size and chunk_bytes, as validate_shape computes it.
SenderCore::SenderCore(std::string session_id, std::uint32_t xfer_id, BlobKind kind, std::string name,
                       std::string mime, std::uint64_t size, const Sha256& sha256, std::uint32_t chunk_bytes,
                       std::uint32_t total, Instant now)
    : session_id_(std::move(session_id)),
      name_(std::move(name)),
      mime_(std::move(mime)),
      size_(size),
      sha256_(sha256),
      last_progress_(now),
      xfer_id_(xfer_id),
      chunk_bytes_(chunk_bytes),
      total_(total),
      kind_(kind) {}

BlobOffer SenderCore::offer() const {
  BlobOffer o;
  o.session_id = session_id_;
  o.xfer_id = xfer_id_;
  o.kind = kind_;
  o.name = name_;
  o.mime = mime_;
  o.size = size_;
  o.sha256 = sha256_;
  o.chunk_bytes = chunk_bytes_;
  o.dest_root = dest_root_;
  o.dest_dir = dest_dir_;
  o.sensitive = sensitive_;
  return o;
}

// Answers the offer once. A message for another transfer or in a later state is reported and
// leaves this transfer as it was, while a refusal or an impossible start index moves it to Failed.
BlobResult<void> SenderCore::on_accept(const BlobAccept& accept, Instant now) {
  if (!same_transfer(accept.session_id, accept.xfer_id)) return std::unexpected(BlobError::unknown_transfer());
  if (state_ != SendState::Offered) return std::unexpected(BlobError::wrong_state("accept outside the offered state"));
  if (!accept.accepted) {
    state_ = SendState::Failed;
    return std::unexpected(BlobError::declined(accept.reason));
  }
  if (accept.start_index > total_) {
    state_ = SendState::Failed;
    return std::unexpected(BlobError::chunk_out_of_range(accept.start_index, total_));
  }
  window_ = clamp_window(accept.window, kind_);
  // A start index above 0 resumes: chunks below it count as acknowledged and are not sent. If it
  // equals total_ there is nothing left to send, and the sender goes straight to waiting for the
  // done message.
  next_index_ = acked_below_ = accept.start_index;
  state_ = accept.start_index == total_ ? SendState::AllAcked : SendState::Sending;
  last_progress_ = now;
  return {};
}

void SenderCore::queue_resend(std::uint32_t index) {
  // queued_ holds the same indices as resend_ for a quick lookup, so a chunk waits in the queue at
  // most once however often it is requested. Whoever pops from resend_ must erase from queued_
  // too, or that chunk could not be queued again.
  if (queued_.insert(index).second) resend_.push_back(index);
}

// Returns nullopt when the window is full, when nothing is waiting, outside the Sending state and
// when the source fails. Only the last of these changes anything: it sets Failed and stores the
// cause in read_failure_.
std::optional<BlobChunk> SenderCore::next_chunk(Instant now, BlobByteSource& source) {
  if (state_ != SendState::Sending || in_flight_.size() >= window_) return std::nullopt;
  std::uint32_t index;
  // Re-sends go before new chunks, since the receiver cannot move its next needed index past a gap
  // until the lost chunk arrives.
  if (!resend_.empty()) {
    index = resend_.front();
    resend_.pop_front();
    queued_.erase(index);
  } else if (next_index_ < total_) {
    index = next_index_++;
  } else {
    return std::nullopt;
  }
  const std::uint64_t len = expected_chunk_len(size_, chunk_bytes_, index);
  auto data = source.read_chunk(static_cast<std::uint64_t>(index) * chunk_bytes_, static_cast<std::size_t>(len));
  // A source that returns too few or too many bytes is treated like a read error, because the
  // receiver ends the transfer on a chunk of the wrong length.
  if (!data || data->size() != len) {
    state_ = SendState::Failed;
    read_failure_ = data ? BlobError::source_read("source returned the wrong length") : std::move(data).error();
    return std::nullopt;
  }
  // The entry takes one slot of the window and records the send time that on_tick compares with
  // BLOB_RESEND_AFTER.
  in_flight_[index] = now;
  return BlobChunk{session_id_, xfer_id_, index, std::move(*data)};
}

BlobResult<void> SenderCore::on_ack(const BlobAck& ack, Instant now) {
  if (!same_transfer(ack.session_id, ack.xfer_id)) return std::unexpected(BlobError::unknown_transfer());
  if (state_ == SendState::Done || state_ == SendState::Failed) {
    return std::unexpected(BlobError::wrong_state("ack after the transfer ended"));
  }
  if (ack.next_needed > total_) return std::unexpected(BlobError::chunk_out_of_range(ack.next_needed, total_));
  // next_needed is cumulative: every chunk below it has arrived. An acknowledgement that comes
  // late with a lower value does not move acked_below_ back.
  if (ack.next_needed > acked_below_) {
    acked_below_ = ack.next_needed;
    last_progress_ = now;
  }
  // With acked_below_ at 5 and chunks 3, 4 and 6 in flight, this removes 3 and 4 and frees two
  // slots of the window.
  in_flight_.erase(in_flight_.begin(), in_flight_.lower_bound(acked_below_));
  for (const std::uint32_t m : ack.missing) {
    if (m >= total_) return std::unexpected(BlobError::chunk_out_of_range(m, total_));
    // Skips chunks acknowledged in the meantime and those already waiting for a re-send.
    if (m < acked_below_ || queued_.contains(m)) continue;
    queue_resend(m);
    in_flight_.erase(m);
    // A request for a chunk that was already handed out shows that the peer is still receiving, so
    // it restarts the stall clock even though next_needed may not have moved.
    if (m < next_index_) last_progress_ = now;
  }
  if (acked_below_ == total_ && resend_.empty()) state_ = SendState::AllAcked;
  return {};
}

BlobResult<void> SenderCore::on_tick(Instant now) {
  if (state_ == SendState::Done || state_ == SendState::Failed) return {};
  // Runs in every state before the end, AllAcked included, so a done message that does not arrive
  // also leads to a timeout. The stall test comes first, so a dead transfer queues no more
  // re-sends.
  if (elapsed(now, last_progress_) >= BLOB_STALL_TIMEOUT) {
    state_ = SendState::Failed;
    return std::unexpected(BlobError::timed_out());
  }
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (elapsed(now, it->second) >= BLOB_RESEND_AFTER) {
      // The overdue chunk leaves in_flight_ as it joins the queue, which frees its window slot;
      // otherwise a window full of lost chunks would block its own re-sends.
      queue_resend(it->first);
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

// Acknowledged chunks alone do not finish a transfer. Only the receiver's verdict does, after its
// digest check, and a negative one ends in Failed with the peer's detail as the error text.
BlobResult<void> SenderCore::on_done(const BlobDone& done) {
  if (!same_transfer(done.session_id, done.xfer_id)) return std::unexpected(BlobError::unknown_transfer());
  if (state_ == SendState::Done || state_ == SendState::Failed) {
    return std::unexpected(BlobError::wrong_state("done after the transfer ended"));
  }
  if (done.ok) {
    state_ = SendState::Done;
    return {};
  }
  state_ = SendState::Failed;
  return std::unexpected(BlobError::declined(done.detail));
}

}  // namespace detail

// ---------------------------------------------------------------- paced senders

std::optional<std::uint32_t> ChunkLedger::take_next() {
  // Re-sends come first, as in SenderCore::next_chunk. The index is only handed out: this call
  // neither marks it as in flight nor looks at a window.
  while (!resend_.empty()) {
    const std::uint32_t q = resend_.front();
    resend_.pop_front();
    queued_.erase(q);
    // A chunk acknowledged since it was queued needs no re-send.
    if (q >= acked_base_) return q;
  }
  if (next_index_ >= total_) return std::nullopt;
  return next_index_++;
}

// Follows the steps of SenderCore::on_ack, but a missing index out of range does not stop the
// loop. The remaining entries are still applied, and the first bad index is returned for the
// caller to act on.
std::optional<std::uint32_t> ChunkLedger::on_ack(std::uint32_t next_needed, std::span<const std::uint32_t> missing,
                                                 Instant now) {
  if (next_needed > acked_base_) {
    acked_base_ = next_needed;
    last_progress_ = now;
  }
  in_flight_.erase(in_flight_.begin(), in_flight_.lower_bound(acked_base_));
  std::optional<std::uint32_t> out_of_range;
  for (const std::uint32_t m : missing) {
    if (m >= total_) {
      if (!out_of_range) out_of_range = m;
      continue;
    }
    if (m < acked_base_ || queued_.contains(m)) continue;
    queue_resend(m);
    in_flight_.erase(m);
    if (m < next_index_) last_progress_ = now;
  }
  return out_of_range;
}

// Only re-queues; the stall test is separate, in stalled, so the caller decides when to give up.
void ChunkLedger::requeue_overdue(Instant now) {
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (elapsed(now, it->second) >= BLOB_RESEND_AFTER) {
      queue_resend(it->first);
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ChunkLedger::stalled(Instant now) const noexcept { return elapsed(now, last_progress_) >= BLOB_STALL_TIMEOUT; }

// ---------------------------------------------------------------- receivers

std::vector<std::uint32_t> ack_for(std::uint32_t next_needed, std::uint32_t highest,
                                   const std::function<bool(std::uint32_t)>& held) {
  std::vector<std::uint32_t> missing;
  // The range ends before highest because that chunk is held. With chunks 0, 1 and 4 held,
  // next_needed is 2 and highest 4, which gives 2 and 3. The cap limits the size of the message;
  // gaps beyond it can be reported by a later acknowledgement, once next_needed has moved up.
  for (std::uint32_t i = next_needed; i < highest && missing.size() < MAX_ACK_MISSING; ++i) {
    if (!held(i)) missing.push_back(i);
  }
  return missing;
}

// Callable only on an rvalue, since it moves the session id out of the stored offer; the pending
// offer must not be used afterwards.
BlobAccept PendingOffer::decline(std::string_view reason) && {
  return BlobAccept{std::move(offer.session_id), offer.xfer_id, false, 0, 0, std::string(reason)};
}

namespace {

BlobAccept refusal(const BlobOffer& offer, std::string_view reason) {
  return BlobAccept{offer.session_id, offer.xfer_id, false, 0, 0, std::string(reason)};
}

// Whether a new chunk is acknowledged at once: the transfer is complete or
// has a gap, or enough chunks came in since the last acknowledgement.
bool ack_now(bool complete, bool gap, std::uint16_t since_ack, std::uint16_t threshold) noexcept {
  return complete || gap || since_ack >= threshold;
}

}  // namespace

// Takes the window as given, so on_offer clamps it first. chunk_count is called without a check of
// its own, which is why on_offer validates the shape before it builds a receiver.
BlobReceiver::BlobReceiver(const BlobOffer& offer, std::uint16_t window, Instant now)
    : session_id_(offer.session_id),
      name_(offer.name),
      mime_(offer.mime),
      dest_root_(offer.dest_root),
      dest_dir_(offer.dest_dir),
      size_(offer.size),
      sha256_(offer.sha256),
      last_progress_(now),
      xfer_id_(offer.xfer_id),
      chunk_bytes_(offer.chunk_bytes),
      total_(chunk_count(offer.size, offer.chunk_bytes)),
      window_(window),
      kind_(offer.kind),
      sensitive_(offer.sensitive) {}

BlobReceiver::OfferVerdict BlobReceiver::on_offer(const BlobOffer& offer, const OfferLimits& limits,
                                                  Instant now) {
  const bool png = offer.kind == BlobKind::ClipboardPng;
  const bool taken = png ? limits.accept_png : limits.accept_files;
  const std::uint64_t cap = png ? limits.png_cap : limits.file_cap;
  // The tests run in the order kind, cap, shape, and the first that fails decides. The peer gets a
  // short fixed reason, while the error beside it keeps the numbers for the local side.
  if (!taken) return Refuse{refusal(offer, "kind not accepted"), BlobError::kind_not_accepted(offer.kind)};
  if (offer.size > cap) return Refuse{refusal(offer, "over cap"), BlobError::over_cap(offer.size, cap)};
  if (auto shape = validate_shape(offer.size, offer.chunk_bytes); !shape) {
    return Refuse{refusal(offer, "malformed offer"), std::move(shape).error()};
  }
  // A file creates no receiver yet: the offer is handed back with its window already clamped, and
  // the caller can still decline it.
  if (!png) return Pending{PendingOffer{offer, clamp_window(limits.window, BlobKind::File)}};
  BlobReceiver receiver(offer, clamp_window(limits.window, BlobKind::ClipboardPng), now);
  BlobAccept accept{offer.session_id, offer.xfer_id, true, 0, receiver.window_, ""};
  return Accept{std::move(accept), std::move(receiver)};
}

// Drops the held chunks at once, so a failed or aborted transfer does not keep its payload in
// memory.
void BlobReceiver::end() {
  state_ = RecvState::Ended;
  chunks_.clear();
}

// Returns an acknowledgement only when one is due. A chunk of another transfer is reported without
// touching this one, but a bad index or length ends it.
BlobResult<std::optional<BlobAck>> BlobReceiver::on_chunk(const BlobChunk& chunk, Instant now) {
  if (chunk.session_id != session_id_ || chunk.xfer_id != xfer_id_) {
    return std::unexpected(BlobError::unknown_transfer());
  }
  if (state_ != RecvState::Receiving) return std::unexpected(BlobError::wrong_state("chunk after the transfer ended"));
  if (chunk.index >= total_) {
    end();
    return std::unexpected(BlobError::chunk_out_of_range(chunk.index, total_));
  }
  const std::uint64_t want = expected_chunk_len(size_, chunk_bytes_, chunk.index);
  if (chunk.data.size() != want) {
    end();
    return std::unexpected(BlobError::chunk_length_mismatch(chunk.index, chunk.data.size(), want));
  }
  // A repeated chunk suggests that the last acknowledgement was lost, so the answer goes out at
  // once. It does not restart the stall clock, because it brings nothing new.
  if (chunks_.contains(chunk.index)) {
    since_ack_ = 0;
    return ack();
  }
  chunks_.emplace(chunk.index, chunk.data);
  last_progress_ = now;
  while (next_needed_ < total_ && chunks_.contains(next_needed_)) ++next_needed_;
  // Stops counting at 65535; wrapping to 0 would put off a due acknowledgement.
  if (since_ack_ < 0xffff) ++since_ack_;
  const bool complete = chunks_.size() == total_;
  // Without a gap the highest index plus one equals the number of chunks. Holding 0, 1 and 3 gives
  // 3 + 1 = 4 against 3 chunks, so one is missing below the highest.
  const bool gap = chunks_.rbegin()->first + std::size_t{1} > chunks_.size();
  // Half the window, so the sender hears back before its window runs out: a window of 8 gives 4. A
  // window of 1 would give 0 and is raised to 1.
  const auto threshold = static_cast<std::uint16_t>(std::max(window_ / 2, 1));
  if (!ack_now(complete, gap, since_ack_, threshold)) return std::nullopt;
  since_ack_ = 0;
  return ack();
}

BlobAck BlobReceiver::ack() const {
  BlobAck a{session_id_, xfer_id_, next_needed_, {}};
  if (!chunks_.empty()) {
    a.missing = ack_for(next_needed_, chunks_.rbegin()->first, [&](std::uint32_t i) { return chunks_.contains(i); });
  }
  return a;
}

BlobResult<void> BlobReceiver::on_tick(Instant now) {
  if (state_ != RecvState::Receiving) return {};
  if (elapsed(now, last_progress_) >= BLOB_STALL_TIMEOUT) {
    end();
    return std::unexpected(BlobError::timed_out());
  }
  return {};
}

// Can be called again after an Incomplete error, because that leaves the state and the chunks
// alone. A digest mismatch ends the transfer.
BlobResult<Bytes> BlobReceiver::finish(const std::function<Sha256(ByteView)>& digest) {
  if (state_ != RecvState::Receiving) return std::unexpected(BlobError::wrong_state("finish after the transfer ended"));
  if (chunks_.size() < total_) return std::unexpected(BlobError::incomplete(chunks_.size(), total_));
  Bytes payload;
  payload.reserve(static_cast<std::size_t>(size_));
  // The map iterates in index order, and on_chunk has checked each length, so joining the chunks
  // yields exactly size_ bytes. They are cleared before hashing so that the payload is not held
  // twice for longer than needed.
  for (const auto& [index, data] : chunks_) payload.insert(payload.end(), data.begin(), data.end());
  chunks_.clear();
  if (digest(payload) != sha256_) {
    end();
    return std::unexpected(BlobError::digest_mismatch());
  }
  state_ = RecvState::Finished;
  return payload;
}

// Only builds the message and leaves the state alone, so the caller has to choose ok to match what
// finish returned.
BlobDone BlobReceiver::done(bool ok, std::string_view detail) const {
  return BlobDone{session_id_, xfer_id_, ok, std::string(detail)};
}

BlobAbort BlobReceiver::abort(AbortBy by, std::string_view reason) {
  end();
  return BlobAbort{session_id_, xfer_id_, by, std::string(reason)};
}

namespace detail {

// Clamps the window itself, unlike BlobReceiver, so accept announces the same limit that on_chunk
// enforces on pending_.
StreamingCore::StreamingCore(const BlobOffer& offer, std::uint16_t window, Instant now)
    : session_id_(offer.session_id),
      name_(offer.name),
      mime_(offer.mime),
      dest_root_(offer.dest_root),
      dest_dir_(offer.dest_dir),
      size_(offer.size),
      sha256_(offer.sha256),
      last_progress_(now),
      xfer_id_(offer.xfer_id),
      chunk_bytes_(offer.chunk_bytes),
      total_(chunk_count(offer.size, offer.chunk_bytes)),
      window_(clamp_window(window, offer.kind)),
      kind_(offer.kind) {}

BlobAccept StreamingCore::accept() const { return BlobAccept{session_id_, xfer_id_, true, 0, window_, ""}; }

// Only reports the stall; unlike BlobReceiver::on_tick it does not end the transfer, which is left
// to the caller through fail or abort.
bool StreamingCore::stalled(Instant now) const noexcept {
  return state_ == RecvState::Receiving && elapsed(now, last_progress_) >= BLOB_STALL_TIMEOUT;
}

void StreamingCore::end(BlobSink& sink) {
  pending_.clear();
  // A verified payload stays where it is: the driver may already have
  // committed it. A receiver that has already ended has discarded before.
  if (state_ == RecvState::Receiving) {
    state_ = RecvState::Ended;
    sink.discard();
  }
}

// Hashes only after a successful write, so the digest covers just the bytes the sink took. On a
// failed write it has already ended the transfer, and callers only pass the error on.
BlobResult<void> StreamingCore::commit(ByteView bytes, BlobSink& sink, IncrementalHasher& hasher) {
  if (auto written = sink.write_all(bytes); !written) {
    end(sink);
    return written;
  }
  hasher.update(bytes);
  return {};
}

// Keeps one invariant: chunks below next_needed_ have been written and hashed, and pending_ holds
// only chunks above it. Neither the sink nor the hash can take bytes out of order, so early chunks
// wait in memory.
BlobResult<std::optional<BlobAck>> StreamingCore::on_chunk(const BlobChunk& chunk, Instant now, BlobSink& sink,
                                                           IncrementalHasher& hasher) {
  if (chunk.session_id != session_id_ || chunk.xfer_id != xfer_id_) {
    return std::unexpected(BlobError::unknown_transfer());
  }
  if (state_ != RecvState::Receiving) return std::unexpected(BlobError::wrong_state("chunk after the transfer ended"));
  if (chunk.index >= total_) return std::unexpected(fail(BlobError::chunk_out_of_range(chunk.index, total_), sink));
  const std::uint64_t want = expected_chunk_len(size_, chunk_bytes_, chunk.index);
  if (chunk.data.size() != want) {
    return std::unexpected(fail(BlobError::chunk_length_mismatch(chunk.index, chunk.data.size(), want), sink));
  }
  // A chunk below next_needed_ is already in the sink, and writing it again would spoil both file
  // and hash. It is acknowledged at once, so the sender stops repeating it.
  if (chunk.index < next_needed_ || pending_.contains(chunk.index)) {
    since_ack_ = 0;
    return ack();
  }
  if (chunk.index == next_needed_) {
    if (auto r = commit(chunk.data, sink, hasher); !r) return std::unexpected(std::move(r).error());
    ++next_needed_;
    // Drains the chunks that now follow without a gap. With 3, 4 and 6 pending, the arrival of 2
    // writes 2, 3 and 4, sets next_needed_ to 5 and leaves 6 waiting.
    for (auto it = pending_.find(next_needed_); it != pending_.end(); it = pending_.find(next_needed_)) {
      // The bytes are moved out and the entry erased before commit runs, because a failed commit
      // calls end, which clears pending_.
      const Bytes data = std::move(it->second);
      pending_.erase(it);
      if (auto r = commit(data, sink, hasher); !r) return std::unexpected(std::move(r).error());
      ++next_needed_;
    }
  } else {
    // Bounds the memory for early chunks to window_ chunks. One more fails the whole transfer
    // instead of being dropped.
    if (pending_.size() >= window_) {
      return std::unexpected(fail(BlobError::too_many_pending(pending_.size(), window_), sink));
    }
    pending_.emplace(chunk.index, chunk.data);
  }
  last_progress_ = now;
  if (since_ack_ < 0xffff) ++since_ack_;
  // A window of 1 gives 0, so every new chunk is acknowledged; 2 and 3 give 1, with the same
  // effect; 4 and above give 2.
  const auto threshold = static_cast<std::uint16_t>(std::min<std::uint16_t>(window_, 4) / 2);
  // A non-empty pending_ means that next_needed_ is still missing, which counts as a gap and is
  // reported without delay.
  if (!ack_now(next_needed_ == total_, !pending_.empty(), since_ack_, threshold)) return std::nullopt;
  since_ack_ = 0;
  return ack();
}

BlobAck StreamingCore::ack() const {
  BlobAck a{session_id_, xfer_id_, next_needed_, {}};
  if (!pending_.empty()) {
    a.missing = ack_for(next_needed_, pending_.rbegin()->first,
                        [&](std::uint32_t i) { return i < next_needed_ || pending_.contains(i); });
  }
  return a;
}

// The hash is finalized only once every chunk is written, so an Incomplete error leaves the hasher
// usable and the transfer running. Success leaves the sink as it is; from then on end no longer
// discards it.
BlobResult<void> StreamingCore::finish(BlobSink& sink, IncrementalHasher& hasher) {
  if (state_ != RecvState::Receiving) return std::unexpected(BlobError::wrong_state("finish after the transfer ended"));
  if (next_needed_ < total_) return std::unexpected(BlobError::incomplete(next_needed_, total_));
  if (hasher.finalize() != sha256_) return std::unexpected(fail(BlobError::digest_mismatch(), sink));
  state_ = RecvState::Finished;
  return {};
}

// Ends the transfer and hands the error back, so a caller can clean up and return in one
// expression.
BlobError StreamingCore::fail(BlobError error, BlobSink& sink) {
  end(sink);
  return error;
}

// After a successful finish this still builds the message but leaves the verified payload and the
// Finished state in place, because of the test in end.
BlobAbort StreamingCore::abort(std::string_view reason, BlobSink& sink) {
  (void)fail(BlobError::aborted(AbortBy::Receiver, reason), sink);
  return BlobAbort{session_id_, xfer_id_, AbortBy::Receiver, std::string(reason)};
}

BlobDone StreamingCore::done(bool ok, std::string_view detail) const {
  return BlobDone{session_id_, xfer_id_, ok, std::string(detail)};
}

}  // namespace detail

}  // namespace corvane_proto::blob_engine
