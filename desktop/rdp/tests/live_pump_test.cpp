// The live RDP session's pump on a virtual clock with a scripted engine: the
// certificate and password questions as the page sees them in the snapshot,
// the desktop shown, the logon hint after 12 quiet seconds, an end while the
// engine still connects, engines that end or never start, and a presented
// layout the server changes. The pump runs on its own thread as in the
// product; each turn the test waits for it to sleep (and for the engine's
// thread to wait for an answer or to be done) and moves the clock 8 ms on.
#include "corvane_desktop/rdp/live_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "corvane_core/thread.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_rdp/io/transport.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/scripted_rdp_engine.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_fakes.h"
#include "corvane_testkit/virtual_clock.h"

namespace live_pump_test {
namespace {

using namespace std::chrono_literals;
using namespace corvane_desktop::rdp;
namespace live = live_session::live;
namespace pump = live::pump;
using corvane_rdp::error::RdpError;
using corvane_testkit::RdpEngineScript;
using corvane_testkit::VirtualClock;
using live_session::RdpSessionState;

constexpr const char* kProfileId = "rdp-1-0";
constexpr const char* kFronted = "[CV-RDP] main window fronted for a question";

corvane_rdp::pin::CertificateFacts server_facts() { return corvane_testkit::scripted_certificate("CN=office-pc"); }

profile::RdpProfile office(profile::SecurityMode security = profile::SecurityMode::Auto) {
  profile::RdpProfile p;
  p.id = kProfileId;
  p.name = "Office";
  p.host = "office-pc";
  p.username = "alice";
  p.security = security;
  return p;
}

class Rig {
 public:
  Rig() {
    main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
    app_ = corvane_testkit::headless_app(main_, data_.path() / "app");
  }
  // A case that stopped half-way still ends its pump; the next case finds
  // no snapshot, as a program that never started a session.
  ~Rig() {
    script->release();
    if (pump_.joinable()) {
      (void)control_.send(live::control::End{});
      while (!pump_done_.load()) {
        clock->advance(live::PUMP_SLEEP);
        (void)clock->wait_for_sleepers(1, 1ms);
      }
      pump_.join();
    }
    live::forget_snapshot();
  }

  // Saves `profile`, publishes "connecting" as start does and runs the
  // pump over the script; `password`: the one at hand.
  void start(profile::RdpProfile profile, std::optional<std::string> password = std::nullopt,
             live::platform::Attached attached = {}) {
    auto spawned = corvane_core::thread::spawn(
        live::PUMP_THREAD_NAME, [this, ctx = context(std::move(profile), std::move(password), std::move(attached))]() mutable {
          pump::run(std::move(ctx));
          pump_done_.store(true);
        });
    ASSERT_TRUE(spawned) << spawned.error();
    pump_ = std::move(*spawned);
  }

  // What start hands the pump, for a case that takes the pump's steps
  // itself.
  pump::PumpContext context(profile::RdpProfile profile, std::optional<std::string> password = std::nullopt,
                            live::platform::Attached attached = {}) {
    EXPECT_TRUE(store::save_all({profile}));
    live::update_state([](RdpSessionState& st) {
      st = RdpSessionState{};
      st.phase = "connecting";
    });
    auto [tx, rx] = corvane_core::channel::unbounded<live::Control>();
    control_ = tx;
    if (!attached.sink) attached.sink = sink;
    attached.control = tx;
    backend::ConnectParams params;
    params.host = profile.host;
    params.username = profile.username;
    params.security = profile.security;
    params.width = 1280;
    params.height = 800;
    live::SessionSetup setup;
    setup.clock = clock;
    setup.engine = [this](corvane_rdp::config::ConnectConfig,
                          std::unique_ptr<corvane_rdp::credentials::CertificateReview> review,
                          std::unique_ptr<corvane_rdp::credentials::CredentialSource> credentials,
                          std::unique_ptr<corvane_rdp::transport::Transport>)
        -> std::expected<std::unique_ptr<corvane_rdp::session::RdpEngine>, RdpError> {
      ++engines_started;
      if (refuse_start) return std::unexpected(*refuse_start);
      script->attach(std::move(review), std::move(credentials));
      return std::make_unique<corvane_testkit::ScriptedRdpEngine>(script);
    };
    setup.clipboard = {};
    setup.audio = {};
    std::optional<secret::Secret> at_hand;
    if (password) at_hand.emplace(std::string(*password));
    return pump::PumpContext{app_,   std::move(profile),
                             params, std::move(attached),
                             std::make_shared<corvane_viewer_core::mailbox::InputMailbox>(),
                             std::move(rx),
                             std::move(at_hand),
                             std::move(setup)};
  }

  void send(live::Control message) { ASSERT_TRUE(control_.send(std::move(message))); }

  // Waits (real time) until the pump has finished its turn (or its run) and
  // the engine's thread waits for an answer or has nothing left to do.
  bool settle() {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      const bool pump_idle = pump_done_.load() || clock->wait_for_sleepers(1, 1ms);
      if (pump_idle && script->settled()) return true;
    }
    return false;
  }

  // Turns of 8 ms until `done` holds of the snapshot; false when it did not
  // within `limit` of virtual time or the pump ended first.
  bool drive(const std::function<bool(const RdpSessionState&)>& done, std::chrono::nanoseconds limit = 60s) {
    const auto until = clock->now() + limit;
    for (;;) {
      if (!settle()) return false;
      if (done(live::snapshot())) return true;
      if (pump_done_.load() || clock->now() >= until) return false;
      clock->advance(live::PUMP_SLEEP);
    }
  }
  bool drive_to_phase(const std::string& phase, std::chrono::nanoseconds limit = 60s) {
    return drive([&](const RdpSessionState& st) { return st.phase == phase; }, limit);
  }

  // Turns until the pump thread has ended (within 10 s of real time).
  bool pump_ended() {
    if (!pump_.joinable()) return true;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!pump_done_.load() && std::chrono::steady_clock::now() < limit) {
      if (settle() && !pump_done_.load()) clock->advance(live::PUMP_SLEEP);
    }
    if (!pump_done_.load()) return false;
    pump_.join();
    return true;
  }
  bool pump_running() const { return !pump_done_.load(); }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<RdpEngineScript> script = std::make_shared<RdpEngineScript>();
  std::shared_ptr<corvane_testkit::RecordingTileSink> sink = std::make_shared<corvane_testkit::RecordingTileSink>();
  std::optional<RdpError> refuse_start;
  std::atomic<int> engines_started{0};

 private:
  corvane_testkit::TempStateDir state_;
  corvane_testkit::TempDir data_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_;
  std::shared_ptr<corvane_desktop::app::App> app_;
  live::ControlSender control_;
  std::thread pump_;
  std::atomic<bool> pump_done_{false};
};

secret::Secret typed(std::string text) { return secret::Secret(std::move(text)); }

TEST(LivePump, TheCertificateAndPasswordQuestionsWaitForTheUserThenTheDesktopIsShown) {
  corvane_testkit::LogCapture log;
  Rig rig;
  const auto facts = server_facts();
  rig.script->run([facts](RdpEngineScript& s) {
    if (s.pass_gate(facts)) s.push_connected(1280, 800);
  });
  rig.start(office());

  ASSERT_TRUE(rig.drive([](const RdpSessionState& s) { return s.certificate.has_value(); }));
  auto st = live::snapshot();
  EXPECT_EQ(st.phase, "awaiting_certificate_decision");
  EXPECT_EQ(st.certificate->subject, "CN=office-pc");
  EXPECT_EQ(st.certificate->fingerprint_hex, facts.sha256_hex());
  EXPECT_EQ(st.certificate->fingerprint_colonized.substr(0, 12), "A0:A1:A2:A3:");
  EXPECT_FALSE(st.needs_password);
  // Each question brings the main window, where the page asks it, to the front.
  EXPECT_EQ(log.count(kFronted), 1u);

  // Unanswered, the question stays (the page may show it later, behind
  // another sheet) and the engine keeps waiting.
  rig.clock->advance(5min);
  ASSERT_TRUE(rig.drive_to_phase("awaiting_certificate_decision"));
  EXPECT_TRUE(live::snapshot().certificate.has_value());
  EXPECT_EQ(rig.script->gate_passed(), std::nullopt);

  rig.send(live::control::Certificate{true});
  ASSERT_TRUE(rig.drive([](const RdpSessionState& s) { return s.needs_password; }));
  st = live::snapshot();
  EXPECT_EQ(st.phase, "authenticating");
  EXPECT_FALSE(st.certificate.has_value());
  auto saved = store::load_all();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->at(0).pinned_cert_sha256);
  EXPECT_TRUE(session::fingerprints_equal(*saved->at(0).pinned_cert_sha256, facts.sha256_hex()));
  EXPECT_EQ(log.count(kFronted), 2u);

  rig.clock->advance(2min);
  ASSERT_TRUE(rig.drive_to_phase("authenticating"));
  EXPECT_TRUE(live::snapshot().needs_password);

  rig.send(live::control::Password{typed("s3cret pw")});
  ASSERT_TRUE(rig.drive_to_phase("connected"));
  st = live::snapshot();
  EXPECT_FALSE(st.needs_password);
  EXPECT_EQ(st.width, 1280);
  EXPECT_EQ(st.height, 800);
  EXPECT_EQ(st.tiles, 1u);
  EXPECT_FALSE(st.failure.has_value());
  EXPECT_EQ(rig.script->password(), "s3cret pw");
  EXPECT_EQ(rig.sink->updates().size(), 1u);

  rig.send(live::control::End{});
  ASSERT_TRUE(rig.pump_ended());
  EXPECT_EQ(live::snapshot().phase, "disconnected");
  EXPECT_TRUE(rig.script->destroyed());
}

// The page reads the snapshot at any moment, also halfway through a turn:
// each question, and the answer taking it away, is there together with its
// phase as soon as the step that made it returns.
TEST(LivePump, EachQuestionReachesTheSnapshotWithItsPhase) {
  Rig rig;
  const auto facts = server_facts();
  rig.script->run([facts](RdpEngineScript& s) {
    if (s.pass_gate(facts)) s.push_connected(1280, 800);
  });
  pump::PumpState s(rig.context(office()));
  ASSERT_TRUE(pump::begin(s));
  // The turn's event step alone, again until the engine's event has changed
  // the snapshot as `done` says (within 10 s of real time).
  const auto events_until = [&](const std::function<bool(const RdpSessionState&)>& done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      if (!pump::take_events(s, pump::turn_now(s))) return false;
      if (done(live::snapshot())) return true;
      std::this_thread::yield();
    }
    return false;
  };

  ASSERT_TRUE(events_until([](const RdpSessionState& st) { return st.certificate.has_value(); }));
  EXPECT_EQ(live::snapshot().phase, "awaiting_certificate_decision");

  rig.send(live::control::Certificate{true});
  ASSERT_TRUE(pump::take_controls(s));
  EXPECT_FALSE(live::snapshot().certificate.has_value());
  EXPECT_EQ(live::snapshot().phase, "connecting");

  ASSERT_TRUE(events_until([](const RdpSessionState& st) { return st.needs_password; }));
  EXPECT_EQ(live::snapshot().phase, "authenticating");

  rig.send(live::control::Password{typed("s3cret pw")});
  ASSERT_TRUE(pump::take_controls(s));
  EXPECT_FALSE(live::snapshot().needs_password);
  ASSERT_TRUE(events_until([](const RdpSessionState& st) { return st.width == 1280; }));
  EXPECT_EQ(live::snapshot().phase, "connected");
  s.backend.cancel();
}

TEST(LivePump, APasswordTypedBeforeTrustWaitsForItAndARejectedCertificateEndsTheSession) {
  {
    Rig rig;
    const auto facts = server_facts();
    rig.script->run([facts](RdpEngineScript& s) {
      if (s.pass_gate(facts)) s.push_connected(1280, 800);
    });
    rig.start(office());
    ASSERT_TRUE(rig.drive_to_phase("awaiting_certificate_decision"));
    rig.send(live::control::Password{typed("early")});
    ASSERT_TRUE(rig.drive([](const RdpSessionState& st) { return !st.needs_password; }));
    rig.clock->advance(1s);
    ASSERT_TRUE(rig.drive_to_phase("awaiting_certificate_decision"));
    EXPECT_EQ(rig.script->gate_passed(), std::nullopt);  // nothing reached the engine

    rig.send(live::control::Certificate{true});
    ASSERT_TRUE(rig.drive_to_phase("connected"));
    EXPECT_EQ(rig.script->password(), "early");
    EXPECT_FALSE(live::snapshot().needs_password);
    rig.send(live::control::End{});
    ASSERT_TRUE(rig.pump_ended());
  }
  {
    Rig rig;
    const auto facts = server_facts();
    rig.script->run([facts](RdpEngineScript& s) { (void)s.pass_gate(facts); });
    rig.start(office());
    ASSERT_TRUE(rig.drive_to_phase("awaiting_certificate_decision"));
    rig.send(live::control::Certificate{false});
    ASSERT_TRUE(rig.drive_to_phase("failed"));
    EXPECT_EQ(live::snapshot().failure, "Disconnected.");
    EXPECT_FALSE(live::snapshot().certificate.has_value());
    ASSERT_TRUE(rig.pump_ended());
    EXPECT_EQ(rig.script->gate_passed(), false);
    EXPECT_FALSE(store::load_all()->at(0).pinned_cert_sha256);
  }
}

TEST(LivePump, TheLogonHintComesAfterTwelveQuietSecondsOfTheDesktopUnlessTheLogonWasNla) {
  const struct {
    profile::SecurityMode security;
    bool hint;
  } cases[] = {{profile::SecurityMode::Auto, true},
               {profile::SecurityMode::TlsOnly, true},
               {profile::SecurityMode::NlaRequired, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.security));
    Rig rig;
    const auto facts = server_facts();
    auto pinned = office(c.security);
    pinned.pinned_cert_sha256 = facts.sha256_hex();
    rig.script->run([facts](RdpEngineScript& s) {
      if (s.pass_gate(facts)) s.push_connected(1920, 1080);
    });
    rig.start(pinned, "remembered");
    ASSERT_TRUE(rig.drive_to_phase("connected"));
    EXPECT_EQ(rig.script->password(), "remembered");
    const auto shown = rig.clock->now();

    ASSERT_TRUE(rig.drive([](const RdpSessionState& st) { return st.logon_hint; }, c.hint ? 20s : 30s) == c.hint);
    if (!c.hint) {
      rig.send(live::control::End{});
      ASSERT_TRUE(rig.pump_ended());
      continue;
    }
    // The turn at 12 s after the desktop's raised it, the one before did not.
    EXPECT_EQ(rig.clock->now() - shown, session::LOGON_HINT_AFTER);

    // A new desktop size (a reactivation) takes it down and starts the
    // 12 s again.
    rig.script->push(corvane_rdp::session::event::Reactivated{1920, 1080});
    ASSERT_TRUE(rig.drive([](const RdpSessionState& st) { return !st.logon_hint; }));
    const auto resized = rig.clock->now();
    ASSERT_TRUE(rig.drive([](const RdpSessionState& st) { return st.logon_hint; }));
    EXPECT_EQ(rig.clock->now() - resized, session::LOGON_HINT_AFTER);
    rig.send(live::control::End{});
    ASSERT_TRUE(rig.pump_ended());
  }
}

TEST(LivePump, AnEndWhileTheEngineStillConnectsIsSeenAtOnce) {
  Rig rig;
  rig.script->run([](RdpEngineScript& s) { s.hold(); });  // a connect that does not see the end
  rig.start(office());
  ASSERT_TRUE(rig.drive_to_phase("connecting", 1s));
  live::update_state([](RdpSessionState& st) { st.failure = "an earlier failure"; });

  rig.send(live::control::End{});
  ASSERT_TRUE(rig.settle());
  rig.clock->advance(live::PUMP_SLEEP);
  // The pump now waits for the engine to stop; the page already sees the end.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (live::snapshot().phase != "disconnected" && std::chrono::steady_clock::now() < limit) {
    rig.clock->wait_for_sleepers(1, 1ms);
  }
  const auto st = live::snapshot();
  EXPECT_EQ(st.phase, "disconnected");
  EXPECT_EQ(st.failure, "an earlier failure");
  EXPECT_TRUE(rig.pump_running());

  rig.script->release();
  ASSERT_TRUE(rig.pump_ended());
  EXPECT_TRUE(rig.script->destroyed());
  EXPECT_EQ(live::snapshot().phase, "disconnected");
}

TEST(LivePump, AnEngineThatEndsOrNeverStartsFailsTheSessionWithItsSentence) {
  const auto facts = server_facts();
  {
    SCOPED_TRACE("the engine does not start");
    Rig rig;
    rig.refuse_start = RdpError::other("cannot start session thread: Resource temporarily unavailable");
    rig.start(office());
    ASSERT_TRUE(rig.pump_ended());
    EXPECT_EQ(live::snapshot().phase, "failed");
    EXPECT_EQ(live::snapshot().failure,
              RdpError::other("cannot start session thread: Resource temporarily unavailable").display());
  }
  {
    SCOPED_TRACE("the server refuses the connection");
    Rig rig;
    rig.script->run([](RdpEngineScript& s) { s.push_ended(RdpError::tcp("ConnectionRefused")); });
    rig.start(office());
    ASSERT_TRUE(rig.drive_to_phase("failed"));
    ASSERT_TRUE(rig.pump_ended());
    EXPECT_EQ(live::snapshot().failure,
              "Can't reach office-pc. If it's on a work network, connect to that network's VPN first.");
    EXPECT_TRUE(rig.script->destroyed());
  }
  {
    SCOPED_TRACE("the connection drops after the desktop");
    Rig rig;
    auto pinned = office();
    pinned.pinned_cert_sha256 = facts.sha256_hex();
    rig.script->run([facts](RdpEngineScript& s) {
      if (s.pass_gate(facts)) s.push_connected(1280, 800);
    });
    rig.start(pinned, "pw");
    ASSERT_TRUE(rig.drive_to_phase("connected"));
    rig.script->push_ended(RdpError::transport("connection reset"));
    ASSERT_TRUE(rig.drive_to_phase("failed"));
    ASSERT_TRUE(rig.pump_ended());
    EXPECT_EQ(live::snapshot().failure,
              live_backend::backend_error(RdpError::transport("connection reset")).display());
    EXPECT_EQ(live::snapshot().tiles, 1u);
  }
}

TEST(LivePump, APresentedLayoutTheServerChangesEndsTheSession) {
  const struct {
    std::uint16_t width, height;
    bool kept;
  } cases[] = {{3840, 1080, true}, {3841, 1081, true}, {1920, 1080, false}};
  const auto facts = server_facts();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Rig rig;
    auto pinned = office();
    pinned.pinned_cert_sha256 = facts.sha256_hex();
    const auto w = c.width, h = c.height;
    rig.script->run([facts, w, h](RdpEngineScript& s) {
      if (s.pass_gate(facts)) s.push_connected(w, h);
    });
    live::platform::Attached presented;
    presented.presented = true;
    presented.layout_width = 3840;
    presented.layout_height = 1080;
    rig.start(pinned, "pw", presented);
    ASSERT_TRUE(rig.drive([](const RdpSessionState& st) { return st.phase == "connected" || st.phase == "failed"; }));
    rig.clock->advance(live::PUMP_SLEEP);
    if (c.kept) {
      ASSERT_TRUE(rig.drive_to_phase("connected"));
      rig.send(live::control::End{});
      ASSERT_TRUE(rig.pump_ended());
    } else {
      ASSERT_TRUE(rig.drive_to_phase("failed"));
      ASSERT_TRUE(rig.pump_ended());
      EXPECT_EQ(live::snapshot().failure, live::MONITOR_SIZE_REFUSED);
    }
  }
}

}  // namespace
}  // namespace live_pump_test
