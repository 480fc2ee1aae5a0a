// The program's window when no relay answers: hosting is on and the relay
// URL names a port where nothing listens. Once the relay client's back-off
// has run up to its longest wait, the hosting switch says the relay is
// unreachable instead of "Connecting…", the pairing sheet shows no code
// another desktop could not use and says why, and a code typed in its first
// half fails with an error that names the relay. In the light and the dark
// theme, side by side.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/tcp_port.h"
#include "page_steps.h"

namespace window_relay_down_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using namespace page_steps;

std::unique_ptr<ShellUi> window(const std::string& relay_url, bool dark) {
  corvane_testkit::ShellUiOptions options;
  options.env["CORVANE_TEST_DISABLE_MDNS_BROWSE"] = "1";
  if (dark) options.env["GTK_THEME"] = "Adwaita:dark";
  options.prepare = [relay_url](const ShellUi& ui) {
    fs::create_directories(ui.app_dir());
    corvane_testkit::write_file(ui.app_dir() / "relay-url", relay_url);
  };
  return std::make_unique<ShellUi>(options);
}

TEST(WindowRelayDown, TheWindowSaysTheRelayDoesNotAnswer) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  const std::string url = "ws://127.0.0.1:" + std::to_string(corvane_testkit::free_tcp_port()) + "/ws";
  auto light = window(url, false);
  auto dark = window(url, true);
  for (ShellUi* ui : {light.get(), dark.get()}) {
    ASSERT_TRUE(ui->ready()) << ui->session_error() << "\n" << ui->program_stderr();
    ASSERT_EQ(ui->find("#rail", 20s), 1);
    go(*ui, "devices");
    ASSERT_EQ(ui->find("#inspector .switch[data-hosting-switch]", 15s), 1) << text_of(*ui, "#inspector");
    ui->click("#inspector .switch[data-hosting-switch]");
    // Connecting… while the back-off climbs (1, 2, 4, 8, 16 s)...
    EXPECT_TRUE(eventually([&] { return text_of(*ui, "#inspector .box-title") == "Connecting…"; }, 15s))
        << text_of(*ui, "#inspector");
  }
  for (ShellUi* ui : {light.get(), dark.get()}) {
    // ... then the clear statement.
    ASSERT_TRUE(eventually([&] { return text_of(*ui, "#inspector .box-title") == "Relay unreachable"; }, 75s))
        << text_of(*ui, "#inspector") << "\n" << ui->invoke("get_status").dump();
    const std::string line = text_of(*ui, "#inspector .box-sub");
    EXPECT_TRUE(line.starts_with("Hosting is on, but the relay at " + url + " does not answer (")) << line;
    EXPECT_TRUE(line.ends_with(": devices outside this network cannot reach this machine, and no other desktop can "
                               "pair with it by code. Check Relay URL in Settings and that the relay is running."))
        << line;
    const auto status = ui->invoke("get_status")["ok"];
    EXPECT_EQ(status["relay"], "connecting");
    EXPECT_EQ(status["relay_unreachable"]["url"], url);
  }
  shot(*light, "relay-down", "hosting-light");
  shot(*dark, "relay-down", "hosting-dark");

  for (ShellUi* ui : {light.get(), dark.get()}) {
    ui->click("#btn-pair");
    ASSERT_TRUE(eventually([&] { return ui->find("#sheet-body .pair-relay-down") == 1; }, 15s))
        << text_of(*ui, "#sheet-body");
    EXPECT_TRUE(text_of(*ui, "#sheet-body .pair-relay-down")
                    .starts_with("The relay at " + url + " cannot be reached ("))
        << text_of(*ui, "#sheet-body");
    EXPECT_EQ(ui->find("#sheet-body .pair-code"), 0) << "no code that nobody can use";
    EXPECT_EQ(ui->find("#sheet-body img.pair-qr"), 0);
  }
  shot(*light, "relay-down", "pairing-sheet-light");
  shot(*dark, "relay-down", "pairing-sheet-dark");

  // A code typed here: the error names the relay, not the other device.
  light->keys({"123456"}, "#sheet-body input");
  ASSERT_TRUE(press(*light, "#sheet-body", "Continue"));
  const std::string said = dialog_text(*light);
  EXPECT_TRUE(said.starts_with("Could not reach that host: the relay at " + url + " cannot be reached (")) << said;
  EXPECT_TRUE(said.ends_with(") — check Relay URL in Settings and that the relay is running")) << said;
  shot(*light, "relay-down", "code-error");
  answer_dialog(*light, true);
}

}  // namespace
}  // namespace window_relay_down_xvfb_test
