// The program's window as a host, with a corvane-peer viewer on a screen of
// its own connecting over loopback, tried as the person at the window would:
// hosting started from the page while no relay is reachable, the
// controller's row and panel while it streams, the Sessions pane's host-side
// tiles and the History row it leaves; then the relay URL typed in Settings
// takes effect at the next start, Unpair asks first and ends the session,
// and a cleared history stays cleared after a restart; the tray item
// follows a viewer over the relay and the files it moves.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_core/identity.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/tray_watcher.h"
#include "corvane_testkit/x_server.h"
#include "page_steps.h"

namespace window_hosting_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

std::string state_of(corvane_testkit::DesktopPeer& viewer) {
  const auto s = viewer.viewer_status();
  return s.is_object() && s.contains("connection_state") ? s["connection_state"].value("state", "") : "";
}

// The window's host identity and its paired viewer, made as a host's own
// state before the window first starts; no relay listens at its URL.
corvane_testkit::ShellUiOptions seeded_host(const std::string& viewer_id, const std::string& viewer_key,
                                            std::string& host_id, std::string& host_key,
                                            const std::string& relay_url = {}) {
  corvane_testkit::ShellUiOptions options;
  options.prepare = [&, viewer_id, viewer_key, relay_url](const ShellUi& ui) {
    corvane_testkit::TempDir seed;
    corvane_testkit::ChildOptions o;
    o.env = {{"XDG_CONFIG_HOME", seed.path().string()}, {"HOME", seed.path().string()}};
    o.timeout = 30s;
    const std::string program = corvane_testkit::test_program("corvane-test-host").string();
    const auto init = corvane_testkit::run_child({program, "init"}, o);
    const auto w = words(init.out);
    ASSERT_EQ(w.size(), 2u) << init.err;
    host_id = w[0];
    host_key = w[1];
    ASSERT_EQ(corvane_testkit::run_child({program, "pair", viewer_id, viewer_key}, o).exit_code, 0);
    const std::string relay = relay_url.empty()
                                  ? "ws://127.0.0.1:" + std::to_string(corvane_testkit::free_tcp_port()) + "/ws"
                                  : relay_url;
    ASSERT_EQ(corvane_testkit::run_child({program, "set", "relay-url", relay}, o).exit_code, 0);
    fs::create_directories(ui.app_dir());
    fs::copy(seed.path() / "corvane-agent", ui.app_dir(), fs::copy_options::recursive);
  };
  return options;
}

// A corvane-peer viewer on a screen of its own, its identity made.
class WindowHosting : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    viewer_screen_ = corvane_testkit::XServer::xvfb(800, 600);
    viewer_ = std::make_unique<corvane_testkit::DesktopPeer>(
        corvane_testkit::DesktopPeerOptions{peer_root_.path(), {{"DISPLAY", viewer_screen_->display()}}});
    me = viewer_->call("init")["ok"];
    ASSERT_TRUE(me.is_object()) << viewer_->log();
  }

  corvane_testkit::TempDir peer_root_;
  std::unique_ptr<corvane_testkit::XServer> viewer_screen_;
  std::unique_ptr<corvane_testkit::DesktopPeer> viewer_;
  Json me;
};

TEST_F(WindowHosting, AControllerStreamsIsShownAndUnpaired) {
  auto& viewer = *viewer_;
  const std::string viewer_id = me["device_id"];

  std::string host_id;
  std::string host_key;
  ShellUi ui(seeded_host(viewer_id, me["public_key"], host_id, host_key));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_FALSE(host_id.empty());
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  ASSERT_EQ(viewer.call("pin", {{"host", host_id}, {"key", host_key}})["ok"], true);

  // Hosting, started by the page's call, accepts with the relay unreachable.
  EXPECT_EQ(ui.invoke("start_host"), Json::parse(R"({"ok": "starting"})"));
  ASSERT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 20s))
      << ui.invoke("get_status").dump() << ui.log();
  EXPECT_EQ(ui.invoke("get_status")["ok"].value("device_id", ""), host_id);
  ASSERT_TRUE(eventually([&] { return fs::exists(ui.app_dir() / "lan-port"); }, 10s));
  ASSERT_EQ(words(corvane_testkit::read_file(ui.app_dir() / "lan-port")).size(), 1u);
  // The LAN port of this start (a restart keeps it only while it is free);
  // what a failed connect leaves to read: the start's answer, the status and
  // the peer's log.
  std::string lan;
  Json started;
  const auto connect = [&] {
    lan = "ws://127.0.0.1:" + words(corvane_testkit::read_file(ui.app_dir() / "lan-port")).at(0) + "/ws";
    started = viewer.call("start_viewer_session", {{"hostDeviceId", host_id}, {"endpoint", lan}});
    EXPECT_EQ(started.value("ok", Json()), "connecting") << started.dump() << "\n" << viewer.viewer_status().dump();
    return eventually([&] { return state_of(viewer) == "streaming"; }, 60s);
  };
  const auto failed_connect = [&] {
    return "endpoint " + lan + "\nstart: " + started.dump() +
           "\nstatus: " + viewer.call("get_viewer_status").dump() + "\npeer log:\n" + viewer.log();
  };
  ASSERT_TRUE(connect()) << failed_connect();

  // The controller's row and panel while it streams.
  go(ui, "devices");
  const std::string row = "#list [data-key='controller:" + viewer_id + "']";
  ASSERT_TRUE(eventually([&] { return text_of(ui, row).find("Controlling now") != std::string::npos; }, 10s))
      << text_of(ui, "#list");
  ui.click(row);
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#inspector .pill-ember") == "Controlling this machine"; }, 5s))
      << text_of(ui, "#inspector");
  shot(ui, "remote", "controller-live");

  // Sessions: the inbound row, and the host's own measures once reported.
  go(ui, "sessions");
  ASSERT_TRUE(eventually([&] { return text_of(ui, "#list [data-session-key]").find("Controlling this machine") != std::string::npos; }, 10s))
      << text_of(ui, "#list");
  ASSERT_TRUE(eventually([&] { return tiles(ui).contains("Capture"); }, 15s)) << tiles(ui).dump();
  const Json t = tiles(ui);
  for (const char* label : {"Frames out", "Capture", "Target", "Codec"}) EXPECT_TRUE(t.contains(label)) << t.dump();
  EXPECT_EQ(t.value("Round trip", ""), "not measured here") << t.dump();
  shot(ui, "sessions", "inbound");

  // The viewer leaves: History shows the hosted connection with its rates.
  ASSERT_TRUE(viewer.call("disconnect_viewer").contains("ok"));
  go(ui, "history");
  ASSERT_TRUE(eventually([&] { return text_of(ui, "#list [data-history-id]").find("Controlled this machine") != std::string::npos; }, 15s))
      << text_of(ui, "#list");
  EXPECT_NE(text_of(ui, "#list [data-history-id]").find(" fps"), std::string::npos) << text_of(ui, "#list");
  EXPECT_NE(text_of(ui, "#list [data-history-id]").find("Mbit/s"), std::string::npos) << text_of(ui, "#list");
  shot(ui, "history", "rows");

  // Settings: a URL of another scheme is refused as typed; the relay's own
  // is saved and shown as the effective one.
  corvane_testkit::TestRelay relay;
  go(ui, "settings");
  ASSERT_EQ(ui.find("#relay-url-input", 10s), 1);
  const auto relay_box = [&] { return ui.script("const i = document.getElementById('relay-url-input'); const box = i.closest('.box');"
                                                "return {error: !box.querySelector('.field-error').hidden,"
                                                " save: !box.querySelector('.relay-edit button').disabled,"
                                                " effective: box.querySelector('.kv .mono').textContent};"); };
  ui.script("document.getElementById('relay-url-input').select();");
  ui.keys({"Backspace", "http://relay"}, "#relay-url-input");
  EXPECT_EQ(relay_box().value("error", false), true) << relay_box().dump();
  EXPECT_EQ(relay_box().value("save", true), false) << relay_box().dump();
  EXPECT_EQ(text_of(ui, "#inspector .field-error"), "Relay URL must start with ws:// or wss://");
  shot(ui, "settings", "relay-invalid");
  ui.script("document.getElementById('relay-url-input').select();");
  ui.keys({"Backspace", relay.ws_url()}, "#relay-url-input");
  ASSERT_EQ(relay_box().value("save", false), true) << relay_box().dump();
  ui.click("#inspector .relay-edit button");
  EXPECT_TRUE(eventually([&] { return relay_box().value("effective", "") == relay.ws_url(); }, 10s)) << relay_box().dump();

  // The next start registers there.
  ui.restart();
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  if (!ui.invoke("get_status")["ok"].value("accepting", false)) {
    EXPECT_TRUE(ui.invoke("start_host").contains("ok"));
  }
  EXPECT_TRUE(relay.wait_event("register", {{"device", host_id}}, 30s)) << ui.log();
  ASSERT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 20s));
  ASSERT_TRUE(connect()) << failed_connect() << "\nhost log:\n" << ui.log();

  // Unpair: Cancel sends nothing; OK ends the session and the row leaves.
  go(ui, "devices");
  ASSERT_TRUE(eventually([&] { return text_of(ui, row).find("Controlling now") != std::string::npos; }, 10s));
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector", "Unpair"); }, 5s)) << text_of(ui, "#inspector");
  EXPECT_EQ(dialog_text(ui).rfind("Unpair ", 0), 0u);
  shot(ui, "remote", "unpair-confirm");
  answer_dialog(ui, false);
  relay.command("sync");
  EXPECT_TRUE(relay.events("unpair").empty());
  EXPECT_EQ(state_of(viewer), "streaming");
  // OK, and a render pass while the unpair round trip runs (the answer
  // comes back in a later task than the press): the rebuilt panel still
  // says "Unpairing…", disabled, on a new button.
  ASSERT_TRUE(press(ui, "#inspector", "Unpair"));
  ASSERT_FALSE(dialog_text(ui).empty());
  const Json in_flight = ui.async_script(
      "const done = arguments[arguments.length - 1];"
      "(async () => {"
      "  const S = await import('/src/state.js');"
      "  const unpair = () => [...document.querySelectorAll('#inspector button.btn-danger')]"
      "    .find(b => b.textContent.startsWith('Unpair'));"
      "  const before = unpair();"
      "  document.getElementById('ui-modal-ok').click();"
      "  for (let i = 0; i < 20; i += 1) await Promise.resolve();"
      "  const pressed = [before.textContent, before.disabled];"
      "  S.setState({});"
      "  const after = unpair();"
      "  return {pressed, rebuilt: after !== before, after: after ? [after.textContent, after.disabled] : null};"
      "})().then(done, e => done({error: String(e)}));");
  EXPECT_EQ(in_flight["pressed"], Json::parse(R"(["Unpairing…", true])")) << in_flight.dump();
  EXPECT_EQ(in_flight["rebuilt"], true) << in_flight.dump();
  EXPECT_EQ(in_flight["after"], Json::parse(R"(["Unpairing…", true])")) << in_flight.dump();
  EXPECT_TRUE(relay.wait_event("unpair", {{"client", viewer_id}}, 10s));
  EXPECT_TRUE(eventually([&] { return state_of(viewer) != "streaming"; }, 20s)) << viewer.viewer_status().dump();
  EXPECT_TRUE(eventually([&] { return ui.find(row) == 0; }, 10s)) << text_of(ui, "#list");

  // History: Cancel keeps the rows; OK clears them, for good.
  go(ui, "history");
  ASSERT_TRUE(eventually([&] { return ui.find("#list [data-history-id]") >= 2; }, 15s)) << text_of(ui, "#list");
  ASSERT_TRUE(press(ui, "#inspector", "Clear history"));
  EXPECT_NE(dialog_text(ui).find("Clear connection history?"), std::string::npos);
  answer_dialog(ui, false);
  EXPECT_GE(ui.find("#list [data-history-id]"), 2);
  ASSERT_TRUE(press(ui, "#inspector", "Clear history"));
  ASSERT_FALSE(dialog_text(ui).empty());
  answer_dialog(ui, true);
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#list .section-label") == "No recorded connections"; }, 10s));
  ui.restart();
  ASSERT_TRUE(ui.ready());
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  go(ui, "history");
  EXPECT_TRUE(eventually([&] { return text_of(ui, "#list .section-label") == "No recorded connections"; }, 10s))
      << text_of(ui, "#list");
}

// One state folder from the start: a Tailscale identity pinned before
// hosting is still pinned once hosting runs, and a paired viewer can pull
// neither the application-data folder's client key nor the one an earlier
// version left in the per-user agent folder, while a file beside them comes.
TEST_F(WindowHosting, APinMadeBeforeHostingHoldsAndNoKeyFileIsServed) {
  auto& viewer = *viewer_;
  std::string host_id;
  std::string host_key;
  ShellUi ui(seeded_host(me["device_id"], me["public_key"], host_id, host_key));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);

  corvane_testkit::FakeLocalApi api({ui.home(), "window-proof", std::nullopt});
  const corvane_testkit::FakeNode self{"nSELF", "workstation", "workstation.tail1234.ts.net.", "alice@example.com", 42,
                                       {"100.64.0.7"}, "linux", true, {}};
  api.set_status(corvane_testkit::fake_status_body(self, {}));
  const auto pinned = ui.invoke("verify_tailnet_identity");
  ASSERT_EQ(pinned["ok"].value("verified", false), true) << pinned.dump() << ui.log();

  const fs::path old_folder = ui.config_home() / "corvane-agent";
  fs::create_directories(old_folder);
  fs::permissions(old_folder, fs::perms::owner_all);
  const std::string key_name(corvane_core::storage::CLIENT_PRIVATE_KEY_FILE);
  corvane_testkit::write_file(old_folder / key_name, "an earlier version's client key");
  ASSERT_TRUE(fs::exists(ui.app_dir() / key_name));
  corvane_testkit::write_file(ui.home() / "beside.txt", "served");
  ASSERT_TRUE(ui.invoke("set_allow_file_transfer", {{"enabled", true}}).contains("ok"));

  EXPECT_EQ(ui.invoke("start_host"), Json::parse(R"({"ok": "starting"})"));
  ASSERT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 20s)) << ui.log();
  const auto after = ui.invoke("get_tailnet_verification")["ok"];
  EXPECT_EQ(after.value("verified", false), true) << after.dump();
  EXPECT_EQ(after["pinned_login"], "alice@example.com") << after.dump();

  ASSERT_EQ(viewer.call("pin", {{"host", host_id}, {"key", host_key}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return fs::exists(ui.app_dir() / "lan-port"); }, 10s));
  const std::string lan = "ws://127.0.0.1:" + words(corvane_testkit::read_file(ui.app_dir() / "lan-port")).at(0) + "/ws";
  ASSERT_EQ(viewer.call("start_viewer_session", {{"hostDeviceId", host_id}, {"endpoint", lan}})["ok"],
            "connecting");
  ASSERT_TRUE(eventually([&] { return viewer.viewer_status()["transfer_available"] == true; }, 60s))
      << viewer.viewer_status().dump() << viewer.log();
  ASSERT_TRUE(viewer.call("toggle_viewer_control", {{"controlEnabled", true}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return viewer.viewer_status()["view_only"] == false; }, 20s))
      << viewer.viewer_status().dump();

  // Each pull through the host's whole-disk root, by its path from "/".
  fs::create_directories(viewer.home() / "pulled");
  const auto pull = [&](const fs::path& file) {
    (void)viewer.call("fs_events");
    const auto queued = viewer.call("fs_receive", {{"remoteRootId", "system"},
                                     {"remoteRelPath", fs::canonical(file).relative_path().string()},
                                     {"localRootId", "home"}, {"localRelPath", "pulled"}});
    EXPECT_TRUE(queued.contains("ok")) << queued.dump();
    std::string kind, events;
    (void)eventually(
        [&] {
          const auto polled = viewer.call("fs_events");
          for (const auto& e : polled["ok"]["events"]) {
            events += e.dump() + "\n";
            const std::string k = e.value("kind", "");
            if (k == "completed" || k == "failed" || k == "error") kind = k;
          }
          return !kind.empty();
        },
        30s);
    return kind + "\n" + events;
  };
  const std::string served = pull(ui.home() / "beside.txt");
  EXPECT_EQ(served.rfind("completed\n", 0), 0u) << served;
  EXPECT_EQ(corvane_testkit::read_file(viewer.home() / "pulled" / "beside.txt"), "served");
  for (const fs::path& key : {ui.app_dir() / key_name, old_folder / key_name}) {
    const std::string got = pull(key);
    EXPECT_EQ(got.rfind("completed\n", 0), std::string::npos) << key << "\n" << got;
    EXPECT_NE(got.find("\"permission_denied\""), std::string::npos) << key << "\n" << got;
  }
  EXPECT_FALSE(fs::exists(viewer.home() / "pulled" / key_name));
  (void)viewer.call("disconnect_viewer");
}

// The program's pid: the process of the build's corvane-desktop whose
// session bus is the window's.
int program_pid(const ShellUi& ui) {
  const fs::path program = fs::canonical(ShellUi::program());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(std::string("DBUS_SESSION_BUS_ADDRESS=") + ui.bus_address() + '\0') != std::string::npos) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return 0;
}

// "r g b a" of the pixel at (x, y) of a PNG, read by Pillow.
std::string pixel(const fs::path& png, int x, int y) {
  return corvane_testkit::run_child({CORVANE_PYTHON, "-c",
                                     "import sys\nfrom PIL import Image\n"
                                     "r, g, b, a = Image.open(sys.argv[1]).convert('RGBA').getpixel((int(sys.argv[2]), "
                                     "int(sys.argv[3])))\nprint(r, g, b, a)",
                                     png.string(), std::to_string(x), std::to_string(y)})
      .out;
}

// The tray of the window's program, read by gdbus as a tray host with
// python3-dbusmock as the StatusNotifierWatcher. A corvane-peer viewer
// streaming over the test relay shows in the status entry by its name and
// as the viewed disc. Its pushes are held to 40 Mbit/s, so a 50 MB file
// takes about ten seconds: the Title counts it, then the file it pulls
// meanwhile (the host counts one send and one receive), with the amber disc
// sent once; when both are done the Title and the viewed disc come back.
// Pause from the menu stops the host accepting as get_status reads it, and
// Resume starts it again.
TEST_F(WindowHosting, TheTrayFollowsTheViewerAndItsFiles) {
  corvane_testkit::TestRelay relay;
  viewer_->restart({{"CORVANE_TEST_FORCE_TRANSPORT", "relay"}, {"CORVANE_TEST_RELAY_FILE_BUDGET_MBIT", "40"}});
  auto& viewer = *viewer_;
  ASSERT_TRUE(viewer.call("set_relay_url", {{"url", relay.ws_url()}}).contains("ok")) << viewer.log();
  std::string host_id;
  std::string host_key;
  corvane_testkit::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  auto options = seeded_host(me["device_id"], me["public_key"], host_id, host_key, relay.ws_url());
  options.env["XDG_RUNTIME_DIR"] = runtime.path().string();
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  const fs::path icons = runtime.path() / "corvane-desktop" / "tray";
  const std::string item_path = "/org/ayatana/NotificationItem/corvane_tray";
  auto watcher = corvane_testkit::TrayWatcher::start(ui.bus_address());
  ASSERT_TRUE(eventually([&] { return watcher->registered_items() == std::vector<std::string>{item_path}; }, 15s))
      << ui.log();
  auto item = corvane_testkit::TrayItemClient::of_process(ui.bus_address(), program_pid(ui), item_path);
  ASSERT_TRUE(item);
  const auto entry = [&](std::size_t i) {
    const auto menu = item->menu();
    return menu.size() == 10 ? menu[i].label : "a menu of " + std::to_string(menu.size());
  };

  ASSERT_TRUE(ui.invoke("set_allow_file_transfer", {{"enabled", true}}).contains("ok"));
  EXPECT_EQ(ui.invoke("start_host"), Json::parse(R"({"ok": "starting"})"));
  ASSERT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 20s)) << ui.log();
  ASSERT_TRUE(relay.wait_event("register", {{"device", host_id}, {"accepted", true}}, 30s)) << ui.log();
  relay.command("pair " + host_id + " " + me["device_id"].get<std::string>());
  ASSERT_EQ(viewer.call("pin", {{"host", host_id}, {"key", host_key}})["ok"], true);
  ASSERT_EQ(viewer.call("start_viewer_session", {{"hostDeviceId", host_id}, {"endpoint", nullptr}})["ok"],
            "connecting");
  ASSERT_TRUE(eventually([&] { return viewer.viewer_status()["transfer_available"] == true; }, 60s))
      << viewer.viewer_status().dump() << viewer.log();
  ASSERT_EQ(viewer.viewer_status()["transport"], "relay") << viewer.viewer_status().dump();

  // The viewer streaming: its name in the status entry, the red disc.
  Json session;
  ASSERT_TRUE(eventually(
      [&] {
        session = ui.invoke("get_status")["ok"]["session"];
        return session.value("state", "") == "streaming";
      },
      15s))
      << session.dump();
  const std::string name = session.value("client_name", "");
  ASSERT_FALSE(name.empty()) << session.dump();
  EXPECT_TRUE(eventually([&] { return entry(3) == "Hosting: 1 connected (" + name + ")"; }, 15s)) << entry(3);
  EXPECT_TRUE(eventually([&] { return item->property("IconName") == "'tray-viewed'"; }, 10s))
      << item->property("IconName");
  EXPECT_EQ(item->property("Title"), "'Corvane'");
  EXPECT_EQ(pixel(icons / "tray-viewed.png", 24, 24), "229 46 46 255\n");

  ASSERT_TRUE(viewer.call("toggle_viewer_control", {{"controlEnabled", true}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return viewer.viewer_status()["view_only"] == false; }, 20s))
      << viewer.viewer_status().dump();
  {
    std::ofstream big(viewer.home() / "push.bin", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) big << block;
  }
  corvane_testkit::write_file(ui.home() / "pull.bin", std::string(12u << 20, 'y'));
  fs::create_directories(ui.home() / "in");
  fs::create_directories(viewer.home() / "pulled");
  corvane_testkit::ChildOptions monitor_options;
  monitor_options.env["LC_ALL"] = "C.UTF-8";
  corvane_testkit::BackgroundChild monitor({"/usr/bin/gdbus", "monitor", "--address", ui.bus_address(), "--dest",
                                            item->owner(), "--object-path", item_path},
                                           monitor_options);
  ASSERT_TRUE(corvane_testkit::line_starting(monitor, "Monitoring signals", 10s));

  // The Title and the icon name as a tray host sees them change, and the
  // viewer's transfer events (each poll takes them).
  std::vector<std::string> titles{item->property("Title")};
  std::vector<std::string> icon_names{item->property("IconName")};
  std::string events;
  const auto follow = [&] {
    for (auto [list, what] : {std::pair{&titles, "Title"}, std::pair{&icon_names, "IconName"}}) {
      const auto now = item->property(what);
      if (list->back() != now) list->push_back(now);
    }
    const auto polled = viewer.call("fs_events");
    for (const auto& e : polled["ok"]["events"]) events += e.dump() + "\n";
  };
  const auto seen = [&] {
    std::string text = "titles:\n";
    for (const auto& t : titles) text += t + "\n";
    text += "icon names:\n";
    for (const auto& n : icon_names) text += n + "\n";
    return text + "events:\n" + events;
  };
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = events.find(what); at != std::string::npos; at = events.find(what, at + 1)) ++n;
    return n;
  };
  follow();
  events.clear();

  // The push: one file in the Title, the amber disc with its light centre.
  const auto pushed = viewer.call("fs_send", {{"localRootId", "home"}, {"localRelPath", "push.bin"},
                                   {"remoteRootId", "system"},
                                   {"remoteRelPath", fs::canonical(ui.home() / "in").relative_path().string()}});
  ASSERT_TRUE(pushed.contains("ok")) << pushed.dump();
  const std::string one_file = "'Corvane — transferring 1 file…'";
  EXPECT_TRUE(eventually(
      [&] {
        follow();
        return titles.back() == one_file;
      },
      30s))
      << seen();
  EXPECT_EQ(icon_names.back(), "'tray-activity'") << seen();
  EXPECT_EQ(pixel(icons / "tray-activity.png", 24, 24), "255 246 224 255\n") << "the light centre";
  EXPECT_EQ(pixel(icons / "tray-activity.png", 24, 29), "245 163 0 255\n") << "the amber disc";

  // A pull while the push runs: two files, the same icon.
  const auto pulled = viewer.call("fs_receive", {{"remoteRootId", "system"},
                                   {"remoteRelPath", fs::canonical(ui.home() / "pull.bin").relative_path().string()},
                                   {"localRootId", "home"}, {"localRelPath", "pulled"}});
  ASSERT_TRUE(pulled.contains("ok")) << pulled.dump();
  EXPECT_TRUE(eventually(
      [&] {
        follow();
        return titles.back() == "'Corvane — transferring 2 files…'";
      },
      20s))
      << seen();
  EXPECT_EQ(count("\"completed\""), 0u) << "the push ended before the pull began\n" << seen();

  // Both done: the Title and the viewed disc again.
  ASSERT_TRUE(eventually(
      [&] {
        follow();
        return count("\"completed\"") + count("\"failed\"") == 2;
      },
      90s))
      << seen() << "\nviewer log:\n"
      << viewer.log();
  EXPECT_EQ(count("\"completed\""), 2u) << seen();
  EXPECT_EQ(fs::file_size(ui.home() / "in" / "push.bin"), 50u << 20);
  EXPECT_TRUE(corvane_testkit::read_file(viewer.home() / "pulled" / "pull.bin") == std::string(12u << 20, 'y'))
      << "the pulled file differs";
  EXPECT_TRUE(eventually(
      [&] {
        follow();
        return titles.back() == "'Corvane'" && icon_names.back() == "'tray-viewed'";
      },
      10s))
      << seen();
  // A tray host's late view: no further change comes.
  for (int i = 0; i < 15; ++i) follow(), std::this_thread::sleep_for(100ms);
  ::kill(monitor.pid(), SIGTERM);
  const auto signals = monitor.wait(10s).out;
  std::size_t new_icons = 0;
  for (auto at = signals.find(".NewIcon ("); at != std::string::npos; at = signals.find(".NewIcon (", at + 1)) ++new_icons;
  EXPECT_EQ(icon_names, (std::vector<std::string>{"'tray-viewed'", "'tray-activity'", "'tray-viewed'"})) << seen();
  EXPECT_EQ(new_icons, 2u) << "one NewIcon a change of kind, none for the count\n" << signals << seen();

  // Pause from the menu: the host stops accepting, as the page's status
  // command reads it; Resume starts it again.
  item->click(item->menu()[5].id);
  EXPECT_TRUE(eventually([&] { return !ui.invoke("get_status")["ok"].value("accepting", true); }, 15s))
      << ui.invoke("get_status").dump();
  EXPECT_TRUE(eventually([&] { return entry(5) == "Resume incoming connections"; }, 10s)) << entry(5);
  item->click(item->menu()[5].id);
  EXPECT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 15s))
      << ui.invoke("get_status").dump();
  EXPECT_TRUE(eventually([&] { return entry(5) == "Pause incoming connections"; }, 10s)) << entry(5);
  (void)viewer.call("disconnect_viewer");
}

}  // namespace
}  // namespace window_hosting_xvfb_test
