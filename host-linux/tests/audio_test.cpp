#include "corvane_host_linux/audio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace audio_capture_test {
namespace {

namespace audio = corvane_host_linux::audio;
using corvane_testkit::LogCapture;
using Bytes = std::vector<std::uint8_t>;

Bytes floats(std::initializer_list<float> values) {
  Bytes out(values.size() * 4);
  std::size_t i = 0;
  for (float v : values) std::memcpy(out.data() + 4 * i++, &v, 4);
  return out;
}

TEST(SystemAudio, IsSupportedOnAnyLinux) { EXPECT_TRUE(audio::SystemAudioSupported::check()); }

TEST(SystemAudio, PlanarSamplesAreInterleavedPlaneZeroFirst) {
  // Two planes of 1,024 samples each: plane 0 counts up from 0, plane 1 from 10,000.
  Bytes planar(2 * 4096);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 1024; ++i) {
      const float v = float(c * 10000 + i);
      std::memcpy(planar.data() + (c * 1024 + i) * 4, &v, 4);
    }
  }
  const Bytes out = audio::interleave_planar_f32(planar, 2);
  ASSERT_EQ(out.size(), 8192u);
  for (int i = 0; i < 1024; ++i) {
    float l = 0, r = 0;
    std::memcpy(&l, out.data() + (2 * i) * 4, 4);
    std::memcpy(&r, out.data() + (2 * i + 1) * 4, 4);
    ASSERT_EQ(l, float(i));
    ASSERT_EQ(r, float(10000 + i));
  }
  const struct {
    Bytes in;
    std::size_t planes;
  } unchanged[] = {
      {floats({1, 2, 3, 4}), 1},                   // one plane
      {{}, 2},                                     // nothing
      {Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2},  // not a multiple of planes x 4
  };
  for (const auto& c : unchanged) EXPECT_EQ(audio::interleave_planar_f32(c.in, c.planes), c.in);
}

TEST(SystemAudio, AChunkIsStampedWithItsFirstSample) {
  // 480 frames of stereo float are 10 ms.
  const struct {
    std::uint64_t read_us, latency_us;
    std::size_t bytes;
    std::uint64_t want;
  } cases[] = {
      {1'000'000, 20'000, 480 * 8, 970'000},
      {1'000'000, 0, 960 * 8, 980'000},
      {1'000'000, 0, 0, 1'000'000},
      {5'000, 20'000, 480 * 8, 0},  // before the clock's start: 0
  };
  for (const auto& c : cases) EXPECT_EQ(audio::first_sample_us(c.read_us, c.latency_us, c.bytes), c.want);
}

TEST(SystemAudio, ChunkStampsFollowTheMeasurementSmoothedAndAlwaysIncrease) {
  // 10 ms reads measured at 1 s, then with the jitter of late latency
  // reports, then behind the read before, then a reader that stalled, then
  // 2 s the server never delivered.
  audio::ChunkClock clock;
  const std::uint64_t d = 10'000;
  EXPECT_EQ(clock.stamp(1'000'000, d), 1'000'000u);
  EXPECT_EQ(clock.stamp(1'010'000, d), 1'010'000u);   // on time
  EXPECT_EQ(clock.stamp(1'036'000, d), 1'022'000u);   // 16 ms late: an eighth of it
  EXPECT_EQ(clock.stamp(1'000'000, d), 1'028'000u);   // behind the read before: still after it
  EXPECT_EQ(clock.stamp(938'000, d), 1'033'000u);     // 100 ms early: half a duration at most
  std::uint64_t last = 1'033'000;
  const auto within_half_a_read = [&](std::uint64_t stamp) {
    const bool ok = stamp >= last + d / 2 && stamp <= last + d + d / 2;
    last = stamp;
    return ok;
  };

  // Stalled for 300 ms, the reader takes its backlog at once: 30 reads
  // measured at one moment, then on time again. No jump, and the stamps
  // come back to the measurement.
  std::uint64_t sample = 1'043'000;  // when each read's first sample was taken
  for (int i = 0; i < 30; ++i, sample += d) EXPECT_TRUE(within_half_a_read(clock.stamp(1'333'000, d))) << i;
  for (int i = 0; i < 100; ++i, sample += d) EXPECT_TRUE(within_half_a_read(clock.stamp(sample, d))) << i;
  EXPECT_NEAR(double(last), double(sample - d), 2000.0);

  // 2 s never delivered: the reads after the hole measure far ahead; for
  // RESYNC_HOLD_US the stamps keep their pace (catching up by half a read
  // each), then the stamp is the measurement.
  sample += 2'000'000;
  const std::uint64_t hole_end = sample;
  for (; sample < hole_end + audio::ChunkClock::RESYNC_HOLD_US; sample += d) {
    EXPECT_TRUE(within_half_a_read(clock.stamp(sample, d))) << sample;
  }
  EXPECT_EQ(clock.stamp(sample, d), sample);
  sample += d;
  EXPECT_EQ(clock.stamp(sample, d), sample);

  // A long read after a short one: the gap is still the short one's own.
  audio::ChunkClock mixed;
  const std::uint64_t first = mixed.stamp(5'000'000, 1'000);
  EXPECT_EQ(mixed.stamp(4'000'000, 20'000), first + 500);
  EXPECT_GT(mixed.stamp(4'000'000, 20'000), first + 500);
  // A measurement that drifts steadily is followed.
  audio::ChunkClock drifting;
  for (int i = 0; i < 200; ++i) last = drifting.stamp(1'420'000 + std::uint64_t(i) * 10'100, d);
  EXPECT_NEAR(double(last), 1'420'000.0 + 199 * 10'100.0, 2000.0);
}

TEST(SystemAudio, DeliveryQueuesEveryReadInOrderAndLogsTheLayoutOnce) {
  const bool written_before = audio::layout_line_written();
  LogCapture log;
  auto [tx, rx] = corvane_core::channel::unbounded<corvane_host_core::traits::AudioChunk>();
  audio::ChunkDelivery delivery(tx);
  delivery.deliver(floats({0.5f, -0.5f}), 1, 100);
  delivery.deliver({}, 1, 200);  // an empty read goes without a trace
  delivery.deliver(floats({1, 2, 3, 4}), 2, 300);
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->samples, floats({0.5f, -0.5f}));
  EXPECT_EQ(first->timestamp_us, 100u);
  EXPECT_EQ(second->samples, floats({1, 3, 2, 4}));
  EXPECT_EQ(second->timestamp_us, 300u);
  EXPECT_FALSE(rx.try_recv());

  // The line belongs to the process: written by the first delivery of all.
  EXPECT_EQ(log.count("[CV-HOST-AUDIO] PulseAudio layout: interleaved"), written_before ? 0u : 1u) << log.dump();
  EXPECT_EQ(log.count("[CV-HOST-AUDIO] PulseAudio layout: planar (interleaving planes at source)"), 0u);
  EXPECT_TRUE(audio::layout_line_written());
}

TEST(SystemAudio, ReadsWithAnImpossiblePlaneCountAreDroppedAndOnlyTheFirstDropIsLogged) {
  LogCapture log;
  auto [tx, rx] = corvane_core::channel::unbounded<corvane_host_core::traits::AudioChunk>();
  audio::ChunkDelivery delivery(tx);
  delivery.deliver(floats({1, 2}), 0, 1);
  delivery.deliver(floats({1, 2}), 9, 2);
  delivery.drop("pa_stream_peek failed: Bad state");
  EXPECT_FALSE(rx.try_recv());
  const auto lines = log.records();
  std::size_t drops = 0;
  for (const auto& r : lines) drops += r.message.starts_with("[CV-HOST-AUDIO] audio chunk dropped (first occurrence):");
  EXPECT_EQ(drops, 1u) << "this program drops nowhere else\n" << log.dump();
  // Without a receiver a delivery is dropped quietly.
  rx.close();
  delivery.deliver(floats({1, 2}), 1, 3);
}

TEST(SystemAudio, TheFirstStopReasonIsKept) {
  LogCapture log;
  auto [tx, rx] = corvane_core::channel::unbounded<corvane_host_core::traits::AudioChunk>();
  audio::ChunkDelivery delivery(tx);
  delivery.stopped("Connection terminated");
  delivery.stopped("later");
  EXPECT_EQ(delivery.fault().message(), "Connection terminated");
  EXPECT_EQ(log.count("PulseAudio stream (audio) stopped with error: Connection terminated"), 1u) << log.dump();
}

TEST(SystemAudio, AStoppedCapturerHasNothing) {
  audio::PulseAudioCapturer capturer;
  EXPECT_FALSE(capturer.next_chunk());
  EXPECT_FALSE(capturer.fatal_error());
  EXPECT_FALSE(capturer.source_name());
  capturer.stop();
  capturer.stop();
}

TEST(SystemAudio, StartWithoutAServerFailsWithLibpulsesText) {
  corvane_testkit::TempDir dir;
  audio::PulseAudioCapturer capturer({.server = "unix:" + (dir.path() / "no-server").string(), .device = {}});
  auto started = capturer.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "pa_context_connect failed: Connection refused");
  EXPECT_FALSE(capturer.next_chunk());
  EXPECT_FALSE(capturer.fatal_error());
}

}  // namespace
}  // namespace audio_capture_test
