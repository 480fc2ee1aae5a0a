// The update road in real processes: a copy of corvane-peer installed as the
// current version of a test install root (its X display an Xvfb of the
// test's), reading the HTTPS test server's signed feed. Told through the
// command registry to install, and, hosting and registered with the test
// relay over wss, pushed an update by the relay while idle or while a
// viewer's session runs: the new version is installed, the old process
// ends with 0 and the packaged new program starts only after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/startup.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/update_feed.h"
#include "corvane_testkit/x_server.h"
#include "hosting_viewer.h"

namespace update_chain_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace uc = corvane_desktop::update_commands;
namespace au = corvane_desktop::auto_update;
using Json = corvane_core::json::Json;
using corvane_testkit::eventually;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_setting(const fs::path& dir, const std::string& key, const std::string& value) {
  std::ofstream(dir / key) << value;
}

fs::path made_dir(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

// The dotted version after `version`: its last number plus one.
std::string next_version(std::string version) {
  const auto dot = version.rfind('.');
  return version.substr(0, dot + 1) + std::to_string(std::stoull(version.substr(dot + 1)) + 1);
}

// The peer installed as the running build's version of a test root, its
// application data (<peer>/corvane-agent) naming the feed and its key.
struct InstalledPeer {
  corvane_testkit::TempDir temp;
  std::unique_ptr<corvane_testkit::XServer> x = corvane_testkit::XServer::xvfb(640, 480);
  const std::string running{corvane_desktop::startup::version()};
  const std::string next = next_version(running);
  corvane_testkit::TestInstallRoot installed{temp.path() / "root", running};
  const fs::path old_program = installed.root.versions() / (running + "-aaaaaaaaaaaa") / "bin" / "corvane-desktop";
  corvane_testkit::UpdateFeed feed{temp.path()};
  const fs::path peer_root = temp.path() / "peer";
  const fs::path data = peer_root / "corvane-agent";
  const fs::path started = temp.path() / "started.log";
  // The certificates the peer trusts: the feed's, and those added.
  fs::path trusted = temp.path() / "trusted.pem";
  std::unique_ptr<corvane_testkit::DesktopPeer> peer;

  InstalledPeer() {
    fs::copy_file(corvane_testkit::test_program("corvane-peer"), old_program, fs::copy_options::overwrite_existing);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    write_setting(data, "update-server", feed.server().host());
    write_setting(data, "update-public-key", feed.signer().public_key_setting());
    std::ofstream(trusted) << read_all(feed.server().ca_file());
  }

  void trust(const fs::path& ca_file) { std::ofstream(trusted, std::ios::app) << read_all(ca_file); }

  void start(std::map<std::string, std::string> env = {}) {
    env["DISPLAY"] = x->display();
    env["SSL_CERT_FILE"] = trusted.string();
    env["CORVANE_STARTED_LOG"] = started.string();
    env["XDG_CACHE_HOME"] = (peer_root / "cache").string();
    peer = std::make_unique<corvane_testkit::DesktopPeer>(
        corvane_testkit::DesktopPeerOptions{peer_root, std::move(env), installed.root.current_program()});
  }

  Json invoke(const std::string& command, Json args = Json::object()) {
    return peer->call(command, std::move(args));
  }

  bool marker(const char* name) const { return fs::exists(data / name); }

  // The old process has ended by itself with 0, the helper started the new
  // version (no arguments) only then, and current names it.
  void expect_replaced_by_the_new_version() {
    ASSERT_TRUE(peer->wait_ended(120s)) << peer->log();
    // While the ended process is not reaped its id is taken: the relaunch
    // helper, polling it every 0.1 s, must still be waiting.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(started)) << "the new version started before the old process was gone";
    const std::string log = peer->log();
    const auto ended = peer->reap();
    EXPECT_EQ(ended.exit_code, 0) << log;
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 30s)) << log;
    EXPECT_EQ(read_all(started), "started " + next + " \n");
    EXPECT_EQ(installed.current_version(), next);
    EXPECT_TRUE(fs::exists(old_program));
    EXPECT_FALSE(installed.staging_left());
    EXPECT_NE(log.find("relaunch helper armed"), std::string::npos) << log;
  }
};

TEST(UpdateChain, TheInstalledProgramUpdatesItselfAndTheNewVersionStartsAfterIt) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  InstalledPeer p;
  p.feed.offer(p.next, "/updates/latest.json", false);  // its package answers 404
  p.start();

  // The program reports the build it is, from the install root.
  const auto before = p.invoke("get_update_status");
  ASSERT_TRUE(before.contains("ok")) << before.dump() << p.peer->log();
  EXPECT_EQ(before["ok"]["current"], p.running);
  EXPECT_EQ(before["ok"]["package_managed"], false);

  // A package answering 404: the old version stays current and keeps
  // running, with no marker left and the offer still shown.
  const auto missing = p.invoke("install_update");
  EXPECT_EQ(missing.value("error", ""), "Download request failed with status: 404 Not Found") << missing.dump();
  EXPECT_FALSE(p.feed.server().requests_for("/pkg/" + p.next).empty());
  EXPECT_EQ(fs::read_symlink(p.installed.root.current()), fs::path("versions/" + p.running + "-aaaaaaaaaaaa"));
  EXPECT_FALSE(p.installed.staging_left());
  EXPECT_FALSE(p.marker(uc::RESUME_MARKER));
  const auto status = p.invoke("get_update_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["state"], "available");
  EXPECT_EQ(status["ok"]["latest"], p.next);
  EXPECT_NE(p.peer->log().find("forward update install failed"), std::string::npos);

  // Hosting started, then paused.
  corvane_testkit::TestRelay relay;
  write_setting(p.data, "relay-url", relay.ws_url());
  EXPECT_EQ(p.invoke("start_host").value("ok", ""), "starting");
  const auto accepting = [&] { return p.invoke("get_status")["ok"].value("accepting", false); };
  ASSERT_TRUE(eventually(accepting, 30s)) << p.peer->log();
  ASSERT_TRUE(p.invoke("stop_host").contains("ok"));
  ASSERT_TRUE(eventually([&] { return !accepting(); }, 30s));

  // A signed package: the program installs it and ends with 0; the new
  // version starts once the old process is gone, the markers waiting for
  // its start (paused hosting carried over; no window, so not hidden).
  p.feed.offer(p.next);
  p.peer->send("install_update");
  p.expect_replaced_by_the_new_version();
  EXPECT_TRUE(p.marker(uc::RESUME_MARKER));
  EXPECT_TRUE(p.marker(uc::PAUSE_MARKER));
  EXPECT_FALSE(p.marker(uc::HIDDEN_MARKER));
  EXPECT_NE(p.peer->log().find("forward update: downloading + installing"), std::string::npos);
}

// The relay, the peer hosting and registered with it over wss, opted in to
// unattended installs, with the supervisor and the push handler running;
// the feed answers 204 until the test offers the next version.
struct RelayedHost {
  InstalledPeer p;
  corvane_testkit::TestCa ca{made_dir(p.temp.path() / "relay-ca")};
  corvane_testkit::TestRelay relay{corvane_testkit::TestRelayOptions{.cert_file = ca.cert_file(), .key_file = ca.key_file()}};
  std::string host_id;

  // Seeds the host's identity (corvane-test-host, as a host's state is
  // seeded) and, when given, a paired viewer.
  RelayedHost(const corvane_testkit::ViewerPeer* viewer = nullptr) {
    p.trust(ca.ca_file());
    const auto host_tool = [&](std::vector<std::string> args) {
      args.insert(args.begin(), corvane_testkit::test_program("corvane-test-host").string());
      corvane_testkit::ChildOptions o;
      o.env["XDG_CONFIG_HOME"] = p.peer_root.string();
      return corvane_testkit::run_child(args, o);
    };
    const auto init = host_tool({"init"});
    EXPECT_EQ(init.exit_code, 0) << init.err;
    std::istringstream words(init.out);
    words >> host_id;
    if (viewer != nullptr) {
      EXPECT_EQ(host_tool({"pair", viewer->device_id(), viewer->public_key_base64()}).exit_code, 0);
    }
    write_setting(p.data, "relay-url", relay.wss_url());
    write_setting(p.data, std::string(au::OPT_IN_KEY), "1");
    p.feed.offer_nothing();
    p.start({{"CORVANE_TEST_AUTO_UPDATE", "1"}});
  }

  // Starts hosting as the page does; true once the relay accepted the
  // registration and the supervisor's first check found no update.
  bool host() {
    const auto started = p.invoke("start_host");
    EXPECT_EQ(started.value("ok", ""), "starting") << started.dump();
    if (!relay.wait_event("register", {{"device", host_id}, {"accepted", true}}, 60s)) return false;
    return eventually([&] { return !p.feed.server().requests_for("/updates/latest.json").empty(); }, 30s);
  }

  void push(const std::string& version, std::uint32_t countdown_s) {
    namespace mt = corvane_proto::msg_type;
    using corvane_proto::Value;
    const auto frame = hosting_viewer::plain(mt::MSG_UPDATE_AVAILABLE, {Value::str(version), Value::str(""), Value::str(""),
                                                                        Value::uint(countdown_s), Value::str("")});
    relay.command("inject " + host_id + " " + corvane_testkit::to_hex(frame));
  }

  // The relay's inventory of this host shows `state` with `version`.
  bool inventory_shows(const std::string& state, const std::string& version, std::chrono::milliseconds within) {
    return relay
        .wait_event("host_inventory", {{"update_state", state}, {"update_seen_version", version}}, within)
        .has_value();
  }

  // The countdown's remaining seconds while one runs, read through the
  // command registry until it is gone.
  std::vector<int> countdown_seen() {
    std::vector<int> seen;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const auto view = p.invoke("get_auto_update_countdown");
      if (!view.contains("ok")) break;
      if (view["ok"].is_null()) {
        if (!seen.empty()) break;
      } else if (seen.empty() || seen.back() != view["ok"]["remaining_s"].get<int>()) {
        seen.push_back(view["ok"]["remaining_s"].get<int>());
      }
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }
};

// From 10 to 0, each value below the one before (a poll held up by a
// loaded machine may miss one).
void expect_counted_down_from_ten(const std::vector<int>& seen) {
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 10) << testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), 0) << testing::PrintToString(seen);
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), [](int a, int b) { return b >= a; }), seen.end())
      << testing::PrintToString(seen);
  EXPECT_GE(seen.size(), 6u) << testing::PrintToString(seen);
}

TEST(UpdateChain, ARelayPushToAnIdleOptedInHostEndsInTheNewVersionRunning) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  RelayedHost h;
  ASSERT_TRUE(h.host()) << h.p.peer->log();

  // Countdown 0 from the relay is raised to the shortest, ten seconds.
  h.p.feed.offer(h.p.next);
  h.push(h.p.next, 0);
  expect_counted_down_from_ten(h.countdown_seen());
  EXPECT_TRUE(h.inventory_shows("countdown", h.p.next, 5s));
  EXPECT_TRUE(h.inventory_shows("downloading", h.p.next, 60s));
  h.p.expect_replaced_by_the_new_version();
  // "installing" is published too; the test package installs within
  // milliseconds and the process then ends, so the relay may not read it.
  EXPECT_NE(h.p.peer->log().find("update_state=installing seen_version=" + h.p.next), std::string::npos);
  // Hosting was on and accepting: the new version resumes it, unpaused.
  EXPECT_TRUE(h.p.marker(uc::RESUME_MARKER));
  EXPECT_FALSE(h.p.marker(uc::PAUSE_MARKER));
}

TEST(UpdateChain, AViewerSessionHoldsTheInstallUntilItEnds) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  hosting_viewer::LanViewer viewer("viewer-update-chain");
  RelayedHost h(&viewer.peer);
  ASSERT_TRUE(h.host()) << h.p.peer->log();
  h.relay.command("pair " + h.host_id + " " + viewer.peer.device_id());

  // The viewer's session through the relay, streaming on the host.
  ASSERT_EQ(viewer.ws.connect(h.relay.ws_url()), "");
  ASSERT_TRUE(viewer.establish(h.host_id)) << h.p.peer->log();
  const auto streaming = [&] {
    const auto status = h.p.peer->call("get_status");
    return status.contains("ok") && status["ok"]["session"].value("state", "") == "streaming";
  };
  ASSERT_TRUE(eventually(streaming, 30s)) << h.p.peer->call("get_status").dump() << h.p.peer->log();

  // The countdown runs out during the session: held, nothing fetched.
  h.p.feed.offer(h.p.next);
  h.push(h.p.next, 0);
  expect_counted_down_from_ten(h.countdown_seen());
  EXPECT_TRUE(h.inventory_shows("deferred:session", h.p.next, 10s));
  EXPECT_TRUE(h.p.feed.server().requests_for("/pkg/" + h.p.next).empty());
  EXPECT_EQ(h.p.installed.current_version(), h.p.running);
  EXPECT_FALSE(h.p.peer->wait_ended(0ms));

  // The viewer leaves: the next round installs.
  ASSERT_TRUE(viewer.ws.send(corvane_testkit::ViewerPeer::session_end(viewer.session_id)));
  viewer.ws.close();
  ASSERT_TRUE(eventually([&] { return !streaming(); }, 30s)) << h.p.peer->log();
  EXPECT_TRUE(h.inventory_shows("downloading", h.p.next, 60s));
  h.p.expect_replaced_by_the_new_version();
  EXPECT_TRUE(h.p.marker(uc::RESUME_MARKER));
}

}  // namespace
}  // namespace update_chain_e2e_test
