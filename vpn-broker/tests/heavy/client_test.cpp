// The helper client against a fake helper on a unix socket, run as root and
// as nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_vpn_broker/wire.h"

namespace corvane_vpn_broker {
namespace {

using corvane_testkit::BackgroundChild;

// A fake helper in a temporary folder, ended with the object.
class FakeHelper {
 public:
  FakeHelper(const std::string& mode, bool as_nobody = false) {
    // nobody must be able to reach the folder and make the socket in it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    socket_ = (dir_.path() / "helper.sock").string();
    log_ = (dir_.path() / "requests.log").string();
    std::vector<std::string> argv;
    if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (std::string a : {std::string(corvane_testkit::python()),
                          corvane_testkit::source_path("vpn-broker/tests/fake_vpn_helper.py").string(), socket_, log_,
                          mode}) {
      argv.push_back(a);
    }
    child_.emplace(argv);
    auto line = child_->read_line(std::chrono::seconds(20));
    if (!line || *line != "ready") throw std::runtime_error("fake helper did not start");
  }
  ~FakeHelper() {
    child_->close_stdin();
    child_->wait(std::chrono::seconds(10));
  }

  HelperLocation location(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const {
    HelperLocation l;
    l.socket_path = socket_;
    l.unit_path = (dir_.path() / "unit.service").string();
    l.reply_limit = limit;
    return l;
  }

  // The frames the helper received, as hex.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("request ", 0) == 0) out.push_back(line.substr(8));
    }
    return out;
  }

 private:
  corvane_testkit::TempDir dir_;
  std::string socket_;
  std::string log_;
  std::optional<BackgroundChild> child_;
};

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(VpnClient, RootHelperAnswersDisableWithExactFraming) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  FakeHelper helper(R"(reply:{"state":"stopped"})");
  auto client = wire::Client::connect(helper.location(std::chrono::seconds(15)));
  ASSERT_TRUE(client) << wire::error_name(client.error());
  auto reply = client->request(wire::command::Disable{});
  ASSERT_TRUE(reply) << wire::error_name(reply.error());
  EXPECT_EQ(reply->state, wire::ReplyState::Stopped);
  std::string body = R"({"kind":"disable"})";
  EXPECT_EQ(helper.requests(), std::vector<std::string>{"00000012" + hex(body)});

  // A command one byte past the limit is refused before anything is sent.
  wire::command::Connect big;
  big.relay_host.assign(MAX_MESSAGE, 'r');
  auto refused = client->request(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), wire::WireError::Malformed);
  EXPECT_EQ(helper.requests().size(), 1u);
}

TEST(VpnClient, HelperNotRunningAsRootIsRefused) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  FakeHelper helper(R"(reply:{"state":"stopped"})", /*as_nobody=*/true);
  auto client = wire::Client::connect(helper.location());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), wire::WireError::ConnectRefused);
  EXPECT_TRUE(helper.requests().empty());
  // Nothing listening at all.
  HelperLocation nowhere = helper.location();
  nowhere.socket_path += ".absent";
  EXPECT_EQ(wire::Client::connect(nowhere).error(), wire::WireError::ConnectRefused);
}

TEST(VpnClient, UnusableRepliesAreNoReply) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  for (std::string mode : {"empty", "oversize", "close", "silent", "reply:{\"state\":\"nope\"}"}) {
    SCOPED_TRACE(mode);
    FakeHelper helper(mode);
    auto client = wire::Client::connect(helper.location());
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

}  // namespace
}  // namespace corvane_vpn_broker
