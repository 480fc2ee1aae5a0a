// The mDNS advertiser's names, its five outcomes and their log lines, and
// the task over a fake responder and fake network interfaces.
#include "corvane_host_runtime/mdns_advertise.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_mdns_daemon.h"
#include "corvane_testkit/host_platform_fakes.h"
#include "corvane_testkit/log_capture.h"

namespace mdns_advertise_test {
namespace {

namespace ma = corvane_host_runtime::mdns_advertise;
using corvane_testkit::FakeMdnsDaemon;
using corvane_testkit::LogCapture;
using ma::Address;
using namespace std::chrono_literals;

// The first group before a "-" has eight characters, so the short id of this device is 3f2a9c1e
// throughout the tests.
constexpr std::string_view kDevice = "3f2a9c1e-7b6d-4c3a-9e1f-0a1b2c3d4e5f";

// The parse result is dereferenced unchecked, so the text must be a valid address.
Address ip(const char* text) { return *Address::parse(text); }

// The returned function owns a reference to the fake. A test about lifetimes has to let this
// function go as well before it can claim that something else is the last owner.
ma::Responders responders_of(const std::shared_ptr<FakeMdnsDaemon>& daemon) {
  return [daemon]() -> std::expected<std::shared_ptr<corvane_core::platform::mdns::MdnsDaemon>, std::string> {
    return daemon;
  };
}

// The name is the host label, a "-" and the short id. One ".local" or ".local." ending is removed,
// remaining dots become "-", and the id is cut at its first "-" and to eight characters. With an
// empty short id the "-" goes too.
TEST(MdnsNames, InstanceLabelAndShortId) {
  struct Case {
    std::string host;
    std::string device;
    std::string instance;
  } cases[] = {
      {"Studio.local", std::string(kDevice), "Studio-3f2a9c1e"},
      {"Studio.local.", std::string(kDevice), "Studio-3f2a9c1e"},
      {"Studio.LOCAL", std::string(kDevice), "Studio-LOCAL-3f2a9c1e"},  // the suffix in its exact case only
      {"a.b.c", std::string(kDevice), "a-b-c-3f2a9c1e"},
      {"desk", "abc", "desk-abc"},                                     // no "-": the whole id
      {"desk", "0123456789abcdef", "desk-01234567"},                   // cut to 8 characters
      {"desk", "", "desk"},                                             // no short id: the label alone
      {"desk", "-rest", "desk"},
      {std::string(70, 'h'), "", std::string(70, 'h')},                 // uncut without a short id
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ma::instance_name(c.device, c.host), c.instance) << c.host << " / " << c.device;
  }

  // A 70-byte name without dots and an 8-character short id: the label is
  // cut to 54 bytes, at a character boundary.
  const std::string ascii(70, 'x');
  // A DNS label holds at most 63 bytes: 63 - 8 for the id - 1 for the "-" leaves 54 for the host
  // part.
  EXPECT_EQ(ma::instance_name(kDevice, ascii), std::string(54, 'x') + "-3f2a9c1e");
  std::string accents;
  for (int i = 0; i < 35; ++i) accents += "\xc3\xa9";  // 70 bytes of two-byte characters
  const std::string cut = ma::instance_name(kDevice, accents);
  EXPECT_LE(cut.size(), 63u);
  // 54 is even, so the cut falls after 27 whole two-byte characters.
  EXPECT_EQ(cut, accents.substr(0, 54) + "-3f2a9c1e");
  // The leading "x" moves the characters to odd offsets. One of them takes bytes 53 and 54, so a
  // cut at 54 would split it; the label falls back to 53 bytes, the "x" and 26 characters.
  std::string odd = "x" + accents.substr(0, 68);  // a boundary at byte 54 falls inside a character
  EXPECT_EQ(ma::instance_name(kDevice, odd), odd.substr(0, 53) + "-3f2a9c1e");

  const auto record = ma::service_record(kDevice, "Studio.local", ip("192.0.2.1"), 47001);
  EXPECT_EQ(record.instance, "Studio-3f2a9c1e");
  // The host name is built from the instance label, not from the machine's own name, and ends in
  // the root dot.
  EXPECT_EQ(record.host_name, "Studio-3f2a9c1e.local.");
  EXPECT_EQ(record.service_type, "_corvane._tcp.local.");
  EXPECT_EQ(record.address, ip("192.0.2.1"));
  EXPECT_EQ(record.port, 47001);
  // The TXT entry carries the full device id, since the instance name has room for its first eight
  // characters only.
  EXPECT_EQ(record.txt, (std::vector<std::pair<std::string, std::string>>{{"d", std::string(kDevice)}, {"v", "1"}}));
}

// One Readvertiser goes through all the steps, and what it holds after one look decides the
// outcome of the next, so the order of the calls matters.
TEST(Readvertiser, TheFiveOutcomes) {
  auto daemon = std::make_shared<FakeMdnsDaemon>();
  ma::Readvertiser r;
  std::vector<Address> started;
  // Notes every attempt before running the real start_advertise against the fake responder. That
  // lets the test tell a look that did nothing from one that started again.
  const ma::StartFn start = [&](Address a) {
    started.push_back(a);
    return ma::start_advertise(kDevice, "Studio", a, 47001, responders_of(daemon));
  };
  EXPECT_EQ(r.observe(std::nullopt, start), ma::Outcome(ma::Unchanged{}));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(r.observe(ip("192.0.2.1"), start), ma::Outcome(ma::Advertised{ip("192.0.2.1")}));
  // The full name has no dot at the end, unlike the service type in the record.
  EXPECT_EQ(r.handle()->fullname(), "Studio-3f2a9c1e._corvane._tcp.local");
  EXPECT_EQ(r.observe(ip("192.0.2.1"), start), ma::Outcome(ma::Unchanged{}));
  // Two looks at the same address, one start.
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(r.observe(ip("192.0.2.3"), start), ma::Outcome(ma::Readvertised{ip("192.0.2.1"), ip("192.0.2.3")}));
  ASSERT_EQ(daemon->live().size(), 1u) << "the old record went before the new one came";
  EXPECT_EQ(daemon->live()[0].address, ip("192.0.2.3"));
  EXPECT_EQ(r.observe(std::nullopt, start), ma::Outcome(ma::Withdrawn{ip("192.0.2.3")}));
  EXPECT_TRUE(daemon->live().empty());
  EXPECT_EQ(r.observe(std::nullopt, start), ma::Outcome(ma::Unchanged{}));
  // The same address back: advertised, since nothing was held.
  EXPECT_EQ(r.observe(ip("192.0.2.3"), start), ma::Outcome(ma::Advertised{ip("192.0.2.3")}));

  // A refusing responder: failed, nothing held, the remembered address
  // kept; the next look tries again.
  daemon->refuse_publish("no");
  EXPECT_EQ(r.observe(ip("192.0.2.4"), start), ma::Outcome(ma::Failed{ip("192.0.2.4")}));
  EXPECT_FALSE(r.registered());
  EXPECT_EQ(r.registered_ip(), ip("192.0.2.3"));
  EXPECT_TRUE(daemon->live().empty());
  EXPECT_EQ(r.observe(ip("192.0.2.4"), start), ma::Outcome(ma::Failed{ip("192.0.2.4")}));
  daemon->refuse_publish(std::nullopt);
  EXPECT_EQ(r.observe(ip("192.0.2.4"), start), ma::Outcome(ma::Advertised{ip("192.0.2.4")}));

  // No responder at all is a failed start too.
  ma::Readvertiser none;
  // Here the failure comes from getting a responder, a step before publishing, and it must give
  // the same outcome as a refused publish.
  const ma::StartFn no_daemon = [](Address a) {
    return ma::start_advertise(kDevice, "Studio", a, 1, [] {
      return std::expected<std::shared_ptr<corvane_core::platform::mdns::MdnsDaemon>, std::string>(
          std::unexpected(std::string("no mDNS backend came up")));
    });
  };
  EXPECT_EQ(none.observe(ip("192.0.2.1"), no_daemon), ma::Outcome(ma::Failed{ip("192.0.2.1")}));
}

TEST(Readvertiser, HandleReleasesRecordThenResponder) {
  auto daemon = std::make_shared<FakeMdnsDaemon>();
  // A weak pointer watches the fake without keeping it alive.
  std::weak_ptr<FakeMdnsDaemon> watch = daemon;
  {
    LogCapture logs;
    auto handle = ma::start_advertise(kDevice, "Studio.local", ip("192.0.2.1"), 47001, responders_of(daemon));
    ASSERT_TRUE(handle) << handle.error();
    auto line = logs.find("[CV-HOST] mDNS instance label");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, corvane_core::logging::Level::Info);
    EXPECT_EQ(*line->field("instance"), "Studio-3f2a9c1e");
    // The function made by responders_of was a temporary and is gone, so after this reset the
    // handle is the last owner.
    daemon.reset();
    EXPECT_FALSE(watch.expired()) << "the handle holds its responder";
    EXPECT_EQ(watch.lock()->live().size(), 1u);
  }
  // The handle went with the block. A reference left behind, for example by a cycle between handle
  // and responder, would keep the fake alive and fail here.
  EXPECT_TRUE(watch.expired());
}

TEST(Readvertiser, LogLines) {
  LogCapture logs;
  ma::log_outcome(ma::Unchanged{}, 47001, 10s);
  ma::log_outcome(ma::Advertised{ip("192.0.2.1")}, 47001, 10s);
  ma::log_outcome(ma::Readvertised{ip("192.0.2.1"), ip("192.0.2.3")}, 47001, 10s);
  ma::log_outcome(ma::Withdrawn{ip("192.0.2.3")}, 47001, 10s);
  ma::log_outcome(ma::Failed{ip("192.0.2.4")}, 47001, 10s);
  const auto records = logs.records();
  // Five outcomes but four lines, because Unchanged logs nothing. The size is asserted first since
  // the loop below indexes up to 3.
  ASSERT_EQ(records.size(), 4u) << logs.dump();
  using L = corvane_core::logging::Level;
  struct Want {
    L level;
    std::string line;
  } want[] = {
      {L::Info, "[CV-HOST] mDNS _corvane._tcp advertised ip=192.0.2.1 port=47001"},
      {L::Info, "[CV-HOST] mDNS re-advertised ipv4=192.0.2.3 from=192.0.2.1 ipv4=192.0.2.3 port=47001"},
      {L::Info, "[CV-HOST] mDNS withdrawn \xe2\x80\x94 no LAN IPv4 (offline / tunnel-only); retrying every 10s ip=192.0.2.3"},
      {L::Warn, "[CV-HOST] mDNS advertise failed \xe2\x80\x94 LAN still works via QR `l`; retrying every 10s ip=192.0.2.4"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].level, want[i].level) << i;
    EXPECT_EQ(records[i].line(), want[i].line);
  }
}

TEST(AdvertiseTask, LooksAtOnceRetriesAFailureEveryPeriodAndWithdrawsWhenDropped) {
  auto daemon = std::make_shared<FakeMdnsDaemon>();
  daemon->refuse_publish("refused");
  auto net = std::make_shared<corvane_testkit::FakeNetworkInterfaces>();
  // The default route supplies the address that the task sees at each look.
  net->default_route = ip("192.0.2.1");
  const std::string failed = "[CV-HOST] mDNS advertise failed \xe2\x80\x94 LAN still works via QR `l`; retrying every 1s";
  LogCapture logs;
  {
    auto task = ma::spawn_advertise_task(std::string(kDevice), "Studio", 47001, 1s, net, responders_of(daemon));
    // A refusing responder: the failed line on every look.
    ASSERT_TRUE(corvane_testkit::eventually([&] { return logs.count(failed) >= 3; }, 10s)) << logs.dump();
    // The label line belongs to a start that succeeded, so it must be missing while the responder
    // refuses.
    EXPECT_FALSE(logs.contains("[CV-HOST] mDNS instance label"));
    // The running task is left alone: its next look, at most about a second away, has to pick up
    // the change.
    daemon->refuse_publish(std::nullopt);
    ASSERT_TRUE(corvane_testkit::eventually([&] { return daemon->live().size() == 1; }, 10s));
    // The task logs the outcome after the responder took the record.
    EXPECT_TRUE(corvane_testkit::eventually([&] { return logs.contains("[CV-HOST] mDNS _corvane._tcp advertised"); }));
  }
  // Dropped: the task ends and its record is withdrawn.
  EXPECT_TRUE(corvane_testkit::eventually([&] { return daemon->live().empty(); }, 10s));

  // The first look comes at once, not after a period.
  logs.clear();
  // With a period of an hour, a record within the 10 s wait can only come from an immediate first
  // look.
  auto task = ma::spawn_advertise_task(std::string(kDevice), "Studio", 47001, 3600s, net, responders_of(daemon));
  EXPECT_TRUE(corvane_testkit::eventually([&] { return daemon->live().size() == 1; }, 10s));
  EXPECT_EQ(daemon->live()[0].port, 47001);
}

}  // namespace
}  // namespace mdns_advertise_test
