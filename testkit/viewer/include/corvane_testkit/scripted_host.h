// The host's end of a viewer handshake, written from the core Noise
// responder and hand-built bodies: just enough to walk a viewer's
// connection driver through every step to an established session, whose
// host side it then holds.
//
//   ScriptedHost host;                       // a fresh static key pair
//   driver answers: auth_ok(), session_ready(), display_info(), capabilities()
//   answer_message_1(noise_frame) -> the frame with message 2
//   read_message_3(noise_frame);  host.session() seals and opens from then on
//
// The bodies: session "sid-1" of host "host-1", one 1920x1080 display
// "Main", file capabilities 0x0f and host flags 5, 6 and 10 set.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/crypto.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_viewer_core/driver.h"

namespace corvane_testkit {

class ScriptedHost {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Value = corvane_proto::Value;

  ScriptedHost() {
    auto k = corvane_core::crypto::generate_keypair();
    EXPECT_TRUE(k);
    if (k) keys_ = std::move(*k);
  }

  const corvane_core::crypto::KeyPair& keys_of() const { return keys_; }
  Bytes public_key() const { return Bytes(keys_.public_key.begin(), keys_.public_key.end()); }

  Bytes auth_ok() const {
    return frame_of(corvane_proto::msg_type::AUTH_RESPONSE, Value::array({Value::boolean(true), Value::nil()}));
  }
  Bytes session_ready() const {
    return frame_of(corvane_proto::msg_type::SESSION_READY, Value::array({Value::str("sid-1"), Value::str("host-1")}));
  }
  Bytes display_info() const {
    return frame_of(corvane_proto::msg_type::DISPLAY_INFO,
                    Value::array({Value::uint(1920), Value::uint(1080), Value::uint(1), Value::str("Main"),
                                  Value::boolean(true), Value::uint(0), Value::f64(960), Value::f64(540)}));
  }
  Bytes capabilities() const {
    return frame_of(corvane_proto::msg_type::MSG_CAPABILITIES,
                    Value::array({Value::boolean(true), Value::boolean(false), Value::str("h265"), Value::boolean(true),
                                  Value::boolean(false), Value::boolean(true), Value::boolean(true), Value::uint(0x0f),
                                  Value::boolean(true), Value::str("1.0.0"), Value::boolean(true),
                                  Value::boolean(false), Value::array({})}));
  }

  // Reads message 1 from the driver's NOISE_HANDSHAKE frame and answers with message 2.
  Bytes answer_message_1(const Bytes& frame) {
    auto responder = corvane_core::crypto::NoiseSession::new_responder(keys_.private_key);
    EXPECT_TRUE(responder);
    session_ = std::move(responder->first);
    state_.emplace(std::move(responder->second));
    const auto msg1 = noise_message(frame);
    std::array<std::uint8_t, corvane_core::crypto::HANDSHAKE_BUFFER_LEN> payload{};
    EXPECT_TRUE(state_->read_message(msg1, payload));
    std::array<std::uint8_t, corvane_core::crypto::HANDSHAKE_BUFFER_LEN> out{};
    const auto n = state_->write_message({}, out);
    EXPECT_TRUE(n);
    return frame_of(corvane_proto::msg_type::NOISE_HANDSHAKE,
                    Value::array({Value::str("sid-1"), Value::bin({out.data(), *n})}));
  }

  void read_message_3(const Bytes& frame) {
    std::array<std::uint8_t, corvane_core::crypto::HANDSHAKE_BUFFER_LEN> payload{};
    ASSERT_TRUE(state_->read_message(noise_message(frame), payload));
    ASSERT_TRUE(session_.complete_handshake(std::move(*state_)));
  }

  corvane_core::crypto::NoiseSession& session() { return session_; }

 private:
  static Bytes frame_of(std::uint8_t type, const Value& body) {
    corvane_proto::msgpack::Writer w;
    w.value(body);
    return corvane_proto::build_raw_message(type, 0, 0, w.bytes());
  }
  static Bytes noise_message(const Bytes& frame) {
    const auto f = corvane_viewer_core::driver::parse_wire(frame);
    EXPECT_TRUE(f);
    if (!f) return {};
    EXPECT_EQ(f->header.msg_type, corvane_proto::msg_type::NOISE_HANDSHAKE);
    const auto items = corvane_proto::read_body(f->body);
    EXPECT_TRUE(items && items->size() == 2);
    if (!items || items->size() != 2) return {};
    const auto bin = (*items)[1].as_bin();
    return Bytes(bin->begin(), bin->end());
  }

  corvane_core::crypto::KeyPair keys_;
  corvane_core::crypto::NoiseSession session_;
  std::optional<corvane_core::noise::HandshakeState> state_;
};

}  // namespace corvane_testkit
