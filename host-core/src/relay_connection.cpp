/*
 * Tracks the timing and token state of a relay connection without doing any socket work. The
 * caller reports connects, registration, inbound data and writes, and gets back the instant to
 * retry at, or a Tick saying that the connection is dead or a heartbeat is due. registered starts
 * the serving state, which tick and next_deadline require; a failure, a disconnect or a dead
 * verdict ends it.
 */
#include "corvane_host_core/relay_connection.h"

#include <algorithm>

#include "corvane_core/logging.h"
#include "corvane_host_core/control.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_host_core::transport::relay {

namespace logging = corvane_core::logging;
namespace mt = corvane_proto::msg_type;

namespace {

constexpr std::string_view kTarget = "corvane_host_core::transport::relay";

}  // namespace

std::optional<std::string> terminal_token_rejection(ByteView frame) {
  // The size is tested first because frame[0] and the subspan need a full header.
  if (frame.size() < corvane_proto::FRAME_HEADER_LEN || frame[0] != mt::AGENT_STATUS) return std::nullopt;
  const auto status = control::parse_agent_status(frame.subspan(corvane_proto::FRAME_HEADER_LEN));
  if (!status || status->ok || !status->error) return std::nullopt;
  const std::string& reason = *status->error;
  // These two reasons describe a relay that could not check the token, not a bad token. They must
  // be ruled out before the prefix test, since a text starting with "Auth failed" may contain
  // either of them.
  if (reason.find("revocation check unavailable") != std::string::npos ||
      reason.find("Auth service not initialized") != std::string::npos) {
    return std::nullopt;
  }
  if (reason.starts_with("Auth failed") || reason == "Token subject mismatch" || reason == "Token has wrong role") {
    return reason;
  }
  return std::nullopt;
}

// Shared by each way of losing a connection: it leaves the serving state, forgets a pending write
// and returns the retry time. With a backoff of 4 that is four backoff units after now.
Instant RelayConnection::wait_from(Instant now) noexcept {
  serving_ = false;
  write_since_.reset();
  return now + timing_.backoff_unit * backoff_;
}

Instant RelayConnection::connect_failed(std::string_view url, Instant now) {
  logging::warn(kTarget, "relay connect failed; retrying", {{"url", url}, {"backoff", backoff_}});
  ++connect_failures_;
  return wait_from(now);
}

Instant RelayConnection::connect_timed_out(std::string_view url, Instant now) {
  logging::warn(kTarget, "relay connect timed out (connect, TLS and upgrade)",
                {{"url", url},
                 {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timing_.connect_timeout).count()}});
  // A timeout is counted as a connect failure as well, so it logs both warnings.
  return connect_failed(url, now);
}

Instant RelayConnection::registration_failed(Instant now) { return wait_from(now); }

Instant RelayConnection::disconnected(Instant now) { return wait_from(now); }

// The backoff is left alone here; it returns to 1 only once a binary frame arrives, so registering
// and dropping at once does not reset the wait.
void RelayConnection::registered(Instant now) {
  serving_ = true;
  connect_failures_ = 0;
  write_since_.reset();
  rejection_handled_ = false;
  next_heartbeat_ = now + timing_.heartbeat;
  read_deadline_ = now + timing_.read_deadline;
}

RelayConnection::Inbound RelayConnection::on_inbound(bool binary, ByteView data, Instant now) {
  // Text frames also prove that the relay is alive, so the deadline moves before they are filtered
  // out.
  read_deadline_ = now + timing_.read_deadline;
  Inbound out;
  if (!binary) return out;
  backoff_ = 1;
  out.deliver = true;
  // A rejection is reported at most once per registration, which keeps repeated status frames from
  // clearing the token again. While recovery_ is set, frames are delivered without this check.
  if (!rejection_handled_ && !recovery_) {
    out.token_rejection = terminal_token_rejection(data);
    if (out.token_rejection) rejection_handled_ = true;
  }
  return out;
}

void RelayConnection::on_control_frame(Instant now) noexcept { read_deadline_ = now + timing_.read_deadline; }

// Returns true only when the token was really cleared; the error case returns false because the
// old token is still stored.
bool RelayConnection::token_cleared(std::string_view reason, const std::optional<std::string>& error) {
  if (error) {
    logging::error(kTarget,
                   "relay rejected the stored agent token but it could NOT be cleared; this host will keep "
                   "re-presenting it and stays unreachable until it is re-paired locally",
                   {{"reason", reason}, {"error", *error}});
    return false;
  }
  logging::warn(kTarget,
                "relay rejected the stored agent token; cleared it and re-registering tokenless — re-pair to mint "
                "a new one",
                {{"reason", reason}});
  return true;
}

void RelayConnection::write_started(Instant now) noexcept {
  // Ignored before registration, so no write deadline starts while tick is inactive.
  if (serving_) write_since_ = now;
}

RelayConnection::Tick RelayConnection::tick(Instant now) {
  Tick out;
  if (!serving_) return out;
  const auto deadline_secs = std::chrono::duration_cast<std::chrono::seconds>(timing_.read_deadline).count();
  // Both dead checks come before the heartbeat, so a lost connection is not given another frame to
  // send.
  if (now >= read_deadline_) {
    logging::warn(kTarget,
                  "relay socket inbound-silent past the read deadline; treating it as dead and reconnecting",
                  {{"deadline_secs", deadline_secs}});
    serving_ = false;
    write_since_.reset();
    out.dead = true;
    return out;
  }
  // Inbound data may keep arriving while a write is stuck, so writes need a limit of their own.
  if (write_since_ && now >= *write_since_ + timing_.read_deadline) {
    logging::warn(kTarget,
                  "relay write made no progress within the read deadline; treating the connection as dead and "
                  "reconnecting",
                  {{"deadline_secs", deadline_secs}});
    serving_ = false;
    write_since_.reset();
    out.dead = true;
    return out;
  }
  if (now >= next_heartbeat_) {
    // Adding to the old due time keeps a steady rhythm, and the next line skips missed beats. With
    // a 10 s interval and a beat due at 20, a tick at 21 sets 30, but a tick at 45 sets 55 and
    // sends one heartbeat instead of a burst.
    next_heartbeat_ += timing_.heartbeat;
    if (next_heartbeat_ <= now) next_heartbeat_ = now + timing_.heartbeat;
    out.heartbeat = control::wire(mt::HEARTBEAT, corvane_proto::Value::array({}));
  }
  return out;
}

// Gives the earliest moment at which tick could act, so a caller can sleep until then; nullopt
// means there is nothing to wait for.
std::optional<Instant> RelayConnection::next_deadline() const noexcept {
  if (!serving_) return std::nullopt;
  const Instant earliest = std::min(next_heartbeat_, read_deadline_);
  return write_since_ ? std::min(earliest, *write_since_ + timing_.read_deadline) : earliest;
}

}  // namespace corvane_host_core::transport::relay
