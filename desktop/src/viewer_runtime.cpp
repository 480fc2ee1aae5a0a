// The viewer session's message loop up to and through the handshake.
#include "corvane_desktop/viewer_runtime.h"

#include <boost/asio/this_coro.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/io/select.h"
#include "corvane_core/logging.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_viewer_core/io/lan.h"
#include "corvane_viewer_core/io/relay.h"

namespace corvane_desktop::viewer_runtime {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace runtime = corvane_core::runtime;
namespace vc = corvane_desktop::viewer_commands;

// Defaulted here so that code which only includes the header does not need the complete types of
// what the members own.
ConsumerDeps::ConsumerDeps() = default;
ConsumerDeps::ConsumerDeps(ConsumerDeps&&) noexcept = default;
ConsumerDeps& ConsumerDeps::operator=(ConsumerDeps&&) noexcept = default;
ConsumerDeps::~ConsumerDeps() = default;

// Does not wait or report back: without a queue, or when the queue refuses, the frame is dropped
// with a warning. During the handshake such a loss shows up only as a host that does not answer,
// which the deadline in run_consumer ends.
void RealViewerTransport::send(Source kind, Bytes frame) {
  auto& queue = kind == Source::Lan ? lan_ : relay_;
  const std::string transport(driver::source_name(kind));
  if (!queue) {
    logging::warn(LOG_TARGET, "viewer send: no handle for target transport \u2014 dropping frame",
                  {{"transport", transport}});
    return;
  }
  if (!queue->try_send(std::move(frame))) {
    logging::warn(LOG_TARGET, "viewer send: WS writer gone \u2014 dropping frame", {{"transport", transport}});
  }
}

// True means the relay client was dealt with here, its close running in the background; a null
// relay pointer also gives true, with nothing to close. False means a LAN client, destroyed
// together with the parameter.
bool ViewerTransportClient::close_detached(ViewerTransportClient client) {
  if (auto* relay = std::get_if<std::unique_ptr<vt::relay::RelayClient>>(&client.value)) {
    std::shared_ptr<vt::relay::RelayClient> owned(std::move(*relay));
    if (!owned) return true;
    auto& rt = runtime::shared();
    // The client is passed as an argument rather than captured, because a coroutine's frame keeps
    // its parameters but not the lambda's captures. That copy keeps the client alive until close
    // has finished.
    auto closing = runtime::spawn(rt.executor(), LOG_TARGET, "viewer relay close",
                                  [](std::shared_ptr<vt::relay::RelayClient> c) -> net::awaitable<void> {
                                    co_await c->close();
                                  }(owned));
    // The close runs to its end on its own: its handle is kept (finished
    // ones are let go as new closes come) so that nothing aborts it.
    static std::mutex closes_mu;
    static std::vector<runtime::TaskHandle<runtime::Unit>> closes;
    // The list is shared by all callers, so pruning and adding happen under one lock. Pruning
    // first keeps it to the closes still running and the new one.
    std::lock_guard lock(closes_mu);
    std::erase_if(closes, [](const auto& h) { return h.finished(); });
    closes.push_back(std::move(closing));
    return true;
  }
  return false;  // the LAN client is dropped with `client`
}

// Carries out the driver's actions in order. A Fail returns at once, drops the actions after it
// and overrides an earlier Established, though frames before it have already been sent.
HandshakeOutcome apply_handshake_actions(driver::ConnectionDriver& drv, ViewerTransport& transport,
                                         driver::Actions actions) {
  std::optional<std::string> established;
  for (auto& action : actions) {
    if (auto* send = action.get_if<driver::Action::SendFrame>()) {
      transport.send(send->source, std::move(send->frame));
    } else if (auto* e = action.get_if<driver::Action::Established>()) {
      logging::info(LOG_TARGET, "viewer session established", {{"session_id", e->session_id}});
      established = e->session_id;
    } else if (auto* f = action.get_if<driver::Action::Fail>()) {
      logging::error(LOG_TARGET, "viewer handshake failed terminally",
                     {{"recoverable", f->retryable}, {"reason", f->reason}});
      return HandshakeOutcome{HandshakeOutcome::Failed{f->reason, f->retryable}};
    }
  }
  if (!established) return HandshakeOutcome{HandshakeOutcome::Continue{}};
  // The session is taken only after all the actions, so the last handshake frames go out first. An
  // Established action without a session counts as Continue, and the loop keeps waiting.
  auto session = drv.take_session();
  if (!session) return HandshakeOutcome{HandshakeOutcome::Continue{}};
  return HandshakeOutcome{HandshakeOutcome::Established{std::move(*session), std::move(*established)}};
}

// Sends the opening frames of the handshake; run_consumer does not call it. Only a failure becomes
// an error, carrying the reason but not the retryable flag.
std::expected<void, std::string> prime_connection(driver::ConnectionDriver& drv, ViewerTransport& transport,
                                                  Source source) {
  auto outcome = apply_handshake_actions(drv, transport, drv.on_connect(source));
  if (auto* failed = std::get_if<HandshakeOutcome::Failed>(&outcome.value)) {
    return std::unexpected(std::move(failed->reason));
  }
  return {};
}

namespace {

// The loop's branches, in the order they are added.
enum Branch : std::size_t { DEADLINE, INBOUND, TICK_4MS, TICK_1S, TICK_10MS, TICK_700MS, BRANCH_COUNT };

}  // namespace

// Runs one viewer attempt from handshake to end. The handlers capture this frame's locals by
// reference and share streaming and exit without a lock, so they have to run inside sel.next, one
// at a time.
net::awaitable<ConsumerExit> run_consumer(ConsumerDeps deps, Source source, EstablishedHook on_established) {
  const Bytes pinned_key = deps.pinned_host_key;
  std::optional<corvane_core::crypto::NoiseSession> streaming;  // the established session
  // Empty while the loop should go on; a handler ends the loop by filling it.
  std::optional<ConsumerExit> exit;
  const auto budget = deps.establish_timeout;
  const auto start = std::chrono::steady_clock::now();

  // Branches have to be added in the order of the Branch enum, because DEADLINE is later used as
  // an index into them.
  corvane_core::select::Select<> sel(corvane_core::select::random_seed(), start);
  // The deadline, due once at start + budget (its later ticks never come:
  // the branch is disabled or the loop has ended by then).
  sel.timer(budget, [&](auto) {
    // Checked here as well as by disabling the branch, so a tick arriving right after
    // establishment cannot end a live session.
    if (streaming) return;
    logging::warn(LOG_TARGET,
                  "viewer session did not establish within its budget \u2014 ending the attempt so the supervisor "
                  "can advance or fail it",
                  {{"timeout_ms", budget.count()}, {"source", source == Source::Lan ? "Lan" : "Relay"}});
    // The cause carries the budget in milliseconds, and false records that no session was
    // established.
    exit = ConsumerExit::Closed{vt::CloseCause::HostSilent{static_cast<std::uint64_t>(budget.count())}, false};
  });
  sel.channel(deps.inbound, [&](std::optional<vt::ViewerInbound> item, auto) {
    // Read before the item is handled; the Closed exits below use it to tell a lost session from
    // an attempt that never got through.
    const bool established = streaming.has_value();
    if (!item) {
      logging::warn(LOG_TARGET,
                    "viewer inbound plane closed (all transport senders dropped) - ending consumer",
                    {{"established", established}});
      exit = ConsumerExit::Closed{std::nullopt, established};
      return;
    }
    // Points into item, so it is valid only during this call. Frames from both transports are
    // handled alike, and the source given to the driver is run_consumer's parameter, not the
    // frame's type.
    const Bytes* bytes = nullptr;
    if (auto* f = item->get_if<vt::ViewerInbound::LanFrame>()) bytes = &f->bytes;
    if (auto* f = item->get_if<vt::ViewerInbound::RelayFrame>()) bytes = &f->bytes;
    if (item->is<vt::ViewerInbound::RelayUp>()) {
      logging::info(LOG_TARGET, "viewer relay connected");
      return;
    }
    const vt::CloseCause* cause = nullptr;
    if (auto* c = item->get_if<vt::ViewerInbound::LanClosed>()) cause = &c->cause;
    if (auto* c = item->get_if<vt::ViewerInbound::RelayClosed>()) cause = &c->cause;
    if (cause) {
      logging::warn(LOG_TARGET, "viewer transport closed \u2014 ending consumer",
                    {{"cause", cause->display()}, {"established", established}});
      exit = ConsumerExit::Closed{*cause, established};
      return;
    }
    if (!bytes || streaming) return;  // the streaming dispatch takes frames once established
    const auto wire = driver::parse_wire(*bytes);
    if (!wire) return;  // under 8 bytes
    auto outcome = apply_handshake_actions(*deps.driver, *deps.transport,
                                           deps.driver->on_message(source, wire->header, wire->body));
    if (auto* failed = std::get_if<HandshakeOutcome::Failed>(&outcome.value)) {
      exit = ConsumerExit::HandshakeFailed{failed->reason, failed->recoverable};
      return;
    }
    auto* done = std::get_if<HandshakeOutcome::Established>(&outcome.value);
    if (!done) return;
    // Establishment.
    if (source == Source::Lan && deps.direct_url) {
      // Runs only once the handshake is complete, so an address that never got that far is not
      // stored. A failed write is logged and the session goes on without it.
      auto remembered = corvane_core::trusted_direct::remember_authenticated(deps.driver->config().target_host_id,
                                                                             pinned_key, *deps.direct_url);
      if (!remembered) {
        logging::warn(LOG_TARGET, "trusted direct cache write failed", {{"error", remembered.error().to_string()}});
      }
    }
    // Without a size the stored width and height stay as they were, and the display list is not
    // published either, since it is nested here.
    if (const auto& size = deps.driver->display_size()) {
      deps.capture_width->store(static_cast<double>(size->first));
      deps.capture_height->store(static_cast<double>(size->second));
      if (const auto& displays = deps.driver->displays()) {
        std::vector<std::string> labels;
        for (const auto& d : *displays) labels.push_back(d.name);
        vc::set_viewer_displays(std::move(labels), deps.driver->current_display());
      }
      if (deps.source_size) deps.source_size(static_cast<double>(size->first), static_cast<double>(size->second));
    }
    {
      // The lock covers only this assignment and is released before on_established runs.
      std::lock_guard lock(deps.session_id->mu);
      deps.session_id->value = done->session_id;
    }
    const auto [removable, slots] = deps.driver->virtual_display_removal_state();
    vc::set_virtual_display_removal_state(removable, slots);
    vc::VIEWER_HOST_VIRTUAL_DISPLAY.store(deps.driver->host_virtual_display());
    // Called while done->session still holds the session, which the next line moves away. The
    // display state and session id are already published by then, but streaming is still empty.
    if (on_established) on_established(done->session, done->session_id);
    streaming.emplace(std::move(done->session));
  });
  // The periodic work of a streaming session hangs on these ticks; during
  // the handshake they do nothing.
  sel.timer(std::chrono::milliseconds(4), [](auto) {});
  // The four ticks hold indices 2 to 5 after DEADLINE and INBOUND; removing or reordering one
  // would shift the others away from the enum.
  sel.timer(std::chrono::seconds(1), [](auto) {});
  sel.timer(std::chrono::milliseconds(10), [](auto) {});
  sel.timer(std::chrono::milliseconds(700), [](auto) {});
  // Ties the deadline to start: with a budget of 10,000 ms it falls due 10 seconds after start,
  // however long the setup took.
  sel.reschedule(DEADLINE, start + budget);

  corvane_core::select::Disabled disabled(BRANCH_COUNT);
  while (!exit) {
    // Set again on each round, which changes nothing after the first; without it the timer would
    // keep waking a streaming session once per budget.
    if (streaming) disabled.set(DEADLINE);
    co_await sel.next(disabled);
  }
  // The end: drop the established state, close the inbound channel and the
  // dependencies (the driver and the transport handle go with them).
  streaming.reset();
  deps.inbound.close();
  // The loop is left only when exit is filled, so there is a value to move.
  co_return std::move(*exit);
}

}  // namespace corvane_desktop::viewer_runtime
