#include "corvane_proto/control.h"

#include <gtest/gtest.h>

#include "corvane_proto/message_type.h"
#include "corvane_testkit/hex.h"

namespace control_test {
namespace {
using namespace corvane_proto::control;
using corvane_proto::Bytes;
using corvane_proto::Value;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;
namespace mt = corvane_proto::msg_type;

// The body of a frame `wire` builds: the frame without its 8-byte header.
Bytes body_of(const Value& v) {
  const Bytes frame = wire(0, v);
  return Bytes(frame.begin() + 8, frame.end());
}

TEST(SharedControl, WireFramesABodyAndTheHandshakeCarriesBin) {
  EXPECT_EQ(to_hex(wire(mt::HEARTBEAT, Value::array({}))), "070000000000000190");
  const std::uint8_t key[] = {1, 2, 3};
  // The handshake message travels as bin, not as an array of integers.
  EXPECT_EQ(to_hex(build_noise_handshake("s", key)), "200000000000000892a173c403010203");
}

TEST(SharedControl, UnpairNotify) {
  EXPECT_EQ(parse_unpair_notify_full(body_of(Value::array({Value::str("p"), Value::str("user")}))),
            (UnpairNotify{"p", "user"}));
  EXPECT_EQ(parse_unpair_notify_full(body_of(Value::array({Value::str("p"), Value::nil()}))),
            (UnpairNotify{"p", std::nullopt}));
  EXPECT_EQ(parse_unpair_notify_full(body_of(Value::array({Value::str("dev"), Value::uint(3)}))),
            (UnpairNotify{"dev", std::nullopt}));
  EXPECT_EQ(parse_unpair_notify_full(body_of(Value::array({Value::nil()}))), std::nullopt);
  EXPECT_EQ(parse_unpair_notify_full(body_of(Value::array({Value::uint(1)}))), std::nullopt);
  EXPECT_EQ(parse_unpair_notify_full(body_of(Value::array({}))), std::nullopt);
  EXPECT_EQ(parse_unpair_notify(body_of(Value::array({Value::str("dev")}))), "dev");
  // A str that is not UTF-8 is not a text.
  EXPECT_EQ(parse_unpair_notify(from_hex("91 a2 c3 28")), std::nullopt);
}

}  // namespace
}  // namespace control_test
