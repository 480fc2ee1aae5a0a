// The executor's relay side requests and the loop's wake-information
// refresh: Wake-on-LAN forwards (rate-limited, sent on the blocking pool),
// wake information, update pushes and evidence requests, each started as a
// short job of its own.
#include <thread>

#include <boost/asio/post.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"
#include "corvane_core/logging.h"
#include "corvane_core/wol.h"
#include "corvane_host_core/host_inventory.h"
#include "corvane_host_core/wake.h"
#include "corvane_host_runtime/relay_requests.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace runtime = corvane_core::runtime;

}  // namespace

// Checks the request on the loop and hands the sending to the blocking pool. The MAC is parsed
// before the limiter is asked, so a malformed one uses up no allowance.
void dispatch_wol_forward(LoopState& s, const std::string& target, const std::string& mac, Instant now) {
  // 1.
  auto packet = corvane_core::wol::build_magic_packet(mac);
  if (!packet) {
    // Peers decide how often this happens, so the line itself goes through a limiter.
    limited_line(s.peer_lines, now, logging::Level::Warn, "[CV-HOST-WOL] dropping forward with malformed MAC",
                 {{"target", target}, {"error", packet.error()}});
    return;
  }
  // Admission is counted by MAC, not by target name.
  if (!s.wol_limiter.admit(mac, now)) {
    limited_line(s.peer_lines, now, logging::Level::Warn, "[CV-HOST-WOL] forward rate-limited", {{"target", target}});
    return;
  }
  // 2-3. The send owns what it needs; nothing waits for it.
  net::post(runtime::shared().blocking_executor(), [platform = s.platform, packet = *packet, target,
                                                    suffix = mac_suffix(mac)] {
    // Nothing waits for this job, so an exception that left it would have no one to handle it. The
    // log line is the only trace of a failed send.
    try {
      auto readers = platform->wake_readers();
      const auto subnet = corvane_host_core::wake::own_subnet_broadcast(*readers);
      auto sender = platform->wol_sender();
      // The pause handed over here blocks its thread for 100 ms each time it is called, a reason
      // to run this on the pool and not on the loop.
      run_wol_forward(*sender, subnet, packet, target, suffix,
                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    } catch (...) {
      logging::warn(LOG_TARGET, "[CV-HOST-WOL] magic-packet broadcast failed",
                    {{"target", target}, {"error", corvane_core::exception_text(std::current_exception())}});
    }
  });
}

void send_wake_info(LoopState& s, bool dedupe) {
  // Without a relay there is nobody to send to, and the call does nothing.
  if (s.relay) spawn_wake_info(s.executor, *s.relay, dedupe, s.platform);
}

// The push ends in one of three ways: it goes to the updater in this process, it is ignored with a
// reason, or, when this process has no updater, it is parked on the status for another one to pick
// up.
void on_update_push(LoopState& s, const corvane_proto::UpdateAvailable& push, Instant now) {
  const std::string running = host_version();
  const auto route = route_update_push(push, running, update_push_handler_installed());
  if (const auto* to = std::get_if<UpdateRoute::Route>(&route.value)) {
    logging::info(LOG_TARGET, "[CV-UPDATE] routing the relay's update push to this process's updater",
                  {{"version", push.version},
                   {"countdown_s", to->countdown_s},
                   {"running", running},
                   {"manifest_url", push.manifest_url}});
    // Uses the countdown from the routing decision, not the one in the push.
    call_update_push_handler(push.version, to->countdown_s, now);
  } else if (const auto* ignored = std::get_if<UpdateRoute::Ignore>(&route.value)) {
    logging::warn(LOG_TARGET, "[CV-UPDATE] ignoring the relay's update push — a human has to take this one",
                  {{"version", push.version},
                   {"running", running},
                   {"min_version_for_push", push.min_version_for_push},
                   {"reason", ignored->reason}});
  } else {
    // The state is set and the push parked before the wake information goes out, so a message
    // built from them already names the new version.
    corvane_host_core::host_inventory::set_update_state("available", push.version);
    logging::info(LOG_TARGET,
                  "[CV-UPDATE] push handed to desktop — this process has no updater (service host); reported as "
                  "available and parked on the status snapshot",
                  {{"version", push.version}, {"countdown_s", push.countdown_s}, {"manifest_url", push.manifest_url}});
    park_update_push(push, corvane_core::clock::unix_now_secs());
    send_wake_info(s, true);
  }
}

namespace {

// Opens the evidence gate when it goes: a parameter of the answering task,
// so it goes with the task's frame however the task ends, started or not.
class EvidenceGate {
 public:
  explicit EvidenceGate(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)) {}
  // Moving empties the source, so just the last holder opens the gate. Otherwise the moved-from
  // parameter would open it while the answer is still running.
  EvidenceGate(EvidenceGate&& other) noexcept : gate_(std::move(other.gate_)) {}
  EvidenceGate& operator=(EvidenceGate&&) = delete;
  ~EvidenceGate() {
    // A moved-from gate is null here and must not be dereferenced.
    if (gate_) gate_->store(false);
  }

 private:
  // Shared with the loop state's own pointer, so the flag is still there if the task ends after
  // the loop state is gone.
  std::shared_ptr<std::atomic<bool>> gate_;
};

// The parameters are taken by value so that they live in the coroutine frame. The gate in
// particular has to stay there until the answer is finished.
net::awaitable<void> answer_evidence_request(EvidenceGate gate, corvane_proto::EvidenceRequest request,
                                             bool service_host, std::string relay_url) {
  (void)gate;
  co_await on_relay_evidence_request(std::move(request), service_host, std::move(relay_url));
}

}  // namespace

void on_evidence_request(LoopState& s, corvane_proto::EvidenceRequest request, Instant now) {
  // Tests and closes the gate in one step. True means an earlier request is still being answered,
  // so this one is dropped, not queued. After false the gate is closed, and the EvidenceGate made
  // below is what opens it again.
  if (s.evidence_answering->exchange(true)) {
    s.evidence_dropped_line.log(now, logging::Level::Warn, LOG_TARGET,
                                "[CV-EVIDENCE] evidence request dropped — the previous one is still being answered",
                                {{"report_id", request.report_id}});
    return;
  }
  // A configured SAS handler is what makes the answer count as coming from a service host.
  corvane_core::task::spawn(s.executor, LOG_TARGET, "evidence upload",
                            answer_evidence_request(EvidenceGate(s.evidence_answering), std::move(request),
                                                    static_cast<bool>(s.config.sas_handler), s.relay_url));
}

// Starts the upload as a task of its own and does not wait for it, so its outcome is not seen
// here.
void start_session_summary(LoopState& s, evidence::SessionSummaryUpload plan) {
  corvane_core::task::spawn(s.executor, LOG_TARGET, "session summary", post_session_summary(s.relay_url, std::move(plan)));
}

}  // namespace corvane_host_runtime::host_runtime
