/*
 * Enrolls this host with a recovery authority named by a locally configured pin, and keeps the
 * enrollment fresh. Prepared::prepare checks the pin against the relay URL and runs submit_at
 * once, so the Prepared it returns has already enrolled. submit_at fetches a challenge, answers it
 * with a message made from the host's private key and the paired-client roster, and stores the
 * token from the reply. Prepared::start then spawns a loop that renews after each period and
 * re-registers with the relay on success. The HTTP calls block on a pool while the coroutines
 * wait.
 */
#include "corvane_host_runtime/recovery.h"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane_core/clock.h"
#include "corvane_core/http.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/storage.h"

namespace corvane_host_runtime::recovery {

namespace net = boost::asio;
namespace http = corvane_core::http;
namespace rec = corvane_core::recovery;
namespace runtime = corvane_core::runtime;
namespace logging = corvane_core::logging;

namespace {

Error failure(std::string message) { return Error::of_kind(corvane_core::ErrorKind::Other, std::move(message)); }

// Sets the request's cancel flag when the exchange ends, also by an abort
// (the frame is unwound then), so a request still on the blocking pool is
// given up at once.
struct CancelOnExit {
  // Shared with the requests, so a pool thread can still read the flag after the coroutine frame
  // is gone.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~CancelOnExit() { flag->store(true); }
};

// One request on the blocking pool; a status of 400 or above is an error.
net::awaitable<std::expected<std::string, Error>> fetch(http::Request request, std::string_view what) {
  // Made before it is awaited: g++ 12 destroys a lambda temporary of a
  // co_await expression twice.
  auto sent = runtime::spawn_blocking([request = std::move(request)] { return http::send(request); });
  // what is only a view and is read after this wait, so it must outlive the request. The callers
  // here pass string literals.
  auto got = co_await std::move(sent);
  if (!got) co_return std::unexpected(failure(fmt::format("recovery {} failed: {}", what, got.error().message)));
  if (got->status >= 400) {
    co_return std::unexpected(failure(fmt::format("recovery {} answered HTTP {}", what, got->status)));
  }
  co_return std::move(got->body);
}

std::vector<rec::Grant> grants_of_roster() {
  std::vector<rec::Grant> out;
  for (const auto& client : corvane_core::storage::load_paired_clients()) {
    // Blocked and inactive clients are listed too, with the last field false, rather than left
    // out. Only a client that is active and not blocked gets true.
    out.push_back({client.user_id, client.public_key, client.status == "active" && !client.blocked});
  }
  return out;
}

}  // namespace

// Works byte by byte, so a character of several bytes becomes several escapes: "a b" gives
// "a%20b", and a UTF-8 "é" gives "%C3%A9".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // char may be signed. Without the cast a byte above 127 could be negative and would be
    // formatted with a minus sign.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Runs one whole exchange and stops at the first failure. The token is written in the last step,
// so a failed attempt leaves the stored one in place.
net::awaitable<std::expected<void, Error>> Prepared::submit_at() const {
  auto base = pin.enrollment_url();
  if (!base) co_return std::unexpected(base.error());
  const std::string target = *base + "?host_id=" + percent_encode(identity.device_id);
  // One flag serves both requests, which run one after the other. It lives in this frame, so each
  // return below also sets it.
  CancelOnExit cancel;

  http::Request get{"GET", target, {}, {}, EXCHANGE_TIMEOUT, cancel.flag};
  auto body = co_await fetch(std::move(get), "challenge request");
  if (!body) co_return std::unexpected(body.error());
  auto doc = corvane_core::json::parse(*body);
  // The challenge has to be a bare JSON string; an object or a number is refused.
  if (!doc || !doc->is_string()) co_return std::unexpected(failure("recovery challenge is not a JSON string"));

  rec::Snapshot snapshot;
  snapshot.host_id = identity.device_id;
  snapshot.challenge = doc->get<std::string>();
  snapshot.grants = grants_of_roster();
  // Drawn after the challenge has arrived, so a failed challenge request uses up no epoch. The
  // same value is given to rec::finish to check the answer against.
  auto epoch = rec::next_epoch();
  if (!epoch) co_return std::unexpected(epoch.error());
  snapshot.epoch = *epoch;
  const auto wall = clock->wall_now();
  if (wall < std::chrono::system_clock::time_point{}) co_return std::unexpected(failure("clock before 1970"));
  snapshot.observed_at = static_cast<std::int64_t>(corvane_core::clock::unix_secs_at(wall));

  auto authority_key = rec::decode_key(pin.public_key);
  if (!authority_key) co_return std::unexpected(authority_key.error());
  auto enrollment = rec::begin(identity.noise_private_key, *authority_key, snapshot);
  if (!enrollment) co_return std::unexpected(enrollment.error());

  http::Request post{"POST",
                     target,
                     {{"content-type", "application/octet-stream"}},
                     std::string(enrollment->message.begin(), enrollment->message.end()),
                     EXCHANGE_TIMEOUT,
                     cancel.flag};
  auto answer = co_await fetch(std::move(post), "enrollment");
  if (!answer) co_return std::unexpected(answer.error());
  // The body is binary held in a string, so its length comes from size() and not from a
  // terminator. The span points into answer, which must live until finish returns.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->data());
  auto receipt = rec::finish(std::move(enrollment->state), std::span(bytes, answer->size()), snapshot.epoch);
  if (!receipt) co_return std::unexpected(receipt.error());
  if (auto w = corvane_core::storage::write_state(rec::RECOVERY_AGENT_TOKEN_KEY, receipt->token); !w) {
    co_return std::unexpected(w.error());
  }
  co_return std::expected<void, Error>{};
}

net::awaitable<std::expected<std::optional<Prepared>, Error>> Prepared::prepare(std::string relay_url,
                                                                               HostIdentity identity,
                                                                               corvane_core::clock::ClockPtr clock) {
  // Three cases: no pin and an ordinary relay is a success with an empty result; no pin and a
  // recovery relay is an error; a pin for a different relay URL is an error. Only a matching pin
  // goes on to enroll.
  auto pin = rec::configured();
  if (!pin) co_return std::unexpected(pin.error());
  if (!*pin) {
    if (rec::is_recovery_name(relay_url)) co_return std::unexpected(failure(std::string(NO_LOCAL_PIN)));
    co_return std::optional<Prepared>{};
  }
  if (relay_url != (*pin)->relay_url) co_return std::unexpected(failure(std::string(PIN_MISMATCH)));
  Prepared prepared{std::move(**pin), std::move(identity), std::move(clock)};
  if (auto done = co_await prepared.submit_at(); !done) co_return std::unexpected(done.error());
  co_return std::optional<Prepared>(std::move(prepared));
}

namespace {

// Takes everything by value because the frame outlives the caller. It waits a full period before
// the first renewal, since prepare has just enrolled.
net::awaitable<void> renew_forever(Prepared prepared, RelayClient relay, std::chrono::milliseconds period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    // A cancelled wait throws here, which leaves the loop and ends the task.
    co_await timer.async_wait(net::use_awaitable);
    if (auto done = co_await prepared.renew(); done) {
      relay.reregister();
    } else {
      // A failed renewal is not retried early; the next attempt comes after another full period.
      logging::warn(LOG_TARGET, std::string(RENEWAL_FAILED));
    }
  }
}

}  // namespace

Renewal Prepared::start(RelayClient relay, std::chrono::milliseconds period) const {
  // Copies this Prepared into the task, so the renewal does not depend on the object start was
  // called on. The returned Renewal holds the spawned task.
  return Renewal(runtime::spawn(runtime::shared().executor(), LOG_TARGET, "recovery renewal",
                                renew_forever(*this, std::move(relay), period)));
}

}  // namespace corvane_host_runtime::recovery
