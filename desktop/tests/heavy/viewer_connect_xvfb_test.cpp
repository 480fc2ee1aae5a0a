// The connect road end to end: a desktop peer (corvane-peer) on Xvfb
// connects to the host runtime (corvane-test-host serve --runtime) over the
// LAN, opens one viewer window, handshakes with the host and ends with the
// window's close; the slot's answers (already-started, cancelled during the
// probe, the never-relay refusal, the relay allowance) and a session on the
// stand-by window when the main thread takes no work; a relayed session
// that drops and is reconnected by the supervisor; a host stopped
// mid-session, over the relay and the LAN, is counted lost and reconnected;
// a host whose key is not the pinned one fails the connect for good. Then the scripted
// transfer rig in a peer armed by its two variables, reaching the host with
// no endpoint through the test relay: a script with a missing file, and a
// host that never offers files. And the viewer self-test against the host
// capturing the X server: every check passes over the LAN and the test
// leaves no file session behind.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "corvane_core/json.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/ws_test_server.h"
#include "corvane_testkit/x_server.h"

namespace viewer_connect_xvfb_test {
namespace {

using namespace std::chrono_literals;
using Json = corvane_core::json::Json;
using corvane_testkit::BackgroundChild;
using corvane_testkit::line_starting;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The host: the host runtime on a state directory of its own.
struct Host {
  corvane_testkit::TempDir config;
  corvane_testkit::TempDir home;  // its "home" root
  std::string display;             // with --real-platform: the X display it captures
  std::string device_id, public_key;

  corvane_testkit::ChildOptions options() const {
    corvane_testkit::ChildOptions o;
    o.env["XDG_CONFIG_HOME"] = config.path().string();
    o.env["HOME"] = home.path().string();
    if (!display.empty()) {
      o.env["DISPLAY"] = display;
      o.env["CORVANE_HOST_DISABLE_AUDIO"] = "1";
    }
    o.env["CORVANE_LOG"] = "info";
    return o;
  }
  corvane_testkit::ChildResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), corvane_testkit::test_program("corvane-test-host").string());
    return corvane_testkit::run_child(args, options());
  }
  Host() {
    const auto w = words(run({"init"}).out);
    EXPECT_EQ(w.size(), 2u);
    if (w.size() == 2) {
      device_id = w[0];
      public_key = w[1];
    }
  }
  std::unique_ptr<BackgroundChild> serve(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{corvane_testkit::test_program("corvane-test-host").string(), "serve", "--runtime"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<BackgroundChild>(args, options());
  }
};

// The viewer: the desktop peer on folders of its own and the test's X
// display, with the LAN browse off.
struct PeerFolders {
  corvane_testkit::TempDir root;
};
class Peer : private PeerFolders, public corvane_testkit::DesktopPeer {
 public:
  explicit Peer(const std::string& display)
      : DesktopPeer({root.path(), {{"DISPLAY", display}, {"CORVANE_TEST_DISABLE_MDNS_BROWSE", "1"}}}) {}
  Json status() { return viewer_status(); }
};

// The X id of the window named "Corvane Viewer" once it is on screen, or
// none.
std::optional<std::string> viewer_window(const corvane_testkit::XServer& x) {
  const auto r = x.run({"/usr/bin/xwininfo", "-name", "Corvane Viewer"});
  if (r.exit_code != 0 || r.out.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
  const auto at = r.out.find("Window id: ");
  if (at == std::string::npos) return std::nullopt;
  return words(r.out.substr(at + 11)).at(0);
}

// Whether any window is named "Corvane Viewer".
bool any_viewer_window(const corvane_testkit::XServer& x) {
  return x.run({"/usr/bin/xwininfo", "-name", "Corvane Viewer"}).exit_code == 0;
}

// Sends WM_DELETE_WINDOW to the window as a window manager would. The
// round trip before the close: a server that sees the connection hang up
// before it has read the request drops it.
constexpr const char* CLOSE_WINDOW = R"PY(
import sys
from Xlib import display, X
from Xlib.protocol import event
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1], 0))
proto = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
w.send_event(event.ClientMessage(window=w, client_type=proto, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
d.sync()
d.close()
)PY";

class ViewerConnectXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    x_ = corvane_testkit::XServer::xvfb(1280, 800);
    peer_ = std::make_unique<Peer>(x_->display());
    const auto id = peer_->call("init");
    viewer_id_ = id["ok"]["device_id"];
    viewer_key_ = id["ok"]["public_key"];
    ASSERT_EQ(host_.run({"pair", viewer_id_, viewer_key_}).exit_code, 0);
    ASSERT_TRUE(peer_->call("pin", {{"host", host_.device_id}, {"key", host_.public_key}})["ok"] == true);
  }

  void TearDown() override {
    if (HasFailure() && peer_) {
      const std::string log = peer_->finish();
      std::cerr << "peer log (tail):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
  }

  // Serves and answers the host's LAN URL.
  std::string serve() {
    served_ = host_.serve();
    const auto port = line_starting(*served_, "lan-port ");
    EXPECT_TRUE(port);
    return port ? "ws://127.0.0.1:" + words(*port).at(1) + "/ws" : "";
  }

  Json connect(const std::optional<std::string>& endpoint) {
    return peer_->call("start_viewer_session", {{"hostDeviceId", host_.device_id},
                        {"endpoint", endpoint ? Json(*endpoint) : Json(nullptr)}});
  }

  bool status_is(const std::string& state) {
    return corvane_testkit::eventually([&] { return peer_->status()["connection_state"]["state"] == state; }, 20s);
  }

  std::unique_ptr<corvane_testkit::XServer> x_;
  Host host_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<BackgroundChild> served_;
  std::string viewer_id_, viewer_key_;
};

TEST_F(ViewerConnectXvfb, AWindowAHandshakeAndTheClose) {
  const std::string url = serve();
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(connect(url)["ok"], "connecting");
  const auto established = line_starting(*served_, "established ", 30s);
  ASSERT_TRUE(established);
  const auto host_words = words(*established);
  ASSERT_EQ(host_words.size(), 3u);
  EXPECT_EQ(host_words[2], viewer_id_);

  auto status = peer_->status();
  EXPECT_EQ(status["connection_state"]["state"], "connecting");
  EXPECT_EQ(status["transport"], "lan");
  EXPECT_EQ(status["host_name"], host_.device_id);
  EXPECT_EQ(status["path_policy"], "no_tailscale");  // tailscale-direct is off
  // One window, by its title.
  std::optional<std::string> xid;
  ASSERT_TRUE(corvane_testkit::eventually([&] { return (xid = viewer_window(*x_)).has_value(); }, 10s));
  // The slot is taken.
  EXPECT_EQ(connect(url)["ok"], "already-started");

  // The window's close ends the session like the disconnect command.
  corvane_testkit::ChildOptions o;
  o.env["DISPLAY"] = x_->display();
  const auto closed = corvane_testkit::run_child({corvane_testkit::python(), "-c", CLOSE_WINDOW, *xid}, o);
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_TRUE(status_is("idle")) << x_->run({"/usr/bin/xwininfo", "-root", "-tree"}).out << *xid;
  EXPECT_TRUE(line_starting(*served_, "ended ", 30s));
  const auto history = peer_->call("get_session_history")["ok"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["role"], "viewer");
  EXPECT_EQ(history[0]["client_device_id"], host_.device_id);
  EXPECT_EQ(history[0]["end_reason"], "disconnected by user");
  EXPECT_EQ(history[0]["transport"], "lan");
  EXPECT_TRUE(corvane_testkit::eventually([&] { return !any_viewer_window(*x_); }, 10s));

  const std::string log = peer_->finish();
  // Both sides name the same session.
  EXPECT_NE(log.find("viewer session established session_id=" + host_words[1]), std::string::npos) << log;
  EXPECT_NE(log.find("[CV-VIEW] spawn stage stage=window_on_screen"), std::string::npos);
}

TEST_F(ViewerConnectXvfb, ADisconnectDuringTheProbeCancels) {
  corvane_testkit::WsTestServer silent(corvane_testkit::WsTestServer::Mode::Silent);
  const int id = peer_->send("start_viewer_session", {{"hostDeviceId", host_.device_id},
                              {"endpoint", silent.url()}});
  ASSERT_TRUE(silent.wait_for(corvane_testkit::WsTestServer::Event::Kind::Accepted, 10s));
  peer_->call("disconnect_viewer");
  EXPECT_EQ(peer_->answer(id)["ok"], "cancelled");
  // The whole answer and the peer's log when it is not a status (an
  // earlier run got none here once, and nothing said why).
  const auto answered = peer_->call("get_viewer_status");
  ASSERT_TRUE(answered.contains("ok")) << answered.dump() << "\n" << peer_->log();
  const auto& status = answered["ok"];
  EXPECT_EQ(status["connection_state"]["state"], "idle");
  EXPECT_EQ(status["host_name"], nullptr);
  EXPECT_EQ(status["last_error"], nullptr);
}

TEST_F(ViewerConnectXvfb, NeverRelayAndTheRelayAllowance) {
  ASSERT_TRUE(peer_->call("relay_fallback_never", {{"never", true}})["ok"] == true);
  // The relay accepts the WebSocket and never answers: the relayed session
  // stays connecting (a refused one would be back in the supervisor's
  // backoff at once, with no transport).
  corvane_testkit::TestRelay relay;
  relay.command("mute-new on");
  ASSERT_TRUE(peer_->call("set_relay_url", {{"url", relay.ws_url()}}).contains("ok"));
  // Tailscale-direct is off, and this computer has no Tailscale daemon.
  const auto refused = connect(std::nullopt);
  EXPECT_EQ(refused["error"], "Tailscale isn't connected on this computer.");
  auto status = peer_->status();
  EXPECT_EQ(status["connection_state"]["state"], "failed");
  EXPECT_EQ(status["last_error"]["kind"], "connect");
  EXPECT_EQ(status["refusal_reason"], "local_tailscale_down");
  EXPECT_EQ(status["path_policy"], "never_relay");

  // Relay once: the plan ends with the relay for this connect only.
  const auto once = peer_->call("start_viewer_session_relay_once", {{"hostDeviceId", host_.device_id}});
  EXPECT_EQ(once["ok"], "connecting") << once.dump();
  EXPECT_EQ(peer_->call("relay_once")["ok"], nullptr);
  status = peer_->status();
  EXPECT_EQ(status["transport"], "relay");
  EXPECT_EQ(status["path_policy"], "never_relay");
  EXPECT_EQ(status["refusal_reason"], nullptr);
  EXPECT_EQ(status["last_error"], nullptr);
  // Taken: the allowance is still used up.
  EXPECT_EQ(peer_->call("start_viewer_session_relay_once", {{"hostDeviceId", host_.device_id}})["ok"],
            "already-started");
  EXPECT_EQ(peer_->call("relay_once")["ok"], nullptr);
  peer_->call("disconnect_viewer");
  EXPECT_TRUE(status_is("idle"));
}

TEST_F(ViewerConnectXvfb, AMainThreadThatTakesNoWorkLeavesTheStandByWindow) {
  const std::string url = serve();
  ASSERT_FALSE(url.empty());
  peer_->call("refuse_main_thread");
  EXPECT_EQ(connect(url)["ok"], "connecting");
  EXPECT_TRUE(line_starting(*served_, "established ", 30s));
  EXPECT_FALSE(any_viewer_window(*x_));
  peer_->call("disconnect_viewer");
  EXPECT_TRUE(status_is("idle"));
  const std::string log = peer_->finish();
  EXPECT_NE(log.find("failed to dispatch viewer window setup to main thread"), std::string::npos) << log;
}

TEST_F(ViewerConnectXvfb, ADisconnectWhileTheWindowIsBuiltTearsDownTheNewSession) {
  const std::string url = serve();
  ASSERT_FALSE(url.empty());
  peer_->call("hold_main", {{"ms", 4000}});
  const int id = peer_->send("start_viewer_session", {{"hostDeviceId", host_.device_id}, {"endpoint", url}});
  ASSERT_TRUE(line_starting(*served_, "established ", 30s));
  peer_->call("disconnect_viewer");
  EXPECT_EQ(peer_->answer(id)["ok"], "connecting");
  EXPECT_TRUE(status_is("idle"));
  EXPECT_TRUE(line_starting(*served_, "ended ", 30s));
  EXPECT_TRUE(corvane_testkit::eventually([&] { return !any_viewer_window(*x_); }, 10s));
  const std::string log = peer_->finish();
  EXPECT_NE(log.find("viewer superseded during spawn"), std::string::npos) << log;
  EXPECT_NE(log.find("viewer disconnected during initial spawn"), std::string::npos) << log;
}

// The host's capture extent can reach the viewer before its window is
// committed (here the main thread is busy while the session establishes):
// the window is still fitted to it.
TEST_F(ViewerConnectXvfb, AWindowCommittedAfterTheHostsExtentIsStillFitted) {
  host_.display = x_->display();
  served_ = host_.serve({"--real-platform"});
  const auto port = line_starting(*served_, "lan-port ");
  ASSERT_TRUE(port);
  const std::string url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
  const int hold = peer_->send("hold_main", {{"ms", 3000}});
  EXPECT_EQ(connect(url)["ok"], "connecting");
  ASSERT_TRUE(line_starting(*served_, "established ", 30s));
  peer_->answer(hold);
  // The X server is 1280x800: the window leaves its opening 16:9.
  static const std::regex fitted(R"(fitted viewer window to host capture extent cap_w=1280(\.0)? cap_h=800(\.0)? )");
  EXPECT_TRUE(corvane_testkit::eventually([&] { return std::regex_search(peer_->log(), fitted); }, 20s))
      << peer_->log();
  peer_->call("disconnect_viewer");
  EXPECT_TRUE(status_is("idle"));
}

// How many windows named "Corvane Viewer" the X server has.
std::size_t viewer_windows(const corvane_testkit::XServer& x) {
  const auto tree = x.run({"/usr/bin/xwininfo", "-root", "-tree"}).out;
  std::size_t count = 0;
  for (auto at = tree.find("\"Corvane Viewer\""); at != std::string::npos; at = tree.find("\"Corvane Viewer\"", at + 1)) {
    ++count;
  }
  return count;
}

// A relayed session whose relay connection drops: the supervisor shows the
// retry in the status and streams over the relay again, in the same one
// window.
TEST_F(ViewerConnectXvfb, ADroppedRelaySessionReconnects) {
  corvane_testkit::TestRelay relay;
  ASSERT_TRUE(peer_->call("set_relay_url", {{"url", relay.ws_url()}}).contains("ok"));
  host_.display = x_->display();
  served_ = host_.serve({"--real-platform", "--relay", relay.ws_url()});
  ASSERT_TRUE(relay.wait_event("register", {{"device", host_.device_id}, {"accepted", true}}));
  relay.command("pair " + host_.device_id + " " + viewer_id_);

  EXPECT_EQ(connect(std::nullopt)["ok"], "connecting");
  ASSERT_TRUE(line_starting(*served_, "established ", 30s));
  ASSERT_TRUE(status_is("streaming"));
  EXPECT_EQ(peer_->status()["transport"], "relay");

  relay.command("drop " + viewer_id_);
  // The retry is advertised while it waits its first second…
  Json seen;
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        seen = peer_->status();
        EXPECT_LE(viewer_windows(*x_), 1u);
        return seen["reconnect"] == Json::array({1, 4});
      },
      20s))
      << seen.dump();
  EXPECT_EQ(seen["connection_state"]["state"], "connecting");
  // …then the new session streams over the relay, in one window.
  ASSERT_TRUE(line_starting(*served_, "established ", 30s));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        seen = peer_->status();
        EXPECT_LE(viewer_windows(*x_), 1u);
        return seen["connection_state"]["state"] == "streaming";
      },
      30s))
      << seen.dump();
  EXPECT_EQ(seen["transport"], "relay");
  EXPECT_EQ(seen["reconnect"], nullptr);
  EXPECT_TRUE(corvane_testkit::eventually([&] { return viewer_windows(*x_) == 1; }, 10s));

  peer_->call("disconnect_viewer");
  EXPECT_TRUE(status_is("idle"));
  const auto history = peer_->call("get_session_history")["ok"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["transport"], "relay");
  EXPECT_EQ(history[0]["outcome"], "streamed");
  EXPECT_EQ(history[0]["end_reason"], "disconnected by user");
  const std::string log = peer_->finish();
  EXPECT_NE(log.find("viewer auto-reconnect scheduled (reason: session ended: connection closed"), std::string::npos)
      << log;
}

// A host that stops answering mid-session (stopped with SIGSTOP, its
// connections left open), over the relay and over the LAN: the viewer
// counts the session lost once the host has been silent for the bound and
// leaves "streaming"; once the host runs again the supervisor's retry
// streams again on the same path. Before the stop the still X screen keeps
// the session up for longer than the bound.
TEST_F(ViewerConnectXvfb, AHostThatStopsAnsweringIsLostAndReconnected) {
  // Counts the needle's occurrences in the peer's log.
  const auto count = [&](const std::string& needle) {
    const std::string log = peer_->log();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  std::size_t round = 0;
  for (const bool relayed : {true, false}) {
    SCOPED_TRACE(relayed ? "relay" : "lan");
    ++round;
    corvane_testkit::TestRelay relay;
    host_.display = x_->display();
    std::optional<std::string> endpoint;
    if (relayed) {
      ASSERT_TRUE(peer_->call("set_relay_url", {{"url", relay.ws_url()}}).contains("ok"));
      served_ = host_.serve({"--real-platform", "--relay", relay.ws_url()});
      ASSERT_TRUE(relay.wait_event("register", {{"device", host_.device_id}, {"accepted", true}}));
      relay.command("pair " + host_.device_id + " " + viewer_id_);
    } else {
      served_ = host_.serve({"--real-platform"});
      const auto port = line_starting(*served_, "lan-port ");
      ASSERT_TRUE(port);
      endpoint = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
    }
    EXPECT_EQ(connect(endpoint)["ok"], "connecting");
    ASSERT_TRUE(line_starting(*served_, "established ", 30s));
    ASSERT_TRUE(status_is("streaming"));
    const std::string transport = relayed ? "relay" : "lan";
    EXPECT_EQ(peer_->status()["transport"], transport);
    if (!relayed) {
      std::this_thread::sleep_for(12s);
      EXPECT_EQ(peer_->status()["connection_state"]["state"], "streaming");
    }

    const int host_pid = served_->pid();
    ASSERT_EQ(::kill(host_pid, SIGSTOP), 0);
    struct Resume {
      int pid;
      bool done = false;
      void now() {
        if (!std::exchange(done, true)) ::kill(pid, SIGCONT);
      }
      ~Resume() { now(); }
    } resume{host_pid};
    const auto stopped = std::chrono::steady_clock::now();
    Json seen;
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return (seen = peer_->status())["connection_state"]["state"] != "streaming"; }, 30s))
        << seen.dump();
    const auto left = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(left, 9s);
    EXPECT_LE(left, 14s);
    EXPECT_EQ(seen["connection_state"]["state"], "connecting") << seen.dump();

    resume.now();
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return (seen = peer_->status())["connection_state"]["state"] == "streaming"; }, 90s))
        << seen.dump();
    EXPECT_EQ(seen["transport"], transport);
    EXPECT_EQ(seen["reconnect"], nullptr);

    peer_->call("disconnect_viewer");
    EXPECT_TRUE(status_is("idle"));
    const auto history = peer_->call("get_session_history")["ok"];
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["transport"], transport);
    EXPECT_EQ(history[0]["outcome"], "streamed");
    EXPECT_EQ(history[0]["end_reason"], "disconnected by user");
    EXPECT_EQ(count("viewer session heard nothing from the host within its bound"), round);
    EXPECT_GE(count("viewer auto-reconnect scheduled (reason: session ended: connection closed \u2014 connected but "
                    "the host did not answer within 10000ms)"),
              round);
    served_.reset();
  }
}

// A host whose key is not the pinned one, reached over the LAN with the
// relay in the plan: the attempt fails for good at once; no retry, no relay
// connection, no remembered path, one failed history record.
TEST_F(ViewerConnectXvfb, APinMismatchIsTerminal) {
  corvane_testkit::TestRelay relay;
  ASSERT_TRUE(peer_->call("set_relay_url", {{"url", relay.ws_url()}}).contains("ok"));
  // Any valid key but the host's: this viewer's own.
  ASSERT_TRUE(peer_->call("pin", {{"host", host_.device_id}, {"key", viewer_key_}})["ok"] == true);
  host_.display = x_->display();
  served_ = host_.serve({"--real-platform", "--relay", relay.ws_url()});
  ASSERT_TRUE(relay.wait_event("register", {{"device", host_.device_id}, {"accepted", true}}));
  relay.command("pair " + host_.device_id + " " + viewer_id_);
  const auto port = line_starting(*served_, "lan-port ");
  ASSERT_TRUE(port);
  EXPECT_EQ(connect("ws://127.0.0.1:" + words(*port).at(1) + "/ws")["ok"], "connecting");
  ASSERT_TRUE(status_is("failed"));
  const auto status = peer_->status();
  EXPECT_EQ(status["last_error"]["message"], "session ended: host key pin mismatch \u2014 possible MITM")
      << status.dump();
  EXPECT_EQ(status["last_error"]["hint"], "Check the host is paired + online, then retry");
  EXPECT_EQ(status["reconnect"], nullptr);
  // Nothing follows: no retry, and the relay never sees this viewer.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(peer_->status()["connection_state"]["state"], "failed");
  relay.command("sync");
  EXPECT_TRUE(relay.events("auth").empty()) << "the relay was tried";
  EXPECT_FALSE(std::filesystem::exists(peer_->app_dir() / corvane_core::trusted_direct::storage_key(host_.device_id)));
  const auto history = peer_->call("get_session_history")["ok"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["outcome"], "failed");
  EXPECT_EQ(history[0]["transport"], "lan");
  const std::string log = peer_->log();
  EXPECT_EQ(log.find("viewer auto-reconnect scheduled"), std::string::npos) << log;
}

// Each connect shows its own attempts: after one that failed on a wrong pin,
// the next connect's trail holds only its own attempt, established.
TEST_F(ViewerConnectXvfb, ANewConnectStartsItsOwnTrail) {
  host_.display = x_->display();
  served_ = host_.serve({"--real-platform"});
  const auto port = line_starting(*served_, "lan-port ");
  ASSERT_TRUE(port);
  const std::string url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
  ASSERT_TRUE(peer_->call("pin", {{"host", host_.device_id}, {"key", viewer_key_}})["ok"] == true);
  EXPECT_EQ(connect(url)["ok"], "connecting");
  ASSERT_TRUE(status_is("failed"));
  const auto failed = peer_->status()["connection_trail"];
  ASSERT_EQ(failed.size(), 1u) << failed.dump();
  EXPECT_EQ(failed[0]["outcome"], "failed");
  EXPECT_EQ(failed[0]["detail"], "host key pin mismatch \u2014 possible MITM");

  ASSERT_TRUE(peer_->call("pin", {{"host", host_.device_id}, {"key", host_.public_key}})["ok"] == true);
  EXPECT_EQ(connect(url)["ok"], "connecting");
  Json trail;
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        trail = peer_->status()["connection_trail"];
        return !trail.empty() && trail.back()["outcome"] == "established";
      },
      30s))
      << trail.dump();
  ASSERT_EQ(trail.size(), 1u) << trail.dump();
  EXPECT_EQ(trail[0]["url"], url);
  EXPECT_EQ(trail[0]["kind"], "lan");
  peer_->call("disconnect_viewer");
  EXPECT_TRUE(status_is("idle"));
}

TEST_F(ViewerConnectXvfb, TheSelfTestPassesAgainstTheRealHost) {
  ASSERT_EQ(host_.run({"set", "allow-file-transfer", "true"}).exit_code, 0);
  host_.display = x_->display();
  served_ = host_.serve({"--real-platform"});
  const auto port = line_starting(*served_, "lan-port ");
  ASSERT_TRUE(port);
  const std::string url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
  const auto answer = peer_->call("run_viewer_self_test", {{"hostDeviceId", host_.device_id}, {"endpoint", url}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto& r = answer["ok"];
  EXPECT_EQ(r["platform"], "linux");
  EXPECT_EQ(r["connect"], "ok") << r.dump();
  EXPECT_EQ(r["handshake"], "ok");
  EXPECT_EQ(r["pin_check"], "ok (Streaming reached \u2014 driver fail-closes on mismatch)");
  const std::string decode = r["video_decode"];
  EXPECT_TRUE(decode.starts_with("ok (") && decode.ends_with(" frames decoded)")) << decode;
  EXPECT_NE(decode, "ok (0 frames decoded)");
  EXPECT_EQ(r["input_roundtrip"], "ok (synthetic mouse-move sealed + shipped \u2014 protocol has no input ACK)");
  ASSERT_TRUE(r["handshake_ms"].is_number_unsigned()) << r.dump();
  ASSERT_TRUE(r["first_decode_ms"].is_number_unsigned()) << r.dump();
  EXPECT_LE(r["handshake_ms"].get<std::uint64_t>(), r["first_decode_ms"].get<std::uint64_t>());
  EXPECT_EQ(r["notes"], Json::array({"input PASS = sealed+shipped; host injection is verified visually on-device",
                                     "transport=lan"}));
  // The host served the test's session with its file service; nothing of
  // it is left: no transfer offered, the slot idle, no history written.
  EXPECT_TRUE(line_starting(*served_, "established ", 30s));
  const auto status = peer_->status();
  EXPECT_EQ(status["transfer_available"], false);
  EXPECT_EQ(status["connection_state"]["state"], "idle");
  EXPECT_EQ(status["throughput_kbps"], 0);
  EXPECT_EQ(status["window"], nullptr);
  EXPECT_TRUE(peer_->call("get_session_history")["ok"].empty());
  EXPECT_FALSE(any_viewer_window(*x_));
  const std::string log = peer_->finish();
  EXPECT_NE(log.find("[CV-VIEW-FS] file-transfer capability negotiated fs_browse=true file=true"), std::string::npos)
      << log;
}

// The rig's runs: the host registered with the test relay, the peer told the
// relay's URL, then started again with the rig armed and no endpoint.
class RigXvfb : public ViewerConnectXvfb {
 protected:
  // Serves over the relay (and the LAN) with `extra`, then arms the peer
  // with `script` and lets it connect.
  void run(const std::vector<std::string>& extra, const std::string& script) {
    ASSERT_TRUE(peer_->call("set_relay_url", {{"url", relay_.ws_url()}}).contains("ok"));
    auto args = extra;
    args.insert(args.end(), {"--relay", relay_.ws_url()});
    host_.display = x_->display();
    served_ = host_.serve(args);
    ASSERT_TRUE(relay_.wait_event("register", {{"device", host_.device_id}, {"accepted", true}}));
    relay_.command("pair " + host_.device_id + " " + viewer_id_);
    const auto script_file = peer_->home() / "script.json";
    std::ofstream(script_file) << script;
    peer_->restart({{"CORVANE_TEST_AUTOCONNECT", " " + host_.device_id + " "},
                    {"CORVANE_TEST_FS_SCRIPT", script_file.string() + "\n"}});
  }
  // Waits for the rig's last line and answers the whole log.
  std::string until_done(std::chrono::milliseconds timeout = 120s) {
    std::string log;
    const bool done = corvane_testkit::eventually(
        [&] { return (log = peer_->log()).find("[CV-RIG-FS] done ") != std::string::npos; }, timeout);
    EXPECT_TRUE(done) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    return log;
  }
  static std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static void write_file(const std::filesystem::path& path, std::uintmax_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }

  corvane_testkit::TestRelay relay_;
};

TEST_F(RigXvfb, AScriptWithAMissingFileEndsTwoToOne) {
  write_file(peer_->home() / "up" / "a.bin", 300'000);
  write_file(host_.home.path() / "down" / "b.bin", 200'000);
  std::filesystem::create_directories(host_.home.path() / "inbox");
  std::filesystem::create_directories(peer_->home() / "pulled");
  ASSERT_EQ(host_.run({"set", "allow-file-transfer", "true"}).exit_code, 0);
  run({"--real-platform"}, R"({"ops": [
      {"op": "push", "local": "home:up/a.bin", "remote_dir": "home:inbox"},
      {"op": "push", "local": "home:up/missing.bin", "remote_dir": "home:inbox"},
      {"op": "pull", "remote": "home:down/b.bin", "local_dir": "home:pulled/"}],
    "ready_timeout_s": 60})");
  const std::string log = until_done();
  EXPECT_EQ(lines_with(log, "[CV-RIG-FS] done ").size(), 1u);
  EXPECT_NE(log.find("[CV-RIG-FS] done ok=2 err=1 result=err"), std::string::npos) << log;
  EXPECT_NE(log.find("[CV-VIEW] RIG AUTOCONNECT started"), std::string::npos);
  EXPECT_NE(log.find("transport=relay peer_caps="), std::string::npos);
  EXPECT_NE(log.find("[CV-RIG-FS] control requested (MSG_CONTROL_STATE view_only=false)"), std::string::npos);
  const auto ops = lines_with(log, "[CV-RIG-FS] op=");
  ASSERT_EQ(ops.size(), 3u) << log;
  EXPECT_NE(ops[0].find("op=push file=a.bin bytes=300000 "), std::string::npos) << ops[0];
  EXPECT_NE(ops[0].find("transport=relay result=ok"), std::string::npos) << ops[0];
  EXPECT_NE(ops[1].find("op=push file=missing.bin bytes=0 "), std::string::npos) << ops[1];
  EXPECT_NE(ops[1].find("xfer_ms=none"), std::string::npos) << ops[1];
  EXPECT_NE(ops[1].find("result=err:"), std::string::npos) << ops[1];
  EXPECT_NE(ops[2].find("op=pull file=b.bin bytes=200000 "), std::string::npos) << ops[2];
  EXPECT_NE(ops[2].find("result=ok"), std::string::npos) << ops[2];
  EXPECT_EQ(std::filesystem::file_size(host_.home.path() / "inbox" / "a.bin"), 300'000u);
  EXPECT_EQ(std::filesystem::file_size(peer_->home() / "pulled" / "b.bin"), 200'000u);
  // The session stays up after the script.
  EXPECT_EQ(peer_->status()["connection_state"]["state"], "streaming");
}

TEST_F(RigXvfb, AHostWithoutFilesIsNeverReady) {
  ASSERT_EQ(host_.run({"set", "clipboard-auto-sync", "false"}).exit_code, 0);
  run({"--real-platform"}, R"({"ops": [{"op": "pull", "remote": "home:x.bin", "local_dir": "home:"}], "ready_timeout_s": 2})");
  const std::string log = until_done();
  const auto done = lines_with(log, "[CV-RIG-FS] done ");
  ASSERT_EQ(done.size(), 1u) << log;
  EXPECT_NE(done[0].find("[error] corvane_viewer [CV-RIG-FS]"), std::string::npos) << done[0];
  EXPECT_TRUE(done[0].ends_with("[CV-RIG-FS] done ok=0 err=1 result=err:not_ready streaming=true peer_caps=0x00"))
      << done[0];
  EXPECT_TRUE(lines_with(log, "[CV-RIG-FS] op=").empty());
}

}  // namespace
}  // namespace viewer_connect_xvfb_test
