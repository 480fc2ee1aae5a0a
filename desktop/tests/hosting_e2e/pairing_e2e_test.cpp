// Pairing on a running host, end to end: the desktop's pairing commands
// drive the host runtime on the fake host platform with its real LAN
// server and the test relay. A round armed before and after the start, its
// panel and QR picture read back by an independent decoder, a code typed by
// a fresh viewer through the relay and the operator's decision, QR and
// tailnet pairings that show no card, the roster the relay is told, the
// removal of every controller, codeless tailnet confirms whose daemon waits
// are bounded while an established viewer stays connected, and the tailnet
// discovery responder following the host's pause and resume. No pairing
// code ever appears in a captured log.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane_core/base64.h"
#include "corvane_core/clock.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_host_core/tailscale_whois.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_host_platform.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/viewer_peer.h"
#include "corvane_testkit/ws_client.h"
#include "hosting_state.h"
#include "hosting_viewer.h"

namespace pairing_e2e_test {
namespace {

using hosting_viewer::first_text;
using hosting_viewer::LanViewer;
using hosting_viewer::plain;

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace hc = corvane_desktop::host_commands;
namespace hr = corvane_host_runtime::host_runtime;
namespace channel = corvane_core::channel;
namespace storage = corvane_core::storage;
namespace tw = corvane_host_core::tailscale_whois;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::Value;
using corvane_testkit::eventually;
using namespace std::chrono_literals;

constexpr std::string_view kDeclined = "[CV-HOST] tailnet verify declined — the pairing code is still the way in";

Bytes key_of(const corvane_testkit::ViewerPeer& viewer) {
  return Bytes(viewer.keys().public_key.begin(), viewer.keys().public_key.end());
}

Bytes host_public_key() {
  auto keys = corvane_core::crypto::load_or_generate_keypair();
  EXPECT_TRUE(keys);
  return keys ? Bytes(keys->public_key.begin(), keys->public_key.end()) : Bytes{};
}

// A direct-form PAIRING_CONFIRM as a viewer sends it to a host or the
// relay: [id, key, code, nil, nil, name, mode?, claim?].
Bytes confirm_frame(const corvane_testkit::ViewerPeer& viewer, const std::string& code, const std::string& name,
                    std::optional<std::string> mode = {}, std::optional<tw::TailnetClaim> claim = {}) {
  // Values refer to the bytes they are made from: the key must outlive them.
  const Bytes key = key_of(viewer);
  std::vector<Value> items{Value::str(viewer.device_id()), Value::bin(key), Value::str(code), Value::nil(),
                           Value::nil(), Value::str(name)};
  if (mode || claim) items.push_back(mode ? Value::str(*mode) : Value::nil());
  if (claim) {
    items.push_back(Value::map({Value::str("s"), Value::str(claim->node_stable_id), Value::str("l"),
                                Value::str(claim->login_name)}));
  }
  return plain(mt::PAIRING_CONFIRM, std::move(items));
}

// The picture as an independent renderer and decoder read it.
std::string decode_qr(const std::string& svg) {
  corvane_testkit::TempDir dir;
  std::ofstream(dir.path() / "qr.svg") << svg;
  const auto png = (dir.path() / "qr.png").string();
  auto rendered = corvane_testkit::run_child({"/usr/bin/rsvg-convert", "-o", png, (dir.path() / "qr.svg").string()});
  EXPECT_EQ(rendered.exit_code, 0) << rendered.err;
  auto decoded = corvane_testkit::run_child({"/usr/bin/zbarimg", "--raw", "-q", png});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  auto text = decoded.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// No captured line, message or field, holds the code.
void expect_code_absent(const corvane_testkit::LogCapture& logs, const std::string& code) {
  for (const auto& r : logs.records()) EXPECT_EQ(r.line().find(code), std::string::npos) << r.line();
}

// 127.<n>.<pid>: a loopback address of this process's own for port 47823.
std::string own_loopback(int n) {
  const auto pid = static_cast<unsigned>(::getpid());
  return fmt::format("127.{}.{}.{}", 200 + n, (pid >> 8) & 0xff, pid & 0xff);
}

tw::SelfIdentity self_identity() { return {"nSELF", "alice@example.com", 42, "desk", "tail", "tail.ts.net"}; }
tw::TailnetClaim claim() { return {"nLAPTOP", "alice@example.com"}; }

// A verifier to which every caller is the same user and login as this
// verified machine.
std::shared_ptr<corvane_testkit::FakeTailnetVerifier> same_login_verifier() {
  auto v = std::make_shared<corvane_testkit::FakeTailnetVerifier>();
  tw::TailnetPeer peer;
  peer.stable_id = "nLAPTOP";
  peer.name = "laptop.tail.ts.net.";
  peer.login_name = "alice@example.com";
  peer.user_id = 42;
  v->answers = {tw::Eligibility{tw::Eligibility::Eligible{peer}}};
  v->self = self_identity();
  v->pinned = tw::PinnedIdentity{"nSELF", "alice@example.com"};
  return v;
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.reset();
    for (const char* key : {"lan-port", "remote-login-enabled", "relay-url", "paired-clients", "agent-token"}) {
      std::error_code ec;
      fs::remove(hosting_state::app_data_dir() / key, ec);
    }
    std::error_code ec;
    fs::remove(hosting_state::app_data_dir() / std::string(tw::PIN_STATE_KEY), ec);
    ASSERT_TRUE(storage::save_tailscale_direct_enabled(false));
    ASSERT_TRUE(storage::write_state("relay-url", relay_.ws_url()));
    hr::clear_error();
    hr::status()->last_pairing.reset();
    hr::status()->pending_pairing.reset();
    ASSERT_FALSE(hr::HOST_STARTED.load());
    ASSERT_FALSE(hr::UI_CMD_TX.filled());
  }

  void TearDown() override {
    if (hr::UI_CMD_TX.filled()) teardown();
    hr::UI_CMD_TX.take();
    hr::HOST_STARTED.store(false);
    hr::PAIR_ON_START.store(false);
    hr::clear_error();
    platform_.reset();
  }

  template <class T>
  T run(net::awaitable<T> op) {
    return net::co_spawn(io_.executor(), std::move(op), net::use_future).get();
  }

  // Starts hosting; waits until the host accepts and its relay is up.
  nlohmann::json boot() {
    EXPECT_EQ(run(hc::start_host(*app_)), "starting");
    EXPECT_TRUE(wait_up());
    auto registered = relay_.wait_event("register", {{"platform", "Linux"}}, 5s);
    EXPECT_TRUE(registered);
    return registered.value_or(nlohmann::json::object());
  }

  bool wait_up() {
    return eventually(
        [] {
          auto s = hc::get_status();
          return s.accepting && s.relay == hr::RelayState::Connected;
        },
        5s);
  }

  void teardown() {
    auto [done_tx, done_rx] = channel::oneshot<std::monostate>();
    ASSERT_TRUE(hc::send_ui(hr::UiCmd::Teardown{std::move(done_tx)}));
    EXPECT_TRUE(done_rx.recv_timeout(5s)) << "no teardown completion";
  }

  std::uint16_t lan_port() { return static_cast<std::uint16_t>(std::stoul(storage::read_state("lan-port").value())); }

  std::string device_id() { return storage::get_or_create_device_id().value_or(""); }

  // The panel once it shows a code other than `not_code`.
  std::optional<hr::PairingPanel> wait_panel(const std::string& not_code = {}) {
    std::optional<hr::PairingPanel> panel;
    eventually(
        [&] {
          panel = hc::get_status().pairing;
          return panel && panel->code != not_code;
        },
        5s);
    if (panel && panel->code == not_code) return std::nullopt;
    return panel;
  }

  void pin_this_machine() {
    auto text = tw::pin_text(self_identity());
    ASSERT_TRUE(text);
    ASSERT_TRUE(storage::write_state(tw::PIN_STATE_KEY, *text));
  }

  corvane_testkit::FakeHostPlatform& platform_ = corvane_testkit::fake_host_platform();
  corvane_testkit::TestRelay relay_;
  corvane_testkit::IoThread io_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
  std::shared_ptr<corvane_desktop::app::App> app_ =
      corvane_testkit::headless_app(main_, hosting_state::app_data_dir());
};

// Asked before hosting runs: the start arms the round. Asked again while
// hosting: a new code replaces it, on the panel and at the relay.
TEST_F(Pairing, ARoundAskedBeforeTheStartIsArmedAndShownWithItsQrCode) {
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(run(hc::request_pairing(*app_)), "arming-on-start");
  ASSERT_TRUE(wait_up());
  auto panel = wait_panel();
  ASSERT_TRUE(panel);
  const auto now = corvane_core::clock::unix_now_secs();
  EXPECT_TRUE(std::regex_match(panel->code, std::regex("[1-9][0-9]{5}"))) << panel->code;
  EXPECT_GE(panel->expires_at_unix, now + 298);
  EXPECT_LE(panel->expires_at_unix, now + 300);
  EXPECT_FALSE(panel->lan_url);  // the fake machine has no LAN address
  ASSERT_TRUE(panel->payload_json);
  const auto payload = nlohmann::json::parse(*panel->payload_json);
  EXPECT_EQ(payload["c"], panel->code);
  EXPECT_EQ(payload["d"], device_id());
  EXPECT_EQ(payload["k"], corvane_core::base64::encode(host_public_key()));
  EXPECT_EQ(payload["r"], relay_.ws_url());
  EXPECT_EQ(payload["p"], "Linux");
  EXPECT_FALSE(payload.contains("t"));  // Tailscale-direct is off
  EXPECT_EQ(decode_qr(panel->qr_svg), *panel->payload_json);
  EXPECT_TRUE(relay_.wait_event("pairing_init", {{"device", device_id()}, {"code", panel->code}}, 5s));
  EXPECT_FALSE(hr::PAIR_ON_START.load());
  auto up = logs.find("host up");
  ASSERT_TRUE(up) << logs.dump();
  EXPECT_EQ(*up->field("armed"), "true");
  auto armed = logs.find("pairing armed");
  ASSERT_TRUE(armed);
  EXPECT_EQ(*armed->field("code_ref"), hr::pairing_code_ref(panel->code));

  EXPECT_EQ(run(hc::request_pairing(*app_)), "armed");
  auto second = wait_panel(panel->code);
  ASSERT_TRUE(second);
  EXPECT_TRUE(relay_.wait_event("pairing_init", {{"device", device_id()}, {"code", second->code}}, 5s));
  EXPECT_EQ(nlohmann::json::parse(*second->payload_json)["c"], second->code);
  teardown();
  EXPECT_FALSE(hc::get_status().pairing);
  expect_code_absent(logs, panel->code);
  expect_code_absent(logs, second->code);
}

// The relay forgets a round with the connection it came on: a host whose
// relay connection comes back announces its live round again, with the
// same code; without a round it announces none.
TEST_F(Pairing, ALiveRoundIsAnnouncedAgainWhenTheRelayComesBack) {
  boot();
  const auto reconnect = [&] {
    relay_.command("drop " + device_id());
    EXPECT_TRUE(relay_.wait_event("closed", nlohmann::json::object(), 5s));
    EXPECT_TRUE(relay_.wait_event("register", {{"device", device_id()}}, 20s));
    EXPECT_TRUE(wait_up());
  };
  reconnect();
  relay_.command("sync");
  EXPECT_TRUE(relay_.events("pairing_init").empty());

  EXPECT_EQ(run(hc::request_pairing(*app_)), "armed");
  const auto panel = wait_panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(relay_.wait_event("pairing_init", {{"device", device_id()}, {"code", panel->code}}, 5s));
  reconnect();
  EXPECT_TRUE(relay_.wait_event("pairing_init", {{"device", device_id()}, {"code", panel->code}}, 5s));
  EXPECT_EQ(relay_.events("pairing_init").size(), 2u);
  EXPECT_EQ(hc::get_status().pairing->code, panel->code);
}

// A fresh viewer types the code at the relay: the host holds the confirm
// for the operator, who approves it; the card shows the SAS both ends
// compute, the round ends and the host registers again with the roster.
TEST_F(Pairing, ACodeTypedThroughTheRelayIsHeldThenApproved) {
  corvane_testkit::LogCapture logs;
  boot();
  EXPECT_EQ(run(hc::request_pairing(*app_)), "armed");
  auto panel = wait_panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(relay_.wait_event("pairing_init", {{"code", panel->code}}, 5s));

  corvane_testkit::ViewerPeer viewer("viewer-fresh");
  corvane_testkit::WsTestClient at_relay;
  ASSERT_EQ(at_relay.connect(relay_.ws_url()), "");
  ASSERT_TRUE(at_relay.send(confirm_frame(viewer, panel->code, "Fresh Laptop")));
  EXPECT_TRUE(at_relay.read_type(mt::MSG_PAIRING_INIT, 5s));  // the host's identity, from the relay

  const auto sas = corvane_core::crypto::pairing_sas(host_public_key(), key_of(viewer));
  ASSERT_TRUE(eventually([] { return hc::get_status().pending_pairing.has_value(); }, 5s));
  const auto pending = *hc::get_status().pending_pairing;
  EXPECT_EQ(pending.client_device_id, "viewer-fresh");
  EXPECT_EQ(pending.client_name, "Fresh Laptop");
  EXPECT_EQ(pending.sas, sas);
  EXPECT_TRUE(pending.shows_sas);
  EXPECT_EQ(pending.origin, "code");
  EXPECT_TRUE(storage::load_paired_clients().empty());

  const auto registrations = relay_.events("register").size();
  EXPECT_TRUE(run(hc::decide_pending_pairing(true)));
  const auto after = hc::get_status();
  ASSERT_TRUE(after.last_pairing) << hr::status_json(after);
  EXPECT_EQ(after.last_pairing->sas, sas);
  EXPECT_EQ(after.last_pairing->client_device_id, "viewer-fresh");
  EXPECT_EQ(after.last_pairing->client_name, "Fresh Laptop");
  EXPECT_FALSE(after.pairing);
  EXPECT_FALSE(after.pending_pairing);
  ASSERT_EQ(after.paired_clients.size(), 1u);
  EXPECT_EQ(after.paired_clients[0].device_id, "viewer-fresh");
  EXPECT_EQ(after.paired_clients[0].origin, "code");
  EXPECT_EQ(after.paired_clients[0].public_key, corvane_core::base64::encode(key_of(viewer)));
  // The relay's token was stored: the host registers again with it and
  // announces its roster.
  EXPECT_TRUE(relay_.wait_event("paired_client_upload", {{"client", "viewer-fresh"}}, 5s));
  EXPECT_TRUE(eventually([&] { return relay_.events("register").size() > registrations; }, 5s));
  EXPECT_TRUE(logs.contains("agent JWT saved — re-registering + reconciling roster"));
  auto paired = logs.find("[CV-HOST] paired — host-side SAS");
  ASSERT_TRUE(paired) << logs.dump();
  EXPECT_EQ(*paired->field("mode"), "code");
  EXPECT_EQ(*paired->field("path"), "relay");

  // Decided: nothing is held any more.
  EXPECT_EQ(run(hc::decide_pending_pairing(true)), std::unexpected(std::string(hr::NO_PAIRING_TO_DECIDE)));
  expect_code_absent(logs, panel->code);
}

TEST_F(Pairing, ADeniedConfirmStoresNothing) {
  boot();
  EXPECT_EQ(run(hc::decide_pending_pairing(false)), std::unexpected(std::string(hr::NO_PAIRING_TO_DECIDE)));
  EXPECT_EQ(run(hc::request_pairing(*app_)), "armed");
  auto panel = wait_panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(relay_.wait_event("pairing_init", {{"code", panel->code}}, 5s));
  corvane_testkit::ViewerPeer viewer("viewer-denied");
  corvane_testkit::WsTestClient at_relay;
  ASSERT_EQ(at_relay.connect(relay_.ws_url()), "");
  ASSERT_TRUE(at_relay.send(confirm_frame(viewer, panel->code, "Stranger")));
  ASSERT_TRUE(eventually([] { return hc::get_status().pending_pairing.has_value(); }, 5s));
  EXPECT_TRUE(run(hc::decide_pending_pairing(false)));
  EXPECT_FALSE(hc::get_status().pending_pairing);
  EXPECT_FALSE(hc::get_status().last_pairing);
  EXPECT_TRUE(storage::load_paired_clients().empty());
  EXPECT_TRUE(hc::get_status().paired_clients.empty());
}

// A QR pairing over the LAN and a tailnet auto-pair pin the host key by
// other means: their SAS is logged, the card is left as it was.
TEST_F(Pairing, QrAndTailnetPairingsLeaveTheLastPairingCardAlone) {
  pin_this_machine();
  platform_.set_tailnet_verifier(same_login_verifier());
  corvane_testkit::LogCapture logs;
  boot();
  const hr::LastPairing card{"earlier", "Earlier Laptop", "111111", 1700000000};
  hr::status()->last_pairing = card;
  EXPECT_EQ(run(hc::request_pairing(*app_)), "armed");
  auto panel = wait_panel();
  ASSERT_TRUE(panel);

  corvane_testkit::ViewerPeer scanner("viewer-qr");
  corvane_testkit::WsTestClient lan;
  ASSERT_EQ(lan.connect("ws://127.0.0.1:" + std::to_string(lan_port()) + "/ws"), "");
  ASSERT_TRUE(lan.send(confirm_frame(scanner, panel->code, "Phone", "qr")));
  EXPECT_TRUE(lan.read_type(mt::MSG_PAIRING_INIT, 5s));
  ASSERT_TRUE(eventually([] { return hc::get_status().paired_clients.size() == 1; }, 5s));
  EXPECT_EQ(hc::get_status().paired_clients[0].origin, "qr");
  EXPECT_FALSE(hc::get_status().pairing);

  corvane_testkit::ViewerPeer laptop("viewer-tailnet");
  corvane_testkit::WsTestClient tailnet;
  ASSERT_EQ(tailnet.connect("ws://127.0.0.1:" + std::to_string(lan_port()) + "/ws"), "");
  ASSERT_TRUE(tailnet.send(confirm_frame(laptop, "", "Laptop", std::nullopt, claim())));
  EXPECT_TRUE(tailnet.read_type(mt::MSG_PAIRING_INIT, 5s));
  ASSERT_TRUE(eventually([] { return hc::get_status().paired_clients.size() == 2; }, 5s));
  EXPECT_EQ(hc::get_status().paired_clients[1].origin, "tailnet");

  EXPECT_EQ(hc::get_status().last_pairing, card);
  EXPECT_EQ(logs.count("[CV-HOST] QR pairing — SAS card suppressed (client pinned the host key from the QR)"), 2u)
      << logs.dump();
  auto sas_lines = logs.with_message("[CV-HOST] paired — host-side SAS");
  ASSERT_EQ(sas_lines.size(), 2u);
  EXPECT_EQ(*sas_lines[0].field("mode"), "qr");
  EXPECT_EQ(*sas_lines[0].field("path"), "direct");
  EXPECT_EQ(*sas_lines[1].field("mode"), "tailnet");
  expect_code_absent(logs, panel->code);
}

// Of an active client, an unpaired one and an active one whose key does
// not decode, the relay hears of the first alone, when it comes up.
TEST_F(Pairing, TheRelayHearsOfActiveClientsWithReadableKeysOnly) {
  corvane_testkit::ViewerPeer active("viewer-active");
  corvane_testkit::ViewerPeer gone("viewer-gone");
  storage::PairedClient bad;
  bad.user_id = "viewer-bad-key";
  bad.public_key = "not base64 at all!";
  bad.name = "Broken";
  bad.status = "active";
  storage::PairedClient unpaired;
  unpaired.user_id = gone.device_id();
  unpaired.public_key = gone.public_key_base64();
  unpaired.name = "Gone";
  unpaired.status = "unpaired";
  storage::PairedClient good;
  good.user_id = active.device_id();
  good.public_key = active.public_key_base64();
  good.name = "Active";
  good.status = "active";
  ASSERT_TRUE(storage::save_paired_clients({bad, unpaired, good}));
  boot();
  auto upload = relay_.wait_event("paired_client_upload", {{"client", "viewer-active"}}, 5s);
  ASSERT_TRUE(upload);
  relay_.command("sync");
  EXPECT_EQ(relay_.events("paired_client_upload").size(), 1u);
  // The view lists all three (the bad key without a fingerprint).
  const auto rows = hc::get_status().paired_clients;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].key_fingerprint);
  EXPECT_TRUE(rows[2].key_fingerprint);
}

// Removing every controller: the running host tells the relay and answers
// its count; without a runtime the store is emptied all the same.
TEST_F(Pairing, RemovingEveryControllerTellsTheRelayWhenHosting) {
  corvane_testkit::ViewerPeer a("viewer-a");
  corvane_testkit::ViewerPeer b("viewer-b");
  ASSERT_TRUE(storage::add_paired_client_with_origin(a.device_id(), a.public_key_base64(), "A", storage::PairingOrigin::Code));
  ASSERT_TRUE(storage::add_paired_client_with_origin(b.device_id(), b.public_key_base64(), "B", storage::PairingOrigin::Qr));
  hr::refresh_paired_clients_view();
  boot();
  EXPECT_EQ(run(hc::remove_all_paired_clients()), std::string(hc::REMOVED_AND_TOLD));
  EXPECT_TRUE(relay_.wait_event("unpair", {{"client", "viewer-a"}}, 5s));
  EXPECT_TRUE(relay_.wait_event("unpair", {{"client", "viewer-b"}}, 5s));
  EXPECT_TRUE(storage::load_paired_clients().empty());
  EXPECT_TRUE(hc::get_status().paired_clients.empty());
  // Nobody left: the count is 0.
  auto [tx, rx] = channel::oneshot<std::size_t>();
  ASSERT_TRUE(hc::send_ui(hr::UiCmd::UnpairAll{std::move(tx)}));
  auto count = rx.recv_timeout(5s);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  teardown();

  ASSERT_TRUE(storage::add_paired_client_with_origin(a.device_id(), a.public_key_base64(), "A", storage::PairingOrigin::Code));
  hr::refresh_paired_clients_view();
  EXPECT_EQ(run(hc::remove_all_paired_clients()), std::string(hc::REMOVED_NOT_TOLD));
  EXPECT_TRUE(storage::load_paired_clients().empty());
  EXPECT_TRUE(hc::get_status().paired_clients.empty());
}

// With the remote-login service owning hosting, no round stays asked for.
TEST_F(Pairing, ARoundThatCannotStartIsNotLeftAskedFor) {
  ASSERT_TRUE(storage::write_state("remote-login-enabled", "1"));
  EXPECT_EQ(run(hc::request_pairing(*app_)),
            std::unexpected(std::string("hosting did not start on this machine (skipped-remote-login-service-missing). "
                                        "If a background remote-login service owns hosting here, manage it from "
                                        "Settings instead.")));
  EXPECT_FALSE(hr::PAIR_ON_START.load());
  EXPECT_FALSE(hr::HOST_STARTED.load());
}

// Six codeless confirms from one LAN connection while the daemon takes 10 s
// to answer: each is given up after 3 s, and a viewer pinging every second
// on another connection keeps its session through the 18 s.
TEST_F(Pairing, TailnetWaitsAreBoundedAndAnEstablishedViewerStays) {
  pin_this_machine();
  auto verifier = same_login_verifier();
  auto release = std::make_shared<std::atomic<bool>>(false);
  verifier->before_verify = [release] {
    for (int i = 0; i < 1000 && !*release; ++i) std::this_thread::sleep_for(10ms);
  };
  platform_.set_tailnet_verifier(verifier);
  LanViewer viewer("viewer-live");
  LanViewer asker("viewer-asker");
  for (auto* v : {&viewer, &asker}) {
    ASSERT_TRUE(storage::add_paired_client_with_origin(v->peer.device_id(), v->peer.public_key_base64(), "Viewer",
                                                       storage::PairingOrigin::Code));
  }
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot();
  ASSERT_TRUE(viewer.connect(lan_port()));
  ASSERT_TRUE(viewer.establish(device_id()));
  ASSERT_TRUE(asker.connect(lan_port()));
  ASSERT_TRUE(asker.authenticate());

  std::atomic<bool> stop{false};
  std::atomic<int> pings{0};
  std::thread pinger([&] {
    while (!stop) {
      if (viewer.ping(static_cast<std::uint8_t>(pings++))) std::this_thread::sleep_for(1s);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    corvane_testkit::ViewerPeer laptop("laptop-" + std::to_string(i));
    ASSERT_TRUE(asker.ws.send(confirm_frame(laptop, "", "Laptop", std::nullopt, claim())));
  }
  const bool all_cut = eventually([&] { return logs.count(kDeclined) == 6; }, 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  // The queued pings reach the engine before its next silence check.
  std::this_thread::sleep_for(6s);
  stop = true;
  pinger.join();
  *release = true;
  ASSERT_TRUE(all_cut) << logs.dump();
  for (const auto& line : logs.with_message(kDeclined)) {
    EXPECT_EQ(*line.field("reason"), "tailscale localapi transport failure");
    EXPECT_EQ(*line.field("detail"), "timed out");
  }
  EXPECT_GE(took, 17s);
  EXPECT_LT(took, 26s);
  EXPECT_FALSE(logs.contains("[CV-SESSEND] session end decided")) << logs.dump();
  EXPECT_FALSE(viewer.session_ended);
  EXPECT_GE(pings.load(), 20);
  EXPECT_FALSE(hc::get_status().pending_pairing);
  EXPECT_EQ(storage::load_paired_clients().size(), 2u);
}

// An established LAN viewer that falls silent is reaped when its silence
// passes 15 s: the loop ticks the session engine at the deadline the engine
// names, not at the next of a round of 5 s ticks (which reaped it anywhere
// from 15 to 20 s after its last frame).
TEST_F(Pairing, ASilentLanViewerIsReapedAtItsDeadline) {
  LanViewer viewer("viewer-silent");
  ASSERT_TRUE(storage::add_paired_client_with_origin(viewer.peer.device_id(), viewer.peer.public_key_base64(),
                                                     "Viewer", storage::PairingOrigin::Code));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot();
  ASSERT_TRUE(viewer.connect(lan_port()));
  ASSERT_TRUE(viewer.establish(device_id()));
  // The client information was the viewer's last frame.
  const auto last_sent = std::chrono::steady_clock::now();
  const auto reaped = [&] {
    for (const auto& line : logs.with_message("[CV-SESSEND] session end decided")) {
      const auto* reason = line.field("reason");
      if (reason && *reason == "inbound_timeout_reap") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(reaped, 25s)) << logs.dump();
  const auto took = std::chrono::steady_clock::now() - last_sent;
  EXPECT_GE(took, 14'900ms);  // the host took the frame a moment before the test read the clock
  EXPECT_LT(took, 16'500ms) << "reaped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms after the viewer's last frame";
}

// An established viewer that asks for direct paths is told the empty ones
// while Tailscale-direct is off.
TEST_F(Pairing, AViewerAskingForDirectPathsHearsTheEmptyAnnouncement) {
  LanViewer viewer("viewer-paths");
  ASSERT_TRUE(storage::add_paired_client_with_origin(viewer.peer.device_id(), viewer.peer.public_key_base64(),
                                                     "Viewer", storage::PairingOrigin::Code));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot();
  ASSERT_TRUE(viewer.connect(lan_port()));
  corvane_testkit::ViewerClientInfo info;
  info.wants_direct_paths = true;
  ASSERT_TRUE(viewer.establish(device_id(), info));
  auto paths = viewer.read_sealed(mt::HOST_DIRECT_PATHS, 5s);
  ASSERT_TRUE(paths) << logs.dump();
  auto decoded = corvane_proto::HostDirectPaths::decode(paths->plaintext);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, corvane_proto::HostDirectPaths{});
  auto line = logs.find("[CV-HOST] direct-paths sent (0x5F)");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("empty"), "true");
}

// The discovery responder listens on the machine's Tailscale address (a
// loopback one here) from the start, is silent while paused and answers
// again once resumed.
TEST_F(Pairing, DiscoveryAnswersOnlyWhileAccepting) {
  pin_this_machine();
  platform_.set_tailnet_verifier(same_login_verifier());
  const std::string at = own_loopback(1);
  platform_.set_tailscale_ipv4(corvane_core::ip::Address::parse(at));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot();
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("[CV-HOST] tailnet discovery listening (verified, same-login callers only)"); }, 5s));
  EXPECT_TRUE(logs.contains("[CV-HOST] tailnet pairing door"));
  EXPECT_EQ(*logs.find("[CV-HOST] tailnet pairing door")->field("tailnet_verified_pairing"), "true");
  const std::string answer =
      fmt::format(R"(answer {{"v":1,"d":"{}","port":{},"p":"Linux"}})", device_id(), lan_port());
  EXPECT_EQ(corvane_testkit::python_discovery_probe(at), answer);
  ASSERT_TRUE(hc::stop_host());
  ASSERT_TRUE(eventually([] { return !hc::get_status().accepting; }));
  EXPECT_EQ(corvane_testkit::python_discovery_probe(at), "silent");
  ASSERT_TRUE(run(hc::start_host_accepting(*app_)));
  ASSERT_TRUE(eventually([] { return hc::get_status().accepting; }));
  EXPECT_EQ(corvane_testkit::python_discovery_probe(at), answer);
  teardown();
  EXPECT_TRUE(eventually([&] { return corvane_testkit::python_discovery_probe(at) == "refused"; }, 5s));
}

}  // namespace
}  // namespace pairing_e2e_test
