// The program's window as a viewer of a corvane-peer host on its own X
// server, tried as a new user would: Connect, Connecting… with Cancel toward
// a host that accepts and never answers, streaming with Take control and
// Disconnect, the other paired host saying another session is live, the
// Sessions pane's measured tiles, path and trace with Copy diagnostics, the
// History row, and the nickname editor.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "corvane_proto/codec.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_viewer_linux/window.h"
#include "page_steps.h"

namespace window_viewing_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

// The labels of the buttons of the host panel's action row.
Json actions(ShellUi& ui) {
  return ui.script("return [...document.querySelectorAll('#inspector .host-actions button')]"
                   ".map(b => [b.textContent, b.disabled]);");
}

std::string viewer_state(ShellUi& ui) {
  const auto s = ui.invoke("get_viewer_status")["ok"];
  return s.is_object() ? s["connection_state"].value("state", "") : "";
}

// Where the report button of a viewer window sits: its centre's distance
// from the window's right edge and from its top, measured on a window of
// this process made as the program makes it (the full-screen glyph, the
// control toggle and the report button at the end of its header bar), the
// same size and theme. Nothing when GTK does not start here.
std::optional<std::pair<int, int>> report_button_spot() {
  namespace vw = corvane_viewer_linux::window;
  if (corvane_testkit::XvfbGtk::display().empty()) return std::nullopt;
  vw::ViewerWindow w(std::string("Corvane Viewer"), 1280, 720);
  w.show_with_layer(nullptr);
  w.add_control_toggle(std::make_shared<std::atomic<bool>>(true), [] {});
  w.add_report_button([] {});
  GtkWidget* button = w.report_button_widget();
  GtkWidget* top = gtk_widget_get_toplevel(button);
  if (!corvane_testkit::XvfbGtk::pump_until([&] {
        return gtk_widget_get_allocated_width(button) > 1 && gtk_widget_get_mapped(button);
      })) {
    return std::nullopt;
  }
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(button, top, gtk_widget_get_allocated_width(button) / 2,
                                   gtk_widget_get_allocated_height(button) / 2, &x, &y);
  const int width = gdk_window_get_width(gtk_widget_get_window(top));
  w.close();
  corvane_testkit::XvfbGtk::pump_until([] { return false; }, 100ms);
  return std::pair{width - x, y};
}

TEST(WindowViewing, ConnectControlMeasureAndDisconnect) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto host_screen = corvane_testkit::XServer::xvfb(1280, 720);
  ASSERT_EQ(host_screen->run({"/usr/bin/xsetroot", "-solid", "steelblue"}).exit_code, 0);

  // The host's state, seeded as a host's own: its identity, a fixed LAN
  // port and a relay URL where nothing listens.
  corvane_testkit::TempDir host_root;
  corvane_testkit::ChildOptions host_tool;
  host_tool.env = {{"XDG_CONFIG_HOME", host_root.path().string()}, {"HOME", host_root.path().string()}};
  host_tool.timeout = 30s;
  const std::string test_host = corvane_testkit::test_program("corvane-test-host").string();
  const auto init = corvane_testkit::run_child({test_host, "init"}, host_tool);
  const auto host = words(init.out);
  ASSERT_EQ(host.size(), 2u) << init.err;
  const std::string lan_port = std::to_string(corvane_testkit::free_tcp_port());
  const std::string lan = "ws://127.0.0.1:" + lan_port + "/ws";
  ASSERT_EQ(corvane_testkit::run_child({test_host, "set", "lan-port", lan_port}, host_tool).exit_code, 0);
  const std::string closed = "ws://127.0.0.1:" + std::to_string(corvane_testkit::free_tcp_port()) + "/ws";
  ASSERT_EQ(corvane_testkit::run_child({test_host, "set", "relay-url", closed}, host_tool).exit_code, 0);

  // The window's viewer identity and its two pinned hosts (the second one's
  // LAN address accepts and never answers), made before the window starts.
  corvane_testkit::SilentListener silent;
  const std::string silent_id = "5e1e7700-0000-4000-8000-000000000001";
  std::string viewer_id;
  corvane_testkit::ShellUiOptions options;
  // The host's screen is as large as this one: its picture must be scaled
  // down for the whole viewer window to fit.
  options.height = 720;
  options.prepare = [&](const ShellUi& ui) {
    corvane_testkit::DesktopPeer seed({ui.home().parent_path(), {{"DISPLAY", ui.display()}}}, ui.app_dir());
    const auto me = seed.call("init")["ok"];
    ASSERT_TRUE(me.is_object()) << seed.log();
    viewer_id = me["device_id"];
    ASSERT_EQ(seed.call("pin", {{"host", host[0]}, {"key", host[1]}, {"lan_url", lan}})["ok"], true) << seed.log();
    ASSERT_EQ(seed.call("pin", {{"host", silent_id}, {"key", host[1]},
                         {"lan_url", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws"}})["ok"],
              true);
    seed.finish();
    // The window reads its state from this folder until its first session
    // moves it to the application-data folder: both hold the same seed.
    fs::copy(ui.app_dir(), ui.config_home() / "corvane-agent", fs::copy_options::recursive);
    ASSERT_EQ(corvane_testkit::run_child({test_host, "pair", viewer_id, me["public_key"]}, host_tool).exit_code, 0);
  };
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_FALSE(viewer_id.empty());
  ASSERT_EQ(ui.find("#rail", 20s), 1);

  corvane_testkit::DesktopPeer hosting(
      {host_root.path(), {{"DISPLAY", host_screen->display()}, {"CORVANE_HOST_DISABLE_AUDIO", "1"}}});
  ASSERT_EQ(hosting.call("start_host")["ok"], "starting") << hosting.log();
  ASSERT_TRUE(eventually([&] { return hosting.call("get_status")["ok"].value("accepting", false); }, 30s))
      << hosting.log();

  const std::string row = "#list [data-key='host:" + host[0] + "']";
  const std::string silent_row = "#list [data-key='host:" + silent_id + "']";
  go(ui, "devices");
  ASSERT_EQ(ui.find(row, 10s), 1) << text_of(ui, "#list");
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Connect", false]])"); }, 5s)) << actions(ui).dump();
  EXPECT_NE(text_of(ui, "#inspector .identity-card").find(lan), std::string::npos) << text_of(ui, "#inspector");
  shot(ui, "remote", "host-idle");

  // Toward the host that never answers: Connecting… with Cancel, and back.
  ui.click(silent_row);
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector .host-actions", "Connect"); }, 5s));
  ASSERT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Connecting…", true], ["Cancel", false]])"); }, 10s))
      << actions(ui).dump();
  shot(ui, "remote", "host-connecting");
  ASSERT_TRUE(press(ui, "#inspector .host-actions", "Cancel"));
  EXPECT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Connect", false]])"); }, 15s)) << actions(ui).dump();
  EXPECT_TRUE(eventually([&] { return ui.log().find("disconnect-click:inspector-cancel") != std::string::npos; }, 5s));

  // The real host paused: the page says at once that it is not accepting,
  // and no viewer window comes on screen.
  corvane_testkit::ChildOptions on_screen;
  on_screen.env["DISPLAY"] = ui.display();
  on_screen.timeout = 10s;
  ASSERT_TRUE(hosting.call("stop_host").contains("ok")) << hosting.log();
  ASSERT_TRUE(eventually([&] { return !hosting.call("get_status")["ok"].value("accepting", true); }, 20s));
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector .host-actions", "Connect"); }, 5s));
  const auto asked = std::chrono::steady_clock::now();
  bool window_seen = false;
  std::string said;
  EXPECT_TRUE(eventually([&] {
    window_seen = window_seen ||
                  corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", "Corvane Viewer"}, on_screen).out.find("IsViewable") !=
                      std::string::npos;
    const auto error = ui.invoke("get_viewer_status")["ok"]["last_error"];
    said = error.is_object() ? error.value("message", "") : "";
    return !said.empty();
  }, 20s)) << ui.invoke("get_viewer_status").dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "said at once, not after the establish budget";
  EXPECT_EQ(said.rfind("The host is not accepting connections right now. Its owner can turn on", 0), 0u) << said;
  EXPECT_FALSE(window_seen) << "no window for a host that refuses";
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#banners").find("not accepting connections") != std::string::npos; }, 10s))
      << text_of(ui, "#banners");
  EXPECT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Connect", false]])"); }, 10s)) << actions(ui).dump();
  shot(ui, "remote", "host-not-accepting");
  ASSERT_TRUE(hosting.call("start_host_accepting").contains("ok")) << hosting.log();
  ASSERT_TRUE(eventually([&] { return hosting.call("get_status")["ok"].value("accepting", false); }, 20s));

  // The real host: streaming, view only first, with its window on screen.
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector .host-actions", "Connect"); }, 5s));
  ASSERT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Take control", false], ["Disconnect", false]])"); }, 60s))
      << actions(ui).dump() << ui.invoke("get_viewer_status").dump();
  EXPECT_TRUE(eventually([&] {
    return corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", "Corvane Viewer"}, on_screen).out.find("IsViewable") !=
           std::string::npos;
  }, 10s)) << corvane_testkit::run_child({"/usr/bin/xwininfo", "-root", "-tree"}, on_screen).out;
  shot(ui, "remote", "host-streaming");

  // Fitted to the host's picture: the whole window, header bar and borders
  // included, inside this 1280 x 720 screen, and the picture 16:9.
  const auto geometry = [&] {
    const std::string info = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", "Corvane Viewer"}, on_screen).out;
    std::array<int, 4> g{-1, -1, -1, -1};
    const char* keys[] = {"Absolute upper-left X: +(-?\\d+)", "Absolute upper-left Y: +(-?\\d+)", "Width: (\\d+)",
                          "Height: (\\d+)"};
    for (int i = 0; i < 4; ++i) {
      std::smatch found;
      if (std::regex_search(info, found, std::regex(keys[i]))) g[i] = std::stoi(found[1]);
    }
    return g;
  };
  EXPECT_TRUE(eventually([&] {
    const auto g = geometry();
    return g[0] >= 0 && g[1] >= 0 && g[2] > 0 && g[0] + g[2] <= 1280 && g[1] + g[3] <= 720;
  }, 10s)) << geometry()[0] << "," << geometry()[1] << " " << geometry()[2] << "x" << geometry()[3];
  {
    const std::string log = ui.log();
    const auto at = log.rfind("[CV-VIEW] fitted viewer window to host capture extent");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    std::smatch w, h;
    ASSERT_TRUE(std::regex_search(line, w, std::regex("window_w=([0-9.]+)")) &&
                std::regex_search(line, h, std::regex("window_h=([0-9.]+)")))
        << line;
    EXPECT_LT(std::stod(h[1]), 720 - 40) << line;
    EXPECT_NEAR(std::stod(w[1]) / std::stod(h[1]), 1280.0 / 720.0, 0.01) << line;
  }
  {
    const fs::path shots = ShellUi::screens_dir() / "viewer-window";
    fs::create_directories(shots);
    painted(ui);
    EXPECT_EQ(corvane_testkit::run_child({"/usr/bin/import", "-window", "root", (shots / "fitted-in-program.png").string()},
                                         on_screen)
                  .exit_code,
              0);
  }

  // The viewer window's report button: the main window comes forward with
  // the problem-report sheet, once.
  const auto spot = report_button_spot();
  ASSERT_TRUE(spot.has_value());
  const std::string viewer_info = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", "Corvane Viewer"}, on_screen).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(viewer_info, m, std::regex("Window id: (0x[0-9a-f]+)"))) << viewer_info;
  const std::string viewer_xid = std::to_string(std::stoul(m[1], nullptr, 16));
  ASSERT_TRUE(std::regex_search(viewer_info, m, std::regex("Width: (\\d+)"))) << viewer_info;
  const int viewer_width = std::stoi(m[1]);
  const auto clicked = corvane_testkit::run_child(
      {"/usr/bin/xdotool", "mousemove", "--window", viewer_xid, std::to_string(viewer_width - spot->first),
       std::to_string(spot->second), "click", "1"},
      on_screen);
  ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=bug-report]:not([hidden])", 10s), 1) << ui.log();
  EXPECT_EQ(ui.text("#sheet-title"), "What went wrong?");
  EXPECT_NE(ui.log().find("bug-report sheet requested from the viewer window chrome"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return corvane_testkit::run_child({"/usr/bin/xdotool", "getactivewindow", "getwindowname"}, on_screen).out ==
           "Corvane Desktop\n";
  }, 10s)) << corvane_testkit::run_child({"/usr/bin/xdotool", "getactivewindow", "getwindowname"}, on_screen).out;
  shot(ui, "report", "from-viewer");
  ui.keys({"Escape"});
  EXPECT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);
  ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 1500);");
  EXPECT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0) << "the request opens the sheet once";
  EXPECT_EQ(ui.invoke("take_bug_report_request")["ok"], false);
  ui.click(silent_row);
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#inspector .host-actions").find("Another session is live. Disconnect it first.") != std::string::npos; }, 5s))
      << text_of(ui, "#inspector");

  // Sessions: the outbound row, measured tiles, the path and the trace.
  go(ui, "sessions");
  ASSERT_TRUE(eventually([&] { return text_of(ui, "#list [data-session-key]").find("You are connected to this host") != std::string::npos; }, 10s))
      << text_of(ui, "#list");
  EXPECT_NE(text_of(ui, "#list [data-session-key]").find("View only"), std::string::npos);
  ASSERT_TRUE(eventually(
      [&] {
        const Json t = tiles(ui);
        const std::string fps = t.value("Frames in", "0 /s");
        return fps != "0 /s" && t.value("Round trip", "").ends_with(" ms") && t.value("Path", "") == "LAN";
      },
      20s))
      << tiles(ui).dump();
  EXPECT_NE(text_of(ui, "#inspector").find("round trip "), std::string::npos) << text_of(ui, "#inspector");
  ASSERT_TRUE(eventually([&] {
    return ui.script("const p = document.querySelector('#inspector svg polyline');"
                     "return p ? p.getAttribute('points').trim().split(/\\s+/).length : 0;").get<int>() >= 5;
  }, 20s));
  ui.script("window.__copy = document.querySelector('#inspector .btn-copy-diag');");
  for (int i = 0; i < 3; ++i) {
    ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 600);");
    EXPECT_EQ(ui.script("return window.__copy === document.querySelector('#inspector .btn-copy-diag') && window.__copy.isConnected;"), true);
  }
  ui.click("#inspector .btn-copy-diag");
  const std::string diagnostics = ui.invoke("get_viewer_status")["ok"].value("diagnostics_text", "");
  EXPECT_FALSE(diagnostics.empty());
  std::string copied;
  EXPECT_TRUE(eventually([&] {
    copied = corvane_testkit::run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, on_screen).out;
    return !copied.empty();
  }, 5s));
  EXPECT_EQ(copied.substr(0, 40), diagnostics.substr(0, 40));
  // A LAN session has no relay chip: its path is not the relay.
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('#inspector .insp-head .pill')].map(p => p.textContent);"),
            Json::array()) << text_of(ui, "#inspector .insp-head");
  shot(ui, "sessions", "outbound");

  // Take control, then release it from the panel; Disconnect ends it.
  go(ui, "devices");
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector .host-actions", "Take control"); }, 5s));
  EXPECT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Release control", false], ["Disconnect", false]])"); }, 10s))
      << actions(ui).dump();
  EXPECT_EQ(ui.invoke("get_viewer_status")["ok"].value("view_only", true), false);
  ASSERT_TRUE(press(ui, "#inspector .host-actions", "Disconnect"));
  EXPECT_TRUE(eventually([&] { return viewer_state(ui) == "idle"; }, 20s)) << ui.invoke("get_viewer_status").dump();
  EXPECT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Connect", false]])"); }, 10s)) << actions(ui).dump();
  EXPECT_NE(ui.log().find("disconnect-click:inspector-disconnect"), std::string::npos);

  go(ui, "history");
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#list").find("You connected") != std::string::npos; }, 15s))
      << text_of(ui, "#list");

  // The nickname: the field stays the same node across polls, keeps 48
  // characters, and markup typed in it is shown as text.
  go(ui, "devices");
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector", "Add nickname"); }, 5s));
  ASSERT_EQ(ui.find("#inspector .nickname-edit input", 5s), 1);
  ui.script("window.__nick = document.querySelector('#inspector .nickname-edit input');");
  ui.keys({std::string(60, 'n')}, "#inspector .nickname-edit input");
  for (int i = 0; i < 3; ++i) {
    ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 600);");
    EXPECT_EQ(ui.script("return window.__nick === document.querySelector('#inspector .nickname-edit input');"), true);
  }
  EXPECT_EQ(ui.script("return window.__nick.value.length;"), 48);
  ui.script("window.__nick.select();");
  ui.keys({"Backspace", "<b>x</b>", "Enter"}, "#inspector .nickname-edit input");
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#inspector h2") == "<b>x</b>"; }, 10s)) << text_of(ui, "#inspector");
  EXPECT_TRUE(eventually([&] { return text_of(ui, row + " .primary") == "<b>x</b>"; }, 10s)) << text_of(ui, "#list");
  EXPECT_EQ(ui.script("return document.querySelectorAll('#list b, #inspector b').length;"), 0);
  shot(ui, "remote", "nickname");
}

// A paired host's power-on readiness as the relay's device list carries it,
// six checks sent out of order: the panel shows them by stage, every pill
// plain (a remote row opens nothing here), the session hint on the "fix" row,
// and "Copy instructions" puts that row's steps on the X clipboard.
TEST(WindowViewing, AHostsReadinessChecklistFromTheRelay) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  using corvane_proto::msgpack::Value;
  corvane_testkit::TestRelay relay;
  corvane_testkit::TempDir host_root;
  corvane_testkit::ChildOptions host_tool;
  host_tool.env = {{"XDG_CONFIG_HOME", host_root.path().string()}, {"HOME", host_root.path().string()}};
  host_tool.timeout = 30s;
  const auto init = corvane_testkit::run_child({corvane_testkit::test_program("corvane-test-host").string(), "init"}, host_tool);
  const auto host = words(init.out);
  ASSERT_EQ(host.size(), 2u) << init.err;

  const auto check = [](const char* id, std::uint64_t stage, const char* state, const char* detail, const char* fix) {
    return Value::array({Value::str(id), Value::uint(stage), Value::str(state), Value::str(detail), Value::str(fix)});
  };
  const Value listed = Value::array({
      Value::str(host[0]), Value::str("Workshop PC"), Value::str("Windows"), Value::boolean(false), Value::uint(0),
      Value::uint(0), Value::uint(0), Value::boolean(true), Value::str("offline"),
      Value::array({check("host_service", 3, "ok", "", "corvane.remote_login"),
                    check("power_restore_bios", 1, "unknown", "", ""),
                    check("nic_wake_armed", 2, "fix", "Realtek PCIe GbE", "win.device_manager"),
                    check("wired_link", 2, "ok", "Ethernet", ""),
                    check("bitlocker_preboot", 4, "info", "", "win.bitlocker"),
                    check("future_check", 7, "ok", "", "")}),
      Value::str("1.2.3")});
  const auto body = corvane_proto::write_body({Value::array({listed})});

  std::string viewer_id;
  corvane_testkit::ShellUiOptions options;
  options.prepare = [&](const ShellUi& ui) {
    corvane_testkit::DesktopPeer seed({ui.home().parent_path(), {{"DISPLAY", ui.display()}}}, ui.app_dir());
    const auto me = seed.call("init")["ok"];
    ASSERT_TRUE(me.is_object()) << seed.log();
    viewer_id = me["device_id"];
    ASSERT_EQ(seed.call("pin", {{"host", host[0]}, {"key", host[1]}})["ok"], true) << seed.log();
    seed.finish();
    corvane_testkit::write_file(ui.app_dir() / "relay-url", relay.ws_url());
    fs::copy(ui.app_dir(), ui.config_home() / "corvane-agent", fs::copy_options::recursive);
    relay.command("pair " + host[0] + " " + viewer_id);
    relay.command("reply 3 " + corvane_testkit::to_hex(body));
  };
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  go(ui, "devices");
  const std::string row = "#list [data-key='host:" + host[0] + "']";
  ASSERT_EQ(ui.find(row, 10s), 1) << text_of(ui, "#list");
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return ui.find("#inspector .readiness-item") == 6; }, 45s))
      << text_of(ui, "#inspector") << ui.invoke("get_viewer_status").dump();
  EXPECT_TRUE(relay.wait_event("reply_replaced", {{"type", 3}}, 5s));

  const Json shown = ui.script(
      "const box = [...document.querySelectorAll('#inspector .box')].find(b =>"
      "  (b.querySelector('.box-title') || {}).textContent === 'Power-on readiness');"
      "const rows = [...box.querySelectorAll('.readiness-item')];"
      "return {stages: [...box.querySelectorAll(':scope > .label')].map(n => n.textContent),"
      "  pills: rows.map(r => r.querySelector('.pill').textContent),"
      "  plain: box.querySelectorAll('span.pill.pill-plain').length, pressable: box.querySelectorAll('button.pill').length,"
      "  hinted: rows.filter(r => r.textContent.includes('Open a session to this machine to fix it.'))"
      "    .map(r => r.querySelector('.pill').textContent),"
      "  copies: rows.filter(r => [...r.querySelectorAll('button')].some(b => b.textContent === 'Copy instructions'))"
      "    .map(r => r.querySelector('.pill').textContent)};");
  EXPECT_EQ(shown["stages"], Json::parse(R"(["Comes back after a power failure", "Can be powered on remotely from off",
      "Reaches a login screen Corvane can use", "You can sign in", "Other checks"])")) << shown.dump();
  EXPECT_EQ(shown["pills"], Json::parse(R"(["Power returns after an outage", "Network adapter armed to wake", "Wired network",
      "Corvane background service", "BitLocker unlock", "future_check"])")) << shown.dump();
  EXPECT_EQ(shown["plain"], 6);
  EXPECT_EQ(shown["pressable"], 0);
  EXPECT_EQ(shown["hinted"], Json::parse(R"(["Network adapter armed to wake"])")) << shown.dump();
  EXPECT_EQ(shown["copies"], Json::parse(R"(["Power returns after an outage"])")) << shown.dump();
  EXPECT_NE(text_of(ui, "#inspector").find("Realtek PCIe GbE"), std::string::npos);
  shot(ui, "remote", "host-checklist");

  const std::string steps = ui.script("return [...document.querySelectorAll('#inspector .readiness-item')]"
                                      ".find(r => r.textContent.includes('Power returns after an outage'))"
                                      ".querySelector('.readiness-steps').textContent;");
  ASSERT_FALSE(steps.empty());
  ASSERT_EQ(ui.find("#inspector .readiness-item .btn-copy-steps"), 1);
  ui.click("#inspector .readiness-item .btn-copy-steps");
  corvane_testkit::ChildOptions on_screen;
  on_screen.env["DISPLAY"] = ui.display();
  on_screen.timeout = 10s;
  std::string copied;
  EXPECT_TRUE(eventually([&] {
    copied = corvane_testkit::run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, on_screen).out;
    return copied == steps;
  }, 5s)) << copied << "\n" << text_of(ui, "#ui-modal-msg");

  // The host removes the pairing: at the next presence dial the host leaves
  // the list and the page says so, once.
  relay.command("unpair-notify " + viewer_id + " " + host[0] + " host removed the pairing");
  ASSERT_TRUE(ui.invoke("refresh_presence").contains("ok")) << ui.log();
  const std::string said = dialog_text(ui);
  EXPECT_EQ(said, "Test Host (" + host[0].substr(0, 8) +
                      ") removed this computer's pairing, so it is no longer in your list. To connect to it again, "
                      "pair with it again.")
      << ui.log();
  EXPECT_TRUE(eventually([&] { return ui.find(row) == 0; }, 10s)) << text_of(ui, "#list");
  shot(ui, "remote", "host-unpaired");
  answer_dialog(ui, true);
  (void)ui.invoke("refresh_presence");
  ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 1500);");
  EXPECT_EQ(ui.script("return document.getElementById('ui-modal').hidden;"), true) << "told once";
}

// Listens on UDP port 9 and prints "<length> <hex>" per datagram.
constexpr const char* kWolListener = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(4096)
    print(len(data), data.hex(), flush=True)
)";

// The test's thread in a network namespace of its own for the object's life,
// so everything it starts meanwhile (X servers, the driver, the window, the
// relay, the host) shares it; a veth pair joins it (10.99.0.2/24, default
// route) to a named namespace `peer` (10.99.0.1/24) where the test can listen.
class OwnNetwork {
 public:
  OwnNetwork() : peer_("cvwake" + std::to_string(::getpid())) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    moved_ = true;
    made_ = ip({"netns", "add", peer_});
    ok_ = made_ && ip({"link", "set", "lo", "up"}) &&
          ip({"link", "add", "eth1", "type", "veth", "peer", "name", "eth0", "netns", peer_}) &&
          ip({"addr", "add", "10.99.0.2/24", "dev", "eth1"}) && ip({"link", "set", "eth1", "up"}) &&
          ip({"route", "add", "default", "via", "10.99.0.1"}) && ip({"-n", peer_, "link", "set", "lo", "up"}) &&
          ip({"-n", peer_, "addr", "add", "10.99.0.1/24", "dev", "eth0"}) && ip({"-n", peer_, "link", "set", "eth0", "up"});
  }
  ~OwnNetwork() {
    if (made_) (void)corvane_testkit::run_child({"/usr/sbin/ip", "netns", "del", peer_});
    if (moved_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  bool ok() const { return ok_; }
  std::unique_ptr<corvane_testkit::BackgroundChild> in_peer(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", peer_});
    return std::make_unique<corvane_testkit::BackgroundChild>(argv);
  }

 private:
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    return corvane_testkit::run_child(args).exit_code == 0;
  }

  std::string peer_;
  int home_ = -1;
  bool moved_ = false;
  bool made_ = false;
  bool ok_ = false;
};

// Waking a stopped paired host from its panel, in a network of the test's
// own: "Waking…" disabled, the magic packet (six 0xFF, the MAC 16 times) on
// UDP port 9, the relay's WOL_STATUS "proxied via 2" as the status line;
// then the host starts and registers, and by a later presence answer the
// cycle ends with Connect marked ready.
TEST(WindowViewing, WakeAStoppedHostAndSeeItComeBack) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  OwnNetwork net;
  ASSERT_TRUE(net.ok());
  auto listener = net.in_peer({corvane_testkit::python(), "-c", kWolListener});
  ASSERT_EQ(listener->read_line(20s), "ready");

  corvane_testkit::TestRelay relay;
  corvane_testkit::TempDir host_root;
  corvane_testkit::ChildOptions host_tool;
  host_tool.env = {{"XDG_CONFIG_HOME", host_root.path().string()}, {"HOME", host_root.path().string()}};
  host_tool.timeout = 30s;
  const std::string test_host = corvane_testkit::test_program("corvane-test-host").string();
  const auto init = corvane_testkit::run_child({test_host, "init"}, host_tool);
  const auto host = words(init.out);
  ASSERT_EQ(host.size(), 2u) << init.err;
  ASSERT_EQ(corvane_testkit::run_child({test_host, "set", "relay-url", relay.ws_url()}, host_tool).exit_code, 0);

  const std::string mac = "02:00:5e:10:20:30";
  std::string viewer_id;
  corvane_testkit::ShellUiOptions options;
  options.env["CORVANE_TEST_DISABLE_MDNS_BROWSE"] = "1";
  options.prepare = [&](const ShellUi& ui) {
    corvane_testkit::DesktopPeer seed({ui.home().parent_path(), {{"DISPLAY", ui.display()}}}, ui.app_dir());
    const auto me = seed.call("init")["ok"];
    ASSERT_TRUE(me.is_object()) << seed.log();
    viewer_id = me["device_id"];
    ASSERT_EQ(seed.call("pin", {{"host", host[0]}, {"key", host[1]}, {"mac", mac}})["ok"], true) << seed.log();
    seed.finish();
    corvane_testkit::write_file(ui.app_dir() / "relay-url", relay.ws_url());
    fs::copy(ui.app_dir(), ui.config_home() / "corvane-agent", fs::copy_options::recursive);
    ASSERT_EQ(corvane_testkit::run_child({test_host, "pair", viewer_id, me["public_key"]}, host_tool).exit_code, 0);
    relay.command("pair " + host[0] + " " + viewer_id);
  };
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  go(ui, "devices");
  const std::string row = "#list [data-key='host:" + host[0] + "']";
  ASSERT_EQ(ui.find(row, 10s), 1) << text_of(ui, "#list");
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return text_of(ui, row).find("Offline") != std::string::npos; }, 40s)) << text_of(ui, row);
  ASSERT_TRUE(eventually([&] { return actions(ui) == Json::parse(R"([["Connect", false], ["Wake", false]])"); }, 10s))
      << actions(ui).dump();

  // Wake: the relay answers "proxied via 2"; the packet reaches the network.
  relay.command("reply 12 " + corvane_testkit::to_hex(corvane_proto::write_body(
                                  {corvane_proto::msgpack::Value::str(host[0]), corvane_proto::msgpack::Value::uint(0),
                                   corvane_proto::msgpack::Value::uint(2)})));
  ASSERT_TRUE(press(ui, "#inspector .host-actions", "Wake"));
  EXPECT_TRUE(eventually([&] { return actions(ui).dump().find(R"(["Waking…",true])") != std::string::npos; }, 5s))
      << actions(ui).dump();
  std::string magic = "ffffffffffff";
  for (int i = 0; i < 16; ++i) magic += "02005e102030";
  EXPECT_EQ(listener->read_line(10s), "102 " + magic);
  EXPECT_TRUE(relay.wait_event("wol_request", {{"target", host[0]}}, 10s));
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#inspector .wake-status") == "Wake relayed via 2 nearby devices."; }, 10s))
      << text_of(ui, "#inspector");
  shot(ui, "remote", "wake-relayed");

  // The host comes up and registers: the cycle ends, Connect is marked.
  auto host_screen = corvane_testkit::XServer::xvfb(800, 600);
  corvane_testkit::DesktopPeer hosting(
      {host_root.path(), {{"DISPLAY", host_screen->display()}, {"CORVANE_HOST_DISABLE_AUDIO", "1"}}});
  ASSERT_EQ(hosting.call("start_host")["ok"], "starting") << hosting.log();
  ASSERT_TRUE(relay.wait_event("register", {{"device", host[0]}, {"accepted", true}}, 30s)) << hosting.log();
  EXPECT_TRUE(eventually([&] {
    return ui.script("return !!document.querySelector('#inspector .host-actions button.btn-wake-ready');") == true;
  }, 45s)) << actions(ui).dump() << text_of(ui, "#inspector");
  EXPECT_EQ(ui.script("return document.querySelectorAll('#inspector .wake-status').length;"), 0) << text_of(ui, "#inspector");
  EXPECT_NE(text_of(ui, row).find("Online"), std::string::npos) << text_of(ui, row);
  shot(ui, "remote", "wake-ready");
}

}  // namespace
}  // namespace window_viewing_xvfb_test
