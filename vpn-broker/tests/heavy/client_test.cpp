// The helper client against a fake helper on a unix socket, run as root and
// as nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "corvane_testkit/fake_vpn_helper.h"
#include "corvane_testkit/resources.h"
#include "corvane_vpn_broker/wire.h"

namespace corvane_vpn_broker {
namespace {

using corvane_testkit::FakeVpnHelper;

HelperLocation location_of(const FakeVpnHelper& helper,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
  HelperLocation l;
  l.socket_path = helper.socket_path();
  l.unit_path = helper.unit_path();
  l.reply_limit = limit;
  return l;
}

TEST(VpnClient, RootHelperAnswersDisableWithExactFraming) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  FakeVpnHelper helper(R"(reply:{"state":"stopped"})");
  auto client = wire::Client::connect(location_of(helper, std::chrono::seconds(15)));
  ASSERT_TRUE(client) << wire::error_name(client.error());
  auto reply = client->request(wire::command::Disable{});
  ASSERT_TRUE(reply) << wire::error_name(reply.error());
  EXPECT_EQ(reply->state, wire::ReplyState::Stopped);
  EXPECT_EQ(helper.requests(), std::vector<std::string>{"00000012" + corvane_testkit::to_hex(R"({"kind":"disable"})")});

  // A command of exactly the limit goes out whole in one frame; one byte
  // more is refused before anything is sent.
  wire::command::Connect big;
  const std::size_t base = wire::encode(big)->size();
  big.relay_host.assign(MAX_MESSAGE - base, 'r');
  const auto exact = wire::encode(big);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), MAX_MESSAGE);
  auto sent = client->request(big);
  ASSERT_TRUE(sent) << wire::error_name(sent.error());
  ASSERT_EQ(helper.requests().size(), 2u);
  EXPECT_EQ(helper.requests()[1],
            "00004000" + corvane_testkit::to_hex(std::string_view(exact->data(), exact->size())));

  big.relay_host.push_back('r');
  auto refused = client->request(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), wire::WireError::Malformed);
  EXPECT_EQ(helper.requests().size(), 2u);
}

TEST(VpnClient, HelperNotRunningAsRootIsRefused) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  FakeVpnHelper helper(R"(reply:{"state":"stopped"})", /*as_nobody=*/true);
  auto client = wire::Client::connect(location_of(helper));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), wire::WireError::ConnectRefused);
  EXPECT_TRUE(helper.requests().empty());
  // Nothing listening at all.
  HelperLocation nowhere = location_of(helper);
  nowhere.socket_path += ".absent";
  EXPECT_EQ(wire::Client::connect(nowhere).error(), wire::WireError::ConnectRefused);
}

TEST(VpnClient, UnusableRepliesAreNoReply) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  for (std::string mode : {"empty", "oversize", "close", "silent", "reply:{\"state\":\"nope\"}"}) {
    SCOPED_TRACE(mode);
    FakeVpnHelper helper(mode);
    auto client = wire::Client::connect(location_of(helper));
    ASSERT_TRUE(client);
    auto first = client->request(wire::command::Status{});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), mode.starts_with("reply:") ? wire::WireError::Malformed : wire::WireError::NoReply);
    if (mode == "silent") {
      // The socket was shut at the time-out: a second request never reaches
      // the helper.
      auto second = client->request(wire::command::Status{});
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), wire::WireError::NoReply);
      EXPECT_EQ(helper.requests().size(), 1u);
    }
  }
}

// A helper that takes no connection (its listen queue is full): connecting
// gives up within the limit instead of waiting for good.
TEST(VpnClient, AHelperThatTakesNoConnectionIsRefusedWithinTheLimit) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  std::optional<FakeVpnHelper> helper;
  helper.emplace("full");
  const HelperLocation location = location_of(*helper);
  auto connecting = std::async(std::launch::async, [location] { return wire::Client::connect(location); });
  const bool returned = connecting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  helper.reset();  // a connect still waiting fails once the listener is gone
  auto client = connecting.get();
  ASSERT_TRUE(returned) << "connecting waited past its limit";
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), wire::WireError::ConnectRefused);
}

}  // namespace
}  // namespace corvane_vpn_broker
