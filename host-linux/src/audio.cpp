#include "corvane_host_linux/audio.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"

namespace corvane_host_linux::audio {

namespace logging = corvane_core::logging;

namespace audio_capture {
namespace {

constexpr std::string_view kTarget = "corvane_host_linux::audio";

std::atomic<bool> layout_logged{false};
std::atomic<bool> drop_logged{false};

struct ServerInfo {
  bool done = false;
  std::optional<std::string> default_sink;
};

void on_server_info(pa_context* /*c*/, const pa_server_info* info, void* userdata) {
  auto* out = static_cast<std::pair<ServerInfo*, pa_threaded_mainloop*>*>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr && info->default_sink_name[0] != '\0') {
    out->first->default_sink = info->default_sink_name;
  }
  out->first->done = true;
  pa_threaded_mainloop_signal(out->second, 0);
}

}  // namespace
}  // namespace audio_capture

std::expected<void, std::string> SystemAudioSupported::check() { return {}; }

std::vector<std::uint8_t> interleave_planar_f32(std::span<const std::uint8_t> bytes, std::size_t planes) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  if (planes < 2 || bytes.empty() || bytes.size() % (planes * 4) != 0) return out;
  const std::size_t n = bytes.size() / (planes * 4);
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < planes; ++c) {
      const std::uint8_t* src = bytes.data() + (c * n + i) * 4;
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = src[3];
      dst += 4;
    }
  }
  return out;
}

std::uint64_t duration_us(std::size_t bytes) noexcept {
  return std::uint64_t{bytes / FRAME_BYTES} * 1'000'000 / SAMPLE_RATE;
}

std::uint64_t first_sample_us(std::uint64_t read_us, std::uint64_t latency_us, std::size_t bytes) noexcept {
  const std::uint64_t behind = latency_us + duration_us(bytes);
  return read_us > behind ? read_us - behind : 0;
}

std::uint64_t ChunkClock::stamp(std::uint64_t measured_us, std::uint64_t duration) noexcept {
  std::uint64_t stamp = measured_us;
  if (last_) {
    const std::uint64_t expected = last_->first + last_->second;
    const bool far_ahead = measured_us > expected + RESYNC_US;
    if (!far_ahead) {
      far_ahead_since_.reset();
    } else if (!far_ahead_since_) {
      far_ahead_since_ = measured_us;
    }
    if (far_ahead && measured_us >= *far_ahead_since_ + RESYNC_HOLD_US) {
      far_ahead_since_.reset();  // taken as it is
    } else {
      // The gap to the last stamp stays within half of that read's duration.
      const auto off = static_cast<std::int64_t>(measured_us) - static_cast<std::int64_t>(expected);
      const auto limit = static_cast<std::int64_t>(last_->second / 2);
      const std::int64_t correction = std::clamp<std::int64_t>(off / 8, -limit, limit);
      stamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(expected) + correction);
    }
    stamp = std::max(stamp, last_->first + 1);
  }
  last_ = {stamp, duration};
  return stamp;
}

bool layout_line_written() noexcept { return audio_capture::layout_logged.load(); }

ChunkDelivery::ChunkDelivery(corvane_core::channel::Sender<traits::AudioChunk> chunks) : chunks_(std::move(chunks)) {}

void ChunkDelivery::deliver(std::vector<std::uint8_t> bytes, std::size_t planes, std::uint64_t timestamp_us) {
  if (planes == 0 || planes > 8) {
    drop("unexpected plane count " + std::to_string(planes));
    return;
  }
  if (bytes.empty()) return;
  if (!audio_capture::layout_logged.exchange(true)) {
    logging::info(audio_capture::kTarget,
                  std::string("[CV-HOST-AUDIO] PulseAudio layout: ") +
                      (planes == 1 ? "interleaved" : "planar (interleaving planes at source)"),
                  {{"planes", planes}});
  }
  traits::AudioChunk chunk;
  chunk.samples = planes >= 2 ? interleave_planar_f32(bytes, planes) : std::move(bytes);
  chunk.timestamp_us = timestamp_us;
  // Without a receiver (the capturer stopped) the chunk goes.
  (void)chunks_.send(std::move(chunk));
}

void ChunkDelivery::drop(const std::string& reason) {
  if (!audio_capture::drop_logged.exchange(true)) {
    logging::warn(audio_capture::kTarget, "[CV-HOST-AUDIO] audio chunk dropped (first occurrence): " + reason);
  }
}

void ChunkDelivery::stopped(const std::string& reason) {
  logging::warn(audio_capture::kTarget, "PulseAudio stream (audio) stopped with error: " + reason);
  fault_.record(reason);
}

// One running stream: the connection, the record stream on it and where
// its reads go. The callbacks run on the connection's loop thread and get
// this object; it outlives them because the loop stops before it goes.
struct PulseAudioCapturer::Stream {
  std::unique_ptr<pulse::Connection> connection;
  pa_stream* stream = nullptr;
  std::unique_ptr<ChunkDelivery> delivery;
  std::string source;
  bool running = false;  // set once the stream is ready: a later failure is a stop
  ChunkClock clock;      // the loop thread's

  ~Stream() {
    if (connection) connection->release(stream);
    connection.reset();
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    const auto state = pa_stream_get_state(s);
    if (self->running && state == PA_STREAM_FAILED) {
      self->delivery->stopped(self->connection->last_error());
    }
    self->connection->signal();
  }

  static void on_read(pa_stream* s, std::size_t /*bytes*/, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        self->delivery->drop(pulse::failure("pa_stream_peek", self->connection->last_errno()));
        return;
      }
      if (n == 0) return;
      const std::uint64_t read_us = corvane_core::clock::mono_us();
      if (data == nullptr) {
        // A hole in the recording: nothing to deliver.
        pa_stream_drop(s);
        continue;
      }
      const auto* p = static_cast<const std::uint8_t*>(data);
      std::vector<std::uint8_t> bytes(p, p + n);
      // After the drop the latency is the age of the read's last sample:
      // what the server recorded since, and what its device still holds.
      pa_stream_drop(s);
      pa_usec_t latency = 0;
      int negative = 0;
      if (pa_stream_get_latency(s, &latency, &negative) < 0 || negative != 0) latency = 0;
      const std::uint64_t timestamp_us =
          self->clock.stamp(first_sample_us(read_us, latency, bytes.size()), duration_us(bytes.size()));
      self->delivery->deliver(std::move(bytes), 1, timestamp_us);
    }
  }
};

PulseAudioCapturer::PulseAudioCapturer(pulse::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

PulseAudioCapturer::~PulseAudioCapturer() = default;

std::expected<void, std::string> PulseAudioCapturer::start() {
  if (auto supported = SystemAudioSupported::check(); !supported) return std::unexpected(supported.error());
  const auto deadline = pulse::Connection::Clock::now() + START_TIMEOUT;
  auto connection = pulse::Connection::open("Corvane host audio", endpoint_.server, START_TIMEOUT);
  if (!connection) return std::unexpected(connection.error());

  auto s = std::make_unique<Stream>();
  s->connection = std::move(*connection);
  auto [tx, rx] = corvane_core::channel::unbounded<traits::AudioChunk>();
  s->delivery = std::make_unique<ChunkDelivery>(std::move(tx));

  pulse::Connection& c = *s->connection;
  pulse::Connection::Lock lock(c);
  if (endpoint_.device) {
    s->source = *endpoint_.device;
  } else {
    audio_capture::ServerInfo info;
    std::pair<audio_capture::ServerInfo*, pa_threaded_mainloop*> ud{&info, c.loop()};
    pa_operation* op = pa_context_get_server_info(c.context(), audio_capture::on_server_info, &ud);
    if (op == nullptr) return std::unexpected(pulse::failure("pa_context_get_server_info", c.last_errno()));
    if (!c.wait_operation(op, deadline) || !info.done) {
      if (!c.ready()) return std::unexpected(pulse::failure("pa_context_get_server_info", c.last_errno()));
      return std::unexpected("pa_context_get_server_info timed out after " +
                             corvane_core::clock::duration_text(START_TIMEOUT));
    }
    if (!info.default_sink) return std::unexpected(std::string("the PulseAudio server has no default sink"));
    s->source = *info.default_sink + ".monitor";
  }

  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_FLOAT32LE;
  sample_format.rate = SAMPLE_RATE;
  sample_format.channels = CHANNELS;
  s->stream = pa_stream_new(c.context(), "system audio", &sample_format, nullptr);
  if (s->stream == nullptr) return std::unexpected(pulse::failure("pa_stream_new", c.last_errno()));
  pa_stream_set_state_callback(s->stream, Stream::on_state, s.get());
  pa_stream_set_read_callback(s->stream, Stream::on_read, s.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = FRAGMENT_FRAMES * FRAME_BYTES;
  // PA_STREAM_ADJUST_LATENCY makes the fragment the monitor's latency, and
  // a monitor's latency is its sink's: the sink then renders what its
  // players give it a fragment at a time. Without it the monitor asks for no
  // latency, and a sink whose players ask for none either (a player with
  // the default buffer) renders up to 2 s in one go: the chunks of those
  // seconds arrive at once, then nothing until the next burst, and a viewer,
  // which holds only a few packets, drops most of each burst. Not
  // PA_STREAM_INTERPOLATE_TIMING: its estimates stray while a stream starts;
  // the latency of the last timing update (every 100 ms), less what was read
  // since, stamps the chunks evenly.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(s->stream, s->source.c_str(), &attr, flags) < 0) {
    return std::unexpected(pulse::failure("pa_stream_connect_record", c.last_errno()));
  }
  if (auto ready = c.wait_stream_ready(s->stream, "pa_stream_connect_record", deadline, START_TIMEOUT); !ready) {
    return std::unexpected(ready.error());
  }
  s->running = true;
  stream_ = std::move(s);
  chunks_rx_ = std::move(rx);
  return {};
}

void PulseAudioCapturer::stop() {
  stream_.reset();
  chunks_rx_.reset();
}

std::optional<traits::AudioChunk> PulseAudioCapturer::next_chunk() {
  if (!stream_ || !chunks_rx_) return std::nullopt;
  auto chunk = chunks_rx_->try_recv();
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

std::optional<std::string> PulseAudioCapturer::fatal_error() {
  if (!stream_) return std::nullopt;
  auto reason = stream_->delivery->fault().message();
  if (!reason) return std::nullopt;
  return "PulseAudio stream (audio) stopped: " + *reason;
}

std::optional<std::string> PulseAudioCapturer::source_name() const {
  if (!stream_) return std::nullopt;
  return stream_->source;
}

}  // namespace corvane_host_linux::audio
