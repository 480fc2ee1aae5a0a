// Recovery enrollment and its renewal: a host pinned to a recovery authority
// (the administrator's "recovery-endpoint" record; nothing here writes it)
// registers at that authority's relay with an agent token the authority
// issues in a Noise IK exchange over HTTPS, and renews it every 10 s for as
// long as hosting runs.
//
// One exchange: GET <authority>/api/v1/recovery?host_id=<device id> answers
// a JSON string challenge; the host advances its epoch, sends the snapshot
// (device id, epoch, time, challenge, the paired clients as grants) as IK
// message 1 in a POST and reads the receipt from the answer; the token it
// carries is stored under "recovery-agent-token". Each request is one try
// of at most 5 s, over https only, checked against the system's roots
// (SSL_CERT_FILE and SSL_CERT_DIR honoured). The device id is
// percent-encoded in the query. Tokens and challenges never reach a log.
//
// The pin's own rules (its URL shape, the epoch counter, the handshake and
// the receipt) are corvane_core::recovery's.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/error.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/recovery.h"
#include "corvane_host_core/io/relay.h"
#include "corvane_host_core/session_driver.h"

namespace corvane_host_runtime::recovery {

inline constexpr std::string_view LOG_TARGET = "corvane_host_runtime::recovery";

inline constexpr std::string_view NO_LOCAL_PIN = "recovery endpoint requires local pin";
inline constexpr std::string_view PIN_MISMATCH = "manual recovery selection does not match pin";
inline constexpr std::string_view RENEWAL_FAILED =
    "recovery authority renewal failed; new sessions fail closed on lease expiry";

// Each HTTP request of an exchange, connection and answer included.
inline constexpr std::chrono::seconds EXCHANGE_TIMEOUT{5};
// From the end of one renewal attempt to the start of the next.
inline constexpr std::chrono::seconds RENEWAL_PERIOD{10};

using Error = corvane_core::IoError;
using corvane_host_core::session_driver::HostIdentity;
using corvane_host_core::transport::relay::RelayClient;

// The running renewal task; dropping the handle aborts it wherever it is
// (asleep or mid-exchange: a request in flight is given up, and nothing of
// that exchange is stored after the abort).
class Renewal {
 public:
  Renewal() = default;
  explicit Renewal(corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> task) : task_(std::move(task)) {}
  bool finished() const { return task_.finished(); }

 private:
  corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> task_;
};

// What enrollment needs once a pin is in force: the pin, the host's
// identity (the device id as host_id, the Noise static private key as the
// initiator's key) and the clock the snapshot's observation time is read
// from.
struct Prepared {
  corvane_core::recovery::Endpoint pin;
  HostIdentity identity;
  corvane_core::clock::ClockPtr clock;

  // The decision at bring-up, for the relay URL in force:
  // - no pin: nothing, unless the URL names the recovery relay host (any
  //   letter case, a port, trailing dots), which fails with NO_LOCAL_PIN;
  // - a pin whose relay_url is not byte for byte `relay_url`: PIN_MISMATCH;
  // - a matching pin: one exchange (its error fails), then the Prepared.
  // A pin that cannot be read or parsed fails with that error.
  static boost::asio::awaitable<std::expected<std::optional<Prepared>, Error>> prepare(
      std::string relay_url, HostIdentity identity,
      corvane_core::clock::ClockPtr clock = corvane_core::clock::steady());

  // Spawns the renewal task on the shared runtime: every `period` (from the
  // end of the previous attempt) one exchange; on success the relay client
  // registers again with the new token, on failure one warn line
  // (RENEWAL_FAILED, without the error) and the stored token stays.
  Renewal start(RelayClient relay, std::chrono::milliseconds period = RENEWAL_PERIOD) const;

  // One exchange: nothing, or the first step's error. Nothing of a failed
  // exchange is stored except the epoch it already advanced.
  boost::asio::awaitable<std::expected<void, Error>> submit_at() const;
  // One renewal: submit_at.
  boost::asio::awaitable<std::expected<void, Error>> renew() const { return submit_at(); }
};

// The query value: unreserved characters (letters, digits, "-", ".", "_",
// "~") as they are, every other byte as "%XX".
std::string percent_encode(std::string_view text);

}  // namespace corvane_host_runtime::recovery
