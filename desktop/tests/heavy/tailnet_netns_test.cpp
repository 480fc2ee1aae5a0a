// The tailnet integration end to end, across two network namespaces the
// test makes (a veth pair, 100.100.1.1/24 for the host and 100.100.1.2/24
// for the viewer, lo up in each). The host namespace runs a verified host
// (corvane-tailnet-host: its own fake local API, the host runtime with the
// tailnet auto-pair through LiveTailnet, the discovery responder). The
// viewer side runs on a thread of this test that entered the viewer
// namespace, with a fake local API of its own there: the peers listing
// probes the host and the one-click connect pairs with it, then finds it
// paired.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "corvane_core/rosters.h"
#include "corvane_desktop/tailnet_connect_commands.h"
#include "corvane_desktop/tailnet_peers_commands.h"
#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/temp_dir.h"

namespace tailnet_netns_test {
namespace {

using corvane_testkit::run_awaitable;
namespace tw = corvane_host_core::tailscale_whois;
namespace tc = corvane_desktop::tailnet_connect_commands;
namespace tpc = corvane_desktop::tailnet_peers_commands;
using corvane_testkit::run_child;

constexpr const char* kHostIp = "100.100.1.1";
constexpr const char* kViewerIp = "100.100.1.2";

// The name the host gives itself: this machine's (the namespaces share it).
std::string machine_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

class TailnetNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
    const std::string tag = std::to_string(::getpid());
    host_ns_ = "cvtn-h" + tag;
    viewer_ns_ = "cvtn-v" + tag;
    ip({"netns", "add", host_ns_});
    ip({"netns", "add", viewer_ns_});
    made_ = true;
    ip({"-n", host_ns_, "link", "add", "tn0", "type", "veth", "peer", "name", "tn1", "netns", viewer_ns_});
    ip({"-n", host_ns_, "addr", "add", std::string(kHostIp) + "/24", "dev", "tn0"});
    ip({"-n", viewer_ns_, "addr", "add", std::string(kViewerIp) + "/24", "dev", "tn1"});
    for (const auto& [ns, dev] : {std::pair{host_ns_, "tn0"}, std::pair{viewer_ns_, "tn1"}}) {
      ip({"-n", ns, "link", "set", "lo", "up"});
      ip({"-n", ns, "link", "set", dev, "up"});
    }
  }

  void TearDown() override {
    host_.reset();
    if (!made_) return;
    run_child({"/usr/sbin/ip", "netns", "del", host_ns_});
    run_child({"/usr/sbin/ip", "netns", "del", viewer_ns_});
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    const auto r = run_child(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Starts the host and waits for its "ready" line: (device id, LAN port).
  std::pair<std::string, std::string> start_host() {
    host_.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", host_ns_,
                                           corvane_testkit::test_program("corvane-tailnet-host").string(), "--address",
                                           kHostIp, "--viewer", kViewerIp},
                  corvane_testkit::ChildOptions{{},
                                                {{"HOME", host_home_.path().string()},
                                                 {"XDG_CONFIG_HOME", (host_home_.path() / ".config").string()},
                                                 {"CORVANE_LOG", "info"}},
                                                std::chrono::seconds(120)});
    while (auto line = host_->read_line(std::chrono::seconds(30))) {
      host_lines_.push_back(*line);
      if (line->starts_with("failed")) break;
      if (line->starts_with("ready ")) {
        const auto rest = line->substr(6);
        const auto space = rest.find(' ');
        return {rest.substr(0, space), rest.substr(space + 1)};
      }
    }
    ADD_FAILURE() << "the host did not start";
    return {};
  }

  // Everything the host printed, once it has ended.
  std::vector<std::string> stop_host() {
    host_->close_stdin();
    const auto rest = host_->wait(std::chrono::seconds(30));
    std::vector<std::string> lines = host_lines_;
    std::size_t pos = 0;
    while (pos < rest.out.size()) {
      const auto end = rest.out.find('\n', pos);
      lines.push_back(rest.out.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return lines;
  }

  // Runs `work` on a thread inside the viewer's namespace.
  template <class F>
  void in_viewer_namespace(F work) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + viewer_ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      work();
    });
    t.join();
  }

  std::string host_ns_, viewer_ns_;
  bool made_ = false;
  corvane_testkit::TempDir host_home_;
  std::optional<corvane_testkit::BackgroundChild> host_;
  std::vector<std::string> host_lines_;
};

TEST_F(TailnetNamespaces, PeersListingThenOneClickPairThenAlreadyPaired) {
  // The state folder is chosen once per process (the first viewer command
  // fixes it), so another case of this program may already have fixed it
  // somewhere with hosts of its own: the case runs in a fresh process.
  if (corvane_testkit::ran_in_fresh_process()) return;
  const auto [host_id, lan_port] = start_host();
  ASSERT_FALSE(host_id.empty());
  const std::string endpoint = std::string("ws://") + kHostIp + ":" + lan_port + "/ws";

  corvane_testkit::TempHome viewer_home;  // HOME and the viewer's state directory
  in_viewer_namespace([&] {
    corvane_testkit::FakeLocalApi api({viewer_home.home(), "viewer-proof", std::nullopt});
    const corvane_testkit::FakeNode self{"nVIEW", "viewer-box", "viewer-box.tail1234.ts.net.", "alice@example.com", 42,
                                         {kViewerIp}, "linux", true, {}};
    const corvane_testkit::FakeNode host{"nHOST", "host-box", "host-box.tail1234.ts.net.", "alice@example.com", 42,
                                         {kHostIp}, "linux", true, {}};
    api.set_status(corvane_testkit::fake_status_body(self, {host}));
    api.set_whois(kHostIp, corvane_testkit::fake_whois_body(host));
    ASSERT_TRUE(tw::pin_verified_identity({"nVIEW", "alice@example.com", 42, "viewer-box", "", ""}));

    const auto peers = run_awaitable(tpc::get_tailnet_peers());
    EXPECT_EQ(peers.to_json().dump(),
              R"({"status":"ok","peers":[{"node_stable_id":"nHOST","name":"host-box","os":"linux","online":true,)"
              R"("corvane":"ready","host_device_id":")" +
                  host_id + R"("}]})");

    const auto first = run_awaitable(tc::connect_tailnet_peer("nHOST"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (tc::TailnetConnectTarget{host_id, endpoint, true}));
    const auto hosts = corvane_core::storage::load_paired_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].user_id, host_id);
    EXPECT_EQ(hosts[0].origin, corvane_core::storage::PairingOrigin::Tailnet);
    EXPECT_EQ(hosts[0].tailscale_url, endpoint);
    EXPECT_EQ(hosts[0].name, machine_name());

    const auto second = run_awaitable(tc::connect_tailnet_peer("nHOST"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (tc::TailnetConnectTarget{host_id, endpoint, false}));
  });

  // The host saw one pairing confirm (type 17), and paired the viewer
  // without its operator, with origin "tailnet".
  const auto lines = stop_host();
  std::size_t confirms = 0;
  for (const auto& l : lines) confirms += l.starts_with("event in 17 ") ? 1 : 0;
  EXPECT_EQ(confirms, 1u) << testing::PrintToString(lines);
  const auto clients = corvane_testkit::read_file(host_home_.path() / ".config" / "corvane-agent" / "paired-clients");
  EXPECT_NE(clients.find("\"origin\":\"tailnet\""), std::string::npos) << clients;
}

}  // namespace
}  // namespace tailnet_netns_test
