// The VPN admin-access switch and the helper removal against a fake helper
// that runs as root (and one that runs as nobody).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "corvane_desktop/registry.h"
#include "corvane_desktop/vpn_commands.h"
#include "corvane_testkit/fake_vpn_helper.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/resources.h"

namespace registry_vpn_test {
namespace {

namespace reg = corvane_desktop::registry;
namespace bridge = corvane_desktop::command_bridge;
namespace vpn = corvane_desktop::vpn_commands;
using corvane_testkit::FakeVpnHelper;
using Json = corvane_core::json::Json;

constexpr std::string_view kWarn = "VPN helper removal failed; continuing local cleanup";

// Runs one command through the registry and blocks until its responder is called. A declined
// command comes back as the error "<declined>", since waiting for its answer could block forever.
// The wait has no time limit, so a command that is accepted but never answered hangs the test.
reg::Answer invoke(std::string name, Json args) {
  std::promise<reg::Answer> answered;
  auto future = answered.get_future();
  {
    // The callback holds a reference to the promise and must run once only: a second set_value
    // would throw.
    bridge::Call call{std::move(name), std::move(args),
                      bridge::Responder::for_callback([&answered](reg::Answer a) { answered.set_value(std::move(a)); }), nullptr,
                      "main"};
    if (!reg::dispatch(call)) return std::unexpected(std::string("<declined>"));
  }
  return future.get();
}

// Points the VPN commands at the fake helper for one scope; the destructor clears the override so
// that it does not reach later cases. Declare it after the helper, so that it goes first.
struct Pointed {
  Pointed(const FakeVpnHelper& helper, bool unit_file) {
    corvane_vpn_broker::HelperLocation location;
    location.socket_path = helper.socket_path();
    location.unit_path = helper.unit_path();
    location.reply_limit = std::chrono::seconds(5);
    // The temporary stream closes at the end of this statement, so the unit file is complete
    // before the location is set.
    if (unit_file) std::ofstream(location.unit_path) << "[Unit]\n";
    vpn::set_helper_location(location);
  }
  ~Pointed() { vpn::set_helper_location(std::nullopt); }
};

TEST(RegistryVpn, AdminAccessOffRemovesAnInstalledHelper) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  // Four length bytes in hex, then the JSON: {"kind":"disable"} is 18 bytes, 0x12.
  const std::string disable = "00000012" + corvane_testkit::to_hex(R"({"kind":"disable"})");
  struct Case {
    std::string mode;
    bool unit_file;
    bool as_nobody;
    std::size_t requests;
    bool removed;  // remove_helper succeeds
  };
  // Without a unit file nothing is asked and removal succeeds. With one, "stopped" succeeds and
  // "failed" does not; a helper running as nobody gets no request, and removal fails.
  for (const auto& c : std::vector<Case>{{R"(reply:{"state":"stopped"})", false, false, 0, true},
                                         {R"(reply:{"state":"stopped"})", true, false, 1, true},
                                         {R"(reply:{"state":"failed"})", true, false, 1, false},
                                         {R"(reply:{"state":"stopped"})", true, true, 0, false}}) {
    SCOPED_TRACE(c.mode + (c.unit_file ? " unit" : " no-unit") + (c.as_nobody ? " nobody" : " root"));
    FakeVpnHelper helper(c.mode, c.as_nobody);
    Pointed pointed(helper, c.unit_file);
    corvane_testkit::LogCapture logs;
    auto answer = invoke("vpn_set_admin_access", Json{{"enabled", false}});
    ASSERT_TRUE(answer) << answer.error();
    // The answer is the same when removal fails; only the log tells the difference.
    EXPECT_EQ(*answer, Json("unsupported"));
    // Counted before the direct remove_helper call below, which can send a request of its own.
    EXPECT_EQ(helper.requests().size(), c.requests);
    for (const auto& r : helper.requests()) EXPECT_EQ(r, disable);
    // The switch warns only when the helper did not confirm it stopped.
    EXPECT_EQ(logs.contains(kWarn), !c.removed) << logs.dump();

    auto removed = vpn::remove_helper();
    EXPECT_EQ(removed.has_value(), c.removed);
    if (!removed) {
      EXPECT_EQ(removed.error(), "DRAFT: VPN is not enabled in this build.");
    }
  }
}

}  // namespace
}  // namespace registry_vpn_test
