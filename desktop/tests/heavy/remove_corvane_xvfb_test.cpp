// Removing Corvane from the page of the program's own window while this
// machine hosts and its relay cannot be reached (a closed loopback port):
// the unpair goes out at once, as the relay's latest connection attempt has
// failed, not after the relay deadline nor at the next attempt, and the
// page's other calls are answered while the removal runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_desktop/uninstall_commands.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "page_steps.h"

namespace remove_corvane_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::ShellUi;
using corvane_testkit::ShellUiOptions;
using Json = ShellUi::Json;

// Starts the removal, and polls get_status every 100 ms until it answers;
// answers {report, took_ms, polls, unanswered_polls}.
constexpr const char* kRemoveWhilePolling = R"JS(
const done = arguments[arguments.length - 1];
const bridge = globalThis.__CORVANE__;
const started = performance.now();
let finished = false;
let polls = 0;
let pending = 0;
const poll = async () => {
  while (!finished) {
    pending += 1;
    try { await bridge.invoke("get_status"); } catch (e) {}
    pending -= 1;
    polls += 1;
    await new Promise((r) => setTimeout(r, 100));
  }
};
const polling = poll();
bridge.invoke("remove_corvane").then(async (report) => {
  const took = performance.now() - started;
  finished = true;
  await polling;
  done({ report, took_ms: took, polls, unanswered_polls: pending });
}, (e) => { finished = true; done({ error: String(e && e.message || e) }); });
)JS";

TEST(RemoveCorvane, WithNoRelayReachableTheUnpairGoesOutAtOnceAndThePageAnswers) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ShellUiOptions o;
  o.prepare = [](const ShellUi& shell) { page_steps::prepare_unreachable_servers(shell); };
  ShellUi ui(std::move(o));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);

  // Hosting, with its identity written and the relay not answering.
  const Json started = ui.invoke("start_host");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_TRUE(corvane_testkit::eventually([&] { return fs::exists(ui.app_dir() / "device-id"); }, 20s));
  // The third failed attempt: the next one is four seconds of backoff away.
  const auto third_failure = [&] {
    const std::string log = ui.log();
    const auto at = log.find("relay connect failed; retrying");
    const auto third = log.find("backoff=4", at == std::string::npos ? log.size() : at);
    return third == std::string::npos ? third : log.find('\n', third);
  };
  ASSERT_TRUE(corvane_testkit::eventually([&] { return third_failure() != std::string::npos; }, 20s)) << ui.log();
  const auto waited_until = third_failure();

  const Json run = ui.async_script(kRemoveWhilePolling);
  ASSERT_TRUE(run.contains("report")) << run.dump() << "\n" << ui.log();
  const std::string report = run["report"].get<std::string>();
  EXPECT_NE(report.find("Wiped this machine's identity and pairing records"), std::string::npos) << report;
  // The relay's deadline was not waited out.
  const std::string log = ui.log();
  const auto went = log.find("the relay could not be reached, so the unpair goes out without waiting for it");
  ASSERT_NE(went, std::string::npos) << log;
  // It went before the next attempt.
  EXPECT_EQ(log.substr(waited_until, went - waited_until).find("relay connect failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("the host runtime did not reach the relay before the unpair deadline"), std::string::npos);
  EXPECT_LT(run["took_ms"].get<double>(),
            static_cast<double>(corvane_desktop::uninstall_commands::Timing{}.relay_deadline.count()));
  // Every poll of the page was answered, and the page went on polling.
  EXPECT_EQ(run["unanswered_polls"], 0);
  EXPECT_GE(run["polls"].get<int>(), 1);
  EXPECT_FALSE(fs::exists(ui.app_dir() / "device-id"));
}

}  // namespace
}  // namespace remove_corvane_xvfb_test
