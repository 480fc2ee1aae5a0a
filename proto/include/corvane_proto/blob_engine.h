// The blob transfer engine: the sender and the two receivers of one blob
// (a clipboard image or a file) over the messages of blob.h.
//
// Everything here is a pure state machine. Nothing keeps a clock, a thread
// or a timer: every operation that needs the time takes `now`, an instant
// of the monotonic clock (tests pass instants of their own making); an
// elapsed time is `now` minus a stored time, 0 when `now` is earlier. The caller sends the records the operations return
// and calls `on_tick` from its own timer.
//
// The sender keeps at most `window` chunks in flight, re-sends what the
// receiver reports missing or what stays unacknowledged for 1500 ms, and
// gives up after 30 s without progress. The receivers acknowledge chunks,
// report gaps in a missing list and verify the SHA-256 of the whole payload.
// Every failure is one BlobError.
//
// An object of this file belongs to one driver and is used from one thread
// at a time; it holds no lock.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "corvane_core/instant.h"
#include "corvane_proto/blob.h"

namespace corvane_proto::blob_engine {

using blob::AbortBy;
using blob::BlobAbort;
using blob::BlobAccept;
using blob::BlobAck;
using blob::BlobChunk;
using blob::BlobDone;
using blob::BlobKind;
using blob::BlobOffer;
using blob::MAX_BLOB_BYTES;
using blob::MAX_BLOB_CHUNK_BYTES;
using blob::Sha256;

// The instants every operation takes as `now`.
using corvane_core::clock::Instant;

// A chunk sent and not acknowledged this long is sent again.
inline constexpr std::chrono::milliseconds BLOB_RESEND_AFTER{1500};
// A transfer without progress this long has failed.
inline constexpr std::chrono::milliseconds BLOB_STALL_TIMEOUT{30000};
// Chunks in flight: clipboard images at most 4, files at most 16.
inline constexpr std::uint16_t MAX_PNG_WINDOW = 4;
inline constexpr std::uint16_t MAX_FILE_WINDOW = 16;
// The most indexes one acknowledgement lists as missing. An honest sender
// never has more than its window outstanding; the cap keeps a hostile one
// from making a receiver build an acknowledgement of billions of indexes.
inline constexpr std::size_t MAX_ACK_MISSING = 1024;

// ---------------------------------------------------------------- errors

struct BlobError {
  enum class Kind : std::uint8_t {
    PeerLacksCapability = 0,  // blob_kind: the peer does not take this kind
    KindNotAccepted = 1,      // blob_kind: this side does not take this kind
    OverCap = 2,              // offered, cap
    Malformed = 3,            // text: a shape rule
    UnknownTransfer = 4,      // another transfer's session id or transfer id
    WrongState = 5,           // text: after the transfer ended
    Declined = 6,             // text: the peer's reason or detail
    ChunkOutOfRange = 7,      // idx, total
    SourceRead = 8,           // text
    SinkWrite = 9,            // text
    TooManyPending = 10,      // pending, cap
    ChunkLengthMismatch = 11, // idx, got, want
    Incomplete = 12,          // have, total
    DigestMismatch = 13,
    TimedOut = 14,
    Aborted = 15,             // by, text
  };

  Kind kind = Kind::Malformed;
  BlobKind blob_kind = BlobKind::File;
  AbortBy by = AbortBy::Sender;
  std::uint64_t offered = 0;
  std::uint64_t cap = 0;
  std::uint64_t idx = 0;
  std::uint64_t total = 0;
  std::uint64_t got = 0;
  std::uint64_t want = 0;
  std::uint64_t have = 0;
  std::uint64_t pending = 0;
  std::string text;

  static BlobError peer_lacks_capability(BlobKind k) { return with_kind(Kind::PeerLacksCapability, k); }
  static BlobError kind_not_accepted(BlobKind k) { return with_kind(Kind::KindNotAccepted, k); }
  static BlobError over_cap(std::uint64_t offered, std::uint64_t cap) {
    BlobError e = of(Kind::OverCap);
    e.offered = offered, e.cap = cap;
    return e;
  }
  static BlobError malformed(std::string_view t) { return with_text(Kind::Malformed, t); }
  static BlobError unknown_transfer() { return of(Kind::UnknownTransfer); }
  static BlobError wrong_state(std::string_view t) { return with_text(Kind::WrongState, t); }
  static BlobError declined(std::string_view t) { return with_text(Kind::Declined, t); }
  static BlobError chunk_out_of_range(std::uint64_t idx, std::uint64_t total) {
    BlobError e = of(Kind::ChunkOutOfRange);
    e.idx = idx, e.total = total;
    return e;
  }
  static BlobError source_read(std::string_view t) { return with_text(Kind::SourceRead, t); }
  static BlobError sink_write(std::string_view t) { return with_text(Kind::SinkWrite, t); }
  static BlobError too_many_pending(std::uint64_t pending, std::uint64_t cap) {
    BlobError e = of(Kind::TooManyPending);
    e.pending = pending, e.cap = cap;
    return e;
  }
  static BlobError chunk_length_mismatch(std::uint64_t idx, std::uint64_t got, std::uint64_t want) {
    BlobError e = of(Kind::ChunkLengthMismatch);
    e.idx = idx, e.got = got, e.want = want;
    return e;
  }
  static BlobError incomplete(std::uint64_t have, std::uint64_t total) {
    BlobError e = of(Kind::Incomplete);
    e.have = have, e.total = total;
    return e;
  }
  static BlobError digest_mismatch() { return of(Kind::DigestMismatch); }
  static BlobError timed_out() { return of(Kind::TimedOut); }
  static BlobError aborted(AbortBy by, std::string_view reason) {
    BlobError e = with_text(Kind::Aborted, reason);
    e.by = by;
    return e;
  }

  // The variant's name ("TimedOut", "OverCap", ...).
  std::string_view name() const noexcept;
  // The form log lines carry in their error field, for example
  // `OverCap { offered: 4194305, cap: 4194304 }` or `Malformed("empty payload")`.
  std::string to_string() const;

  friend bool operator==(const BlobError&, const BlobError&) = default;

 private:
  static BlobError of(Kind k) {
    BlobError e;
    e.kind = k;
    return e;
  }
  static BlobError with_kind(Kind k, BlobKind b) {
    BlobError e = of(k);
    e.blob_kind = b;
    return e;
  }
  static BlobError with_text(Kind k, std::string_view t) {
    BlobError e = of(k);
    e.text = std::string(t);
    return e;
  }
};

template <class T>
using BlobResult = std::expected<T, BlobError>;

// ---------------------------------------------------------------- shape

// The chunk count of a payload, or Malformed: "empty payload" (size 0),
// "size above the structural ceiling" (above 2^45), "chunk_bytes outside
// 1..=MAX_BLOB_CHUNK_BYTES", "more chunks than a u32 index can name".
BlobResult<std::uint32_t> validate_shape(std::uint64_t size, std::uint32_t chunk_bytes);
// size / chunk_bytes rounded up, saturating at 2^32 - 1. chunk_bytes > 0.
std::uint32_t chunk_count(std::uint64_t size, std::uint32_t chunk_bytes) noexcept;
// The length of chunk `index`: chunk_bytes, the rest for the last chunk, 0
// past the end.
std::uint64_t expected_chunk_len(std::uint64_t size, std::uint32_t chunk_bytes, std::uint32_t index) noexcept;

// ---------------------------------------------------------------- interfaces

// What a sender reads the payload from.
class BlobByteSource {
 public:
  virtual ~BlobByteSource() = default;
  // Exactly `len` bytes starting at `offset`, or SourceRead with the
  // source's text.
  virtual BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) = 0;
};

// Where a streaming receiver writes the payload, in order.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  // Appends the bytes, or SinkWrite with the sink's text.
  virtual BlobResult<void> write_all(ByteView bytes) = 0;
  // Throws away what was written (the partial file).
  virtual void discard() = 0;
};

// SHA-256 over the bytes a streaming receiver writes.
class IncrementalHasher {
 public:
  virtual ~IncrementalHasher() = default;
  virtual void update(ByteView bytes) = 0;
  // The digest of everything fed.
  virtual Sha256 finalize() = 0;
};

// A payload held in memory.
class VecSource final : public BlobByteSource {
 public:
  explicit VecSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  // SourceRead "range past the end of the buffer" when the range is not
  // inside the vector.
  BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override;
  const Bytes& bytes() const noexcept { return bytes_; }

 private:
  Bytes bytes_;
};

// SHA-256 (the core library's). finalize() also resets the hasher.
class Sha256Hasher final : public IncrementalHasher {
 public:
  void update(ByteView bytes) override { hasher_.update(bytes); }
  Sha256 finalize() override { return hasher_.finalize(); }

 private:
  corvane_core::hash::Sha256Hasher hasher_;
};

// The SHA-256 of some bytes (the digest function of BlobReceiver::finish).
using corvane_core::hash::sha256;

// ---------------------------------------------------------------- sender

enum class SendState : std::uint8_t {
  Offered = 0,   // waiting for the accept
  Sending = 1,
  AllAcked = 2,  // every chunk acknowledged, waiting for the done
  Done = 3,
  Failed = 4,
};

std::string_view send_state_name(SendState s) noexcept;

namespace detail {

// The state of one outbound transfer, whatever its source.
class SenderCore {
 public:
  SenderCore(std::string session_id, std::uint32_t xfer_id, BlobKind kind, std::string name, std::string mime,
             std::uint64_t size, const Sha256& sha256, std::uint32_t chunk_bytes, std::uint32_t total,
             Instant now);

  BlobOffer offer() const;
  BlobResult<void> on_accept(const BlobAccept& accept, Instant now);
  std::optional<BlobChunk> next_chunk(Instant now, BlobByteSource& source);
  BlobResult<void> on_ack(const BlobAck& ack, Instant now);
  BlobResult<void> on_tick(Instant now);
  BlobResult<void> on_done(const BlobDone& done);

  SendState state() const noexcept { return state_; }
  std::uint32_t xfer_id() const noexcept { return xfer_id_; }
  const std::string& session_id() const noexcept { return session_id_; }
  BlobKind kind() const noexcept { return kind_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint32_t chunk_bytes() const noexcept { return chunk_bytes_; }
  std::uint32_t total() const noexcept { return total_; }
  std::uint32_t next_index() const noexcept { return next_index_; }
  std::uint32_t acked_below() const noexcept { return acked_below_; }
  std::uint16_t window() const noexcept { return window_; }
  std::size_t in_flight() const noexcept { return in_flight_.size(); }
  const std::deque<std::uint32_t>& resend_queue() const noexcept { return resend_; }
  Instant last_progress() const noexcept { return last_progress_; }
  // Why the sender failed on a read (SourceRead), for the driver's log.
  const std::optional<BlobError>& read_failure() const noexcept { return read_failure_; }

  void set_destination(std::string dest_root, std::string dest_dir) {
    dest_root_ = std::move(dest_root);
    dest_dir_ = std::move(dest_dir);
  }
  void set_sensitive(bool sensitive) noexcept { sensitive_ = sensitive; }

 private:
  bool same_transfer(std::string_view session_id, std::uint32_t xfer_id) const noexcept {
    return session_id == session_id_ && xfer_id == xfer_id_;
  }
  void queue_resend(std::uint32_t index);

  std::string session_id_, name_, mime_, dest_root_, dest_dir_;
  std::deque<std::uint32_t> resend_;
  std::unordered_set<std::uint32_t> queued_;  // the members of resend_
  std::uint64_t size_ = 0;
  Sha256 sha256_{};
  std::map<std::uint32_t, Instant> in_flight_;  // index -> now of its latest sending
  Instant last_progress_{};
  std::uint32_t xfer_id_ = 0, chunk_bytes_ = 0, total_ = 0, next_index_ = 0, acked_below_ = 0;
  std::uint16_t window_ = 0;
  BlobKind kind_ = BlobKind::File;
  bool sensitive_ = false;
  SendState state_ = SendState::Offered;
  std::optional<BlobError> read_failure_;
};

}  // namespace detail

// One outbound transfer over a byte source of type Source (VecSource for
// clipboard images, a file reader for files).
template <class Source>
  requires std::derived_from<Source, BlobByteSource>
class BlobSenderOf : public detail::SenderCore {
 public:
  // The sender in Offered, or PeerLacksCapability when the bit of `kind` is
  // not set in the peer's capability byte `peer_kinds`, or the Malformed
  // error of validate_shape. `sha256` is the payload's digest, computed by
  // the caller.
  static BlobResult<BlobSenderOf> create(std::uint8_t peer_kinds, std::string session_id, std::uint32_t xfer_id,
                                         BlobKind kind, std::string name, std::string mime, Source source,
                                         std::uint64_t size, const Sha256& sha256, std::uint32_t chunk_bytes,
                                         Instant now) {
    if ((peer_kinds & static_cast<std::uint8_t>(kind)) == 0) return std::unexpected(BlobError::peer_lacks_capability(kind));
    auto total = validate_shape(size, chunk_bytes);
    if (!total) return std::unexpected(std::move(total).error());
    return BlobSenderOf(detail::SenderCore(std::move(session_id), xfer_id, kind, std::move(name), std::move(mime),
                                           size, sha256, chunk_bytes, *total, now),
                        std::move(source));
  }

  // A payload held in memory: its length is the size.
  static BlobResult<BlobSenderOf> create(std::uint8_t peer_kinds, std::string session_id, std::uint32_t xfer_id,
                                         BlobKind kind, std::string name, std::string mime, Bytes payload,
                                         const Sha256& sha256, std::uint32_t chunk_bytes, Instant now)
    requires std::same_as<Source, VecSource>
  {
    const std::uint64_t size = payload.size();
    return create(peer_kinds, std::move(session_id), xfer_id, kind, std::move(name), std::move(mime),
                  VecSource(std::move(payload)), size, sha256, chunk_bytes, now);
  }

  // The next chunk to send: a re-send first, else the next new chunk, while
  // fewer than `window` are in flight. Nothing otherwise, and nothing after
  // a failed read (the sender is then Failed; see read_failure()).
  std::optional<BlobChunk> next_chunk(Instant now) { return SenderCore::next_chunk(now, source_); }

  Source& source() noexcept { return source_; }

 private:
  BlobSenderOf(detail::SenderCore core, Source source) : SenderCore(std::move(core)), source_(std::move(source)) {}

  Source source_;
};

using VecSender = BlobSenderOf<VecSource>;

// ---------------------------------------------------------------- paced senders

// The chunk bookkeeping of a file sender that paces its own chunks (the file
// services of both roles keep one beside their pacer): the chunks in flight
// with the instant each last went, the queue of chunks to send again, the
// acknowledged base (every chunk below it has arrived), the next new chunk
// and the instant of the last progress.
class ChunkLedger {
 public:
  ChunkLedger(std::uint32_t total, Instant now) : last_progress_(now), total_(total) {}

  // Sending starts at `index` (the accept's start index), as progress.
  void start_at(std::uint32_t index, Instant now) noexcept {
    next_index_ = acked_base_ = index;
    last_progress_ = now;
  }

  // The chunk to send next: the oldest queued re-send still above the base
  // (those below it are dropped), else the next new chunk; nothing once
  // every chunk has gone and none waits.
  std::optional<std::uint32_t> take_next();
  // Chunk `index` went out at `now`.
  void sent(std::uint32_t index, Instant now) { in_flight_[index] = now; }

  // An acknowledgement of every chunk below `next_needed` (at most the
  // total: the caller checks) that lists `missing`. The base moves up and
  // the chunks below it leave the flight; each missing chunk at or above the
  // base that is not queued yet is queued and leaves the flight. A higher
  // base, or a chunk already sent reported missing, is progress. Missing
  // indexes at or past the end are passed over; the first of them is the
  // answer, for the caller to judge.
  std::optional<std::uint32_t> on_ack(std::uint32_t next_needed, std::span<const std::uint32_t> missing, Instant now);

  // Queues every chunk in flight for BLOB_RESEND_AFTER or longer.
  void requeue_overdue(Instant now);
  // Drops every queued re-send.
  void clear_resends() noexcept {
    resend_.clear();
    queued_.clear();
  }

  // BLOB_STALL_TIMEOUT or more since the last progress.
  bool stalled(Instant now) const noexcept;
  // Every chunk is acknowledged.
  bool all_acked() const noexcept { return acked_base_ == total_; }

  std::uint32_t total() const noexcept { return total_; }
  std::uint32_t next_index() const noexcept { return next_index_; }
  std::uint32_t acked_base() const noexcept { return acked_base_; }
  std::size_t in_flight() const noexcept { return in_flight_.size(); }
  const std::deque<std::uint32_t>& resend_queue() const noexcept { return resend_; }
  Instant last_progress() const noexcept { return last_progress_; }

 private:
  void queue_resend(std::uint32_t index) {
    if (queued_.insert(index).second) resend_.push_back(index);
  }

  std::map<std::uint32_t, Instant> in_flight_;  // index -> instant of its latest sending
  std::deque<std::uint32_t> resend_;
  std::unordered_set<std::uint32_t> queued_;  // the members of resend_
  Instant last_progress_{};
  std::uint32_t total_ = 0, next_index_ = 0, acked_base_ = 0;
};

// ---------------------------------------------------------------- receivers

// What this side takes, given by the driver to BlobReceiver::on_offer.
struct OfferLimits {
  std::uint64_t png_cap = 0;   // largest clipboard image in bytes
  std::uint64_t file_cap = 0;  // largest file in bytes
  std::uint16_t window = 0;    // chunks this side lets be in flight
  bool accept_files = false;
  bool accept_png = false;
};

enum class RecvState : std::uint8_t {
  Receiving = 0,
  Finished = 1,  // verified
  Ended = 2,     // failed, aborted, timed out or declined by this side
};

std::string_view recv_state_name(RecvState s) noexcept;

// The indexes from `next_needed` up to (not including) `highest` that
// `held` reports as not held, ascending, at most MAX_ACK_MISSING of them.
std::vector<std::uint32_t> ack_for(std::uint32_t next_needed, std::uint32_t highest,
                                   const std::function<bool(std::uint32_t)>& held);

// A file offer waiting for the driver's decision (consent, destination).
struct PendingOffer {
  BlobOffer offer;
  std::uint16_t window = 1;  // 1 to 16

  // The declining accept (accepted false, start 0, window 0, `reason`).
  BlobAccept decline(std::string_view reason) &&;
};

// One inbound transfer held in memory (clipboard images).
class BlobReceiver {
 public:
  struct Accept;
  struct Pending;
  struct Refuse;
  using OfferVerdict = std::variant<Accept, Pending, Refuse>;

  // Judges an offer against this side's limits: a refusal (kind not taken,
  // over the cap, bad shape) with its declining accept and error; a file
  // offer as Pending for the driver; a clipboard image as Accept with a new
  // receiver (window clamped to 1..4).
  static OfferVerdict on_offer(const BlobOffer& offer, const OfferLimits& limits, Instant now);

  // An ack to send now, nothing (acknowledge later), or an error; errors
  // other than UnknownTransfer and WrongState end the receiver.
  BlobResult<std::optional<BlobAck>> on_chunk(const BlobChunk& chunk, Instant now);
  BlobAck ack() const;
  // TimedOut after 30 s without a new chunk; the receiver has then ended.
  BlobResult<void> on_tick(Instant now);
  // The payload, once every chunk is there and its SHA-256 (by `digest`)
  // matches the offer's. Incomplete leaves the receiver receiving;
  // DigestMismatch ends it.
  BlobResult<Bytes> finish(const std::function<Sha256(ByteView)>& digest);
  BlobDone done(bool ok, std::string_view detail) const;
  // Ends the receiver and gives the abort to send.
  BlobAbort abort(AbortBy by, std::string_view reason);

  RecvState state() const noexcept { return state_; }
  const std::string& session_id() const noexcept { return session_id_; }
  std::uint32_t xfer_id() const noexcept { return xfer_id_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& mime() const noexcept { return mime_; }
  const std::string& dest_root() const noexcept { return dest_root_; }
  const std::string& dest_dir() const noexcept { return dest_dir_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint32_t total() const noexcept { return total_; }
  std::uint32_t next_needed() const noexcept { return next_needed_; }
  BlobKind kind() const noexcept { return kind_; }
  std::size_t held() const noexcept { return chunks_.size(); }
  std::uint16_t window() const noexcept { return window_; }
  bool sensitive() const noexcept { return sensitive_; }
  Instant last_progress() const noexcept { return last_progress_; }

 private:
  BlobReceiver(const BlobOffer& offer, std::uint16_t window, Instant now);
  void end();

  std::string session_id_, name_, mime_, dest_root_, dest_dir_;
  std::uint64_t size_ = 0;
  Sha256 sha256_{};
  std::map<std::uint32_t, Bytes> chunks_;
  Instant last_progress_{};
  std::uint32_t xfer_id_ = 0, chunk_bytes_ = 0, total_ = 0, next_needed_ = 0;
  std::uint16_t window_ = 1;
  std::uint16_t since_ack_ = 0;
  BlobKind kind_ = BlobKind::ClipboardPng;
  bool sensitive_ = false;
  RecvState state_ = RecvState::Receiving;
};

struct BlobReceiver::Accept {
  BlobAccept accept;  // accepted, start 0, the window, empty reason
  BlobReceiver receiver;
};
struct BlobReceiver::Pending {
  PendingOffer offer;
};
struct BlobReceiver::Refuse {
  BlobAccept decline;  // accepted false, start 0, window 0, the reason word
  BlobError error;
};

using OfferVerdict = BlobReceiver::OfferVerdict;

namespace detail {

// The state of one streaming inbound transfer, whatever its sink and hasher.
class StreamingCore {
 public:
  StreamingCore(const BlobOffer& offer, std::uint16_t window, Instant now);

  BlobResult<std::optional<BlobAck>> on_chunk(const BlobChunk& chunk, Instant now, BlobSink& sink,
                                              IncrementalHasher& hasher);
  BlobResult<void> commit(ByteView bytes, BlobSink& sink, IncrementalHasher& hasher);
  BlobAck ack() const;
  BlobResult<void> finish(BlobSink& sink, IncrementalHasher& hasher);
  BlobError fail(BlobError error, BlobSink& sink);
  BlobAbort abort(std::string_view reason, BlobSink& sink);
  BlobDone done(bool ok, std::string_view detail) const;
  BlobAccept accept() const;

  RecvState state() const noexcept { return state_; }
  const std::string& session_id() const noexcept { return session_id_; }
  std::uint32_t xfer_id() const noexcept { return xfer_id_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& mime() const noexcept { return mime_; }
  const std::string& dest_root() const noexcept { return dest_root_; }
  const std::string& dest_dir() const noexcept { return dest_dir_; }
  BlobKind kind() const noexcept { return kind_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint32_t chunk_bytes() const noexcept { return chunk_bytes_; }
  std::uint32_t total() const noexcept { return total_; }
  std::uint32_t next_needed() const noexcept { return next_needed_; }
  std::size_t pending() const noexcept { return pending_.size(); }
  std::uint16_t window() const noexcept { return window_; }
  Instant last_progress() const noexcept { return last_progress_; }
  bool stalled(Instant now) const noexcept;
  const Sha256& sha256() const noexcept { return sha256_; }

 private:
  void end(BlobSink& sink);

  std::string session_id_, name_, mime_, dest_root_, dest_dir_;
  std::uint64_t size_ = 0;
  Sha256 sha256_{};
  std::map<std::uint32_t, Bytes> pending_;  // early chunks above next_needed_
  Instant last_progress_{};
  std::uint32_t xfer_id_ = 0, chunk_bytes_ = 0, total_ = 0, next_needed_ = 0;
  std::uint16_t window_ = 1;
  std::uint16_t since_ack_ = 0;
  BlobKind kind_ = BlobKind::File;
  RecvState state_ = RecvState::Receiving;
};

}  // namespace detail

// One inbound transfer written in order through a sink while a hasher sees
// the same bytes (files).
template <class Sink, class Hasher>
  requires std::derived_from<Sink, BlobSink> && std::derived_from<Hasher, IncrementalHasher>
class StreamingBlobReceiver {
 public:
  // The receiver (window clamped to 1..4 for clipboard images, 1..16 for
  // files) and the accept to send.
  static std::pair<StreamingBlobReceiver, BlobAccept> start(const BlobOffer& offer, std::uint16_t window, Sink sink,
                                                            Hasher hasher, Instant now) {
    StreamingBlobReceiver r(detail::StreamingCore(offer, window, now), std::move(sink), std::move(hasher));
    BlobAccept accept = r.core_.accept();
    return {std::move(r), std::move(accept)};
  }

  // An ack to send now, nothing (acknowledge later), or an error; errors
  // other than UnknownTransfer and WrongState end the receiver and discard
  // the sink.
  BlobResult<std::optional<BlobAck>> on_chunk(const BlobChunk& chunk, Instant now) {
    return core_.on_chunk(chunk, now, sink_, hasher_);
  }
  // Writes one in-order chunk to the sink, then to the hasher. A sink error
  // ends the receiver.
  BlobResult<void> commit(ByteView bytes) { return core_.commit(bytes, sink_, hasher_); }
  BlobAck ack() const { return core_.ack(); }
  // Verifies the digest once every chunk is written. Incomplete leaves the
  // receiver receiving; DigestMismatch ends it and discards the sink. On
  // success the sink is left for the driver to commit.
  BlobResult<void> finish() { return core_.finish(sink_, hasher_); }
  // Ends the receiver (a receiving one discards its sink) and returns `error`.
  BlobError fail(BlobError error) { return core_.fail(std::move(error), sink_); }
  // Ends the receiver through fail(Aborted(Receiver, reason)) and gives the
  // abort to send.
  BlobAbort abort(std::string_view reason) { return core_.abort(reason, sink_); }
  BlobDone done(bool ok, std::string_view detail) const { return core_.done(ok, detail); }

  RecvState state() const noexcept { return core_.state(); }
  const std::string& session_id() const noexcept { return core_.session_id(); }
  std::uint32_t xfer_id() const noexcept { return core_.xfer_id(); }
  const std::string& name() const noexcept { return core_.name(); }
  const std::string& mime() const noexcept { return core_.mime(); }
  const std::string& dest_root() const noexcept { return core_.dest_root(); }
  const std::string& dest_dir() const noexcept { return core_.dest_dir(); }
  BlobKind kind() const noexcept { return core_.kind(); }
  std::uint64_t size() const noexcept { return core_.size(); }
  std::uint32_t chunk_bytes() const noexcept { return core_.chunk_bytes(); }
  std::uint32_t total() const noexcept { return core_.total(); }
  std::uint32_t next_needed() const noexcept { return core_.next_needed(); }
  std::size_t pending() const noexcept { return core_.pending(); }
  std::uint16_t window() const noexcept { return core_.window(); }
  Instant last_progress() const noexcept { return core_.last_progress(); }
  // The driver's stall check: still receiving and BLOB_STALL_TIMEOUT or more
  // since the last progress. The driver then ends the transfer (TimedOut).
  bool stalled(Instant now) const noexcept { return core_.stalled(now); }
  const Sha256& sha256() const noexcept { return core_.sha256(); }
  Sink& sink() noexcept { return sink_; }
  Hasher& hasher() noexcept { return hasher_; }

 private:
  StreamingBlobReceiver(detail::StreamingCore core, Sink sink, Hasher hasher)
      : core_(std::move(core)), sink_(std::move(sink)), hasher_(std::move(hasher)) {}

  detail::StreamingCore core_;
  Sink sink_;
  Hasher hasher_;
};

}  // namespace corvane_proto::blob_engine
