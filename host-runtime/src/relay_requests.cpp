// The relay's side requests: wake information and inventory, Wake-on-LAN
// forwards, update pushes, evidence requests and connection summaries.
#include "corvane_host_runtime/relay_requests.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/http.h"
#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_core/ws_url.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/host_inventory.h"
#include "corvane_host_core/wake.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace runtime = corvane_core::runtime;
namespace http = corvane_core::http;
namespace net = boost::asio;
using corvane_host_core::transport::relay::RelayClient;

constexpr std::uint32_t LIMITED_BROADCAST = 0xFFFFFFFFu;
constexpr std::uint16_t WOL_PORT = 9;

// The result is the per-machine key of the forward limiter, so "AA-BB-CC" and "aa:bb:cc" both
// become "aabbcc" and count as one target. Nothing is validated: any character other than ':' and
// '-' passes through, with A to Z lowered.
std::string lower_hex_digits(std::string_view mac) {
  std::string out;
  for (const char c : mac) {
    if (c == ':' || c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

struct Collected {
  corvane_host_core::wake::WakeInfo wake;
  corvane_proto::HostInventory inventory;
};

}  // namespace

// ---------------------------------------------------------------- wake information and inventory

ReportOutcome record_report_frame(LastReport& last, const std::vector<std::uint8_t>& frame, bool dedupe,
                                  const std::function<bool(std::vector<std::uint8_t>)>& send) {
  // Held across the comparison, the send and the store, so two concurrent reports cannot both
  // compare against the old frame and both go out. The send callback therefore runs under this
  // lock and should stay short.
  std::lock_guard lock(last.mu);
  // With dedupe false even an identical frame is sent again, and it still becomes the frame that
  // later calls compare with.
  if (dedupe && last.frame && *last.frame == frame) return ReportOutcome::Unchanged;
  // A frame that was not queued is not remembered, so the next report with the same content is
  // tried again instead of being taken for unchanged.
  if (!send(frame)) return ReportOutcome::NotQueued;
  last.frame = frame;
  return ReportOutcome::Sent;
}

// Two reports in sequence, each collected on the blocking pool and each compared with its own last
// frame. The wake part comes first because the inventory carries its check count; a failed wake
// collection therefore ends the whole run with no inventory either. The parameters are taken by
// value so that the coroutine frame owns them across its suspensions.
net::awaitable<void> send_wake_info_inner(RelayClient relay, bool dedupe,
                                          std::shared_ptr<corvane_host_core::host_platform::HostPlatform> platform) {
  // 1. The wake facts, on the blocking pool (system tools).
  // Named work and awaitable: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  std::optional<corvane_host_core::wake::WakeInfo> collected;
  try {
    // The lambda holds its own shared pointer, so the platform outlives the pool work even if the
    // waiting coroutine is destroyed first.
    auto work = [platform] {
      auto readers = platform->wake_readers();
      return corvane_host_core::wake::collect(*readers);
    };
    auto asked = runtime::spawn_blocking(runtime::shared().blocking_executor(), std::move(work));
    collected = co_await std::move(asked);
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on, not logged as a collection failure. This handler must stay ahead
    // of the std::exception one, which would also catch system_error and swallow the abort.
    if (e.code() == net::error::operation_aborted) throw;
    logging::warn(LOG_TARGET, "[CV-HOST-WOL] wake-info collection task failed", {{"error", std::string(e.what())}});
    co_return;
  } catch (const std::exception& e) {
    logging::warn(LOG_TARGET, "[CV-HOST-WOL] wake-info collection task failed", {{"error", std::string(e.what())}});
    co_return;
  }
  // Both handlers above leave the coroutine, so a value is present here.
  const auto& wake = *collected;
  // 2.
  logging::info(LOG_TARGET, "[CV-HOST-WOL] sending wake info",
                {{"mac_present", !wake.mac.empty()},
                 {"broadcast", wake.broadcast},
                 {"site_id_present", !wake.gateway_hint.empty()},
                 {"wake_capable", wake.wake_capable}});
  // 3.
  status()->wake_readiness =
      WakeReadiness{wake.wake_capable, wake.mac, wake.report, wake.wired_link, wake.magic_packet, wake.checks};
  // 4-5.
  const auto send = [&relay](std::vector<std::uint8_t> frame) { return relay.send(std::move(frame)); };
  const auto wake_frame =
      corvane_host_core::control::build_wake_info(wake.mac, wake.broadcast, wake.gateway_hint, wake.wake_capable, wake.checks);
  // The readiness in the status was already refreshed above, so a skipped send does not leave it
  // stale. An unchanged wake frame does not end the run either: the inventory below is judged
  // separately.
  if (record_report_frame(LAST_WAKE_INFO, wake_frame, dedupe, send) == ReportOutcome::Unchanged) {
    logging::debug(LOG_TARGET, "[CV-HOST-WOL] readiness unchanged since the last report — not re-sending");
  }
  // 6. The inventory, with the bare version and the build tag.
  const auto build = HOST_BUILD.get();
  // Until a build has been recorded, the version falls back to this fixed text and the tag stays
  // empty.
  const std::string app_version = build ? build->version : std::string("0.1.0");
  const std::string sha = build && build->tag ? *build->tag : std::string();
  // The count is clamped before narrowing, since a plain cast of a larger size would wrap around.
  const auto checks = static_cast<std::uint32_t>(std::min<std::size_t>(wake.checks.size(), UINT32_MAX));
  auto read_facts = [platform, app_version, sha, checks] {
    auto facts = platform->host_facts();
    return corvane_host_core::host_inventory::collect(*facts, app_version, sha, checks);
  };
  auto facts_read = runtime::spawn_blocking(runtime::shared().blocking_executor(), std::move(read_facts));
  auto inventory = co_await std::move(facts_read);
  // 7.
  const auto inventory_frame = corvane_proto::build_host_inventory(inventory);
  // The log line sits inside the callback so that it appears only when the frame has passed the
  // comparison. It reads the frame's size before the frame is moved into the relay.
  const auto outcome = record_report_frame(LAST_HOST_INVENTORY, inventory_frame, dedupe, [&](std::vector<std::uint8_t> f) {
    logging::info(LOG_TARGET, "[CV-HOST-INV] sending host inventory",
                  {{"os", inventory.os_name},
                   {"os_version", inventory.os_version},
                   {"model", inventory.hardware_model},
                   {"chip", inventory.chip},
                   {"app_version", inventory.app_version},
                   {"sha", inventory.build_sha},
                   {"kind", inventory.host_kind},
                   {"install_path", inventory.install_path},
                   {"update_state", inventory.update_state},
                   {"checks", inventory.readiness_check_count},
                   {"bytes", f.size()}});
    return relay.send(std::move(f));
  });
  if (outcome == ReportOutcome::Unchanged) {
    logging::debug(LOG_TARGET, "[CV-HOST-INV] inventory unchanged since the last report — not re-sending");
  }
}

// Returns without waiting for the reports; the spawned task owns the relay client and the platform
// pointer from here on.
void spawn_wake_info(const net::any_io_executor& executor, RelayClient relay, bool dedupe,
                     std::shared_ptr<corvane_host_core::host_platform::HostPlatform> platform) {
  corvane_core::task::spawn(executor, LOG_TARGET, "wake info", send_wake_info_inner(std::move(relay), dedupe, std::move(platform)));
}

// ---------------------------------------------------------------- Wake-on-LAN forwarding

std::string mac_suffix(std::string_view mac) {
  // Shortens an address for logging: "AA:BB:CC:DD:EE:0F" gives "EE0F", with the case kept.
  std::string bare;
  for (const char c : mac) {
    if (c != ':' && c != '-') bare.push_back(c);
  }
  // Short input is returned whole; without this test the unsigned size() - 4 would wrap and substr
  // would throw.
  return bare.size() <= 4 ? bare : bare.substr(bare.size() - 4);
}

// Applies two limits together: one forward per address in ten seconds, and six over all addresses
// in a minute. Times must not run backwards between calls, because recent_ is pruned only from its
// front, where the oldest entry sits. The limiter takes no lock of its own here, so calls must be
// serialised by the caller.
bool WolForwardLimiter::admit(std::string_view mac, Instant now) {
  const std::string key = lower_hex_digits(mac);
  while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) recent_.pop_front();
  // Expired entries go before the lookup, so mere presence of a key means "too soon". An address
  // admitted at second 0 is refused at second 9 and admitted at second 10. Pruning also keeps the
  // map from growing with each new address.
  for (auto it = last_by_mac_.begin(); it != last_by_mac_.end();) {
    it = now - it->second >= std::chrono::seconds(10) ? last_by_mac_.erase(it) : std::next(it);
  }
  // A refusal records nothing, so repeated attempts do not lengthen the wait. With admissions at
  // seconds 0, 5, 10, 15, 20 and 25, a seventh is refused until second 60, when the first one
  // leaves the window.
  if (last_by_mac_.contains(key) || recent_.size() >= 6) return false;
  last_by_mac_[key] = now;
  recent_.push_back(now);
  return true;
}

// Sends the packet in three rounds, to the subnet broadcast when one is known and to the limited
// broadcast each time. The wait between rounds is a callback, so the caller decides how long it
// blocks. Failures are logged here and not returned.
void run_wol_forward(corvane_host_core::traits::WolSender& sender, std::optional<std::uint32_t> subnet_broadcast,
                     std::span<const std::uint8_t> packet, std::string_view target, std::string_view suffix,
                     const std::function<void()>& pause) {
  auto failed = [&](const std::string& error) {
    logging::warn(LOG_TARGET, "[CV-HOST-WOL] magic-packet broadcast failed", {{"target", target}, {"error", error}});
  };
  auto socket = sender.open_broadcast();
  if (!socket) return failed(socket.error());
  for (int round = 0; round < 3; ++round) {
    // The result is dropped on purpose: the limited broadcast that follows decides whether the
    // round succeeded.
    if (subnet_broadcast) (void)(*socket)->send_to(*subnet_broadcast, WOL_PORT, packet);
    // The first failure here ends the run, so the remaining rounds are skipped and the success
    // line is not logged.
    if (auto sent = (*socket)->send_to(LIMITED_BROADCAST, WOL_PORT, packet); !sent) {
      return failed("send: " + sent.error());
    }
    // Pauses only between rounds, so three rounds make two pauses and the last one is not followed
    // by a wait.
    if (round < 2) pause();
  }
  socket->reset();
  logging::info(LOG_TARGET, "[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)",
                {{"target", target},
                 {"mac_suffix", suffix},
                 {"subnet_broadcast",
                  subnet_broadcast ? corvane_host_core::wake::ipv4_text(*subnet_broadcast) : std::string("none")}});
}

// ---------------------------------------------------------------- update pushes

namespace {

// One process-wide handler behind a mutex. It is held through a shared pointer so that a caller
// can take a reference under the lock and run the handler after releasing it.
struct HandlerCell {
  std::mutex mu;
  std::shared_ptr<const UpdatePushHandler> handler;
};
HandlerCell UPDATE_PUSH_HANDLER;

}  // namespace

void set_update_push_handler(UpdatePushHandler handler) {
  std::lock_guard lock(UPDATE_PUSH_HANDLER.mu);
  // The first handler stays for the life of the process; a later one is logged and dropped, not
  // swapped in.
  if (UPDATE_PUSH_HANDLER.handler) {
    logging::warn(LOG_TARGET, "[CV-UPDATE] a second update-push handler was ignored");
    return;
  }
  UPDATE_PUSH_HANDLER.handler = std::make_shared<const UpdatePushHandler>(std::move(handler));
}

bool update_push_handler_installed() {
  std::lock_guard lock(UPDATE_PUSH_HANDLER.mu);
  return UPDATE_PUSH_HANDLER.handler != nullptr;
}

void call_update_push_handler(std::string version, std::uint32_t countdown_s,
                              std::chrono::steady_clock::time_point now) {
  std::shared_ptr<const UpdatePushHandler> handler;
  {
    // Only the pointer copy happens under the lock. The handler runs after this scope, so it may
    // take long or call the functions above without deadlocking on this mutex.
    std::lock_guard lock(UPDATE_PUSH_HANDLER.mu);
    handler = UPDATE_PUSH_HANDLER.handler;
  }
  // Does nothing when no handler is set, and also when the stored one is empty.
  if (handler && *handler) (*handler)(std::move(version), countdown_s, now);
}

// Decides only and changes nothing: the minimum version is tested first, and a push that passes is
// routed if a handler exists or parked if not. An empty minimum means no version limit.
UpdateRoute route_update_push(const corvane_proto::UpdateAvailable& push, std::string_view running,
                              bool handler_installed) {
  if (!push.min_version_for_push.empty()) {
    const auto have = dotted_version_ordering::parts(running);
    const auto need = dotted_version_ordering::parts(push.min_version_for_push);
    // If either version cannot be parsed the push is ignored, so an unreadable minimum is not
    // taken as met.
    if (!have || !need) return {UpdateRoute::Ignore{"min_version_for_push could not be compared with this host's version"}};
    const std::size_t n = std::max(have->size(), need->size());
    for (std::size_t i = 0; i < n; ++i) {
      // The shorter version is padded with zeros, so 1.2 equals 1.2.0. Parts compare as numbers:
      // for 1.10 against 1.9 the second step sees 10 > 9 and stops, since a higher earlier part
      // settles the order.
      const std::uint64_t a = i < have->size() ? (*have)[i] : 0;
      const std::uint64_t b = i < need->size() ? (*need)[i] : 0;
      if (a < b) return {UpdateRoute::Ignore{"this host is older than the push's min_version_for_push"}};
      if (a > b) break;
    }
  }
  if (handler_installed) return {UpdateRoute::Route{push.countdown_s}};
  return {UpdateRoute::Park{}};
}

void park_update_push(const corvane_proto::UpdateAvailable& push, std::uint64_t now_unix) {
  // There is one slot, so a newer push replaces one still parked. The arrival time is stored
  // beside the countdown.
  status()->pending_update_push = PendingUpdatePush{push.version, push.countdown_s, now_unix};
}

// ---------------------------------------------------------------- evidence and summaries

evidence::HostSectionInput evidence_provenance(const corvane_proto::EvidenceRequest& request, bool service_host,
                                               std::optional<std::string> device_id, std::uint64_t now_ms) {
  // The clock value and device id come in as arguments, so apart from the recorded build the
  // result depends only on the parameters.
  evidence::HostSectionInput input;
  const auto build = HOST_BUILD.get();
  input.version_text = build ? format_host_version(build->version, build->tag) : std::string("0.1.0");
  input.producer = service_host ? "host-service" : "desktop";
  input.app_id = service_host ? "host-service-windows" : "desktop-linux";
  input.report_id = request.report_id;
  input.device_id = std::move(device_id);
  // An empty id in the request leaves the field as it was constructed, so no particular session is
  // asked for.
  if (!request.session_id.empty()) input.wanted_session_id = request.session_id;
  input.now = now_ms;
  return input;
}

// Builds the section, derives the upload address from the relay's, and posts it; a failure at any
// step is logged and ends the run without a retry. The arguments are copies because the coroutine
// may outlive the caller's own.
net::awaitable<void> on_relay_evidence_request(corvane_proto::EvidenceRequest request, bool service_host,
                                               std::string relay_url) {
  // 1-5 on the blocking pool: the section copies every kept record, writes
  // its JSON and gzips it, which must not hold up the caller's strand.
  auto build = [request, service_host] {
    // Consent is read anew for each request and handed to the planner, whose plan says whether the
    // request was declined.
    const bool consent = corvane_core::storage::read_peer_share_stats();
    std::optional<std::string> device_id;
    // A device id that cannot be read or created does not stop the request; the section is then
    // built without one.
    if (auto id = corvane_core::storage::get_or_create_device_id()) device_id = std::move(*id);
    const auto input =
        evidence_provenance(request, service_host, std::move(device_id), corvane_core::clock::unix_now_ms());
    const auto records = evidence::HostEvidence::global().all_records();
    return evidence::plan_peer_evidence(request, consent, records, input);
  };
  auto plan = co_await runtime::spawn_blocking(runtime::shared().blocking_executor(), std::move(build));
  if (!plan) {
    logging::warn(LOG_TARGET, "[CV-EVIDENCE] failed to build the host section for 0x5C",
                  {{"report_id", request.report_id}, {"error", plan.error()}});
    co_return;
  }
  // 6.
  auto url = evidence::evidence_url_from_relay_ws(relay_url, plan->report_id);
  if (!url) {
    logging::warn(LOG_TARGET, "[CV-EVIDENCE] unusable relay url — not posting",
                  {{"report_id", plan->report_id}, {"relay_ws", relay_url}});
    co_return;
  }
  // Checked before the request is built and sent, because that request carries the upload token,
  // which must not cross the network unencrypted.
  if (corvane_core::ws_url::cleartext_refusal(*url)) {
    logging::warn(LOG_TARGET, "[CV-EVIDENCE] refusing to send the upload token over plain http — not posting",
                  {{"report_id", plan->report_id}});
    co_return;
  }
  // 7.
  auto http_request = evidence::peer_evidence_request(std::move(*url), *plan);
  auto post = [http_request = std::move(http_request)] { return http::send(http_request); };
  auto posting = runtime::spawn_blocking(runtime::shared().blocking_executor(), std::move(post));
  auto response = co_await std::move(posting);
  if (!response) {
    logging::warn(LOG_TARGET, "[CV-EVIDENCE] POST of host section failed",
                  {{"report_id", plan->report_id}, {"error", response.error().message}});
    co_return;
  }
  // Reached for any HTTP answer, error statuses included; the "http" field is what tells
  // acceptance from rejection.
  logging::info(LOG_TARGET, "[CV-EVIDENCE] posted host section for 0x5C",
                {{"report_id", plan->report_id},
                 {"declined", plan->declined},
                 {"gzip_len", plan->body.size()},
                 {"http", response->status}});
}

// Best effort: each way out is logged and none is reported to the caller. A missing token or
// unusable address is only a debug line, while a refused cleartext address or a failed POST is a
// warning.
net::awaitable<void> post_session_summary(std::string relay_url, evidence::SessionSummaryUpload plan) {
  // 1.
  auto url = evidence::session_summary_url_from_relay_ws(relay_url, plan.session_id);
  if (!url) {
    logging::debug(LOG_TARGET, "[CV-O6] unusable relay url — not posting connection summary",
                   {{"session_id", plan.session_id}});
    co_return;
  }
  // 2-4 on the blocking pool: the token is a stored file, the POST may stall.
  auto read_and_post = [url = std::move(*url), plan = std::move(plan)]() mutable {
    auto token = corvane_core::storage::load_agent_token();
    // A token of nothing but whitespace counts as absent.
    if (!token || corvane_core::text::trim_unicode_whitespace(*token).empty()) {
      logging::debug(LOG_TARGET, "[CV-O6] no agent token — not posting connection summary",
                     {{"session_id", plan.session_id}});
      return false;
    }
    // Must stay ahead of the send, which puts the agent token into the request.
    if (corvane_core::ws_url::cleartext_refusal(url)) {
      logging::warn(LOG_TARGET,
                    "[CV-O6] refusing to send the agent token over plain http — not posting connection summary",
                    {{"session_id", plan.session_id}});
      return false;
    }
    // The address is moved out here, which is why the lambda is mutable. The plan is only lent, as
    // the log lines below still need its session id.
    auto response = http::send(evidence::summary_request(std::move(url), *token, plan));
    if (!response) {
      logging::warn(LOG_TARGET, "[CV-O6] POST of connection summary failed",
                    {{"session_id", plan.session_id}, {"error", response.error().message}});
      return false;
    }
    logging::info(LOG_TARGET, "[CV-O6] posted connection summary",
                  {{"session_id", plan.session_id}, {"http", response->status}});
    return true;
  };
  auto posting = runtime::spawn_blocking(runtime::shared().blocking_executor(), std::move(read_and_post));
  (void)co_await std::move(posting);
}

}  // namespace corvane_host_runtime::host_runtime
