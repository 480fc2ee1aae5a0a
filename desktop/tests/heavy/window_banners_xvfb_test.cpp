// The banner strip in the program's window on an X server without XTEST,
// tried as a new user would: the strip says why this machine cannot be
// hosted, with no button; switching hosting on raises the backend's error,
// Dismiss hides it at once, and the next failed start raises it again.
// A viewer that never falls back to the relay, toward a host whose direct
// address refuses: the refusal's banner offers the relay once, and pressing
// it streams over the test relay while the stored setting stays. A
// pairing request held by the hosting window raises its banner over
// Settings, and Review opens this machine's panel with the request's card.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/x_server.h"
#include "page_steps.h"

namespace window_banners_xvfb_test {
namespace {

using namespace std::chrono_literals;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;
namespace fs = std::filesystem;

// Returns JSON null while no banner carries the key, which is what the callers poll on. `text` is
// taken from the banner's first child alone, so the note and the button labels do not leak into
// it. `note` is null when the banner has none, and `buttons` lists the labels in page order, so
// callers can compare the whole array. The key lands inside a quoted attribute selector and must
// not contain a single quote.
Json banner(ShellUi& ui, const std::string& key) {
  return ui.script("const b = document.querySelector(`#banners [data-banner='${arguments[0]}']`);"
                   "if (!b) return null;"
                   "const note = b.querySelector('.banner-note');"
                   "return {text: b.firstChild.textContent, note: note ? note.textContent : null,"
                   " buttons: [...b.querySelectorAll('button')].map(x => x.textContent)};",
                   Json::array({key}));
}

// Presses the hosting switch and takes the alert a refused start shows.
void switch_hosting_on(ShellUi& ui) {
  ui.click("[data-hosting-switch]");
  // A refused start can surface as the banner or as a modal, so the wait ends on whichever appears
  // first. A failed ASSERT here leaves only this helper, not the test, so callers check the banner
  // again themselves.
  ASSERT_TRUE(eventually([&] { return !banner(ui, "host-error").is_null() || ui.find("#ui-modal:not([hidden])") == 1; }, 30s))
      << ui.invoke("get_status").dump();
  // A modal counts as a failure, but a non-fatal one: its message is recorded and it is answered,
  // so the rest of the test can go on with the page uncovered.
  if (ui.find("#ui-modal:not([hidden])") == 1) {
    ADD_FAILURE() << "the start answered: " << text_of(ui, "#ui-modal-msg");
    answer_dialog(ui, true);
  }
}

TEST(WindowBanners, WithoutXtestHostingFailsVisiblyAndItsErrorDismisses) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::ShellUiOptions options;
  // The X server itself is started without the extension, so the refusal comes from the real
  // backend and not from a stubbed answer. The options must be filled before the window is
  // constructed from them.
  options.x_args = {"-extension", "XTEST"};
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  go(ui, "devices");

  ASSERT_TRUE(eventually([&] { return !banner(ui, "permissions").is_null(); }, 10s)) << ui.invoke("check_permissions").dump();
  const Json perms = banner(ui, "permissions");
  // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
  // reason after the colon free.
  EXPECT_EQ(perms["text"].get<std::string>().rfind("Corvane cannot host this machine: ", 0), 0u) << perms.dump();
  EXPECT_EQ(perms["note"], "Run Corvane Desktop in an X11 session with XTEST.") << perms.dump();
  EXPECT_EQ(perms["buttons"], Json::array()) << perms.dump();

  ASSERT_EQ(ui.find("[data-hosting-switch]", 10s), 1) << text_of(ui, "#inspector");
  switch_hosting_on(ui);
  ASSERT_TRUE(eventually([&] { return !banner(ui, "host-error").is_null(); }, 10s));
  // Kept from before the dismissal: its message must equal the banner's text word for word, and
  // its `at_unix` is the mark that the second failure has to pass.
  const Json error = ui.invoke("get_status")["ok"]["last_error"];
  ASSERT_TRUE(error.is_object()) << ui.invoke("get_status").dump();
  EXPECT_EQ(banner(ui, "host-error")["text"], error["message"]);
  EXPECT_EQ(banner(ui, "host-error")["buttons"], Json::parse(R"(["Dismiss"])"));
  shot(ui, "banners", "no-xtest");

  ui.click("#banners [data-banner=host-error] button");
  // Looked up without a timeout, unlike the waits above, since the banner has to be gone right
  // after the click. The permissions banner must survive, which shows that Dismiss removes one
  // banner and not the strip.
  EXPECT_EQ(ui.find("#banners [data-banner=host-error]"), 0);
  EXPECT_FALSE(banner(ui, "permissions").is_null());

  // A later failure (a later second) raises the banner again.
  const auto first_at = error["at_unix"].get<std::int64_t>();
  // `at_unix` counts whole seconds, so two failures within one second would carry the same stamp.
  // If the first failed at 1000, the loop ends once the clock reads 1001, and the second stamp is
  // then at least 1001, which satisfies the strict comparison at the end.
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > first_at; }, 5s));
  // The switch can still be disabled from the first attempt, and a click would then do nothing.
  ASSERT_EQ(ui.find("[data-hosting-switch]:not([disabled])", 10s), 1);
  switch_hosting_on(ui);
  EXPECT_TRUE(eventually([&] { return !banner(ui, "host-error").is_null(); }, 10s)) << ui.invoke("get_status").dump() << ui.log();
  EXPECT_GT(ui.invoke("get_status")["ok"]["last_error"].value("at_unix", std::int64_t{0}), first_at);
}


TEST(WindowBanners, ARefusedPathOffersTheRelayOnceAndStreamsOverIt) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto host_screen = corvane_testkit::XServer::xvfb(1280, 720);
  ASSERT_EQ(host_screen->run({"/usr/bin/xsetroot", "-solid", "darkolivegreen"}).exit_code, 0);
  // Declared ahead of the window and the served host, so it is destroyed after both and they have
  // a relay for their whole life.
  corvane_testkit::TestRelay relay;

  corvane_testkit::TempDir host_root;
  corvane_testkit::ChildOptions host_tool;
  host_tool.env = {{"XDG_CONFIG_HOME", host_root.path().string()}, {"HOME", host_root.path().string()}};
  host_tool.timeout = 30s;
  const std::string test_host = corvane_testkit::test_program("corvane-test-host").string();
  // `init` prints two words, the host's device id and its key. Both are needed below to pin the
  // host on the viewer's side.
  const auto host = words(corvane_testkit::run_child({test_host, "init"}, host_tool).out);
  ASSERT_EQ(host.size(), 2u);

  // The window's viewer: the host pinned at a LAN address nothing listens
  // on, the test relay as its relay, and the relay fallback stored as never.
  const std::string refused_lan = "ws://127.0.0.1:" + std::to_string(corvane_testkit::free_tcp_port()) + "/ws";
  // Filled by reference inside `prepare`, so it has to be declared before the window and outlive
  // its construction.
  std::string viewer_id;
  corvane_testkit::ShellUiOptions options;
  options.env["CORVANE_TEST_DISABLE_MDNS_BROWSE"] = "1";  // the host is found only at its pinned address
  options.prepare = [&](const ShellUi& ui) {
    // The peer works on the window's own home and application folder, so what it stores here is
    // the state the window's program starts with.
    corvane_testkit::DesktopPeer seed({ui.home().parent_path(), {{"DISPLAY", ui.display()}}}, ui.app_dir());
    const auto me = seed.call("init")["ok"];
    ASSERT_TRUE(me.is_object()) << seed.log();
    viewer_id = me["device_id"];
    ASSERT_EQ(seed.call("pin", {{"host", host[0]}, {"key", host[1]}, {"lan_url", refused_lan}})["ok"], true)
        << seed.log();
    ASSERT_TRUE(seed.call("set_relay_url", {{"url", relay.ws_url()}}).contains("ok")) << seed.log();
    ASSERT_EQ(seed.call("relay_fallback_never", {{"never", true}})["ok"], true) << seed.log();
    // The peer is finished before its folder is copied, so the copy is not taken while it is still
    // at work.
    seed.finish();
    fs::copy(ui.app_dir(), ui.config_home() / "corvane-agent", fs::copy_options::recursive);
    // Pairing has two sides: the viewer pinned the host above, and here the host stores the
    // viewer's id and public key.
    ASSERT_EQ(corvane_testkit::run_child({test_host, "pair", viewer_id, me["public_key"]}, host_tool).exit_code, 0);
  };
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  // An ASSERT that fails inside `prepare` returns from the lambda only, so the test checks here
  // that the seeding got as far as the id.
  ASSERT_FALSE(viewer_id.empty());
  ASSERT_EQ(ui.find("#rail", 20s), 1);

  // Copied from the options used for `init` and `pair`, so the served host runs from the same
  // folder, with that identity and that pairing.
  auto host_options = host_tool;
  host_options.env["DISPLAY"] = host_screen->display();
  host_options.env["CORVANE_HOST_DISABLE_AUDIO"] = "1";
  corvane_testkit::BackgroundChild served(
      {test_host, "serve", "--runtime", "--real-platform", "--relay", relay.ws_url()}, host_options);
  // The host must be registered before the viewer connects; otherwise a failure over the relay
  // could mean only that the host was not there yet.
  ASSERT_TRUE(relay.wait_event("register", {{"device", host[0]}, {"accepted", true}}, 30s));
  relay.command("pair " + host[0] + " " + viewer_id);

  const std::string row = "#list [data-key='host:" + host[0] + "']";
  go(ui, "devices");
  ASSERT_EQ(ui.find(row, 10s), 1) << text_of(ui, "#list");
  ui.click(row);
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector .host-actions", "Connect"); }, 5s));
  std::string reason;
  // The reason is absent until the direct attempt has failed. A missing status or a non-string
  // reason reads as empty, which keeps the wait going.
  ASSERT_TRUE(eventually([&] {
    const auto s = ui.invoke("get_viewer_status")["ok"];
    reason = s.is_object() && s["refusal_reason"].is_string() ? s["refusal_reason"].get<std::string>() : "";
    return !reason.empty();
  }, 30s)) << ui.invoke("get_viewer_status").dump();
  // The banner's key ends in the refusal reason, so it is built from the status and not written
  // out here.
  const std::string key = "viewer-error-path-" + reason;
  ASSERT_TRUE(eventually([&] { return !banner(ui, key).is_null(); }, 10s)) << text_of(ui, "#banners");
  EXPECT_EQ(banner(ui, key)["buttons"], Json::parse(R"(["Dismiss", "Use the relay this time"])")) << banner(ui, key).dump();
  // No relay session may exist before the button is pressed; this is the proof that the stored
  // setting held during the refusal.
  EXPECT_TRUE(relay.events("session").empty());
  shot(ui, "banners", "path-refusal");

  ASSERT_TRUE(press(ui, "#banners [data-banner='" + key + "']", "Use the relay this time"));
  const auto session = relay.wait_event("session", {{"host", host[0]}, {"viewer", viewer_id}}, 30s);
  EXPECT_TRUE(session) << ui.invoke("get_viewer_status").dump() << ui.log();
  // The host's actions change to exactly these two once the session is up, so the page's own
  // buttons serve as the sign of streaming.
  EXPECT_TRUE(eventually([&] {
    return ui.script("return [...document.querySelectorAll('#inspector .host-actions button')].map(b => b.textContent);") ==
           Json::parse(R"(["Take control", "Disconnect"])");
  }, 60s)) << text_of(ui, "#inspector") << ui.invoke("get_viewer_status").dump();
  const auto status = ui.invoke("get_viewer_status")["ok"];
  // The two fields together show a one-time exception: the session runs over the relay while the
  // policy still reads `never_relay`.
  EXPECT_EQ(status["transport"], "relay") << status.dump();
  EXPECT_EQ(status["path_policy"], "never_relay") << status.dump();
  EXPECT_EQ(ui.find("#banners [data-banner='" + key + "']"), 0);
  shot(ui, "banners", "path-refusal-streaming");

  ASSERT_TRUE(press(ui, "#inspector .host-actions", "Disconnect"));
  EXPECT_TRUE(eventually([&] {
    const auto s = ui.invoke("get_viewer_status")["ok"];
    // `connection_state` is an object with the name under `state`; the empty default makes a
    // missing name count as not idle.
    return s.is_object() && s["connection_state"].value("state", "") == "idle";
  }, 20s)) << ui.invoke("get_viewer_status").dump();
}

TEST(WindowBanners, AHeldPairingRequestIsReviewedFromItsBanner) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::TestRelay relay;
  ShellUi ui(with_relay(relay.ws_url()));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  EXPECT_TRUE(ui.invoke("start_host").contains("ok"));
  ASSERT_TRUE(relay.wait_event("register", {}, 30s)) << ui.log();
  ASSERT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 20s));
  EXPECT_TRUE(ui.invoke("request_pairing").contains("ok"));
  std::string code;
  // The code arrives some time after the request is accepted, and `pairing` may not be an object
  // until then, so both shapes are checked before reading.
  ASSERT_TRUE(eventually([&] {
    const auto p = ui.invoke("get_status")["ok"]["pairing"];
    code = p.is_object() && p["code"].is_string() ? p["code"].get<std::string>() : "";
    return !code.empty();
  }, 15s)) << ui.invoke("get_status").dump();

  // The window leaves the devices section first, so the banner has to appear over another page and
  // Review has to navigate back.
  go(ui, "settings");
  corvane_testkit::TempDir peer_root;
  corvane_testkit::DesktopPeer peer({peer_root.path(), {{"DISPLAY", ui.display()}, {"CORVANE_TEST_DISABLE_MDNS_BROWSE", "1"}}});
  ASSERT_TRUE(peer.call("init")["ok"].is_object()) << peer.log();
  ASSERT_TRUE(peer.call("set_relay_url", {{"url", relay.ws_url()}}).contains("ok")) << peer.log();
  // `send` is used instead of `call` because the answer depends on the decision made further down;
  // waiting for it here would hold up the test before anyone could decide.
  const int asked = peer.send("pair_with_host_by_code", {{"code", code}});
  ASSERT_TRUE(eventually([&] { return !banner(ui, "pending-pairing").is_null(); }, 30s))
      << ui.invoke("get_status").dump() << "\n" << peer.log();
  const Json pending = banner(ui, "pending-pairing");
  // Only the part after the device's name is matched, so the test does not depend on what the peer
  // is called.
  EXPECT_NE(pending["text"].get<std::string>().find(
                " is asking to pair with this machine. The request expires if it isn't answered."),
            std::string::npos)
      << pending.dump();
  EXPECT_EQ(pending["buttons"], Json::parse(R"(["Review"])"));
  shot(ui, "banners", "pending-pairing");

  ASSERT_TRUE(press(ui, "#banners [data-banner=pending-pairing]", "Review"));
  EXPECT_TRUE(eventually([&] { return ui.find("#inspector .sas-card") == 1; }, 10s)) << text_of(ui, "#inspector");
  shot(ui, "banners", "pending-pairing-review");
  // Declined from the card: the request and its banner go.
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector .sas-card", "Don't allow"); }, 5s)) << text_of(ui, "#inspector");
  // The page and the backend are checked separately: a banner could vanish while the request was
  // still held.
  EXPECT_TRUE(eventually([&] { return banner(ui, "pending-pairing").is_null(); }, 15s));
  EXPECT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"]["pending_pairing"].is_null(); }, 15s))
      << ui.invoke("get_status").dump();
  (void)asked;
}

}  // namespace
}  // namespace window_banners_xvfb_test
