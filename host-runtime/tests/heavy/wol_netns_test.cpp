// A relay's Wake-on-LAN forward sent for real: namespaces "h" (the host:
// eth0 at 10.98.0.5/24, a default route via 10.98.0.1) and "g" (10.98.0.1/24,
// a UDP listener on port 9) joined by a veth pair. The send runs on a
// thread of this test that entered the host's namespace, through the Linux
// sender the platform hands out.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/wol.h"
#include "corvane_host_linux/wol_sender.h"
#include "corvane_host_runtime/relay_requests.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"

namespace wol_netns_test {
namespace {

using corvane_testkit::BackgroundChild;
using corvane_testkit::run_child;
namespace hr = corvane_host_runtime::host_runtime;

constexpr const char* kIp = "/usr/sbin/ip";

// Prints "ready", then "<length> <sender address> <payload hex>" per
// datagram on port 9.
constexpr const char* kListener = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    print(len(data), peer[0], data.hex(), flush=True)
)";

class WolNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
    const std::string tag = std::to_string(::getpid());
    host_ = "cvwol-h" + tag;
    peer_ = "cvwol-g" + tag;
    ip({"netns", "add", host_});
    ip({"netns", "add", peer_});
    made_ = true;
    ip({"-n", host_, "link", "add", "eth0", "type", "veth", "peer", "name", "gw0", "netns", peer_});
    ip({"-n", host_, "addr", "add", "10.98.0.5/24", "dev", "eth0"});
    ip({"-n", host_, "link", "set", "lo", "up"});
    ip({"-n", host_, "link", "set", "eth0", "up"});
    ip({"-n", peer_, "addr", "add", "10.98.0.1/24", "dev", "gw0"});
    ip({"-n", peer_, "link", "set", "lo", "up"});
    ip({"-n", peer_, "link", "set", "gw0", "up"});
    ip({"-n", host_, "route", "add", "default", "via", "10.98.0.1"});
  }

  void TearDown() override {
    listener_.reset();
    if (!made_) return;
    run_child({kIp, "netns", "del", host_});
    run_child({kIp, "netns", "del", peer_});
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    const auto r = run_child(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Runs `work` on a thread inside the host's namespace.
  template <class F>
  void in_host_namespace(F work) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + host_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      work();
    });
    t.join();
  }

  std::string host_, peer_;
  bool made_ = false;
  std::unique_ptr<BackgroundChild> listener_;
};

TEST_F(WolNamespaces, AForwardPutsSixMagicPacketsOnThePeersLink) {
  listener_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{kIp, "netns", "exec", peer_, corvane_testkit::python(), "-c", kListener});
  ASSERT_EQ(listener_->read_line(std::chrono::seconds(20)), "ready");

  const auto packet = corvane_core::wol::build_magic_packet("00:16:3E:11:22:33");
  ASSERT_TRUE(packet);
  std::string magic = "ffffffffffff";
  for (int i = 0; i < 16; ++i) magic += "00163e112233";
  const auto started = std::chrono::steady_clock::now();
  in_host_namespace([&] {
    corvane_host_linux::wol::UdpWolSender sender;
    hr::run_wol_forward(sender, 0x0A6200FFu /* 10.98.0.255 */, *packet, "target-1", "2233",
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  // Three rounds of the subnet's broadcast and the limited broadcast, each
  // a 102-byte magic packet from the host's address.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(listener_->read_line(std::chrono::seconds(10)), "102 10.98.0.5 " + magic) << i;
  }
  // And no more.
  EXPECT_EQ(listener_->read_line(std::chrono::milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace wol_netns_test
