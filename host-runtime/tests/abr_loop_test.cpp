// The adaptive bitrate loop on a virtual clock: class decisions, the delay
// baseline, the window step and its line, the decode-ceiling latch, relay
// congestion and the device profile.
#include <gtest/gtest.h>

#include "corvane_host_runtime/abr_loop.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace abr_loop_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;
namespace ev = corvane_host_runtime::evidence;
using corvane_core::ip::Address;
using TC = hr::TransportClass;
using namespace std::chrono_literals;

// Covers the pure functions that choose a class or read a switch, so it needs no session or clock.
TEST(AbrClass, ByPeerAddressAndLink) {
  const struct {
    std::optional<const char*> peer;
    TC expected;
  } by_address[] = {
      {"172.31.0.5", TC::Lan},   {"172.32.0.5", TC::DirectWan}, {"172.15.255.1", TC::DirectWan},
      {"10.1.2.3", TC::Lan},     {"192.168.0.9", TC::Lan},      {"169.254.3.3", TC::Lan},
      {"127.0.0.1", TC::Lan},    {"8.8.8.8", TC::DirectWan},    {"fd00::1", TC::Lan},
      {"fe80::1", TC::Lan},      {"::1", TC::Lan},              {"2001:db8::1", TC::DirectWan},
      {std::nullopt, TC::Lan},
  };
  for (const auto& c : by_address) {
    std::optional<Address> peer;
    if (c.peer) peer = Address::parse(*c.peer);
    EXPECT_EQ(hr::class_by_peer_address(peer), c.expected) << c.peer.value_or("none");
  }
  using L = hr::LinkKind;
  using P = hr::ViewerPlatform;
  using R = hr::ClassReason;
  // A known link decides by itself, and a wired one shares the wifi class. An unknown link falls
  // back to the platform: Linux gets the wifi class, an unknown platform the narrower cellular
  // one. A pin beats even a reported link, as the last row shows.
  const struct {
    L link;
    P platform;
    std::optional<TC> pinned;
    TC cls;
    R reason;
  } by_link[] = {
      {L::Wifi, P::Ios, std::nullopt, TC::WifiRelay, R::ViewerReported},
      {L::Wired, P::Macos, std::nullopt, TC::WifiRelay, R::ViewerReported},
      {L::Cellular, P::Ios, std::nullopt, TC::CellularRelay, R::ViewerReported},
      {L::Unknown, P::Unknown, std::nullopt, TC::CellularRelay, R::FallbackUnknown},
      {L::Unknown, P::Linux, std::nullopt, TC::WifiRelay, R::FallbackUnknown},
      {L::Cellular, P::Ios, TC::WifiRelay, TC::WifiRelay, R::RigPin},
  };
  for (const auto& c : by_link) {
    EXPECT_EQ(hr::class_by_link(c.link, c.platform, c.pinned), std::pair(c.cls, c.reason));
  }
  // Surrounding spaces and letter case are ignored. Only the two relay classes can be pinned, so
  // "lan" is refused just like an empty text.
  EXPECT_EQ(hr::parse_force_class(" WiFi "), TC::WifiRelay);
  EXPECT_EQ(hr::parse_force_class("CELLULAR"), TC::CellularRelay);
  EXPECT_EQ(hr::parse_force_class(""), std::nullopt);
  EXPECT_EQ(hr::parse_force_class("lan"), std::nullopt);
  // A leading plus is accepted and a minus is not. 4294967296 is 2 to the power of 32, one more
  // than 32 bits can hold, and is refused instead of wrapping to 0.
  EXPECT_EQ(hr::parse_force_rung(" 720 "), 720u);
  EXPECT_EQ(hr::parse_force_rung("+480"), 480u);
  EXPECT_EQ(hr::parse_force_rung("-1"), std::nullopt);
  EXPECT_EQ(hr::parse_force_rung("4294967296"), std::nullopt);
  // The switches as the process reads them, with their loud lines.
  corvane_testkit::LogCapture logs;
  // The switch functions parse the same way but also log a warning line when a pin takes effect.
  EXPECT_EQ(hr::force_class_switch(" WiFi "), TC::WifiRelay);
  const auto pinned = logs.find(
      "[CV-HOST] TEST SEAM ACTIVE: transport class pinned by CORVANE_TEST_FORCE_CLASS — this is a rig build, not "
      "normal ABR behaviour");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned->field("class"), "WifiRelay");
  // The raw field keeps the text as given, spaces included, next to the class it was read as.
  EXPECT_EQ(*pinned->field("raw"), " WiFi ");
  EXPECT_EQ(hr::force_rung_switch("720"), 720u);
  const auto rung = logs.find(
      "[CV-HOST] TEST SEAM ACTIVE: resolution rung pinned by CORVANE_TEST_FORCE_RUNG — this is a rig build, not "
      "normal ABR behaviour");
  ASSERT_TRUE(rung);
  EXPECT_EQ(*rung->field("rung_lines"), "720");
  // Cleared so that the empty record list below proves a refused or absent switch logs nothing.
  logs.clear();
  EXPECT_EQ(hr::force_class_switch("lan"), std::nullopt);
  EXPECT_EQ(hr::force_rung_switch(std::nullopt), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(hr::platform_from_text("iOS"), hr::ViewerPlatform::Ios);
  // Unlike the switches, the platform text is matched by exact case.
  EXPECT_EQ(hr::platform_from_text("ios"), hr::ViewerPlatform::Unknown);
  // A byte outside the known links is read as Unknown, not refused. Elsewhere in these tests 0
  // stands for wifi and 1 for cellular.
  EXPECT_EQ(hr::link_from_byte(7), hr::LinkKind::Unknown);
}

TEST(AbrDelay, BaselineAndFlags) {
  // One baseline is carried through the whole test and delay_step updates it in place, so each
  // step depends on the ones before it and their order matters.
  std::optional<double> baseline;
  // Seven frames: nothing moves.
  auto f = hr::delay_step(baseline, 300.0, 7, 100.0, 1.0);
  // Seven frames are one too few: the same call with eight, further down, does set the baseline.
  EXPECT_FALSE(baseline);
  EXPECT_FALSE(f.behind || f.rising);
  // No delay figure at all.
  f = hr::delay_step(baseline, std::nullopt, 60, 100.0, 1.0);
  EXPECT_FALSE(baseline || f.behind || f.rising);
  (void)hr::delay_step(baseline, 50.0, 8, 0.0, 1.0);
  // With no earlier baseline the first usable delay is taken over as it is.
  EXPECT_EQ(baseline, 50.0);
  // A 30 s window lets the baseline rise by 5 ms at most; 140 ms is then
  // 85 ms over it.
  f = hr::delay_step(baseline, 140.0, 30, 0.0, 30.0);
  // The baseline goes from 50 to 55 although the delay was 140, so a lasting queue can't quickly
  // pass for the normal delay.
  EXPECT_DOUBLE_EQ(*baseline, 55.0);
  EXPECT_TRUE(f.behind);
  EXPECT_TRUE(f.rising);
  // A lower delay takes the baseline down at once.
  f = hr::delay_step(baseline, 40.0, 30, 0.0, 1.0);
  // Falling has no such limit: from 55 straight to 40 within a 1 s window.
  EXPECT_DOUBLE_EQ(*baseline, 40.0);
  EXPECT_FALSE(f.behind || f.rising);
  // 25 ms over: behind only with the second figure over 30 ms; 45 ms over
  // is rising.
  f = hr::delay_step(baseline, 65.0, 30, 31.0, 0.0);
  // These last steps use a window of 0 s, so the baseline can't rise and stays at 40; 65 is then
  // 25 ms over it. With the second figure at 31 both flags are set.
  EXPECT_TRUE(f.behind && f.rising);
  f = hr::delay_step(baseline, 65.0, 30, 10.0, 0.0);
  // The same 25 ms with the second figure at 10 sets neither flag.
  EXPECT_FALSE(f.behind || f.rising);
  f = hr::delay_step(baseline, 85.0, 30, 10.0, 0.0);
  // 85 is 45 ms over the baseline: enough for rising but not for behind, which was set at 85 ms
  // over in the earlier step.
  EXPECT_FALSE(f.behind);
  EXPECT_TRUE(f.rising);
}

// Drives the loop state by hand on a clock that moves only when a test moves it. Tests call start,
// then window once per simulated second, then end_session.
class AbrLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both pins are cleared so that a test begins unpinned, whatever the state took up when it was
    // built.
    abr_.pinned_class.reset();
    abr_.pinned_rung.reset();
    // Width goes in the upper 32 bits and height in the lower 32. The decode ceiling test later
    // expects 1920 times 1080 pixels from this value.
    media_.native_size->store((std::uint64_t{1920} << 32) | 1080);
    media_.frame_size->store((std::uint64_t{1920} << 32) | 1080);
  }

  // The defaults describe a healthy viewer: 500,000 bytes/s, which is 4 Mbit/s, every received
  // frame decoded at 57 fps, and a longest gap of 20 ms. Tests change one figure to make it
  // unhealthy.
  corvane_proto::ReceiverReport report(double bytes_per_s = 500'000, double decode_fps = 57, double max_gap = 20) {
    corvane_proto::ReceiverReport r;
    r.session_id = "s1";
    r.received_fps = 57;
    r.received_bytes_per_s = bytes_per_s;
    r.frames = corvane_proto::ReceiverReport::FrameStats{0, 2.0, 1, decode_fps, max_gap};
    return r;
  }

  // One 1 s window: 60 frames handed to the transport, 60 encoded.
  void window(const corvane_proto::ReceiverReport& r) {
    // Both clocks advance together, the steady one for rates and the wall clock for timestamps.
    // The counters must grow before apply_allocation runs, because it measures this window from
    // them.
    now_ += 1s;
    unix_ms_ += 1000;
    // Set and not added to, while the media counters below are running totals that only grow.
    abr_.frames_sent = 60;
    // 62,500 bytes in one second are 500,000 bit/s, the figure the log line later shows as
    // offered.
    media_.video_bytes_sent.fetch_add(62'500);
    media_.encoded_bytes.fetch_add(62'500);
    media_.encoded_packets.fetch_add(60);
    abr_.apply_allocation(media_, r, now_, unix_ms_);
  }

  void start(hr::AbrSessionFacts facts) { abr_.session_start(media_, facts, now_, unix_ms_); }

  // The order of these members matters. The temporary state directory exists before the loop state
  // is built and goes after it, and the two clocks come before abr_ because its initializer reads
  // them.
  corvane_testkit::TempStateDir state_;
  hr::MediaCtl media_;
  hr::AbrInstant now_{std::chrono::seconds(1000)};
  std::uint64_t unix_ms_ = 1'700'000'000'000;
  hr::AbrLoopState abr_{ev::HostEvidence::create(std::nullopt, false), now_, unix_ms_};
};

// Follows one direct session from its start through a single window, a flood of reports, a pinned
// rung and a full rate history to its end.
TEST_F(AbrLoop, LanSessionStepsAndLogsItsWindow) {
  corvane_testkit::LogCapture logs;
  start({"viewer-1", true, Address::parse("127.0.0.1")});
  // An ASSERT, because the lines below dereference the session.
  ASSERT_TRUE(abr_.session_abr);
  EXPECT_EQ(abr_.session_abr->session_policy.transport_class(), TC::Lan);
  EXPECT_TRUE(abr_.pending_class_frame);
  auto decided = logs.find("[CV-HOST-CLASS] transport class decided");
  ASSERT_TRUE(decided);
  EXPECT_EQ(*decided->field("reason"), "direct-peer-address");
  EXPECT_EQ(*decided->field("event"), "session-start");
  EXPECT_EQ(*decided->field("r_max_bps"), "8000000");
  EXPECT_TRUE(logs.find("direct session classified by peer address"));
  // The encoder has a target from the start of the session, before the viewer has reported
  // anything.
  EXPECT_EQ(media_.target_bitrate.load(), abr_.session_abr->last_decision.bitrate);
  EXPECT_GT(media_.target_bitrate.load(), 0u);
  EXPECT_FALSE(abr_.abr_snapshot());  // pre-report

  // 12,000 microseconds show up as 12 in producer_q_ms. The window takes the value and leaves 0
  // behind, so the next one measures its own maximum.
  media_.max_capture_age_us.store(12'000);
  window(report());
  const auto lines = logs.with_message("[CV-HOST-ABR]");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> names;
  // Compared as an ordered list, so adding, renaming or moving a field of the line fails here.
  for (const auto& f : lines[0].fields) names.push_back(f.name);
  const std::vector<std::string> expected = {
      "bitrate", "fps", "cap", "delay_live", "probing", "ceiling", "queue_ms", "verified", "delay_rising",
      "fps_behind", "goodput_behind", "delay_behind", "max_h", "bpp", "rung_cd", "enc", "act_failed",
      "report_interval_s", "class", "r_hat", "r_spend", "delivered", "offered", "deficit_bits",
      "deficit_offered_bits", "deficit_windows", "score", "runner_up", "margin_needed", "blocked_by", "local_q_ms",
      "producer_q_ms", "enc_backend", "enc_pps_cap", "enc_fps", "enc_bytes_per_frame", "host_load", "sender_fps",
      "received_fps", "decode_fps", "suppressed_since_last"};
  EXPECT_EQ(names, expected);
  // 500,000 received bytes times 8.
  EXPECT_EQ(*lines[0].field("delivered"), "4000000");
  EXPECT_EQ(*lines[0].field("offered"), "500000");
  EXPECT_EQ(*lines[0].field("producer_q_ms"), "12");
  EXPECT_EQ(*lines[0].field("sender_fps"), "60");
  EXPECT_EQ(*lines[0].field("queue_ms"), "0.0");
  EXPECT_EQ(*lines[0].field("delay_live"), "false");
  EXPECT_EQ(*lines[0].field("class"), "Lan");
  EXPECT_EQ(media_.max_capture_age_us.load(), 0u);
  EXPECT_TRUE(logs.find("[CV-HOST-ENC] commanded/actual"));
  const auto& d = abr_.session_abr->last_decision;
  // The three media targets must repeat the decision exactly, as they are what the encoder side
  // reads.
  EXPECT_EQ(media_.target_bitrate.load(), d.bitrate);
  EXPECT_EQ(media_.target_fps.load(), d.fps);
  EXPECT_EQ(media_.max_height_lines->load(), d.max_h);
  auto snap = abr_.abr_snapshot();
  ASSERT_TRUE(snap);
  // The snapshot carries whole seconds while the fixture counts milliseconds.
  EXPECT_EQ(snap->at_unix, unix_ms_ / 1000);
  EXPECT_FALSE(snap->host_busy);
  EXPECT_EQ(abr_.window_rates.size(), 1u);

  // A report at the same instant: zero rates, the step still runs; its
  // line waits for the limiter (a flood of reports writes no more).
  logs.clear();
  // The clock stands still here, so the elapsed time is zero and no rate may be made by dividing
  // by it.
  for (int i = 0; i < 1000; ++i) abr_.apply_allocation(media_, report(), now_, unix_ms_);
  EXPECT_EQ(logs.count("[CV-HOST-ABR]"), 0u);
  EXPECT_EQ(logs.count("[CV-HOST-ENC] commanded/actual"), 0u);
  EXPECT_EQ(abr_.session_abr->last_decision.bitrate, media_.target_bitrate.load());

  // The pinned rung wins over the allocation's height.
  abr_.pinned_rung = 720;
  window(report());
  EXPECT_EQ(media_.max_height_lines->load(), 720u);
  // The pin replaces only the height; the bitrate still comes from the decision.
  EXPECT_EQ(media_.target_bitrate.load(), abr_.session_abr->last_decision.bitrate);

  // window_rates keeps the newest 8192.
  abr_.window_rates.assign(hr::WINDOW_RATES_MAX, 1);
  window(report());
  EXPECT_EQ(abr_.window_rates.size(), hr::WINDOW_RATES_MAX);
  EXPECT_EQ(abr_.window_rates.front(), 1u);
  EXPECT_NE(abr_.window_rates.back(), 1u);

  // The end is given in seconds, while session_start takes milliseconds.
  abr_.end_session(media_, static_cast<std::int64_t>(unix_ms_ / 1000));
  EXPECT_FALSE(abr_.session_abr);
  // Zero targets mean that nothing of this session's allocation carries over.
  EXPECT_EQ(media_.target_bitrate.load(), 0u);
  EXPECT_EQ(media_.max_height_lines->load(), 0u);
  EXPECT_TRUE(abr_.window_rates.empty());
}

TEST_F(AbrLoop, DecodeCeilingLatchesForIosOnly) {
  // Both platforms run on the same loop state, iOS first, so the macOS round also shows that a
  // latched ceiling does not survive into the next session.
  for (const char* platform : {"iOS", "macOS"}) {
    abr_.set_client_link(media_, 0, std::string(platform), now_, 0);
    start({"viewer-2", false, std::nullopt});
    // Twelve windows, four more than the latch needs.
    for (int i = 0; i < 12; ++i) window(report());
    if (std::string_view(platform) == "iOS") {
      EXPECT_TRUE(abr_.decode_ceiling.set);
      EXPECT_EQ(abr_.decode_ceiling.pixels, 1920u * 1080u);
      EXPECT_EQ(abr_.decode_ceiling.fps, abr_.session_abr->last_decision.fps);
    } else {
      EXPECT_FALSE(abr_.decode_ceiling.set);
    }
    EXPECT_EQ(abr_.stall_windows, 0u);
    abr_.end_session(media_, 0);
  }
  // A slow decoder stalls; a stall never qualifies.
  abr_.set_client_link(media_, 0, std::string("iOS"), now_, 0);
  start({"viewer-3", false, std::nullopt});
  // Two different ways to stall: decoding at only 4 fps, and decoding at the full rate with one
  // gap of 600 ms. Each adds one stalled window.
  window(report(500'000, 4));
  window(report(500'000, 57, 600));
  EXPECT_EQ(abr_.stall_windows, 2u);
  EXPECT_EQ(abr_.ceiling_count, 0u);
}

// The ceiling is the one an iPhone kept up with for 8 windows in a row; a
// window it fell behind in starts the count again.
TEST_F(AbrLoop, TheDecodeCeilingLatchesOnTheEighthWindowInARow) {
  abr_.set_client_link(media_, 0, std::string("iOS"), now_, 0);
  start({"viewer-8", false, std::nullopt});
  // Returns the number of the window that latched, counted from 1, or 0 when twelve windows passed
  // without a latch.
  const auto latched_at = [&] {
    for (int i = 1; i <= 12; ++i) {
      window(report());
      if (abr_.decode_ceiling.set) return i;
    }
    return 0;
  };
  EXPECT_EQ(latched_at(), 8);
  abr_.end_session(media_, 0);

  abr_.set_client_link(media_, 0, std::string("iOS"), now_, 0);
  start({"viewer-8", false, std::nullopt});
  // Five good windows, then a bad one. If the count went on instead of starting over, the latch
  // would come on the third window after it and not the eighth.
  for (int i = 0; i < 5; ++i) window(report());
  window(report(500'000, 20));  // decoding well under the sender's rate
  EXPECT_EQ(abr_.ceiling_count, 0u);
  EXPECT_EQ(latched_at(), 8);
}

TEST_F(AbrLoop, RelayClassFollowsTheViewersLink) {
  corvane_testkit::LogCapture logs;
  // Neither link nor platform is known yet, so the session begins in the cellular class.
  start({"viewer-4", false, std::nullopt});
  EXPECT_EQ(abr_.session_abr->session_policy.transport_class(), TC::CellularRelay);
  EXPECT_EQ(*logs.find("[CV-HOST-CLASS] transport class decided")->field("reason"), "fallback:unknown-link+platform");
  // Emptied so that the check after the next link report can only see a frame made by the class
  // change.
  abr_.pending_class_frame.reset();
  // A macOS viewer on wifi widens and, before any report, re-seeds.
  abr_.set_client_link(media_, 0, std::string("macOS"), now_, 0);
  EXPECT_EQ(abr_.session_abr->session_policy.transport_class(), TC::WifiRelay);
  EXPECT_TRUE(abr_.pending_class_frame);
  EXPECT_TRUE(logs.find("[CV-HOST-CLASS] pre-report widening re-seeded from the device profile"));
  const auto changed = logs.with_message("[CV-HOST-CLASS] transport class decided");
  // One line from the session's start and one from the change.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(*changed[1].field("event"), "class-change");
  EXPECT_EQ(*changed[1].field("prev_class"), "CellularRelay");
  // An iPhone on cellular narrows: only the bitrate is clamped.
  window(report());
  // Remembered before the class narrows, to show that only the bitrate moves.
  const std::uint32_t fps = media_.target_fps.load();
  const std::uint32_t height = media_.max_height_lines->load();
  abr_.set_client_link(media_, 1, std::string("iOS"), now_, 0);
  EXPECT_EQ(abr_.session_abr->session_policy.transport_class(), TC::CellularRelay);
  const auto narrowed = logs.find("[CV-HOST-CLASS] narrowing reclassify clamped the encoder target");
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(*narrowed->field("target_bitrate"), std::to_string(media_.target_bitrate.load()));
  EXPECT_LE(media_.target_bitrate.load(), 3'000'000u);
  EXPECT_EQ(media_.target_fps.load(), fps);
  EXPECT_EQ(media_.max_height_lines->load(), height);
  abr_.end_session(media_, 0);

  // A pinned class wins on a relayed session, not on a LAN one.
  abr_.pinned_class = TC::WifiRelay;
  // The pin stays set for both sessions that follow: the relayed one takes it, and the direct one
  // is still classed by its address.
  start({"viewer-5", false, std::nullopt});
  EXPECT_EQ(abr_.session_abr->session_policy.transport_class(), TC::WifiRelay);
  abr_.end_session(media_, 0);
  start({"viewer-5", true, Address::parse("2001:db8::1")});
  EXPECT_EQ(abr_.session_abr->session_policy.transport_class(), TC::DirectWan);
  // A LAN class stays whatever the viewer says.
  abr_.set_client_link(media_, 1, std::string("iOS"), now_, 0);
  EXPECT_EQ(abr_.session_abr->session_policy.transport_class(), TC::DirectWan);
}

// A relayed session that grew past the cellular class's ceiling on wifi
// and then reports cellular: the encoder's target comes down at once to the
// narrower class's seed, the frame rate and height stay.
TEST_F(AbrLoop, NarrowingTheClassClampsAGrownBitrateAtOnce) {
  corvane_testkit::LogCapture logs;
  abr_.set_client_link(media_, 0, std::string("macOS"), now_, 0);
  start({"viewer-9", false, std::nullopt});
  ASSERT_EQ(abr_.session_abr->session_policy.transport_class(), TC::WifiRelay);
  // Read from the class table instead of written as a number, so the test keeps its meaning if the
  // ceiling is tuned.
  const double cellular_ceiling = hr::class_ceiling_bps(TC::CellularRelay);
  // Windows in which 3.2 Mbit/s were sent and received.
  for (int i = 0; i < 120 && media_.target_bitrate.load() <= cellular_ceiling; ++i) {
    // 337,500 bytes here and 62,500 more inside window make 400,000 per second, or 3.2 Mbit/s, the
    // same as the reported rate, so nothing looks lost.
    media_.video_bytes_sent.fetch_add(337'500);
    media_.encoded_bytes.fetch_add(337'500);
    window(report(400'000));
  }
  // Without this the clamp below could pass on a bitrate that had never been too high.
  ASSERT_GT(media_.target_bitrate.load(), cellular_ceiling);
  const std::uint32_t fps = media_.target_fps.load();
  const std::uint32_t height = media_.max_height_lines->load();

  abr_.set_client_link(media_, 1, std::string("iOS"), now_, 0);
  ASSERT_EQ(abr_.session_abr->session_policy.transport_class(), TC::CellularRelay);
  // Taken from the policy after the change, so it is the seed of the cellular class.
  const std::uint32_t seed = abr_.session_abr->session_policy.seed_allocation().bitrate;
  EXPECT_EQ(media_.target_bitrate.load(), seed);
  EXPECT_LE(media_.target_bitrate.load(), cellular_ceiling);
  // The stored decision comes down together with the encoder's target, so the two don't disagree
  // until the next window.
  EXPECT_EQ(abr_.session_abr->last_decision.bitrate, seed);
  EXPECT_EQ(media_.target_fps.load(), fps);
  EXPECT_EQ(media_.max_height_lines->load(), height);
  const auto narrowed = logs.find("[CV-HOST-CLASS] narrowing reclassify clamped the encoder target");
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(*narrowed->field("target_bitrate"), std::to_string(seed));
}

TEST_F(AbrLoop, CongestionKeyframesAtMostOncePerSecond) {
  corvane_testkit::LogCapture logs;
  // Without a session the message is logged and nothing more: no keyframe is asked for.
  abr_.on_relay_congestion(media_, 3, now_);
  EXPECT_TRUE(logs.find("[CV-HOST] relay-congestion received no-active-session"));
  EXPECT_FALSE(media_.keyframe_requested.load());
  start({"viewer-6", false, std::nullopt});
  // Cleared after the start so that the checks below see only requests caused by congestion.
  media_.keyframe_requested.store(false);
  const auto t0 = now_;
  abr_.on_relay_congestion(media_, std::nullopt, t0);
  // The exchange reads the flag and resets it, which makes each check stand for one message.
  EXPECT_TRUE(media_.keyframe_requested.exchange(false));
  EXPECT_TRUE(abr_.session_abr->relay_congestion);
  EXPECT_EQ(*logs.find("[CV-HOST] relay-congestion noted for the next allocation")->field("depth"), "none");
  // 400 ms after the first request is too soon; 1200 ms after it is far enough. Three messages
  // thus lead to two keyframe requests.
  abr_.on_relay_congestion(media_, 2, t0 + 400ms);
  EXPECT_FALSE(media_.keyframe_requested.exchange(false));
  abr_.on_relay_congestion(media_, 2, t0 + 1200ms);
  EXPECT_TRUE(media_.keyframe_requested.exchange(false));
  EXPECT_EQ(logs.count("[CV-HOST] relay-congestion recovery IDR requested"), 2u);
  // The next window hands the congestion to the policy and clears it.
  window(report());
  EXPECT_FALSE(abr_.session_abr->relay_congestion);
}

TEST_F(AbrLoop, ProfileRecordedAndSeedsTheNextSession) {
  corvane_testkit::LogCapture logs;
  // Three sessions of 70 windows for the same viewer, so the later ones can start from what the
  // earlier ones recorded.
  for (int session = 0; session < 3; ++session) {
    abr_.set_client_link(media_, 0, std::string("macOS"), now_, 0);
    start({"viewer-7", false, std::nullopt});
    // 1,000,000 bytes/s reported is 8 Mbit/s, well above what the window helper counts as sent.
    for (int i = 0; i < 70; ++i) window(report(1'000'000));
    abr_.end_session(media_, static_cast<std::int64_t>(unix_ms_ / 1000));
  }
  EXPECT_GE(logs.count("[CV-HOST-PROFILE] session-recorded"), 2u) << logs.dump().substr(0, 2000);
  const auto seeds = logs.with_message("[CV-HOST-PROFILE] session-seed");
  ASSERT_FALSE(seeds.empty());
  // The newest seed line is the one checked. It was written at a session's start and under the
  // wifi class, which the link report before each start leads to.
  EXPECT_EQ(*seeds.back().field("at"), "session-start");
  EXPECT_EQ(*seeds.back().field("class"), "WifiRelay");
  // An unknown viewer id is seeded with the class defaults and records nothing.
  logs.clear();
  start({"", false, std::nullopt});
  window(report());
  abr_.end_session(media_, 0);
  EXPECT_FALSE(logs.contains("[CV-HOST-PROFILE] session-seed"));
  EXPECT_FALSE(logs.contains("[CV-HOST-PROFILE] session-recorded"));
}

}  // namespace
}  // namespace abr_loop_test
