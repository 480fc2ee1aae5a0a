// The tailnet discovery task on loopback addresses of this test's own
// (port 47823 is fixed, so the address carries the process id): it listens
// from its first tick while a pin and an address exist, answers an
// independent probe only while the host accepts, moves to a new address
// with one listening line, stops within a tick once the pin goes, and warns
// on every tick while another program holds the port.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "corvane_core/io/runtime.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/tailnet_discovery_task.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_tailnet_verifier.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/python.h"

namespace tailnet_discovery_task_test {
namespace {

namespace net = boost::asio;
namespace hr = corvane_host_runtime::host_runtime;
namespace dt = corvane_host_runtime::tailnet_discovery_task;
namespace tw = corvane_host_core::tailscale_whois;
using corvane_testkit::eventually;
using namespace std::chrono_literals;

constexpr std::string_view kListening = "[CV-HOST] tailnet discovery listening (verified, same-login callers only)";
constexpr std::string_view kStopped = "[CV-HOST] tailnet discovery stopped (not verified, or no tailnet address)";
constexpr std::string_view kNoBind =
    "[CV-HOST] tailnet discovery could not bind — Tailscale peers will not find this host; code pairing is unaffected";

// 127.<n>.<pid>: a loopback address no other test process uses.
std::string own_loopback(int n) {
  const auto pid = static_cast<unsigned>(::getpid());
  return fmt::format("127.{}.{}.{}", 100 + n, (pid >> 8) & 0xff, pid & 0xff);
}

corvane_core::ip::Address address_of(const std::string& text) { return *corvane_core::ip::Address::parse(text); }

// A verifier that finds every caller the same user and login as this
// verified machine.
std::shared_ptr<corvane_testkit::FakeTailnetVerifier> same_login_verifier() {
  auto v = std::make_shared<corvane_testkit::FakeTailnetVerifier>();
  tw::TailnetPeer peer;
  peer.stable_id = "nLAPTOP";
  peer.login_name = "alice@example.com";
  peer.user_id = 42;
  v->answers = {tw::Eligibility{tw::Eligibility::Eligible{peer}}};
  v->self = tw::SelfIdentity{"nSELF", "alice@example.com", 42, "desk", "tail", "tail.ts.net"};
  v->pinned = tw::PinnedIdentity{"nSELF", "alice@example.com"};
  return v;
}

// The facts the task reads on each tick, set by the test.
struct Facts {
  std::mutex mu;
  bool pinned = true;
  std::optional<corvane_core::ip::Address> address;

  dt::Environment environment(std::shared_ptr<tw::TailnetVerifier> verifier, std::chrono::milliseconds period) {
    return {std::move(verifier),
            [this] {
              std::lock_guard lock(mu);
              return pinned;
            },
            [this] {
              std::lock_guard lock(mu);
              return address;
            },
            period};
  }
  void set(bool pin, std::optional<std::string> at) {
    std::lock_guard lock(mu);
    pinned = pin;
    address = at ? std::optional(address_of(*at)) : std::nullopt;
  }
};

class DiscoveryTask : public ::testing::Test {
 protected:
  void SetUp() override { hr::HOST_ACCEPTING.store(true); }
  void TearDown() override { hr::HOST_ACCEPTING.store(false); }

  dt::DiscoveryTask start(std::chrono::milliseconds period) {
    return dt::spawn(io.executor(), "host-1", "Linux", 40123, facts.environment(verifier, period));
  }

  corvane_testkit::IoThread io;
  std::shared_ptr<corvane_testkit::FakeTailnetVerifier> verifier = same_login_verifier();
  Facts facts;
  corvane_testkit::LogCapture logs{corvane_core::logging::Level::Info};
};

TEST_F(DiscoveryTask, AnswersWhileAcceptingAndFollowsTheAddress) {
  const std::string a = own_loopback(1);
  const std::string b = own_loopback(2);
  facts.set(true, a);
  auto task = start(1h);  // only the first tick: at once
  ASSERT_TRUE(eventually([&] { return logs.count(kListening) == 1; })) << logs.dump();
  EXPECT_EQ(*logs.find(kListening)->field("port"), "47823");
  EXPECT_EQ(corvane_testkit::python_discovery_probe(a), R"(answer {"v":1,"d":"host-1","port":40123,"p":"Linux"})");
  // Paused: the responder stays, the answer goes.
  hr::HOST_ACCEPTING.store(false);
  EXPECT_EQ(corvane_testkit::python_discovery_probe(a), "silent");
  hr::HOST_ACCEPTING.store(true);
  EXPECT_EQ(corvane_testkit::python_discovery_probe(a), R"(answer {"v":1,"d":"host-1","port":40123,"p":"Linux"})");
  // Bound to that address alone.
  EXPECT_EQ(corvane_testkit::python_discovery_probe(b), "refused");

  // A new address: the old responder is gone before the new one listens.
  task = dt::DiscoveryTask();
  logs.clear();
  facts.set(true, a);
  auto moving = start(100ms);
  ASSERT_TRUE(eventually([&] { return logs.count(kListening) == 1; })) << logs.dump();
  facts.set(true, b);
  ASSERT_TRUE(eventually([&] { return logs.count(kListening) == 2; })) << logs.dump();
  EXPECT_EQ(corvane_testkit::python_discovery_probe(b), R"(answer {"v":1,"d":"host-1","port":40123,"p":"Linux"})");
  EXPECT_EQ(corvane_testkit::python_discovery_probe(a), "refused");
  EXPECT_EQ(logs.count(kStopped), 0u);

  // The pin goes: one stopped line, and nothing listens.
  facts.set(false, b);
  ASSERT_TRUE(eventually([&] { return logs.count(kStopped) == 1; })) << logs.dump();
  EXPECT_EQ(corvane_testkit::python_discovery_probe(b), "refused");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count(kStopped), 1u);
  EXPECT_EQ(logs.count(kListening), 2u);
}

// The pin (a stored file) and the address (a walk of the interfaces) are
// read on the blocking pool, never on the thread the task runs on, which
// the host loop shares.
TEST_F(DiscoveryTask, ThePinIsReadOffTheTasksThread) {
  std::promise<std::thread::id> io_thread;
  net::post(io.executor(), [&] { io_thread.set_value(std::this_thread::get_id()); });
  const auto loop_thread = io_thread.get_future().get();
  struct Seen {
    std::mutex mu;
    std::vector<std::thread::id> readers;
  };
  auto seen = std::make_shared<Seen>();
  dt::Environment env{verifier,
                      [seen] {
                        std::lock_guard lock(seen->mu);
                        seen->readers.push_back(std::this_thread::get_id());
                        return false;
                      },
                      [] { return std::optional<corvane_core::ip::Address>(); }, 20ms};
  auto task = dt::spawn(io.executor(), "host-1", "Linux", 40123, std::move(env));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->readers.size() >= 3;
  }));
  task = dt::DiscoveryTask();
  std::lock_guard lock(seen->mu);
  for (const auto& id : seen->readers) EXPECT_NE(id, loop_thread);
}

TEST_F(DiscoveryTask, APortHeldElsewhereWarnsOnEveryTick) {
  const std::string a = own_loopback(3);
  net::io_context other;
  net::ip::tcp::acceptor holder(other, {net::ip::make_address(a), 47823});
  facts.set(true, a);
  auto task = start(100ms);
  ASSERT_TRUE(eventually([&] { return logs.count(kNoBind) >= 3; })) << logs.dump();
  auto line = logs.find(kNoBind);
  EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*line->field("port"), "47823");
  EXPECT_FALSE(line->field("error")->empty());
  EXPECT_EQ(logs.count(kListening), 0u);
  // Freed: the next tick binds.
  holder.close();
  ASSERT_TRUE(eventually([&] { return logs.count(kListening) == 1; })) << logs.dump();
}

TEST_F(DiscoveryTask, NoVerifierOrNoAddressKeepsItStopped) {
  const std::string a = own_loopback(4);
  facts.set(true, a);
  {
    auto without_verifier = dt::spawn(io.executor(), "host-1", "Linux", 40123, facts.environment(nullptr, 50ms));
    std::this_thread::sleep_for(300ms);  // six ticks
  }
  EXPECT_EQ(corvane_testkit::python_discovery_probe(a), "refused");
  facts.set(true, std::nullopt);
  auto task = start(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count(kListening), 0u);
  facts.set(true, a);
  ASSERT_TRUE(eventually([&] { return logs.count(kListening) == 1; })) << logs.dump();
  EXPECT_EQ(logs.count(kNoBind), 0u);
  EXPECT_EQ(logs.count(kStopped), 0u);
}

}  // namespace
}  // namespace tailnet_discovery_task_test
