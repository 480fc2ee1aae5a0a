// System audio from one role to the other on a real sound server: a tone
// played into the host's sink is captured from its monitor, encoded to AAC,
// played by the viewer's output into a second sink, and recorded there by
// parec; ffmpeg decodes the same AAC stream independently.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "corvane_core/clock.h"
#include "corvane_host_linux/audio.h"
#include "corvane_host_linux/audio_encoder.h"
#include "corvane_testkit/adts.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/resources.h"
#include "corvane_viewer_linux/audio.h"

namespace audio_round_trip_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr double kPlayedDb = -6.02;  // the tone's amplitude, 0.5

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

// The left channel of a recording from its first loud sample on.
std::vector<float> loud_part(const Bytes& f32le_stereo) {
  const auto left = corvane_testkit::left_channel_f32le(f32le_stereo);
  auto first = std::find_if(left.begin(), left.end(), [](float v) { return std::abs(v) > 0.05f; });
  return {first, left.end()};
}

// The tone at its level in the loudest quarter second of the recording (on a
// loaded machine a playback stream can underrun for a moment, and such a gap
// is not what this measures).
void expect_tone(const std::vector<float>& loud, const std::string& what) {
  constexpr std::size_t kWindow = 12000;
  ASSERT_GE(loud.size(), 4800 + kWindow) << what << ": the tone was heard";
  double best = -300;
  std::size_t at = 0;
  for (std::size_t start = 4800; start + kWindow <= loud.size(); start += 2400) {
    const double db = corvane_testkit::tone_db(std::span<const float>(loud.data() + start, kWindow), 48000, 1000);
    if (db > best) {
      best = db;
      at = start;
    }
  }
  EXPECT_NEAR(best, kPlayedDb, 3.0) << what;
  const std::span<const float> window(loud.data() + at, kWindow);
  for (double other : {250.0, 500.0, 1500.0, 2000.0, 3000.0}) {
    EXPECT_LT(corvane_testkit::tone_db(window, 48000, other), best - 20) << what << ": " << other << " Hz";
  }
}

TEST(AudioRoundTrip, ATonePlayedOnTheHostIsHeardFromTheViewersSink) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  corvane_core::clock::mono_us();  // the clock's origin lies well before the first chunk
  auto pulse = corvane_testkit::PulseServer::start();
  const auto tone = pulse->dir() / "tone.wav";
  corvane_testkit::write_tone_wav(tone, 1000, 0.5, 4);
  const auto recording = pulse->dir() / "viewer.raw";
  const auto ours = pulse->dir() / "ours.aac";

  // The host's side: capture and encoder, as at every audio start.
  corvane_host_linux::audio::PulseAudioCapturer capturer({.server = pulse->server(), .device = {}});
  corvane_host_linux::audio_encoder::AacEncoder encoder;
  auto asc = encoder.configure(48000, 2, 128000);
  ASSERT_TRUE(asc) << asc.error();
  // The viewer's side, playing into the other sink.
  corvane_viewer_linux::audio::PulseAudioOutput output({.server = pulse->server(), .device = "viewersink"});
  ASSERT_TRUE(output.configure(*asc));

  auto recorder = pulse->spawn({"/usr/bin/parec", "-d", "viewersink.monitor", "--latency-msec=20", "--raw",
                                "--format=float32le", "--rate=48000", "--channels=2", recording.string()});
  auto started = capturer.start();
  ASSERT_TRUE(started) << started.error();
  auto player = pulse->spawn({"/usr/bin/paplay", "--latency-msec=20", "-d", "hostsink", tone.string()});

  Bytes adts;
  std::size_t chunks = 0, packets = 0, sent_bytes = 0;
  std::uint64_t last_pts = 0;
  // Until the player has played the whole tone (it exits then; on a loaded
  // machine it may start seconds late), then what the capture still holds
  // of the tone's end.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  std::optional<std::chrono::steady_clock::time_point> end;
  while (!end || std::chrono::steady_clock::now() < *end) {
    if (!end && (player->exited() || std::chrono::steady_clock::now() >= limit)) {
      end = std::chrono::steady_clock::now() + 300ms;
    }
    while (auto chunk = capturer.next_chunk()) {
      ++chunks;
      auto encoded = encoder.encode(*chunk);
      ASSERT_TRUE(encoded) << encoded.error();
      for (const auto& p : *encoded) {
        EXPECT_GE(p.timestamp_us, last_pts);
        last_pts = p.timestamp_us;
        const Bytes framed = corvane_testkit::adts::frame(*asc, p.payload);
        adts.insert(adts.end(), framed.begin(), framed.end());
        output.play(p.payload);
        ++packets;
        sent_bytes += p.payload.size();
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(player->exited()) << "the tone did not end within 30 s";
  EXPECT_FALSE(capturer.fatal_error());
  capturer.stop();
  std::this_thread::sleep_for(300ms);  // the last packets leave the output
  recorder.reset();                    // parec ends
  EXPECT_GT(chunks, 200u);
  EXPECT_GT(packets, 150u);
  EXPECT_GT(output.enqueued_packets(), 150u);
  // Packets arriving at the capture's pace find a free buffer; a loaded
  // machine delivers chunks in bursts, and a burst beyond the queue's 6
  // buffers is dropped, as it should be.
  EXPECT_LT(output.discarded_bytes(), sent_bytes / 10) << "of " << sent_bytes;

  {
    SCOPED_TRACE("what the viewer played, recorded by parec");
    expect_tone(loud_part(read_file(recording)), "viewer sink");
  }
  {
    SCOPED_TRACE("our AAC stream decoded by ffmpeg");
    std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(adts.data()), std::streamsize(adts.size()));
    const auto decoded = pulse->dir() / "ffmpeg.raw";
    const auto r = corvane_testkit::run_child({"/usr/bin/ffmpeg", "-v", "error", "-i", ours.string(), "-f", "f32le",
                                               "-ac", "2", "-ar", "48000", decoded.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_tone(loud_part(read_file(decoded)), "ffmpeg");
  }
}

}  // namespace
}  // namespace audio_round_trip_test
