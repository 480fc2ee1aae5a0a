// The viewer's file transfers as the desktop sees them: the process-wide
// queues and flags the transfer window's commands use without touching a
// live session, the local file provider, and ViewerFsState, the per-session
// state the viewer session's loop owns.
//
// Data moves through two one-way queues of at most 512 entries each (the
// oldest is dropped): commands append FsRequest values; every 10 ms the
// session loop calls drain_requests and then tick, which run them through
// the remote file-system client and the transfer engine and append FsUiEvent
// records for the transfer window. ViewerFsState never seals or sends: each
// operation returns the messages to send, in order.
//
// Locks: the two queues and the provider cell each have their own mutex and
// none is taken while another is held. ViewerFsState belongs to the session
// loop alone. The only thread started here hashes a large push
// ("cv-view-fs-hash"); it shares a cancel flag and a one-shot channel with
// the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane_core/serial_worker.h"
#include "corvane_core/write_behind.h"
#include "corvane_core/channel_sync.h"
#include "corvane_platform_linux/fs_provider.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/platform/file_digest.h"
#include "corvane_proto/platform/files.h"
#include "corvane_viewer_core/blob_frame.h"
#include "corvane_viewer_core/fs_client.h"
#include "corvane_viewer_core/fs_frame.h"
#include "corvane_viewer_core/fs_transfer.h"

namespace corvane_desktop::viewer_files {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::viewer_files";

namespace traits = corvane_proto::platform;
namespace ft = corvane_viewer_core::fs_transfer;
namespace fc = corvane_viewer_core::fs_client;
using corvane_proto::Bytes;
using corvane_proto::fs::FsErrorCode;
using corvane_core::clock::Instant;

// Messages for the host, in sending order: (message type, body).
using Messages = std::vector<std::pair<std::uint8_t, Bytes>>;

inline constexpr std::size_t QUEUE_CAP = 512;
// Pushes up to this size are hashed on the loop, larger ones on a thread.
inline constexpr std::uint64_t INLINE_HASH_MAX = corvane_proto::platform::INLINE_DIGEST_MAX;
inline constexpr std::size_t HASH_PIECE = 1u << 20;
inline constexpr std::string_view HASH_THREAD_NAME = "cv-view-fs-hash";
// The thread a pull's writes and digest run on.
inline constexpr std::string_view WRITE_THREAD_NAME = "cv-view-fs-write";
inline constexpr std::string_view MIME = "application/octet-stream";
inline constexpr std::string_view BUDGET_VARIABLE = "CORVANE_TEST_RELAY_FILE_BUDGET_MBIT";
// The ceiling of a viewer session: 2^45 bytes.
inline constexpr std::uint64_t SESSION_CEILING = std::uint64_t{1} << 45;

// ---------------------------------------------------------------- vocabulary

// The token of an FsErrorCode ("not_found", ..., "busy"); "io_error" for a
// value outside 1 to 11.
std::string_view error_token(std::uint8_t code) noexcept;
inline std::string_view error_token(FsErrorCode code) noexcept { return error_token(static_cast<std::uint8_t>(code)); }
// The token of a removal outcome ("removed", "not_served", "not_empty",
// "remove_setting_off", "trash_unavailable"); "unknown" outside 1 to 5.
std::string_view removal_token(std::uint8_t outcome) noexcept;
// "ERR_FS_UNSUPPORTED", ..., "ERR_FS_BAD_PATH".
std::string_view request_error_text(fc::FsRequestError error) noexcept;
// "ERR_FS_BUSY", "ERR_FS_NO_FILE_CAP", "ERR_FS_BAD_SHAPE", "ERR_FS_ENCODE", "too_large".
std::string_view send_refusal_text(ft::SendRefusal refusal) noexcept;

// One root as the transfer page sees it.
struct WireRoot {
  std::string id;
  std::string display;
  std::uint8_t kind = 0;
  bool writable = false;
  static WireRoot from(const corvane_proto::fs::FsRoot& root);
  nlohmann::ordered_json to_json() const;  // {"id","display","kind","writable"}
  friend bool operator==(const WireRoot&, const WireRoot&) = default;
};

// One folder entry as the transfer page sees it.
struct WireEntry {
  std::string name;
  std::uint8_t kind = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::uint16_t flags = 0;
  static WireEntry from(const corvane_proto::fs::FsEntry& entry);
  nlohmann::ordered_json to_json() const;  // {"name","kind","size","mtime_ms","flags"}
  friend bool operator==(const WireEntry&, const WireEntry&) = default;
};

// Direction words of transfer events.
inline constexpr std::string_view DIR_SEND = "send";
inline constexpr std::string_view DIR_RECEIVE = "receive";
inline constexpr std::string_view DIR_BROWSE = "browse";

// One event for the transfer page; its JSON form starts with "kind".
struct FsUiEvent {
  struct Roots {
    std::uint32_t req_id = 0;
    std::vector<WireRoot> roots;
    friend bool operator==(const Roots&, const Roots&) = default;
  };
  struct Listing {
    std::uint32_t req_id = 0;
    std::string root_id, rel_path;
    std::vector<WireEntry> entries;
    std::string next_cursor;
    bool truncated = false;
    friend bool operator==(const Listing&, const Listing&) = default;
  };
  struct Error {
    std::uint32_t req_id = 0;
    std::uint16_t code = 0;
    std::string token;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct TimedOut {
    std::uint32_t req_id = 0;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct Created {
    std::uint32_t req_id = 0;
    std::string name;
    friend bool operator==(const Created&, const Created&) = default;
  };
  struct Deleted {
    std::uint32_t req_id = 0;
    std::string root_id, rel_path;
    bool removed = false;
    std::string token;
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };
  struct Started {
    std::uint32_t xfer_id = 0;
    std::string dir, name;
    std::uint64_t size = 0;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Progress {
    std::uint32_t xfer_id = 0;
    std::string dir;
    std::uint64_t done_bytes = 0, total_bytes = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Completed {
    std::uint32_t xfer_id = 0;
    std::string dir, name;
    std::optional<std::string> landed_name;
    std::uint64_t bytes = 0;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::uint32_t xfer_id = 0;  // 0 for a request that never got one
    std::string dir, reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Roots, Listing, Error, TimedOut, Created, Deleted, Started, Progress, Completed, Failed> value;

  // "roots", "listing", "error", "timed_out", "created", "deleted",
  // "started", "progress", "completed", "failed".
  std::string_view kind() const noexcept;
  nlohmann::ordered_json to_json() const;
  // The compact JSON text.
  std::string dump() const;

  static FsUiEvent failed(std::uint32_t xfer_id, std::string_view dir, std::string_view reason);
  friend bool operator==(const FsUiEvent&, const FsUiEvent&) = default;
};

// The one event of a file-system client event (its detail text is not passed on).
FsUiEvent ui_event_from_fs(const fc::FsEvent& event);

// ---------------------------------------------------------------- requests

struct FsRequest {
  struct Roots {};
  struct List {
    std::string root_id, rel_path, page;
  };
  struct Pull {
    std::string remote_root, remote_path;  // the host file
    std::string local_root, local_path;    // the local folder that receives it
  };
  struct Push {
    std::string local_root, local_path;    // the local file
    std::string remote_root, remote_path;  // the host folder that receives it
  };
  struct Create {
    std::string root_id, rel_path;
    std::uint8_t kind = 0;  // 1 folder, 2 empty file
  };
  struct Delete {
    std::string root_id, rel_path;
  };
  struct Cancel {};
  std::variant<Roots, List, Pull, Push, Create, Delete, Cancel> value;
};

// ---------------------------------------------------------------- process-wide state

template <class T>
struct BoundedQueue {
  std::mutex mu;
  std::deque<T> q;
};

namespace requests {
BoundedQueue<FsRequest>& Q();
}
namespace events {
BoundedQueue<FsUiEvent>& Q();
}

// The local file provider, behind its lock: every call on it is made while
// holding `mu`.
struct ProviderCell {
  std::mutex mu;
  std::unique_ptr<traits::FileProvider> provider;
};

namespace provider {
// Filled by local_provider() on first use and never replaced.
ProviderCell& P();
}

// A viewer session with a ViewerFsState is streaming.
inline std::atomic<bool> SESSION_LIVE{false};
// That session's host file-capability byte; 0 without one.
inline std::atomic<std::uint8_t> PEER_CAPS{0};
// A push or pull, a push being hashed or a clipboard-image transfer runs.
inline std::atomic<bool> TRANSFER_ACTIVE{false};
// Advanced when a session's file state is created and when it ends.
inline std::atomic<std::uint64_t> SESSION_GENERATION{0};
// The viewer window's transfer button was pressed and nobody consumed it.
inline std::atomic<bool> PANEL_REQUESTED{false};

// Appends, dropping the oldest of 512.
void queue_request(FsRequest request);
// Appends, dropping the oldest of 512; a progress event replaces a queued
// progress of the same transfer instead (so progress never crowds out an
// answer the page waits for).
void push_event(FsUiEvent event);
// Takes every queued event, oldest first (the transfer window's read).
std::vector<FsUiEvent> take_events();
void clear_events();
// The session's file state is gone: generation + 1, PEER_CAPS 0,
// TRANSFER_ACTIVE and SESSION_LIVE false, the request queue emptied,
// PANEL_REQUESTED swapped to false.
void session_ended();

// This machine's file provider, or none (logged) when it has no roots.
std::unique_ptr<traits::FileProvider> local_provider();
bool local_available();
// A fresh provider's root table (roots and deny list).
corvane_platform_linux::fs_provider::RootTable local_root_table();

// The relay file budget a test imposes: absent or unparsable text none,
// "unlimited" in any case unlimited, a positive finite number of Mbit/s that
// rate (white space around is ignored).
ft::RelayBudget parse_relay_file_budget_override(std::optional<std::string_view> value);
// Parses `value` and logs the seam line when it is not none.
ft::RelayBudget read_relay_file_budget_override(std::optional<std::string_view> value);
// read_relay_file_budget_override of the variable, once per process.
ft::RelayBudget test_relay_file_budget_override();

// ---------------------------------------------------------------- blob adapters

// The push's source over an opened local file.
class ProviderSource final : public corvane_proto::blob_engine::BlobByteSource {
 public:
  explicit ProviderSource(std::unique_ptr<traits::FileSend> file) : file_(std::move(file)) {}
  // SourceRead "local read failed" or "short read".
  corvane_proto::blob_engine::BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override;

 private:
  std::unique_ptr<traits::FileSend> file_;
};

// The local destination of a pull, shared by the blob receiver's sink and
// the state that commits it.
struct SinkCell {
  std::mutex mu;
  std::unique_ptr<traits::FileReceive> receive;  // empty once discarded
};

class ProviderSink final : public corvane_proto::blob_engine::BlobSink {
 public:
  explicit ProviderSink(std::shared_ptr<SinkCell> cell) : cell_(std::move(cell)) {}
  // SinkWrite "sink already discarded" or "local write failed".
  corvane_proto::blob_engine::BlobResult<void> write_all(corvane_proto::ByteView bytes) override;
  // Discards the partial file once; a second call does nothing.
  void discard() override;

 private:
  std::shared_ptr<SinkCell> cell_;
};

// SHA-256; finalize() starts over.
class Sha256Hasher final : public corvane_proto::blob_engine::IncrementalHasher {
 public:
  void update(corvane_proto::ByteView bytes) override { inner_.update(bytes); }
  corvane_proto::blob::Sha256 finalize() override { return inner_.finalize(); }

 private:
  corvane_core::hash::Sha256Hasher inner_;
};

// A pull's sink and digest on a write-behind: the sink's writes are made,
// and the digest taken over what was written, on the write-behind's thread
// (when it has one). A failed write fails a later write; the last writes'
// failure, or other bytes hashed than written, gives a digest that matches
// nothing, so the pull fails its check.
class BehindSink final : public corvane_proto::blob_engine::BlobSink {
 public:
  BehindSink(std::shared_ptr<ProviderSink> inner, std::shared_ptr<corvane_core::write_behind::WriteBehind> behind)
      : inner_(std::move(inner)), behind_(std::move(behind)) {}
  // SinkWrite "local write failed" once a write failed.
  corvane_proto::blob_engine::BlobResult<void> write_all(corvane_proto::ByteView bytes) override;
  // Drops the writes not yet made, then discards the partial file once.
  void discard() override;

 private:
  std::shared_ptr<ProviderSink> inner_;
  std::shared_ptr<corvane_core::write_behind::WriteBehind> behind_;
};

class BehindHasher final : public corvane_proto::blob_engine::IncrementalHasher {
 public:
  explicit BehindHasher(std::shared_ptr<corvane_core::write_behind::WriteBehind> behind) : behind_(std::move(behind)) {}
  void update(corvane_proto::ByteView bytes) override { behind_->note_hashed(bytes.size()); }
  corvane_proto::blob::Sha256 finalize() override;

 private:
  std::shared_ptr<corvane_core::write_behind::WriteBehind> behind_;
};

// ---------------------------------------------------------------- per session

// A push whose SHA-256 is being computed. Dropping it cancels the hashing.
struct PendingSend {
  corvane_proto::platform::FileDigest digest;
  std::string name;
  std::string remote_root, remote_path;
  std::uint64_t size = 0;
};

class ViewerFsState {
 public:
  // The file state of a session over `files` (the process's provider cell
  // unless a test hands its own).
  // Pushes over INLINE_HASH_MAX are hashed on `hasher`, by default a
  // thread named HASH_THREAD_NAME; with that default, a pull's writes and
  // digest run on a thread named WRITE_THREAD_NAME, else (tests) inline.
  using Hasher = std::unique_ptr<corvane_core::executor::CancellableExecutor>;
  ViewerFsState(std::string session_id, std::uint8_t host_caps, std::uint8_t transport_class, ft::RelayBudget budget,
                ProviderCell& files = provider::P(), Hasher hasher = {});

  // The session loop's start: a new state, then SESSION_GENERATION + 1,
  // PEER_CAPS, TRANSFER_ACTIVE false, the request queue emptied (what was
  // asked between sessions is dropped), SESSION_LIVE true, clear_events().
  static ViewerFsState begin_session(std::string session_id, std::uint8_t host_caps, std::uint8_t transport_class,
                                     ProviderCell& files = provider::P());
  // The session loop's end: shutdown(), session_ended(), clear_events().
  void end_session();

  // Runs the requests queued so far (one lock hold).
  Messages drain_requests(Instant now);
  // Time-outs, a finished hash, and the transfer engine's tick.
  Messages tick(Instant now);
  // A file-system message of the host (always answers nothing).
  Messages on_fs_frame(const corvane_viewer_core::fs_frame::FsFrame& frame);
  // A blob message routed to file transfer (see routes_blob).
  Messages on_blob_frame(const corvane_viewer_core::blob_frame::BlobFrame& frame, Instant now);
  // The host announced its file capabilities again.
  void on_host_caps(std::uint8_t caps);
  // Ends every transfer of the session without events.
  void shutdown();

  // Whether a blob frame belongs to file transfer: a file offer, or a frame
  // of the running push's or pull's id (else it is the clipboard exchange's).
  bool routes_blob(const corvane_viewer_core::blob_frame::BlobFrame& frame) const;
  // A push or pull runs, or a push is being hashed (TRANSFER_ACTIVE's part).
  bool transfer_running() const noexcept;
  // The session's latest measured rate, handed to the engine as its video rate.
  void set_session_rate(std::optional<double> bps) noexcept { transfers_.set_video_rate(bps); }
  std::optional<std::uint32_t> running_push() const noexcept { return transfers_.running_push(); }
  std::optional<std::uint32_t> running_pull() const noexcept { return transfers_.running_pull(); }

  const ft::FileTransfers& transfers() const noexcept { return transfers_; }
  const fc::FsClient& fs_client() const noexcept { return fs_client_; }
  bool pending_send() const noexcept { return pending_send_.has_value(); }
  const std::map<std::uint32_t, std::pair<std::string, std::string>>& pull_destinations() const noexcept {
    return pull_destinations_;
  }

 private:
  struct CommitFailure {
    std::uint32_t xfer_id = 0;
    FsErrorCode code = FsErrorCode::IoError;
  };

  void push(const FsRequest::Push& request, Instant now, Messages& out);
  Messages offer_send(std::string name, std::unique_ptr<traits::FileSend> file, std::uint64_t size,
                      const corvane_proto::blob::Sha256& digest, std::string remote_root, std::string remote_path,
                      Instant now);
  std::optional<CommitFailure> publish(const ft::Events& events);
  // The error or time-out of a pull request: its transfer will never come.
  void close_pull(const fc::FsEvent& event);
  void clean_up();

  ft::FileTransfers transfers_;
  // Pulls write on a thread of their own (set before hasher_ takes its
  // executor: only the default one means the product).
  bool write_on_thread_ = false;
  // Where large pushes are hashed (by default a thread started with the
  // first one, which cancels and joins its job when the state goes).
  Hasher hasher_;
  std::optional<PendingSend> pending_send_;
  fc::FsClient fs_client_;
  std::shared_ptr<SinkCell> pull_sink_;
  std::map<std::uint32_t, std::pair<std::string, std::string>> pull_destinations_;
  ProviderCell* files_;
};

}  // namespace corvane_desktop::viewer_files
