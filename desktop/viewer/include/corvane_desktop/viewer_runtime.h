// A live viewer session's message loop and what it owns: the consumer
// dependencies a session build hands it, the outbound transport, the
// handshake steps and how the loop ended.
//
// The loop (run_consumer) is one task per session. It selects over the
// transport's inbound channel, the 4 ms, 10 ms, 700 ms and 1 s timers and,
// until the handshake ends, the establish deadline, polled from a random
// branch each time (core's select). During the handshake inbound frames go
// to the connection driver; once the host is authenticated the session is
// established and the deadline no longer applies. The loop's state, its
// handlers and the select over them are in viewer_consumer.h.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/crypto.h"
#include "corvane_core/platform/clipboard.h"
#include "corvane_core/variant_access.h"
#include "corvane_viewer_core/transport_class.h"
#include "corvane_viewer_core/driver.h"
#include "corvane_viewer_core/mailbox.h"
#include "corvane_viewer_core/platform/audio_output.h"
#include "corvane_viewer_core/platform/video_display_sink.h"
#include "corvane_viewer_core/pump.h"
#include "corvane_viewer_core/transport.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_viewer_core::transport::lan {
class LanClient;
}
namespace corvane_viewer_core::transport::relay {
class RelayClient;
}

namespace corvane_desktop::viewer_runtime {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::viewer_runtime";

namespace driver = corvane_viewer_core::driver;
namespace vt = corvane_viewer_core::transport;
using driver::Source;
using Bytes = std::vector<std::uint8_t>;

using corvane_viewer_linux::window::F64Cell;
using corvane_viewer_linux::window::SharedF64;

// Where the session's frames go out.
class ViewerTransport {
 public:
  virtual ~ViewerTransport() = default;
  // Queues one frame on the transport of `kind`; reports nothing back.
  virtual void send(Source kind, Bytes frame) = 0;
};

// The outbound queues of the session's transport (only the one of its
// kind is present). A frame for a missing or closed queue is logged and
// dropped.
class RealViewerTransport final : public ViewerTransport {
 public:
  RealViewerTransport(std::optional<corvane_core::channel::Sender<Bytes>> lan,
                      std::optional<corvane_core::channel::Sender<Bytes>> relay)
      : lan_(std::move(lan)), relay_(std::move(relay)) {}
  void send(Source kind, Bytes frame) override;

 private:
  std::optional<corvane_core::channel::Sender<Bytes>> lan_;
  std::optional<corvane_core::channel::Sender<Bytes>> relay_;
};

// The session's transport client, kept so that teardown can close it.
struct ViewerTransportClient : corvane_core::VariantAccess<ViewerTransportClient> {
  std::variant<std::unique_ptr<vt::lan::LanClient>, std::unique_ptr<vt::relay::RelayClient>> value;

  // Closes without waiting: a relay client gracefully, on a task of its own
  // (true); a LAN client is dropped at once, which aborts its task (false).
  static bool close_detached(ViewerTransportClient client);
};

// The session id once established.
struct SessionIdCell {
  std::mutex mu;
  std::optional<std::string> value;
};

// How long an established session may go without a frame from the host
// before it counts as lost. The host answers the loop's once-a-second ping
// even while its screen is still, so a live host is never this quiet; the
// relay's own answers (its pong) do not count.
inline constexpr std::chrono::seconds HOST_SILENCE_BOUND{10};

// What one build hands the message loop.
struct ConsumerDeps {
  ConsumerDeps();
  ConsumerDeps(ConsumerDeps&&) noexcept;
  ConsumerDeps& operator=(ConsumerDeps&&) noexcept;
  ~ConsumerDeps();

  std::unique_ptr<driver::ConnectionDriver> driver;
  std::unique_ptr<ViewerTransport> transport;
  vt::PlaneReceiver inbound;
  corvane_viewer_core::pump::AuSender decode_input;
  std::shared_ptr<corvane_viewer_core::traits::VideoDisplaySink> display_sink;
  std::unique_ptr<corvane_viewer_core::traits::AudioOutput> audio_output;
  std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard;
  std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox> input_mailbox;
  // Fits the viewer window to the host's capture extent (width, height).
  std::function<void(double, double)> source_size;
  SharedF64 capture_width;
  SharedF64 capture_height;
  std::shared_ptr<SessionIdCell> session_id;
  corvane_viewer_core::pump::KeyframeRequest pump_backlog;
  corvane_viewer_core::transport_class::TransportClass transport_class{};
  std::optional<std::string> direct_url;  // none for the relay
  Bytes pinned_host_key;
  // The establish budget of this session.
  std::chrono::milliseconds establish_timeout{15000};
  // Media tracing (CORVANE_MEDIA_TRACE=1, read once by the settings).
  bool media_trace = false;
  // Keys the session's fragment reassembler.
  std::uint64_t reassembler_seed = 0;
};

// How a session's loop ended. The supervisor reconnects after Closed, or
// when the flag is set.
struct ConsumerExit : corvane_core::VariantAccess<ConsumerExit> {
  struct Closed {
    std::optional<vt::CloseCause> cause;
    bool established = false;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct HandshakeFailed {
    std::string reason;
    bool recoverable = false;
    // The host (or the relay for it) refused the session before it began:
    // `reason` is a sentence for the user and `hint` what to do.
    bool refused = false;
    std::string hint;
    friend bool operator==(const HandshakeFailed&, const HandshakeFailed&) = default;
  };
  struct HostEnded {
    std::string session_id;
    bool recoverable = false;
    friend bool operator==(const HostEnded&, const HostEnded&) = default;
  };
  std::variant<Closed, HandshakeFailed, HostEnded> value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  ConsumerExit(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  friend bool operator==(const ConsumerExit&, const ConsumerExit&) = default;
};

// What a SESSION_END before the session was established means: a host
// that is not accepting or that the relay finds offline is refused for good
// with a sentence saying so; any other end, with its reason, is recoverable
// as the host's flag says.
inline constexpr std::string_view HOST_NOT_ACCEPTING_TEXT =
    "The host is not accepting connections right now. Its owner can turn on \u201cAccepting connections\u201d in "
    "Corvane on that computer.";
inline constexpr std::string_view HOST_NOT_ACCEPTING_HINT = "Connect again once the host accepts connections.";
inline constexpr std::string_view HOST_OFFLINE_TEXT =
    "The host is offline: the relay cannot reach it. Wake it, or check that Corvane is running there.";
inline constexpr std::string_view HOST_OFFLINE_HINT = "Connect again once the host is online.";
ConsumerExit::HandshakeFailed handshake_session_end(corvane_proto::ByteView body);

// What applying the driver's actions came to.
struct HandshakeOutcome {
  struct Continue {};
  struct Failed {
    std::string reason;
    bool recoverable = false;
  };
  struct Established {
    corvane_core::crypto::NoiseSession session;
    std::string session_id;
  };
  std::variant<Continue, Failed, Established> value;
};

// Carries out the driver's actions in order: sends, the establishment
// (logged "viewer session established"), a failure (logged, the rest
// dropped).
HandshakeOutcome apply_handshake_actions(driver::ConnectionDriver& driver, ViewerTransport& transport,
                                         driver::Actions actions);
// The transport opened: AUTH_REQUEST goes out. The reason when the driver
// failed at once.
std::expected<void, std::string> prime_connection(driver::ConnectionDriver& driver, ViewerTransport& transport,
                                                  Source source);

// Called with the established session's Noise session and id (tests and
// the session's later stages).
using EstablishedHook = std::function<void(const corvane_core::crypto::NoiseSession&, const std::string&)>;

// The message loop's handle on its evidence record: open from the
// establishment to the end of the session.
class ViewerEvidenceSession {
 public:
  ViewerEvidenceSession() = default;
  ViewerEvidenceSession(const ViewerEvidenceSession&) = delete;
  ViewerEvidenceSession& operator=(const ViewerEvidenceSession&) = delete;
  ~ViewerEvidenceSession() { end("unknown"); }

  // Closes an open record ("unknown"), then opens one for `session_id` over
  // `transport` ("lan" or "relay") with the session's path attempts.
  void begin(const std::string& session_id, std::string_view transport);
  // Closes the open record with `end_reason`; nothing when none is open.
  void end(std::string_view end_reason);
  const std::optional<std::string>& open_id() const noexcept { return open_; }

 private:
  std::optional<std::string> open_;
};

// UNPAIR_NOTIFY (type 20): true when the frame was one (consumed, parsed
// or not). Obeyed only on a relay session (the host's removal reaches the
// viewer through the relay): the host's roster record is tombstoned and
// UNPAIR_ACK goes back. On a direct connection the notice is dropped with a
// warning and the roster is left alone.
bool handle_unpair_notify_frame(const Bytes& frame, Source source, ViewerTransport& transport);

// MSG_EVIDENCE_REQUEST (type 0x5C): true when the frame was one. Only a
// relay session's request is answered: an upload of this viewer's section
// (or the declined one) to the relay's HTTP origin, on a task of its own;
// one upload per report id and at most four at once.
bool handle_evidence_request_frame(const Bytes& frame, Source source);

// The session's message loop.
boost::asio::awaitable<ConsumerExit> run_consumer(ConsumerDeps deps, Source source,
                                                  EstablishedHook on_established = {});

}  // namespace corvane_desktop::viewer_runtime
