// The viewer's PAIRING_CONFIRM builders read by the host's pairing rules,
// and the host's MSG_PAIRING_INIT answer read back by the viewer.
#include <gtest/gtest.h>

#include "corvane_core/crypto.h"
#include "corvane_core/rosters.h"
#include "corvane_host_core/io/state_roster_store.h"
#include "corvane_host_core/pairing.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_viewer_core/control.h"

namespace pairing_agreement_test {
namespace {
namespace hp = corvane_host_core::pairing;
namespace sd = corvane_host_core::session_driver;
namespace viewer = corvane_viewer_core::control;
using corvane_proto::Bytes;
using corvane_proto::ByteView;

// An owned copy of a key, so that EXPECT_EQ can compare it with the Bytes fields the parsers fill;
// std::span has no equality of its own.
Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Also checks that the viewer's builder put the PAIRING_CONFIRM type in the header. The result is
// a view, so callers keep the frame in a named variable for as long as they use the body.
ByteView body_of(const Bytes& frame) {
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  EXPECT_TRUE(f);
  EXPECT_EQ(f->header.msg_type, corvane_proto::msg_type::PAIRING_CONFIRM);
  return f ? f->body : ByteView{};
}

TEST(PairingAgreement, CodeConfirmPairsAndTheReplyReadsBack) {
  corvane_testkit::TempStateDir state;
  // Set up before the roster store and kept to the end of the test: is_paired_active below is
  // handed no roster and looks in the stored state.
  corvane_host_core::roster_store::StateRosterStore roster;
  const auto host_keys = corvane_core::crypto::generate_keypair().value();
  const auto viewer_keys = corvane_core::crypto::generate_keypair().value();
  // Filled by position, private key before public. Both are Bytes, so swapping them would still
  // compile; the key check on the reply would catch it.
  const sd::HostIdentity host{"host-1", "Desk", "Linux", bytes_of(host_keys.private_key),
                              bytes_of(host_keys.public_key)};

  // The viewer sends 000000 while the host expects 123456. The outcome must be a refusal that
  // names the code as the reason, and the same host, code and roster must still accept the right
  // confirm afterwards.
  const Bytes wrong = viewer::build_pairing_confirm("viewer-1", viewer_keys.public_key, "000000", "Laptop");
  const auto refused = hp::handle_pairing_confirm(body_of(wrong), host, std::string_view("123456"), true, roster);
  ASSERT_TRUE(refused.get_if<hp::ConfirmOutcome::Refused>());
  EXPECT_TRUE(refused.get_if<hp::ConfirmOutcome::Refused>()->wrong_code);

  const Bytes right = viewer::build_pairing_confirm("viewer-1", viewer_keys.public_key, "123456", "Laptop");
  const auto paired = hp::handle_pairing_confirm(body_of(right), host, std::string_view("123456"), true, roster);
  // Points into paired, which therefore has to outlive the checks on the reply too.
  const auto* direct = paired.get_if<hp::ConfirmOutcome::PairedDirect>();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->client_device_id, "viewer-1");
  EXPECT_EQ(direct->client_key, bytes_of(viewer_keys.public_key));
  EXPECT_EQ(direct->client_name, "Laptop");
  // The outcome alone could be right with nothing stored, so the roster entry is checked
  // separately.
  EXPECT_TRUE(corvane_core::storage::is_paired_active("viewer-1"));

  // The host's answer names the host and its key.
  const auto reply = corvane_proto::parse_frame(direct->reply, corvane_proto::BodyLength::Exact);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.msg_type, corvane_proto::msg_type::MSG_PAIRING_INIT);
  const auto init = viewer::parse_pairing_init(reply->body);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->host_device_id, "host-1");
  EXPECT_EQ(init->host_name, "Desk");
  EXPECT_EQ(init->host_public_key, bytes_of(host_keys.public_key));
}

TEST(PairingAgreement, TailnetConfirmCarriesTheClaim) {
  const auto viewer_keys = corvane_core::crypto::generate_keypair().value();
  const Bytes frame =
      viewer::build_tailnet_pairing_confirm("viewer-1", viewer_keys.public_key, "Laptop", "nXYZ", "me@example.com");
  // Peeking takes no code and no roster, so this test needs no state directory and pairs nobody.
  const auto confirm = hp::peek_direct_confirm(body_of(frame), "host-1");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->client_device_id, "viewer-1");
  EXPECT_EQ(confirm->client_name, "Laptop");
  EXPECT_EQ(confirm->client_key, bytes_of(viewer_keys.public_key));
  // Asserted, not expected, because the next lines dereference the optional claim.
  ASSERT_TRUE(confirm->claim);
  EXPECT_EQ(confirm->claim->node_stable_id, "nXYZ");
  EXPECT_EQ(confirm->claim->login_name, "me@example.com");
  // It is a direct confirm, not the relay form.
  EXPECT_FALSE(hp::is_relay_form(body_of(frame), "host-1"));
}

}  // namespace
}  // namespace pairing_agreement_test
