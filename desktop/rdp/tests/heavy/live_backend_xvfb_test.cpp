// A live RDP session driven only through the desktop's backend and state
// machine, against FreeRDP's shadow server on the test's own Xvfb; the
// session windows are a recording tile sink.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_desktop/rdp/live_backend.h"
#include "corvane_desktop/rdp/rdp_copy.h"
#include "corvane_desktop/rdp/session.h"
#include "corvane_rdp/io/session.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shadow_rdp.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/threads.h"
#include "corvane_testkit/viewer_fakes.h"

namespace rdp_live_backend_test {
namespace {

// Plays the session layer by hand: the test thread polls a LiveRdpBackend for events, feeds them
// to an RdpSession and carries the resulting actions back to the backend, all inside Pump. A
// backend has to be begun before a pump turned on it can see events, and it has to outlive that
// pump. The checks then read what the pump recorded, the pixels in the sink and the number of
// engine threads left. The far end is a shadow server, a small Python probe or an address with no
// listener. The initializer sets FreeRDP's log level before main and keeps a level already in the
// environment.
const bool quiet_freerdp = [] { return ::setenv("WLOG_LEVEL", "ERROR", 0) == 0; }();

using namespace corvane_desktop::rdp;
using namespace std::chrono_literals;
using backend::BackendEvent;
using backend::ConnectParams;
using live_backend::LiveRdpBackend;
namespace ev = backend::event;
namespace act = session::action;

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret pw";

// The default size matches the 640 x 480 area the first test paints and the desktop size it
// expects back. The core data test overwrites both sides.
ConnectParams params_for(std::uint16_t port, profile::SecurityMode security, std::string host = "127.0.0.1") {
  ConnectParams p;
  p.host = std::move(host);
  p.username = kUser;
  p.port = port;
  p.width = 640;
  p.height = 480;
  p.security = security;
  return p;
}

// The B,G,R,A pixel at (x, y) of the latest update covering it, as 0xRRGGBB.
std::optional<std::uint32_t> pixel_at(const corvane_testkit::RecordingTileSink& sink, std::uint32_t x, std::uint32_t y) {
  // The loop runs through to the end without a break, so a later update replaces an earlier match:
  // black painted first and blue painted over it gives blue.
  std::optional<std::uint32_t> found;
  for (const auto& u : sink.updates()) {
    const auto& r = u.rect;
    // Half-open bounds: a rectangle at x 100 with width 200 covers 100 to 299. Skipping smaller x
    // and y here also keeps the unsigned subtractions below from wrapping.
    if (x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height) continue;
    // Rows are packed with no padding, four bytes a pixel. For (150, 150) in a 200-wide update at
    // (100, 100) the offset is (50 * 200 + 50) * 4 = 40200.
    const std::uint8_t* p = u.pixels.data() + (std::size_t{y - r.y} * r.width + (x - r.x)) * 4;
    found = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }
  return found;
}

// Compares channel by channel, since the difference of the whole numbers would weigh red far above
// blue. Against 0x2060C0, 0x2868C8 passes with 8 on each channel and 0x2060C9 fails with 9 on
// blue.
bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    // The casts to int come before the subtraction; in unsigned arithmetic a slightly smaller
    // channel would wrap to a huge difference.
    if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 8) return false;
  }
  return true;
}

// The pump thread's part, as the live session plays it: events into the
// state machine, its actions carried out; the user accepts the certificate
// (when `accept`) and types `password` when asked.
struct Pump {
  // Borrowed, not owned: the tests declare the backend before the pump, so it is destroyed after
  // it.
  LiveRdpBackend& backend;
  session::RdpSession machine;
  bool accept = true;
  // When empty, a request for the password is left unanswered and the engine stays waiting, which
  // the cancel test depends on.
  std::optional<std::string> password;
  std::vector<std::string> seen;  // event names in order
  // Set when the machine approves the certificate, whether after a review or through a pin;
  // until() uses it to catch a password request that comes too early.
  bool answered_certificate = false;
  // The sentence the user would read, not the reason code, so the tests compare the wording
  // itself.
  std::optional<std::string> failure;
  // Stays empty when the machine trusts the certificate through a pin it was given, because no
  // PinCertificate action comes then.
  std::optional<std::string> pinned;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // Starts the machine at once, so it is ready for the first event. The security mode should be
  // the one the backend was begun with; a null pin leads to the certificate review.
  Pump(LiveRdpBackend& b, std::optional<std::string> pin, profile::SecurityMode security)
      : backend(b), machine(std::move(pin), security) {
    machine.start();
  }

  // The machine is given time as milliseconds since the pump was made, not as a clock reading.
  std::chrono::milliseconds now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // Actions are carried out in order. Those not listed here are ignored, as they concern parts of
  // the interface that these tests do not have.
  void carry(std::vector<session::UxAction> actions) {
    for (auto& a : actions) {
      if (auto* show = std::get_if<act::ShowCertificate>(&a)) {
        // Answering the review yields further actions, such as the approval and the pin, so they
        // are carried out by a nested call before the rest of the outer list.
        carry(accept ? machine.accept_certificate(show->facts.sha256_hex()) : machine.reject_certificate());
      } else if (auto* pin = std::get_if<act::PinCertificate>(&a)) {
        pinned = pin->fingerprint;
      } else if (std::holds_alternative<act::ApproveCertificate>(a)) {
        answered_certificate = true;
        EXPECT_TRUE(backend.answer_certificate(true));
      } else if (std::holds_alternative<act::SupplyPassword>(a)) {
        // The password is not cleared after use, so a second request would be answered with the
        // same one.
        if (password) {
          EXPECT_TRUE(backend.supply_credentials(secret::Secret::copy_of(*password)));
        }
      } else if (auto* f = std::get_if<act::RecordFailure>(&a)) {
        failure = session::failure_copy(f->reason);
      } else if (std::holds_alternative<act::Cancel>(a)) {
        backend.cancel();
      }
    }
  }

  // Turns until `done` holds after an event (true) or the time runs out.
  bool until(const std::function<bool(const BackendEvent&)>& done, std::chrono::milliseconds within = 30s) {
    // The deadline is checked between rounds, not between events: a queue being drained is
    // finished first.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      // Returns right after the matching event and leaves later ones queued, so a test can wait
      // for DesktopReady and then call again for the end.
      while (auto e = backend.next_event()) {
        // Indexed by the event variant's index, so the names must stay in the order of its
        // alternatives, and a new alternative needs a name here.
        static const char* kNames[] = {"Certificate",  "CredentialsRequested", "DesktopReady",
                                       "DesktopResized", "AuthFailed",         "Ended"};
        seen.emplace_back(kNames[e->index()]);
        if (std::holds_alternative<ev::CredentialsRequested>(*e) && !answered_certificate) {
          // The added words make the exact comparisons of `seen` fail when a password is requested
          // before the certificate was approved.
          seen.back() += " (before the review was answered)";
        }
        // Carried out before `done` is asked, so the failure, pin or password belonging to the
        // matching event is already dealt with when the caller goes on.
        carry(machine.on_event(*e, now()));
        if (done(*e)) return true;
      }
      // Ticks on every round, with or without events, so that whatever the machine does on time
      // alone still happens.
      carry(machine.tick(now()));
      std::this_thread::sleep_for(8ms);
    }
    return false;
  }
  template <class E>
  bool until_event(std::chrono::milliseconds within = 30s) {
    return until([](const BackendEvent& e) { return std::holds_alternative<E>(e); }, within);
  }
  // Either kind of end will do; the caller tells them apart by the recorded failure and the
  // machine's state.
  bool until_end(std::chrono::milliseconds within = 30s) {
    return until([](const BackendEvent& e) {
      return std::holds_alternative<ev::Ended>(e) || std::holds_alternative<ev::AuthFailed>(e);
    }, within);
  }
};

TEST(LiveRdpBackendShadow, NlaSessionReachesThePaintedDesktopAfterTheReviewAndPassword) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto server = corvane_testkit::ShadowRdp::start_nla(kUser, kPassword);
  // Painted before the client connects: black, then a blue block over x 100 to 299 and y 100 to
  // 249. The pixel read later, (150, 150), lies inside it.
  server->painter().fill(0, 0, 640, 480, 0x000000);
  server->painter().fill(100, 100, 200, 150, 0x2060C0);
  server->painter().sync();
  auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
  {
    // The inner scope destroys the backend before the last thread count, so the destructor is
    // checked as well as cancel().
    LiveRdpBackend backend(sink, false);
    ASSERT_TRUE(backend.begin(params_for(server->port(), profile::SecurityMode::NlaRequired)));
    Pump pump(backend, std::nullopt, profile::SecurityMode::NlaRequired);
    pump.password = kPassword;
    ASSERT_TRUE(pump.until_event<ev::DesktopReady>()) << ::testing::PrintToString(pump.seen) << pump.failure.value_or("");
    EXPECT_EQ(pump.seen, (std::vector<std::string>{"Certificate", "CredentialsRequested", "DesktopReady"}));
    // Comparing the optional with the string also fails when nothing was pinned.
    EXPECT_EQ(pump.pinned, server->pin_sha256());
    EXPECT_EQ(pump.machine.state(), session::UxState::Connected);
    // The desktop can be ready before its picture has arrived, hence the polling. Nothing turns
    // the pump meanwhile, so tiles must reach the sink without next_event being called.
    EXPECT_TRUE(corvane_testkit::eventually([&] {
      auto p = pixel_at(*sink, 150, 150);
      return p && near(*p, 0x2060C0);
    }, 10s)) << std::hex << pixel_at(*sink, 150, 150).value_or(0xDEAD);
    EXPECT_EQ(backend.desktop_size(), (std::pair<std::uint16_t, std::uint16_t>{640, 480}));

    // A second begin on the running session is refused and changes nothing.
    auto again = backend.begin(params_for(server->port(), profile::SecurityMode::NlaRequired));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Corvane is already connected to a computer by address.");
    // The refusal must leave the first session running, not replace or end it.
    ASSERT_TRUE(backend.session() && backend.session()->connected());

    backend.refresh_telemetry();
    // The engine part is optional, so its presence is asserted before it is read.
    ASSERT_TRUE(backend.telemetry().engine);
    EXPECT_EQ(backend.telemetry().engine->security, "nla");
    EXPECT_EQ(backend.telemetry().requested_width, 640);
    backend.cancel();
    // Counted while the backend still exists: cancel() itself has to finish the engine's thread,
    // not leave that to the destructor.
    EXPECT_EQ(corvane_testkit::threads_left(corvane_rdp::session::THREAD_NAME), 0);
    EXPECT_EQ(backend.supply_credentials(secret::Secret::copy_of("late")).error().display(),
              "That connection has already ended.");
    EXPECT_TRUE(backend.take_remote().empty());
    backend.send_text("nobody");  // nothing happens
    backend.set_enabled(true);
  }
  EXPECT_EQ(corvane_testkit::threads_left(corvane_rdp::session::THREAD_NAME), 0);
}

// The password goes in after begin but before any event is read. The pump has none of its own, so
// the early one is what logs the session on.
TEST(LiveRdpBackendShadow, PasswordSuppliedBeforeTheRequestAnswersIt) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto server = corvane_testkit::ShadowRdp::start_nla(kUser, kPassword);
  auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
  LiveRdpBackend backend(sink, false);
  ASSERT_TRUE(backend.begin(params_for(server->port(), profile::SecurityMode::Auto)));
  ASSERT_TRUE(backend.supply_credentials(secret::Secret::copy_of(kPassword)));
  Pump pump(backend, server->pin_sha256(), profile::SecurityMode::Auto);  // pinned: no question
  ASSERT_TRUE(pump.until_event<ev::DesktopReady>()) << ::testing::PrintToString(pump.seen);
  // The early password does not hide the request: the same three events arrive as when the user
  // types it.
  EXPECT_EQ(pump.seen, (std::vector<std::string>{"Certificate", "CredentialsRequested", "DesktopReady"}));
  EXPECT_FALSE(pump.pinned);  // trusted through the pin, nothing new to pin
}

TEST(LiveRdpBackendShadow, CancelReleasesAnEngineWaitingForTheUser) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto server = corvane_testkit::ShadowRdp::start_nla(kUser, kPassword);
  for (bool in_review : {true, false}) {
    SCOPED_TRACE(in_review ? "waiting in the review" : "waiting for the password");
    auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
    LiveRdpBackend backend(sink, false);
    ASSERT_TRUE(backend.begin(params_for(server->port(), profile::SecurityMode::Auto)));
    Pump pump(backend, std::nullopt, profile::SecurityMode::Auto);
    pump.accept = !in_review;
    if (in_review) {
      // Nobody answers the sheet: stop the pump at the certificate.
      ASSERT_TRUE(backend.session());
      // Events are read straight from the backend here, because the pump would pass them to the
      // machine and answer or reject the certificate.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      std::optional<BackendEvent> e;
      while (!e && std::chrono::steady_clock::now() < deadline) {
        e = backend.next_event();
        if (!e) std::this_thread::sleep_for(8ms);
      }
      ASSERT_TRUE(e && std::holds_alternative<ev::Certificate>(*e));
    } else {
      // The pump accepts the certificate by default but has no password, so the engine is left
      // waiting at the request.
      ASSERT_TRUE(pump.until_event<ev::CredentialsRequested>());  // no password typed
    }
    // Gives the engine time to settle into its wait before it is cancelled.
    std::this_thread::sleep_for(200ms);
    // Shows that an engine thread exists at this point; without that, the zero after the cancel
    // would prove nothing.
    EXPECT_GT(corvane_testkit::threads_named(corvane_rdp::session::THREAD_NAME), 0);
    const auto before = std::chrono::steady_clock::now();
    backend.cancel();
    // Bounds cancel() itself: it has to wake the waiting engine rather than sit out a long
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(corvane_testkit::threads_left(corvane_rdp::session::THREAD_NAME), 0);
    EXPECT_FALSE(backend.session());
  }
}

// A listener that plays an RDP server as far as the client's first MCS
// message: it answers the X.224 request choosing TLS, completes the TLS
// handshake, reads the conference request and prints the desktop size of its
// client core data ("size W H"), then hangs up.
constexpr const char* kCoreDataProbe = R"(
import socket, ssl, struct, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print("ready", s.getsockname()[1], flush=True)
def exactly(sock, n):
    out = b""
    while len(out) < n:
        got = sock.recv(n - len(out))
        if not got:
            raise EOFError()
        out += got
    return out
def tpkt(sock):
    head = exactly(sock, 4)
    return exactly(sock, struct.unpack(">H", head[2:4])[0] - 4)
while True:
    c, _ = s.accept()
    try:
        tpkt(c)
        c.sendall(bytes.fromhex("030000130ed00000123400" "0200080001000000"))
        t = ctx.wrap_socket(c, server_side=True)
        body = tpkt(t)
        # the client core data block: type 0xC001, its length, a version 0x0008xxxx
        at = body.find(b"\x01\xc0")
        while at >= 0 and body[at + 6:at + 8] != b"\x08\x00":
            at = body.find(b"\x01\xc0", at + 1)
        w, h = struct.unpack("<HH", body[at + 8:at + 12])
        print("size", w, h, flush=True)
        t.close()
    except Exception as e:
        print("error", e, flush=True)
        c.close()
)";

TEST(LiveRdpBackendCoreData, DesktopSizeTheServerIsAskedFor) {
  corvane_testkit::TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  // The probe needs a certificate for its TLS side. A throwaway self-signed one will do, since the
  // pump accepts whatever the review shows.
  ASSERT_EQ(corvane_testkit::run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        key, "-out", cert, "-subj", "/CN=probe", "-days", "1"})
                .exit_code,
            0);
  corvane_testkit::BackgroundChild server({"/usr/bin/python3", "-c", kCoreDataProbe, cert, key});
  auto ready = corvane_testkit::line_starting(server, "ready ");
  ASSERT_TRUE(ready);
  // The probe binds port 0 and prints the port it was given; "ready " is six characters, so "ready
  // 40123" leaves "40123".
  const auto port = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
  struct Case {
    const char* name;
    std::uint16_t width, height;
    std::vector<corvane_rdp::display::LocalMonitor> screens;
    const char* seen;
  };
  // Without screens each side is raised separately: 600 x 400 becomes 640 x 480, and 1920 x 400
  // keeps its width. With a screen, its 1921 x 1081 rounded down to even is sent and the 800 x 600
  // plays no part.
  const Case cases[] = {
      {"no screens: raised to 640 x 480", 600, 400, {}, "size 640 480"},
      {"no screens: each side on its own", 1920, 400, {}, "size 1920 480"},
      {"a screen: its layout, rounded down to even", 800, 600, {{0, 0, 1921, 1081}}, "size 1920 1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
    LiveRdpBackend backend(sink, false);
    auto params = params_for(port, profile::SecurityMode::TlsOnly);
    params.width = c.width;
    params.height = c.height;
    params.local_screens = c.screens;
    ASSERT_TRUE(backend.begin(std::move(params)));
    // Reports the size as it was requested, 600 x 400 in the first case, and not the adjusted size
    // sent to the server.
    EXPECT_EQ(backend.requested_size(), (std::pair<std::uint16_t, std::uint16_t>{c.width, c.height}));
    Pump pump(backend, std::nullopt, profile::SecurityMode::TlsOnly);
    pump.password = "unused";
    // The probe hangs up after reading the size, so the session ends without the test doing
    // anything.
    EXPECT_TRUE(pump.until_end());
    // When the probe cannot read the request it prints "error" with the reason, which shows up
    // here as the mismatch.
    EXPECT_EQ(corvane_testkit::line_starting(server, "", 10s), c.seen);
    backend.cancel();
  }
}

TEST(LiveRdpBackend, RefusalsOfAnIdleBackend) {
  auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
  LiveRdpBackend backend(sink, false);
  // An SSH jump was asked for but no tunnel is parked.
  backend.set_tunnel(std::nullopt, true);
  auto no_tunnel = backend.begin(params_for(3389, profile::SecurityMode::Auto));
  ASSERT_FALSE(no_tunnel);
  EXPECT_EQ(no_tunnel.error().display(), "The SSH tunnel was cancelled. Connect again to retry.");
  backend.set_tunnel(std::nullopt, false);
  // A refused begin leaves no session behind, so the calls below get the same answer as on a
  // session that has ended.
  EXPECT_FALSE(backend.session());
  EXPECT_EQ(backend.supply_credentials(secret::Secret::copy_of("x")).error().display(),
            "That connection has already ended.");
  EXPECT_EQ(backend.answer_certificate(true).error().display(), "That connection has already ended.");
  backend.cancel();  // idle: nothing to end
  // Index 4 is also the place of "AuthFailed" in the pump's table of names, so a reordering of the
  // events is noticed here.
  EXPECT_EQ(live_backend::end_event_for_label("auth-failed").index(), 4u);
  EXPECT_EQ(std::get<ev::AuthFailed>(live_backend::end_event_for_label("auth-failed")).text,
            "The computer refused those credentials");
  EXPECT_EQ(std::get<ev::Ended>(live_backend::end_event_for_label("tls")).text,
            "The secure connection to that computer failed.");
}

// The end sentences the session shows, reached through real ends.
TEST(LiveRdpBackendShadow, EndSentencesOfRealEnds) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  {
    SCOPED_TRACE("wrong NLA password: the shadow closes, so the end is a dropped connection");
    auto server = corvane_testkit::ShadowRdp::start_nla(kUser, kPassword);
    auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
    LiveRdpBackend backend(sink, false);
    ASSERT_TRUE(backend.begin(params_for(server->port(), profile::SecurityMode::Auto)));
    Pump pump(backend, std::nullopt, profile::SecurityMode::Auto);
    pump.password = "wrong";
    ASSERT_TRUE(pump.until_end());
    EXPECT_EQ(pump.failure, "The connection to that computer dropped.");
    // An end before the desktop was shown counts as Failed; the block below ends after it and
    // expects Disconnected.
    EXPECT_EQ(pump.machine.state(), session::UxState::Failed);
    // No picture may reach the window of a user who was not let in.
    EXPECT_TRUE(sink->updates().empty());
  }
  {
    SCOPED_TRACE("the server goes away after the desktop was shown");
    auto server = corvane_testkit::ShadowRdp::start_tls();
    auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
    LiveRdpBackend backend(sink, false);
    ASSERT_TRUE(backend.begin(params_for(server->port(), profile::SecurityMode::TlsOnly)));
    Pump pump(backend, server->pin_sha256(), profile::SecurityMode::TlsOnly);
    pump.password = "unused";
    ASSERT_TRUE(pump.until_event<ev::DesktopReady>());
    // Destroying the server ends the session from the far side, with no cancel from this one.
    server.reset();
    ASSERT_TRUE(pump.until_end());
    ASSERT_TRUE(pump.failure);
    // Both sentences are accepted, so the test does not depend on whether the end is noticed as a
    // lost connection or as the server closing the session.
    EXPECT_TRUE(*pump.failure == "The connection to that computer dropped." ||
                *pump.failure == "That computer ended the session.")
        << *pump.failure;
    EXPECT_EQ(pump.machine.state(), session::UxState::Disconnected);
    // Unlike after cancel(), the session object is still there; it is just no longer connected.
    EXPECT_FALSE(backend.session()->connected());
  }
}

// In a network namespace of its own, where 10.0.0.5 and 203.0.113.5 are
// local addresses with nothing listening on the port: the sentences of the
// two refused connections (0 when both are right).
int unreachable_sentences_in_own_namespace() {
  // Moves the calling process to an empty network namespace, so this must run in a child process.
  // The codes 10 to 14 tell which step failed.
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  // A new namespace starts with its loopback interface down. With the addresses placed on it, a
  // connection is refused at once by the local kernel instead of having no route.
  const std::vector<std::vector<std::string>> setup = {
      {"/usr/sbin/ip", "link", "set", "lo", "up"},
      {"/usr/sbin/ip", "addr", "add", "10.0.0.5/32", "dev", "lo"},
      {"/usr/sbin/ip", "addr", "add", "203.0.113.5/32", "dev", "lo"}};
  for (const auto& args : setup) {
    if (corvane_testkit::run_child(args).exit_code != 0) return 11;
  }
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5", "Can't reach 10.0.0.5. If it's on a work network, connect to that network's VPN first."},
      {"203.0.113.5", "Corvane could not reach that computer. Check the address, and that you are on its network or VPN."},
  };
  int code = 0;
  for (const auto& [host, sentence] : cases) {
    auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
    LiveRdpBackend backend(sink, false);
    if (!backend.begin(params_for(3389, profile::SecurityMode::Auto, host))) return 12;
    Pump pump(backend, std::nullopt, profile::SecurityMode::Auto);
    if (!pump.until_end(20s)) return 13;
    // A wrong sentence is recorded and the loop goes on, so one run reports both; the setup errors
    // above return at once.
    if (pump.failure != sentence) {
      std::fprintf(stderr, "%s: %s\n", host, pump.failure.value_or("(none)").c_str());
      code = 14;
    }
  }
  std::fprintf(stderr, "checked\n");
  return code;
}

TEST(LiveRdpBackendNetns, UnreachableSentences) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
  // The child's exit code and the word on its standard error must both match. _Exit ends it
  // without running the exit handlers and static destructors copied from the parent.
  EXPECT_EXIT(std::_Exit(unreachable_sentences_in_own_namespace()), ::testing::ExitedWithCode(0), "checked");
}

}  // namespace
}  // namespace rdp_live_backend_test
