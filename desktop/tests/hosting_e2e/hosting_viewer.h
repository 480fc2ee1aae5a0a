// A viewer of the in-process hosting tests on the host's LAN server, built
// from testkit's viewer peer and WebSocket client, and the plain frames the
// tests write and read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/viewer_peer.h"
#include "corvane_testkit/ws_client.h"

namespace hosting_viewer {

namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::Value;
using namespace std::chrono_literals;

inline Bytes plain(std::uint8_t type, std::vector<Value> elements) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

inline std::string first_text(const std::vector<std::uint8_t>& frame) {
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  if (!f) return {};
  const auto items = corvane_proto::read_body(f->body);
  if (!items || items->empty()) return {};
  return corvane_proto::v_string(items->at(0)).value_or("");
}

// Element 7 of a plain MSG_CAPABILITIES frame (the host's file and image
// bits); nothing for any other frame.
inline std::optional<std::uint8_t> capability_bits(const std::vector<std::uint8_t>& frame) {
  if (frame.empty() || frame[0] != mt::MSG_CAPABILITIES) return std::nullopt;
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  if (!f) return std::nullopt;
  const auto items = corvane_proto::read_body(f->body);
  if (!items || items->size() < 8) return std::nullopt;
  return corvane_proto::v_int<std::uint8_t>(items->at(7));
}

// A viewer on the host's LAN server: authenticates, runs the handshake and
// sends sealed pings. It keeps the capability bits of the last
// MSG_CAPABILITIES it read.
class LanViewer {
 public:
  explicit LanViewer(std::string id) : peer(std::move(id)) {}

  bool connect(std::uint16_t port) { return ws.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws") == ""; }
  bool authenticate() { return ws.send(peer.auth_request()) && ws.read_type(mt::AUTH_RESPONSE, 5s).has_value(); }

  // Session request and the three handshake messages; then the client
  // information.
  bool establish(const std::string& host_id, corvane_testkit::ViewerClientInfo info = {}) {
    if (!authenticate() || !ws.send(peer.session_request(host_id))) return false;
    auto accepted = ws.read(5s);
    if (accepted.kind != corvane_testkit::WsTestClient::Message::Kind::Binary) return false;
    session_id = first_text(accepted.data);
    if (session_id.empty() || !ws.send(peer.noise_message_1(session_id))) return false;
    std::optional<std::vector<std::uint8_t>> m2;
    while (!m2) {
      auto m = ws.read(5s);
      if (m.kind != corvane_testkit::WsTestClient::Message::Kind::Binary) return false;
      if (auto bits = capability_bits(m.data)) caps = bits;
      if (!m.data.empty() && m.data[0] == mt::NOISE_HANDSHAKE) m2 = std::move(m.data);
    }
    if (!m2 || !peer.read_noise_message_2(*m2) || !ws.send(peer.noise_message_3())) return false;
    info.session_id = session_id;
    return peer.established() && ws.send(corvane_testkit::ViewerPeer::client_info(info));
  }

  bool ping(std::uint8_t n) {
    const Bytes payload{n};
    return ws.send(peer.seal(mt::E2E_PING, payload));
  }

  // Reads until a sealed frame of `type` opens; nothing when the
  // connection ends or `timeout` passes.
  std::optional<corvane_testkit::ViewerPeer::Opened> read_sealed(std::uint8_t type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = ws.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (m.kind != corvane_testkit::WsTestClient::Message::Kind::Binary) return std::nullopt;
      if (!m.data.empty() && m.data[0] == mt::SESSION_END) session_ended = true;
      if (auto bits = capability_bits(m.data)) caps = bits;
      if (auto opened = peer.open(m.data); opened && opened->msg_type == type) return opened;
    }
    return std::nullopt;
  }

  corvane_testkit::ViewerPeer peer;
  corvane_testkit::WsTestClient ws;
  // Reads until a MSG_CAPABILITIES with these bits came; false when the
  // connection ends or `timeout` passes first.
  bool wait_caps(std::uint8_t bits, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (caps != bits && std::chrono::steady_clock::now() < deadline) {
      auto m = ws.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (m.kind != corvane_testkit::WsTestClient::Message::Kind::Binary) return false;
      if (auto got = capability_bits(m.data)) caps = got;
    }
    return caps == bits;
  }

  std::string session_id;
  bool session_ended = false;
  std::optional<std::uint8_t> caps;
};

}  // namespace hosting_viewer
