// Which inbound frames end a codeless tailnet pairing, and how.
#include "corvane_viewer_core/tailnet_pair.h"

#include <gtest/gtest.h>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace tailnet_pair_test {
namespace {

namespace tp = corvane_viewer_core::tailnet_pair;
using corvane_proto::Bytes;
using corvane_proto::Value;
using Answer = std::optional<std::expected<tp::PairingInit, tp::TailnetPairError>>;

// The id and the key length are the only inputs that vary, so a case built here differs from the
// valid offer in one respect. The body holds id, name, platform and key in that order, and the key
// is key_len bytes of 7, which the expected PairingInit repeats.
Bytes init_frame(std::string id, std::size_t key_len) {
  return corvane_proto::build_raw_message(
      corvane_proto::msg_type::MSG_PAIRING_INIT, 0, 0,
      corvane_proto::write_body({Value::str(id), Value::str("Host Box"), Value::str("Linux"),
                                 Value::bin(Bytes(key_len, 7))}));
}

TEST(TailnetPairAnswer, FramesThatEndTheExchange) {
  const Answer unreadable = std::expected<tp::PairingInit, tp::TailnetPairError>(
      std::unexpected(tp::TailnetPairError::Unreadable));
  const struct {
    const char* what;
    Bytes frame;
    // Three outcomes: an offer, an error, or nullopt for a frame that is no answer at all. A
    // pairing frame with bad content gives Unreadable, while another type, or three bytes that
    // start with 0x10 but stop short of a header, gives nullopt.
    Answer answer;
  } cases[] = {
      {"the host's offer", init_frame("host-1", 32), tp::PairingInit{"host-1", "Host Box", "Linux", Bytes(32, 7)}},
      {"a 31-byte key", init_frame("host-1", 31), unreadable},
      {"an empty device id", init_frame("", 32), unreadable},
      {"a body that does not parse", corvane_proto::build_raw_message(0x10, 0, 0, Bytes{0xc1}), unreadable},
      {"another frame", corvane_proto::build_raw_message(0x11, 0, 0, Bytes{0x90}), std::nullopt},
      {"shorter than a header", Bytes{0x10, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tp::read_pairing_answer(c.frame), c.answer) << c.what;
  EXPECT_EQ(tp::display_text(tp::TailnetPairError::Closed), "the other device closed the connection");
}

}  // namespace
}  // namespace tailnet_pair_test
