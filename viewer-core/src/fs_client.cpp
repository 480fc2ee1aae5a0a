/*
 * Builds file-browsing requests for the host and matches the answers to them. A request passes the
 * capability and capacity check, takes an id, is encoded, and is then stored in outstanding_ under
 * that id while the caller gets the frame to send. An entry leaves the map when an answer with its
 * id arrives, when on_tick finds it too old, or, for a pull, when resolve_pull retires it. Because
 * the map also limits how many requests may be open, on_tick has to run regularly to free the
 * slots of unanswered ones.
 */
#include "corvane_viewer_core/fs_client.h"

#include "corvane_core/logging.h"
#include "corvane_proto/message_type.h"

namespace corvane_viewer_core::fs_client {

namespace logging = corvane_core::logging;
namespace fs = corvane_proto::fs;
namespace mt = corvane_proto::msg_type;

// The generic lambda compiles only if each alternative has a sent_at, so a new request kind must
// carry one too.
Instant Pending::sent_at() const noexcept {
  return std::visit([](const auto& p) { return p.sent_at; }, value);
}

std::optional<std::uint32_t> Pending::pull_xfer_id() const noexcept {
  if (const auto* p = std::get_if<Pull>(&value)) return p->xfer_id;
  return std::nullopt;
}

// The order decides which error the caller sees: a missing write or delete capability is reported
// before missing browse support, and Busy comes last. With required 0 the first test is skipped
// and the missing argument goes unused.
std::optional<FsRequestError> FsClient::check(std::uint8_t required, FsRequestError missing) const {
  if (required != 0 && (caps_ & required) == 0) return missing;
  if ((caps_ & CAP_BROWSE) == 0) return FsRequestError::Unsupported;
  if (outstanding_.size() >= MAX_OUTSTANDING) return FsRequestError::Busy;
  return std::nullopt;
}

std::uint32_t FsClient::take_id() noexcept {
  const std::uint32_t id = next_req_id_;
  // The id wraps past zero: after 0xFFFFFFFF the sum is 0 and the next id is 1.
  next_req_id_ = id + 1 == 0 ? 1 : id + 1;
  return id;
}

RequestResult FsClient::request_roots(Instant now) {
  if (auto refused = check(0, FsRequestError::Unsupported)) return std::unexpected(*refused);
  const std::uint32_t id = take_id();
  auto body = fs::encode_roots_req(fs::FsRootsReq{session_id_, id});
  outstanding_.emplace(id, Pending{Pending::Roots{now}});
  logging::info(LOG_TARGET, "[CV-VIEW-FS] roots requested", {{"req_id", id}});
  return FsRequestFrame{id, mt::FS_ROOTS_REQ, std::move(body)};
}

RequestResult FsClient::request_list(std::string root_id, std::string rel_path, std::string cursor,
                                     Instant now) {
  if (auto refused = check(0, FsRequestError::Unsupported)) return std::unexpected(*refused);
  const std::uint32_t id = take_id();
  // root_id and rel_path are copied into the request because the pending entry needs them again
  // below; the cursor has no later use and is moved.
  auto body = fs::encode_list_req(fs::FsListReq{session_id_, id, root_id, rel_path, std::move(cursor)});
  // A path that can't be encoded leaves no pending entry behind, so it takes up no slot. Its id is
  // spent all the same, and gaps in the id sequence are normal.
  if (!body) return std::unexpected(FsRequestError::BadPath);
  // Logged before the emplace, since that moves root_id away.
  logging::info(LOG_TARGET, "[CV-VIEW-FS] listing requested", {{"req_id", id}, {"root_id", root_id}});
  outstanding_.emplace(id, Pending{Pending::List{std::move(root_id), std::move(rel_path), now}});
  return FsRequestFrame{id, mt::FS_LIST_REQ, std::move(*body)};
}

// The caller chooses xfer_id, which ties this request to the blob transfer that delivers the file.
// It is stored with the entry so that errors and timeouts can name the transfer.
RequestResult FsClient::request_pull(std::string root_id, std::string rel_path, std::uint32_t xfer_id,
                                     Instant now) {
  if (auto refused = check(0, FsRequestError::Unsupported)) return std::unexpected(*refused);
  const std::uint32_t id = take_id();
  auto body = fs::encode_pull_req(fs::FsPullReq{session_id_, id, root_id, std::move(rel_path), xfer_id});
  if (!body) return std::unexpected(FsRequestError::BadPath);
  logging::info(LOG_TARGET, "[CV-VIEW-FS] pull requested", {{"req_id", id}, {"root_id", root_id}, {"xfer_id", xfer_id}});
  outstanding_.emplace(id, Pending{Pending::Pull{std::move(root_id), now, xfer_id}});
  return FsRequestFrame{id, mt::FS_PULL_REQ, std::move(*body)};
}

RequestResult FsClient::request_create(std::string root_id, std::string rel_path, std::uint8_t kind,
                                       Instant now) {
  if (auto refused = check(FS_WRITE, FsRequestError::NoWriteCap)) return std::unexpected(*refused);
  const std::uint32_t id = take_id();
  // Checked before the cast to FsCreateKind, so only 1 and 2 reach the encoder. Another value is
  // reported as BadPath, the same error as for a path that fails to encode.
  if (kind != 1 && kind != 2) return std::unexpected(FsRequestError::BadPath);
  auto body = fs::encode_create_req(
      fs::FsCreateReq{session_id_, id, root_id, rel_path, static_cast<fs::FsCreateKind>(kind)});
  if (!body) return std::unexpected(FsRequestError::BadPath);
  logging::info(LOG_TARGET, "[CV-VIEW-FS] create requested", {{"req_id", id}, {"root_id", root_id}, {"kind", kind}});
  outstanding_.emplace(id, Pending{Pending::Create{std::move(root_id), std::move(rel_path), now, kind}});
  return FsRequestFrame{id, mt::MSG_FS_CREATE_REQ, std::move(*body)};
}

RequestResult FsClient::request_delete(std::string root_id, std::string rel_path, Instant now) {
  if (auto refused = check(FS_DELETE, FsRequestError::NoDeleteCap)) return std::unexpected(*refused);
  const std::uint32_t id = take_id();
  auto body = fs::encode_delete_req(fs::FsDeleteReq{session_id_, id, root_id, rel_path});
  if (!body) return std::unexpected(FsRequestError::BadPath);
  logging::info(LOG_TARGET, "[CV-VIEW-FS] remove requested", {{"req_id", id}, {"root_id", root_id}});
  outstanding_.emplace(id, Pending{Pending::Delete{std::move(root_id), std::move(rel_path), now}});
  return FsRequestFrame{id, mt::MSG_FS_DELETE_REQ, std::move(*body)};
}

// Turns one answer into one event. An answer must have both a known id and the shape that fits the
// request; a pull has no success shape here, so for a pull only FsError is a regular answer.
std::optional<FsEvent> FsClient::on_frame(const fs_frame::FsFrame& frame) {
  if (frame.is_request()) {
    logging::debug(LOG_TARGET, "[CV-VIEW-FS] a browse REQUEST arrived at the viewer — ignored",
                   {{"msg_type", frame.msg_type()}});
    return std::nullopt;
  }
  const std::uint32_t id = frame.req_id();
  auto it = outstanding_.find(id);
  if (it == outstanding_.end()) {
    logging::debug(LOG_TARGET, "[CV-VIEW-FS] answer to no outstanding request — dropped", {{"req_id", id}});
    return std::nullopt;
  }
  // The entry is removed before the shape is examined, so the first answer settles the request
  // whatever it holds, and a second one with the same id is dropped above. The moved copy keeps
  // the paths for the event.
  Pending pending = std::move(it->second);
  outstanding_.erase(it);
  const auto& m = frame.message;
  // An error is valid for each kind of request, so it is handled before the pairs of answer and
  // request. The transfer id is set only if a pull was refused.
  if (const auto* e = std::get_if<fs::FsError>(&m)) {
    const auto code = static_cast<std::uint8_t>(e->code);
    logging::info(LOG_TARGET, "[CV-VIEW-FS] request refused", {{"req_id", id}, {"code", code}});
    return FsEvent{FsEvent::Error{id, code, e->detail, pending.pull_xfer_id()}};
  }
  if (const auto* r = std::get_if<fs::FsRootsResp>(&m); r && std::holds_alternative<Pending::Roots>(pending.value)) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] roots received", {{"req_id", id}, {"roots", r->roots.size()}});
    return FsEvent{FsEvent::Roots{id, r->roots}};
  }
  if (const auto* l = std::get_if<fs::FsListResp>(&m)) {
    if (auto* p = std::get_if<Pending::List>(&pending.value)) {
      logging::info(LOG_TARGET, "[CV-VIEW-FS] listing received",
                    {{"req_id", id}, {"root_id", p->root_id}, {"entries", l->entries.size()}, {"truncated", l->truncated}});
      return FsEvent{FsEvent::Listing{id, std::move(p->root_id), std::move(p->rel_path), l->entries, l->next_cursor,
                                      l->truncated}};
    }
  }
  if (const auto* c = std::get_if<fs::FsCreateResp>(&m); c && std::holds_alternative<Pending::Create>(pending.value)) {
    logging::info(LOG_TARGET, "[CV-VIEW-FS] create acknowledged", {{"req_id", id}});
    return FsEvent{FsEvent::Created{id, c->created_name}};
  }
  if (const auto* d = std::get_if<fs::FsDeleteResp>(&m)) {
    if (auto* p = std::get_if<Pending::Delete>(&pending.value)) {
      const auto outcome = static_cast<std::uint8_t>(d->outcome);
      logging::info(LOG_TARGET, "[CV-VIEW-FS] remove answered",
                    {{"req_id", id}, {"outcome", outcome}, {"removed", outcome == 1}});
      return FsEvent{FsEvent::Deleted{id, std::move(p->root_id), std::move(p->rel_path), outcome}};
    }
  }
  // Reached when the answer's type doesn't fit the request, for example a listing for a create.
  // The entry is already gone, so an error event is returned to keep the caller from waiting
  // forever.
  logging::warn(LOG_TARGET, "[CV-VIEW-FS] answer shape does not match the request",
                {{"req_id", id}, {"msg_type", frame.msg_type()}});
  return FsEvent{FsEvent::Error{id, static_cast<std::uint8_t>(fs::FsErrorCode::IoError), "unexpected answer",
                                pending.pull_xfer_id()}};
}

std::vector<FsEvent> FsClient::on_tick(Instant now) {
  std::vector<FsEvent> out;
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    const Instant sent = it->second.sent_at();
    // A now earlier than the send time counts as zero elapsed time, so the request stays open
    // instead of yielding a negative duration.
    const Instant::duration elapsed = now > sent ? now - sent : Instant::duration::zero();
    const auto pull = it->second.pull_xfer_id();
    // Pulls have their own limit. A request whose age equals the limit exactly has already timed
    // out.
    if (elapsed < (pull ? FS_PULL_TIMEOUT : FS_REQUEST_TIMEOUT)) {
      ++it;
      continue;
    }
    logging::info(LOG_TARGET, "[CV-VIEW-FS] request timed out", {{"req_id", it->first}});
    // Built in place: g++ 12 misreads a moved-in variant here as uninitialised.
    out.emplace_back(FsEvent::TimedOut{it->first, pull});
    // erase returns the next valid iterator, which is why the loop header has no increment. The id
    // is read from the entry before this point.
    it = outstanding_.erase(it);
  }
  return out;
}

bool FsClient::owns_pull(std::uint32_t xfer_id) const {
  for (const auto& [id, p] : outstanding_) {
    // pull_xfer_id is empty for other request kinds, and an empty optional compares unequal to any
    // number, so those entries can't match.
    if (p.pull_xfer_id() == xfer_id) return true;
  }
  return false;
}

// Closes a pull by its transfer id without an answer frame and returns the request id. From then
// on on_tick can't time it out, and a late answer to it is dropped by on_frame.
std::optional<std::uint32_t> FsClient::resolve_pull(std::uint32_t xfer_id) {
  for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
    if (it->second.pull_xfer_id() == xfer_id) {
      const std::uint32_t id = it->first;
      outstanding_.erase(it);
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace corvane_viewer_core::fs_client
