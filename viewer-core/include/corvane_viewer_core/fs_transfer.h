// The viewer's file-transfer engine: at most one push (a local file going to
// the host) and one pull (a host file coming here) of one session, over the
// blob messages (offer, accept, chunk, ack, done, abort).
//
// Pure state: no I/O but the source reads, sink writes and hash updates of
// the boxed objects the owner hands in, no clock (every call takes the
// owner's instant), no threads, no locks. Each call returns the frames
// to send, in order, as (message type, body) pairs, and the transfer events
// it produced. Every transfer that produced Started ends with exactly one
// Completed or Failed, except after reset().
//
// Pushes carry transfer ids from 0x80000000 upward (the host's own ids start
// at 1); a pull's id is minted here too and named in the pull request, so
// that the host's offer can be told from an unsolicited one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_media_policy/file_pacing.h"
#include "corvane_proto/blob.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_viewer_core/blob_frame.h"

namespace corvane_viewer_core::fs_transfer {

namespace be = corvane_proto::blob_engine;
using corvane_proto::Bytes;
using corvane_proto::ByteView;

// The log target of the engine.
inline constexpr std::string_view LOG_TARGET = "corvane_viewer_core::fs_transfer";

// Frames to send, in order: (message type, encoded body).
using Frames = std::vector<std::pair<std::uint8_t, Bytes>>;

inline constexpr std::uint32_t FIRST_XFER_ID = 0x8000'0000;
// Pushes above this need the host's 0x08 bit.
inline constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;
// The largest file either direction takes (the viewer session's ceiling).
inline constexpr std::uint64_t MAX_FILE_BYTES = corvane_proto::blob::MAX_BLOB_BYTES;
inline constexpr std::uint16_t MAX_WINDOW = 16;
// Host file-capability bits the engine reads.
inline constexpr std::uint8_t HOST_FILES = 0x02;
inline constexpr std::uint8_t HOST_OVER_4GIB = 0x08;

// The relay file budget a test may impose (CORVANE_TEST_RELAY_FILE_BUDGET_MBIT):
// none, unlimited, or a fixed rate in bits per second.
struct RelayBudget {
  enum class Kind : std::uint8_t { None, Unlimited, Fixed };
  Kind kind = Kind::None;
  double bps = 0;  // Fixed only

  static RelayBudget none() { return {}; }
  static RelayBudget unlimited() { return {Kind::Unlimited, 0}; }
  static RelayBudget fixed(double bps) { return {Kind::Fixed, bps}; }
  friend bool operator==(const RelayBudget&, const RelayBudget&) = default;
};

struct TransferEvent {
  struct Started {
    std::string name;
    std::uint64_t bytes = 0;  // the whole size
    std::uint32_t xfer_id = 0;
    bool inbound = false;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint32_t xfer_id = 0;
    bool inbound = false;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Completed {
    std::string name;
    std::optional<std::string> landed_name;  // pushes: the host's name when it passes validated_landed_name
    std::uint64_t bytes = 0;
    std::uint32_t xfer_id = 0;
    bool inbound = false;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string reason;
    std::uint32_t xfer_id = 0;
    bool inbound = false;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Started, Progress, Completed, Failed> value;

  std::uint32_t xfer_id() const noexcept;
  bool inbound() const noexcept;
  friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

using Events = std::vector<TransferEvent>;

// Why begin_send refused.
enum class SendRefusal : std::uint8_t { Busy = 0, NoFileCap = 1, BadShape = 2, Encode = 3, TooLarge = 4 };

// The boxes the owner hands its source, sink and hasher in.
class SourceBox final : public be::BlobByteSource {
 public:
  explicit SourceBox(std::unique_ptr<be::BlobByteSource> inner) : inner_(std::move(inner)) {}
  be::BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override {
    return inner_->read_chunk(offset, len);
  }

 private:
  std::unique_ptr<be::BlobByteSource> inner_;
};

class SinkBox final : public be::BlobSink {
 public:
  explicit SinkBox(std::unique_ptr<be::BlobSink> inner) : inner_(std::move(inner)) {}
  be::BlobResult<void> write_all(ByteView bytes) override { return inner_->write_all(bytes); }
  void discard() override { inner_->discard(); }

 private:
  std::unique_ptr<be::BlobSink> inner_;
};

class HasherBox final : public be::IncrementalHasher {
 public:
  explicit HasherBox(std::unique_ptr<be::IncrementalHasher> inner) : inner_(std::move(inner)) {}
  void update(ByteView bytes) override { inner_->update(bytes); }
  corvane_proto::blob::Sha256 finalize() override { return inner_->finalize(); }

 private:
  std::unique_ptr<be::IncrementalHasher> inner_;
};

// The running push.
struct Outbound {
  be::BlobSenderOf<SourceBox> sender;  // the offer's fields and the source
  corvane_media_policy::file_pacing::FilePacer pacer;
  corvane_media_policy::file_pacing::PacerLog pacer_log;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t reported = 0;  // bytes of the last progress event
  std::uint32_t chunk_bytes = 0;
  // 0 waiting for the accept, 1 sending, 2 all acknowledged, 3 done, 4 failed.
  std::uint8_t state = 0;
  std::uint16_t window = 0;    // granted by the accept
  be::ChunkLedger ledger;      // chunks in flight and to re-send, the acknowledged base

  std::uint32_t xfer_id() const noexcept { return sender.xfer_id(); }
};

// The running pull.
struct Inbound {
  be::StreamingBlobReceiver<SinkBox, HasherBox> receiver;
  std::string name;
  std::uint64_t total = 0;
  std::uint64_t reported = 0;

  std::uint32_t xfer_id() const noexcept { return receiver.xfer_id(); }
};

// The destination of an accepted pull, opened by the owner; nothing
// declines the offer ("no destination").
using OpenDestination = std::function<std::optional<std::pair<SinkBox, HasherBox>>(const corvane_proto::blob::BlobOffer&)>;

struct SendStarted {
  std::pair<std::uint8_t, Bytes> offer;
  std::uint32_t xfer_id = 0;
  TransferEvent started;
};

class FileTransfers {
 public:
  // Both slots empty. `local_files`: pulls can land here (file offers are
  // taken); `ceiling`: the largest pull accepted (the session passes 2^45).
  FileTransfers(std::string session_id, bool local_files, std::uint64_t ceiling);

  // The next transfer id: 0x80000000 up to 0xFFFFFFFF, then 0x80000000 again.
  std::uint32_t mint_xfer_id() noexcept;

  // Offers a push (the source's file, `digest` its SHA-256) to the host's
  // folder `dest_dir` of `dest_root`. Refusals in this order: Busy (a push
  // runs; no id taken), TooLarge (above 4 GiB without the host's 0x08 bit,
  // or above 2^45; no id taken), then an id is taken and NoFileCap (no 0x02
  // bit), BadShape (empty, or too many chunks), Encode.
  std::expected<SendStarted, SendRefusal> begin_send(std::uint8_t peer_caps, std::string name, std::string mime,
                                                     SourceBox source, std::uint64_t size,
                                                     const corvane_proto::blob::Sha256& digest, std::string dest_root,
                                                     std::string dest_dir, be::Instant now);

  // Every 10 ms: time-outs, resends and the chunks the pacer allows.
  std::pair<Frames, Events> tick(be::Instant now);

  // One blob frame of the host: every file offer, and the frames whose
  // transfer id is the running push's or pull's. `solicited`: the offer
  // answers a pull of ours; `open` is called at most once, for an offer
  // about to be accepted.
  std::pair<Frames, Events> on_frame(const blob_frame::BlobFrame& frame, be::Instant now, bool solicited,
                                     const OpenDestination& open);

  // The host's file service refused the push with this id (its error's
  // token as `reason`): Failed, when that push runs; nothing otherwise.
  Events on_send_refused(std::uint32_t xfer_id, std::string_view reason);

  // Aborts both directions ("cancelled"), each with one Failed.
  std::pair<Frames, Events> cancel();

  // The session ended or lost its file capability: a pull is dropped with
  // its partial file, a push without a frame; no events. The ids go on.
  void reset();

  // The concurrent video rate the pacer shares the path with.
  void set_video_rate(std::optional<double> bps) noexcept { video_rate_ = bps; }
  std::optional<double> video_rate() const noexcept { return video_rate_; }
  // The session's transport class (a running push keeps its own).
  void set_transport_class(std::uint8_t c) noexcept { transport_class_ = c; }
  std::uint8_t transport_class() const noexcept { return transport_class_; }
  void set_relay_budget(RelayBudget budget) noexcept { relay_budget_ = budget; }
  RelayBudget relay_budget() const noexcept { return relay_budget_; }

  // The running push's and pull's transfer ids, for routing blob frames.
  std::optional<std::uint32_t> running_push() const noexcept;
  std::optional<std::uint32_t> running_pull() const noexcept;
  bool has_outbound() const noexcept { return outbound_.has_value(); }
  bool has_inbound() const noexcept { return inbound_.has_value(); }
  const Outbound* outbound() const noexcept { return outbound_ ? &*outbound_ : nullptr; }
  const Inbound* inbound() const noexcept { return inbound_ ? &*inbound_ : nullptr; }
  std::uint64_t unsolicited_offers() const noexcept { return unsolicited_; }
  const be::OfferLimits& offer_limits() const noexcept { return limits_; }
  const std::string& session_id() const noexcept { return session_id_; }
  std::uint32_t next_xfer_id() const noexcept { return next_xfer_id_; }
  // Tests start the counter elsewhere to see it wrap.
  void set_next_xfer_id(std::uint32_t id) noexcept { next_xfer_id_ = id < FIRST_XFER_ID ? FIRST_XFER_ID : id; }

 private:
  void on_accept(const corvane_proto::blob::BlobAccept& accept, be::Instant now, Frames& frames, Events& events);
  void on_ack(const corvane_proto::blob::BlobAck& ack, be::Instant now, Frames& frames, Events& events);
  void on_done(const corvane_proto::blob::BlobDone& done, Events& events);
  void on_abort(const corvane_proto::blob::BlobAbort& abort, Events& events);
  void on_offer(const corvane_proto::blob::BlobOffer& offer, be::Instant now, bool solicited,
                const OpenDestination& open, Frames& frames, Events& events);
  void on_chunk(const corvane_proto::blob::BlobChunk& chunk, be::Instant now, Frames& frames, Events& events);
  void emit_chunks(std::uint32_t budget, be::Instant now, Frames& frames, Events& events);
  void abort_outbound(std::string_view reason, Frames& frames);

  std::optional<double> video_rate_;
  std::optional<Outbound> outbound_;
  RelayBudget relay_budget_;
  std::string session_id_;
  std::optional<Inbound> inbound_;
  be::OfferLimits limits_;
  std::uint64_t unsolicited_ = 0;
  std::uint32_t next_xfer_id_ = FIRST_XFER_ID;
  std::uint8_t transport_class_ = 0;
};

// The host's landed name, or none when it is empty, holds "/", a
// bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to
// U+2069), or fails the protocol's relative-path rules.
std::optional<std::string> validated_landed_name(std::string_view name);

}  // namespace corvane_viewer_core::fs_transfer
