// The viewer's end of one session for tests and benchmarks, made of the
// viewer core's real parts: the LAN or relay client, the inbound plane, the
// connection driver and the establish deadline, then sealed E2E pings and
// the end of the session. It stands in for the viewer session's message loop
// until that exists. Runs on the executor it is given; one coroutine at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_core/crypto.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/input_event.h"
#include "corvane_viewer_core/driver.h"
#include "corvane_viewer_core/receive.h"
#include "corvane_viewer_core/io/transport.h"
#include "corvane_viewer_core/io/lan.h"
#include "corvane_viewer_core/io/relay.h"

namespace corvane_testkit {

struct ViewerConnectOptions {
  std::string url;       // ws:// or wss://
  bool relay = false;    // through the relay client (else the LAN client)
  std::string host_id;
  std::string client_device_id;
  std::vector<std::uint8_t> pinned_host_key;
  std::vector<std::uint8_t> private_key;
  // The establish budget (the runtime reads it from the environment once,
  // settings::ViewerSettings); 15 s when none.
  std::optional<std::chrono::milliseconds> establish_budget;
  // Keys the session's fragment reassembler (ViewerContext's seed in a
  // program; any fixed value in tests).
  std::uint64_t reassembler_seed = 0;
  // CLIENT_INFO's capability byte (0x01 clipboard images, 0x02 files).
  std::uint8_t caps_byte = 0;
  // A view-only session (the host refuses input and file access).
  bool view_only = true;
  // CLIENT_INFO's codec names in preference order, and the viewer's link.
  std::vector<std::string> codecs{"h265", "h264"};
  std::string link = "unknown";
};

struct ViewerOutcome {
  enum class Kind : std::uint8_t { Established, Failed, Closed };
  Kind kind = Kind::Closed;
  std::string session_id;                  // Established
  std::vector<std::uint8_t> handshake_hash;  // Established
  std::optional<corvane_viewer_core::driver::Action::Fail> fail;   // Failed
  std::optional<corvane_viewer_core::transport::CloseCause> cause;  // Closed (HostSilent at the deadline)
  // The plain frame types the driver sent, in order.
  std::vector<std::uint8_t> sent_types;
};

class ViewerConnection {
 public:
  ViewerConnection(boost::asio::any_io_executor executor, ViewerConnectOptions options);
  ~ViewerConnection();

  // Opens the transport and runs the handshake until it is established,
  // fails, the transport closes or the establish budget passes.
  boost::asio::awaitable<ViewerOutcome> establish();

  // A sealed E2E_PING carrying `t`; the payload of the answering E2E_PONG,
  // or nothing when none arrives within `timeout` or the transport closed.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> ping(std::uint64_t t,
                                                                         std::chrono::milliseconds timeout);

  // Sends a sealed E2E_PING carrying `t` without waiting for its answer;
  // false without a session.
  bool send_ping(std::uint64_t t);

  // A sealed message of the established session (a file-system or blob
  // message, say); false without a session.
  bool send_sealed(std::uint8_t msg_type, const std::vector<std::uint8_t>& body);
  // What a hostile viewer sends: a sealed frame built and not sent (to be
  // sent again later: a replay), any frame as it is, and this session's
  // CLIENT_INFO once more. The first is nothing without a session.
  std::optional<std::vector<std::uint8_t>> seal(std::uint8_t msg_type, const std::vector<std::uint8_t>& body);
  void send_frame(std::vector<std::uint8_t> frame) { send(std::move(frame)); }
  void send_client_info_again() { send(driver_.client_info_bytes(session_id_)); }
  // The next file-system or blob message the host sends, or nothing when
  // none arrives within `timeout` or the transport closed.
  boost::asio::awaitable<std::optional<std::variant<corvane_viewer_core::receive::Fs, corvane_viewer_core::receive::Blob>>>
  next_file_message(std::chrono::milliseconds timeout);

  // Any message the host sends next, opened and decoded (video fragments
  // reassembled); nothing when none arrives within `timeout` or the
  // transport closed.
  boost::asio::awaitable<std::optional<corvane_viewer_core::receive::ReceiveOutput>> next_message(
      std::chrono::milliseconds timeout);
  // The next video message (a configuration piece or a picture), skipping
  // the others.
  boost::asio::awaitable<std::optional<std::variant<corvane_viewer_core::receive::Video,
                                                    corvane_viewer_core::receive::VideoConfig>>>
  next_media(std::chrono::milliseconds timeout);

  // Sealed input and session messages; false without a session.
  bool send_key(const corvane_proto::KeyEvent& key);
  bool send_mouse(const corvane_proto::MouseEvent& pointer);
  bool select_display(std::uint64_t index);
  bool send_receiver_report(const corvane_proto::ReceiverReport& report);

  // Queues SESSION_END for the established session.
  void end();
  // The transport goes: the relay client closes gracefully, the LAN client
  // is dropped.
  boost::asio::awaitable<void> close();

  corvane_core::crypto::NoiseSession* session() { return session_ ? &*session_ : nullptr; }
  // The host's file-capability byte from its capabilities message.
  std::uint8_t host_file_caps() const noexcept { return driver_.host_file_caps(); }
  // The transport closed (a wait that ended empty was not a time-out).
  bool transport_closed() const noexcept { return closed_; }

 private:
  // The next plane item within `deadline`; nothing when it passed.
  boost::asio::awaitable<std::optional<corvane_viewer_core::transport::ViewerInbound>> next_item(
      std::chrono::steady_clock::time_point deadline);
  // The next sealed or plain message of the session, decoded; nothing when
  // none came before `deadline` or the transport closed.
  boost::asio::awaitable<std::optional<corvane_viewer_core::receive::ReceiveOutput>> next_output(
      std::chrono::steady_clock::time_point deadline);
  void send(std::vector<std::uint8_t> frame);
  // Carries out the driver's actions; true once they ended the handshake.
  bool carry_out(ViewerOutcome& outcome, corvane_viewer_core::driver::Actions actions);

  boost::asio::any_io_executor executor_;
  ViewerConnectOptions options_;
  corvane_viewer_core::transport::PlaneReceiver plane_;
  std::optional<corvane_viewer_core::transport::lan::LanClient> lan_;
  std::optional<corvane_viewer_core::transport::relay::RelayClient> relay_;
  corvane_viewer_core::driver::ConnectionDriver driver_;
  std::optional<corvane_core::crypto::NoiseSession> session_;
  std::string session_id_;
  bool closed_ = false;
  struct Receive;
  std::unique_ptr<Receive> receive_;
};

}  // namespace corvane_testkit
