/*
 * Carries file browsing and file transfer between the viewer's interface and the remote host. The
 * interface fills a process-wide request queue; drain_requests() turns it into outgoing messages,
 * while tick(), on_fs_frame() and on_blob_frame() feed time and host replies to fs_client_ and
 * transfers_. What those two report is flattened into FsUiEvent values on a second queue, which
 * take_events() empties. ViewerFsState also ties a pull together: the destination is remembered at
 * the request, opened at the offer and committed in publish(). Global flags and both queues
 * outlive a session, so begin_session() and end_session() have to reset them.
 */
#include "corvane_desktop/viewer_files.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_core/thread_name.h"
#include "corvane_platform_linux/files.h"
#include "corvane_proto/message_type.h"

namespace corvane_desktop::viewer_files {

namespace logging = corvane_core::logging;
namespace blob = corvane_proto::blob;
namespace be = corvane_proto::blob_engine;
namespace fs = corvane_proto::fs;
namespace mt = corvane_proto::msg_type;
namespace pf = corvane_proto::platform;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- vocabulary

std::string_view error_token(std::uint8_t code) noexcept {
  // An unlisted code reads the same as code 5, so a host that sends a newer code still yields a
  // usable token.
  switch (code) {
    case 1: return "not_found";
    case 2: return "permission_denied";
    case 3: return "not_a_directory";
    case 4: return "outside_root";
    case 5: return "io_error";
    case 6: return "too_large";
    case 7: return "host_locked";
    case 8: return "disabled_by_setting";
    case 9: return "view_only_session";
    case 10: return "unsupported";
    case 11: return "busy";
    default: return "io_error";
  }
}

std::string_view removal_token(std::uint8_t outcome) noexcept {
  // Only outcome 1 means the item is gone; ui_event_from_fs() sets the removed flag from that same
  // value, so the two must stay in step.
  switch (outcome) {
    case 1: return "removed";
    case 2: return "not_served";
    case 3: return "not_empty";
    case 4: return "remove_setting_off";
    case 5: return "trash_unavailable";
    default: return "unknown";
  }
}

std::string_view request_error_text(fc::FsRequestError error) noexcept {
  // There is no default case, which lets the compiler warn when an enumerator is added. The return
  // after the switch covers a value outside the enumeration.
  switch (error) {
    case fc::FsRequestError::Unsupported: return "ERR_FS_UNSUPPORTED";
    case fc::FsRequestError::NoFileCap: return "ERR_FS_NO_FILE_CAP";
    case fc::FsRequestError::NoWriteCap: return "ERR_FS_NO_WRITE_CAP";
    case fc::FsRequestError::NoDeleteCap: return "ERR_FS_NO_DELETE_CAP";
    case fc::FsRequestError::Busy: return "ERR_FS_BUSY";
    case fc::FsRequestError::BadPath: return "ERR_FS_BAD_PATH";
  }
  return "ERR_FS_UNSUPPORTED";
}

std::string_view send_refusal_text(ft::SendRefusal refusal) noexcept {
  switch (refusal) {
    case ft::SendRefusal::Busy: return "ERR_FS_BUSY";
    case ft::SendRefusal::NoFileCap: return "ERR_FS_NO_FILE_CAP";
    case ft::SendRefusal::BadShape: return "ERR_FS_BAD_SHAPE";
    case ft::SendRefusal::Encode: return "ERR_FS_ENCODE";
    // Spelled like the wire token for code 6, not like its ERR_FS_ neighbours, so a size refusal
    // reads the same here as in push().
    case ft::SendRefusal::TooLarge: return "too_large";
  }
  return "ERR_FS_ENCODE";
}

WireRoot WireRoot::from(const fs::FsRoot& root) {
  return WireRoot{root.id, root.display, static_cast<std::uint8_t>(root.kind), root.writable};
}

ordered_json WireRoot::to_json() const {
  // An ordered object keeps the keys in insertion order, so the output has a stable layout.
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["display"] = display;
  j["kind"] = kind;
  j["writable"] = writable;
  return j;
}

WireEntry WireEntry::from(const fs::FsEntry& entry) {
  // The kind is passed on as its raw number, with no check that the value is a known one.
  return WireEntry{entry.name, static_cast<std::uint8_t>(entry.kind), entry.size, entry.mtime_ms, entry.flags};
}

ordered_json WireEntry::to_json() const {
  ordered_json j = ordered_json::object();
  j["name"] = name;
  j["kind"] = kind;
  j["size"] = size;
  j["mtime_ms"] = mtime_ms;
  j["flags"] = flags;
  return j;
}

std::string_view FsUiEvent::kind() const noexcept {
  // The table is indexed by the position of the held alternative in the variant, so its order must
  // match the variant's declaration. Adding or moving an alternative without the same change here
  // mislabels events or reads past the end.
  static constexpr std::string_view names[] = {"roots",   "listing", "error",    "timed_out", "created",
                                               "deleted", "started", "progress", "completed", "failed"};
  return names[value.index()];
}

ordered_json FsUiEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["kind"] = std::string(kind());
  // Each branch writes the fields of one alternative next to the shared "kind" key. The last
  // branch has no type test and takes Failed, so a new alternative needs its own branch above it.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Roots>) {
          j["req_id"] = e.req_id;
          j["roots"] = ordered_json::array();
          for (const auto& r : e.roots) j["roots"].push_back(r.to_json());
        } else if constexpr (std::is_same_v<E, Listing>) {
          j["req_id"] = e.req_id;
          j["root_id"] = e.root_id;
          j["rel_path"] = e.rel_path;
          j["entries"] = ordered_json::array();
          for (const auto& x : e.entries) j["entries"].push_back(x.to_json());
          j["next_cursor"] = e.next_cursor;
          j["truncated"] = e.truncated;
        } else if constexpr (std::is_same_v<E, Error>) {
          j["req_id"] = e.req_id;
          j["code"] = e.code;
          j["token"] = e.token;
        } else if constexpr (std::is_same_v<E, TimedOut>) {
          j["req_id"] = e.req_id;
        } else if constexpr (std::is_same_v<E, Created>) {
          j["req_id"] = e.req_id;
          j["name"] = e.name;
        } else if constexpr (std::is_same_v<E, Deleted>) {
          j["req_id"] = e.req_id;
          j["root_id"] = e.root_id;
          j["rel_path"] = e.rel_path;
          j["removed"] = e.removed;
          j["token"] = e.token;
        } else if constexpr (std::is_same_v<E, Started>) {
          j["xfer_id"] = e.xfer_id;
          j["dir"] = e.dir;
          j["name"] = e.name;
          j["size"] = e.size;
        } else if constexpr (std::is_same_v<E, Progress>) {
          j["xfer_id"] = e.xfer_id;
          j["dir"] = e.dir;
          j["done_bytes"] = e.done_bytes;
          j["total_bytes"] = e.total_bytes;
        } else if constexpr (std::is_same_v<E, Completed>) {
          j["xfer_id"] = e.xfer_id;
          j["dir"] = e.dir;
          j["name"] = e.name;
          // The key is present even without a landed name, as an explicit null, so a reader need
          // not tell a missing key from an empty one.
          j["landed_name"] = e.landed_name ? ordered_json(*e.landed_name) : ordered_json(nullptr);
          j["bytes"] = e.bytes;
        } else {
          j["xfer_id"] = e.xfer_id;
          j["dir"] = e.dir;
          j["reason"] = e.reason;
        }
      },
      value);
  return j;
}

std::string FsUiEvent::dump() const {
  // Names are the peer's: invalid UTF-8 is replaced rather than thrown on.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FsUiEvent FsUiEvent::failed(std::uint32_t xfer_id, std::string_view dir, std::string_view reason) {
  return FsUiEvent{Failed{xfer_id, std::string(dir), std::string(reason)}};
}

FsUiEvent ui_event_from_fs(const fc::FsEvent& event) {
  // Translates a client event into the interface's form, adding text tokens beside or in place of
  // numeric codes. The transfer id that an Error or TimedOut may carry is not copied; close_pull()
  // reports it as a separate event.
  return std::visit(
      [](const auto& e) -> FsUiEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, fc::FsEvent::Roots>) {
          FsUiEvent::Roots out{e.req_id, {}};
          for (const auto& r : e.roots) out.roots.push_back(WireRoot::from(r));
          return FsUiEvent{std::move(out)};
        } else if constexpr (std::is_same_v<E, fc::FsEvent::Listing>) {
          FsUiEvent::Listing out{e.req_id, e.root_id, e.rel_path, {}, e.next_cursor, e.truncated};
          for (const auto& x : e.entries) out.entries.push_back(WireEntry::from(x));
          return FsUiEvent{std::move(out)};
        } else if constexpr (std::is_same_v<E, fc::FsEvent::Error>) {
          return FsUiEvent{FsUiEvent::Error{e.req_id, e.code, std::string(error_token(e.code))}};
        } else if constexpr (std::is_same_v<E, fc::FsEvent::Created>) {
          return FsUiEvent{FsUiEvent::Created{e.req_id, e.created_name}};
        } else if constexpr (std::is_same_v<E, fc::FsEvent::Deleted>) {
          return FsUiEvent{FsUiEvent::Deleted{e.req_id, e.root_id, e.rel_path, e.outcome == 1,
                                              std::string(removal_token(e.outcome))}};
        } else {
          return FsUiEvent{FsUiEvent::TimedOut{e.req_id}};
        }
      },
      event.value);
}

// ---------------------------------------------------------------- queues and flags

namespace requests {
BoundedQueue<FsRequest>& Q() {
  // A function-local static is built on first use, and the language makes that safe across
  // threads. The contents are guarded by the queue's own mutex.
  static BoundedQueue<FsRequest> q;
  return q;
}
}  // namespace requests

namespace events {
BoundedQueue<FsUiEvent>& Q() {
  static BoundedQueue<FsUiEvent> q;
  return q;
}
}  // namespace events

void queue_request(FsRequest request) {
  auto& q = requests::Q();
  std::lock_guard lock(q.mu);
  // A full queue gives up its oldest request to make room, and no event tells the interface about
  // the loss.
  if (q.q.size() >= QUEUE_CAP) q.q.pop_front();
  q.q.push_back(std::move(request));
}

void push_event(FsUiEvent event) {
  auto& q = events::Q();
  std::lock_guard lock(q.mu);
  // A newer progress report overwrites the queued one for the same transfer and direction, so a
  // fast transfer cannot push other events out. With [progress of 7 at 40, listing] queued, a
  // report of 7 at 90 gives [progress of 7 at 90, listing]: the old position is kept and the
  // length does not grow.
  if (const auto* p = std::get_if<FsUiEvent::Progress>(&event.value)) {
    for (auto it = q.q.rbegin(); it != q.q.rend(); ++it) {
      const auto* queued = std::get_if<FsUiEvent::Progress>(&it->value);
      if (queued && queued->xfer_id == p->xfer_id && queued->dir == p->dir) {
        *it = std::move(event);
        return;
      }
    }
  }
  // Reached by non-progress events and by the first progress report of a transfer. At the cap the
  // oldest event is lost, whatever its kind.
  if (q.q.size() >= QUEUE_CAP) q.q.pop_front();
  q.q.push_back(std::move(event));
}

std::vector<FsUiEvent> take_events() {
  auto& q = events::Q();
  // The swap keeps the lock short: moving the events into the vector happens after it is released.
  // Order is oldest first, and an empty queue gives an empty vector.
  std::deque<FsUiEvent> taken;
  {
    std::lock_guard lock(q.mu);
    taken.swap(q.q);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void clear_events() {
  auto& q = events::Q();
  // Declared before the lock so that it is destroyed after it: the old events are freed once the
  // mutex is released.
  std::deque<FsUiEvent> gone;
  std::lock_guard lock(q.mu);
  gone.swap(q.q);
}

namespace {
void drop_requests() {
  auto& q = requests::Q();
  // As in clear_events(), the order of these two declarations moves the freeing of the old
  // requests outside the lock.
  std::deque<FsRequest> gone;
  std::lock_guard lock(q.mu);
  gone.swap(q.q);
}
}  // namespace

void session_ended() {
  // Resets the process-wide state and discards requests that were never sent. The event queue is
  // left alone here; end_session() clears it separately.
  SESSION_GENERATION.fetch_add(1);
  PEER_CAPS.store(0);
  TRANSFER_ACTIVE.store(false);
  SESSION_LIVE.store(false);
  drop_requests();
  (void)PANEL_REQUESTED.exchange(false);
}

// ---------------------------------------------------------------- local files

std::unique_ptr<traits::FileProvider> local_provider() {
  auto files = std::make_unique<corvane_platform_linux::files::LinuxFiles>();
  auto roots = files->roots();
  // A failed root lookup and an empty root list are treated alike. The null result is what
  // local_available() and the ViewerFsState constructor test for, and it makes push() and the
  // receiving side answer Unsupported.
  if (!roots || roots->empty()) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] no local roots — the local pane is unavailable");
    return nullptr;
  }
  return files;
}

namespace provider {
ProviderCell& P() {
  // The cell is created once, on the first call, and never deleted, so code still running at
  // process exit cannot meet a destroyed mutex. The root lookup therefore also happens just once:
  // roots that appear later do not make a missing provider available.
  static ProviderCell* cell = [] {
    auto* c = new ProviderCell;  // lives as long as the process
    c->provider = local_provider();
    return c;
  }();
  return *cell;
}
}  // namespace provider

bool local_available() {
  auto& cell = provider::P();
  std::lock_guard lock(cell.mu);
  return cell.provider != nullptr;
}

corvane_platform_linux::fs_provider::RootTable local_root_table() {
  // Builds a fresh LinuxFiles for the call, so it neither takes the cell's lock nor depends on the
  // shared provider.
  return corvane_platform_linux::files::LinuxFiles().table();
}

// ---------------------------------------------------------------- the budget override

ft::RelayBudget parse_relay_file_budget_override(std::optional<std::string_view> value) {
  // Reads a rate in megabits per second and returns bits per second. " +2.5 " is trimmed, loses
  // its plus sign and gives 2,500,000. "UNLIMITED" matches in any letter case. An absent value and
  // text that does not parse both mean no override.
  if (!value) return ft::RelayBudget::none();
  std::string_view text = corvane_core::text::trim_unicode_whitespace(*value);
  if (corvane_core::text::eq_ignore_ascii_case(text, "unlimited")) return ft::RelayBudget::unlimited();
  // from_chars rejects a leading plus, so one is removed by hand. A second one is still refused:
  // "++5" becomes "+5", which fails to parse.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double mbit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mbit);
  // The whole text must be consumed, so "8x" is refused and not read as 8.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return ft::RelayBudget::none();
  // from_chars accepts "inf" and "nan", and a negative number parses too, so the range has to be
  // checked separately.
  if (!std::isfinite(mbit) || mbit <= 0) return ft::RelayBudget::none();
  return ft::RelayBudget::fixed(mbit * 1'000'000.0);
}

ft::RelayBudget read_relay_file_budget_override(std::optional<std::string_view> value) {
  const ft::RelayBudget budget = parse_relay_file_budget_override(value);
  // An active override is logged as a warning so that a run with a changed budget can be
  // recognised from its log.
  if (budget.kind != ft::RelayBudget::Kind::None) {
    logging::warn(LOG_TARGET,
                  fmt::format("[CV-VIEW-FS] TEST SEAM ACTIVE: {} overrides the relay file budget", BUDGET_VARIABLE),
                  {{"budget_bps", budget.kind == ft::RelayBudget::Kind::Fixed ? fmt::format("{:.0f}", budget.bps)
                                                                              : std::string("none")}});
  }
  return budget;
}

ft::RelayBudget test_relay_file_budget_override() {
  // Evaluated on the first call and kept for the life of the process; changing the variable
  // afterwards has no effect on later sessions.
  static const ft::RelayBudget OV = read_relay_file_budget_override(corvane_core::env::text(BUDGET_VARIABLE));
  return OV;
}

// ---------------------------------------------------------------- adapters

be::BlobResult<Bytes> ProviderSource::read_chunk(std::uint64_t offset, std::size_t len) {
  auto bytes = file_->read_at(offset, len);
  if (!bytes) return std::unexpected(be::BlobError::source_read("local read failed"));
  // A short read is an error, not a smaller chunk. Size and digest were fixed before the offer, so
  // a file that has shrunk since then can no longer match them.
  if (bytes->size() != len) return std::unexpected(be::BlobError::source_read("short read"));
  return std::move(*bytes);
}

be::BlobResult<void> ProviderSink::write_all(corvane_proto::ByteView bytes) {
  // The mutex is shared with discard() and with the commit in publish(), so a write cannot overlap
  // either of them. An empty cell means the file was discarded, and later writes fail.
  std::lock_guard lock(cell_->mu);
  if (!cell_->receive) return std::unexpected(be::BlobError::sink_write("sink already discarded"));
  if (!cell_->receive->write_all(bytes)) return std::unexpected(be::BlobError::sink_write("local write failed"));
  return {};
}

void ProviderSink::discard() {
  // Declared before the lock, so the receive object is destroyed after the mutex is released.
  // Moving it out of the cell makes a second discard() do nothing.
  std::unique_ptr<traits::FileReceive> receive;
  std::lock_guard lock(cell_->mu);
  receive = std::move(cell_->receive);
  if (receive) receive->discard();
}

be::BlobResult<void> BehindSink::write_all(corvane_proto::ByteView bytes) {
  // A write-behind may report a failure later than the chunk that caused it;
  // BehindHasher::finalize() is where a failure still outstanding at the end shows up.
  if (!behind_->write(bytes)) return std::unexpected(be::BlobError::sink_write("local write failed"));
  return {};
}

void BehindSink::discard() {
  // The write-behind is dropped before the file beneath it is discarded. A write that still got
  // through afterwards would find the cell empty and fail.
  behind_->drop();
  inner_->discard();
}

corvane_proto::blob::Sha256 BehindHasher::finalize() {
  auto outcome = behind_->finalize();
  if (!outcome.ok) {
    // The return type has no room for an error, so a failed write is expressed through the digest:
    // every bit is flipped, for example 0x5A to 0xA5. A digest that would have matched the
    // expected one then cannot.
    for (auto& b : outcome.digest) b = static_cast<std::uint8_t>(~b);
  }
  return outcome.digest;
}

// ---------------------------------------------------------------- ViewerFsState

namespace {

// Milliseconds of a push's failure before it got a transfer id.
FsUiEvent send_failed(std::string_view reason) { return FsUiEvent::failed(0, DIR_SEND, reason); }

}  // namespace

ViewerFsState::ViewerFsState(std::string session_id, std::uint8_t host_caps, std::uint8_t transport_class,
                             ft::RelayBudget budget, ProviderCell& files, Hasher hasher)
    : transfers_(session_id, [&] {
        // The provider is looked at under its lock, and only whether it exists is passed on to
        // transfers_. Without an injected hasher the state makes its own worker and lets received
        // data be written on a named thread; an injected one turns that off. Member order matters:
        // write_on_thread_ tests the parameter that hasher_ then moves from.
        std::lock_guard lock(files.mu);
        return files.provider != nullptr;
      }(), SESSION_CEILING),
      write_on_thread_(!hasher),
      hasher_(hasher ? std::move(hasher)
                     : Hasher(std::make_unique<corvane_core::worker::LazyCancellableWorker>(
                           std::string(HASH_THREAD_NAME)))),
      fs_client_(session_id, host_caps),
      files_(&files) {
  transfers_.set_transport_class(transport_class);
  transfers_.set_relay_budget(budget);
}

ViewerFsState ViewerFsState::begin_session(std::string session_id, std::uint8_t host_caps,
                                           std::uint8_t transport_class, ProviderCell& files) {
  // The state is built before the globals change, so an exception thrown during construction
  // leaves the globals as they were.
  ViewerFsState state(std::move(session_id), host_caps, transport_class, test_relay_file_budget_override(), files);
  SESSION_GENERATION.fetch_add(1);
  PEER_CAPS.store(host_caps);
  TRANSFER_ACTIVE.store(false);
  // What was asked before this session belongs to no session: it never
  // goes to this host.
  drop_requests();
  // Set after the request queue is emptied, so a request queued by someone who saw the live flag
  // is not swept away with the old ones.
  SESSION_LIVE.store(true);
  clear_events();
  return state;
}

void ViewerFsState::end_session() {
  // The session's own objects go first, then the flags and requests. Events are cleared last, so
  // none queued up to that point is left for the next session.
  shutdown();
  session_ended();
  clear_events();
}

bool ViewerFsState::transfer_running() const noexcept {
  // A push that is still being hashed counts as running although transfers_ does not know about it
  // yet.
  return transfers_.has_outbound() || transfers_.has_inbound() || pending_send_.has_value();
}

bool ViewerFsState::routes_blob(const corvane_viewer_core::blob_frame::BlobFrame& frame) const {
  // An offer opens a transfer, so its id cannot be matched against a running one and its kind
  // decides. Other frames carry no kind and are matched by id, in either direction.
  if (const auto* offer = std::get_if<blob::BlobOffer>(&frame)) return offer->kind == blob::BlobKind::File;
  const std::uint32_t id = std::visit([](const auto& m) { return m.xfer_id; }, frame);
  return transfers_.running_push() == id || transfers_.running_pull() == id;
}

void ViewerFsState::close_pull(const fc::FsEvent& event) {
  // Ends a pull whose request failed before it became a transfer. The interface gets the request's
  // own event first and then this one, keyed by transfer id. An event without a pull id leaves
  // xfer empty and changes nothing.
  std::optional<std::uint32_t> xfer;
  std::string_view reason;
  if (const auto* e = std::get_if<fc::FsEvent::Error>(&event.value)) {
    xfer = e->pull_xfer_id;
    reason = error_token(e->code);
  } else if (const auto* t = std::get_if<fc::FsEvent::TimedOut>(&event.value)) {
    xfer = t->pull_xfer_id;
    reason = "timed out";
  }
  if (!xfer) return;
  pull_destinations_.erase(*xfer);
  push_event(FsUiEvent::failed(*xfer, DIR_RECEIVE, reason));
}

Messages ViewerFsState::drain_requests(Instant now) {
  std::deque<FsRequest> taken;
  {
    auto& q = requests::Q();
    std::lock_guard lock(q.mu);
    // The queue is emptied in one step and the lock released, so opening or hashing a file below
    // does not block callers of queue_request().
    taken.swap(q.q);
  }
  Messages out;
  // Shared ending for requests to the client: an accepted one becomes an outgoing message, and a
  // refused one becomes a failure event with id 0, since no transfer exists.
  auto sent = [&](const fc::RequestResult& r) {
    if (r) {
      out.emplace_back(r->msg_type, r->body);
    } else {
      push_event(FsUiEvent::failed(0, DIR_BROWSE, request_error_text(r.error())));
    }
  };
  for (auto& request : taken) {
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, FsRequest::Roots>) {
            sent(fs_client_.request_roots(now));
          } else if constexpr (std::is_same_v<R, FsRequest::List>) {
            sent(fs_client_.request_list(std::move(r.root_id), std::move(r.rel_path), std::move(r.page), now));
          } else if constexpr (std::is_same_v<R, FsRequest::Create>) {
            if (r.kind != 1 && r.kind != 2) {
              push_event(send_failed("ERR_FS_BAD_PATH"));
            } else {
              sent(fs_client_.request_create(std::move(r.root_id), std::move(r.rel_path), r.kind, now));
            }
          } else if constexpr (std::is_same_v<R, FsRequest::Delete>) {
            sent(fs_client_.request_delete(std::move(r.root_id), std::move(r.rel_path), now));
          } else if constexpr (std::is_same_v<R, FsRequest::Pull>) {
            // Checked before an id is minted. The return leaves only the visitor, so the remaining
            // requests are still handled.
            if (transfers_.has_inbound()) {
              push_event(FsUiEvent::failed(0, DIR_RECEIVE, "ERR_FS_BUSY"));
              return;
            }
            const std::uint32_t id = transfers_.mint_xfer_id();
            auto result = fs_client_.request_pull(std::move(r.remote_root), std::move(r.remote_path), id, now);
            // The destination is stored only for a pull that was accepted, because on_blob_frame()
            // looks it up when the offer with this id arrives. Completion, failure, timeout and
            // clean-up each remove it.
            if (result) pull_destinations_[id] = {std::move(r.local_root), std::move(r.local_path)};
            sent(result);
          } else if constexpr (std::is_same_v<R, FsRequest::Push>) {
            push(r, now, out);
          } else {  // Cancel
            if (pending_send_) {
              // A push in its hashing phase has no id and is unknown to transfers_, so it is ended
              // here with its own event. Running transfers are cancelled through transfers_
              // afterwards.
              pending_send_.reset();  // raises the cancel flag
              push_event(send_failed("cancelled"));
            }
            auto [frames, evs] = transfers_.cancel();
            pull_sink_.reset();
            (void)publish(evs);
            out.insert(out.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
          }
        },
        request.value);
  }
  return out;
}

void ViewerFsState::push(const FsRequest::Push& r, Instant now, Messages& out) {
  // One push at a time, and one that is still hashing occupies the slot too.
  if (transfers_.has_outbound() || pending_send_) {
    push_event(send_failed("ERR_FS_BUSY"));
    return;
  }
  // The offered name is the part after the last slash: "docs/a.txt" gives "a.txt", and a path
  // without a slash is used whole. "docs/" leaves nothing and is refused.
  const auto slash = r.local_path.rfind('/');
  std::string name = slash == std::string::npos ? r.local_path : r.local_path.substr(slash + 1);
  if (name.empty()) {
    push_event(send_failed("ERR_FS_BAD_PATH"));
    return;
  }
  // Starts out as Unsupported, which is therefore the answer when there is no provider. The lock
  // covers just the opening; reading and hashing go through the returned file object.
  std::expected<std::unique_ptr<traits::FileSend>, FsErrorCode> opened = std::unexpected(FsErrorCode::Unsupported);
  {
    std::lock_guard lock(files_->mu);
    if (files_->provider) opened = files_->provider->open_for_send(r.local_root, r.local_path);
  }
  if (!opened) {
    push_event(send_failed(error_token(opened.error())));
    return;
  }
  std::unique_ptr<traits::FileSend> file = std::move(*opened);
  const std::uint64_t size = file->size();
  // Up to and including FOUR_GIB every host is served. A larger file needs both a size within
  // MAX_FILE_BYTES and the HOST_OVER_4GIB capability. Testing this before hashing avoids reading a
  // huge file only to refuse it.
  if (size > ft::FOUR_GIB && !(size <= ft::MAX_FILE_BYTES && (fs_client_.caps() & ft::HOST_OVER_4GIB) != 0)) {
    push_event(send_failed("too_large"));
    return;
  }
  auto digest = pf::FileDigest::start(*hasher_, std::move(file), size, HASH_PIECE, INLINE_HASH_MAX);
  if (!digest) {
    push_event(send_failed("io_error"));
    return;
  }
  // Not posted means the digest was computed inside start(), so its result is ready and the offer
  // leaves with this call. Otherwise the push is parked in pending_send_ and tick() picks it up.
  if (!digest->posted()) {
    auto hashed = digest->take().value();
    if (!hashed) {
      push_event(send_failed(error_token(hashed.error())));
      return;
    }
    logging::info(LOG_TARGET, "[CV-VIEW-FS] local file opened for send", {{"root_id", r.local_root}, {"bytes", size}});
    auto offer = offer_send(std::move(name), std::move(hashed->file), size, hashed->digest, r.remote_root,
                            r.remote_path, now);
    out.insert(out.end(), std::make_move_iterator(offer.begin()), std::make_move_iterator(offer.end()));
    return;
  }
  logging::info(LOG_TARGET, "[CV-VIEW-FS] hashing a large push off the consumer",
                {{"root_id", r.local_root}, {"bytes", size}});
  pending_send_.emplace(PendingSend{std::move(*digest), std::move(name), r.remote_root, r.remote_path, size});
}

Messages ViewerFsState::offer_send(std::string name, std::unique_ptr<traits::FileSend> file, std::uint64_t size,
                                   const blob::Sha256& digest, std::string remote_root, std::string remote_path,
                                   Instant now) {
  // Both paths of a push end here, the inline one from push() and the delayed one from tick().
  // Capabilities are read now and not carried over, since they may have changed while a large file
  // was hashed.
  auto started = transfers_.begin_send(fs_client_.caps(), std::move(name), std::string(MIME),
                                       ft::SourceBox(std::make_unique<ProviderSource>(std::move(file))), size, digest,
                                       std::move(remote_root), std::move(remote_path), now);
  if (!started) {
    push_event(send_failed(send_refusal_text(started.error())));
    return {};
  }
  (void)publish({started->started});
  return {std::move(started->offer)};
}

Messages ViewerFsState::tick(Instant now) {
  // Expired requests are reported first, and a timed-out pull also loses its stored destination
  // through close_pull().
  for (const auto& event : fs_client_.on_tick(now)) {
    push_event(ui_event_from_fs(event));
    close_pull(event);
  }
  Messages out;
  if (pending_send_) {
    // An empty result means hashing is still going on, and the next tick asks again. The slot is
    // freed before the outcome is handled, so success and failure both leave room for another
    // push.
    if (auto hashed = pending_send_->digest.take()) {
      PendingSend pending = std::move(*pending_send_);
      pending_send_.reset();
      if (!*hashed) {
        push_event(send_failed(error_token(hashed->error())));
      } else {
        out = offer_send(std::move(pending.name), std::move((*hashed)->file), pending.size, (*hashed)->digest,
                         std::move(pending.remote_root), std::move(pending.remote_path), now);
      }
    }
  }
  auto [frames, evs] = transfers_.tick(now);
  (void)publish(evs);
  out.insert(out.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
  return out;
}

Messages ViewerFsState::on_fs_frame(const corvane_viewer_core::fs_frame::FsFrame& frame) {
  if (const auto* e = std::get_if<fs::FsError>(&frame.message)) {
    // A host error may answer a push offer instead of a browse request, so transfers_ is asked
    // first. If it recognises the id, the error stops here; otherwise the client handles it like
    // any other reply.
    auto refused = transfers_.on_send_refused(e->req_id, error_token(e->code));
    if (!refused.empty()) {
      (void)publish(refused);
      return {};
    }
  }
  if (auto event = fs_client_.on_frame(frame)) {
    push_event(ui_event_from_fs(*event));
    close_pull(*event);
  }
  return {};
}

Messages ViewerFsState::on_blob_frame(const corvane_viewer_core::blob_frame::BlobFrame& frame, Instant now) {
  bool solicited = false;
  std::optional<std::pair<std::string, std::string>> destination;
  const auto* offer = std::get_if<blob::BlobOffer>(&frame);
  if (offer) {
    // An offer is solicited when its id belongs to a pull requested here. The client's request is
    // then resolved, and transfers_ takes over from this point.
    if (fs_client_.owns_pull(offer->xfer_id)) {
      (void)fs_client_.resolve_pull(offer->xfer_id);
      solicited = true;
    }
    // Copied, not removed: the entry stays until the transfer completes, fails or is refused.
    if (auto it = pull_destinations_.find(offer->xfer_id); it != pull_destinations_.end()) destination = it->second;
  }
  std::shared_ptr<SinkCell> opened;
  std::optional<FsErrorCode> refusal;
  // Called by transfers_ when it needs somewhere to put an offered file; returning nothing
  // declines the offer. The results travel back through the captured variables: opened on success,
  // refusal when the local side said no.
  ft::OpenDestination choose = [&](const blob::BlobOffer& o) -> std::optional<std::pair<ft::SinkBox, ft::HasherBox>> {
    if (!destination) return std::nullopt;
    // The name comes from the peer, so it is sanitised before the local provider sees it.
    const std::string name = blob::sanitize_file_name(o.name, o.xfer_id);
    std::expected<std::unique_ptr<traits::FileReceive>, FsErrorCode> receive = std::unexpected(FsErrorCode::Unsupported);
    {
      std::lock_guard lock(files_->mu);
      if (files_->provider) receive = files_->provider->begin_receive(destination->first, destination->second, name, o.xfer_id);
    }
    if (!receive) {
      logging::info(LOG_TARGET, "[CV-VIEW-FS] local destination refused — offer declined",
                    {{"code", static_cast<int>(receive.error())}});
      refusal = receive.error();
      return std::nullopt;
    }
    // The cell is shared between the sink that writes and pull_sink_, through which publish()
    // commits. Sink and hasher likewise share one write-behind, so finishing the digest also
    // learns whether the writes succeeded.
    opened = std::make_shared<SinkCell>();
    opened->receive = std::move(*receive);
    logging::info(LOG_TARGET, "[CV-VIEW-FS] local destination opened",
                  {{"root_id", destination->first}, {"xfer_id", o.xfer_id}});
    auto inner = std::make_shared<ProviderSink>(opened);
    auto behind = std::make_shared<corvane_core::write_behind::WriteBehind>(
        [inner](corvane_proto::ByteView bytes) { return inner->write_all(bytes).has_value(); },
        write_on_thread_ ? std::string(WRITE_THREAD_NAME) : std::string());
    return std::pair{ft::SinkBox(std::make_unique<BehindSink>(inner, behind)),
                     ft::HasherBox(std::make_unique<BehindHasher>(behind))};
  };
  auto [frames, evs] = transfers_.on_frame(frame, now, solicited, choose);
  // Has to precede publish(), which commits through pull_sink_ and reports an I/O error if it is
  // empty. Frames that opened nothing leave the current sink in place.
  if (opened) pull_sink_ = std::move(opened);
  if (const auto failure = publish(evs)) {
    // transfers_ considered the file complete, but the local commit failed. Its done message is
    // removed and, when a chunk triggered this, replaced by one marked unsuccessful with the error
    // token, so the host does not record a file that never landed.
    std::erase_if(frames, [](const auto& f) { return f.first == mt::BLOB_DONE; });
    if (const auto* chunk = std::get_if<blob::BlobChunk>(&frame)) {
      frames.emplace_back(mt::BLOB_DONE, blob::encode_done(blob::BlobDone{chunk->session_id, failure->xfer_id, false,
                                                                          std::string(error_token(failure->code))}));
    }
  }
  // The interface gets the provider's specific reason here, under the pull's id, and the
  // destination is forgotten because no transfer will use it.
  if (refusal && offer) {
    pull_destinations_.erase(offer->xfer_id);
    push_event(FsUiEvent::failed(offer->xfer_id, DIR_RECEIVE, error_token(*refusal)));
  }
  return frames;
}

std::optional<ViewerFsState::CommitFailure> ViewerFsState::publish(const ft::Events& events) {
  // If several commits in one batch failed, the last one is returned. Callers outside
  // on_blob_frame() ignore the result.
  std::optional<CommitFailure> failure;
  for (const auto& event : events) {
    const std::string_view dir = event.inbound() ? DIR_RECEIVE : DIR_SEND;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ft::TransferEvent::Started>) {
            push_event(FsUiEvent{FsUiEvent::Started{e.xfer_id, std::string(dir), e.name, e.bytes}});
          } else if constexpr (std::is_same_v<E, ft::TransferEvent::Progress>) {
            push_event(FsUiEvent{FsUiEvent::Progress{e.xfer_id, std::string(dir), e.done, e.total}});
          } else if constexpr (std::is_same_v<E, ft::TransferEvent::Completed>) {
            // For a push the work is finished at this point. A pull is not reported as completed
            // until its file has been committed below.
            if (!e.inbound) {
              push_event(FsUiEvent{FsUiEvent::Completed{e.xfer_id, std::string(dir), e.name, e.landed_name, e.bytes}});
              return;
            }
            pull_destinations_.erase(e.xfer_id);
            // Taken out of the member first, so the slot is free whichever way the commit ends.
            std::shared_ptr<SinkCell> cell = std::move(pull_sink_);
            pull_sink_.reset();
            if (!cell) {
              push_event(FsUiEvent::failed(e.xfer_id, DIR_RECEIVE, "io_error"));
              failure = CommitFailure{e.xfer_id, FsErrorCode::IoError};
              return;
            }
            std::expected<std::string, FsErrorCode> landed = std::unexpected(FsErrorCode::IoError);
            {
              std::lock_guard lock(cell->mu);
              // The lock keeps the commit apart from writes and discards. If the file was already
              // discarded, landed keeps its initial I/O error and the failure path runs.
              if (cell->receive) landed = cell->receive->commit();
            }
            if (landed) {
              logging::info(LOG_TARGET, "[CV-VIEW-FS] inbound file committed",
                            {{"xfer_id", e.xfer_id}, {"bytes", e.bytes}});
              // The event carries the name the commit returned, which may differ from the one
              // offered.
              push_event(FsUiEvent{FsUiEvent::Completed{e.xfer_id, std::string(dir), *landed, std::nullopt, e.bytes}});
            } else {
              logging::warn(LOG_TARGET, "[CV-VIEW-FS] commit failed",
                            {{"xfer_id", e.xfer_id}, {"code", static_cast<int>(landed.error())}});
              push_event(FsUiEvent::failed(e.xfer_id, DIR_RECEIVE, error_token(landed.error())));
              failure = CommitFailure{e.xfer_id, landed.error()};
            }
          } else {  // Failed
            // Only a failed pull gives up the sink and destination; a failed push must not disturb
            // a pull running beside it.
            if (e.inbound) {
              pull_destinations_.erase(e.xfer_id);
              pull_sink_.reset();
            }
            push_event(FsUiEvent::failed(e.xfer_id, dir, e.reason));
          }
        },
        event.value);
  }
  return failure;
}

void ViewerFsState::clean_up() {
  // Forgets all session work in both directions. It returns no messages and pushes no events
  // itself. pull_sink_ goes after transfers_, which may hold a sink on the same cell.
  pending_send_.reset();
  fs_client_.reset();
  transfers_.reset();
  pull_sink_.reset();
  pull_destinations_.clear();
}

void ViewerFsState::on_host_caps(std::uint8_t caps) {
  fs_client_.set_caps(caps);
  // Both bits must be set for work to continue: 0x06 and 0x07 pass, while 0x02 or 0x05 drops
  // everything in progress, including a push that is still hashing. The client learns the new
  // value first in either case.
  if ((caps & 0x02) != 0 && (caps & 0x04) != 0) return;
  clean_up();
}

void ViewerFsState::shutdown() { clean_up(); }

}  // namespace corvane_desktop::viewer_files
