// Pairing by a typed code end to end: hosts running the host runtime, each
// in a process of its own (the test host), announce their codes to the test
// relay, the viewer's commands send the code, both sides compute the same
// short authentication string, and only the offer last made can be
// confirmed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/rosters.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"

namespace code_pairing_e2e_test {
namespace {

namespace net = boost::asio;
namespace vc = corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
using namespace std::chrono_literals;

// A host runtime in a test host process of its own, registered with the
// relay.
class RelayHost {
 public:
  explicit RelayHost(const std::string& relay_url)
      : program_(corvane_testkit::test_program("corvane-test-host").string()) {
    const auto r = corvane_testkit::run_child({program_, "init"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    std::string key;
    in >> device_id_ >> key;
    auto decoded = corvane_core::base64::decode(key);
    EXPECT_TRUE(decoded);
    if (decoded) public_key_ = std::move(*decoded);
    child_.emplace(std::vector<std::string>{program_, "serve", "--runtime", "--relay", relay_url}, options());
  }
  ~RelayHost() {
    child_->close_stdin();
    (void)child_->wait(30s);
  }

  // Asks the running host for a round; its code.
  std::optional<std::string> arm() {
    child_->write_stdin("ui rearm-pairing\n");
    auto line = corvane_testkit::line_starting(*child_, "pairing-code ");
    if (!line) return std::nullopt;
    return line->substr(13);
  }
  // The next request held for the operator: "<client id> <sas>".
  std::optional<std::string> held() {
    auto line = corvane_testkit::line_starting(*child_, "pairing-held ");
    if (!line) return std::nullopt;
    return line->substr(13);
  }

  const std::string& device_id() const { return device_id_; }
  const corvane_proto::Bytes& public_key() const { return public_key_; }

 private:
  corvane_core::process::Options options() const {
    corvane_core::process::Options o;
    o.env["XDG_CONFIG_HOME"] = config_.path().string();
    o.env["CORVANE_LOG"] = "info";
    o.timeout = 120s;
    return o;
  }

  corvane_testkit::TempDir config_;
  std::string program_;
  std::string device_id_;
  corvane_proto::Bytes public_key_;
  std::optional<corvane_testkit::BackgroundChild> child_;
};

class CodePairing : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane_desktop::app::set_current(nullptr);
    vc::cancel_pairing_by_code();
    state_.write_raw("relay-url", relay_.ws_url());
    auto id = storage::get_or_create_client_device_id();
    ASSERT_TRUE(id);
    viewer_ = *id;
  }

  // A registered host with a round armed: its code in `code`, its name as
  // the relay was told in `name`.
  std::unique_ptr<RelayHost> host(std::string& code, std::string& name) {
    auto h = std::make_unique<RelayHost>(relay_.ws_url());
    auto registered = relay_.wait_event("register", {{"device", h->device_id()}, {"accepted", true}});
    EXPECT_TRUE(registered);
    if (registered) name = (*registered).value("name", "");
    code = h->arm().value_or("");
    EXPECT_TRUE(relay_.wait_event("pairing_init", {{"device", h->device_id()}, {"code", code}}));
    return h;
  }

  std::expected<vc::CodePairOffer, std::string> pair(const std::string& code) {
    return net::co_spawn(io_.executor(), vc::pair_with_host_by_code(code), net::use_future).get();
  }

  corvane_testkit::ScopedEnv no_browse_{"CORVANE_TEST_DISABLE_MDNS_BROWSE", "1"};
  corvane_testkit::TempStateDir state_;
  corvane_testkit::TestRelay relay_;
  corvane_testkit::IoThread io_;
  std::string viewer_;
};

TEST_F(CodePairing, BothSidesComputeTheSameSasAndConfirmPinsTheHost) {
  std::string code, name;
  auto a = host(code, name);
  corvane_testkit::LogCapture logs;
  auto offer = pair(" " + code + "\n");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->device_id, a->device_id());
  EXPECT_EQ(offer->name, name.empty() ? a->device_id() : name);
  EXPECT_EQ(offer->platform, "Linux");
  // The relay saw the six digits alone; the host holds the confirm for its
  // operator with our key, from which it computes the same code.
  auto confirm = relay_.wait_event("pairing_confirm", {{"viewer", viewer_}});
  ASSERT_TRUE(confirm);
  EXPECT_EQ((*confirm)["code"], code);
  auto held = a->held();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, viewer_ + " " + offer->sas);
  auto keys = corvane_core::crypto::load_or_generate_client_keypair();
  ASSERT_TRUE(keys);
  EXPECT_EQ(corvane_core::crypto::pairing_sas(a->public_key(),
                                              corvane_proto::Bytes(keys->public_key.begin(), keys->public_key.end())),
            offer->sas);
  EXPECT_TRUE(logs.contains("typed-code pairing: SAS computed, awaiting user confirm"));
  // The browse was asked to start (the test switch keeps it off).
  EXPECT_TRUE(logs.contains("[CV-VIEW] mDNS viewer browse DISABLED via CORVANE_TEST_DISABLE_MDNS_BROWSE (test seam)"));
  // The connection did not outlive the command.
  EXPECT_TRUE(relay_.wait_event("closed", {{"conn", (*confirm)["conn"]}}));

  EXPECT_EQ(vc::confirm_pairing_by_code(a->device_id()), "paired with " + offer->name);
  const auto roster = storage::load_paired_hosts();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].user_id, a->device_id());
  EXPECT_EQ(roster[0].public_key, corvane_core::base64::encode(a->public_key()));
  EXPECT_EQ(roster[0].origin, storage::PairingOrigin::Code);
}

TEST_F(CodePairing, OnlyTheLastOfferCanBeConfirmed) {
  std::string code_a, code_b, name;
  auto a = host(code_a, name);
  auto b = host(code_b, name);
  auto offer_a = pair(code_a);
  ASSERT_TRUE(offer_a) << offer_a.error();
  auto offer_b = pair(code_b);
  ASSERT_TRUE(offer_b) << offer_b.error();
  EXPECT_EQ(offer_b->device_id, b->device_id());
  EXPECT_NE(offer_a->sas, offer_b->sas);
  EXPECT_EQ(vc::confirm_pairing_by_code(a->device_id()),
            std::unexpected(std::string("pairing confirmation did not match the pending host \u2014 start pairing again")));
  EXPECT_EQ(vc::confirm_pairing_by_code(b->device_id()),
            std::unexpected(std::string("no pairing awaiting confirmation \u2014 start pairing again")));
  EXPECT_TRUE(storage::load_paired_hosts().empty());
}

// A relay answer naming this machine as the host, by its viewer id, by its
// host id (on one machine the two may differ) or by its host key: refused,
// and nothing is left to confirm. (A relay never pairs a device with
// itself; this one is told to answer so.)
TEST_F(CodePairing, AnAnswerNamingThisMachineIsRefused) {
  const corvane_proto::Bytes own_host_key(32, 9);
  state_.write_raw("device-id", "0a0b0c0d-0000-4000-8000-00000000000e");
  state_.write_raw("noise-public-key", corvane_core::base64::encode(own_host_key));
  struct Case {
    const char* what;
    std::string host_id;
    corvane_proto::Bytes key;
  } cases[] = {
      {"the viewer's id", viewer_, corvane_proto::Bytes(32, 7)},
      {"the host's id", "0a0b0c0d-0000-4000-8000-00000000000e", corvane_proto::Bytes(32, 7)},
      {"the host's key", "5e1e7700-0000-4000-8000-0000000000ff", own_host_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto body = corvane_proto::write_body({corvane_proto::Value::str(c.host_id), corvane_proto::Value::str("Me"),
                                                 corvane_proto::Value::str("Linux"), corvane_proto::Value::bin(c.key)});
    relay_.command("reply 16 " + corvane_testkit::to_hex(body));
    const auto refused = pair("123456");
    ASSERT_FALSE(refused) << refused->device_id;
    EXPECT_EQ(refused.error(), vc::OWN_CODE_REFUSAL);
    EXPECT_TRUE(relay_.wait_event("reply_replaced", {{"type", corvane_proto::msg_type::MSG_PAIRING_INIT}}));
    EXPECT_EQ(vc::confirm_pairing_by_code(c.host_id),
              std::unexpected(std::string("no pairing awaiting confirmation \u2014 start pairing again")));
    EXPECT_TRUE(storage::load_paired_hosts().empty());
  }
  relay_.command("reply 16 auto");
}

TEST_F(CodePairing, WrongAndMalformedCodesAreRefused) {
  std::string code, name;
  auto a = host(code, name);
  const std::string wrong = std::to_string((std::stoi(code) % 899'999) + 100'001);
  EXPECT_EQ(pair(wrong),
            std::unexpected(std::string("pairing rejected \u2014 the code may be wrong, expired, or the host is offline")));
  const auto opened = relay_.events("connected").size();
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(pair(code.substr(0, 5)), std::unexpected(std::string("Enter the 6-digit code shown on the other device.")));
  EXPECT_TRUE(logs.contains("[CV-VIEW] mDNS viewer browse DISABLED via CORVANE_TEST_DISABLE_MDNS_BROWSE (test seam)"));
  EXPECT_EQ(relay_.events("connected").size(), opened);  // no relay connection for a malformed code
  // A relay that cannot be reached: the error names it.
  state_.write_raw("relay-url", "ws://127.0.0.1:1/ws");
  const auto unreachable = pair(code);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("the relay at ws://127.0.0.1:1/ws cannot be reached (")) << unreachable.error();
  EXPECT_TRUE(unreachable.error().ends_with(") \u2014 check Relay URL in Settings and that the relay is running"))
      << unreachable.error();
  // One that takes the connection and closes it before replying: the
  // sentence of old.
  relay_.command("mute-new on");
  state_.write_raw("relay-url", relay_.ws_url());
  const std::string another = std::to_string((std::stoi(code) % 899'998) + 100'002);
  auto closing = net::co_spawn(io_.executor(), vc::pair_with_host_by_code(another), net::use_future);
  auto confirm = relay_.wait_event("pairing_confirm", {{"viewer", viewer_}, {"code", another}});
  ASSERT_TRUE(confirm);
  relay_.command("close #" + std::to_string((*confirm)["conn"].get<int>()));
  EXPECT_EQ(closing.get(),
            std::unexpected(std::string("connection closed before the relay replied (is the other device showing a code?)")));
  relay_.command("mute-new off");
}

}  // namespace
}  // namespace code_pairing_e2e_test
