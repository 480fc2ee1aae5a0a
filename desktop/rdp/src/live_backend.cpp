/*
 * Runs one remote desktop session behind an event interface that the caller polls. begin() builds
 * the engine's configuration, wires in the SSH tunnel if there is one, and gives the engine two
 * question objects that block until answer_certificate() or supply_credentials() sends a reply
 * through a channel. next_event() pumps the session and turns its statuses into events, queued
 * because one pump can yield several. cancel() refuses open questions before it drops the tunnel
 * and the session, so that an engine waiting for an answer is released first.
 */
#include "corvane_desktop/rdp/live_backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <numeric>

#include "corvane_desktop/rdp/rdp_copy.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_rdp/config.h"
#include "corvane_rdp/display.h"
#include "corvane_rdp/io/session.h"
#include "corvane_rdp/io/transport.h"

namespace corvane_desktop::rdp::backend {

std::string BackendError::display() const {
  return message.value_or("Connecting to a computer by address is not available in this build yet.");
}

}  // namespace corvane_desktop::rdp::backend

namespace corvane_desktop::rdp::live_backend {

namespace ch = corvane_core::channel;
namespace ev = backend::event;
namespace st = corvane_viewer_core::rdp_backend::status;
using backend::BackendError;
using backend::BackendEvent;
using corvane_rdp::credentials::Secret;
using corvane_rdp::error::RdpError;
using corvane_ssh_tunnel::pipe::StreamError;
using corvane_ssh_tunnel::pipe::StreamErrorKind;
using corvane_ssh_tunnel::pipe::TunnelStream;

namespace {

// end_event() compares the tunnel's failure message with this text exactly. If the two wordings
// drift apart, a refused SSH login is reported as an ordinary end and no longer as AuthFailed.
constexpr const char* kSshAuthFailed = "SSH authentication failed. Check the password, private key, or SSH agent.";
// How long an ended tunnelled session waits for ssh to exit, so that its
// error output can name the real cause of the end.
constexpr auto kSshExitWait = std::chrono::seconds(2);

// The user answers the certificate on the pump thread; the engine waits here.
class SheetReview final : public corvane_rdp::credentials::CertificateReview {
 public:
  explicit SheetReview(ch::Receiver<bool> answers) : answers_(std::move(answers)) {}
  std::expected<void, RdpError> review(const corvane_rdp::pin::CertificateFacts&) override {
    // Blocks until an answer comes. An empty receive counts as a refusal, so only an explicit true
    // lets the connect go on.
    auto answer = answers_.recv();
    if (answer && *answer) return {};
    return std::unexpected(RdpError::local_disconnect());
  }

 private:
  ch::Receiver<bool> answers_;
};

// Asks for the password at the moment the engine wants it: the request goes into the channel that
// next_event() reads, then the engine waits for the reply.
class SheetCredentials final : public corvane_rdp::credentials::CredentialSource {
 public:
  SheetCredentials(ch::Sender<BackendEvent> events, ch::Receiver<std::optional<Secret>> passwords)
      : events_(std::move(events)), passwords_(std::move(passwords)) {}
  std::expected<Secret, std::string> acquire() override {
    (void)events_.send(ev::CredentialsRequested{});
    auto answer = passwords_.recv();
    // The outer optional is empty when no answer was received, the inner one when cancel() sent
    // nullopt. Both mean that no password will come.
    if (!answer || !*answer) return std::unexpected(std::string("cancelled"));
    return std::move(**answer);
  }
  std::string label() const override { return CREDENTIALS_LABEL; }

 private:
  ch::Sender<BackendEvent> events_;
  ch::Receiver<std::optional<Secret>> passwords_;
};

// The tunnel's stream as the engine's byte stream: a read that found no data
// in its wait fails with EAGAIN, the end of ssh's output reads as the end of
// the stream, a closed stream fails with EPIPE.
class TunnelTransportStream final : public corvane_rdp::transport::Stream {
 public:
  explicit TunnelTransportStream(TunnelStream stream) : stream_(std::move(stream)) {}
  std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) override {
    auto n = stream_.read(buffer);
    if (n) return *n;
    if (n.error().kind == StreamErrorKind::UnexpectedEof) return 0;
    return std::unexpected(errno_of(n.error()));
  }
  std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) override {
    auto n = stream_.write(bytes);
    if (n) return *n;
    return std::unexpected(errno_of(n.error()));
  }
  std::expected<void, int> flush() override {
    auto r = stream_.flush();
    if (r) return {};
    return std::unexpected(errno_of(r.error()));
  }
  // Lets begin() reach the tunnel's stream to set its read timeout after this wrapper is handed
  // over as a plain Stream.
  TunnelStream& stream() { return stream_; }

 private:
  static int errno_of(const StreamError& e) {
    switch (e.kind) {
      case StreamErrorKind::TimedOut: return EAGAIN;
      // Reached from write() and flush() only, since read() turns this kind into a normal end of
      // stream before it asks for an errno.
      case StreamErrorKind::UnexpectedEof: return ECONNRESET;
      case StreamErrorKind::BrokenPipe: return EPIPE;
      case StreamErrorKind::Other: break;
    }
    // An error without an OS code becomes EIO, so that a failure is never passed on as errno 0.
    return e.os_error != 0 ? e.os_error : EIO;
  }
  TunnelStream stream_;
};

// Auto leaves the switch and shares the final return, which also catches a value outside the three
// enumerators.
corvane_rdp::config::RdpSecurity engine_security(profile::SecurityMode mode) {
  switch (mode) {
    case profile::SecurityMode::TlsOnly: return corvane_rdp::config::RdpSecurity::TlsOnly;
    case profile::SecurityMode::NlaRequired: return corvane_rdp::config::RdpSecurity::Nla;
    case profile::SecurityMode::Auto: break;
  }
  return corvane_rdp::config::RdpSecurity::Auto;
}

// Caps instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

}  // namespace

// The session is moved to the heap and returned as an RdpEngine, the only type the backend knows
// it by. A failed start passes the engine's error on unchanged.
backend::EngineFactory engine_factory() {
  return [](corvane_rdp::config::ConnectConfig config, std::unique_ptr<corvane_rdp::credentials::CertificateReview> review,
            std::unique_ptr<corvane_rdp::credentials::CredentialSource> credentials,
            std::unique_ptr<corvane_rdp::transport::Transport> transport)
             -> std::expected<std::unique_ptr<corvane_rdp::session::RdpEngine>, RdpError> {
    auto engine = corvane_rdp::session::RdpSession::spawn_with_review_and_transport(
        std::move(config), std::move(review), std::move(credentials), std::move(transport));
    if (!engine) return std::unexpected(std::move(engine.error()));
    return std::make_unique<corvane_rdp::session::RdpSession>(std::move(*engine));
  };
}

// Only the error's label decides the sentence shown to the user; other details in the error are
// dropped here.
BackendError backend_error(RdpError error) {
  return BackendError::text(rdp_copy::end_reason_copy(error.label()));
}

// Turns the caller's parameters into an engine configuration. With local screens given, the
// combined monitor layout replaces the width and height set first, so validation has to come last
// to check the final values.
std::expected<corvane_rdp::config::ConnectConfig, BackendError> connect_config(const backend::ConnectParams& params) {
  auto config = corvane_rdp::config::ConnectConfig(params.host, params.username).with_domain(params.domain);
  config.port = params.port;
  config.security = engine_security(params.security);
  // Small windows are raised to at least 640 by 480, each side on its own: 500 by 900 becomes 640
  // by 900.
  config.width = std::max<std::uint16_t>(params.width, 640);
  config.height = std::max<std::uint16_t>(params.height, 480);
  config.scale = params.desktop_scale_factor;
  config.keyboard_layout = params.keyboard_layout;
  if (!params.local_screens.empty()) {
    std::vector<std::size_t> order(params.local_screens.size());
    // The screens are laid out in the order given: three screens yield the order 0, 1, 2.
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto layout = corvane_rdp::display::monitor_layout(params.local_screens, order);
    if (!layout) return std::unexpected(backend_error(std::move(layout.error())));
    config.monitors = layout->monitors;
    // Clearing the lowest bit makes both sides even, so a layout 3841 wide is requested as 3840.
    // The size check in the pump ignores that same bit.
    config.width = static_cast<std::uint16_t>(layout->width & ~1u);
    config.height = static_cast<std::uint16_t>(layout->height & ~1u);
  }
  if (auto valid = config.validate(); !valid) return std::unexpected(backend_error(std::move(valid.error())));
  return config;
}

// A refused login gets its own event type so that callers can tell it from other ends. Any other
// label becomes Ended with the sentence that belongs to it.
BackendEvent end_event_for_label(std::string_view label) {
  if (label == "auth-failed") return ev::AuthFailed{"The computer refused those credentials"};
  return ev::Ended{rdp_copy::end_reason_copy(label)};
}

// The queues are created here because cancel() and the clipboard methods use them without a null
// check, even before begin() has run. begin() later swaps in the queues of the engine's
// configuration. The event channel, in contrast, is kept for the life of the backend.
LiveRdpBackend::LiveRdpBackend(std::shared_ptr<corvane_viewer_core::tile_sink::TileSink> tile_sink, bool swap_red_blue,
                               backend::EngineFactory engine, corvane_core::clock::ClockPtr clock)
    : audio_queue_(std::make_shared<corvane_rdp::audio::AudioQueue>()),
      clipboard_queue_(std::make_shared<corvane_rdp::clipboard_payload::ClipboardQueue>()),
      tile_sink_(std::move(tile_sink)),
      swap_red_blue_(swap_red_blue),
      engine_(std::move(engine)),
      clock_(std::move(clock)) {
  auto [tx, rx] = ch::unbounded<BackendEvent>();
  event_sender_ = std::move(tx);
  event_receiver_ = std::move(rx);
}

LiveRdpBackend::~LiveRdpBackend() { cancel(); }

// Call this before begin(), which takes the stream out of the tunnel. The required flag matters
// when no tunnel is given: begin() then refuses to connect.
void LiveRdpBackend::set_tunnel(std::optional<corvane_ssh_tunnel::openssh::TunnelGuard> tunnel, bool required) {
  tunnel_ = std::move(tunnel);
  tunnel_required_ = required;
}

// Starts the engine, one session at a time. session_ is set only after every step has succeeded,
// so a failed start does not count as connected. A session that has ended still blocks a new
// begin() until cancel() clears it.
std::expected<void, BackendError> LiveRdpBackend::begin(backend::ConnectParams params) {
  if (session_) return std::unexpected(BackendError::text(ALREADY_CONNECTED));
  auto [cert_tx, cert_rx] = ch::unbounded<bool>();
  auto [pass_tx, pass_rx] = ch::unbounded<std::optional<Secret>>();
  // Kept for end_event(), which may need the host to explain why it could not be reached.
  host_name_ = params.host;

  std::unique_ptr<corvane_rdp::transport::Transport> transport;
  if (tunnel_) {
    auto stream = tunnel_->take_stream();
    if (!stream) return std::unexpected(BackendError::text(stream.error().message()));
    auto wrapped = std::make_unique<TunnelTransportStream>(std::move(*stream));
    // Taken before wrapped is moved away. Moving the unique_ptr does not move the stream object
    // itself, so the pointer stays valid for the timeout callback, which is handed to the same
    // transport as the stream.
    TunnelStream* raw = &wrapped->stream();
    transport = std::make_unique<corvane_rdp::transport::IoTransport>(
        std::move(wrapped), [raw](std::optional<std::chrono::milliseconds> timeout) -> std::expected<void, int> {
          raw->set_read_timeout(timeout);
          return {};
        });
  } else if (tunnel_required_) {
    // Without this branch, a session that must go through SSH would be started with no tunnel
    // transport at all.
    return std::unexpected(
        BackendError::text(corvane_ssh_tunnel::TunnelError(corvane_ssh_tunnel::TunnelErrorKind::Cancelled).message()));
  }

  auto built = connect_config(params);
  if (!built) return std::unexpected(std::move(built.error()));
  corvane_rdp::config::ConnectConfig config = std::move(*built);
  // Both queue pointers must be copied before config is moved into the engine. Holding the same
  // queues is how this object and the engine exchange sound, images and files.
  audio_queue_ = config.audio;
  clipboard_queue_ = config.clipboard;
  // Read once for the start; later changes reach a running session through set_enabled().
  config.clipboard_enabled = viewer_commands::VIEWER_CLIPBOARD_AUTO_SYNC.load();
  config.tile_memory = tile_sink_ ? tile_sink_->tile_memory() : nullptr;

  auto review = std::make_unique<SheetReview>(std::move(cert_rx));
  // The engine's side gets a sender to the backend's own event channel, so a password request
  // comes out of next_event() like any other event.
  auto credentials = std::make_unique<SheetCredentials>(event_sender_, std::move(pass_rx));
  auto engine = engine_(std::move(config), std::move(review), std::move(credentials), std::move(transport));
  if (!engine) return std::unexpected(BackendError::text(engine.error().display()));

  session_ = std::make_unique<corvane_viewer_core::rdp_backend::RdpTileBackend>(std::move(*engine), tile_sink_,
                                                                                swap_red_blue_);
  // The answer senders are kept only once the engine exists. After a failed start they are
  // destroyed with this call, and both answer methods report that the connection has ended.
  certificate_answer_ = std::move(cert_tx);
  password_answer_ = std::move(pass_tx);
  // Records what the caller asked for, not what was configured: a request for 500 by 400 is
  // reported as such although the engine was given 640 by 480.
  requested_size_ = {params.width, params.height};
  return {};
}

std::expected<void, BackendError> LiveRdpBackend::supply_credentials(Secret password) {
  // Fails before begin(), after an end or cancel(), and when the channel no longer accepts the
  // answer. The password is moved into the channel, so this object keeps no copy.
  if (!password_answer_ || !password_answer_->send(std::move(password))) {
    return std::unexpected(BackendError::text(ALREADY_ENDED));
  }
  return {};
}

std::expected<void, BackendError> LiveRdpBackend::answer_certificate(bool trusted) {
  // Sending false makes the waiting review return a local disconnect to the engine.
  if (!certificate_answer_ || !certificate_answer_->send(trusted)) {
    return std::unexpected(BackendError::text(ALREADY_ENDED));
  }
  return {};
}

// May be called repeatedly: the answers are taken out as they are sent, and the remaining steps
// accept an empty tunnel or session.
void LiveRdpBackend::cancel() {
  audio_queue_->clear();
  clipboard_queue_->clear();
  if (auto answer = std::exchange(certificate_answer_, std::nullopt)) (void)answer->send(false);
  if (auto answer = std::exchange(password_answer_, std::nullopt)) (void)answer->send(std::nullopt);
  // Must run while the session still exists, as it copies the last figures out of it.
  refresh_telemetry();
  tunnel_.reset();
  session_.reset();
}

// Without a session, or when the session has no figures to give, the previous engine values stay,
// so they can still be read after cancel().
void LiveRdpBackend::refresh_telemetry() {
  if (!session_) return;
  if (auto t = session_->telemetry()) telemetry_.engine = std::move(*t);
  telemetry_.requested_width = requested_size_.first;
  telemetry_.requested_height = requested_size_.second;
}

// Returns at most one event per call, so callers repeat it until it comes back empty. Events left
// from an earlier pump go first, which keeps their order; the channel is read next, and the
// session is pumped only when both had nothing.
std::optional<BackendEvent> LiveRdpBackend::next_event() {
  auto pop = [this]() -> std::optional<BackendEvent> {
    if (pending_.empty()) return std::nullopt;
    BackendEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  };
  if (auto e = pop()) return e;
  if (auto sent = event_receiver_.try_recv()) return std::move(*sent);
  if (session_ && session_->connected()) translate(session_->pump());
  // Can still be empty after a pump, since a Connected status only updates the size.
  return pop();
}

// Finds the best explanation for an end. A message from ssh wins over the engine's label, because
// a broken tunnel is the cause and the engine's error only its result. This can hold up the
// calling thread for about two seconds.
BackendEvent LiveRdpBackend::end_event(std::string_view label) {
  if (tunnel_) {
    auto message = tunnel_->failure_message();
    // ssh may still be on its way out when the engine saw the stream end
    // (whatever end the engine made of it: a closed stream during the TLS
    // handshake reads as a TLS failure).
    const auto until = clock_->now() + kSshExitWait;
    // Checks every 20 ms, so roughly 100 times at most. The loop stops early once ssh has exited,
    // after asking one last time for its message.
    while (!message && clock_->now() < until) {
      auto exited = tunnel_->child()->try_wait();
      if (exited && *exited) {
        message = tunnel_->failure_message();
        break;
      }
      clock_->sleep_for(std::chrono::milliseconds(20));
    }
    if (message) {
      if (*message == kSshAuthFailed) return ev::AuthFailed{*message};
      return ev::Ended{*message};
    }
  }
  BackendEvent event = end_event_for_label(label);
  // Only an Ended text may be replaced by the more specific advice for this host; a refused login
  // keeps its own wording.
  if (auto* ended = std::get_if<ev::Ended>(&event)) {
    if (auto private_copy = rdp_copy::unreachable_private_copy(label, host_name_)) ended->text = *private_copy;
  }
  return event;
}

void LiveRdpBackend::translate(std::vector<corvane_viewer_core::rdp_backend::RdpStatus> statuses) {
  bool ended = false;
  for (auto& status : statuses) {
    // Updates the size without an event: the desktop counts as ready only with its first frame.
    if (auto* c = std::get_if<st::Connected>(&status)) {
      width_ = clamp16(c->width);
      height_ = clamp16(c->height);
    } else if (auto* cert = std::get_if<st::Certificate>(&status)) {
      pending_.emplace_back(ev::Certificate{std::move(cert->facts)});
    } else if (auto* first = std::get_if<st::FirstFrame>(&status)) {
      width_ = clamp16(first->width);
      height_ = clamp16(first->height);
      pending_.emplace_back(ev::DesktopReady{width_, height_});
    } else if (auto* re = std::get_if<st::Reactivated>(&status)) {
      width_ = clamp16(re->width);
      height_ = clamp16(re->height);
      pending_.emplace_back(ev::DesktopResized{width_, height_});
    } else if (auto* end = std::get_if<st::Ended>(&status)) {
      pending_.push_back(end_event(end->label));
      ended = true;
    }
  }
  // Done after the loop because end_event() still needs the tunnel to find the cause. Dropping the
  // senders makes later answers fail as already ended, while the session itself stays until
  // cancel().
  if (ended) {
    certificate_answer_.reset();
    password_answer_.reset();
    tunnel_.reset();
  }
}

// Images and files go into the shared queue, whereas text is sent through the session. The result
// tells whether the queue took the offer.
bool LiveRdpBackend::send_image(std::vector<std::uint8_t> png) {
  return clipboard_queue_->offer({corvane_rdp::clipboard_payload::Image{std::move(png)}});
}

bool LiveRdpBackend::send_files(std::vector<corvane_rdp::clipboard_payload::ClipboardFile> files) {
  return clipboard_queue_->offer({corvane_rdp::clipboard_payload::Files{std::move(files)}});
}

std::vector<corvane_rdp::clipboard_payload::ClipboardPayload> LiveRdpBackend::take_payloads() {
  return clipboard_queue_->take_received();
}

void LiveRdpBackend::set_enabled(bool enabled) {
  // Without a session the setting is not remembered here; begin() reads the shared flag itself.
  if (session_) (void)session_->set_clipboard_enabled(enabled);
}

void LiveRdpBackend::send_text(std::string text) {
  if (session_) (void)session_->send_clipboard_text(std::move(text));
}

// Yields the remote side's text only; its images and files come from take_payloads().
std::vector<std::string> LiveRdpBackend::take_remote() {
  if (!session_) return {};
  return session_->take_remote_clipboard();
}

}  // namespace corvane_desktop::rdp::live_backend
