// "Pair two machines on your own network" (relay/README.md), followed as
// written, on three machines made of network namespaces on one bridge: the
// relay machine (10.93.0.1) runs corvane-relay as a person starts it (no
// arguments: its state, private CA and port 8443 are its defaults) and says
// its Relay URL and CA; machines A (10.93.0.2) and B (10.93.0.3) run
// corvane-desktop in a real window each, given that CA with SSL_CERT_FILE,
// set the Relay URL in Settings, pair by code through the pages and connect
// B to A through the relay: a picture in B's viewer window. Then the relay
// is killed with SIGKILL mid-session and started again: the session takes
// the reconnect road back through it, and the pairing is still there.
#include <iostream>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"
#include "page_steps.h"

namespace relay_network_netns_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  return corvane_testkit::run_child(args).exit_code == 0;
}

// Three namespaces joined by a bridge in the relay's: names and veth ends
// carry the test's pid, so that two runs never meet.
class Network {
 public:
  Network() : suffix_(std::to_string(::getpid())) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0;
    for (const auto& ns : {relay(), a(), b()}) ok_ = ok_ && ip({"netns", "add", ns}) && (made_.push_back(ns), true);
    ok_ = ok_ && ip({"-n", relay(), "link", "add", "br0", "type", "bridge"}) &&
          ip({"-n", relay(), "addr", "add", "10.93.0.1/24", "dev", "br0"}) &&
          ip({"-n", relay(), "link", "set", "br0", "up"}) && ip({"-n", relay(), "link", "set", "lo", "up"});
    int host = 2;
    for (const auto& ns : {a(), b()}) {
      const std::string end = "cvr" + std::to_string(host) + "-" + suffix_;
      ok_ = ok_ && ip({"link", "add", end, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
            ip({"link", "set", end, "netns", relay()}) && ip({"-n", relay(), "link", "set", end, "master", "br0"}) &&
            ip({"-n", relay(), "link", "set", end, "up"}) &&
            ip({"-n", ns, "addr", "add", "10.93.0." + std::to_string(host) + "/24", "dev", "eth0"}) &&
            ip({"-n", ns, "link", "set", "eth0", "up"}) && ip({"-n", ns, "link", "set", "lo", "up"});
      ++host;
    }
  }
  ~Network() {
    for (const auto& ns : made_) (void)corvane_testkit::run_child({"/usr/sbin/ip", "netns", "del", ns});
    if (home_ >= 0) ::close(home_);
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  bool ok() const { return ok_; }
  std::string relay() const { return "cvrelay-r-" + suffix_; }
  std::string a() const { return "cvrelay-a-" + suffix_; }
  std::string b() const { return "cvrelay-b-" + suffix_; }

  // Runs `make` with this thread in namespace `ns`: what it starts stays there.
  template <class Make>
  auto inside(const std::string& ns, Make make) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    struct Back {
      int home;
      ~Back() { (void)::setns(home, CLONE_NEWNET); }
    } back{home_};
    return make();
  }

 private:
  std::string suffix_;
  int home_ = -1;
  bool ok_ = false;
  std::vector<std::string> made_;
};

// The relay as the README starts it: `corvane-relay`, with this run's home.
class RelayMachine {
 public:
  RelayMachine(Network& net, fs::path home) : net_(net), home_(std::move(home)) {}

  // Starts it and reads what it says; false when it did not say it.
  bool start() {
    corvane_testkit::ChildOptions o;
    o.env = {{"HOME", home_.string()}, {"XDG_STATE_HOME", ""}};
    const auto program = corvane_testkit::test_program("x").parent_path().parent_path() / "relay" / "corvane-relay";
    child_ = net_.inside(net_.relay(), [&] {
      return std::make_unique<corvane_testkit::BackgroundChild>(std::vector<std::string>{program.string()}, o);
    });
    said_.clear();
    for (;;) {
      auto line = child_->read_line(20s);
      if (!line) return false;
      said_ += *line + "\n";
      std::smatch m;
      if (std::regex_search(*line, m, std::regex("Relay URL to enter in Settings[^:]*: (wss://\\S+)"))) url_ = m[1];
      if (std::regex_search(*line, m, std::regex("every machine must trust (\\S+) "))) ca_ = m[1];
      if (line->starts_with("corvane-relay:   or for one program")) return !url_.empty() && !ca_.empty();
    }
  }
  void kill() {
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait(10s);
  }
  corvane_testkit::ChildResult stop() { return child_->stop(10s); }

  const std::string& url() const { return url_; }
  const std::string& ca() const { return ca_; }
  const std::string& said() const { return said_; }

 private:
  Network& net_;
  fs::path home_;
  std::unique_ptr<corvane_testkit::BackgroundChild> child_;
  std::string url_, ca_, said_;
};

// Settings, the URL under "Relay URL", Save.
void set_relay_url(ShellUi& ui, const std::string& url) {
  go(ui, "settings");
  ASSERT_EQ(ui.find("#relay-url-input", 15s), 1);
  EXPECT_EQ(ui.script("return document.getElementById('relay-url-input').closest('.box').querySelector('.label').textContent;"),
            "Relay URL");
  ui.script("document.getElementById('relay-url-input').select();");
  ui.keys({url}, "#relay-url-input");
  ASSERT_TRUE(eventually([&] { return press(ui, ".relay-edit", "Save"); }, 5s));
  ASSERT_TRUE(eventually([&] { return ui.invoke("get_settings")["ok"].value("relay_url_override", Json()) == url; }, 10s))
      << ui.invoke("get_settings").dump();
}

std::string viewer_state(ShellUi& ui) {
  const auto s = ui.invoke("get_viewer_status")["ok"];
  return s.is_object() ? s["connection_state"].value("state", "") : "";
}

// What keeps the viewer window on the machine's screen from showing a
// picture: nothing when it shows many colours, not one. The X tools run in
// the machine's namespace, so they reach its X server as its programs do
// (an X server's abstract socket belongs to the namespace it runs in).
std::string viewer_picture_missing(Network& net, const std::string& ns, ShellUi& ui, const fs::path& png) {
  return net.inside(ns, [&]() -> std::string {
    corvane_testkit::ChildOptions on_screen;
    on_screen.env["DISPLAY"] = ui.display();
    on_screen.timeout = 10s;
    const auto info = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", "Corvane Viewer"}, on_screen);
    std::smatch m;
    if (info.out.find("IsViewable") == std::string::npos ||
        !std::regex_search(info.out, m, std::regex("Window id: (0x[0-9a-f]+)"))) {
      return "xwininfo: " + info.out + info.err;
    }
    const auto shot = corvane_testkit::run_child({"/usr/bin/import", "-window", m[1], png.string()}, on_screen);
    if (shot.exit_code != 0) return "import: " + shot.err;
    const auto colours = corvane_testkit::run_child({"/usr/bin/convert", png.string(), "-format", "%k", "info:"}, on_screen);
    if (colours.exit_code != 0 || std::stoi("0" + colours.out) <= 16) return "colours: " + colours.out + colours.err;
    return "";
  });
}

TEST(RelayNetwork, PairTwoMachinesOnTheirOwnNetworkAsTheReadmeSays) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  Network net;
  ASSERT_TRUE(net.ok());
  corvane_testkit::TempDir root;

  // The relay machine: start the relay; it says the URL and the CA.
  RelayMachine relay(net, root.path() / "relay-home");
  fs::create_directories(root.path() / "relay-home");
  ASSERT_TRUE(relay.start()) << relay.said();
  EXPECT_EQ(relay.url(), "wss://10.93.0.1:8443/ws") << relay.said();
  EXPECT_EQ(relay.ca(), (root.path() / "relay-home" / ".local" / "state" / "corvane-relay" / "ca.pem").string());

  // Machines A and B: Corvane Desktop trusting that CA.
  auto machine = [&](const std::string& ns) {
    corvane_testkit::ShellUiOptions o;
    o.env["SSL_CERT_FILE"] = relay.ca();
    o.env["CORVANE_TEST_DISABLE_MDNS_BROWSE"] = "1";
    return net.inside(ns, [&] { return std::make_unique<ShellUi>(o); });
  };
  auto a = machine(net.a());
  ASSERT_TRUE(a->ready()) << a->session_error() << "\n" << a->program_stderr();
  auto b = machine(net.b());
  ASSERT_TRUE(b->ready()) << b->session_error() << "\n" << b->program_stderr();
  ASSERT_EQ(a->find("#rail", 20s), 1);
  ASSERT_EQ(b->find("#rail", 20s), 1);

  // Both: Settings, Relay URL, save.
  set_relay_url(*a, relay.url());
  set_relay_url(*b, relay.url());

  // A, to be controlled: "+ Pair" shows a code once A is registered.
  go(*a, "devices");
  a->click("#btn-pair");
  std::string code;
  ASSERT_TRUE(eventually([&] {
    code = text_of(*a, "#sheet-body .pair-code");
    return !code.empty() && a->invoke("get_status")["ok"].value("relay", "") == "connected";
  }, 40s)) << text_of(*a, "#sheet-body") << "\n" << a->log();
  shot(*a, "relay-network", "host-code");

  // B: "+ Pair", the code under "Pair this machine to a host", Continue;
  // the same six digits on both screens; allow on A, pair on B.
  go(*b, "devices");
  b->click("#btn-pair");
  ASSERT_EQ(b->find("#sheet-body input", 10s), 1);
  EXPECT_EQ(text_of(*b, "#sheet-body .sheet-half .label"), "Pair this machine to a host");
  b->keys({code});
  ASSERT_TRUE(press(*b, "#sheet-body", "Continue"));
  std::string sas;
  ASSERT_TRUE(eventually([&] {
    sas = text_of(*b, "#sheet-body .sas");
    return !sas.empty();
  }, 30s)) << text_of(*b, "#sheet-body") << "\n" << b->log();
  ASSERT_TRUE(eventually([&] { return text_of(*a, "#sheet-body .sas-card .sas") == sas; }, 15s))
      << text_of(*a, "#sheet-body") << " vs " << sas;
  shot(*b, "relay-network", "viewer-compare");
  ASSERT_TRUE(press(*a, "#sheet-body", "It matches — allow"));
  ASSERT_TRUE(eventually([&] { return press(*b, "#sheet-body", "It matches — pair"); }, 5s));
  a->keys({"Escape"});

  // B connects to A: through the relay, the only way B knows to A.
  const std::string a_id = a->invoke("get_status")["ok"].value("device_id", "");
  const std::string a_row = "#list [data-key='host:" + a_id + "']";
  ASSERT_TRUE(eventually([&] { return b->find(a_row) == 1; }, 30s)) << text_of(*b, "#list");
  EXPECT_NE(b->script("return [...document.querySelectorAll('#list > .section-label')].map(n => n.textContent);").dump().find(
                "\"Hosts\""),
            std::string::npos);
  b->click(a_row);
  ASSERT_TRUE(eventually([&] { return press(*b, "#inspector .host-actions", "Connect"); }, 15s))
      << text_of(*b, "#inspector");
  ASSERT_TRUE(eventually([&] { return viewer_state(*b) == "streaming"; }, 60s))
      << b->invoke("get_viewer_status").dump() << "\n" << b->log();
  EXPECT_EQ(b->invoke("get_viewer_status")["ok"].value("transport", ""), "relay");
  const fs::path shots = ShellUi::screens_dir() / "relay-network";
  fs::create_directories(shots);
  std::string missing;
  EXPECT_TRUE(eventually([&] {
    return (missing = viewer_picture_missing(net, net.b(), *b, shots / "viewer-window.png")).empty();
  }, 30s)) << missing;

  // The relay dies mid-session and comes back: the session reconnects
  // through it, and the pairing is still there.
  relay.kill();
  ASSERT_TRUE(relay.start()) << relay.said();
  EXPECT_EQ(relay.said().find("made a private certificate authority"), std::string::npos) << "the CA is kept";
  ASSERT_TRUE(eventually([&] {
    const auto s = b->invoke("get_viewer_status")["ok"];
    return s.is_object() && s["connection_state"].value("state", "") == "streaming" &&
           b->log().find("viewer auto-reconnect scheduled") != std::string::npos;
  }, 60s)) << b->invoke("get_viewer_status").dump() << "\n" << b->log();
  EXPECT_TRUE(eventually([&] {
    return (missing = viewer_picture_missing(net, net.b(), *b, shots / "viewer-window-after-restart.png")).empty();
  }, 30s)) << missing;
  EXPECT_EQ(b->invoke("get_viewer_status")["ok"].value("transport", ""), "relay");
  EXPECT_TRUE(eventually([&] { return a->invoke("get_status")["ok"].value("relay", "") == "connected"; }, 30s));
  EXPECT_EQ(b->find(a_row), 1);
  const auto clients = a->invoke("get_status")["ok"]["paired_clients"];
  ASSERT_TRUE(clients.is_array());
  EXPECT_EQ(clients.size(), 1u);
  shot(*b, "relay-network", "after-restart");

  b->quit();
  a->quit();
  EXPECT_EQ(relay.stop().exit_code, 0);
}

}  // namespace
}  // namespace relay_network_netns_test
