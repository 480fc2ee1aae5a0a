/*
 * Serves a session's file requests and carries at most one outgoing and one incoming transfer,
 * returning the frames to send instead of sending them itself. Lists, creates and deletes queue as
 * provider calls that pump_calls answers in request order; a pull is hashed, offered, accepted and
 * then streamed in chunks. Regular calls to tick are needed, because it collects finished calls
 * and hashes, ends stalled transfers, sends paced chunks and commits a received file.
 * begin_session drops the old session's state before a new one starts.
 */
#include "corvane_host_runtime/blob_files.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_proto/message_type.h"
#include "corvane_core/thread_name.h"

namespace corvane_host_runtime::blob_files {

namespace logging = corvane_core::logging;
namespace blob = corvane_proto::blob;
namespace fs = corvane_proto::fs;
namespace fp = corvane_media_policy::file_pacing;
namespace mt = corvane_proto::msg_type;
namespace pf = corvane_proto::platform;
using corvane_media_policy::transport::TransportClass;

namespace {

constexpr std::string_view TARGET = "corvane_host_runtime::blob_files";
// Used both ways: the window allowed to a peer that sends to us, and the ceiling on the window a
// peer's accept may ask for.
constexpr std::uint16_t MAX_SEND_WINDOW = 16;
constexpr std::uint16_t PACER_WINDOW_CAP = 4;
// Chunks an acknowledgement may release at once on a LAN, without waiting for the next tick's
// grant.
constexpr std::uint32_t LAN_ACK_BURST = 4;
constexpr std::uint64_t MIB = 1u << 20;

// Whole milliseconds from `then` to `now`; 0 when `now` is not later.
std::uint64_t since(be::Instant now, be::Instant then) {
  // The comparison comes first because a negative span cast to unsigned would become an enormous
  // age.
  return now > then ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count()) : 0;
}

// Goes by position in the frame's variant, so reordering its alternatives changes these names; the
// cases here are the requests, and whatever else arrives reads as other.
std::string_view op_name(const corvane_host_core::fs_frame::FsFrame& frame) {
  switch (frame.message.index()) {
    case 0: return "roots";
    case 2: return "list";
    case 4: return "pull";
    case 6: return "create";
    case 8: return "delete";
    default: return "other";
  }
}

std::uint8_t code_byte(FsErrorCode code) { return static_cast<std::uint8_t>(code); }

}  // namespace

// ---------------------------------------------------------------- settings

bool allow_from_read(const corvane_core::storage::Result<std::string>& read) {
  // Permission needs the exact word: "true" followed by a newline allows, while "True", "1" or a
  // failed read does not.
  return read && corvane_core::text::trim_unicode_whitespace(*read) == "true";
}

bool read_allow_file_transfer() { return allow_from_read(corvane_core::storage::read_state("allow-file-transfer")); }

bool read_allow_controller_delete() {
  return allow_from_read(corvane_core::storage::read_state("allow-controller-delete"));
}

// ---------------------------------------------------------------- helpers

std::string log_reason(std::string_view text) {
  // Makes peer text fit for one log line: control characters become spaces, the ends are trimmed
  // and the length is cut. The abort frame in fail_send still carries the text as given.
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) {
      cleaned.push_back(' ');
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      cleaned.push_back(' ');  // U+0080 to U+009F
      // In UTF-8 these controls take two bytes, C2 followed by 80 to 9F. Stepping over both leaves
      // one space and no stray continuation byte.
      i += 2;
    } else {
      cleaned.push_back(text[i]);
      ++i;
    }
  }
  std::string_view t = cleaned;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // The limit counts bytes, and the ellipsis is added after the cut, so a shortened text can end
  // slightly above 160 bytes.
  if (t.size() <= 160) return std::string(t);
  return std::string(blob::truncate_bytes(t, 160)) + "…";
}

// Rounds the cap down and the size up, so that a refused file does not read as equal to the limit:
// a cap of 10 MiB and a file one byte larger give 10 and 11.
std::string over_cap_detail(std::uint64_t cap, std::uint64_t size) {
  return fmt::format("the other side can take at most {} MiB per transfer; that file is {} MiB", cap / MIB,
                     size / MIB + (size % MIB != 0 ? 1 : 0));
}

bool MovedOutLedger::contains(std::string_view root_id, std::string_view rel_path) const {
  return entries_.contains(std::pair<std::string, std::string>(root_id, rel_path));
}

// Place and identity must both agree, so another file put at the same path later does not match
// the one that was sent.
bool MovedOutLedger::matches(std::string_view root_id, std::string_view rel_path,
                             const traits::FileIdentity& identity) const {
  const auto it = entries_.find(std::pair<std::string, std::string>(root_id, rel_path));
  return it != entries_.end() && it->second == identity;
}

// Returns a copy, which on_delete stores in the queued call; the entry itself may be gone before
// the call runs.
std::optional<traits::FileIdentity> MovedOutLedger::identity(std::string_view root_id,
                                                            std::string_view rel_path) const {
  const auto it = entries_.find(std::pair<std::string, std::string>(root_id, rel_path));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// True only if an entry was there, so taking the same place twice gives false the second time.
bool MovedOutLedger::take(std::string_view root_id, std::string_view rel_path) {
  return entries_.erase(std::pair<std::string, std::string>(root_id, rel_path)) > 0;
}

be::BlobResult<Bytes> ProviderSource::read_chunk(std::uint64_t offset, std::size_t len) {
  auto bytes = file_->read_at(offset, len);
  if (!bytes) return std::unexpected(be::BlobError::source_read("the file changed or could not be read"));
  // A chunk's length is fixed by the offered size, so a short read means the file no longer fits
  // the offer. emit_chunks then aborts the transfer.
  if (bytes->size() != len) return std::unexpected(be::BlobError::source_read("source returned the wrong length"));
  return std::move(*bytes);
}

// The receive object sits in shared state because the sink moves into the receiver while the
// service keeps a handle for the commit, and the write-behind callback uses it too.
SinkHandle SinkHandle::make(std::unique_ptr<traits::FileReceive> receive) {
  SinkHandle h;
  h.shared_ = std::make_shared<Shared>();
  h.shared_->receive = std::move(receive);
  return h;
}

// Takes the same lock as the writes, and refuses once the receive was discarded or one of its
// calls has thrown.
std::expected<std::string, FsErrorCode> SinkHandle::commit() {
  std::lock_guard lock(shared_->mu);
  if (shared_->poisoned || shared_->discarded || !shared_->receive) return std::unexpected(FsErrorCode::IoError);
  try {
    return shared_->receive->commit();
  } catch (...) {
    // After an exception the state of the receive object is unknown, so later writes, commits and
    // discards leave it alone.
    shared_->poisoned = true;
    return std::unexpected(FsErrorCode::IoError);
  }
}

// Called by the write-behind, possibly on its own thread, so exceptions are turned into a false
// result here. An ordinary write error returns false without poisoning the handle.
bool ProviderSink::write_through(SinkHandle::Shared& s, corvane_proto::ByteView bytes) {
  std::lock_guard lock(s.mu);
  if (s.poisoned || s.discarded || !s.receive) return false;
  try {
    return s.receive->write_all(bytes).has_value();
  } catch (...) {
    s.poisoned = true;
    return false;
  }
}

// Hands the bytes to the write-behind, whose callback from on_offer leads to write_through; the
// sink does not touch the file itself.
be::BlobResult<void> ProviderSink::write_all(corvane_proto::ByteView bytes) {
  if (!behind_->write(bytes)) return std::unexpected(be::BlobError::sink_write("write failed"));
  return {};
}

void ProviderSink::discard() {
  // The write-behind is dropped before the lock is taken, because its callback needs the same
  // lock; holding it here could block a write that the drop has to wait for.
  behind_->drop();
  auto& s = *handle_.shared();
  std::lock_guard lock(s.mu);
  if (s.poisoned || s.discarded || !s.receive) return;
  // Marks the receive as finished with, so a second discard does nothing and a later commit
  // returns an error.
  s.discarded = true;
  s.receive->discard();
}

// A digest is all this interface can return, so a failed run is reported by flipping every bit: a
// value that would have matched the offer no longer does, and verification fails.
corvane_proto::blob::Sha256 Sha256Hasher::finalize() {
  auto outcome = behind_->finalize();
  if (!outcome.ok) {
    for (auto& b : outcome.digest) b = static_cast<std::uint8_t>(~b);
  }
  return outcome.digest;
}

std::uint32_t chunk_bytes_for_class(std::uint8_t transport_class) noexcept {
  return corvane_media_policy::transport::chunk_bytes_for(static_cast<TransportClass>(transport_class));
}

// Builds a fresh pacer for a class. The relayed and WAN classes start at their floor rate with a
// budget of twice that; LAN, and any value without a case here, leaves before the pacing switches
// are turned on.
fp::FilePacer pacer_for_class(std::uint8_t transport_class, std::uint32_t chunk_bytes, be::Instant now) {
  fp::FilePacer p;
  p.chunk_bytes = chunk_bytes;
  // Both times start at now so that the first grant is not measured from an unset instant.
  p.last_grant = now;
  p.episode_start = now;
  switch (static_cast<TransportClass>(transport_class)) {
    case TransportClass::DirectWan:
    case TransportClass::WifiRelay:
      p.rate_bps = 8'000'000;
      p.floor_bps = 8'000'000;
      p.budget_bps = 16'000'000;
      p.slow_growth = 1.25;
      p.growth_fraction = 0.05;
      break;
    case TransportClass::CellularRelay:
      p.rate_bps = 1'500'000;
      p.floor_bps = 1'500'000;
      p.budget_bps = 3'000'000;
      p.slow_growth = 1.1;
      p.growth_fraction = 0.025;
      break;
    default:  // Lan: unpaced
      p.floor_bps = 0;
      p.budget_bps = 8'000'000;
      p.slow_growth = 1.25;
      p.growth_fraction = 0.05;
      return p;
  }
  // Reached by the three paced classes only, since the default case has already returned.
  p.adaptive = true;
  p.windowed = true;
  p.slow_start = true;
  return p;
}

// ---------------------------------------------------------------- state

struct FileService::SendState {
  // Owns the open source file, which emit_chunks reads through it, so resetting the send state
  // also lets go of the file.
  be::BlobSenderOf<ProviderSource> sender;
  fp::FilePacer pacer;
  fp::PacerLog pacer_log;
  be::ChunkLedger ledger;  // chunks in flight and to re-send, the acknowledged base
  // Zero until the accept arrives, then 1 to MAX_SEND_WINDOW.
  std::uint16_t window = 0;
  std::uint8_t state = 0;  // 0 offered, 1 streaming, 2 all acknowledged, 3 done, 4 failed
  std::string root_id, rel_path;
  std::uint64_t size = 0;
  fs::FsRootKind root_kind = fs::FsRootKind::Home;
  // Fixed when the offer is made. A later class change replaces the pacer but not this, because
  // chunk indexes and file offsets depend on it.
  std::uint32_t chunk_bytes = 0;
  std::uint32_t xfer_id = 0;
  // Read from the opened file at offer time and put into the ledger once the viewer confirms the
  // transfer.
  traits::FileIdentity identity;
  bool from_start = false;      // the viewer accepted from chunk 0
  std::uint32_t sent_upto = 0;  // chunks 0..sent_upto-1 have all gone out from here
};

// Dropping it cancels the hashing.
struct FileService::PendingPull {
  // Holds the file while it is hashed and gives it back with the digest; poll_pending asks it for
  // the outcome on each tick.
  pf::FileDigest digest;
  std::string root_id, rel_path, name;
  std::uint64_t size = 0;
  std::uint32_t req_id = 0;
  std::uint32_t xfer_id = 0;
  fs::FsRootKind root_kind = fs::FsRootKind::Home;
};

// Empty both for a call not yet started, which has no slot, and for one still running. The
// exchange empties the slot, so a result is handed out once.
std::optional<FileService::ProviderCall::Result> FileService::ProviderCall::take() {
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  return std::exchange(slot->result, std::nullopt);
}

struct FileService::RecvState {
  // The receiver holds the write-behind (through its sink and hasher): it
  // goes first, joining the write thread.
  be::StreamingBlobReceiver<ProviderSink, Sha256Hasher> receiver;
  // Shares its state with the sink inside the receiver, so that complete_recv can commit the file
  // after the receiver has verified it.
  SinkHandle handle;
  std::uint64_t size = 0;
  std::uint32_t xfer_id = 0;
};

// ---------------------------------------------------------------- service

FileService::FileService(std::string session_id, std::shared_ptr<traits::FileProvider> provider, Gates gates,
                         std::uint8_t transport_class, std::uint8_t peer_caps, corvane_core::clock::ClockPtr clock,
                         Blocking blocking, Hasher hasher)
    : provider_(std::move(provider)),
      clock_(clock ? std::move(clock) : corvane_core::clock::steady()),
      blocking_(std::move(blocking)),
      session_id_(std::move(session_id)),
      gates_(gates),
      class_(transport_class),
      peer_caps_(peer_caps),
      hasher_(hasher ? std::move(hasher)
                     : Hasher(std::make_unique<corvane_core::worker::LazyCancellableWorker>(
                           std::string(HASH_THREAD_NAME)))) {}

// Defined here, where the state structs are complete types, because destroying or moving the
// owning pointers needs their full definitions.
FileService::~FileService() = default;
FileService::FileService(FileService&&) noexcept = default;
FileService& FileService::operator=(FileService&&) noexcept = default;

be::Instant FileService::now() const { return clock_->now(); }

// The order decides what the peer is told when several gates are shut: with the service off and no
// user present it reports DisabledBySetting. Requests and inbound offers ask here; a transfer
// already running is not tested again.
std::optional<FsErrorCode> FileService::closed_gate() const noexcept {
  if (!gates_.service_enabled) return FsErrorCode::DisabledBySetting;
  if (!gates_.user_present) return FsErrorCode::NoInteractiveUser;
  if (!gates_.supported) return FsErrorCode::Unsupported;
  return std::nullopt;
}

std::optional<double> FileService::pacing_rate_bps() const {
  if (!send_) return std::nullopt;
  return send_->pacer.rate_bps;
}

// Logs the refusal and builds its error frame. The log key holds operation and reason but not the
// request id, so repeats of one refusal share a key. If encoding fails, nothing is returned.
Outbound FileService::err(std::string_view op, std::uint32_t req_id, FsErrorCode code, std::string_view reason,
                          std::string detail) const {
  peer_line(fmt::format("refused {} {}", op, reason), "[CV-HOST-FS] request refused",
            {{"op", op}, {"req_id", req_id}, {"code", code_byte(code)}, {"reason", reason}, {"peer_caps", peer_caps_}});
  auto body = fs::encode_error(fs::FsError{session_id_, req_id, code, std::move(detail)});
  if (!body) return {};
  return {{mt::FS_ERROR, std::move(*body)}};
}

void FileService::peer_line(std::string key, std::string_view message,
                            std::initializer_list<logging::Field> fields) const {
  peer_lines_.log_as(key, now(), logging::Level::Info, TARGET, message, fields);
}

// Refusals by setting or ledger travel as a delete response with an outcome, while provider errors
// go through err as an error frame.
Outbound FileService::delete_answer(std::uint32_t req_id, fs::FsDeleteOutcome outcome, std::string_view why) const {
  peer_line(fmt::format("removal {}", why), "[CV-HOST-FS] removal answered",
            {{"outcome", fs::outcome_word(outcome)}, {"why", why}, {"count", 1}});
  return {{mt::FS_DELETE_RESP, fs::encode_delete_resp(fs::FsDeleteResp{session_id_, req_id, outcome})}};
}

// Shuts the old session down before its id and class are overwritten. The video samples go as
// well, so that the old session's rate does not hold back the new one; the gates and the provider
// stay.
void FileService::begin_session(std::string session_id, std::uint8_t transport_class, std::uint8_t peer_caps) {
  shutdown();
  peer_lines_.clear();
  session_id_ = std::move(session_id);
  class_ = transport_class;
  peer_caps_ = peer_caps;
  video_window_.clear();
  video_held_.reset();
  video_published_.reset();
}

void FileService::shutdown() {
  // The abort frame is dropped because the session it belongs to is over; the call is made for its
  // effect on the receiver.
  if (recv_) (void)recv_->receiver.abort("session ended");
  recv_.reset();
  send_.reset();
  pending_.reset();  // sets the hashing thread's cancel flag
  request_seen_ = false;
  last_request_at_.reset();
  // Forgetting the sent files means that a delete in the next session must be earned by a transfer
  // in that session.
  ledger_.clear();
  listing_.reset();
  // A running job shares ownership of its slot and the provider, so it can finish after this and
  // leave its result where nobody reads it.
  calls_.clear();  // calls still running end unanswered
}

// Callable only on an rvalue, because the service has no provider afterwards. Jobs still running
// may keep their own share of it.
std::shared_ptr<traits::FileProvider> FileService::into_provider() && {
  shutdown();
  return std::move(provider_);
}

// ---------------------------------------------------------------- requests

Outbound FileService::on_request(const corvane_host_core::fs_frame::FsFrame& frame) {
  // The gate is tested before request_seen_ is set, so a refused request does not count as seen.
  if (auto code = closed_gate()) return err(op_name(frame), frame.req_id(), *code, "service_gate");
  if (!frame.is_request()) return {};
  request_seen_ = true;
  return std::visit(
      [&](const auto& m) -> Outbound {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, fs::FsRootsReq>) {
          // Roots are asked for directly, on this task, and do not wait behind queued calls.
          auto roots = provider_->roots();
          if (!roots) return err("roots", m.req_id, roots.error(), "provider");
          auto body = fs::encode_roots_resp(fs::FsRootsResp{session_id_, m.req_id, std::move(*roots)});
          if (!body) return err("roots", m.req_id, FsErrorCode::IoError, "encode_failed");
          return {{mt::FS_ROOTS_RESP, std::move(*body)}};
        } else if constexpr (std::is_same_v<M, fs::FsListReq>) {
          return on_list(m);
        } else if constexpr (std::is_same_v<M, fs::FsPullReq>) {
          return on_pull(m);
        } else if constexpr (std::is_same_v<M, fs::FsCreateReq>) {
          // Tested before queueing, so a create that cannot work takes no place in the queue.
          if (!provider_->supports_create()) {
            return err("create", m.req_id, FsErrorCode::Unsupported, "provider_no_create");
          }
          return queue_call(ProviderCall(m));
        } else if constexpr (std::is_same_v<M, fs::FsDeleteReq>) {
          return on_delete(m);
        } else {
          return {};
        }
      },
      frame.message);
}

Outbound FileService::on_list(const fs::FsListReq& req) {
  // A continuation page pages through the listing its first page read.
  const bool reuse = !req.cursor.empty() && listing_ && listing_->root_id == req.root_id &&
                     listing_->rel_path == req.rel_path && since(now(), listing_->read_at) <= LISTING_REUSE_MS;
  // A reused listing is answered at once. If it is too old, belongs to another folder or was
  // dropped after a change, the folder is read again and the cursor is looked up in the new
  // listing.
  if (reuse) return list_page(req);
  return queue_call(ProviderCall(req));
}

Outbound FileService::queue_call(ProviderCall call) {
  // The count covers running calls as well as waiting ones, since an entry leaves the queue only
  // when its answer is built.
  if (calls_.size() >= LIST_QUEUE_MAX) {
    return std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          const std::string_view op = std::is_same_v<R, fs::FsListReq>     ? "list"
                                      : std::is_same_v<R, fs::FsCreateReq> ? "create"
                                                                           : "delete";
          return err(op, r.req_id, FsErrorCode::Busy, "busy");
        },
        call.req);
  }
  calls_.push_back(std::move(call));
  // Pumping straight away starts the call if it may run now; without a blocking pool its answer is
  // already part of this return value.
  return pump_calls();
}

// Starts the calls that may run, then answers from the front until it meets an unfinished one.
// Only the front is removed, so answers keep the order of the requests even when a later read
// finishes first.
Outbound FileService::pump_calls() {
  Outbound out;
  for (;;) {
    // Folder reads run side by side; a create or a delete runs alone, after
    // every call before it and before every call after it, so that a
    // listing shows what the requests before it made or removed.
    for (std::size_t i = 0; i < calls_.size() && i < LIST_READS_PER_SESSION; ++i) {
      auto& call = calls_[i];
      const bool changes = !std::holds_alternative<fs::FsListReq>(call.req);
      // With list, list, create, list queued, the two reads can run together; the create waits
      // until it is at the front, and the last list until the create has been answered.
      if (changes && i > 0) break;
      if (i > 0 && !std::holds_alternative<fs::FsListReq>(calls_[0].req)) break;
      if (call.slot) continue;
      // A set slot marks the call as started, so later rounds of this loop skip it.
      call.slot = std::make_shared<ProviderCall::Slot>();
      // Everything the job needs is copied or shared into it, because the queue entry and even the
      // service may be gone before it finishes.
      auto job = [provider = provider_, slot = call.slot, req = call.req, sent = call.sent_identity] {
        std::optional<ProviderCall::Result> result;
        try {
          result = std::visit(
              [&](const auto& r) -> ProviderCall::Result {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, fs::FsListReq>) {
                  return ProviderCall::Listed(provider->list(r.root_id, r.rel_path));
                } else if constexpr (std::is_same_v<R, fs::FsCreateReq>) {
                  return ProviderCall::Created(provider->create_entry(r.root_id, r.rel_path, r.kind));
                } else {
                  // The file at that place must still be the one that was sent.
                  auto now_there = provider->open_for_send(r.root_id, r.rel_path);
                  // The identity recorded at sending is compared when the job runs, since the file
                  // may have been replaced while the call waited. A file that cannot be opened is
                  // refused in the same way.
                  if (!now_there || !((*now_there)->identity() == sent)) {
                    return ProviderCall::Deleted{fs::FsDeleteOutcome::RefusedNotServed, "not_served"};
                  }
                  // Closes the file before the delete, since on some systems, such as Windows, an
                  // open file can block its own removal.
                  now_there->reset();
                  return ProviderCall::Deleted{provider->delete_entry(r.root_id, r.rel_path), "provider"};
                }
              },
              req);
        } catch (const std::exception& e) {
          logging::error(TARGET, "[CV-HOST-FS] file-system call failed", {{"error", e.what()}});
        }
        // A provider call that threw still has to leave a result; an empty slot at the front would
        // hold up every call behind it.
        if (!result) {
          result = std::visit(
              [](const auto& r) -> ProviderCall::Result {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, fs::FsListReq>) {
                  return ProviderCall::Listed(std::unexpected(FsErrorCode::IoError));
                } else if constexpr (std::is_same_v<R, fs::FsCreateReq>) {
                  return ProviderCall::Created(std::unexpected(FsErrorCode::IoError));
                } else {
                  return ProviderCall::Deleted{std::unexpected(FsErrorCode::IoError), "provider"};
                }
              },
              req);
        }
        // The lock covers only the handover, so take does not wait for the file system.
        std::lock_guard lock(slot->mu);
        slot->result = std::move(result);
      };
      if (blocking_) {
        // On a pool the answer is picked up by a later pump, from tick or the next queued call;
        // run in place, it is ready for the check below.
        blocking_(std::move(job));
      } else {
        job();
      }
    }
    if (calls_.empty()) return out;
    auto result = calls_.front().take();
    if (!result) return out;
    // The request is moved out before the entry is popped, because building the answer still needs
    // it. The loop then goes round again, as the new front may now be allowed to start.
    const ProviderCall::Request req = std::move(calls_.front().req);
    calls_.pop_front();
    Outbound answer = answer_call(req, std::move(*result));
    out.insert(out.end(), std::make_move_iterator(answer.begin()), std::make_move_iterator(answer.end()));
  }
}

// Expects the result kind that belongs to the request, which the job guarantees by choosing both
// from the same type; std::get would throw on a mismatch.
Outbound FileService::answer_call(const ProviderCall::Request& request, ProviderCall::Result result) {
  if (const auto* req = std::get_if<fs::FsListReq>(&request)) {
    auto& listed = std::get<ProviderCall::Listed>(result);
    if (!listed) return err("list", req->req_id, listed.error(), "provider");
    // The whole folder is kept with its read time, so that on_list can serve the following pages
    // without reading it again.
    listing_ = Listing{req->root_id, req->rel_path, std::move(*listed), now()};
    return list_page(*req);
  }
  if (const auto* req = std::get_if<fs::FsCreateReq>(&request)) {
    auto& name = std::get<ProviderCall::Created>(result);
    if (!name) return err("create", req->req_id, name.error(), "provider");
    // The kept listing lacks the new entry, so the next page request has to read the folder
    // afresh.
    listing_.reset();
    auto body = fs::encode_create_resp(fs::FsCreateResp{session_id_, req->req_id, std::move(*name)});
    if (!body) return err("create", req->req_id, FsErrorCode::IoError, "encode_failed");
    return {{mt::FS_CREATE_RESP, std::move(*body)}};
  }
  const auto& req = std::get<fs::FsDeleteReq>(request);
  auto& deleted = std::get<ProviderCall::Deleted>(result);
  if (!deleted.outcome) return err("delete", req.req_id, deleted.outcome.error(), "provider");
  // Only a completed removal clears the ledger entry; after a refusal it remains, and the viewer
  // can ask again.
  if (*deleted.outcome == fs::FsDeleteOutcome::Deleted) {
    (void)ledger_.take(req.root_id, req.rel_path);
    listing_.reset();
  }
  return delete_answer(req.req_id, *deleted.outcome, deleted.why);
}

// Needs listing_ to be set, which on_list checks and answer_call ensures just before calling.
Outbound FileService::list_page(const fs::FsListReq& req) {
  std::vector<fs::FsEntry> shown;
  shown.reserve(listing_->entries.size());
  const bool large = (peer_caps_ & PEER_OVER_4GIB) != 0;
  for (const auto& e : listing_->entries) {
    // A peer without the large-file capability is not shown files that on_pull would refuse it. A
    // file of exactly FOUR_GIB stays visible, matching the limit there.
    if (large || e.size <= FOUR_GIB) shown.push_back(e);
  }
  std::size_t start = 0;
  if (!req.cursor.empty()) {
    // The page starts after the entry named by the cursor: with a, b, c, d and cursor b, start
    // becomes 2 and the page begins at c. A name no longer present leaves start at 0, so paging
    // begins again from the top.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].name == req.cursor) {
        start = i + 1;
        break;
      }
    }
  }
  auto page = fs::build_list_page(session_id_, req.req_id, req.root_id, req.rel_path,
                                  std::span<const fs::FsEntry>(shown).subspan(start)).first;
  auto body = fs::encode_list_resp(page);
  if (!body) return err("list", req.req_id, FsErrorCode::IoError, "encode_failed");
  return {{mt::FS_LIST_RESP, std::move(*body)}};
}

Outbound FileService::on_pull(const fs::FsPullReq& req) {
  // A pull still being hashed counts as busy too, since it will need the single send slot when it
  // is done.
  if (send_ || pending_) return err("pull", req.req_id, FsErrorCode::Busy, "busy");
  if ((peer_caps_ & PEER_FILES) == 0) return err("pull", req.req_id, FsErrorCode::Unsupported, "peer_lacks_file_cap");
  // Used for logging only. An unknown root keeps this default, and open_for_send decides whether
  // the path can be served.
  fs::FsRootKind root_kind = fs::FsRootKind::Home;
  if (auto roots = provider_->roots()) {
    for (const auto& r : *roots) {
      if (r.id == req.root_id) {
        root_kind = r.kind;
        break;
      }
    }
  }
  auto opened = provider_->open_for_send(req.root_id, req.rel_path);
  if (!opened) return err("pull", req.req_id, opened.error(), "provider_open");
  std::unique_ptr<traits::FileSend> file = std::move(*opened);
  const std::uint64_t size = file->size();
  // The ceiling depends on what the peer announced. The comparison below is strict, so a file
  // exactly at the cap is allowed.
  const std::uint64_t cap = (peer_caps_ & PEER_OVER_4GIB) != 0 ? blob::MAX_BLOB_BYTES : FOUR_GIB;
  if (size > cap) {
    peer_line("pull over the peer's ceiling", "[CV-HOST-FS] transfer refused: larger than the peer can take",
              {{"bytes", size}, {"cap", cap}});
    return err("pull", req.req_id, FsErrorCode::TooLarge, "over_peer_ceiling", over_cap_detail(cap, size));
  }
  if (size == 0) return err("pull", req.req_id, FsErrorCode::IoError, "empty_file");
  // The offered name is the part after the last slash: docs/a.txt gives a.txt, a path without a
  // slash is used whole, and docs/ leaves nothing and becomes file.
  const auto slash = req.rel_path.rfind('/');
  std::string name = slash == std::string::npos ? req.rel_path : req.rel_path.substr(slash + 1);
  if (name.empty()) name = "file";

  auto digest = pf::FileDigest::start(*hasher_, std::move(file), size, HASH_PIECE, INLINE_HASH_MAX);
  if (!digest) return err("pull", req.req_id, FsErrorCode::IoError, "hash_thread");
  // A digest that was not posted to the hashing worker already has its outcome, so the offer goes
  // out in this same reply.
  if (!digest->posted()) {
    return offer_hashed(digest->take().value(), req.root_id, req.rel_path, std::move(name), req.req_id, req.xfer_id,
                        size, root_kind, now());
  }
  logging::info(TARGET, "[CV-HOST-FS] hashing a large pull off the consumer", {{"bytes", size}});
  // Holds the send slot while the worker hashes; the empty reply is followed by an offer or an
  // error from a later tick.
  pending_ = std::make_unique<PendingPull>(PendingPull{std::move(*digest), req.root_id, req.rel_path, std::move(name),
                                                      size, req.req_id, req.xfer_id, root_kind});
  return {};
}

Outbound FileService::offer_hashed(pf::DigestOutcome hashed, std::string root_id, std::string rel_path,
                                   std::string name, std::uint32_t req_id, std::uint32_t xfer_id, std::uint64_t size,
                                   fs::FsRootKind root_kind, be::Instant t) {
  if (!hashed) return err("pull", req_id, hashed.error(), "hash_failed");
  // If the file changed during hashing, the digest would describe bytes the viewer does not get,
  // and the transfer would fail only at its end.
  if (!hashed->file->still_matches()) return err("pull", req_id, FsErrorCode::IoError, "changed_while_hashing");
  return offer_pull(std::move(hashed->file), hashed->digest, std::move(root_id), std::move(rel_path), std::move(name),
                    req_id, xfer_id, size, root_kind, t);
}

Outbound FileService::offer_pull(std::unique_ptr<traits::FileSend> file, const blob::Sha256& digest,
                                 std::string root_id, std::string rel_path, std::string name, std::uint32_t req_id,
                                 std::uint32_t xfer_id, std::uint64_t size, fs::FsRootKind root_kind,
                                 be::Instant t) {
  // The chunk size comes from the class at offer time, not at request time, as the class may
  // change while a large file is hashed.
  const std::uint32_t chunk = chunk_bytes_for_class(class_);
  if ((peer_caps_ & PEER_FILES) == 0 || !be::validate_shape(size, chunk)) {
    return err("pull", req_id, FsErrorCode::Unsupported, "sender_refused");
  }
  auto sender = be::BlobSenderOf<ProviderSource>::create(peer_caps_, session_id_, xfer_id, blob::BlobKind::File, name,
                                                         "application/octet-stream", ProviderSource(std::move(file)),
                                                         size, digest, chunk, t);
  if (!sender) return err("pull", req_id, FsErrorCode::Unsupported, "sender_refused");
  auto offer = blob::encode_offer(sender->offer());
  if (!offer) return err("pull", req_id, FsErrorCode::IoError, "encode_failed");
  logging::info(TARGET, "[CV-HOST-FS] transfer start",
                {{"direction", "out"}, {"root_kind", static_cast<int>(root_kind)}, {"bytes", size}});
  logging::debug(TARGET, "[CV-HOST-FS] transfer start (name at DEBUG only)", {{"name", name}});
  auto pacer = pacer_for_class(class_, chunk, t);
  // The new pacer knows nothing about the video stream yet, so it gets the last published rate
  // before its first grant.
  pacer.note_video(video_published_);
  const std::uint32_t total = sender->total();
  // Read before the sender is moved into the send state below, as is the total.
  const traits::FileIdentity identity = sender->source().file().identity();
  // The initializers follow the member order of SendState, with window and state at zero; a member
  // added in the middle needs a value here too. from_start and sent_upto keep their defaults until
  // the accept and the first chunks.
  send_ = std::unique_ptr<SendState>(new SendState{std::move(*sender), std::move(pacer), {},
                                                   be::ChunkLedger(total, t), 0, 0, std::move(root_id),
                                                   std::move(rel_path), size, root_kind, chunk, xfer_id, identity});
  return {{mt::BLOB_OFFER, std::move(*offer)}};
}

// Allows removal only of files delivered in this session. The setting is tested first, then the
// provider's ability, then the ledger, and the sent identity travels with the call to be compared
// again when it runs.
Outbound FileService::on_delete(const fs::FsDeleteReq& req) {
  if (!delete_allowed_) return delete_answer(req.req_id, fs::FsDeleteOutcome::RefusedSettingOff, "setting_off");
  if (!provider_->supports_delete()) return err("delete", req.req_id, FsErrorCode::Unsupported, "provider_no_delete");
  const auto sent = ledger_.identity(req.root_id, req.rel_path);
  if (!sent) return delete_answer(req.req_id, fs::FsDeleteOutcome::RefusedNotServed, "not_served");
  return queue_call(ProviderCall(req, *sent));
}

// ---------------------------------------------------------------- blob frames

Outbound FileService::on_blob_at(const corvane_host_core::blob_frame::BlobFrame& frame, be::Instant t) {
  return std::visit(
      [&](const auto& m) -> Outbound {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, blob::BlobOffer>) {
          return on_offer(m, t);
        } else if constexpr (std::is_same_v<M, blob::BlobAccept>) {
          return on_accept(m, t);
        } else if constexpr (std::is_same_v<M, blob::BlobChunk>) {
          return on_chunk(m, t);
        } else if constexpr (std::is_same_v<M, blob::BlobAck>) {
          return on_ack(m, t);
        } else if constexpr (std::is_same_v<M, blob::BlobDone>) {
          // A frame for another transfer id is ignored, so a late one cannot end the current send.
          if (!send_ || m.xfer_id != send_->xfer_id) return {};
          // Every chunk went out from here and was acknowledged.
          const bool counted = m.ok && send_->state == 2 && send_->from_start &&
                               send_->sent_upto == send_->ledger.total();
          // This entry is what later permits a delete. Of ten chunks started at index 0, all ten
          // must have gone out and been acknowledged; a transfer resumed at index 4 does not
          // count, because its first part was not sent from here.
          if (counted) ledger_.insert(send_->root_id, send_->rel_path, send_->identity);
          logging::info(TARGET, "[CV-HOST-FS] transfer end",
                        {{"direction", "out"}, {"root_kind", static_cast<int>(send_->root_kind)},
                         {"bytes", send_->size}, {"outcome", m.ok ? "ok" : "failed"}});
          send_.reset();
          return {};
        } else {  // BlobAbort
          if (send_ && m.xfer_id == send_->xfer_id) {
            logging::info(TARGET, "[CV-HOST-FS] transfer end",
                          {{"direction", "out"}, {"root_kind", static_cast<int>(send_->root_kind)},
                           {"bytes", send_->size}, {"outcome", "aborted"}, {"abort_by", blob::abort_by_name(m.by)},
                           {"abort_reason", log_reason(m.reason)}});
            // The peer ended the transfer itself, so the state is dropped without an abort frame
            // in return.
            send_.reset();
          } else if (recv_ && m.xfer_id == recv_->xfer_id) {
            (void)recv_->receiver.abort(m.reason);
            logging::info(TARGET, "[CV-HOST-FS] transfer end",
                          {{"direction", "in"}, {"bytes", recv_->size}, {"outcome", "aborted"},
                           {"abort_by", blob::abort_by_name(m.by)}, {"abort_reason", log_reason(m.reason)}});
            recv_.reset();
          }
          return {};
        }
      },
      frame);
}

namespace {

// Answers an offer with a refusal: start index and window are zero, and the reason tells the peer
// why.
Outbound decline(const blob::BlobOffer& offer, std::string_view reason) {
  return {{mt::BLOB_ACCEPT,
           blob::encode_accept(blob::BlobAccept{offer.session_id, offer.xfer_id, false, 0, 0, std::string(reason)})}};
}

}  // namespace

Outbound FileService::on_offer(const blob::BlobOffer& offer, be::Instant t) {
  if (offer.kind != blob::BlobKind::File) return {};
  // One incoming file at a time; the running transfer is left untouched by the refusal.
  if (recv_) return decline(offer, "busy");
  if (auto code = closed_gate()) {
    peer_line(fmt::format("offer refused {}", code_byte(*code)), "[CV-HOST-FS] inbound file offer refused",
              {{"code", code_byte(*code)}});
    return decline(offer, "refused");
  }
  const be::OfferLimits limits{4'194'304, blob::MAX_BLOB_BYTES, MAX_SEND_WINDOW, true, false};
  auto verdict = be::BlobReceiver::on_offer(offer, limits, t);
  if (auto* refuse = std::get_if<be::BlobReceiver::Refuse>(&verdict)) {
    Outbound out;
    if (refuse->error.kind == be::BlobError::Kind::OverCap) {
      // Over the cap, the peer gets two frames: an error with both sizes in words, then the
      // decline that ends the offer. The transfer id stands in the error's request field, since an
      // offer has no request id.
      peer_line("offer over the cap", "[CV-HOST-FS] transfer refused: over the cap",
                {{"bytes", refuse->error.offered}, {"cap", refuse->error.cap}});
      peer_line("refused offer over_cap", "[CV-HOST-FS] request refused",
                {{"op", "offer"}, {"req_id", offer.xfer_id}, {"code", code_byte(FsErrorCode::TooLarge)},
                 {"reason", "over_cap"}, {"peer_caps", peer_caps_}});
      if (auto body = fs::encode_error(fs::FsError{offer.session_id, offer.xfer_id, FsErrorCode::TooLarge,
                                                   over_cap_detail(refuse->error.cap, refuse->error.offered)})) {
        out.emplace_back(mt::FS_ERROR, std::move(*body));
      }
    }
    out.emplace_back(mt::BLOB_ACCEPT, blob::encode_accept(refuse->decline));
    return out;
  }
  if (!std::holds_alternative<be::BlobReceiver::Pending>(verdict)) return decline(offer, "refused");
  const auto& pending = std::get<be::BlobReceiver::Pending>(verdict).offer;
  // The offered name is sanitized before the provider sees it; the transfer id is passed along to
  // the sanitizer as well.
  const std::string landed = blob::sanitize_file_name(offer.name, offer.xfer_id);
  // The destination is opened before the accept goes out, so a folder that cannot take the file is
  // refused before any chunk is sent.
  auto receive = provider_->begin_receive(offer.dest_root, offer.dest_dir, landed, offer.xfer_id);
  if (!receive) {
    peer_line(fmt::format("refused offer provider_refused_destination {}", code_byte(receive.error())),
              "[CV-HOST-FS] request refused",
              {{"op", "offer"}, {"req_id", offer.xfer_id}, {"code", code_byte(receive.error())},
               {"reason", "provider_refused_destination"}, {"peer_caps", peer_caps_}});
    Outbound out;
    if (auto body = fs::encode_error(fs::FsError{offer.session_id, offer.xfer_id, receive.error(), {}})) {
      out.emplace_back(mt::FS_ERROR, std::move(*body));
    }
    auto declined = decline(offer, "refused");
    out.insert(out.end(), std::make_move_iterator(declined.begin()), std::make_move_iterator(declined.end()));
    return out;
  }
  SinkHandle handle = SinkHandle::make(std::move(*receive));
  // With a blocking pool (the runtime's), the writes and the digest go to a
  // thread of their own; without one (tests), on this task.
  auto behind = std::make_shared<corvane_core::write_behind::WriteBehind>(
      [shared = handle.shared()](corvane_proto::ByteView bytes) { return ProviderSink::write_through(*shared, bytes); },
      blocking_ ? std::string(WRITE_THREAD_NAME) : std::string());
  auto [receiver, accept] = be::StreamingBlobReceiver<ProviderSink, Sha256Hasher>::start(
      pending.offer, MAX_SEND_WINDOW, ProviderSink(handle, behind), Sha256Hasher(behind), t);
  logging::info(TARGET, "[CV-HOST-FS] transfer start", {{"direction", "in"}, {"bytes", offer.size}});
  logging::debug(TARGET, "[CV-HOST-FS] inbound names (DEBUG only)", {{"offered", offer.name}, {"landed", landed}});
  // Keeps a handle of its own beside the one inside the receiver's sink; both lead to the same
  // receive object.
  recv_ = std::unique_ptr<RecvState>(new RecvState{std::move(receiver), std::move(handle), offer.size, offer.xfer_id});
  return {{mt::BLOB_ACCEPT, blob::encode_accept(accept)}};
}

// Moves an offered transfer to streaming but sends no chunk itself; the first ones leave with the
// next tick's grant. An accept that does not fit the state aborts the transfer.
Outbound FileService::on_accept(const blob::BlobAccept& accept, be::Instant t) {
  if (!send_ || accept.xfer_id != send_->xfer_id) return {};
  auto& s = *send_;
  if (accept.session_id != session_id_) return fail_send(be::BlobError::unknown_transfer().to_string());
  if (s.state != 0) return fail_send(be::BlobError::wrong_state("accept outside the offered state").to_string());
  if (!accept.accepted) return fail_send(be::BlobError::declined(accept.reason).to_string());
  // An index equal to the total is allowed and means that the receiver needs nothing more.
  if (accept.start_index > s.ledger.total()) {
    return fail_send(be::BlobError::chunk_out_of_range(accept.start_index, s.ledger.total()).to_string());
  }
  // A window of 0 becomes 1, as otherwise no chunk could ever leave, and one of 64 becomes 16.
  s.window = std::clamp<std::uint16_t>(accept.window, 1, MAX_SEND_WINDOW);
  s.from_start = accept.start_index == 0;
  s.ledger.start_at(accept.start_index, t);
  // With nothing left to send, streaming is skipped and the send waits for the viewer's done
  // frame.
  s.state = accept.start_index == s.ledger.total() ? 2 : 1;
  return {};
}

Outbound FileService::on_ack(const blob::BlobAck& ack, be::Instant t) {
  if (!send_ || ack.xfer_id != send_->xfer_id) return {};
  auto& s = *send_;
  // The pacer hears of the acknowledgement before any chunk goes out below, so the send window
  // already takes it into account.
  s.pacer.note_ack(ack.next_needed, t);
  if (s.state >= 3) return fail_send(be::BlobError::wrong_state("ack after the transfer ended").to_string());
  if (ack.next_needed > s.ledger.total()) {
    return fail_send(be::BlobError::chunk_out_of_range(ack.next_needed, s.ledger.total()).to_string());
  }
  (void)s.ledger.on_ack(ack.next_needed, ack.missing, t);  // missing indexes past the end are passed over
  if (s.state == 1 && s.ledger.all_acked()) {
    // Chunks still queued for re-sending are pointless once the receiver has them all, and state 2
    // stops emit_chunks.
    s.ledger.clear_resends();
    s.state = 2;
  }
  Outbound out;
  // The queue may hold this transfer's own chunks still in flight, and less
  // than one chunk of anything else.
  const std::uint64_t own = std::uint64_t{s.chunk_bytes} * s.ledger.in_flight();
  // With 64 KiB chunks and three in flight, own is 192 KiB and the burst needs a backlog under 256
  // KiB. Other classes, or a fuller queue, get a grant of zero here and wait for the tick.
  const bool burst = class_ == static_cast<std::uint8_t>(TransportClass::Lan) && backlog_ < own + s.chunk_bytes;
  emit_chunks(burst ? LAN_ACK_BURST : 0, t, out);
  return out;
}

Outbound FileService::on_chunk(const blob::BlobChunk& chunk, be::Instant t) {
  if (!recv_ || chunk.xfer_id != recv_->xfer_id) return {};
  auto acked = recv_->receiver.on_chunk(chunk, t);
  if (!acked) return fail_recv(acked.error().to_string());
  // The chunk was taken but no acknowledgement is due yet.
  if (!*acked) return {};
  return {{mt::BLOB_ACK, blob::encode_ack(**acked)}};
}

// Sends up to grant chunks, stopping early when the window is full, nothing is left to send, or a
// read fails. Output is appended, so an abort can follow chunks sent in the same call.
void FileService::emit_chunks(std::uint32_t grant, be::Instant t, Outbound& out) {
  std::uint32_t sent = 0;
  while (send_ && send_->state == 1 && sent < grant) {
    auto& s = *send_;
    // Worked out again for every chunk, because the pacer is told of each one sent and its state
    // may change.
    const std::size_t window = fp::send_window(s.pacer, PACER_WINDOW_CAP, s.window, s.ledger.acked_base());
    if (s.ledger.in_flight() >= window) break;
    const auto index = s.ledger.take_next();
    if (!index) break;
    // The last chunk may be shorter: 2,500 bytes in chunks of 1,000 leave 500 for index 2.
    const auto len = static_cast<std::size_t>(be::expected_chunk_len(s.size, s.chunk_bytes, *index));
    // The index is widened first, since the offset can pass 32 bits: index 70,000 with 64 KiB
    // chunks is 4,587,520,000.
    auto bytes = s.sender.source().read_chunk(std::uint64_t{*index} * s.chunk_bytes, len);
    if (!bytes) {
      auto failed = fail_send(bytes.error().to_string());
      out.insert(out.end(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
      // fail_send has destroyed the send state, so s no longer refers to anything and the loop
      // must not go on.
      return;
    }
    s.ledger.sent(*index, t);
    // Advances only when the next index in sequence goes out for the first time; a re-sent chunk
    // leaves it unchanged. For a resumed transfer it stays at 0.
    if (*index == s.sent_upto) ++s.sent_upto;
    s.pacer.note_sent(*index, t);
    auto body = blob::encode_chunk(blob::BlobChunk{session_id_, s.xfer_id, *index, std::move(*bytes)});
    if (body) out.emplace_back(mt::BLOB_CHUNK, std::move(*body));
    ++sent;
  }
}

// Ends the outgoing transfer and returns the abort for the peer. References to the send state held
// by a caller are dead after this.
Outbound FileService::fail_send(std::string_view reason) {
  if (!send_) return {};
  send_->state = 4;
  const std::string why = log_reason(reason);
  logging::info(TARGET, "[CV-HOST-FS] transfer end",
                {{"direction", "out"}, {"root_kind", static_cast<int>(send_->root_kind)}, {"bytes", send_->size},
                 {"outcome", "failed"}, {"abort_by", "Sender"}, {"abort_reason", why}});
  Outbound out{{mt::BLOB_ABORT,
                blob::encode_abort(blob::BlobAbort{session_id_, send_->xfer_id, blob::AbortBy::Sender,
                                                   std::string(reason)})}};
  send_.reset();
  return out;
}

Outbound FileService::fail_recv(std::string_view reason) {
  if (!recv_) return {};
  // The receiver builds the abort frame, so it has to be asked before the state is reset.
  auto abort = recv_->receiver.abort(reason);
  logging::info(TARGET, "[CV-HOST-FS] transfer end",
                {{"direction", "in"}, {"bytes", recv_->size}, {"outcome", "failed"}, {"abort_by", "Receiver"},
                 {"abort_reason", log_reason(reason)}});
  recv_.reset();
  return {{mt::BLOB_ABORT, blob::encode_abort(abort)}};
}

// ---------------------------------------------------------------- tick

Outbound FileService::poll_pending(be::Instant t) {
  if (!pending_) return {};
  auto hashed = pending_->digest.take();
  if (!hashed) return {};
  // Moved out first, so the pull no longer counts as pending whether the offer succeeds or fails.
  std::unique_ptr<PendingPull> p = std::move(pending_);
  return offer_hashed(std::move(*hashed), std::move(p->root_id), std::move(p->rel_path), std::move(p->name),
                      p->req_id, p->xfer_id, p->size, p->root_kind, t);
}

// Finishes a transfer whose chunks have all arrived. Taking the state out of recv_ frees the slot
// for the next offer on every path, and the digest is verified before commit so that a damaged
// file is not committed.
Outbound FileService::complete_recv() {
  std::unique_ptr<RecvState> r = std::move(recv_);
  auto verified = r->receiver.finish();
  if (!verified) {
    logging::info(TARGET, "[CV-HOST-FS] transfer end",
                  {{"direction", "in"}, {"bytes", r->size}, {"outcome", "failed"},
                   {"error", verified.error().to_string()}});
    return {{mt::BLOB_DONE, blob::encode_done(r->receiver.done(false, "digest"))}};
  }
  auto landed = r->handle.commit();
  logging::info(TARGET, "[CV-HOST-FS] transfer end",
                {{"direction", "in"}, {"bytes", r->size}, {"outcome", landed ? "ok" : "failed"}});
  // The bytes were right but the provider could not put the file in place, so the peer gets a
  // failed done with empty text instead of the word digest.
  if (!landed) return {{mt::BLOB_DONE, blob::encode_done(r->receiver.done(false, ""))}};
  logging::debug(TARGET, "[CV-HOST-FS] received file (name at DEBUG only)", {{"landed", *landed}});
  // A folder listing kept from before may lack the file that just landed.
  listing_.reset();
  return {{mt::BLOB_DONE, blob::encode_done(r->receiver.done(true, *landed))}};
}

// Order matters: finished calls and hashes first, then timeouts, then chunks, and completion of a
// receive last. A timeout returns early and leaves the rest for the next tick.
Outbound FileService::tick(be::Instant t) {
  Outbound out = pump_calls();
  {
    auto pulled = poll_pending(t);
    out.insert(out.end(), std::make_move_iterator(pulled.begin()), std::make_move_iterator(pulled.end()));
  }
  // Covers the waits before the accept and after the last acknowledgement too, so a viewer that
  // stops answering there also runs into the timeout.
  if (send_ && send_->state <= 2) {
    auto& s = *send_;
    if (s.ledger.stalled(t)) {
      auto failed = fail_send("timed out");
      out.insert(out.end(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
      return out;
    }
    // Overdue chunks are queued again before the grant is spent, so this same tick can re-send
    // them.
    s.ledger.requeue_overdue(t);
  }
  if (recv_ && recv_->receiver.stalled(t)) {
    auto failed = fail_recv("timed out");
    out.insert(out.end(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
    return out;
  }
  std::uint32_t grant = 0;
  if (send_) {
    auto& s = *send_;
    // The pacer gets the current video rate before it is asked for a grant, so that this tick's
    // grant can take it into account.
    s.pacer.note_video(video_published_);
    grant = s.pacer.grant(t, backlog_);
    if (auto line = s.pacer_log.poll(t, true, static_cast<TransportClass>(class_), s.pacer, PACER_WINDOW_CAP,
                                     static_cast<std::uint32_t>(s.ledger.in_flight()))) {
      logging::info(TARGET, *line, {{"backlog_bytes", backlog_}});
    }
  }
  emit_chunks(grant, t, out);
  // emit_chunks may have ended the send with an abort; completing a receive then waits for the
  // next tick, so the abort stays the last frame of this one.
  const bool ended_with_abort = !out.empty() && out.back().first == mt::BLOB_ABORT;
  if (recv_ && !ended_with_abort && recv_->receiver.next_needed() >= recv_->receiver.total()) {
    auto done = complete_recv();
    out.insert(out.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
  }
  return out;
}

void FileService::set_class(std::uint8_t transport_class) {
  if (transport_class == class_) return;
  const std::uint8_t prev = class_;
  class_ = transport_class;
  if (send_) {
    // A new pacer starts from the new class's initial rate and forgets what the old one had
    // learned, while the chunk size stays as offered.
    send_->pacer = pacer_for_class(class_, send_->chunk_bytes, now());
    send_->pacer.note_video(video_published_);
  }
  logging::info(TARGET, "[CV-HOST-FS] transport class adopted",
                {{"prev", prev}, {"class", transport_class}, {"in_flight_send", send_ != nullptr}});
}

// Turns a running byte count of sent video into a rate for the pacers, measured over about a
// second and held at its recent peak.
void FileService::note_video_sent(std::uint64_t cumulative, be::Instant t) {
  // A count lower than the last sample means that the counter began again, and a difference across
  // that point would be meaningless.
  if (!video_window_.empty() && cumulative < video_window_.back().second) {
    video_window_.clear();
    video_held_.reset();
  }
  // Samples are kept at least 50 ms apart, which bounds the window however often this is called.
  if (video_window_.empty() || since(t, video_window_.back().first) >= 50) video_window_.emplace_back(t, cumulative);
  while (video_window_.size() >= 2 && since(t, video_window_[1].first) >= 1'000) video_window_.pop_front();
  const std::uint64_t span = since(t, video_window_.front().first);
  // Less than 250 ms of history is too short for a steady rate.
  if (span >= 250) {
    // Bytes over milliseconds become bits per second: 500,000 bytes in 1,000 ms give 4,000,000.
    const double rate = static_cast<double>(cumulative - video_window_.front().second) * 8.0 * 1000.0 /
                        static_cast<double>(span);
    // A higher or equal rate replaces the held one at once, a lower one only after two seconds.
    // With 8 Mbit/s held, a reading of 3 Mbit/s one second later is passed over, and one at two
    // seconds is taken.
    if (!video_held_ || rate >= video_held_->first || since(t, video_held_->second) >= 2'000) {
      video_held_ = std::pair{rate, t};
    }
  }
  // A counter restart clears the held rate but not this one, so pacers keep the last known rate
  // until a new one is measured.
  if (video_held_) video_published_ = video_held_->first;
}

}  // namespace corvane_host_runtime::blob_files
