// The host's system-audio capture on PulseAudio (or PipeWire's PulseAudio
// server): PulseAudioCapturer records the monitor source of the server's
// default sink ("<sink>.monitor", read from the server info at start) as
// interleaved 32-bit float, 48,000 Hz, stereo, asking for fragments of 10 ms
// (480 frames; PulseAudio delivers 5 to 10 ms, PipeWire a graph cycle) and
// that latency of the monitor, so the sink renders and the monitor delivers
// at the pace the sink plays, and queues every read as one AudioChunk, in
// order, never merged or skipped, for the host runtime's audio thread.
//
// A chunk's timestamp is the monotonic time of its first sample in
// microseconds: the time of the read minus the stream's latency (what the
// server still held) minus the chunk's own duration, smoothed over the
// stream's reads (ChunkClock).
//
// A monitor hears everything played on its sink, this program's own sound
// included: a process that hosts and also plays a viewer's audio on the same
// sink captures itself.
//
// Chunks arrive on libpulse's loop thread and reach the capturer through
// ChunkDelivery, which the tests drive directly. A server that goes away
// while the stream runs is the stream's stop: its reason is kept and
// fatal_error hands it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_host_core/platform/audio_capture.h"
#include "corvane_host_linux/stream_fault.h"
#include "corvane_platform_linux/pulse.h"

namespace corvane_host_linux::audio {

namespace traits = corvane_host_core::traits;
namespace pulse = corvane_platform_linux::pulse;

inline constexpr std::uint32_t SAMPLE_RATE = 48'000;
inline constexpr std::uint32_t CHANNELS = 2;
inline constexpr std::size_t FRAME_BYTES = CHANNELS * 4;
inline constexpr std::uint32_t FRAGMENT_FRAMES = 480;
inline constexpr auto START_TIMEOUT = std::chrono::seconds(10);

// Whether this machine can capture system audio at all: an error text when
// it cannot. Any PulseAudio server's default sink has a monitor, so this
// always succeeds here; a server that is not running is start's failure.
struct SystemAudioSupported {
  static std::expected<void, std::string> check();
};

// Stamps a stream's successive reads. The measured time of a read's first
// sample (first_sample_us) moves with the age of the server's last latency
// report, by tens of milliseconds on a loaded machine and sometimes behind
// the read before. The stamps follow the measurement smoothed: each is the
// previous one plus its read's duration, corrected by an eighth of how far
// the measurement lies off, at most half of the previous read's duration
// either way, so they always increase and keep the stream's pace. A
// measurement more than RESYNC_US ahead is taken as it is once the
// measurements have stayed that far ahead for RESYNC_HOLD_US of their own
// time (samples the server never delivered). A reader that stalled reads
// its backlog at once: the first of those reads measures far ahead, the
// ones after it fall back, and the stamps keep their pace.
class ChunkClock {
 public:
  static constexpr std::uint64_t RESYNC_US = 200'000;
  static constexpr std::uint64_t RESYNC_HOLD_US = 1'000'000;
  std::uint64_t stamp(std::uint64_t measured_us, std::uint64_t duration_us) noexcept;

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_;  // the last stamp and its read's duration
  std::optional<std::uint64_t> far_ahead_since_;  // the first of the measurements far ahead in a row
};

// The duration of `bytes` of 48 kHz stereo float, in microseconds.
std::uint64_t duration_us(std::size_t bytes) noexcept;

// Planar float samples (`planes` runs of equal length) interleaved into one
// plane, sample by sample. Fewer than 2 planes, no bytes, or a length that
// is not a multiple of planes x 4 give the input unchanged.
std::vector<std::uint8_t> interleave_planar_f32(std::span<const std::uint8_t> bytes, std::size_t planes);

// The time of a chunk's first sample: `read_us` minus `latency_us` minus the
// duration of `bytes` of 48 kHz stereo float, 0 when that is negative.
std::uint64_t first_sample_us(std::uint64_t read_us, std::uint64_t latency_us, std::size_t bytes) noexcept;

// Where one stream's reads go: the chunk channel's sending end and the
// stream's fault, shared by the capturer and libpulse's loop thread.
class ChunkDelivery {
 public:
  explicit ChunkDelivery(corvane_core::channel::Sender<traits::AudioChunk> chunks);

  // One read of `planes` planes stamped `timestamp_us`. Writes the layout
  // line the first time a process delivers anything; an empty read is
  // dropped silently; more than 8 planes (or none) drops the read with the
  // first-drop line.
  void deliver(std::vector<std::uint8_t> bytes, std::size_t planes, std::uint64_t timestamp_us);
  // A read that could not be taken: the first of the process is logged.
  void drop(const std::string& reason);
  // The system stopped the stream: logged, and the first reason kept.
  void stopped(const std::string& reason);

  capture::StreamFault& fault() noexcept { return fault_; }

 private:
  corvane_core::channel::Sender<traits::AudioChunk> chunks_;
  capture::StreamFault fault_;
};

// Whether this process wrote the layout line already (it is written once).
bool layout_line_written() noexcept;

class PulseAudioCapturer final : public traits::AudioCapturer {
 public:
  // `endpoint` names the server and the source to record; absent, the
  // default server and its default sink's monitor.
  explicit PulseAudioCapturer(pulse::Endpoint endpoint = {});
  // Releases what it holds; the owner calls stop() first.
  ~PulseAudioCapturer() override;
  PulseAudioCapturer(const PulseAudioCapturer&) = delete;
  PulseAudioCapturer& operator=(const PulseAudioCapturer&) = delete;

  // Connects, finds the source and starts recording, waiting at most 10 s;
  // libpulse's text for the failing call otherwise ("pa_context_connect
  // failed: Connection refused"), keeping nothing of the attempt.
  std::expected<void, std::string> start() override;
  // Ends the stream and drops the chunks not yet taken; safe when stopped.
  void stop() override;
  // The oldest queued chunk, without waiting; nothing when stopped.
  std::optional<traits::AudioChunk> next_chunk() override;
  // "PulseAudio stream (audio) stopped: <reason>" once the server ended the
  // running stream.
  std::optional<std::string> fatal_error() override;

  // The source being recorded, while running.
  std::optional<std::string> source_name() const;

 private:
  struct Stream;

  pulse::Endpoint endpoint_;
  std::unique_ptr<Stream> stream_;
  std::optional<corvane_core::channel::Receiver<traits::AudioChunk>> chunks_rx_;
};

}  // namespace corvane_host_linux::audio
