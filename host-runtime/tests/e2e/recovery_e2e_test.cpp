// Recovery enrollment and renewal against the test relay's HTTPS origin
// (a CA the test makes, trusted through SSL_CERT_FILE): the relay answers
// the challenge the test sets and holds each POST until the test answers
// it with what an independent IK responder (python3-dissononce, holding the
// authority's key) writes; the relay's register events show the token the
// host registers with.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/recovery.h"
#include "corvane_core/rosters.h"
#include "corvane_host_runtime/recovery.h"
#include "corvane_testkit/dissononce_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"

namespace recovery_e2e_test {
namespace {

namespace rec = corvane_host_runtime::recovery;
namespace core_rec = corvane_core::recovery;
namespace runtime = corvane_core::runtime;
namespace relay = corvane_host_core::transport::relay;
using corvane_testkit::DissononcePeer;
using corvane_testkit::LogCapture;
using corvane_testkit::ScopedEnv;
using corvane_testkit::TempDir;
using corvane_testkit::TempStateDir;
using corvane_testkit::TestCa;
using corvane_testkit::TestRelay;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kDevice = "3f2a9c1e-7b6d-4c3a-9e1f-0a1b2c3d4e5f";
const std::string kPrologue(core_rec::ENROLLMENT_PROLOGUE);

using PrepareResult = std::expected<std::optional<rec::Prepared>, rec::Error>;

class Recovery : public ::testing::Test {
 protected:
  Recovery()
      : ca_(certs_.path()),
        trust_("SSL_CERT_FILE", ca_.ca_file().string()),
        relay_({.cert_file = ca_.cert_file(), .key_file = ca_.key_file()}),
        authority_(corvane_core::crypto::generate_keypair().value()) {
    auto host = corvane_core::crypto::generate_keypair().value();
    identity_ = {std::string(kDevice), "Studio", "Linux", {host.private_key.begin(), host.private_key.end()},
                 {host.public_key.begin(), host.public_key.end()}};
  }

  // The pin an administrator placed: the relay's wss URL and the
  // authority's key; the epoch counter at 41; two paired clients, one of
  // them active but blocked.
  void provision(std::optional<std::string> relay_url = std::nullopt) {
    const json pin{{"relay_url", relay_url.value_or(relay_.wss_url())},
                   {"public_key", corvane_core::base64::encode(authority_.public_key)}};
    state_.write_raw(std::string(core_rec::ENDPOINT_KEY), pin.dump());
    state_.write_raw(std::string(core_rec::EPOCH_KEY), "41\n");
    corvane_core::storage::PairedClient a;
    a.user_id = "viewer-a";
    a.public_key = "a2V5LWEta2V5LWEta2V5LWEta2V5LWEta2V5LWE=";
    corvane_core::storage::PairedClient b = a;
    b.user_id = "viewer-b";
    b.blocked = true;
    ASSERT_TRUE(corvane_core::storage::save_paired_clients({a, b}));
  }

  runtime::TaskHandle<PrepareResult> spawn_prepare(std::string url) {
    return runtime::spawn(runtime::shared().executor(), "recovery_e2e_test", "prepare",
                          rec::Prepared::prepare(std::move(url), identity_));
  }

  static PrepareResult joined(runtime::TaskHandle<PrepareResult>& task) {
    auto end = task.join_for(30s);
    if (!end || !end->returned()) {
      ADD_FAILURE() << "prepare did not end";
      return std::unexpected(rec::Error::of_kind(corvane_core::ErrorKind::Other, "did not end"));
    }
    return std::move(*end->value);
  }

  // Takes the next held POST that carries `challenge`, lets the authority
  // open it and answers it with a receipt for `token`; the snapshot the host
  // sent. The renewal runs on its own period, so a POST from an attempt made
  // before the challenge changed may be waiting: it is left unanswered, and
  // the host gives it up at its exchange time-out.
  json answer_next_post(const std::string& token, const std::string& challenge, int epoch_delta = 0) {
    for (;;) {
      auto post = relay_.wait_event("http", {{"endpoint", "recovery"}, {"method", "POST"}});
      if (!post) {
        ADD_FAILURE() << "no enrollment POST for " << challenge;
        return {};
      }
      EXPECT_EQ((*post)["held"], true);
      EXPECT_EQ((*post)["query"], "host_id=" + std::string(kDevice));
      EXPECT_EQ((*post)["headers"]["content-type"], "application/octet-stream");
      DissononcePeer authority("IK", "responder",
                               std::span(reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size()),
                               {}, authority_.private_key);
      const auto payload = authority.read(corvane_testkit::from_hex((*post)["body_hex"].get<std::string>()));
      EXPECT_EQ(authority.remote_static(), identity_.noise_public_key) << "the host's static key";
      json snapshot = json::parse(payload.begin(), payload.end());
      if (snapshot["challenge"] != challenge) continue;
      const auto reply = authority.call("answer_receipt " + std::to_string(epoch_delta) + " " + token, "msg");
      relay_.command("recovery-answer " + std::to_string((*post)["seq"].get<std::uint64_t>()) + " " +
                     corvane_testkit::to_hex(reply));
      return snapshot;
    }
  }

  std::string stored(const std::string& key) const { return state_.exists(key) ? state_.read_raw(key) : "<none>"; }

  TempStateDir state_;
  TempDir certs_;
  TestCa ca_;
  ScopedEnv trust_;
  TestRelay relay_;
  corvane_core::crypto::KeyPair authority_;
  rec::HostIdentity identity_;
};

TEST_F(Recovery, APinnedHostEnrolsRegistersWithItsTokenAndRenews) {
  provision();
  relay_.command("recovery-challenge \"chal-1\"");
  auto task = spawn_prepare(relay_.wss_url());
  const json snapshot = answer_next_post("tok-1", "chal-1");
  EXPECT_EQ(snapshot.dump(), json::parse(R"({"version":1,"host_id":")" + std::string(kDevice) +
                                         R"(","epoch":42,"observed_at":)" +
                                         std::to_string(snapshot["observed_at"].get<std::int64_t>()) +
                                         R"(,"challenge":"chal-1","retired":false,"grants":[)"
                                         R"({"client_id":"viewer-a","public_key":"a2V5LWEta2V5LWEta2V5LWEta2V5LWEta2V5LWE=","active":true},)"
                                         R"({"client_id":"viewer-b","public_key":"a2V5LWEta2V5LWEta2V5LWEta2V5LWEta2V5LWE=","active":false}]})")
                                 .dump());
  EXPECT_GT(snapshot["observed_at"].get<std::int64_t>(), 1700000000);
  auto get = relay_.events("http");
  ASSERT_GE(get.size(), 1u);
  EXPECT_EQ(get[0]["method"], "GET");
  EXPECT_EQ(get[0]["query"], "host_id=" + std::string(kDevice));

  auto prepared = joined(task);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_TRUE(prepared->has_value());
  EXPECT_EQ(stored("recovery-agent-token"), "tok-1");
  EXPECT_EQ(stored("recovery-authority-epoch"), "42");

  // The relay client registers with the recovery token.
  auto [inbound_tx, inbound_rx] = corvane_core::channel::bounded<corvane_host_core::transport::HostInbound>(1024);
  auto client = relay::RelayClient::spawn(runtime::shared().executor(), relay_.wss_url(),
                                          {std::string(kDevice), "Studio", "Linux", "0.1.0"}, inbound_tx);
  auto first = relay_.wait_event("register");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["token"], "tok-1");

  // A renewal: a second exchange, then a registration with the new token.
  LogCapture logs;
  relay_.command("recovery-challenge \"chal-2\"");
  rec::Renewal renewal = (*prepared)->start(client, 300ms);
  EXPECT_EQ(answer_next_post("tok-2", "chal-2")["epoch"], 43);
  auto second = relay_.wait_event("register");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["token"], "tok-2");
  EXPECT_EQ(stored("recovery-agent-token"), "tok-2");
  // The next attempt may already have taken its epoch: the counter never
  // falls behind the one the renewal used.
  EXPECT_GE(std::stoull(stored("recovery-authority-epoch")), 43u);

  // A challenge that is not a JSON string: one warning per attempt, the
  // token kept, no registration; the attempts go on. The attempts run one
  // after the other, so a third request for the challenge means two
  // attempts on this one have failed.
  relay_.command("recovery-challenge 17");
  const std::size_t seen = relay_.events("http").size();
  const auto gets_since = [&] {
    const auto http = relay_.events("http");
    return std::count_if(http.begin() + static_cast<std::ptrdiff_t>(seen), http.end(),
                         [](const json& e) { return e["method"] == "GET"; });
  };
  ASSERT_TRUE(corvane_testkit::eventually([&] { return gets_since() >= 3; }, 20s));
  ASSERT_GE(logs.count(rec::RENEWAL_FAILED), 2u) << logs.dump();
  const auto failed = logs.with_message(rec::RENEWAL_FAILED);
  EXPECT_EQ(failed[0].level, corvane_core::logging::Level::Warn);
  EXPECT_TRUE(failed[0].fields.empty()) << "the error itself is not logged";
  EXPECT_EQ(stored("recovery-agent-token"), "tok-2");
  EXPECT_EQ(relay_.events("register").size(), 2u);
  relay_.command("recovery-challenge \"chal-3\"");
  answer_next_post("tok-3", "chal-3");
  auto third = relay_.wait_event("register");
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["token"], "tok-3");
  EXPECT_EQ(relay_.events("register").size(), 3u);
  for (const auto& r : logs.records()) {
    for (const char* secret : {"tok-1", "tok-2", "tok-3", "chal-"}) {
      EXPECT_EQ(r.line().find(secret), std::string::npos) << r.line();
    }
  }
  client.shutdown();
}

TEST_F(Recovery, DroppingTheRenewalWhileTheAuthorityHoldsItsPostAbortsTheExchange) {
  provision();
  relay_.command("recovery-challenge \"chal\"");
  auto task = spawn_prepare(relay_.wss_url());
  answer_next_post("tok-1", "chal");
  auto prepared = joined(task);
  ASSERT_TRUE(prepared && prepared->has_value());

  auto [inbound_tx, inbound_rx] = corvane_core::channel::bounded<corvane_host_core::transport::HostInbound>(1024);
  auto client = relay::RelayClient::spawn(runtime::shared().executor(), relay_.wss_url(),
                                          {std::string(kDevice), "Studio", "Linux", "0.1.0"}, inbound_tx);
  ASSERT_TRUE(relay_.wait_event("register"));
  {
    rec::Renewal renewal = (*prepared)->start(client, 100ms);
    auto post = relay_.wait_event("http", {{"endpoint", "recovery"}, {"method", "POST"}});
    ASSERT_TRUE(post);
    const auto seq = (*post)["seq"].get<std::uint64_t>();
    // Teardown drops the handle: the held request is given up by the host.
    renewal = rec::Renewal();
    auto abandoned = relay_.wait_event("http_abandoned", {{"seq", seq}});
    ASSERT_TRUE(abandoned) << "the POST was not given up";
  }
  EXPECT_EQ(stored("recovery-agent-token"), "tok-1");
  EXPECT_EQ(stored("recovery-authority-epoch"), "43") << "the epoch the aborted exchange took stays taken";
  relay_.command("sync");
  EXPECT_EQ(relay_.events("register").size(), 1u);
  client.shutdown();
}

TEST_F(Recovery, BringUpRefusals) {
  const std::string wss = relay_.wss_url();
  struct Case {
    const char* what;
    bool pinned;
    std::string url;  // the relay URL in force
    std::string challenge;
    bool epoch_file = true;
    std::string error;  // empty: no pin, hosting runs on the ordinary token
  } cases[] = {
      {"no pin, an ordinary relay", false, wss, "\"c\"", true, ""},
      {"no pin, the recovery host in other letters", false, "wss://Recovery.Relay.Corvane.App/ws", "\"c\"", true,
       std::string(rec::NO_LOCAL_PIN)},
      {"no pin, the recovery host with a port", false, "wss://recovery.relay.corvane.app:8443/ws", "\"c\"", true,
       std::string(rec::NO_LOCAL_PIN)},
      {"no pin, the recovery host with a trailing dot", false, "wss://recovery.relay.corvane.app./ws", "\"c\"", true,
       std::string(rec::NO_LOCAL_PIN)},
      {"a pin, the URL with a trailing slash", true, wss + "/", "\"c\"", true, std::string(rec::PIN_MISMATCH)},
      {"a pin, no epoch file", true, wss, "\"c\"", false, "recovery-authority-epoch"},
      {"a pin, a challenge that is no JSON string", true, wss, "{\"c\":1}", true,
       "recovery challenge is not a JSON string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempStateDir state;
    if (c.pinned) {
      const json pin{{"relay_url", wss}, {"public_key", corvane_core::base64::encode(authority_.public_key)}};
      state.write_raw(std::string(core_rec::ENDPOINT_KEY), pin.dump());
      if (c.epoch_file) state.write_raw(std::string(core_rec::EPOCH_KEY), "7");
    }
    relay_.command("recovery-challenge " + c.challenge);
    const std::size_t before = relay_.events("http").size();
    auto task = spawn_prepare(c.url);
    auto r = joined(task);
    relay_.command("sync");
    for (std::size_t i = before; i < relay_.events("http").size(); ++i) {
      EXPECT_EQ(relay_.events("http")[i]["method"], "GET") << "no enrollment was posted";
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(relay_.events("http").size(), before) << "no request without a pin";
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(state.exists("recovery-agent-token"));
  }

  // A status of 400 or above fails the exchange.
  provision();
  relay_.command("recovery-challenge off");
  auto task = spawn_prepare(wss);
  auto r = joined(task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recovery challenge request answered HTTP 503");
  EXPECT_EQ(stored("recovery-authority-epoch"), "41\n") << "no epoch is taken before the challenge";
}

TEST(RecoveryQuery, TheDeviceIdIsPercentEncoded) {
  EXPECT_EQ(rec::percent_encode("3f2a9c1e-7b6d.x_y~z"), "3f2a9c1e-7b6d.x_y~z");
  EXPECT_EQ(rec::percent_encode("a b&c=d/e?f#\xc3\xa9"), "a%20b%26c%3Dd%2Fe%3Ff%23%C3%A9");
}

}  // namespace
}  // namespace recovery_e2e_test
