// The viewer session's message loop: the handshake steps, the handlers of
// its branches and the establishment (the select over them is in
// viewer_consumer.h).
#include "corvane_desktop/viewer_runtime.h"

#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_core/visit.h"
#include "corvane_desktop/blob_clipboard.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_consumer.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_streaming.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/control.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/io/lan.h"
#include "corvane_viewer_core/io/relay.h"
#include "corvane_viewer_core/io/transport.h"
#include "corvane_viewer_linux/display.h"

namespace corvane_desktop::viewer_runtime {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace runtime = corvane_core::runtime;
namespace vc = corvane_desktop::viewer_commands;

// Carries a viewer session from its opening frames to its exit. Items from the transports enter
// through on_inbound; frames go to the connection driver until establish builds the streaming
// state, and to that state afterwards. s.streaming therefore marks the phase, and the tick
// handlers do nothing while it is empty. Handlers share one ConsumerState without a lock, so they
// must run one at a time, and they end the session by setting s.exit rather than by tearing down.
// Requests from the user interface arrive in globals that the ticks swap out. finish does the
// teardown once.
ConsumerDeps::ConsumerDeps() = default;
ConsumerDeps::ConsumerDeps(ConsumerDeps&&) noexcept = default;
ConsumerDeps& ConsumerDeps::operator=(ConsumerDeps&&) noexcept = default;
ConsumerDeps::~ConsumerDeps() = default;

// Gives the caller no result: a frame with no queue, or one whose writer has gone, is logged and
// dropped. The end of the connection reaches the consumer separately, as a closed item on the
// inbound plane.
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

// Returns true if the client was a relay client, even an empty one, and false for a LAN client,
// which is destroyed with the by-value parameter.
bool ViewerTransportClient::close_detached(ViewerTransportClient client) {
  if (auto* relay = std::get_if<std::unique_ptr<vt::relay::RelayClient>>(&client.value)) {
    // Turned into a shared pointer so that the closing task holds its own reference and the client
    // outlives this call.
    std::shared_ptr<vt::relay::RelayClient> owned(std::move(*relay));
    if (!owned) return true;
    auto& rt = runtime::shared();
    // The lambda captures nothing and takes the client as a parameter, because a coroutine's
    // parameters are copied into its frame while captures would vanish with the temporary lambda.
    auto closing = runtime::spawn(rt.executor(), LOG_TARGET, "viewer relay close",
                                  [](std::shared_ptr<vt::relay::RelayClient> c) -> net::awaitable<void> {
                                    co_await c->close();
                                  }(owned));
    // The close runs to its end on its own: its handle is kept (finished
    // ones are let go as new closes come) so that nothing aborts it.
    static std::mutex closes_mu;
    static std::vector<runtime::TaskHandle<runtime::Unit>> closes;
    std::lock_guard lock(closes_mu);
    // Finished handles are removed only when another close arrives, so after a quiet spell the
    // list can still hold some. Dropping a finished handle aborts nothing.
    std::erase_if(closes, [](const auto& h) { return h.finished(); });
    closes.push_back(std::move(closing));
    return true;
  }
  return false;  // the LAN client is dropped with `client`
}

// Carries out the driver's actions in order and reduces them to one outcome. A failure wins over
// an establishment seen earlier in the same batch; frames listed before the failure have been
// handed to the transport by then.
HandshakeOutcome apply_handshake_actions(driver::ConnectionDriver& drv, ViewerTransport& transport,
                                         driver::Actions actions) {
  // The id is only noted here and the loop goes on, so frames that follow the Established action
  // are still sent before the session is handed over.
  std::optional<std::string> established;
  std::optional<HandshakeOutcome::Failed> failed;
  for (auto& action : actions) {
    corvane_core::visit_each(
        action.value, corvane_core::Ignoring<>{},
        corvane_core::Overloaded{
            [&](driver::Action::SendFrame& send) { transport.send(send.source, std::move(send.frame)); },
            [&](driver::Action::Established& e) {
              logging::info(LOG_TARGET, "viewer session established", {{"session_id", e.session_id}});
              established = e.session_id;
            },
            [&](driver::Action::Fail& f) {
              logging::error(LOG_TARGET, "viewer handshake failed terminally",
                             {{"recoverable", f.retryable}, {"reason", f.reason}});
              failed = HandshakeOutcome::Failed{f.reason, f.retryable};
            },
        });
    // A failure drops the actions after it.
    if (failed) return HandshakeOutcome{std::move(*failed)};
  }
  if (!established) return HandshakeOutcome{HandshakeOutcome::Continue{}};
  // Moves the session out of the driver. If the driver has none to give, the handshake counts as
  // still running and the establish budget ends the attempt.
  auto session = drv.take_session();
  if (!session) return HandshakeOutcome{HandshakeOutcome::Continue{}};
  return HandshakeOutcome{HandshakeOutcome::Established{std::move(*session), std::move(*established)}};
}

// Sends the driver's opening frames for this source. On failure just the reason is passed on, not
// whether a retry makes sense.
std::expected<void, std::string> prime_connection(driver::ConnectionDriver& drv, ViewerTransport& transport,
                                                  Source source) {
  auto outcome = apply_handshake_actions(drv, transport, drv.on_connect(source));
  if (auto* failed = std::get_if<HandshakeOutcome::Failed>(&outcome.value)) {
    return std::unexpected(std::move(failed->reason));
  }
  return {};
}

namespace {

// The client capability byte with the clipboard-image bit as the setting
// and the provider allow now.
std::uint8_t caps_with_images(std::uint8_t caps, bool images) {
  // Touches one bit and leaves the other capabilities as they were. The casts undo the promotion
  // to int that the bit operators cause.
  return images ? static_cast<std::uint8_t>(caps | corvane_viewer_core::control::CAPS_CLIPBOARD_IMAGES)
                : static_cast<std::uint8_t>(caps & ~corvane_viewer_core::control::CAPS_CLIPBOARD_IMAGES);
}

const char* source_text(Source source) { return source == Source::Lan ? "Lan" : "Relay"; }

// Every end of a streaming session: the clipboard images, the file session
// and the status field they feed.
void end_streaming_state(ConsumerState& s) {
  // Reached from on_streaming_frame when the host ends the session and again from finish, so the
  // flag makes the second call do nothing. It needs s.streaming and must run before that is reset.
  if (!s.streaming || s.streaming_state_ended) return;
  s.streaming_state_ended = true;
  s.streaming->clipboard_blobs().reset();
  if (auto* files = s.streaming->files()) files->end_session();
  vc::viewer_status()->clipboard_image.reset();
}

// Records the exit and leaves the teardown to finish. The established flag lets the receiver of
// the exit tell a lost session from an attempt that did not get through.
void on_transport_closed(ConsumerState& s, const vt::CloseCause& cause) {
  const bool established = s.streaming.has_value();
  logging::warn(LOG_TARGET, "viewer transport closed \u2014 ending consumer",
                {{"cause", cause.display()}, {"established", established}});
  s.exit = ConsumerExit::Closed{cause, established};
}

// A frame of the established session.
void on_streaming_frame(ConsumerState& s, const Bytes& bytes, Instant arrival, Instant now) {
  auto& deps = s.deps;
  // Anything but the relay's own pong shows the host is still there.
  if (bytes.empty() || bytes.front() != corvane_proto::msg_type::RELAY_PONG) s.silence_due = now + HOST_SILENCE_BOUND;
  // on_media receives pointers to these two values and may change them, so they are read before
  // and after the call to notice a new capture size.
  const double w0 = deps.capture_width->load();
  const double h0 = deps.capture_height->load();
  auto end = s.streaming->on_media(bytes, deps.decode_input, deps.audio_output.get(), deps.clipboard.get(),
                                   deps.display_sink.get(), deps.capture_width, deps.capture_height, arrival, now);
  if (end) {
    end_streaming_state(s);
    // Names the reason now, because finish later ends the evidence with "unknown".
    s.evidence.end("session_end");
    s.exit = ConsumerExit::HostEnded{end->session_id, end->recoverable};
    return;
  }
  const double w1 = deps.capture_width->load();
  const double h1 = deps.capture_height->load();
  // Compares shapes, not sizes. Going from 1920x1080 to 1280x720 keeps the ratio at 1.78 and
  // changes nothing, while 1920x1200 gives 1.6, a change of 10 percent, and refits the window. The
  // checks for zero skip a size that is not known yet and avoid dividing by it.
  if (w0 > 0 && h0 > 0 && w1 > 0 && h1 > 0 && std::abs(w0 / h0 - w1 / h1) / (w0 / h0) > 0.01 && deps.source_size) {
    deps.source_size(w1, h1);
    logging::info(LOG_TARGET, "[CV-VIEW] capture aspect changed \u2014 re-fitting the viewer window",
                  {{"from_w", w0}, {"from_h", h0}, {"to_w", w1}, {"to_h", h1}});
  }
}

// A frame while the handshake runs: the connection driver's, but for a
// SESSION_END, which ends the attempt at once.
void on_handshake_frame(ConsumerState& s, const Bytes& bytes, Instant now) {
  const auto wire = driver::parse_wire(bytes);
  if (!wire) return;  // under 8 bytes
  // Caught ahead of the driver so that the host's own reason reaches the user at once, instead of
  // the attempt running on until its budget is spent.
  if (wire->header.msg_type == corvane_proto::msg_type::SESSION_END) {
    auto failed = handshake_session_end(wire->body);
    logging::warn(LOG_TARGET, "[CV-VIEW] the host ended the session before it began",
                  {{"reason", failed.reason}, {"recoverable", failed.recoverable}, {"source", source_text(s.source)}});
    s.exit = std::move(failed);
    return;
  }
  auto& drv = *s.deps.driver;
  auto outcome =
      apply_handshake_actions(drv, *s.deps.transport, drv.on_message(s.source, wire->header, wire->body));
  if (auto* failed = std::get_if<HandshakeOutcome::Failed>(&outcome.value)) {
    // The last two fields stay empty because this failure comes from the driver; the fixed texts
    // with hints come from handshake_session_end.
    s.exit = ConsumerExit::HandshakeFailed{failed->reason, failed->recoverable, false, {}};
    return;
  }
  if (auto* done = std::get_if<HandshakeOutcome::Established>(&outcome.value)) establish(s, std::move(*done), now);
}

// A frame from the host: the relay's notices first, then the session's or
// the handshake's.
void on_frame(ConsumerState& s, const Bytes& bytes, Instant arrival, Instant now) {
  // A frame taken by one of these two handlers returns before the streaming code, so it does not
  // push the silence deadline back.
  if (handle_unpair_notify_frame(bytes, s.source, *s.deps.transport)) return;
  if (handle_evidence_request_frame(bytes, s.source)) return;
  // establish sets s.streaming, so the frame that completes the handshake is the last one to take
  // the other branch.
  if (s.streaming) {
    on_streaming_frame(s, bytes, arrival, now);
  } else {
    on_handshake_frame(s, bytes, now);
  }
}

}  // namespace

// Turns the host's SESSION_END into a failure to show. Two known reasons get a fixed text and a
// hint and are not recoverable, whatever the frame says about retrying. Other reasons are passed
// through with the frame's own retry flag.
ConsumerExit::HandshakeFailed handshake_session_end(corvane_proto::ByteView body) {
  const auto end = corvane_viewer_core::control::parse_session_end_full(body);
  // A body that does not parse and one without a reason both become an empty string, which selects
  // the generic text at the end.
  const std::string reason = end && end->reason ? *end->reason : std::string();
  if (reason == corvane_proto::control::NOT_ACCEPTING_REASON) {
    return {std::string(HOST_NOT_ACCEPTING_TEXT), false, true, std::string(HOST_NOT_ACCEPTING_HINT)};
  }
  // The relay's word for a host it has no connection to.
  if (reason == "host offline") return {std::string(HOST_OFFLINE_TEXT), false, true, std::string(HOST_OFFLINE_HINT)};
  // A reason "busy" marked retryable gives the text "busy" and a recoverable failure. A body that
  // did not parse gives the generic text and is not recoverable, as `end` is tested before its
  // flag is read.
  return {reason.empty() ? std::string("the host ended the session before it began") : reason, end && end->retryable, false,
          {}};
}

// pinned_key and budget read from `deps`, since `d` has been moved from by then. Members are
// initialised in the order of their declaration, so `deps` must stay declared before both.
ConsumerState::ConsumerState(ConsumerDeps d, Source src, EstablishedHook hook, Instant start_at)
    : deps(std::move(d)),
      source(src),
      on_established(std::move(hook)),
      pinned_key(deps.pinned_host_key),
      budget(deps.establish_timeout),
      start(start_at),
      previous_1s(start_at) {}

// Makes a consumer that is dropped halfway, for instance by cancellation, clean up as well. After
// an earlier finish this does nothing.
ConsumerState::~ConsumerState() { finish(*this); }

// The order matters: end_streaming_state and the evidence come while the streaming state still
// exists, then it is destroyed, and the inbound plane is closed last.
void finish(ConsumerState& s) {
  if (std::exchange(s.finished, true)) return;
  end_streaming_state(s);
  // The reason for exits that did not name one themselves, such as a closed transport or a silent
  // host.
  s.evidence.end("unknown");
  s.streaming.reset();
  s.deps.inbound.close();
}

// Does nothing once the session is established, so the deadline may fire late without harm.
void on_deadline(ConsumerState& s, Instant) {
  if (s.streaming) return;
  logging::warn(LOG_TARGET,
                "viewer session did not establish within its budget \u2014 ending the attempt so the supervisor "
                "can advance or fail it",
                {{"timeout_ms", s.budget.count()}, {"source", source_text(s.source)}});
  // Reported as a silent host with the whole budget as the time, and with established false, which
  // sets it apart from the silence exit of a running session.
  s.exit = ConsumerExit::Closed{vt::CloseCause::HostSilent{static_cast<std::uint64_t>(s.budget.count())}, false};
}

// An empty item means that the senders are gone, and the exit then carries no cause. Closed items
// do carry the transport's cause.
void on_inbound(ConsumerState& s, std::optional<vt::ViewerInbound> item, Instant now) {
  if (!item) {
    logging::warn(LOG_TARGET, "viewer inbound plane closed (all transport senders dropped) - ending consumer",
                  {{"established", s.streaming.has_value()}});
    s.exit = ConsumerExit::Closed{std::nullopt, s.streaming.has_value()};
    return;
  }
  // Every kind of plane item is handled: a new one does not compile until
  // it is handled here or listed as ignored.
  corvane_core::visit_each(item->value, corvane_core::Ignoring<>{},
                           corvane_core::Overloaded{
                               [&](vt::ViewerInbound::LanFrame& f) { on_frame(s, f.bytes, f.at, now); },
                               [&](vt::ViewerInbound::RelayFrame& f) { on_frame(s, f.bytes, f.at, now); },
                               [&](vt::ViewerInbound::RelayUp&) { logging::info(LOG_TARGET, "viewer relay connected"); },
                               [&](vt::ViewerInbound::LanClosed& c) { on_transport_closed(s, c.cause); },
                               [&](vt::ViewerInbound::RelayClosed& c) { on_transport_closed(s, c.cause); },
                           });
}

// Moves the session from handshake to streaming. The order counts: the size and the hook come
// first, then the streaming state, then what hangs on it, and the clocks start last.
void establish(ConsumerState& s, HandshakeOutcome::Established done, Instant now) {
  auto& deps = s.deps;
  auto& drv = *deps.driver;
  // Remembers the address only now that the handshake has completed, together with the pinned key,
  // and only for a LAN connection. A failed write is logged and the session goes on, as the cache
  // serves later connects.
  if (s.source == Source::Lan && deps.direct_url) {
    auto remembered = corvane_core::trusted_direct::remember_authenticated(drv.config().target_host_id, s.pinned_key,
                                                                           *deps.direct_url);
    if (!remembered) {
      logging::warn(LOG_TARGET, "trusted direct cache write failed", {{"error", remembered.error().to_string()}});
    }
  }
  // The size is stored before the window is fitted to it. Display names are published only along
  // with a size, so without one the displays known before stay listed.
  if (const auto& size = drv.display_size()) {
    deps.capture_width->store(static_cast<double>(size->first));
    deps.capture_height->store(static_cast<double>(size->second));
    if (const auto& displays = drv.displays()) {
      std::vector<std::string> labels;
      for (const auto& d : *displays) labels.push_back(d.name);
      vc::set_viewer_displays(std::move(labels), drv.current_display());
    }
    if (deps.source_size) deps.source_size(static_cast<double>(size->first), static_cast<double>(size->second));
  }
  {
    // The slot is shared through `deps`, so readers elsewhere must take the same mutex.
    std::lock_guard lock(deps.session_id->mu);
    deps.session_id->value = done.session_id;
  }
  // Runs before the session is moved into `init` below; after that move the hook would be given an
  // emptied session.
  if (s.on_established) s.on_established(done.session, done.session_id);

  auto* display = deps.display_sink.get();
  StreamingInit init;
  init.transport = deps.transport.get();
  init.source = s.source;
  init.session_id = done.session_id;
  init.host_device_id = drv.config().target_host_id;
  init.host_key = s.pinned_key;
  init.features = host_features_of(drv);
  init.host_file_caps = drv.host_file_caps();
  // The counters below were already running before this session, so their present values are
  // recorded as a starting point for it.
  init.plane_drops_baseline = vt::plane_drops_snapshot();
  init.displayed_baseline = display ? display->frame_count_snapshot() : 0;
  init.arrival_bytes = vt::ARRIVAL_BYTES.load();
  init.media_trace = deps.media_trace;
  init.reassembler_seed = deps.reassembler_seed;
  init.epoch = now;
  init.noise = std::move(done.session);
  // From here on on_frame sends frames to on_streaming_frame.
  s.streaming.emplace(std::move(init));

  // The same test runs again in on_tick_700ms, since the setting can change during the session.
  const bool images = images_allowed(deps.clipboard.get(), vc::VIEWER_CLIPBOARD_AUTO_SYNC.load());
  s.streaming->clipboard_blobs().set_enabled(images);
  const auto cls = static_cast<std::uint8_t>(deps.transport_class);
  s.streaming->set_files(std::make_unique<viewer_files::ViewerFsState>(
      viewer_files::ViewerFsState::begin_session(done.session_id, drv.host_file_caps(), cls)));
  // Used as bit flags: 0x06 would log both fs_browse and file as true, 0x02 only file.
  const std::uint8_t host_caps = drv.host_file_caps();
  logging::info(LOG_TARGET, "[CV-VIEW-FS] file-transfer capability negotiated",
                {{"fs_browse", (host_caps & 0x04) != 0},
                 {"file", (host_caps & 0x02) != 0},
                 {"local_provider", viewer_files::local_available()},
                 {"local_file", viewer_files::local_available()}});
  logging::info(LOG_TARGET, "[CV-VIEW] clipboard-image capability negotiated",
                {{"host_blob_caps", host_caps},
                 {"local_blob_caps", drv.config().caps_byte},
                 {"local_clipboard_caps", images ? 1 : 0}});
  const auto [removable, slots] = drv.virtual_display_removal_state();
  vc::set_virtual_display_removal_state(removable, slots);
  vc::VIEWER_HOST_VIRTUAL_DISPLAY.store(drv.host_virtual_display());
  s.evidence.begin(done.session_id, s.source == Source::Lan ? "lan" : "relay");
  // Restarted here so that the first report does not count the time of the handshake. The silence
  // deadline begins now too, and on_streaming_frame moves it forward.
  s.previous_1s = now;
  s.silence_due = now + HOST_SILENCE_BOUND;
}

// Collects requests that other code left in globals and sends them. Each is taken with an
// exchange, so it goes out once, and several display picks between two ticks collapse into the
// last.
void on_tick_4ms(ConsumerState& s, Instant now) {
  if (!s.streaming) return;
  auto& st = *s.streaming;
  auto& deps = s.deps;
  // The pump threw away frames that the decoder would have needed, so a new keyframe is requested
  // to give it a fresh start.
  if (deps.pump_backlog && deps.pump_backlog->exchange(false)) {
    logging::debug(LOG_TARGET, "[CV-VIEW] pump dropped a keyframe-less backlog \u2192 request IDR");
    st.send_request_keyframe(now);
  }
  // The flag is cleared before the value is read. A change that lands in between sets the flag
  // again and goes out on the next tick, so it is not lost.
  if (vc::VIEWER_CONTROL_STATE_DIRTY.exchange(false)) st.send_control_state(vc::VIEWER_VIEW_ONLY->load());
  const std::uint32_t pick = vc::VIEWER_PENDING_DISPLAY_PICK.exchange(vc::NO_DISPLAY_PICK);
  // Values from 0x80000000 up are not sent. NO_DISPLAY_PICK has to stay in that range, or an idle
  // tick would send it as a choice.
  if (pick < 0x8000'0000u) st.send_select_display(pick);
  std::optional<std::uint32_t> remove;
  {
    std::lock_guard lock(vc::VIEWER_PENDING_REMOVE_VDISPLAY.mu);
    // Taken out under the lock and sent after it is released, so the code that posts a request
    // does not wait for the sending.
    remove = std::exchange(vc::VIEWER_PENDING_REMOVE_VDISPLAY.value, std::nullopt);
  }
  // In view-only mode the request is dropped and not kept for later, as it has already been taken
  // from its slot.
  if (remove && !vc::VIEWER_VIEW_ONLY->load()) st.send_remove_virtual_display(*remove);
  std::optional<vc::VirtualDisplayRequest> add;
  {
    std::lock_guard lock(vc::VIEWER_PENDING_ADD_VDISPLAY.mu);
    add = std::exchange(vc::VIEWER_PENDING_ADD_VDISPLAY.value, std::nullopt);
  }
  if (add) st.send_add_virtual_display(add->width, add->height, add->refresh_hz);
  if (vc::VIEWER_PENDING_SAS.exchange(false)) st.send_request_sas();
  // Runs last, so the control messages above go ahead of the input. The same mailbox carries the
  // clipboard and file messages queued by the slower ticks.
  if (deps.input_mailbox) st.drain_and_seal_input(*deps.input_mailbox, deps.display_sink.get(), now);
}

void on_tick_1s(ConsumerState& s, Instant now) {
  if (!s.streaming) return;
  auto& st = *s.streaming;
  auto* display = s.deps.display_sink.get();
  // The measured time is used and not a fixed second, so a late tick does not inflate the rate.
  const auto elapsed = now - s.previous_1s;
  s.previous_1s = now;
  const auto summary = st.send_receiver_report(display ? display->frame_count_snapshot() : 0, elapsed);
  // The factor 8 treats throughput_bps as bytes per second: 125000 gives a rate of 1000000 and a
  // status of 1000 kbps.
  const double rate = summary.throughput_bps * 8.0;
  if (auto* files = st.files()) {
    // Zero is a valid rate. A negative, infinite or NaN value is passed as unknown.
    files->set_session_rate(std::isfinite(rate) && rate >= 0 ? std::optional<double>(rate) : std::nullopt);
  }
  {
    auto status = vc::viewer_status();
    const double kbps = std::isfinite(rate) ? std::round(rate / 1000.0) : 0.0;
    // Clamped before the cast, because converting a double outside the range of the target integer
    // is undefined in C++.
    status->throughput_kbps =
        kbps <= 0 ? 0u : kbps >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(kbps);
    status->window = vc::ViewerWindowStats{summary.skips, summary.jitter_ms, summary.depth, summary.max_gap_ms};
    status->keyframe_requests = st.keyframe_requests();
  }
  st.send_e2e_ping(now);
  // Only a relay connection has a relay to answer this. Its pong does not move the silence
  // deadline, so a live relay cannot hide a dead host.
  if (s.source == Source::Relay) st.send_relay_ping(now);
  // The rest of this tick is for tracing and is skipped unless the session was started with a
  // media trace.
  auto* trace = st.media_trace();
  if (!trace) return;
  const auto snap = display ? display->take_media_trace_snapshot() : std::nullopt;
  // Without a display or a snapshot the decode and renderer fields are logged as zeros, so the
  // line keeps its full set of fields.
  const corvane_viewer_core::display_trace::DisplayTraceSnapshot d =
      snap.value_or(corvane_viewer_core::display_trace::DisplayTraceSnapshot{});
  const auto r = d.renderer.value_or(corvane_viewer_core::display_trace::RendererMetricsSnapshot{});
  // Writes "none" for a gap that has no frame, so it is not mistaken for frame or time 0.
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  // The receive-side trace is reset after this line, so its counts and largest gaps cover the time
  // since the previous line and not the whole session.
  logging::info(LOG_TARGET, "[CV-TRACE-GUI] receive decode enqueue renderer stages",
                {{"t_mac_us", corvane_viewer_linux::display::trace_uptime_raw_micros()},
                 {"wire_arrived", trace->arrival.count},
                 {"wire_arrival_max_gap_us", trace->arrival.max_gap_us},
                 {"wire_arrival_max_gap_vseq", opt(trace->arrival.max_gap_frame)},
                 {"wire_arrival_max_gap_event_mac_us", opt(trace->arrival.max_gap_event_us)},
                 {"received", trace->dispatch.count},
                 {"receive_max_gap_us", trace->dispatch.max_gap_us},
                 {"receive_max_gap_pts_micros", opt(trace->dispatch.max_gap_frame)},
                 {"receive_max_gap_event_mac_us", opt(trace->dispatch.max_gap_event_us)},
                 {"receive_max_gap_vseq", opt(trace->dispatch.max_gap_frame)},
                 {"pump_handoff", trace->pump.count},
                 {"pump_handoff_max_gap_us", trace->pump.max_gap_us},
                 {"pump_handoff_max_gap_pts_micros", opt(trace->pump.max_gap_frame)},
                 {"pump_handoff_max_gap_event_mac_us", opt(trace->pump.max_gap_event_us)},
                 {"decoded", d.decoded.count},
                 {"decoded_max_gap_us", d.decoded.max_gap_us},
                 {"decoded_max_gap_pts_micros", opt(d.decoded.max_gap_pts_us)},
                 {"decoded_max_gap_event_mac_us", opt(d.decoded.max_gap_event_us)},
                 {"sample_built", d.sample_built.count},
                 {"layer_enqueued", d.layer_enqueued.count},
                 {"layer_enqueue_max_gap_us", d.layer_enqueued.max_gap_us},
                 {"layer_enqueue_max_gap_pts_micros", opt(d.layer_enqueued.max_gap_pts_us)},
                 {"layer_enqueue_max_gap_event_mac_us", opt(d.layer_enqueued.max_gap_event_us)},
                 {"renderer_captured_at_mac_us", r.captured_at_us},
                 {"renderer_eligible_total", r.eligible_total},
                 {"renderer_dropped_total", r.dropped_total},
                 {"renderer_delay_total_us", r.delay_total_us},
                 {"renderer_ready_for_display", r.ready_for_display}});
  *trace = MediaTrace{};
}

void on_tick_10ms(ConsumerState& s, Instant now) {
  if (!s.streaming) return;
  auto& st = *s.streaming;
  auto& mailbox = *s.deps.input_mailbox;
  // These messages are queued and not sent here; on_tick_4ms drains the mailbox and seals them in
  // order with the input.
  for (auto& [type, body] : st.clipboard_blobs().tick(now)) {
    mailbox.enqueue(corvane_viewer_core::mailbox::Outbound{type, std::move(body)});
  }
  if (auto* files = st.files()) {
    // Messages for fresh requests come first and those of running transfers are appended, so both
    // leave in that order.
    auto out = files->drain_requests(now);
    auto more = files->tick(now);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    // Covers clipboard images in both directions as well as file transfers, so it turns false only
    // when all three are idle.
    viewer_files::TRANSFER_ACTIVE.store(files->transfer_running() || st.clipboard_blobs().sending() ||
                                        st.clipboard_blobs().receiving());
    for (auto& [type, body] : out) mailbox.enqueue(corvane_viewer_core::mailbox::Outbound{type, std::move(body)});
  }
  auto label = st.clipboard_blobs().label();
  // The shared status is touched only when the text changes, not on each 10 ms tick.
  if (label != s.shown_image_label) {
    vc::viewer_status()->clipboard_image = label;
    s.shown_image_label = std::move(label);
  }
}

void on_tick_700ms(ConsumerState& s, Instant now) {
  if (!s.streaming) return;
  auto& st = *s.streaming;
  auto& deps = s.deps;
  // Cleared before the clipboard is checked, so a request made without a clipboard is discarded
  // and does not fire later.
  const bool force = vc::VIEWER_SEND_CLIPBOARD_NOW.exchange(false);
  auto* clipboard = deps.clipboard.get();
  if (!clipboard) return;
  const bool auto_sync = vc::VIEWER_CLIPBOARD_AUTO_SYNC.load();
  const bool images = images_allowed(clipboard, auto_sync);
  auto& drv = *deps.driver;
  // Worked out again on each tick because the setting or the provider may have changed; the host
  // is told only if the byte differs from the one the driver holds.
  const std::uint8_t caps = caps_with_images(drv.config().caps_byte, images);
  if (caps != drv.config().caps_byte) {
    st.clipboard_blobs().set_enabled(images);  // an inbound image goes when images stop
    // Image support can also end while auto sync stays on, and in that case an image already being
    // sent is left to finish.
    if (!auto_sync) st.clipboard_blobs().drop_sender();
    // Must come before client_info_bytes, which builds the message from the driver. It also makes
    // the next tick see equal bytes, so the change is announced once.
    drv.set_caps_byte(caps);
    deps.transport->send(s.source, drv.client_info_bytes(st.session_id()));
  }
  std::optional<corvane_core::platform::MarkedItem> item;
  // A forced send reads whatever the clipboard holds, changed or not, and does not depend on auto
  // sync or on the host's polling feature. The automatic path sends only when the poll reports a
  // change.
  if (force) {
    item = clipboard->read_item_marked();
  } else if (auto_sync && st.features().clipboard_poll) {
    item = clipboard->poll_change_marked();
  }
  if (!item) return;
  if (auto* text = std::get_if<corvane_core::platform::ClipboardText>(&item->item)) {
    auto body = corvane_proto::clipboard::encode_marked(st.session_id(), text->text, item->sensitive);
    // Text that cannot be encoded is given up without a log line, and with auto sync it is not
    // tried again until the poll reports another item.
    if (!body) return;
    const std::size_t bytes = text->text.size();
    deps.input_mailbox->enqueue(corvane_viewer_core::mailbox::ClipboardText{std::move(*body)});
    logging::info(LOG_TARGET, "[CV-VIEW] clipboard queued for send",
                  {{"bytes", bytes}, {"force", force}, {"sensitive", item->sensitive}});
  } else if (auto* image = std::get_if<corvane_core::platform::ClipboardImage>(&item->item)) {
    // Read before the image is moved into the sender, as the log line below still needs the size.
    const std::size_t bytes = image->png.size();
    // Only an offer goes out now; the image itself follows through clipboard_blobs().tick in
    // on_tick_10ms. The chunk size depends on the transport class. No offer is returned when the
    // sender declines the image.
    auto offer = st.clipboard_blobs().begin_send_marked(st.host_file_caps(), std::move(image->png), item->sensitive,
                                                        image_chunk_bytes(deps.transport_class), now);
    if (!offer) return;
    deps.input_mailbox->enqueue(corvane_viewer_core::mailbox::Outbound{offer->first, std::move(offer->second)});
    logging::info(LOG_TARGET, "[CV-VIEW] clipboard image offered", {{"bytes", bytes}, {"force", force}});
  }
}

// An established session that heard nothing from the host for the bound
// is lost: it ends as closed, so the supervisor reconnects.
void on_silence(ConsumerState& s, Instant) {
  // Before the session is established the time limit is on_deadline's.
  if (!s.streaming) return;
  const auto bound_ms = std::chrono::duration_cast<std::chrono::milliseconds>(HOST_SILENCE_BOUND).count();
  logging::warn(LOG_TARGET,
                "viewer session heard nothing from the host within its bound \u2014 ending it so the supervisor "
                "can reconnect",
                {{"silent_ms", bound_ms}, {"source", source_text(s.source)}});
  // The cause is the same as in on_deadline, but established is true and the time is the silence
  // bound.
  s.exit = ConsumerExit::Closed{vt::CloseCause::HostSilent{static_cast<std::uint64_t>(bound_ms)}, true};
}

// Not a coroutine itself: it fixes the clock type and hands back the awaitable of the template,
// into which the dependencies and the hook are moved.
net::awaitable<ConsumerExit> run_consumer(ConsumerDeps deps, Source source, EstablishedHook on_established) {
  return run_consumer_on<std::chrono::steady_clock>(std::move(deps), source, std::move(on_established));
}

}  // namespace corvane_desktop::viewer_runtime
