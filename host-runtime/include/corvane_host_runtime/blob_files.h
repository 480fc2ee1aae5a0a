// The host end of remote file access: the file service.
//
// The host runtime owns at most one FileService for as long as it hosts and
// hands it every file-system request of the viewer (on_request), every file
// blob frame (on_blob_at) and a 10 ms tick. The service answers roots, list,
// pull, create and delete requests behind its gates, sends pulled files
// (SHA-256 first, files over 8 MiB on a "cv-fs-hash" thread; paced chunks
// with resends) and receives pushed ones into the file provider, committing
// them only when their SHA-256 matches the offer.
//
// It never touches the file system itself (everything goes through the
// FileProvider it owns) and never sends: every call returns the messages to
// send as (message type, body) pairs, in order. Times are instants of the
// monotonic clock; the service reads that clock itself only where no time is
// handed in (answering a request), through the clock it is given.
//
// One task owns the service and calls it; it has no locks. Only the hashing
// thread, a receive's write thread and the folder reads run elsewhere: the
// hashing thread shares nothing with the service but a cancel flag and the
// one-shot channel of its answer; the write thread (a write-behind) gets
// copies of the received chunks and shares the receive's handle (behind
// its mutex); the provider calls of list, create and delete requests (a
// folder read stats every entry; a delete moves the entry to the Trash) run
// on the blocking pool it is handed, at most LIST_READS_PER_SESSION at a
// time, and share the provider and the slot of their answer, which the next
// tick (or request) picks up: a slow or hung file system never holds the
// task that owns the service. Answers to those requests keep the order of
// the requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_core/serial_worker.h"
#include "corvane_core/channel_sync.h"
#include "corvane_core/hash.h"
#include "corvane_core/storage.h"
#include "corvane_core/write_behind.h"
#include "corvane_host_core/blob_frame.h"
#include "corvane_host_core/fs_frame.h"
#include "corvane_host_core/platform/files.h"
#include "corvane_media_policy/file_pacing.h"
#include "corvane_media_policy/transport.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/platform/file_digest.h"

namespace corvane_host_runtime::blob_files {

namespace traits = corvane_host_core::traits;
namespace be = corvane_proto::blob_engine;
using corvane_proto::Bytes;
using corvane_proto::fs::FsErrorCode;

// Messages to send, in order: (message type, encoded body).
using Outbound = std::vector<std::pair<std::uint8_t, Bytes>>;

// The applied settings, stored by the host runtime; a service reads only
// what it was given when it was made.
inline std::atomic<bool> ALLOW_FILE_TRANSFER{false};
inline std::atomic<bool> ALLOW_CONTROLLER_DELETE{false};

// On only when the read succeeded and the trimmed text is exactly "true".
bool allow_from_read(const corvane_core::storage::Result<std::string>& read);
// "allow-file-transfer" and "allow-controller-delete" in the state store.
bool read_allow_file_transfer();
bool read_allow_controller_delete();

// Peer file capability bits the service reads.
inline constexpr std::uint8_t PEER_FILES = 0x02;
inline constexpr std::uint8_t PEER_OVER_4GIB = 0x08;

// Files up to this size are listed and pulled by any viewer; larger ones
// only by a viewer with PEER_OVER_4GIB, up to the blob ceiling.
inline constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;
// Pulls up to this size are hashed on the calling task.
inline constexpr std::uint64_t INLINE_HASH_MAX = corvane_proto::platform::INLINE_DIGEST_MAX;
// Hashing reads this much at a time.
inline constexpr std::size_t HASH_PIECE = 256u << 10;
// A continuation page reuses the listing of the first page for this long.
inline constexpr std::uint64_t LISTING_REUSE_MS = 10'000;
inline constexpr std::string_view HASH_THREAD_NAME = "cv-fs-hash";
// The thread a receive's writes and digest run on.
inline constexpr std::string_view WRITE_THREAD_NAME = "cv-fs-write";
// Provider calls (folder reads, creates, deletes) a session runs at once;
// further list, create and delete requests wait, up to LIST_QUEUE_MAX in all
// (beyond that: Busy).
inline constexpr std::size_t LIST_READS_PER_SESSION = 2;
inline constexpr std::size_t LIST_QUEUE_MAX = 32;

// The form in which peer- and engine-supplied reasons are logged: control
// characters (below 32, 127 to 159) become spaces, the text is trimmed and
// cut at 160 bytes on a character boundary, with "…" appended when cut.
std::string log_reason(std::string_view text);

// "the other side can take at most {} MiB per transfer; that file is {} MiB":
// the cap in MiB rounded down, the size rounded up.
std::string over_cap_detail(std::uint64_t cap, std::uint64_t size);

// The files this session has sent whole to the viewer (every chunk sent by
// this host and acknowledged), by (root id, relative path) and by the
// identity the file had when it was sent: the only files a viewer may
// delete, and only while the same file is at that place.
class MovedOutLedger {
 public:
  void insert(std::string root_id, std::string rel_path, traits::FileIdentity identity = {}) {
    entries_.insert_or_assign({std::move(root_id), std::move(rel_path)}, identity);
  }
  bool contains(std::string_view root_id, std::string_view rel_path) const;
  // Whether the pair is recorded with this identity.
  bool matches(std::string_view root_id, std::string_view rel_path, const traits::FileIdentity& identity) const;
  // The identity the pair was recorded with.
  std::optional<traits::FileIdentity> identity(std::string_view root_id, std::string_view rel_path) const;
  // Removes the pair; true when it was there.
  bool take(std::string_view root_id, std::string_view rel_path);
  void clear() { entries_.clear(); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, traits::FileIdentity, std::less<>> entries_;
};

// The blob sender's source over the provider's open file.
class ProviderSource final : public be::BlobByteSource {
 public:
  explicit ProviderSource(std::unique_ptr<traits::FileSend> file) : file_(std::move(file)) {}
  // SourceRead "the file changed or could not be read" when the read fails,
  // "source returned the wrong length" when it gives another length.
  be::BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override;
  traits::FileSend& file() noexcept { return *file_; }

 private:
  std::unique_ptr<traits::FileSend> file_;
};

// The provider's open receive, shared by the streaming receiver's sink and
// the service (which commits it), behind a mutex.
class SinkHandle {
 public:
  struct Shared {
    std::mutex mu;
    std::unique_ptr<traits::FileReceive> receive;
    bool discarded = false;
    bool poisoned = false;  // a holder failed while holding the lock
  };

  static SinkHandle make(std::unique_ptr<traits::FileReceive> receive);
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
  // The landed name; IoError when the handle is poisoned or discarded.
  std::expected<std::string, FsErrorCode> commit();

 private:
  std::shared_ptr<Shared> shared_;
};

// The streaming receiver's sink: writes through the shared receive, on the
// receive's write-behind (its thread, when it has one).
class ProviderSink final : public be::BlobSink {
 public:
  ProviderSink(SinkHandle handle, std::shared_ptr<corvane_core::write_behind::WriteBehind> behind)
      : handle_(std::move(handle)), behind_(std::move(behind)) {}
  // SinkWrite "write failed" once a write failed or the handle is poisoned.
  be::BlobResult<void> write_all(corvane_proto::ByteView bytes) override;
  // Drops the writes not yet made and discards the partial file once;
  // nothing on a poisoned handle.
  void discard() override;
  // What the write-behind runs: one write through the handle.
  static bool write_through(SinkHandle::Shared& shared, corvane_proto::ByteView bytes);

 private:
  SinkHandle handle_;
  std::shared_ptr<corvane_core::write_behind::WriteBehind> behind_;
};

// The SHA-256 the streaming receiver feeds, taken by the write-behind over
// what it wrote: a failed write, or other bytes fed than written, gives a
// digest that matches nothing, so the receive fails its check.
class Sha256Hasher final : public be::IncrementalHasher {
 public:
  explicit Sha256Hasher(std::shared_ptr<corvane_core::write_behind::WriteBehind> behind)
      : behind_(std::move(behind)) {}
  void update(corvane_proto::ByteView bytes) override { behind_->note_hashed(bytes.size()); }
  corvane_proto::blob::Sha256 finalize() override;

 private:
  std::shared_ptr<corvane_core::write_behind::WriteBehind> behind_;
};

// The service's gates, as applied when it was made.
struct Gates {
  bool service_enabled = false;  // allow-file-transfer
  bool user_present = true;      // an interactive user is present
  bool supported = true;         // the file service works on this host
};

// The pacer of a send on a transport class (chunk bytes given).
corvane_media_policy::file_pacing::FilePacer pacer_for_class(std::uint8_t transport_class, std::uint32_t chunk_bytes,
                                                            be::Instant now);
// 16,000 bytes on a cellular relay, else 64,000.
std::uint32_t chunk_bytes_for_class(std::uint8_t transport_class) noexcept;

class FileService {
 public:
  // Runs a job on the blocking pool (the runtime's); empty: the job runs on
  // the calling task, before the call returns.
  using Blocking = std::function<void(std::function<void()>)>;
  // Where pulls over INLINE_HASH_MAX are hashed.
  using Hasher = std::unique_ptr<corvane_core::executor::CancellableExecutor>;

  // A service with no transfer, an empty ledger and no video samples; delete
  // allowed is off until set. `clock` defaults to the steady one,
  // `hasher` to a worker thread named HASH_THREAD_NAME.
  FileService(std::string session_id, std::shared_ptr<traits::FileProvider> provider, Gates gates,
              std::uint8_t transport_class, std::uint8_t peer_caps,
              corvane_core::clock::ClockPtr clock = corvane_core::clock::steady(), Blocking blocking = {},
              Hasher hasher = {});
  ~FileService();
  FileService(FileService&&) noexcept;
  FileService& operator=(FileService&&) noexcept;

  // Ends what is in flight (shutdown) and starts the session's state.
  void begin_session(std::string session_id, std::uint8_t transport_class, std::uint8_t peer_caps);
  // Answers one file-system frame of the viewer.
  Outbound on_request(const corvane_host_core::fs_frame::FsFrame& frame);
  // One blob frame of the viewer; empty for a frame that is not the
  // service's (the runtime then hands it to the clipboard image exchange).
  Outbound on_blob_at(const corvane_host_core::blob_frame::BlobFrame& frame, be::Instant now);
  // Every 10 ms: hashing results, time-outs, resends, paced chunks and the
  // completion of a receive.
  Outbound tick(be::Instant now);
  // The session's transport class; a change while a send runs replaces its
  // pacer (the chunk size stays).
  void set_class(std::uint8_t transport_class);
  // The cumulative video bytes handed to the transports, for the pacer.
  void note_video_sent(std::uint64_t cumulative_bytes, be::Instant now);
  // Ends everything at once: a receive is aborted ("session ended", its
  // partial file discarded, nothing sent), the send and a hashing pull are
  // dropped (the hashing thread stops at its next piece), the request flags
  // and the ledger are cleared.
  void shutdown();
  // shutdown, then the provider back (a folder read still running holds
  // it too until it ends).
  std::shared_ptr<traits::FileProvider> into_provider() &&;

  // What the host runtime sets and reads.
  void set_delete_allowed(bool allowed) noexcept { delete_allowed_ = allowed; }
  bool delete_allowed() const noexcept { return delete_allowed_; }
  void set_peer_caps(std::uint8_t caps) noexcept { peer_caps_ = caps; }
  std::uint8_t peer_caps() const noexcept { return peer_caps_; }
  std::uint8_t transport_class() const noexcept { return class_; }
  // Bytes queued on the session's transport, set before every tick.
  void set_backlog(std::uint64_t bytes) noexcept { backlog_ = bytes; }
  std::uint64_t backlog() const noexcept { return backlog_; }
  // Raised by every request; the runtime reads and clears it.
  bool request_seen() const noexcept { return request_seen_; }
  bool take_request_seen() noexcept { return std::exchange(request_seen_, false); }
  std::optional<be::Instant>& last_request_at() noexcept { return last_request_at_; }
  // Whether the 10 ms tick has anything to do: a send, a receive, a pull
  // being hashed or a provider call.
  bool has_work() const noexcept {
    return send_ != nullptr || recv_ != nullptr || pending_ != nullptr || !calls_.empty();
  }
  bool send_present() const noexcept { return send_ != nullptr; }
  bool recv_present() const noexcept { return recv_ != nullptr; }
  bool pull_hashing() const noexcept { return pending_ != nullptr; }
  // List, create and delete requests whose provider call runs or waits.
  std::size_t lists_waiting() const noexcept { return calls_.size(); }
  // The running send's pacing rate in bits per second, when it is paced.
  std::optional<double> pacing_rate_bps() const;
  std::optional<double> video_estimate_bps() const noexcept { return video_published_; }
  const MovedOutLedger& ledger() const noexcept { return ledger_; }
  const std::string& session_id() const noexcept { return session_id_; }
  const traits::FileProvider& provider() const noexcept { return *provider_; }

 private:
  struct SendState;
  struct PendingPull;
  struct RecvState;
  // A list, create or delete request and, once its provider call started on
  // the blocking pool, the slot the call answers into.
  struct ProviderCall {
    using Listed = std::expected<std::vector<corvane_proto::fs::FsEntry>, FsErrorCode>;
    using Created = std::expected<std::string, FsErrorCode>;
    struct Deleted {
      std::expected<corvane_proto::fs::FsDeleteOutcome, FsErrorCode> outcome;
      std::string_view why;  // "provider", or "not_served" for another file at the place
    };
    using Result = std::variant<Listed, Created, Deleted>;
    using Request = std::variant<corvane_proto::fs::FsListReq, corvane_proto::fs::FsCreateReq,
                                 corvane_proto::fs::FsDeleteReq>;
    struct Slot {
      std::mutex mu;
      std::optional<Result> result;
    };
    explicit ProviderCall(Request r, traits::FileIdentity sent = {}) : req(std::move(r)), sent_identity(sent) {}
    Request req;
    // For a delete: the identity the ledger recorded for the file.
    traits::FileIdentity sent_identity;
    std::shared_ptr<Slot> slot;
    // The call's answer once it ended.
    std::optional<Result> take();
  };
  struct Listing {
    std::string root_id, rel_path;
    std::vector<corvane_proto::fs::FsEntry> entries;
    be::Instant read_at{};
  };

  be::Instant now() const;
  Outbound err(std::string_view op, std::uint32_t req_id, FsErrorCode code, std::string_view reason,
               std::string detail = {}) const;
  void peer_line(std::string key, std::string_view message,
                 std::initializer_list<corvane_core::logging::Field> fields) const;
  Outbound delete_answer(std::uint32_t req_id, corvane_proto::fs::FsDeleteOutcome outcome, std::string_view why) const;
  Outbound on_list(const corvane_proto::fs::FsListReq& req);
  // The page of the stored listing that `req` asks for.
  Outbound list_page(const corvane_proto::fs::FsListReq& req);
  // Queues a request whose provider call runs on the blocking pool (Busy
  // beyond LIST_QUEUE_MAX), then pumps.
  Outbound queue_call(ProviderCall call);
  // Starts the calls the bound allows and answers, in request order, those
  // whose call ended.
  Outbound pump_calls();
  Outbound answer_call(const ProviderCall::Request& req, ProviderCall::Result result);
  Outbound on_pull(const corvane_proto::fs::FsPullReq& req);
  Outbound on_delete(const corvane_proto::fs::FsDeleteReq& req);
  // The offer of a hashed pull, or its error ("hash_failed", or
  // "changed_while_hashing" when the file changed since it was opened).
  Outbound offer_hashed(corvane_proto::platform::DigestOutcome hashed, std::string root_id, std::string rel_path,
                        std::string name, std::uint32_t req_id, std::uint32_t xfer_id, std::uint64_t size,
                        corvane_proto::fs::FsRootKind root_kind, be::Instant now);
  Outbound offer_pull(std::unique_ptr<traits::FileSend> file, const corvane_proto::blob::Sha256& digest,
                      std::string root_id, std::string rel_path, std::string name, std::uint32_t req_id,
                      std::uint32_t xfer_id, std::uint64_t size, corvane_proto::fs::FsRootKind root_kind,
                      be::Instant now);
  Outbound on_offer(const corvane_proto::blob::BlobOffer& offer, be::Instant now);
  Outbound on_accept(const corvane_proto::blob::BlobAccept& accept, be::Instant now);
  Outbound on_ack(const corvane_proto::blob::BlobAck& ack, be::Instant now);
  Outbound on_chunk(const corvane_proto::blob::BlobChunk& chunk, be::Instant now);
  Outbound poll_pending(be::Instant now);
  Outbound complete_recv();
  void emit_chunks(std::uint32_t grant, be::Instant now, Outbound& out);
  Outbound fail_send(std::string_view reason);
  Outbound fail_recv(std::string_view reason);
  std::optional<FsErrorCode> closed_gate() const noexcept;

  std::shared_ptr<traits::FileProvider> provider_;
  corvane_core::clock::ClockPtr clock_;
  Blocking blocking_;
  std::string session_id_;
  Gates gates_;
  bool delete_allowed_ = false;
  std::uint8_t class_ = 0;
  std::uint8_t peer_caps_ = 0;
  bool request_seen_ = false;
  std::optional<be::Instant> last_request_at_;
  MovedOutLedger ledger_;
  // One limiter per kind of line a viewer sets off with each request: the
  // first line of a kind is written, then one per 10 s with the count.
  // Begun afresh by every session.
  mutable corvane_core::logging::RateLimitedLines peer_lines_;
  std::unique_ptr<SendState> send_;
  // Where large pulls are hashed (by default a thread started with the
  // first one, which cancels and joins its job when the service goes).
  Hasher hasher_;
  std::unique_ptr<PendingPull> pending_;
  std::unique_ptr<RecvState> recv_;
  std::deque<std::pair<be::Instant, std::uint64_t>> video_window_;  // (taken at, cumulative bytes)
  std::optional<std::pair<double, be::Instant>> video_held_;          // (bits/s, taken at)
  std::optional<double> video_published_;
  std::uint64_t backlog_ = 0;
  std::optional<Listing> listing_;
  std::deque<ProviderCall> calls_;
};

}  // namespace corvane_host_runtime::blob_files
