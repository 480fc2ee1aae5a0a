// The wake facts for real, inside network namespaces the test makes: a veth
// pair between a host namespace (its end renamed eth0, a globally
// administered hardware address, 10.98.0.5/24, a default route via
// 10.98.0.1) and a gateway namespace; the facts are read by a program run
// in the host namespace, where /sys and /proc show that namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"

namespace wake_netns_test {
namespace {

using corvane_testkit::run_child;

class WakeNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
    // The process id keeps parallel runs apart. Tests of one process share the names, so each
    // TearDown has to delete them before the next SetUp.
    const std::string tag = std::to_string(::getpid());
    host_ = "cvwake-h" + tag;
    gateway_ = "cvwake-g" + tag;
    ip({"netns", "add", host_});
    ip({"netns", "add", gateway_});
    // gtest runs TearDown even when SetUp ends early, so the flag tells it whether there are
    // namespaces to delete.
    made_ = true;
    ip({"-n", host_, "link", "add", "eth0", "type", "veth", "peer", "name", "gw0", "netns", gateway_});
    ip({"-n", host_, "link", "set", "eth0", "address", "00:16:3e:11:22:33"});
    ip({"-n", host_, "addr", "add", "10.98.0.5/24", "dev", "eth0"});
    ip({"-n", host_, "link", "set", "lo", "up"});
    ip({"-n", host_, "link", "set", "eth0", "up"});
    ip({"-n", gateway_, "addr", "add", "10.98.0.1/24", "dev", "gw0"});
    ip({"-n", gateway_, "link", "set", "gw0", "up"});
    ip({"-n", host_, "route", "add", "default", "via", "10.98.0.1"});
  }

  void TearDown() override {
    if (!made_) return;
    // Deleting a namespace also removes the veth end inside it. Exit codes are ignored, so the
    // second deletion is tried whatever the first did.
    run_child({"/usr/sbin/ip", "netns", "del", host_});
    run_child({"/usr/sbin/ip", "netns", "del", gateway_});
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    const auto r = run_child(args);
    // A failed assertion leaves only this helper, so SetUp runs its remaining commands; gtest then
    // skips the test body because the failure is fatal.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  nlohmann::json facts(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", host_,
                                  corvane_testkit::test_program("corvane-wake-facts").string()};
    // Extra arguments follow the program's path, so they reach the program and not ip.
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = run_child(argv);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  std::string host_, gateway_;
  bool made_ = false;
};

TEST_F(WakeNamespaces, WiredInterfaceGatewayAndBroadcast) {
  // A permanent entry gives the gateway's hardware address without any traffic having to resolve
  // it.
  ip({"-n", host_, "neigh", "add", "10.98.0.1", "lladdr", "00:1a:2b:03:04:05", "dev", "eth0", "nud", "permanent"});
  const auto j = facts();
  EXPECT_EQ(j["mac"], "00:16:3e:11:22:33") << j.dump();
  EXPECT_EQ(j["primary_wake_mac"], "00:16:3e:11:22:33");
  EXPECT_EQ(j["broadcast"], "10.98.0.255");
  EXPECT_EQ(j["own_subnet_broadcast"], "10.98.0.255");
  EXPECT_EQ(j["gateway_hint"], "00:1a:2b:03:04:05");
  EXPECT_EQ(j["wired_link"], true);
  // A veth reports no Wake-on setting.
  EXPECT_TRUE(j["magic_packet"].is_null());
  EXPECT_EQ(j["wake_capable"], false);
  EXPECT_EQ(j["report"],
            "Could not read the Wake-on-LAN setting — wake readiness unknown.\n"
            "Wired Ethernet present — magic packets are reliable.\n"
            "Hosts wake from sleep only, never from full shutdown.");
  // The loopback is never considered.
  for (const auto& nic : j["nics"]) EXPECT_NE(nic["name"], "lo");
}

TEST_F(WakeNamespaces, WithoutTheNeighbourTheSubnetIsTheHint) {
  const auto j = facts();
  EXPECT_EQ(j["gateway_hint"], "subnet:10.98.0.0/24") << j.dump();
  EXPECT_EQ(j["mac"], "00:16:3e:11:22:33");
}

TEST_F(WakeNamespaces, LocallyAdministeredAddressIsNotWired) {
  // The first byte 02 has the locally administered bit set, where 00 had it clear; the rest of the
  // address is unchanged.
  ip({"-n", host_, "link", "set", "eth0", "address", "02:16:3e:11:22:33"});
  const auto j = facts();
  EXPECT_EQ(j["mac"], "") << j.dump();
  EXPECT_EQ(j["wired_link"], false);
  // The broadcast comes from the IP address, so it survives the loss of a usable hardware address.
  EXPECT_EQ(j["broadcast"], "10.98.0.255");
  EXPECT_NE(j["report"].get<std::string>().find("No wakeable network interface found."), std::string::npos);
}

TEST_F(WakeNamespaces, AToolPastItsTimeOutIsKilledAndCountsAsNoAnswer) {
  // The same entry gives a hardware address as the hint in the first test, so the subnet hint
  // below shows that the stub's silence was felt.
  ip({"-n", host_, "neigh", "add", "10.98.0.1", "lladdr", "00:1a:2b:03:04:05", "dev", "eth0", "nud", "permanent"});
  corvane_testkit::TempDir stubs;
  const auto stub = stubs.path() / "ip";
  // exec makes sleep take over the shell's process, so killing that process leaves no sleeping
  // child behind.
  std::ofstream(stub) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  // The stub's directory comes first, so its ip is found before the real one.
  const auto j = facts({"--tools", stubs.path().string() + ":/usr/sbin:/usr/bin:/bin"});
  // Ten seconds is well below the stub's 30, so waiting for it to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(j["gateway_hint"], "subnet:10.98.0.0/24") << j.dump();
}

}  // namespace
}  // namespace wake_netns_test
