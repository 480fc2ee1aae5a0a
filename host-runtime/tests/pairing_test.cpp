// The host's pairing round and the operator's side of it: code references
// that a log reader cannot turn back into a code, the QR picture read back
// by an independent decoder, the record of a held confirm, the 5 s expiry
// of a round and of a hold, the operator's decision, and the Tailscale
// verdicts on codeless confirms against a scripted verifier, over a real
// LAN connection for the peer address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/hash.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_core/text.h"
#include "corvane_host_core/io/lan.h"
#include "corvane_host_core/io/transport.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/fake_roster_store.h"
#include "corvane_testkit/fake_tailnet_verifier.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/recording_injector.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/ws_client.h"

namespace pairing_test {
namespace {

namespace net = boost::asio;
namespace hr = corvane_host_runtime::host_runtime;
namespace sd = corvane_host_core::session_driver;
namespace pr = corvane_host_core::pairing;
namespace tw = corvane_host_core::tailscale_whois;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- references and the picture

TEST(PairingCodeRef, IsEightHexCharactersStableAndNotAPlainDigest) {
  // Eight hex characters are four bytes. The second call must give the same text, or log lines
  // about one code could not be matched with each other.
  const auto ref = hr::pairing_code_ref("482913");
  EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9a-f]{8}"))) << ref;
  EXPECT_EQ(hr::pairing_code_ref("482913"), ref);
  EXPECT_NE(hr::pairing_code_ref("482914"), ref);
  // A reader who hashes every six-digit code does not find it.
  const std::string code = "482913";
  // There are only a million six-digit codes, so a plain hash could be looked up in a table. The
  // first four bytes are taken to get the same eight characters as the reference; a longer text
  // would differ trivially.
  const auto digest = corvane_core::hash::sha256({reinterpret_cast<const std::uint8_t*>(code.data()), code.size()});
  EXPECT_NE(corvane_core::text::to_hex(std::span(digest).first(4)), ref);
}

// The key behind the reference is drawn per process: a log from one run says
// nothing about the same code in another. The test runs itself a second time.
TEST(PairingCodeRef, DiffersBetweenProcesses) {
  // This branch runs in the child process. It prints the reference and returns before reaching
  // run_child, which stops the test from starting itself without end.
  if (std::getenv("CORVANE_PRINT_CODE_REF") != nullptr) {
    std::cout << "code-ref " << hr::pairing_code_ref("482913") << "\n";
    return;
  }
  corvane_testkit::ChildOptions options;
  options.env["CORVANE_PRINT_CODE_REF"] = "1";
  // The link in /proc/self/exe leads to the running test binary, and the filter limits the child
  // to this test.
  auto other = corvane_testkit::run_child(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=PairingCodeRef.DiffersBetweenProcesses"},
      options);
  ASSERT_EQ(other.exit_code, 0) << other.err;
  std::smatch match;
  // Searched for and not compared as a whole, because the test framework prints its own lines to
  // the same output.
  ASSERT_TRUE(std::regex_search(other.out, match, std::regex("code-ref ([0-9a-f]{8})"))) << other.out;
  EXPECT_NE(match[1].str(), hr::pairing_code_ref("482913"));
}

// The picture as an independent renderer and decoder read it.
std::string decode_svg(const std::string& svg) {
  corvane_testkit::TempDir dir;
  const auto svg_path = dir.path() / "qr.svg";
  const auto png_path = dir.path() / "qr.png";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the renderer opens it.
  std::ofstream(svg_path) << svg;
  auto rendered = corvane_testkit::run_child({"/usr/bin/rsvg-convert", "-o", png_path.string(), svg_path.string()});
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_EQ(rendered.exit_code, 0) << rendered.err;
  // The raw option leaves out the symbol type that would otherwise precede the decoded text. The
  // trailing line break is printed by the tool and is stripped below.
  auto decoded = corvane_testkit::run_child({"/usr/bin/zbarimg", "--raw", "-q", png_path.string()});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  auto text = decoded.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(QrSvg, DecodesToThePayloadAtLeast360PixelsWideWithAQuietZone) {
  const std::string payload =
      R"({"c":"482913","d":"host-1","k":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","l":"ws://192.168.1.5:47800/ws",)"
      R"("n":"Desk","p":"Linux","r":"wss://relay.corvane.app/ws","v":4})";
  auto svg = hr::qr_svg(payload);
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_EQ(decode_svg(*svg), payload);
  EXPECT_NE(svg->find(R"(fill="#fff")"), std::string::npos);
  EXPECT_NE(svg->find(R"(fill="#000")"), std::string::npos);
  // Side = (modules + 8) × ceil(360 / (modules + 8)); the first dark module
  // (the finder pattern's corner) sits 4 modules in.
  std::smatch m;
  // The pattern contains a parenthesis followed by a quote, which would end a plain raw string;
  // hence the delimiter "re".
  ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(width="(\d+)")re")));
  // Read out now because the next search overwrites m.
  const int side = std::stoi(m[1]);
  // The first drawn piece starts at the corner of the finder pattern and is one module long, so
  // its length gives the module size and its start the width of the quiet zone.
  ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"(d="M(\d+),(\d+)h(\d+))")));
  const int module = std::stoi(m[3]);
  EXPECT_EQ(std::stoi(m[1]), 4 * module);
  EXPECT_EQ(std::stoi(m[2]), 4 * module);
  ASSERT_EQ(side % module, 0);
  const int across = side / module;
  EXPECT_GE(side, 360);
  // The integer form of rounding up, so that the side reaches 360. With 61 modules across, (360 +
  // 60) / 61 = 6 and the side is 366.
  EXPECT_EQ(module, std::max(1, (360 + across - 1) / across));
  // across includes four quiet modules on both sides, hence the 8. For 61 across, 53 modules
  // remain, and 53 - 17 = 36 is a multiple of 4: version 9.
  EXPECT_EQ((across - 8 - 17) % 4, 0) << "a QR code is 17 + 4 × version modules wide";
}

TEST(QrSvg, RefusesWhatNoQrCodeHolds) {
  // Lower-case letters need byte mode, where the largest QR code holds 2953 bytes, so 8000 cannot
  // fit at any error correction level.
  EXPECT_FALSE(hr::qr_svg(std::string(8000, 'x')));
  EXPECT_FALSE(hr::qr_svg(""));
}

// ---------------------------------------------------------------- the held confirm's record

TEST(PendingPairingForHold, ShowsTheSasOnlyWhereNothingElsePinsTheKey) {
  // The node id and the number in this card do not reach the pending record: the last check below
  // expects just the name, the login and the flag.
  const pr::TailnetPeerCard card{"nLAPTOP", "laptop", "bob@example.com", 7, true};
  struct Case {
    pr::PairingMode mode;
    bool shows_sas;
    std::optional<std::string> origin;
  } cases[] = {
      {pr::PairingMode::Code, true, "code"},
      {pr::PairingMode::Unstated, true, std::nullopt},
      {pr::PairingMode::Qr, false, "qr"},
      {pr::PairingMode::Tailnet, false, "tailnet"},
  };
  for (const auto& c : cases) {
    // The mode alone decides both the SAS flag and the origin here. Unstated is handled like Code
    // for the flag but leaves the origin empty, so the panel's record does not claim a way of
    // pairing that the client did not state.
    auto p = hr::pending_pairing_for_hold("viewer-1", "Laptop", "123456", 1700000300, c.mode, std::nullopt);
    EXPECT_EQ(p, (hr::PendingPairing{"viewer-1", "Laptop", "123456", 1700000300, c.shows_sas, c.origin, std::nullopt}))
        << pr::pairing_mode_name(c.mode);
  }
  auto t = hr::pending_pairing_for_hold("viewer-1", "Laptop", "123456", 1, pr::PairingMode::Tailnet, card);
  EXPECT_EQ(t.tailnet, (hr::PendingTailnetPeer{"laptop", "bob@example.com", true}));
}

// ---------------------------------------------------------------- direct paths

TEST(DirectPathsAnnouncement, SaysOnlyWhatChangedAndNothingWithoutAnAddress) {
  using Paths = corvane_proto::HostDirectPaths;
  const std::string url = "ws://100.64.0.5:40123/ws";
  const Paths tailnet{url, std::nullopt};
  const Paths empty{};
  struct Case {
    const char* name;
    bool setting;
    std::optional<std::string> v4;
    // An empty optional means that nothing was announced yet, which is not the same as having
    // announced empty paths. Turning the setting off in the first state still sends the empty
    // announcement; in the second it is already out and is not repeated.
    std::optional<Paths> last;
    std::optional<Paths> said;
  } cases[] = {
      {"on, no tailnet address: nothing, not even the empty one", true, std::nullopt, std::nullopt, std::nullopt},
      {"on, no address, something said before: still nothing", true, std::nullopt, tailnet, std::nullopt},
      {"on with an address: the URL", true, url, std::nullopt, tailnet},
      {"on, unchanged since the last one: nothing", true, url, tailnet, std::nullopt},
      {"off: the empty announcement", false, url, std::nullopt, empty},
      {"off after the URL: the empty announcement", false, std::nullopt, tailnet, empty},
      {"off twice: once", false, std::nullopt, empty, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::direct_paths_announcement(c.setting, c.v4, c.last), c.said) << c.name;
}

// ---------------------------------------------------------------- the engine around a hold

Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  // The body is positional, which is why relay_confirm puts a nil in the place of a value it does
  // not have instead of leaving it out.
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

// A real SessionDriver with a fresh key pair over a fake roster and a recording injector. Tests
// drive it through frames and read the effect from the returned actions and from roster.records.
struct Engine {
  Engine() {
    auto keys = corvane_core::crypto::generate_keypair();
    EXPECT_TRUE(keys);
    sd::HostIdentity identity{"host-1", "Desk", "Linux", Bytes(keys->private_key.begin(), keys->private_key.end()),
                              Bytes(keys->public_key.begin(), keys->public_key.end())};
    sd::DriverConfig config;
    config.tailnet_door = true;
    driver = std::make_unique<sd::SessionDriver>(identity, config, roster, corvane_core::random::system_random());
  }

  // The relay's forwarded confirm of a code pairing, as the test relay
  // sends it: held for the operator (an unknown client).
  sd::Actions relay_confirm(Clock::time_point now) {
    // The time is passed in, and the hold's age counts from it. Tests can therefore cross its
    // lifetime by adding seconds to t0 without waiting.
    return driver->handle_frame(sd::Source::relay(),
                                plain(mt::PAIRING_CONFIRM, {Value::str("host-1"), Value::bin(viewer_key),
                                                            Value::str("viewer-1"), Value::str("token-1"),
                                                            Value::str("Laptop"), Value::nil(), Value::str("code")}),
                                injector, now);
  }

  // Declared before driver and so destroyed after it: the driver writes into this very object,
  // which is how the tests see what was stored.
  corvane_testkit::FakeRosterStore roster;
  corvane_testkit::RecordingInjector injector;
  std::unique_ptr<sd::SessionDriver> driver;
  // Parentheses are needed: this is 32 bytes of value 7, while braces would make a list of two
  // bytes.
  Bytes viewer_key = Bytes(32, 7);
};

TEST(PairingExpiry, ARoundAndAHoldLeaveThePanelOnlyPastTheirLifetime) {
  Engine e;
  const auto t0 = Clock::now();
  // The round and the hold below start at the same t0, so one call can be checked against both
  // lifetimes.
  std::optional<pr::PairingState> round = pr::PairingState{"482913", t0};
  hr::status()->pairing = hr::PairingPanel{"<svg/>", "482913", std::nullopt, 1, "{}"};
  ASSERT_FALSE(e.relay_confirm(t0).empty());
  // The driver keeps the hold and the status record keeps what the panel shows. relay_confirm
  // fills just the first, so the second is set by hand.
  hr::status()->pending_pairing = hr::pending_pairing_for_hold("viewer-1", "Laptop", "1", 1, pr::PairingMode::Code, {});

  corvane_testkit::LogCapture logs;
  // At exactly 300 s both are still valid; the limit is passed only beyond that.
  hr::expire_pairing(round, *e.driver, t0 + 300s);
  EXPECT_TRUE(round);
  EXPECT_TRUE(hr::status_snapshot().pairing);
  EXPECT_TRUE(hr::status_snapshot().pending_pairing);
  EXPECT_FALSE(logs.contains("pairing round expired — re-arm from the panel"));

  // One call clears all three places: the round passed by reference, the hold's record and the
  // shown panel.
  hr::expire_pairing(round, *e.driver, t0 + 301s);
  EXPECT_FALSE(round);
  EXPECT_FALSE(hr::status_snapshot().pairing);
  EXPECT_FALSE(hr::status_snapshot().pending_pairing);
  EXPECT_EQ(logs.count("pairing round expired — re-arm from the panel"), 1u);
  // With the round already gone, a later call has nothing to expire and must not log the line
  // again.
  hr::expire_pairing(round, *e.driver, t0 + 306s);
  EXPECT_EQ(logs.count("pairing round expired — re-arm from the panel"), 1u);
}

TEST(DecideHeldPairing, ApproveStoresDenyDoesNotAndNothingHeldIsRefused) {
  const auto t0 = Clock::now();
  {
    Engine e;
    ASSERT_FALSE(e.relay_confirm(t0).empty());
    // A blank record is enough here, since the check is that the decision removes it.
    hr::status()->pending_pairing = hr::PendingPairing{};
    auto approved = hr::decide_held_pairing(*e.driver, true, t0 + 10s, std::nullopt);
    ASSERT_TRUE(approved) << approved.error();
    // Asserted before the element access below. The Paired action is expected first and Reregister
    // last.
    ASSERT_FALSE(approved->empty());
    const auto* paired = (*approved)[0].get_if<sd::Action::Paired>();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->client_device_id, "viewer-1");
    EXPECT_EQ(paired->mode, pr::PairingMode::Code);
    EXPECT_TRUE(paired->via_relay);
    EXPECT_TRUE(approved->back().is<sd::Action::Reregister>());  // the relay's token was stored
    ASSERT_EQ(e.roster.records.size(), 1u);
    // The roster keeps the key as Base64 text, so the raw key is encoded before comparing.
    EXPECT_EQ(e.roster.records[0].public_key, corvane_core::base64::encode(e.viewer_key));
    EXPECT_FALSE(hr::status_snapshot().pending_pairing);
    // Decided once: nothing is held any more.
    EXPECT_EQ(hr::decide_held_pairing(*e.driver, true, t0 + 11s, std::nullopt),
              std::unexpected(std::string(hr::NO_PAIRING_TO_DECIDE)));
  }
  {
    Engine e;
    ASSERT_FALSE(e.relay_confirm(t0).empty());
    auto denied = hr::decide_held_pairing(*e.driver, false, t0 + 10s, std::nullopt);
    ASSERT_TRUE(denied);
    // Denying succeeds with an empty list of actions. That differs from having nothing to decide,
    // which is an error.
    EXPECT_TRUE(denied->empty());
    EXPECT_TRUE(e.roster.records.empty());
  }
  {
    Engine e;
    ASSERT_FALSE(e.relay_confirm(t0).empty());
    hr::status()->pending_pairing = hr::PendingPairing{};
    // An outdated hold is refused by the decision itself, although expire_pairing has not run in
    // this block, and the shown record is cleared all the same.
    EXPECT_EQ(hr::decide_held_pairing(*e.driver, true, t0 + 301s, std::nullopt),
              std::unexpected(std::string(hr::NO_PAIRING_TO_DECIDE)));
    EXPECT_TRUE(e.roster.records.empty());
    EXPECT_FALSE(hr::status_snapshot().pending_pairing);
  }
}

// ---------------------------------------------------------------- Tailscale verdicts

tw::TailnetPeer laptop_peer() {
  // Login and user id match self_identity(), which makes this a same-login peer. The scripted
  // verifier gives this answer although the address it is asked about is the loopback one.
  tw::TailnetPeer p;
  p.stable_id = "nLAPTOP";
  p.name = "laptop.tail1234.ts.net.";
  p.login_name = "alice@example.com";
  p.user_id = 42;
  p.addresses = {"100.64.0.7/32"};
  p.allowed_ips = {"100.64.0.7/32"};
  p.online = true;
  return p;
}
tw::SelfIdentity self_identity() { return {"nSELF", "alice@example.com", 42, "desk", "tail1234", "tail1234.ts.net"}; }
// The node id and login equal those of self_identity(). A test that leaves the pin out gets a
// machine that counts as not verified.
tw::PinnedIdentity pin() { return {"nSELF", "alice@example.com"}; }
// The claim agrees with laptop_peer() in node id and login, so a refusal in these tests has
// another cause than a false claim.
tw::TailnetClaim claim() { return {"nLAPTOP", "alice@example.com"}; }
tw::VerifyAnswer eligible() { return tw::Eligibility{tw::Eligibility::Eligible{laptop_peer()}}; }

// A LAN server on loopback with one viewer connected to it, for a real
// peer address.
struct LanPeer {
  LanPeer() {
    auto [tx, rx] = corvane_core::channel::bounded<corvane_host_core::transport::HostInbound>(64);
    inbound = std::move(rx);
    auto started = corvane_host_core::transport::lan::LanServer::start(io.executor(), std::nullopt, std::move(tx));
    EXPECT_TRUE(started);
    lan.emplace(std::move(*started));
    // The server picks its port, so the address is put together after the start. An empty string
    // from connect means success.
    EXPECT_EQ(client.connect("ws://127.0.0.1:" + std::to_string(lan->port()) + "/ws"), "");
    // A first frame is sent because the connection id is learned from the inbound frame it causes;
    // the client itself does not know that id.
    const Bytes hello = plain(mt::AUTH_REQUEST, {Value::str("viewer-1"), Value::str("test")});
    EXPECT_TRUE(client.send(hello));
    // Looks up to 500 times with 10 ms between empty looks, about 5 s in all. Other inbound items
    // are passed over.
    for (int i = 0; i < 500 && !conn; ++i) {
      if (auto item = inbound.try_recv()) {
        if (auto* f = std::get_if<corvane_host_core::transport::HostInbound::LanFrame>(&item->value)) conn = f->conn_id;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_TRUE(conn);
  }
  ~LanPeer() {
    client.close();
    lan->close_all();
  }

  sd::Actions resolve(sd::Actions batch, sd::SessionDriver& driver,
                      std::shared_ptr<tw::TailnetVerifier> verifier, std::chrono::milliseconds bound = 3s) {
    // Runs the coroutine on the I/O thread and blocks the test thread until it is done, so the
    // references to driver and lan stay valid throughout. Calling this from the I/O thread itself
    // would deadlock.
    return net::co_spawn(io.executor(),
                         hr::resolve_tailnet_verifications(std::move(batch), driver, *lan, std::move(verifier), bound),
                         net::use_future)
        .get();
  }

  // Declared first so that it is destroyed last: the LAN server runs on this executor.
  corvane_testkit::IoThread io;
  corvane_host_core::transport::InboundReceiver inbound;
  std::optional<corvane_host_core::transport::lan::LanServer> lan;
  corvane_testkit::WsTestClient client;
  std::optional<std::uint64_t> conn;
};

// A tailnet confirm from "laptop-1", not from the "viewer-1" that opened the connection. The route
// alone ties the request to a peer address.
sd::Action request_on(sd::Source route, std::optional<tw::TailnetClaim> c = claim()) {
  return sd::Action::TailnetVerifyRequest{route, sd::TailnetConfirm{"laptop-1", "Laptop", Bytes(32, 9), std::move(c)}};
}

// A harmless action that can be told apart by its byte. Placed around a request, markers show that
// neighbours pass through unchanged and where the request's result went.
sd::Action marker(std::uint8_t n) { return sd::Action::Send{sd::Source::relay(), Bytes{n}}; }

class TailnetVerify : public ::testing::Test {
 protected:
  // Shared, because a call that was cut off may still be running in the verifier after the test
  // stopped waiting for it.
  std::shared_ptr<corvane_testkit::FakeTailnetVerifier> verifier = std::make_shared<corvane_testkit::FakeTailnetVerifier>();
  Engine engine;
  // Last member, so it goes first: the connection and its I/O thread end while the driver and the
  // verifier still exist.
  LanPeer peer;
};

TEST_F(TailnetVerify, ABatchWithoutARequestAndARelayRequestPassQuietly) {
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  // A relay route has no peer address to ask about. The request disappears without a question to
  // the verifier and without a line at Info or above.
  auto out = peer.resolve({marker(1), request_on(sd::Source::relay()), marker(2)}, *engine.driver, verifier);
  EXPECT_EQ(out, (sd::Actions{marker(1), marker(2)}));
  EXPECT_TRUE(verifier->asked.empty());
  EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

TEST_F(TailnetVerify, EveryWayToDeclineDropsOnlyTheRequest) {
  const std::string declined = "[CV-HOST] tailnet verify declined — the pairing code is still the way in";
  {
    corvane_testkit::LogCapture logs;
    // An id 100 above the real one belongs to no connection, which is what the driver would see if
    // the client had left in the meantime.
    auto out = peer.resolve({marker(1), request_on(sd::Source::lan(*peer.conn + 100)), marker(2)}, *engine.driver,
                            verifier);
    EXPECT_EQ(out, (sd::Actions{marker(1), marker(2)}));
    auto line = logs.find("[CV-HOST] tailnet verify: the connection closed before the daemon could be asked");
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
    EXPECT_EQ(*line->field("client_device_id"), "laptop-1");
  }
  {
    corvane_testkit::LogCapture logs;
    verifier->answers = {std::unexpected(tw::WhoisError{tw::WhoisError::Kind::Refused, {}, 403})};
    auto out = peer.resolve({request_on(sd::Source::lan(*peer.conn))}, *engine.driver, verifier);
    EXPECT_TRUE(out.empty());
    auto line = logs.find(declined);
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(*line->field("reason"), "tailscale localapi refused the address");
    // One question so far: the closed connection in the block above did not get as far as the
    // verifier. The address comes from the real socket, hence loopback.
    ASSERT_EQ(verifier->asked.size(), 1u);
    EXPECT_EQ(verifier->asked[0].address.to_string(), "127.0.0.1");
  }
  {
    corvane_testkit::LogCapture logs;
    // The daemon did answer here, so the log line differs from the one for a daemon that refused
    // or failed.
    verifier->answers = {tw::Eligibility{tw::Eligibility::Tagged{{"tag:server"}}}};
    EXPECT_TRUE(peer.resolve({request_on(sd::Source::lan(*peer.conn))}, *engine.driver, verifier).empty());
    EXPECT_TRUE(logs.contains("[CV-HOST] tailnet verify: the daemon answered and the peer is not eligible"));
  }
  {
    corvane_testkit::LogCapture logs;
    verifier->answers = {eligible()};
    // The first question succeeds and the second, about this machine, fails. An eligible peer
    // alone must not lead to a hold or a pairing.
    verifier->self = std::unexpected(tw::WhoisError{tw::WhoisError::Kind::Transport, "connection reset by peer", 0});
    EXPECT_TRUE(peer.resolve({request_on(sd::Source::lan(*peer.conn))}, *engine.driver, verifier).empty());
    auto line = logs.find("[CV-HOST] tailnet verify: the daemon stopped answering between the whois and the card");
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(*line->field("reason"), "tailscale localapi transport failure");
  }
  {
    corvane_testkit::LogCapture logs;
    // A null verifier stands for a platform without this check and has to end in the ordinary
    // decline, not in a crash.
    EXPECT_TRUE(peer.resolve({request_on(sd::Source::lan(*peer.conn))}, *engine.driver, nullptr).empty());
    auto line = logs.find(declined);
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(*line->field("reason"), "tailnet verification unsupported on this platform");
  }
  // The engine is shared by the five blocks above, so one check at the end covers them: none left
  // a hold or a stored client.
  EXPECT_FALSE(engine.driver->held_confirm());
  EXPECT_TRUE(engine.roster.records.empty());
}

TEST_F(TailnetVerify, AReasonHoldsForTheOperatorInTheRequestsPlace) {
  verifier->answers = {eligible()};
  verifier->self = self_identity();  // no pin: not verified
  corvane_testkit::LogCapture logs;
  auto out = peer.resolve({marker(1), request_on(sd::Source::lan(*peer.conn)), marker(2)}, *engine.driver, verifier);
  // Still three actions: the request is replaced at its own position, between the markers, and
  // nothing is appended at the end.
  ASSERT_EQ(out.size(), 3u) << logs.dump();
  EXPECT_EQ(out[0], marker(1));
  const auto* held = out[1].get_if<sd::Action::HoldPairingConfirm>();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->mode, pr::PairingMode::Tailnet);
  ASSERT_TRUE(held->tailnet);
  EXPECT_EQ(held->tailnet->stable_node_id, "nLAPTOP");
  EXPECT_EQ(out[2], marker(2));
  auto line = logs.find("[CV-HOST] tailnet verify: not same-login verified on both ends — the operator decides");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("why"), "this machine is not verified with Tailscale");
  // One question is enough, since the re-check belongs to a pairing about to be stored and here
  // the operator decides first.
  EXPECT_EQ(verifier->asked.size(), 1u);
  EXPECT_TRUE(engine.driver->held_confirm());
}

TEST_F(TailnetVerify, SameLoginPairsAfterTheRecheck) {
  verifier->answers = {eligible()};
  verifier->self = self_identity();
  // The pin is the one difference in the setup from the test before, and it turns a hold into a
  // pairing without the operator.
  verifier->pinned = pin();
  auto out = peer.resolve({marker(1), request_on(sd::Source::lan(*peer.conn)), marker(2)}, *engine.driver, verifier);
  // One request may become several actions. At least the Paired and one more must stand between
  // the markers, so the second marker is looked up from the end.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.front(), marker(1));
  EXPECT_EQ(out.back(), marker(2));
  const auto* paired = out[1].get_if<sd::Action::Paired>();
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->mode, pr::PairingMode::Tailnet);
  EXPECT_EQ(verifier->asked.size(), 2u);  // the whois, then the re-check
  ASSERT_EQ(engine.roster.records.size(), 1u);
  // Stored under the device id from the confirm, not under the Tailscale node id.
  EXPECT_EQ(engine.roster.records[0].user_id, "laptop-1");
}

TEST_F(TailnetVerify, ADaemonThatDoesNotAnswerIsCutAtTheBound) {
  verifier->answers = {eligible()};
  // The held call outlives the test's wait: what it reads is shared.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Blocks the fake for up to 500 × 10 ms = 5 s, far longer than the 300 ms bound, until the flag
  // is set after the wait.
  verifier->before_verify = [release] {
    for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(10ms);
  };
  corvane_testkit::LogCapture logs;
  const auto started = Clock::now();
  auto out = peer.resolve({request_on(sd::Source::lan(*peer.conn)), marker(3)}, *engine.driver, verifier, 300ms);
  const auto took = Clock::now() - started;
  *release = true;
  EXPECT_EQ(out, (sd::Actions{marker(3)}));
  // Less than the 5 s the fake could block, so finishing in time shows that the wait was cut and
  // did not simply run out.
  EXPECT_LT(took, 4s);  // a generous ceiling; the bound itself is 300 ms
  auto line = logs.find("[CV-HOST] tailnet verify declined — the pairing code is still the way in");
  ASSERT_TRUE(line) << logs.dump();
  // A timeout is reported as a transport failure; the detail field is what tells it from a broken
  // connection.
  EXPECT_EQ(*line->field("reason"), "tailscale localapi transport failure");
  EXPECT_EQ(*line->field("detail"), "timed out");
}

TEST_F(TailnetVerify, TheRecheckOfAHeldPeer) {
  // Like LanPeer::resolve, this blocks until the coroutine on the I/O thread has finished, so the
  // captured references stay valid.
  auto recheck = [&](sd::Source source) {
    return net::co_spawn(peer.io.executor(), hr::tailnet_recheck(source, *peer.lan, verifier), net::use_future).get();
  };
  // Without a peer address there is nothing to ask, and the answer is an error with its default
  // values. No answer has been scripted yet at this point.
  EXPECT_EQ(recheck(sd::Source::relay()), tw::VerifyAnswer(std::unexpected(tw::WhoisError{})));
  EXPECT_EQ(recheck(sd::Source::lan(*peer.conn + 100)),
            tw::VerifyAnswer(std::unexpected(tw::WhoisError{tw::WhoisError::Kind::Transport,
                                                            "the connection closed before the approval", 0})));
  verifier->answers = {eligible()};
  // With a live connection the verifier's answer is handed back unchanged; judging it is left to
  // the caller.
  EXPECT_EQ(recheck(sd::Source::lan(*peer.conn)), eligible());
}

}  // namespace
}  // namespace pairing_test
