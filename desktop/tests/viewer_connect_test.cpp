// The connect road's session build and slot rules: the build's refusals with
// their exact texts, the media stack a session gets from the platform it is
// built on, the transport label and class of a path, the
// capability bits, the relay URLs of a relay session, the history record a
// session leaves, a commit racing a disconnect, the transfer window
// closing with the session, and the viewer self-test's answers that come
// before any connection (a session running, the path refused, the build
// failed).
#include <atomic>
#include <expected>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_core/clock.h"
#include "corvane_core/rosters.h"
#include "corvane_core/session_history.h"
#include "corvane_core/settings.h"
#include "corvane_desktop/transfer_window.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_self_test.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/fake_viewer_platform.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/viewer_slot.h"

namespace viewer_connect_test {
namespace {

using namespace corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
using TC = corvane_viewer_core::transport_class::TransportClass;

constexpr std::string_view HOST = "host-1";
// 44 base64 characters with one "=" make 44 / 4 * 3 - 1 = 32 bytes, the length the build expects
// of a pinned key.
constexpr std::string_view KEY = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The tests work on process-wide state: the viewer slot, the started flag, the generation and the
// stored settings and rosters. The fixture gives each test its own state directory and puts the
// slot back afterwards, so the tests don't depend on their order.
class ViewerConnectTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A start time left here would let the next test's disconnect write a history record that the
    // test never opened.
    VIEWER_HISTORY_OPEN_SINCE = 0;
    corvane_testkit::reset_viewer_slot();
  }
  // A failed ASSERT in here marks the test as failed but returns only from this helper; the
  // calling test runs on.
  static void pair(std::string_view key = KEY) {
    ASSERT_TRUE(storage::add_paired_host_with_origin(HOST, key, "Studio", storage::PairingOrigin::Code));
  }
  // Loads the whole roster, edits the record of HOST and writes everything back. Without such a
  // record the edit is silently skipped, so pair() has to come first. Edits are stored, so later
  // ones build on earlier ones.
  static void edit_record(const std::function<void(storage::PairedClient&)>& edit) {
    auto roster = storage::load_paired_hosts();
    for (auto& r : roster) {
      if (r.user_id == HOST) edit(r);
    }
    ASSERT_TRUE(storage::save_paired_hosts(roster));
  }

  corvane_testkit::TempStateDir state_;
};

TEST_F(ViewerConnectTest, BuildRefusals) {
  // Builds without an app. The roster is read afresh on each call, so an edit between two calls
  // decides the next refusal.
  const auto build = [] { return build_viewer_session(nullptr, *default_viewer_platform(), HOST, std::string("ws://127.0.0.1:9/ws")); };
  auto built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no active pairing for host host-1 \u2014 pair the host first");

  pair();
  // A blocked pairing is refused with the same text as a missing one.
  edit_record([](auto& r) { r.blocked = true; });
  built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no active pairing for host host-1 \u2014 pair the host first");

  edit_record([](auto& r) {
    // The block has to go first: while it stands, the build answers "no active pairing" and the
    // bad key is never reported.
    r.blocked = false;
    r.public_key = "not base64!";
  });
  built = build();
  ASSERT_FALSE(built);
  // Only the start is compared; what follows is the decoder's own detail.
  EXPECT_TRUE(built.error().starts_with("pinned host key is not valid base64: ")) << built.error();

  edit_record([](auto& r) { r.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; });  // 31 bytes
  built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "pinned host key is 31 bytes, expected 32 (Noise static public key)");
}

// The session's decoder, display sink, audio output and clipboard are the
// platform's: an access unit fed to the session is decoded by the
// platform's decoder and reaches the platform's sink. Without a display
// sink no decoder is asked for and nothing decodes.
TEST_F(ViewerConnectTest, BuildsOnThePlatformItIsGiven) {
  // Without a pairing the build would refuse before it asks the platform for anything.
  pair();
  {
    corvane_testkit::FakeViewerPlatform platform;
    auto built = build_viewer_session(nullptr, platform, HOST, std::string("ws://127.0.0.1:9/ws"));
    ASSERT_TRUE(built) << built.error();
    const auto calls = platform.calls();
    EXPECT_EQ(calls.video_decoders, 1);
    EXPECT_EQ(calls.audio_outputs, 1);
    EXPECT_EQ(calls.clipboards, 1);
    EXPECT_EQ(calls.video_displays, std::vector<bool>{false});
    EXPECT_EQ(calls.tile_displays, 0);
    auto* sink = dynamic_cast<corvane_testkit::RecordingDisplaySink*>(built->display_sink.get());
    ASSERT_NE(sink, nullptr);
    // The sink is held twice, by the build's result and by the session's parts, and both must be
    // the same object.
    EXPECT_EQ(built->deps.display_sink, built->display_sink);
    EXPECT_NE(dynamic_cast<corvane_testkit::RecordingAudioOutput*>(built->deps.audio_output.get()), nullptr);
    EXPECT_NE(dynamic_cast<corvane_testkit::FakeClipboardProvider*>(built->deps.clipboard.get()), nullptr);
    // ASSERT, because the pump is dereferenced and joined below.
    ASSERT_TRUE(built->decode_pump);

    namespace pump = corvane_viewer_core::pump;
    // Takes the sending end out of the session's parts, so that the test feeds the pump itself and
    // can close the channel when done.
    auto input = std::move(built->deps.decode_input);
    pump::Au config;
    config.data = {0, 0, 0, 1, 0x67};
    // The configuration unit is not a picture: of the two units sent, one decode and one picture
    // are expected, both from the key frame.
    config.codec_config = true;
    ASSERT_TRUE(input.send(std::move(config)));
    pump::Au key;
    key.timestamp = 40000;
    key.data = {0, 0, 0, 1, 0x65, 7};
    key.arrival = std::chrono::steady_clock::now();
    key.keyframe = true;
    ASSERT_TRUE(input.send(std::move(key)));
    // Decoding runs on the pump's own thread, so the picture is waited for. The decoder's log is
    // read afterwards, when the decode behind that picture has been recorded.
    EXPECT_TRUE(corvane_testkit::eventually([&] { return sink->pictures().size() == 1; }));
    const auto decodes = platform.decoder_log()->decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_TRUE(decodes[0].keyframe);
    EXPECT_EQ(sink->pictures()[0].data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 7}));
    // Dropping the sender ends the pump's input. It must come before the join, which would
    // otherwise wait for a thread that is still waiting for units.
    input = {};
    built->decode_pump->join();
  }
  {
    // The two missing parts are independent of the rest: the build still succeeds and the
    // clipboard is still there. Without a sink there is neither a decoder nor a pump, and without
    // audio its pointer is null.
    corvane_testkit::FakeViewerPlatform::Missing missing;
    missing.audio_output = true;
    missing.video_display = true;
    corvane_testkit::FakeViewerPlatform platform(missing);
    auto built = build_viewer_session(nullptr, platform, HOST, std::string("ws://127.0.0.1:9/ws"));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(platform.calls().video_decoders, 0);
    EXPECT_EQ(built->display_sink, nullptr);
    EXPECT_FALSE(built->decode_pump);
    EXPECT_EQ(built->deps.audio_output, nullptr);
    EXPECT_NE(built->deps.clipboard, nullptr);
  }
}

TEST_F(ViewerConnectTest, PathLabelAndClass) {
  EXPECT_EQ(session_path_of(std::string("ws://192.168.1.5:9000/ws")), (SessionPath{"lan", TC::Lan}));
  EXPECT_EQ(session_path_of(std::string("ws://100.101.102.103:9000/ws")), (SessionPath{"tailscale", TC::DirectWan}));
  EXPECT_EQ(session_path_of(std::nullopt), (SessionPath{"relay", TC::WifiRelay}));
}

TEST_F(ViewerConnectTest, CapabilityBits) {
  // The first flag sets 0x01, the second sets two bits at once, 0x08 and 0x02. They don't overlap,
  // so both flags give 0x01 | 0x0a = 0x0b.
  EXPECT_EQ(viewer_capability_bits(false, false), 0x00);
  EXPECT_EQ(viewer_capability_bits(true, false), 0x01);
  EXPECT_EQ(viewer_capability_bits(false, true), 0x0a);
  EXPECT_EQ(viewer_capability_bits(true, true), 0x0b);
}

TEST_F(ViewerConnectTest, RelayUrlOfARelaySession) {
  pair();
  edit_record([](auto& r) { r.relay_url = " wss://relay.example.test "; });
  // A relay setting of blanks counts as not set, so the URL of the pairing record is used, with
  // its surrounding spaces removed.
  ASSERT_TRUE(storage::save_relay_url("   "));
  EXPECT_EQ(session_relay_candidates(HOST).front(), "wss://relay.example.test");
  // The user's own setting goes before the record's URL, which is still stored at this point.
  ASSERT_TRUE(storage::save_relay_url("wss://mine.example.test"));
  EXPECT_EQ(session_relay_candidates(HOST).front(), "wss://mine.example.test");
  ASSERT_TRUE(storage::save_relay_url(""));
  // With neither a setting nor a URL in the record, the first candidate is the one
  // resolve_relay_url gives for no value.
  edit_record([](auto& r) { r.relay_url.reset(); });
  EXPECT_EQ(session_relay_candidates(HOST).front(),
            corvane_host_runtime::host_runtime::resolve_relay_url(std::nullopt));
}

TEST_F(ViewerConnectTest, HistoryRecordOfASession) {
  pair();
  edit_record([](auto& r) {
    // A nickname of blanks doesn't count, so the record must show the name instead.
    r.nickname = " ";
    r.name = "Studio";
  });
  // Not established, a failed attempt in the trail: its detail is the reason.
  {
    // The handle lives only to the closing brace and is gone before finalize_viewer_history reads
    // the same status.
    auto status = viewer_status();
    status->host_name = std::string(HOST);
    status->connection_state = ViewerConnectionState::Connecting;
    status->trail = {{CandidateKind::lan, std::string("ws://192.168.1.5:9000/ws"),
                      corvane_desktop::connection_diagnostics::AttemptOutcome::failed("refused")},
                     {CandidateKind::relay, std::nullopt,
                      corvane_desktop::connection_diagnostics::AttemptOutcome::connecting()}};
  }
  const auto far_future = corvane_core::clock::unix_now_secs() + 100000;
  VIEWER_HISTORY_OPEN_SINCE = far_future;  // the clock went back: end_unix is not before start_unix
  // The reason given here gives way to the detail of the failed attempt, "refused", because no
  // attempt in the trail was established.
  finalize_viewer_history("disconnected by user");
  finalize_viewer_history("again");  // closed already: nothing more
  auto history = storage::load_session_history();
  ASSERT_EQ(history.size(), 1u);
  auto r = history.front();
  // The id is built from the start time and the host, so it can be predicted from the value set
  // above.
  EXPECT_EQ(r.id, "viewer-" + std::to_string(far_future) + "-host-1");
  EXPECT_EQ(r.client_device_id, HOST);
  EXPECT_EQ(r.client_name, "Studio");
  EXPECT_EQ(r.start_unix, static_cast<std::int64_t>(far_future));
  EXPECT_EQ(r.end_unix, r.start_unix);
  EXPECT_EQ(r.transport, "relay");
  EXPECT_EQ(r.role, "viewer");
  EXPECT_TRUE(r.e2e_enabled);
  EXPECT_EQ(r.end_reason, "refused");
  EXPECT_EQ(r.outcome, "failed");

  // Established over the LAN.
  {
    auto status = viewer_status();
    // The trail is still the one from above; changing this one outcome turns the record from
    // failed to streamed, its transport from relay to lan, and lets the caller's reason stand.
    status->trail[0].outcome = corvane_desktop::connection_diagnostics::AttemptOutcome::established();
  }
  // Opened again, because the first call closed the record. A start of 5 lies far in the past, so
  // the end is the real clock's time.
  VIEWER_HISTORY_OPEN_SINCE = 5;
  finalize_viewer_history("disconnected by user");
  // The newest record comes first in the history.
  r = storage::load_session_history().front();
  EXPECT_EQ(r.transport, "lan");
  EXPECT_EQ(r.end_reason, "disconnected by user");
  EXPECT_EQ(r.outcome, "streamed");
  EXPECT_GT(r.end_unix, 5);
}

TEST_F(ViewerConnectTest, DisconnectWithNothingLive) {
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  corvane_testkit::TempDir data;
  auto app = corvane_testkit::headless_app(main, data.path());
  {
    // Leftovers of an attempt that failed before a session was stored: disconnecting has to clear
    // them although there is no session to take.
    auto status = viewer_status();
    status->connection_state = ViewerConnectionState::Failed;
    status->host_name = std::string(HOST);
    status->transport = "lan";
    status->remove_virtual_display = true;
  }
  VIEWER_STARTED = true;
  // Has to exist before the disconnect, whose lines it collects.
  corvane_testkit::LogCapture logs;
  disconnect_viewer(app);
  EXPECT_FALSE(VIEWER_STARTED.load());
  auto status = get_viewer_status();
  EXPECT_EQ(status.connection_state, ViewerConnectionState::Idle);
  EXPECT_EQ(status.host_name, std::nullopt);
  EXPECT_EQ(status.transport, std::nullopt);
  EXPECT_FALSE(status.remove_virtual_display);
  EXPECT_TRUE(logs.contains("[CV-VIEW] disconnect_viewer invoked"));
  EXPECT_TRUE(logs.contains("viewer disconnected \u2014 latch reset"));
  // No history record was open, so the disconnect leaves none.
  EXPECT_TRUE(storage::load_session_history().empty());
  // The current app is process-wide, while this app's main thread and data directory are locals of
  // the test. Clearing it keeps later tests from finding it.
  corvane_desktop::app::set_current(nullptr);
}

// A commit and a disconnect on two threads, many times over: a committed
// session always finds the slot started.
TEST_F(ViewerConnectTest, CommitRacingDisconnect) {
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  corvane_testkit::TempDir data;
  auto app = corvane_testkit::headless_app(main, data.path());
  for (int round = 0; round < 2000; ++round) {
    VIEWER_STARTED = true;
    // fetch_add returns the old value, so adding 1 gives the generation now current. Nothing
    // raises it again during the round, so a commit can't be refused for an old generation; the
    // started flag has to stop it.
    const std::uint64_t gen = VIEWER_GENERATION.fetch_add(1) + 1;
    std::atomic<bool> go{false};
    std::thread committer([&] {
      // Both threads spin on one flag, so that they start together and overlap more often than if
      // each ran as soon as it was created.
      while (!go.load()) {
      }
      auto back = corvane_viewer_core::session_commit::commit_session_if_current(VIEWER_SESSION, VIEWER_GENERATION,
                                                                                 gen, VIEWER_STARTED, ViewerSession());
      // A refused commit hands the session back, and the caller has to tear it down.
      if (back) teardown_taken_viewer_session(app, std::move(back));
    });
    std::thread disconnecter([&] {
      while (!go.load()) {
      }
      std::optional<ViewerSession> taken;
      {
        std::lock_guard lock(VIEWER_SESSION.mu);
        // The flag is cleared and the session taken under one lock. Cleared outside it, the flag
        // could change after the commit had checked it but before the session was stored.
        VIEWER_STARTED.exchange(false);
        taken = std::move(VIEWER_SESSION.live);
        // Moving out of an optional leaves it holding a moved-from value, so it has to be reset
        // explicitly or the slot would still look taken.
        VIEWER_SESSION.live.reset();
      }
      // The teardown runs after the lock is released, on the session that was taken, if there was
      // one.
      teardown_taken_viewer_session(app, std::move(taken));
    });
    go = true;
    committer.join();
    disconnecter.join();
    std::lock_guard lock(VIEWER_SESSION.mu);
    // Either order is fine. If the commit comes first, the disconnect takes its session; if the
    // disconnect comes first, the commit sees the cleared flag and is refused. A live session with
    // the flag off would be one that slipped between the two. Checked after both joins, so a
    // failure leaves no thread running.
    ASSERT_FALSE(VIEWER_SESSION.live.has_value() && !VIEWER_STARTED.load()) << "round " << round;
    VIEWER_SESSION.live.reset();
  }
  // Runs what the teardowns queued for the main thread while the app still exists.
  main->drain();
  corvane_desktop::app::set_current(nullptr);
}

// An open transfer window: a disconnect or a teardown that takes a session
// closes it (on the main thread) and ends the file session; with nothing
// taken it stays.
class OpenTransferWindow final : public corvane_desktop::transfer_window::TransferWindows {
 public:
  bool exists() const override { return open.load(); }
  void front() override {}
  std::expected<void, std::string> build() override { return {}; }
  void focus() override {}
  std::expected<void, std::string> post_close() override {
    // Counts the requests as well as closing, so that a second close of the same window would
    // show.
    ++closes;
    open = false;
    return {};
  }
  std::atomic<bool> open{true};
  std::atomic<int> closes{0};
};

TEST_F(ViewerConnectTest, TransferWindowClosesWithTheSession) {
  namespace tw = corvane_desktop::transfer_window;
  namespace vf = corvane_desktop::viewer_files;
  constexpr std::string_view closed = "[CV-VIEW-FS] transfer window closed with the session";
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  corvane_testkit::TempDir data;
  auto app = corvane_testkit::headless_app(main, data.path());
  auto windows = std::make_shared<OpenTransferWindow>();
  tw::set_windows(windows);
  // An empty session is enough: whether the slot holds one decides if the window closes. The file
  // session's flag is set too, so that its clearing can be seen.
  auto live = [] {
    vf::SESSION_LIVE = true;
    std::lock_guard lock(VIEWER_SESSION.mu);
    VIEWER_SESSION.live.emplace();
  };

  {
    corvane_testkit::LogCapture logs;
    disconnect_viewer(app);
    // The close is queued for the main thread, so the queue has to run before the count means
    // anything, also where no close is expected.
    main->drain();
    EXPECT_EQ(windows->closes.load(), 0);
    EXPECT_FALSE(logs.contains(closed));
  }
  {
    live();
    corvane_testkit::LogCapture logs;
    disconnect_viewer(app);
    main->drain();
    EXPECT_EQ(windows->closes.load(), 1);
    EXPECT_FALSE(windows->open.load());
    EXPECT_FALSE(vf::SESSION_LIVE.load());
    EXPECT_TRUE(logs.contains(closed));
  }
  {
    // The previous block closed the window, so it is opened again; the counter keeps running,
    // hence 2 below.
    windows->open = true;
    live();
    corvane_testkit::LogCapture logs;
    teardown_viewer_session(app);
    main->drain();
    EXPECT_EQ(windows->closes.load(), 2);
    EXPECT_FALSE(vf::SESSION_LIVE.load());
    EXPECT_TRUE(logs.contains(closed));
  }
  // The window set and the file session outlive the test unless they are put back here.
  tw::set_windows(nullptr);
  corvane_testkit::reset_viewer_files();
  corvane_desktop::app::set_current(nullptr);
}

// ---------------------------------------------------------------- the self-test before any connection

ViewerSelfTestReport self_test(std::optional<std::string> endpoint) {
  // Runs the coroutine to its end and returns its report. There is no app, so the cases here must
  // be answered without one.
  return corvane_testkit::run_awaitable(run_viewer_self_test(nullptr, std::string(HOST), std::move(endpoint)));
}

TEST_F(ViewerConnectTest, SelfTestWhileASessionIsStarted) {
  pair();
  // The flag alone is enough for the refusal; no session is stored. The host is paired, so the
  // pairing can't be the cause.
  VIEWER_STARTED = true;
  corvane_testkit::LogCapture logs;
  const auto report = self_test(std::string("ws://127.0.0.1:9/ws"));
  // Only the platform and the refusal; the keys in their order.
  EXPECT_EQ(report.to_json().dump(),
            "{\"platform\":\"linux\",\"connect\":\"FAIL viewer session already running \u2014 disconnect before "
            "running self-test\",\"handshake\":\"\",\"pin_check\":\"\",\"video_decode\":\"\",\"input_roundtrip\":\"\","
            "\"handshake_ms\":null,\"first_decode_ms\":null,\"notes\":[]}");
  EXPECT_FALSE(logs.contains("[CV-VIEW] build stage"));  // no session built
}

TEST_F(ViewerConnectTest, SelfTestRefusedBeforeConnecting) {
  struct Case {
    const char* pin;  // CORVANE_TEST_FORCE_TRANSPORT
    bool never_relay;
    std::optional<std::string> endpoint;
    std::string connect;
    std::string note;
  };
  const std::string by_pin = "refused before connect \u2014 transport pin";
  const std::string by_policy = "refused before connect \u2014 connection path policy";
  const std::string never = "FAIL refused:never_relay (Connection path is Never use the relay; no direct url)";
  // A pin is refused when its value is unknown or the host has no path of that kind: "lan" without
  // an endpoint, or "tailscale" with a 192.168 address, which is a LAN path. An empty pin leaves
  // the decision to the policy, and there an endpoint of blanks counts as no direct URL.
  const Case cases[] = {
      {"quic", false, "ws://192.168.1.5:9000/ws",
       "FAIL CORVANE_TEST_FORCE_TRANSPORT is set to an unrecognized value (expected `lan`, `relay` or `tailscale`)",
       by_pin},
      {"lan", false, std::nullopt, "FAIL CORVANE_TEST_FORCE_TRANSPORT=Lan but no usable candidate for this host", by_pin},
      {"tailscale", false, "ws://192.168.1.5:9000/ws",
       "FAIL CORVANE_TEST_FORCE_TRANSPORT=Tailscale but no usable candidate for this host", by_pin},
      {"", true, std::nullopt, never, by_policy},
      {"", true, " \t", never, by_policy},
  };
  pair();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("pin '") + c.pin + "' endpoint " + c.endpoint.value_or("none"));
    // The pin lasts for this round only, so the check after the loop runs without one.
    corvane_testkit::PinnedTransport pin(c.pin);
    // Saved in every round, false included, so that one case's policy doesn't reach the next.
    ASSERT_TRUE(storage::save_relay_fallback_never(c.never_relay));
    corvane_testkit::LogCapture logs;
    const auto report = self_test(c.endpoint);
    EXPECT_EQ(report.platform, "linux");
    EXPECT_EQ(report.connect, c.connect);
    EXPECT_EQ(report.pin_check, "not-attempted");
    EXPECT_EQ(report.handshake, "not-reached");
    EXPECT_EQ(report.video_decode, "not-reached");
    EXPECT_EQ(report.input_roundtrip, "not-reached");
    EXPECT_EQ(report.handshake_ms, std::nullopt);
    EXPECT_EQ(report.first_decode_ms, std::nullopt);
    EXPECT_EQ(report.notes, std::vector<std::string>{c.note});
    EXPECT_FALSE(logs.contains("[CV-VIEW] build stage"));  // nothing built, nothing dialled
  }
  // Never the relay, but a direct URL given: the test goes on to the build.
  ASSERT_TRUE(storage::save_relay_fallback_never(true));
  // A key of the wrong length makes the build fail. Its error in the report shows that the policy
  // let the test through to the build, with no host needed.
  edit_record([](auto& r) { r.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; });
  EXPECT_EQ(self_test(std::string("ws://127.0.0.1:9/ws")).pin_check,
            "FAIL pinned host key is 31 bytes, expected 32 (Noise static public key)");
}

TEST_F(ViewerConnectTest, SelfTestOfAFailedBuild) {
  const std::string not_paired = "no active pairing for host host-1 \u2014 pair the host first";
  const std::string note = "session build failed before connect";
  // Errors of real builds: no pairing, a pinned key of the wrong length.
  auto report = self_test(std::string("ws://127.0.0.1:9/ws"));
  EXPECT_EQ(report.pin_check, "FAIL " + not_paired);
  EXPECT_EQ(report.connect, "not-attempted");
  pair();
  edit_record([](auto& r) { r.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; });
  // Without an endpoint this is a relay session. The never-relay policy isn't set in this test, so
  // the build is reached and the key's length is refused.
  report = self_test(std::nullopt);
  EXPECT_EQ(report.pin_check, "FAIL pinned host key is 31 bytes, expected 32 (Noise static public key)");
  EXPECT_EQ(report.connect, "not-attempted");
  EXPECT_EQ(report.handshake, "not-reached");
  EXPECT_EQ(report.video_decode, "not-reached");
  EXPECT_EQ(report.input_roundtrip, "not-reached");
  EXPECT_EQ(report.notes, std::vector<std::string>{note});

  // Where each kind of build error is reported.
  struct Case {
    std::string error;
    bool under_pin;
  };
  // Errors about the pairing, the pinned key or the client's own key pair belong to the pin check.
  // The rest, such as a device id that can't be read, are reported as a failed connect.
  const Case cases[] = {
      {not_paired, true},
      {"pinned host key is not valid base64: bad symbol", true},
      {"client keypair: state directory: Permission denied", true},
      {"client device id: state directory: Permission denied", false},
      {"prime connection: the transport is gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ViewerSelfTestReport r;
    // Starts from an empty report, so a field the call doesn't set is still "": for a connect
    // error the pin check stays empty, while for a pin error the connect stage reads
    // "not-attempted".
    note_build_failure(r, c.error);
    EXPECT_EQ(r.pin_check, c.under_pin ? "FAIL " + c.error : "");
    EXPECT_EQ(r.connect, c.under_pin ? "not-attempted" : "FAIL " + c.error);
    EXPECT_EQ(r.handshake, "not-reached");
    EXPECT_EQ(r.notes, std::vector<std::string>{note});
  }
}

}  // namespace
}  // namespace viewer_connect_test
