// Hosting end to end: the desktop's host commands boot the host runtime on
// the fake host platform, with its real LAN server on 127.0.0.1 and the test
// relay; the runtime is paused, resumed and torn down through its command
// channel, and its failed starts and a closed video channel leave a start
// state from which the next start boots afresh. A pinned host enrols with a
// recovery authority behind the test relay's TLS origin, and the host is
// advertised on the fake platform's mDNS daemon.
//
// The runtime fixes the process's state directory at its first start, so
// these tests run in a program of their own: every test shares one
// application-data directory, set as the state directory before the first
// test, and clears the keys it uses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "corvane_core/channel_sync.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_proto/control.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_host_platform.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/threads.h"
#include "corvane_testkit/viewer_peer.h"
#include "corvane_testkit/ws_client.h"
// The recovery enrollment and the mDNS advertisement at bring-up.
#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/recovery.h"
#include "corvane_host_runtime/recovery.h"
#include "corvane_testkit/dissononce_peer.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/test_ca.h"
#include "hosting_state.h"

namespace hosting_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace hc = corvane_desktop::host_commands;
namespace hr = corvane_host_runtime::host_runtime;
namespace channel = corvane_core::channel;
namespace storage = corvane_core::storage;
using corvane_testkit::eventually;
using namespace std::chrono_literals;

constexpr std::string_view kNotHosting =
    "This machine is not hosting, so there is no host runtime to carry this action. If you just turned off remote "
    "login at the sign-in screen, restart Corvane Desktop to resume hosting.";
constexpr std::string_view kStopped =
    "The host runtime stopped unexpectedly. Restart Corvane Desktop to start hosting again.";

// The process's application-data directory (the state directory cannot
// move once fixed).
using hosting_state::app_data_dir;

bool port_accepts(std::uint16_t port) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({net::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

std::uint16_t stored_lan_port() {
  auto value = storage::read_state("lan-port");
  EXPECT_TRUE(value);
  return value ? static_cast<std::uint16_t>(std::stoul(*value)) : 0;
}

class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.reset();
    for (const char* key : {"lan-port", "remote-login-enabled", "relay-url"}) {
      std::error_code ec;
      fs::remove(app_data_dir() / key, ec);
    }
    ASSERT_TRUE(storage::write_state("relay-url", relay_.ws_url()));
    hr::clear_error();
    ASSERT_FALSE(hr::HOST_STARTED.load());
    ASSERT_FALSE(hr::UI_CMD_TX.filled());
  }

  void TearDown() override {
    // A test that failed half-way leaves no runtime behind.
    if (hr::UI_CMD_TX.filled()) teardown();
    hr::UI_CMD_TX.take();
    hr::HOST_STARTED.store(false);
    hr::PAIR_ON_START.store(false);
    hr::clear_error();
    platform_.reset();
  }

  std::expected<std::string, std::string> start_host() {
    return net::co_spawn(io_.executor(), hc::start_host(*app_), net::use_future).get();
  }
  std::expected<void, std::string> start_host_accepting() {
    return net::co_spawn(io_.executor(), hc::start_host_accepting(*app_), net::use_future).get();
  }

  // Starts hosting and waits until the host accepts and its relay
  // connection is up: the status, and the relay's register event. (How
  // fast a boot is is no part of these tests: the bounds are generous.)
  nlohmann::json boot() {
    EXPECT_EQ(start_host(), "starting");
    EXPECT_TRUE(eventually(
        [] {
          auto s = hc::get_status();
          return s.accepting && s.relay == hr::RelayState::Connected;
        },
        20s))
        << hr::status_json(hc::get_status());
    auto registered = relay_.wait_event("register", {{"platform", "Linux"}, {"version", "0.1.0"}}, 20s);
    EXPECT_TRUE(registered);
    return registered.value_or(nlohmann::json::object());
  }

  // The uninstall flow's teardown: the completion comes back once the
  // runtime let go of everything.
  void teardown() {
    auto [done_tx, done_rx] = channel::oneshot<std::monostate>();
    ASSERT_TRUE(hc::send_ui(hr::UiCmd::Teardown{std::move(done_tx)}));
    EXPECT_TRUE(done_rx.recv_timeout(5s)) << "no teardown completion";
  }

  corvane_testkit::FakeHostPlatform& platform_ = corvane_testkit::fake_host_platform();
  corvane_testkit::TestRelay relay_;
  corvane_testkit::IoThread io_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
  std::shared_ptr<corvane_desktop::app::App> app_ =
      corvane_testkit::headless_app(main_, app_data_dir());
};

// The life of a host, three times in one process: boot (a second start
// while booting changes nothing), pause (a viewer is refused as not
// accepting, the relay's control messages are still served), resume,
// teardown (nothing listens).
TEST_F(Hosting, BootsPausesResumesAndTearsDownThreeTimes) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
    const auto registered = boot();
    const std::string device = registered.value("device", "");
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(start_host(), "already-started");
    EXPECT_TRUE(start_host_accepting());  // a running host takes StartHost
    const auto port = stored_lan_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(eventually([&] { return logs.contains("[CV-ACCEPTING] consumer loop ready — queued UiCmds drain from here"); }))
        << logs.dump();
    // A thread takes its name once it runs, which may be after the boot.
    for (const char* name : {"corvane-media", "corvane-audio"}) {
      EXPECT_TRUE(eventually([name] { return corvane_testkit::threads_named(name) >= 1; })) << name;
      EXPECT_EQ(corvane_testkit::threads_named(name), 1) << name;
    }

    if (cycle == 0) {
      // An independent client reaches the LAN server at the stored port.
      auto lines = corvane_testkit::run_python(
          "import asyncio, sys, websockets\n"
          "async def main():\n"
          "    port = sys.stdin.read().strip()\n"
          "    async with websockets.connect(f'ws://127.0.0.1:{port}/ws', open_timeout=5) as ws:\n"
          "        print('open')\n"
          "asyncio.run(main())\n",
          std::to_string(port));
      EXPECT_EQ(lines, std::vector<std::string>{"open"});

      // Paused: a viewer's AUTH_REQUEST is answered at once as not
      // accepting, an unpairing notice from the relay is still acknowledged.
      // (The status changes before the runtime logs the change.)
      ASSERT_TRUE(hc::stop_host());
      ASSERT_TRUE(eventually([] { return !hc::get_status().accepting; }));
      EXPECT_TRUE(eventually([&] { return logs.contains("host paused — no longer accepting connections"); }));
      corvane_testkit::ViewerPeer viewer("viewer-paused");
      corvane_testkit::WsTestClient lan;
      ASSERT_EQ(lan.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws"), "");
      ASSERT_TRUE(lan.send(viewer.auth_request()));
      const auto refusal = lan.read(5s);
      EXPECT_EQ(refusal.kind, corvane_testkit::WsTestClient::Message::Kind::Binary) << refusal.error;
      EXPECT_EQ(refusal.data, corvane_proto::control::build_session_end_not_accepting(""));
      relay_.command("unpair-notify " + device + " viewer-gone stale");
      EXPECT_TRUE(relay_.wait_event("unpair_ack", {}, 5s));

      // Resumed: the same request is answered.
      ASSERT_TRUE(start_host_accepting());
      ASSERT_TRUE(eventually([] { return hc::get_status().accepting; }));
      EXPECT_TRUE(eventually([&] { return logs.contains("host resumed — accepting connections"); }));
      corvane_testkit::WsTestClient again;
      ASSERT_EQ(again.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws"), "");
      ASSERT_TRUE(again.send(viewer.auth_request()));
      EXPECT_TRUE(again.read_type(corvane_proto::msg_type::AUTH_RESPONSE, 5s));
    }

    teardown();
    EXPECT_TRUE(logs.contains("[CV-HOST] teardown requested — ending session, deregistering, releasing transports"));
    EXPECT_TRUE(logs.contains("[CV-HOST] teardown transports released — leaving the runtime loop"));
    EXPECT_TRUE(logs.contains("[CV-HOST] teardown finalized — start latch clear, a later start_host boots fresh"));
    EXPECT_FALSE(hr::HOST_STARTED.load());
    EXPECT_EQ(hc::stop_host().error(), kNotHosting);
    EXPECT_FALSE(port_accepts(port));
    EXPECT_TRUE(relay_.wait_event("closed", {{"conn", registered["conn"]}}, 5s));
    const auto after = hc::get_status();
    EXPECT_FALSE(after.accepting);
    EXPECT_EQ(after.relay, hr::RelayState::Disconnected);
    EXPECT_FALSE(after.last_error) << hr::status_json(after);
    // The threads of each start end with it; the media threads have ended
    // by the time the teardown completes.
    EXPECT_EQ(corvane_testkit::threads_left("corvane-media"), 0);
    EXPECT_EQ(corvane_testkit::threads_left("corvane-audio"), 0);
    EXPECT_TRUE(eventually([this] { return platform_.live_power_notifiers() == 0; }));
  }
}

// The stored port is taken by another socket: one warning, an ephemeral
// port, and the key rewritten with it.
TEST_F(Hosting, PreferredPortTakenFallsBackToAnEphemeralPortWithOneWarning) {
  net::io_context io;
  net::ip::tcp::acceptor holder(io, {net::ip::address_v4::any(), 0});
  const auto held = holder.local_endpoint().port();
  ASSERT_TRUE(storage::write_state("lan-port", std::to_string(held)));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Warn);
  boot();
  EXPECT_EQ(logs.count("preferred LAN port unavailable — falling back to ephemeral"), 1u) << logs.dump();
  const auto port = stored_lan_port();
  EXPECT_NE(port, held);
  EXPECT_TRUE(port_accepts(port));
  teardown();
}

// No injector on this machine: the start fails with the injector's context
// and hint, nothing it opened stays open, and once the cause is gone a
// second start hosts.
TEST_F(Hosting, InjectorRefusalFailsTheStartAndTheNextStartHosts) {
  platform_.set_injector_refusal("XTEST extension missing on :0");
  EXPECT_EQ(start_host(), "starting");
  ASSERT_TRUE(eventually([] { return hc::get_status().last_error.has_value(); }));
  const auto failed = hc::get_status();
  EXPECT_EQ(failed.last_error->kind, hr::HostErrorKind::Runtime);
  EXPECT_EQ(failed.last_error->message,
            "host runtime exited: XTest injector (X display with XTEST?): XTEST extension missing on :0");
  EXPECT_EQ(failed.last_error->hint, "Run Corvane Desktop in an X11 session with XTEST, then Start Host again");
  EXPECT_TRUE(eventually([] { return !hr::HOST_STARTED.load(); }));
  EXPECT_FALSE(hc::get_status().accepting);
  EXPECT_FALSE(hr::PAIR_ON_START.load());
  // The slot keeps the sender of the gone runtime until the next start.
  EXPECT_EQ(hc::stop_host().error(), kStopped);

  // The port the failed start bound is free again.
  const auto port = stored_lan_port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(eventually([port] {
    net::io_context io;
    net::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(net::ip::tcp::v4(), ec);
    probe.set_option(net::socket_base::reuse_address(true), ec);
    probe.bind({net::ip::address_v4::any(), port}, ec);
    return !ec;
  }));
  // Every relay connection the failed start opened was closed, also one
  // that would have come up late.
  std::this_thread::sleep_for(300ms);
  relay_.command("sync");
  for (const auto& connected : relay_.events("connected")) {
    EXPECT_TRUE(relay_.wait_event("closed", {{"conn", connected["conn"]}}, 5s)) << connected.dump();
  }

  // The capture thread refused by the system fails a start the same way,
  // without the injector's hint.
  platform_.set_injector_refusal(std::nullopt);
  platform_.refuse_thread("corvane-media");
  EXPECT_EQ(start_host(), "starting");
  ASSERT_TRUE(eventually([] {
    auto s = hc::get_status();
    return s.last_error && s.last_error->message.find("corvane-media") != std::string::npos;
  }));
  EXPECT_EQ(hc::get_status().last_error->message,
            "host runtime exited: spawn the corvane-media thread: Resource temporarily unavailable");
  EXPECT_FALSE(hc::get_status().last_error->hint);
  EXPECT_TRUE(eventually([] { return !hr::HOST_STARTED.load(); }));

  // The audio thread refused: the capture thread that already runs is
  // stopped and joined before the start reports its failure.
  platform_.reset();
  platform_.refuse_thread("corvane-audio");
  EXPECT_EQ(start_host(), "starting");
  ASSERT_TRUE(eventually([] {
    auto s = hc::get_status();
    return s.last_error && s.last_error->message.find("corvane-audio") != std::string::npos;
  }));
  EXPECT_EQ(corvane_testkit::threads_left("corvane-media"), 0);
  EXPECT_TRUE(eventually([] { return !hr::HOST_STARTED.load(); }));

  platform_.reset();
  boot();
  EXPECT_EQ(stored_lan_port(), port);
  teardown();
}

// With the remote-login setting on, this process never hosts.
TEST_F(Hosting, RemoteLoginSettingSkipsEveryStart) {
  ASSERT_TRUE(storage::write_state("remote-login-enabled", "1"));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Warn);
  EXPECT_EQ(start_host(), "skipped-remote-login-service-missing");
  EXPECT_EQ(start_host(), "skipped-remote-login-service-missing");
  EXPECT_EQ(logs.count("remote-login enabled but the LocalSystem service is not running — in-process host agent NOT "
                       "started; install/start the service or turn the setting off"),
            2u);
  EXPECT_EQ(start_host_accepting().error(),
            "hosting did not start on this machine (skipped-remote-login-service-missing). If a background "
            "remote-login service owns hosting here, manage it from Settings instead.");
  EXPECT_FALSE(hr::HOST_STARTED.load());
  EXPECT_FALSE(hr::UI_CMD_TX.filled());
  EXPECT_TRUE(relay_.events("register").empty());
}

// The capture-and-encode thread goes away: the loop ends hosting the safe
// way, says why, and leaves the start state clear for a fresh start.
TEST_F(Hosting, ClosedVideoChannelEndsHostingAndAFreshStartHosts) {
  platform_.hold_thread("corvane-media");
  const auto registered = boot();
  const auto port = stored_lan_port();
  ASSERT_EQ(platform_.held_count("corvane-media"), 1u);
  platform_.drop_held("corvane-media");  // its channel's sending end with it
  ASSERT_TRUE(eventually([] { return hc::get_status().last_error.has_value(); }));
  const auto ended = hc::get_status();
  EXPECT_EQ(ended.last_error->message, "host runtime exited: the video channel closed");
  EXPECT_FALSE(ended.last_error->hint);
  EXPECT_FALSE(ended.accepting);
  EXPECT_TRUE(std::holds_alternative<hr::SessionStatus::Idle>(ended.session.value));
  EXPECT_EQ(ended.relay, hr::RelayState::Disconnected);
  EXPECT_TRUE(eventually([] { return !hr::HOST_STARTED.load(); }));
  EXPECT_EQ(hc::stop_host().error(), kNotHosting);
  EXPECT_FALSE(port_accepts(port));
  EXPECT_TRUE(relay_.wait_event("closed", {{"conn", registered["conn"]}}, 5s));

  platform_.reset();
  boot();
  teardown();
}

// Clipboard sharing switched off for both roles on a store the one-time
// default-on migration never ran on: the off stays through every start of
// hosting and through the launch's migration (the next start of the app).
TEST_F(Hosting, ClipboardSharingOffSurvivesEveryStart) {
  const auto forget = [] {
    for (const char* key : {"clipboard-auto-sync", "viewer-clipboard-auto-sync", "clipboard-default-on-v1"}) {
      std::error_code ec;
      fs::remove(app_data_dir() / key, ec);
    }
  };
  forget();
  ASSERT_TRUE(hc::set_clipboard_auto_sync(false));
  corvane_desktop::viewer_commands::set_viewer_clipboard_auto_sync(false);
  const auto stays_off = [] {
    EXPECT_EQ(storage::read_state("clipboard-auto-sync").value_or(""), "false");
    EXPECT_EQ(storage::read_state("viewer-clipboard-auto-sync").value_or(""), "false");
  };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    boot();
    EXPECT_FALSE(hc::get_status().clipboard_auto_sync);
    stays_off();
    teardown();
  }
  const auto migrated = storage::migrate_clipboard_default_on();
  ASSERT_TRUE(migrated);
  EXPECT_FALSE(*migrated);
  stays_off();
  forget();
}

// Removes the recovery keys a test stored, however it ended.
struct RecoveryKeys {
  ~RecoveryKeys() {
    for (const char* key : {"recovery-endpoint", "recovery-authority-epoch", "recovery-agent-token"}) {
      std::error_code ec;
      fs::remove(app_data_dir() / key, ec);
    }
  }
};

// A host pinned to a recovery authority whose relay is the test relay's TLS
// origin: bring-up enrols before the relay connection (which registers with
// the token), the renewal 10 s later registers again with the new one, and
// teardown gives up the exchange the authority still holds.
TEST_F(Hosting, APinnedHostEnrolsAtBringUpRenewsAndStopsAtTeardown) {
  RecoveryKeys cleanup;
  corvane_testkit::TempDir certs;
  corvane_testkit::TestCa ca(certs.path());
  corvane_testkit::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file().string());
  corvane_testkit::TestRelay tls_relay({ca.cert_file(), ca.key_file(), {}, 0});
  const auto authority = corvane_core::crypto::generate_keypair().value();
  const nlohmann::json pin{{"relay_url", tls_relay.wss_url()},
                           {"public_key", corvane_core::base64::encode(authority.public_key)}};
  ASSERT_TRUE(storage::write_state("relay-url", tls_relay.wss_url()));
  ASSERT_TRUE(storage::write_state(std::string(corvane_core::recovery::ENDPOINT_KEY), pin.dump()));
  ASSERT_TRUE(storage::write_state(std::string(corvane_core::recovery::EPOCH_KEY), "7\n"));
  const std::string prologue(corvane_core::recovery::ENROLLMENT_PROLOGUE);

  // Answers the next held POST with a receipt for `token`; its sequence.
  auto answer = [&](const std::string& token) {
    auto post = tls_relay.wait_event("http", {{"endpoint", "recovery"}, {"method", "POST"}}, 15s);
    if (!post) {
      ADD_FAILURE() << "no enrollment POST";
      return;
    }
    corvane_testkit::DissononcePeer peer(
        "IK", "responder", std::span(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()), {},
        authority.private_key);
    (void)peer.read(corvane_testkit::from_hex((*post)["body_hex"].get<std::string>()));
    const auto reply = peer.call("answer_receipt 0 " + token, "msg");
    tls_relay.command("recovery-answer " + std::to_string((*post)["seq"].get<std::uint64_t>()) + " " +
                      corvane_testkit::to_hex(reply));
  };

  tls_relay.command("recovery-challenge \"boot\"");
  EXPECT_EQ(start_host(), "starting");
  answer("tok-boot");
  auto first = tls_relay.wait_event("register", {{"platform", "Linux"}}, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["token"], "tok-boot");
  const auto device = (*first)["device"].get<std::string>();
  EXPECT_EQ(tls_relay.events("http").at(0)["query"], "host_id=" + device);
  EXPECT_EQ(storage::read_state("recovery-agent-token").value_or(""), "tok-boot");
  const auto registered_at = std::chrono::steady_clock::now();

  // The renewal: a second exchange about 10 s later, then a registration
  // with its token.
  tls_relay.command("recovery-challenge \"renew\"");
  answer("tok-renewed");
  EXPECT_GE(std::chrono::steady_clock::now() - registered_at, 9s);
  auto second = tls_relay.wait_event("register", {{"token", "tok-renewed"}}, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(storage::read_state("recovery-agent-token").value_or(""), "tok-renewed");

  // Teardown while the authority holds the next POST: the host gives it up.
  const auto posts = [&] {
    std::vector<std::uint64_t> seqs;
    for (const auto& e : tls_relay.events("http")) {
      if (e.value("method", "") == "POST") seqs.push_back(e["seq"].get<std::uint64_t>());
    }
    return seqs;
  };
  ASSERT_TRUE(eventually([&] { return posts().size() >= 3; }, 15s));
  const auto third = posts().at(2);
  teardown();
  EXPECT_TRUE(tls_relay.wait_event("http_abandoned", {{"seq", third}}, 5s)) << "the held POST was not given up";
  EXPECT_EQ(storage::read_state("recovery-agent-token").value_or(""), "tok-renewed");
}

// A pin that does not name the relay in force stops the start with the
// enrollment's refusal.
TEST_F(Hosting, APinForAnotherRelayFailsTheStart) {
  RecoveryKeys cleanup;
  const nlohmann::json pin{{"relay_url", "wss://relay.example.net/ws"},
                           {"public_key", corvane_core::base64::encode(std::vector<std::uint8_t>(32, 7))}};
  ASSERT_TRUE(storage::write_state(std::string(corvane_core::recovery::ENDPOINT_KEY), pin.dump()));
  EXPECT_EQ(start_host(), "starting");
  ASSERT_TRUE(eventually([] { return hc::get_status().last_error.has_value(); }, 5s));
  EXPECT_EQ(hc::get_status().last_error->message,
            "host runtime exited: " + std::string(corvane_host_runtime::recovery::PIN_MISMATCH));
  EXPECT_TRUE(eventually([] { return !hr::HOST_STARTED.load(); }));
  EXPECT_TRUE(relay_.events("register").empty());
}

// The host is advertised on its LAN address and bound port while it runs
// (paused too), and withdrawn at teardown; a daemon that refuses gives the
// failed line.
TEST_F(Hosting, TheHostIsAdvertisedOnItsLanPortUntilTeardown) {
  platform_.set_network_addresses({{*corvane_core::ip::Address::parse("192.168.77.10"), false}});
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  const auto registered = boot();
  const auto port = stored_lan_port();
  auto mdns = platform_.mdns();
  ASSERT_TRUE(eventually([&] { return mdns->live().size() == 1; }, 5s)) << logs.dump();
  const auto record = mdns->live().at(0);
  const auto device = registered.value("device", "");
  EXPECT_EQ(record.port, port);
  EXPECT_EQ(record.address.to_string(), "192.168.77.10");
  EXPECT_NE(record.instance.find("-" + device.substr(0, 8)), std::string::npos) << record.instance;
  EXPECT_TRUE(logs.contains("[CV-HOST] mDNS _corvane._tcp advertised"))
      << logs.dump();
  ASSERT_TRUE(hc::stop_host());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mdns->live().size(), 1u);
  teardown();
  EXPECT_TRUE(eventually([&] { return mdns->live().empty(); }, 5s));

  platform_.reset();
  platform_.set_network_addresses({{*corvane_core::ip::Address::parse("192.168.77.10"), false}});
  platform_.set_mdns_refusal("no mDNS backend came up");
  logs.clear();
  boot();
  EXPECT_TRUE(eventually(
      [&] {
        return logs.contains(
            "[CV-HOST] mDNS advertise failed \xe2\x80\x94 LAN still works via QR `l`; retrying every 10s");
      },
      5s))
      << logs.dump();
  teardown();
}


// The page keeps polling while the self test waits for frames that never
// come (the fake screen plays none): its status calls are answered before
// the self test's answer, whatever the machine's speed.
TEST_F(Hosting, StatusCallsAreAnsweredWhileTheSelfTestWaitsForFrames) {
  namespace bridge = corvane_desktop::command_bridge;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  std::optional<nlohmann::json> report;
  const auto call = [&](std::string name) {
    bridge::Call c{name, nlohmann::json::object(),
                   bridge::Responder::for_callback([&, name](std::expected<nlohmann::json, std::string> a) {
                     std::lock_guard lock(mu);
                     order.push_back(name + (a ? "" : " failed: " + a.error()));
                     if (name == "run_host_self_test" && a) report = *a;
                     cv.notify_all();
                   }),
                   app_, "main"};
    ASSERT_TRUE(corvane_desktop::registry::dispatch(c)) << name;
  };
  call("run_host_self_test");
  for (int i = 0; i < 3; ++i) call("get_status");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return order.size() == 4; })) << testing::PrintToString(order);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"get_status", "get_status", "get_status", "run_host_self_test"}));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("capture_start", ""), "ok") << report->dump();
  EXPECT_TRUE(report->at("frame").is_null()) << report->dump();
}

// The posture an update's relaunch carries over, read from the running
// host and the main window's probe: paused only while hosting is started
// and not accepting, hidden only while the window is known to be hidden.
TEST_F(Hosting, UpdatePostureMarkersFollowTheRunningHostAndTheWindow) {
  namespace uc = corvane_desktop::update_commands;
  enum class Host { NeverStarted, Accepting, Paused };
  struct Window {
    const char* what;
    std::optional<bool> visible;  // the probe's answer: none when the window is missing or the question fails
  } windows[] = {{"visible", true}, {"hidden", false}, {"missing or failing", std::nullopt}};
  const auto check = [&](Host host, const char* host_word) {
    for (const auto& w : windows) {
      SCOPED_TRACE(testing::Message() << "host " << host_word << ", window " << w.what);
      uc::set_main_window_visibility_probe([v = w.visible] { return v; });
      uc::persist_hop_posture(*app_);
      EXPECT_EQ(uc::take_pause_after_update_marker(*app_), host == Host::Paused);
      EXPECT_EQ(uc::take_hidden_after_update_marker(*app_), w.visible == false);
      EXPECT_FALSE(uc::take_resume_host_marker(*app_));
    }
  };
  check(Host::NeverStarted, "never started");
  boot();
  check(Host::Accepting, "started and accepting");
  ASSERT_TRUE(hc::stop_host());
  ASSERT_TRUE(eventually([] { return !hc::get_status().accepting; }));
  check(Host::Paused, "started and paused");
  ASSERT_TRUE(start_host_accepting());
  ASSERT_TRUE(eventually([] { return hc::get_status().accepting; }));
  check(Host::Accepting, "resumed");
  uc::set_main_window_visibility_probe({});
  teardown();
  check(Host::NeverStarted, "torn down");
}

}  // namespace
}  // namespace hosting_e2e_test
