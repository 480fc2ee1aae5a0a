/*
 * Tests the viewer's audio output from the decoder's configuration to the samples written, mostly
 * with a fake sink in place of a sound server. ffmpeg_aac() supplies real AAC packets, and
 * fake_sinks() makes sinks that record into one SinkState shared with the test. Packets are
 * decoded and written on another thread, so the tests wait with wait_writes() or wait_idle()
 * before they check what came of them. Many of the checks are on exact log messages, so a change
 * of wording there breaks tests.
 */
#include "corvane_viewer_linux/audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "corvane_testkit/adts.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace audio_output_test {
namespace {

namespace audio = corvane_viewer_linux::audio;
using corvane_testkit::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// `seconds` of a 1 kHz stereo sine at 48 kHz as ffmpeg encodes it to AAC
// (its default amplitude is 1/8, -18 dBFS, and taking the mono tone to two
// channels lowers it by 3 dB).
corvane_testkit::adts::Stream ffmpeg_aac(double seconds) {
  corvane_testkit::TempDir dir;
  const auto path = (dir.path() / "tone.aac").string();
  const auto r = corvane_testkit::run_child(
      {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
       "sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds), "-ac", "2", "-c:a", "aac", "-b:a",
       "128k", "-f", "adts", path});
  // Without a working ffmpeg the test fails by exception; it is not skipped.
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not encode the tone: " + r.err);
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  auto stream = corvane_testkit::adts::split(bytes);
  if (!stream) throw std::runtime_error("ffmpeg's ADTS did not split");
  return *stream;
}

// A sink that records what it plays and, while blocked, holds every write
// until released or interrupted.
struct SinkState {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  // Stays set until the test clears it, and while set no write waits, even with blocked still
  // true.
  bool interrupted = false;
  int opens = 0;
  int writes = 0;
  // Counts single floats, so a stereo frame adds two.
  std::size_t samples = 0;
  std::optional<std::string> open_error;
  std::pair<std::uint32_t, std::uint32_t> format{0, 0};

  void release() {
    std::lock_guard lock(mu);
    blocked = false;
    cv.notify_all();
  }
  // Waits until `n` writes started.
  bool wait_writes(int n) {
    // Counts writes that have begun, not ended, so it also works while the sink is blocked. After
    // 10 seconds it gives up and returns false, so a fault can't hang the test.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return writes >= n; });
  }
};

class FakeSink final : public audio::PcmSink {
 public:
  explicit FakeSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
  // The counters go up and the test is woken before the wait; otherwise wait_writes could never
  // see a write that is being held.
  std::expected<void, std::string> write(std::span<const float> interleaved) override {
    std::unique_lock lock(state_->mu);
    ++state_->writes;
    state_->samples += interleaved.size();
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return !state_->blocked || state_->interrupted; });
    return {};
  }
  // Called from another thread than the one in write(), which has released the lock while it
  // waits.
  void interrupt() override {
    std::lock_guard lock(state_->mu);
    state_->interrupted = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<SinkState> state_;
};

// Every sink made here shares the given state, so counts run on across sinks and can be read after
// the output is gone. opens counts attempts, including those that fail with open_error.
audio::SinkFactory fake_sinks(std::shared_ptr<SinkState> state) {
  return [state](std::uint32_t rate, std::uint32_t channels) -> std::expected<std::unique_ptr<audio::PcmSink>, std::string> {
    std::lock_guard lock(state->mu);
    ++state->opens;
    state->format = {rate, channels};
    if (state->open_error) return std::unexpected(*state->open_error);
    return std::make_unique<FakeSink>(state);
  };
}

// Polls until no packet is queued or playing, and returns false after 10 seconds.
bool wait_idle(const audio::PulseAudioOutput& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.in_flight() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The expected values are rate, channels and object type, in that order. Input that is cut short
// or holds a value without a meaning must give nullopt and no guess; the fallback to 44100 stereo
// is left to configure().
TEST(AudioSpecificConfig, ParsesWhatTheDecoderNeeds) {
  using audio::AudioSpecificConfig;
  const struct {
    Bytes asc;
    std::optional<AudioSpecificConfig> want;
  } cases[] = {
      {{0x12, 0x10}, AudioSpecificConfig{44100, 2, 2}},
      {{0x11, 0x90}, AudioSpecificConfig{48000, 2, 2}},
      {{0x11, 0x90, 0x56, 0xE5, 0x00}, AudioSpecificConfig{48000, 2, 2}},  // with the no-SBR extension
      {{0x11, 0x88}, AudioSpecificConfig{48000, 1, 2}},
      {{0x11, 0xB8}, AudioSpecificConfig{48000, 8, 2}},                   // channel configuration 7: 8 channels
      {{0x15, 0x88}, AudioSpecificConfig{8000, 1, 2}},                    // index 11
      {{0x16, 0x08}, AudioSpecificConfig{7350, 1, 2}},                    // index 12
      {{0x2A, 0x10}, AudioSpecificConfig{44100, 2, 5}},                   // object type 5
      // Index 15: an explicit 24-bit rate of 50,000, then 2 channels.
      {{0x17, 0x80, 0x61, 0xA8, 0x10}, AudioSpecificConfig{50000, 2, 2}},
      {{}, std::nullopt},
      {{0x11}, std::nullopt},                          // one byte
      {{0x16, 0x90}, std::nullopt},                    // index 13
      {{0x17, 0x10}, std::nullopt},                    // index 14
      {{0x17, 0x80, 0x61, 0xA8}, std::nullopt},        // index 15 cut short
      {{0x17, 0x80, 0x00, 0x00, 0x10}, std::nullopt},  // index 15, rate 0
      {{0x11, 0x80}, std::nullopt},                    // channel configuration 0
      {{0x11, 0xC0}, std::nullopt},                    // 8
      {{0x11, 0xF8}, std::nullopt},                    // 15
  };
  for (const auto& c : cases) {
    // Prints the bytes, since the line number alone would not tell which case failed.
    EXPECT_EQ(audio::parse_audio_specific_config(c.asc), c.want) << testing::PrintToString(c.asc);
  }
}

TEST(AudioOutputLevel, IsTheLoudestChannelsRmsAndPeak) {
  // No samples give no level at all, which differs from the level of silence below.
  EXPECT_FALSE(audio::block_level({}, 2));
  // Left silent, right a square wave of 0.5: -6 dB both ways.
  const std::vector<float> block = {0, 0.5f, 0, -0.5f, 0, 0.5f, 0, -0.5f};
  auto level = audio::block_level(block, 2);
  ASSERT_TRUE(level);
  // 20 log10(0.5) is -6.02. RMS taken over both channels together would be 0.354, about -9.03 dB,
  // so this shows that the channels are measured apart.
  EXPECT_NEAR(level->avg_db, -6.02f, 0.01f);
  EXPECT_NEAR(level->peak_db, -6.02f, 0.01f);
  const std::vector<float> silence(8, 0.0f);
  // Silence gets a floor of -120 dB, where the logarithm of zero would be minus infinity.
  EXPECT_EQ(audio::block_level(silence, 2)->peak_db, -120.0f);
}

TEST(AudioOutput, PacketsBeforeConfigureAreOnlyCounted) {
  auto sink = std::make_shared<SinkState>();
  audio::PulseAudioOutput out(fake_sinks(sink));
  const Bytes packet(100, 0x21);
  out.play(packet);
  out.play({});  // an empty packet counts nothing
  EXPECT_EQ(out.discarded_bytes(), 100u);
  EXPECT_FALSE(out.has_queue());
  // No sink is opened before a configuration is known.
  EXPECT_EQ(sink->opens, 0);
}

// A blocked sink keeps the first packet's buffer in use, so the five after it pile up and the
// count of packets in flight can be checked exactly.
TEST(AudioOutput, SixPacketsInFlightAndTheSeventhIsDiscarded) {
  const auto aac = ffmpeg_aac(1);
  auto sink = std::make_shared<SinkState>();
  sink->blocked = true;
  audio::PulseAudioOutput out(fake_sinks(sink));
  ASSERT_TRUE(out.configure(aac.audio_specific_config));
  out.play(aac.packets[0]);
  ASSERT_TRUE(sink->wait_writes(1)) << "the first packet decodes and its write waits";
  EXPECT_EQ(sink->format, (std::pair<std::uint32_t, std::uint32_t>{48000, 2}));
  for (std::size_t i = 1; i < 6; ++i) out.play(aac.packets[i]);
  EXPECT_EQ(out.in_flight(), 6u);
  EXPECT_EQ(out.discarded_bytes(), 0u);
  // With six in flight this one is dropped at once; play() does not wait for a free buffer.
  out.play(aac.packets[6]);
  EXPECT_EQ(out.discarded_bytes(), aac.packets[6].size());
  EXPECT_EQ(out.enqueued_packets(), 6u);

  sink->release();
  ASSERT_TRUE(wait_idle(out));
  EXPECT_EQ(sink->writes, 6);
  // An AAC packet decodes to 1024 samples per channel, so six stereo packets give 12288.
  EXPECT_EQ(sink->samples, 6u * 1024 * 2);
  // Once the buffers are back packets are taken again, through the same sink.
  out.play(aac.packets[7]);
  EXPECT_EQ(out.enqueued_packets(), 7u);
  EXPECT_EQ(sink->opens, 1);
}

TEST(AudioOutput, APacketLongerThanABufferIsDroppedWithAWarning) {
  auto sink = std::make_shared<SinkState>();
  LogCapture log;
  audio::PulseAudioOutput out(fake_sinks(sink));
  ASSERT_TRUE(out.configure(Bytes{0x11, 0x90}));
  // 32768 bytes fit: the packet is queued (and, not being AAC, counted as
  // discarded by the decoder).
  out.play(Bytes(audio::BUFFER_BYTE_SIZE, 0));
  EXPECT_EQ(out.enqueued_packets(), 1u);
  ASSERT_TRUE(wait_idle(out));
  EXPECT_EQ(log.count("viewer audio: AAC packet exceeds buffer capacity — dropping (raise BUFFER_BYTE_SIZE if frequent)"),
            0u);
  // The first packet has already been counted as discarded by the decoder, so only the difference
  // is checked.
  const std::uint64_t before = out.discarded_bytes();
  // One byte over the limit, 32769, is refused before it is queued, so the enqueued count stays at
  // 1.
  out.play(Bytes(audio::BUFFER_BYTE_SIZE + 1, 0));
  EXPECT_EQ(out.enqueued_packets(), 1u);
  EXPECT_EQ(out.discarded_bytes(), before + audio::BUFFER_BYTE_SIZE + 1);
  auto warning = log.find("viewer audio: AAC packet exceeds buffer capacity — dropping (raise BUFFER_BYTE_SIZE if frequent)");
  ASSERT_TRUE(warning) << log.dump();
  EXPECT_EQ(*warning->field("packet_len"), "32769");
  EXPECT_EQ(*warning->field("capacity"), "32768");
  EXPECT_EQ(out.in_flight(), 0u) << "the buffer went back";
}

TEST(AudioOutput, APacketThatDoesNotDecodeCountsAsDiscarded) {
  const auto aac = ffmpeg_aac(1);
  auto sink = std::make_shared<SinkState>();
  audio::PulseAudioOutput out(fake_sinks(sink));
  ASSERT_TRUE(out.configure(aac.audio_specific_config));
  const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x13};
  out.play(garbage);
  // The decoder finds the fault after play() has returned, so the count is right only once the
  // output is idle.
  ASSERT_TRUE(wait_idle(out));
  EXPECT_EQ(out.discarded_bytes(), garbage.size());
  // The stream goes on with the next good packets.
  for (std::size_t i = 0; i < 4; ++i) {
    out.play(aac.packets[i]);
    ASSERT_TRUE(wait_idle(out));
  }
  EXPECT_EQ(out.discarded_bytes(), garbage.size());
  // One less than the four good packets, since the decoder may give no output for one of them
  // after the error.
  EXPECT_GE(sink->writes, 3);
}

TEST(AudioOutput, TheLevelLineFollowsThe1stAnd251stPacket) {
  // Six seconds at 48 kHz with 1024 samples a packet are about 281 packets, enough for the 252
  // needed.
  const auto aac = ffmpeg_aac(6);
  ASSERT_GE(aac.packets.size(), 252u);
  auto sink = std::make_shared<SinkState>();
  LogCapture log;
  audio::PulseAudioOutput out(fake_sinks(sink));
  ASSERT_TRUE(out.configure(aac.audio_specific_config));
  for (std::size_t i = 0; i < 252; ++i) {
    out.play(aac.packets[i]);
    // Waiting after each packet keeps the output below its limit of six; a faster loop would lose
    // packets and spoil the counts.
    ASSERT_TRUE(wait_idle(out));
  }
  const auto lines = log.with_message("audio: decoded output level");
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  EXPECT_EQ(*lines[0].field("enqueued"), "1");
  EXPECT_EQ(*lines[1].field("enqueued"), "251");
  EXPECT_EQ(*lines[1].field("discarded_bytes"), "0");
  // ffmpeg's tone peaks at -21 dBFS; a sine's RMS is 3 dB below its peak.
  const float peak = std::stof(*lines[1].field("peak_db"));
  const float avg = std::stof(*lines[1].field("avg_db"));
  // -18.06 dB for the amplitude of 1/8 less 3.01 dB for the stereo mix is -21.07. The margin of 1
  // dB leaves room for lossy coding.
  EXPECT_NEAR(peak, -21.07f, 1.0f);
  EXPECT_NEAR(avg, -24.08f, 1.0f);
  auto parsed = log.find("audio: ASC parsed");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->field("rate"), "48000");
  EXPECT_EQ(*parsed->field("channels"), "2");
  EXPECT_EQ(*parsed->field("aot"), "2");
  EXPECT_TRUE(log.contains("audio: output queue started — ASC accepted, playing"));
}

// configure() succeeds even though the sink can't open, because the sink is opened with the first
// packet. The error shows in silent_fallback() and the log, and the packets are only counted.
TEST(AudioOutput, AFailedStartCountsSilentlyUntilTheNextConfigure) {
  const auto aac = ffmpeg_aac(1);
  auto sink = std::make_shared<SinkState>();
  sink->open_error = "pa_stream_connect_playback failed: Connection refused";
  LogCapture log;
  audio::PulseAudioOutput out(fake_sinks(sink));
  ASSERT_TRUE(out.configure(aac.audio_specific_config));
  for (std::size_t i = 0; i < 3; ++i) out.play(aac.packets[i]);
  EXPECT_TRUE(out.silent_fallback());
  // Three packets were played, so the later two did not try again.
  EXPECT_EQ(sink->opens, 1) << "one attempt per configure";
  EXPECT_EQ(out.discarded_bytes(), aac.packets[0].size() + aac.packets[1].size() + aac.packets[2].size());
  EXPECT_EQ(out.enqueued_packets(), 0u);
  auto warning = log.find("audio: output queue init failed; falling back to silent byte-counting");
  ASSERT_TRUE(warning) << log.dump();
  EXPECT_EQ(*warning->field("error"), "pa_stream_connect_playback failed: Connection refused");

  sink->open_error.reset();
  // A new configuration ends the fallback, and the next packet opens a sink again.
  ASSERT_TRUE(out.configure(aac.audio_specific_config));
  EXPECT_FALSE(out.silent_fallback());
  out.play(aac.packets[3]);
  EXPECT_EQ(sink->opens, 2);
  EXPECT_TRUE(out.has_queue());
  EXPECT_EQ(out.enqueued_packets(), 1u);
}

TEST(AudioOutput, AConfigurationTheDecoderRefusesFallsBack) {
  auto sink = std::make_shared<SinkState>();
  LogCapture log;
  audio::PulseAudioOutput out(fake_sinks(sink));
  // Object type 0 at 96 kHz stereo: parses, but there is no such codec.
  ASSERT_TRUE(out.configure(Bytes{0x00, 0x10}));
  out.play(Bytes(20, 1));
  EXPECT_TRUE(out.silent_fallback());
  // The decoder is opened before the sink, so a refused configuration never reaches the sink
  // factory.
  EXPECT_EQ(sink->opens, 0);
  auto warning = log.find("audio: output queue init failed; falling back to silent byte-counting");
  ASSERT_TRUE(warning) << log.dump();
  EXPECT_TRUE(warning->field("error")->starts_with("avcodec_open2 failed: AVERROR ")) << *warning->field("error");
}

TEST(AudioOutput, AnUnparseableConfigurationPlaysAs44100Stereo) {
  auto sink = std::make_shared<SinkState>();
  LogCapture log;
  audio::PulseAudioOutput out(fake_sinks(sink));
  // Empty: the decoder runs without a configuration.
  ASSERT_TRUE(out.configure({}));
  auto warning = log.find("audio: unparseable ASC — falling back to 44100/2");
  ASSERT_TRUE(warning) << log.dump();
  EXPECT_EQ(*warning->field("bytes"), "0");
  EXPECT_EQ(*warning->field("asc"), "[]");
  out.play(Bytes(20, 1));
  EXPECT_TRUE(out.has_queue());
  // The sink is opened inside play(), so the format can be read without waiting.
  EXPECT_EQ(sink->format, (std::pair<std::uint32_t, std::uint32_t>{44100, 2}));
  // One byte: still handed to the decoder, which refuses it.
  log.clear();
  ASSERT_TRUE(out.configure(Bytes{0x11}));
  warning = log.find("audio: unparseable ASC — falling back to 44100/2");
  ASSERT_TRUE(warning) << log.dump();
  // The log lists the bytes in decimal: 0x11 is 17.
  EXPECT_EQ(*warning->field("asc"), "[17]");
  out.play(Bytes(20, 1));
  // The fallback to 44100 stereo covers the format alone; the decoder still gets the original
  // byte, and its refusal makes the output silent.
  EXPECT_TRUE(out.silent_fallback());
}

TEST(AudioOutput, ConfigureEndsTheQueueAndDroppingInterruptsAWaitingWrite) {
  const auto aac = ffmpeg_aac(1);
  auto sink = std::make_shared<SinkState>();
  sink->blocked = true;
  {
    // The inner scope ends the output's life while a write is still held, which would hang if the
    // destructor did not interrupt it.
    audio::PulseAudioOutput out(fake_sinks(sink));
    ASSERT_TRUE(out.configure(aac.audio_specific_config));
    out.play(aac.packets[0]);
    ASSERT_TRUE(sink->wait_writes(1));
    // The first write is still held here, so configure() must interrupt it to end the old queue.
    // The new queue comes with the next packet.
    ASSERT_TRUE(out.configure(aac.audio_specific_config));
    EXPECT_FALSE(out.has_queue());
    EXPECT_TRUE(sink->interrupted);
    // Both sinks share this state; left set, it would let the second write through and the check
    // at the end would prove nothing.
    sink->interrupted = false;
    out.play(aac.packets[1]);
    ASSERT_TRUE(sink->wait_writes(2));
    EXPECT_EQ(sink->opens, 2);
  }
  EXPECT_TRUE(sink->interrupted) << "the output's end interrupted the waiting write";
}

TEST(AudioOutput, WithoutASoundServerTheOutputFallsBack) {
  corvane_testkit::TempDir dir;
  LogCapture log;
  // The socket path lies in a fresh temporary directory, so no server can be listening, whatever
  // the machine runs.
  audio::PulseAudioOutput out(corvane_platform_linux::pulse::Endpoint{"unix:" + (dir.path() / "none").string(), {}});
  ASSERT_TRUE(out.configure(Bytes{0x11, 0x90}));
  out.play(Bytes(10, 0));
  EXPECT_TRUE(out.silent_fallback());
  // The packet that triggers the failed start is counted as well.
  EXPECT_EQ(out.discarded_bytes(), 10u);
  auto warning = log.find("audio: output queue init failed; falling back to silent byte-counting");
  ASSERT_TRUE(warning) << log.dump();
  EXPECT_EQ(*warning->field("error"), "pa_context_connect failed: Connection refused");
}

}  // namespace
}  // namespace audio_output_test
