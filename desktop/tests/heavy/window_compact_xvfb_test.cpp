// Compact mode in the program's window, hosting through the test relay,
// tried as a new user would: the small window shows the switch, "Pair a
// device", the device rows and Expand only; a pairing code counts down in
// one node; Expand gives the full size back; a restart reopens compact, and
// a stored compact position far off screen is brought into the work area.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/test_relay.h"
#include "page_steps.h"

namespace window_compact_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

// The window's inner size as "<width>x<height>".
std::string inner(ShellUi& ui) {
  const Json s = ui.invoke("plugin:window|inner_size")["ok"];
  return s.is_object() ? std::to_string(s.value("width", 0)) + "x" + std::to_string(s.value("height", 0)) : s.dump();
}
const std::string kCompact = "400x480";

// What X says of the window's size: "<width>x<height>".
std::string x_size(ShellUi& ui) {
  corvane_testkit::ChildOptions o;
  o.env["DISPLAY"] = ui.display();
  o.timeout = 10s;
  const auto out = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", "Corvane Desktop"}, o).out;
  const auto field = [&](const std::string& name) {
    const auto at = out.find(name);
    return at == std::string::npos ? std::string() : out.substr(at + name.size(), out.find('\n', at) - at - name.size());
  };
  return field("  Width: ") + "x" + field("  Height: ");
}

TEST(WindowCompact, TheEssentialsAPairingCodeAndARestart) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::TestRelay relay;
  ShellUi ui(with_relay(relay.ws_url()));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  EXPECT_TRUE(ui.invoke("start_host").contains("ok"));
  ASSERT_TRUE(relay.wait_event("register", {}, 30s)) << ui.log();
  ASSERT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 20s));

  const std::string full = inner(ui);
  ui.keys({"Ctrl+Shift+E"});
  ASSERT_TRUE(eventually([&] { return inner(ui) == kCompact; }, 10s)) << inner(ui);
  EXPECT_TRUE(eventually([&] { return x_size(ui) == "400x480"; }, 5s)) << x_size(ui);
  // Nothing but the compact view shows.
  EXPECT_EQ(ui.script("return ['rail', 'list', 'inspector'].filter(id => {"
                      "  const n = document.getElementById(id); return n && n.getClientRects().length > 0; });"),
            Json::array());
  ASSERT_TRUE(eventually([&] { return ui.find("#compact-root [data-hosting-switch]") == 1; }, 5s));
  // The toolbar's buttons keep their words on one line each and the
  // toolbar does not overflow the small window.
  EXPECT_EQ(ui.script("const bar = document.getElementById('toolbar');"
                      "const lines = [...bar.querySelectorAll('#toolbar-actions button')].map(b => {"
                      "  const r = document.createRange(); r.selectNodeContents(b); return r.getClientRects().length; });"
                      "return [bar.scrollWidth <= bar.clientWidth, lines];"),
            Json::parse("[true, [1, 1, 1]]"));
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('#compact-root > button')].map(b => b.textContent);"),
            Json::parse(R"(["Pair a device", "Expand"])"));
  shot(ui, "compact", "idle");

  // A pairing code and its QR; the time left counts in one node.
  ui.click("#compact-pair");
  ASSERT_TRUE(eventually([&] { return text_of(ui, "#compact-root .pair-code") != ""; }, 15s)) << text_of(ui, "#compact-root");
  EXPECT_EQ(ui.find("#compact-root img"), 1);
  ui.script("window.__left = document.querySelector('#compact-root .compact-pair-left');");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    seen.insert(ui.script("return window.__left.textContent;").get<std::string>());
    ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 1100);");
    EXPECT_EQ(ui.script("return window.__left === document.querySelector('#compact-root .compact-pair-left');"), true);
  }
  seen.insert(ui.script("return window.__left.textContent;").get<std::string>());
  EXPECT_GE(seen.size(), 2u);
  for (const auto& t : seen) EXPECT_TRUE(t.ends_with(" left")) << t;
  shot(ui, "compact", "pairing");

  ASSERT_TRUE(press(ui, "#compact-root", "Expand"));
  ASSERT_TRUE(eventually([&] { return inner(ui) == full; }, 10s)) << inner(ui) << " " << full;

  // Compact again, then a restart: the record brings compact back.
  ui.keys({"Ctrl+Shift+E"});
  ASSERT_TRUE(eventually([&] { return inner(ui) == kCompact; }, 10s));
  ui.restart();
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  EXPECT_TRUE(eventually([&] { return inner(ui) == kCompact && ui.script("return document.body.classList.contains('compact');") == true; }, 10s))
      << inner(ui);

  // A compact position no monitor shows is brought into the work area.
  const Json monitor = ui.invoke("plugin:window|primary_monitor")["ok"];
  ASSERT_TRUE(monitor.is_object() && monitor.contains("work_area")) << monitor.dump();
  ui.script("const r = JSON.parse(localStorage.getItem('corvane.windowState'));"
            "r.compact = true; r.compactPos = {x: -5000, y: -5000};"
            "localStorage.setItem('corvane.windowState', JSON.stringify(r));");
  ui.restart();
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  // The page restores the size first and places the window once it has it.
  // The window opens where openbox puts a new one (inside the area), so the
  // place asked for, the work area's origin, is what shows the pinning.
  EXPECT_TRUE(eventually([&] { return inner(ui) == kCompact; }, 10s)) << inner(ui);
  const Json area = monitor["work_area"];
  const Json origin{{"x", area["position"].value("x", 0)}, {"y", area["position"].value("y", 0)}};
  EXPECT_TRUE(eventually([&] { return ui.invoke("plugin:window|outer_position")["ok"] == origin; }, 10s))
      << ui.invoke("plugin:window|outer_position").dump() << " " << area.dump();
  EXPECT_EQ(inner(ui), kCompact);
}

// The compact view in the dark theme: the switch, a pairing code and its QR.
TEST(WindowCompact, ShowsInTheDarkTheme) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::TestRelay relay;
  corvane_testkit::ShellUiOptions dark;
  dark.env["GTK_THEME"] = "Adwaita:dark";
  ShellUi ui(with_relay(relay.ws_url(), dark));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  EXPECT_EQ(ui.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  EXPECT_TRUE(ui.invoke("start_host").contains("ok"));
  ASSERT_TRUE(relay.wait_event("register", {}, 30s)) << ui.log();
  ui.keys({"Ctrl+Shift+E"});
  ASSERT_TRUE(eventually([&] { return inner(ui) == kCompact; }, 10s)) << inner(ui);
  ASSERT_TRUE(eventually([&] { return ui.find("#compact-root [data-hosting-switch]") == 1; }, 5s));
  shot(ui, "compact", "idle-dark");
  ui.click("#compact-pair");
  ASSERT_TRUE(eventually([&] { return text_of(ui, "#compact-root .pair-code") != ""; }, 15s)) << text_of(ui, "#compact-root");
  EXPECT_EQ(ui.find("#compact-root img"), 1);
  shot(ui, "compact", "pairing-dark");
}

}  // namespace
}  // namespace window_compact_xvfb_test
