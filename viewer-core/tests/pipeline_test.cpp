// Host media frames, sealed and framed as the wire format has them, through
// dispatch, the reassembler and the decode pump into a recording decoder and
// display sink, with the session loop's routing and keyframe gate in
// between.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_proto/message_type.h"
#include "corvane_testkit/session_pair.h"
#include "corvane_testkit/viewer_fakes.h"
#include "corvane_testkit/virtual_clock.h"
#include "corvane_viewer_core/keyframe_gate.h"
#include "corvane_viewer_core/pump.h"
#include "corvane_viewer_core/receive.h"
#include "host_frames.h"

namespace pipeline_test {
namespace {

using namespace corvane_viewer_core;
using corvane_proto::Bytes;
using corvane_testkit::RecordingDecoder;
using corvane_testkit::RecordingDisplaySink;
using corvane_testkit::ScriptedPumpClock;
using std::chrono::milliseconds;

// What the session loop does with each dispatch result, as far as the
// receive path goes: access units for the pump, audio for the output, gaps
// to the keyframe gate.
struct SessionLoop {
  corvane_testkit::SessionPair pair = corvane_testkit::make_session_pair();
  reassembler::FragmentReassembler reassembler{0x5eed};
  receive::ReceiveStats stats;
  keyframe_gate::KeyframeRequestGate gate{keyframe_gate::SESSION_MIN_INTERVAL};
  corvane_testkit::VirtualClock clock;
  std::vector<pump::Au> aus;
  std::vector<Bytes> audio_configs;
  std::vector<Bytes> audio;
  std::size_t gaps = 0;
  std::size_t ignored = 0;
  std::vector<std::chrono::milliseconds> keyframe_requests;  // when, after the start

  void on_frame(const Bytes& frame) {
    const auto parsed = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::AsPresent);
    ASSERT_TRUE(parsed);
    const auto now = clock.now();
    auto out = receive::dispatch(parsed->header, parsed->body, pair.viewer, reassembler, stats);
    if (auto* v = std::get_if<receive::Video>(&out)) {
      stats.note_video_arrival(now);
      if (v->has_timestamp) stats.note_video_owd(now, v->timestamp);
      pump::Au au;
      if (v->has_timestamp) au.timestamp = v->timestamp;
      au.data = std::move(v->data);
      au.arrival = now;
      au.keyframe = v->keyframe;
      aus.push_back(std::move(au));
    } else if (auto* c = std::get_if<receive::VideoConfig>(&out)) {
      pump::Au au;
      au.data = std::move(c->data);
      au.codec_config = true;
      aus.push_back(std::move(au));
    } else if (std::holds_alternative<receive::VideoGap>(out)) {
      ++gaps;
      if (gate.should_send(now)) {
        keyframe_requests.push_back(std::chrono::duration_cast<milliseconds>(now - start));
      }
    } else if (auto* a = std::get_if<receive::Audio>(&out)) {
      audio.push_back(std::move(a->data));
    } else if (auto* ac = std::get_if<receive::AudioConfig>(&out)) {
      audio_configs.push_back(std::move(ac->data));
    } else if (std::holds_alternative<receive::Ignore>(out)) {
      ++ignored;  // a fragment of an incomplete message
    } else {
      ADD_FAILURE() << "unexpected dispatch result " << out.index();
    }
  }

  const std::chrono::steady_clock::time_point start = clock.now();
};

struct PumpResult {
  std::vector<RecordingDecoder::Call> calls;
  std::vector<corvane_testkit::TestPicture> pictures;
  bool keyframe_request = false;
};

// Runs the pump over the access units, each in a batch of its own.
PumpResult pump_all(std::vector<pump::Au> aus) {
  auto [tx, rx] = pump::au_channel();
  auto [dtx, drx] = traits::decoded_channel();
  std::vector<ScriptedPumpClock::Entry> script;
  for (std::size_t i = 0; i < aus.size(); ++i) {
    const bool config = aus[i].codec_config;
    script.push_back({milliseconds(i), std::move(aus[i]), !config});
  }
  auto clock = std::make_unique<ScriptedPumpClock>(std::move(script), tx);
  { auto drop = std::move(tx); }
  auto log = std::make_shared<RecordingDecoder::Log>();
  auto sink = std::make_shared<RecordingDisplaySink>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  pump::run_loop(pump::PumpParts{std::make_unique<RecordingDecoder>(std::move(dtx), log), std::move(rx),
                                 std::move(drx), sink, flag, pump::CushionConfig{}, std::move(clock)});
  return {log->snapshot(), sink->pictures(), flag->load()};
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(ReceivePipeline, FramesArriveAsSent) {
  for (const bool timestamps : {true, false}) {
    SCOPED_TRACE(timestamps ? "with timestamps" : "without timestamps");
    SessionLoop loop;
    viewer_test::HostFramer host(loop.pair.host, timestamps);
    const std::size_t prefix = timestamps ? 8 : 0;
    struct Packet {
      Bytes payload;
      bool keyframe;
      std::uint64_t ts;
      std::size_t frames;  // frames on the wire, the configuration piece included
    };
    const Bytes sps_pps{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
    const std::vector<Packet> video = {
        {pattern(2000, 1), true, 1'000'000, 2},                  // with the configuration piece
        {pattern(1500, 2), false, 1'033'333, 1},
        {pattern(150'000, 3), true, 1'066'666, 3},                // three fragments
        {pattern(70'000, 4), false, 1'100'000, 2},
        {pattern(65'000 - prefix, 5), false, 1'133'333, 1},       // exactly 65000 plaintext bytes: whole
        {pattern(65'001 - prefix, 6), false, 1'166'666, 2},       // one more: fragments
        {pattern(10, 7), false, 1'200'000, 1},
    };
    std::vector<Bytes> wire;
    for (std::size_t i = 0; i < video.size(); ++i) {
      auto frames = host.video(video[i].payload, video[i].keyframe, video[i].ts,
                               i == 0 ? std::optional<Bytes>(sps_pps) : std::nullopt);
      EXPECT_EQ(frames.size(), video[i].frames) << "packet " << i;
      wire.insert(wire.end(), frames.begin(), frames.end());
      if (i == 1) {
        auto a = host.audio({0xaa, 1}, 1'040'000, Bytes{0x12, 0x10});
        wire.insert(wire.end(), a.begin(), a.end());
      }
      if (i == 4) {
        auto a = host.audio({0xaa, 2}, 1'140'000);
        wire.insert(wire.end(), a.begin(), a.end());
      }
    }
    for (const auto& f : wire) {
      loop.on_frame(f);
      loop.clock.advance(milliseconds(5));
    }
    EXPECT_EQ(loop.gaps, 0u);
    EXPECT_EQ(loop.ignored, 4u) << "the fragments before each message's last";
    EXPECT_EQ(loop.reassembler.partial_messages(), 0u);
    EXPECT_EQ(loop.audio_configs, (std::vector<Bytes>{{0x12, 0x10}}));
    EXPECT_EQ(loop.audio, (std::vector<Bytes>{{0xaa, 1}, {0xaa, 2}})) << "timestamp prefixes removed";
    EXPECT_EQ(loop.stats.take_v2_window().nonce_skips, 0u);
    const auto v3 = loop.stats.take_v3_window();
    EXPECT_EQ(v3.has_value(), timestamps);

    const auto result = pump_all(std::move(loop.aus));
    EXPECT_FALSE(result.keyframe_request);
    ASSERT_EQ(result.calls.size(), video.size() + 1);
    EXPECT_EQ(result.calls[0].kind, RecordingDecoder::Call::Kind::Configure);
    EXPECT_EQ(result.calls[0].data, sps_pps);
    ASSERT_EQ(result.pictures.size(), video.size());
    for (std::size_t i = 0; i < video.size(); ++i) {
      const auto& call = result.calls[i + 1];
      EXPECT_EQ(call.kind, RecordingDecoder::Call::Kind::Decode) << i;
      EXPECT_EQ(call.data, video[i].payload) << i;
      EXPECT_EQ(call.keyframe, video[i].keyframe) << i;
      EXPECT_EQ(call.pts_us, timestamps ? std::optional<std::uint64_t>(video[i].ts) : std::nullopt) << i;
      EXPECT_EQ(result.pictures[i].data, video[i].payload) << i;
      EXPECT_EQ(result.pictures[i].pts_us, call.pts_us) << i;
      EXPECT_EQ(result.pictures[i].keyframe, video[i].keyframe) << i;
    }
  }
}

TEST(ReceivePipeline, NonceGapsRequestKeyframesThroughTheGate) {
  SessionLoop loop;
  viewer_test::HostFramer host(loop.pair.host, true);
  // Thirty frames 33 ms apart. After the first two, every other frame is
  // lost in transit until frame 14; frame 20 is a fragmented keyframe whose
  // fragments follow a loss (no gap there: the fragment path does not
  // judge), and frame 25 follows a loss again.
  std::vector<std::uint64_t> shown_ts;
  for (int i = 0; i < 30; ++i) {
    const bool keyframe = i == 0 || i == 14 || i == 20;
    const Bytes payload = pattern(i == 20 ? 100'000 : 100, static_cast<std::uint8_t>(i));
    auto frames = host.video(payload, keyframe, 1000 * static_cast<std::uint64_t>(i),
                             i == 0 ? std::optional<Bytes>(Bytes{0x67, 0x68}) : std::nullopt);
    const bool lost = (i >= 2 && i < 14 && i % 2 == 0) || i == 19 || i == 24;
    if (!lost) {
      for (const auto& f : frames) loop.on_frame(f);
    }
    loop.clock.advance(milliseconds(33));
  }
  // Whole frames delivered after a loss: 3, 5, 7, 9, 11, 13 (at 99, 165,
  // ... 429 ms) and 25 (825 ms); frame 20's fragments are no gap.
  EXPECT_EQ(loop.gaps, 7u);
  // At most one request per 300 ms: 99, then 429 (330 later), then 825.
  EXPECT_EQ(loop.keyframe_requests, (std::vector<milliseconds>{milliseconds(99), milliseconds(429), milliseconds(825)}));
  EXPECT_EQ(loop.gate.sent(), 3u);
  EXPECT_EQ(loop.stats.take_v2_window().nonce_skips, 8u);

  const auto result = pump_all(std::move(loop.aus));
  std::vector<std::uint64_t> decoded;
  for (const auto& p : result.pictures) decoded.push_back(*p.pts_us / 1000);
  // Gap frames never reach the decoder; the fragmented keyframe does.
  std::vector<std::uint64_t> want{0, 1};
  for (std::uint64_t i = 14; i < 30; ++i) {
    if (i != 19 && i != 24 && i != 25) want.push_back(i);
  }
  EXPECT_EQ(decoded, want);
}

}  // namespace
}  // namespace pipeline_test
