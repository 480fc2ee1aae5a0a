/*
 * Plays AAC packets on a PulseAudio stream. play() copies a packet into a free buffer of a fixed
 * pool and posts it to a worker thread, which decodes it to interleaved floats, records its level,
 * writes it to the sink and gives the buffer back. configure() only stores the format and drops
 * the running queue; the next packet opens a new decoder and sink. Packets that find no free
 * buffer, no format or a failed start are counted as discarded instead of waited for. The pool's
 * list and the level are shared under one mutex, the discard count is atomic.
 */
#include "corvane_viewer_linux/audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}
#include <pulse/stream.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_core/serial_worker.h"
#include "corvane_viewer_linux/decoder.h"

namespace corvane_viewer_linux::audio {

namespace logging = corvane_core::logging;
using decoder::av_failure;

namespace audio_output {
namespace {

constexpr std::string_view kTarget = "corvane_viewer_linux::audio";
// The floor of every level: digital silence would otherwise be minus infinity.
constexpr float kSilenceDb = -120.0f;
// Given to the connection and then afresh to the stream, so one open may take about twice this.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Longer than this without room in the server's buffer, a block is given up.
constexpr auto kWriteTimeout = std::chrono::seconds(1);

// Indexed by the 4-bit rate index of the AudioSpecificConfig, so the order is fixed: 3 is 48000, 4
// is 44100. The parser turns away 13 and 14 and treats 15 apart before it indexes here.
constexpr double kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Full scale 1.0 gives 0 dB, 0.5 about -6.02 dB.
float to_db(double amplitude) {
  // Written as a negated test so that NaN is taken as silence along with zero.
  if (!(amplitude > 0)) return kSilenceDb;
  return std::max(kSilenceDb, static_cast<float>(20.0 * std::log10(amplitude)));
}

std::string bytes_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Adds without wrapping. A failed exchange reloads cur, so the sum is worked out again from the
// value another thread just stored.
void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    // Compared with UINT64_MAX - n because cur + n could itself wrap.
    next = cur > UINT64_MAX - n ? UINT64_MAX : cur + n;
  } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

// A PulseAudio playback stream on its own connection.
class PulseSink final : public PcmSink {
 public:
  // The stream belongs to the connection's context, so it is released while the connection still
  // exists.
  ~PulseSink() override {
    if (connection_) connection_->release(stream_);
    connection_.reset();
  }

  // Connects, creates the stream and returns only once it is ready to take samples. The sink owns
  // the connection from the start, so an error return cleans up through the destructor.
  static std::expected<std::unique_ptr<PcmSink>, std::string> open(const pulse::Endpoint& endpoint, std::uint32_t rate,
                                                                    std::uint32_t channels) {
    auto connection = pulse::Connection::open("Corvane viewer audio", endpoint.server, kConnectTimeout);
    if (!connection) return std::unexpected(connection.error());
    auto sink = std::unique_ptr<PulseSink>(new PulseSink());
    sink->connection_ = std::move(*connection);
    pulse::Connection& c = *sink->connection_;
    // Declared after sink: on an early return the lock is let go first, and only then does the
    // sink's destructor release the stream and close the connection.
    pulse::Connection::Lock lock(c);
    pa_sample_spec sample_format{};
    sample_format.format = PA_SAMPLE_FLOAT32LE;
    sample_format.rate = rate;
    sample_format.channels = static_cast<std::uint8_t>(channels);
    // A config can spell out a rate of up to 24 bits, more than PulseAudio accepts. Checking first
    // gives an error that names the numbers.
    if (pa_sample_spec_valid(&sample_format) == 0) {
      return std::unexpected("pa_stream_new failed: no stream of " + std::to_string(channels) + " channels at " +
                             std::to_string(rate) + " Hz");
    }
    sink->stream_ = pa_stream_new(c.context(), "remote audio", &sample_format, nullptr);
    if (sink->stream_ == nullptr) return std::unexpected(pulse::failure("pa_stream_new", c.last_errno()));
    // Set before connecting so that no state change is missed. The callbacks keep the sink's raw
    // address, which stays the same when the owning pointer is moved.
    pa_stream_set_state_callback(sink->stream_, on_signal, sink.get());
    pa_stream_set_write_callback(sink->stream_, on_writable, sink.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The one buffer size chosen here, 50 ms of sound; -1 leaves the others to the server. For
    // 48000 Hz stereo that is 48000 x 8 bytes x 0.05 = 19200 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &sample_format));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // With latency adjustment the server aims the whole playback latency, its device buffer
    // included, at tlength.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    // A null device name lets the server pick its default sink.
    const char* device = endpoint.device ? endpoint.device->c_str() : nullptr;
    if (pa_stream_connect_playback(sink->stream_, device, &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(pulse::failure("pa_stream_connect_playback", c.last_errno()));
    }
    // The connect call only starts the handshake; a refusal by the server shows up while waiting
    // here.
    if (auto ready = c.wait_stream_ready(sink->stream_, "pa_stream_connect_playback",
                                         pulse::Connection::Clock::now() + kConnectTimeout, kConnectTimeout);
        !ready) {
      return std::unexpected(ready.error());
    }
    return sink;
  }

  // Blocks until the server's buffer has taken every sample, the stream fails or interrupt() is
  // called. Room usually comes in pieces, so one block may take several rounds.
  std::expected<void, std::string> write(std::span<const float> interleaved) override {
    pulse::Connection& c = *connection_;
    pulse::Connection::Lock lock(c);
    const auto* p = reinterpret_cast<const std::uint8_t*>(interleaved.data());
    std::size_t left = interleaved.size_bytes();
    // An interrupted write drops the rest and still reports success, so shutting down logs no
    // failure.
    while (left > 0 && !interrupted_) {
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return std::unexpected(pulse::failure("pa_stream_write", c.last_errno()));
      }
      std::size_t room = pa_stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) return std::unexpected(pulse::failure("pa_stream_writable_size", c.last_errno()));
      if (room == 0) {
        pa_stream* s = stream_;
        const bool* interrupted = &interrupted_;
        // Wakes for an interrupt, for room or for a lost stream, and the loop then checks which it
        // was. An error size of -1 also counts as nonzero and is handled there. The deadline
        // starts anew at each wait, so it limits one stall and not the whole block.
        if (!c.wait_until([s, interrupted] { return *interrupted || pa_stream_writable_size(s) != 0 ||
                                                    pa_stream_get_state(s) != PA_STREAM_READY; },
                          pulse::Connection::Clock::now() + kWriteTimeout)) {
          return std::unexpected("the playback stream took nothing for " +
                                 corvane_core::clock::duration_text(kWriteTimeout));
        }
        continue;
      }
      const std::size_t n = std::min(room, left);
      // Without a free callback PulseAudio copies the samples, so the caller's span need only last
      // for this call.
      if (pa_stream_write(stream_, p, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return std::unexpected(pulse::failure("pa_stream_write", c.last_errno()));
      }
      p += n;
      left -= n;
    }
    return {};
  }

  // Called from another thread than the writer's. The flag is never cleared: the write in progress
  // ends and later ones return at once without playing.
  void interrupt() override {
    pulse::Connection::Lock lock(*connection_);
    interrupted_ = true;
    connection_->signal();
  }

 private:
  PulseSink() = default;

  // Both callbacks only wake the waiting thread, which reads the stream's state again for itself.
  static void on_signal(pa_stream* /*s*/, void* userdata) { static_cast<PulseSink*>(userdata)->connection_->signal(); }
  static void on_writable(pa_stream* /*s*/, std::size_t /*n*/, void* userdata) {
    static_cast<PulseSink*>(userdata)->connection_->signal();
  }

  std::unique_ptr<pulse::Connection> connection_;
  pa_stream* stream_ = nullptr;
  bool interrupted_ = false;  // under the loop's lock
};

}  // namespace
}  // namespace audio_output

// Reads 5 bits of object type, 4 of rate index and 4 of channel configuration; later bits are
// ignored. Bytes 0x11 0x90 give type 2, index (1 << 1) | 1 = 3, so 48000 Hz, and 2 channels.
std::optional<AudioSpecificConfig> parse_audio_specific_config(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  AudioSpecificConfig asc;
  asc.object_type = static_cast<std::uint8_t>(bytes[0] >> 3);
  const unsigned index = ((bytes[0] & 0x07u) << 1) | (bytes[1] >> 7);
  unsigned channel_config = 0;
  if (index == 15) {
    if (bytes.size() < 5) return std::nullopt;
    // Index 15 means the rate follows as 24 bits that straddle the bytes: 7 from byte 1, 8 each
    // from bytes 2 and 3, 1 from byte 4. For 48000 these are 0, 93, 192 and 0: 93 x 512 + 192 x 2.
    const std::uint32_t rate = ((bytes[1] & 0x7Fu) << 17) | (std::uint32_t{bytes[2]} << 9) |
                               (std::uint32_t{bytes[3]} << 1) | (bytes[4] >> 7);
    if (rate == 0) return std::nullopt;
    asc.sample_rate = rate;
    channel_config = (bytes[4] >> 3) & 0x0Fu;
  } else if (index == 13 || index == 14) {
    // These two indices are reserved and name no rate.
    return std::nullopt;
  } else {
    asc.sample_rate = audio_output::kRates[index];
    channel_config = (bytes[1] >> 3) & 0x0Fu;
  }
  // Configuration 0 puts the channel layout elsewhere in the stream, which is not read here.
  if (channel_config == 0 || channel_config > 7) return std::nullopt;
  // The configuration equals the channel count up to 6, but 7 stands for 7.1, which is eight
  // channels.
  asc.channels = channel_config == 7 ? 8 : channel_config;
  return asc;
}

// Gives the RMS and peak of the channel with the highest peak, so a silent channel does not hide a
// sounding one. Stereo samples 0.5, 0, -0.5, 0 give about -6.02 dB for both, from the first
// channel. Samples past the last whole frame are left out.
std::optional<Level> block_level(std::span<const float> interleaved, std::uint32_t channels) {
  if (channels == 0 || interleaved.size() < channels) return std::nullopt;
  const std::size_t frames = interleaved.size() / channels;
  std::optional<Level> best;
  for (std::uint32_t c = 0; c < channels; ++c) {
    double sum = 0;
    double peak = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double v = interleaved[i * channels + c];
      sum += v * v;
      peak = std::max(peak, std::fabs(v));
    }
    const Level level{audio_output::to_db(std::sqrt(sum / static_cast<double>(frames))), audio_output::to_db(peak)};
    // On equal peaks the later channel wins.
    if (!best || level.peak_db >= best->peak_db) best = level;
  }
  return best;
}

// ---- the decoder

std::size_t AacDecoder::padding() noexcept { return AV_INPUT_BUFFER_PADDING_SIZE; }

std::expected<std::unique_ptr<AacDecoder>, std::string> AacDecoder::open(std::span<const std::uint8_t> asc,
                                                                          std::uint32_t rate, std::uint32_t channels) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return std::unexpected(std::string("avcodec_find_decoder(aac) returned NULL"));
  std::unique_ptr<AacDecoder> d(new AacDecoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  d->packet_ = av_packet_alloc();
  d->frame_ = av_frame_alloc();
  if (d->ctx_ == nullptr || d->packet_ == nullptr || d->frame_ == nullptr) {
    return std::unexpected(std::string("avcodec_alloc_context3 returned NULL"));
  }
  if (!asc.empty()) {
    // FFmpeg frees this block with the context, so it must come from its own allocator. The zeroed
    // padding is there because its bit readers may read past the end.
    d->ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (d->ctx_->extradata == nullptr) return std::unexpected(std::string("av_mallocz returned NULL"));
    std::memcpy(d->ctx_->extradata, asc.data(), asc.size());
    d->ctx_->extradata_size = static_cast<int>(asc.size());
  }
  d->ctx_->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&d->ctx_->ch_layout, static_cast<int>(channels));
  if (const int rc = avcodec_open2(d->ctx_, codec, nullptr); rc < 0) return std::unexpected(av_failure("avcodec_open2", rc));
  // Kept for checking each decoded frame, as the sink is opened for this one format.
  d->rate_ = rate;
  d->channels_ = channels;
  return d;
}

AacDecoder::~AacDecoder() {
  avcodec_free_context(&ctx_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

// The returned span points into pcm_ and holds until the next call. The packet must be followed by
// padding() readable bytes. An empty result is no error: the decoder may take a packet before it
// has a frame to give.
std::expected<std::span<const float>, std::string> AacDecoder::decode(std::span<const std::uint8_t> packet) {
  pcm_.clear();
  if (packet.empty()) return std::span<const float>();
  // Not reference-counted: the decoder copies the bytes (with padding).
  packet_->data = const_cast<std::uint8_t*>(packet.data());
  packet_->size = static_cast<int>(packet.size());
  const int sent = avcodec_send_packet(ctx_, packet_);
  // The packet only borrowed the caller's bytes, so no pointer to them is kept in it.
  packet_->data = nullptr;
  packet_->size = 0;
  if (sent < 0) return std::unexpected(av_failure("avcodec_send_packet", sent));
  // Takes every frame that is ready; frames left inside could make the decoder refuse the next
  // packet.
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(av_failure("avcodec_receive_frame", rc));
    const auto channels = static_cast<std::uint32_t>(frame_->ch_layout.nb_channels);
    const auto rate = static_cast<std::uint32_t>(frame_->sample_rate);
    const auto format = static_cast<AVSampleFormat>(frame_->format);
    // The sink cannot change format, and other samples would play at the wrong speed or on the
    // wrong channels. If the stream was opened as 44100/2 and decodes at 48000, the packet fails
    // here.
    if (channels != channels_ || rate != rate_ || (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT)) {
      av_frame_unref(frame_);
      return std::unexpected("decoded " + std::to_string(channels) + " channels at " + std::to_string(rate) +
                             " Hz, the stream plays " + std::to_string(channels_) + " at " + std::to_string(rate_));
    }
    const std::size_t frames = static_cast<std::size_t>(std::max(frame_->nb_samples, 0));
    // Frames are appended, since one packet may yield several. The write pointer is taken after
    // the resize, which may move the storage.
    const std::size_t base = pcm_.size();
    pcm_.resize(base + frames * channels);
    float* out = pcm_.data() + base;
    if (format == AV_SAMPLE_FMT_FLT) {
      std::memcpy(out, frame_->extended_data[0], frames * channels * sizeof(float));
    } else {
      // Planar samples come one channel after another, L0 L1 then R0 R1, and are woven into L0 R0
      // L1 R1 for the sink.
      for (std::uint32_t c = 0; c < channels; ++c) {
        const auto* plane = reinterpret_cast<const float*>(frame_->extended_data[c]);
        for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = plane[i];
      }
    }
    av_frame_unref(frame_);
  }
  return std::span<const float>(pcm_);
}

std::expected<std::unique_ptr<PcmSink>, std::string> open_pulse_sink(const pulse::Endpoint& endpoint,
                                                                     std::uint32_t rate, std::uint32_t channels) {
  return audio_output::PulseSink::open(endpoint, rate, channels);
}

// ---- the output queue

// The buffers, their pool and the thread that plays them. play() takes a
// free buffer under the lock; the thread returns it once its samples were
// written.
struct PulseAudioOutput::Queue {
  std::unique_ptr<AacDecoder> decoder;  // the thread's alone
  std::unique_ptr<PcmSink> sink;
  std::shared_ptr<std::atomic<std::uint64_t>> discarded;
  // A buffer's bytes are touched without the lock: they belong to the caller from taking the index
  // until the post, then to the thread until the index is returned.
  std::array<Bytes, BUFFER_COUNT> buffers;
  // Guards free_list and level.
  mutable std::mutex mu;
  std::vector<std::size_t> free_list;  // taken from and returned to the end
  std::optional<Level> level;
  bool sink_failed = false;  // the thread's alone
  corvane_core::worker::SerialWorker worker{"cv-audio-out"};

  Queue() {
    // The room past the capacity is the padding the decoder needs behind a packet of full size.
    for (auto& b : buffers) b.assign(BUFFER_BYTE_SIZE + AacDecoder::padding(), 0);
    for (std::size_t i = 0; i < BUFFER_COUNT; ++i) free_list.push_back(i);
  }

  // The sink is interrupted first so that a write stuck on a full server buffer ends early. Posted
  // tasks hold a raw pointer to this queue, so none may run once its members go. The sink must be
  // set by then, as it is used unchecked.
  ~Queue() {
    sink->interrupt();
    worker.stop();
  }

  // On the thread: one queued buffer of `len` bytes.
  void play(std::size_t index, std::size_t len) {
    auto block = decoder->decode(std::span<const std::uint8_t>(buffers[index].data(), len));
    if (!block) {
      // Counts compressed bytes, the same unit as packets dropped before the queue.
      audio_output::add_saturating(*discarded, len);
    } else if (!block->empty()) {
      const auto lv = block_level(*block, decoder_channels);
      {
        std::lock_guard lock(mu);
        if (lv) level = lv;
      }
      // Only the first failure of a queue is logged, or a dead stream would log once per packet.
      // Later blocks are still tried.
      if (auto written = sink->write(*block); !written && !sink_failed) {
        sink_failed = true;
        logging::warn(audio_output::kTarget, "audio: playback stream write failed", {{"error", written.error()}});
      }
    }
    // Reached after failures too, or the pool would shrink with each bad packet. Returning the
    // buffer only after the write is what limits how much sound can pile up.
    std::lock_guard lock(mu);
    free_list.push_back(index);
  }

  // Set before the first post, so the thread reads it without the lock.
  std::uint32_t decoder_channels = 0;
};

// The endpoint is kept by value in the factory because each new queue connects again.
PulseAudioOutput::PulseAudioOutput(pulse::Endpoint endpoint)
    : sinks_([endpoint = std::move(endpoint)](std::uint32_t rate, std::uint32_t channels) {
        return open_pulse_sink(endpoint, rate, channels);
      }) {}

PulseAudioOutput::PulseAudioOutput(SinkFactory sinks) : sinks_(std::move(sinks)) {}

// Ends the playing thread before any other member is destroyed.
PulseAudioOutput::~PulseAudioOutput() { queue_.reset(); }

void PulseAudioOutput::discard(std::size_t bytes) noexcept { audio_output::add_saturating(*discarded_, bytes); }

std::uint64_t PulseAudioOutput::discarded_bytes() const noexcept { return discarded_->load(); }

// Counts buffers being filled, waiting or playing; 0 when no queue exists.
std::size_t PulseAudioOutput::in_flight() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return BUFFER_COUNT - queue_->free_list.size();
}

// Succeeds for any bytes. If they cannot be parsed, the format keeps its defaults, while the raw
// bytes still go to the decoder later.
traits::Status PulseAudioOutput::configure(traits::ByteView asc) {
  Format format;
  if (const auto parsed = parse_audio_specific_config(asc)) {
    logging::info(audio_output::kTarget, "audio: ASC parsed",
                  {{"rate", parsed->sample_rate},
                   {"channels", parsed->channels},
                   {"aot", parsed->object_type},
                   {"asc", audio_output::bytes_list(asc)}});
    format = {parsed->sample_rate, parsed->channels};
  } else {
    logging::warn(audio_output::kTarget, "audio: unparseable ASC — falling back to 44100/2",
                  {{"bytes", asc.size()}, {"asc", audio_output::bytes_list(asc)}});
  }
  format_ = format;
  config_.assign(asc.begin(), asc.end());
  // Sound still queued in the old format is cut off. The new queue is opened by the next packet,
  // and clearing the fallback flag gives playback another try after a failed start.
  queue_.reset();
  silent_fallback_ = false;
  return {};
}

// Needs format_ to be set, which play() checks. The decoder comes first, so a config it refuses
// costs no server connection. queue_ is assigned only when both have opened, so a failure leaves
// it empty.
std::expected<void, std::string> PulseAudioOutput::ensure_queue() {
  const auto rate = static_cast<std::uint32_t>(format_->sample_rate);
  const auto channels = format_->channels;
  auto decoder = AacDecoder::open(config_, rate, channels);
  if (!decoder) return std::unexpected(decoder.error());
  auto sink = sinks_(rate, channels);
  if (!sink) return std::unexpected(sink.error());
  auto q = std::make_unique<Queue>();
  q->decoder = std::move(*decoder);
  q->decoder_channels = channels;
  q->sink = std::move(*sink);
  // The counter is shared with the thread and outlives each queue, so the total runs on across
  // reconfigurations.
  q->discarded = discarded_;
  queue_ = std::move(q);
  logging::info(audio_output::kTarget, "audio: output queue started — ASC accepted, playing",
                {{"rate", format_->sample_rate}, {"channels", channels}, {"asc_len", config_.size()}});
  return {};
}

// Does not wait for the sound to be played, but the first packet after configure() opens the
// decoder and sink on the caller's thread and may block for the connection.
void PulseAudioOutput::play(traits::ByteView packet) {
  if (packet.empty()) return;
  if (!format_ || silent_fallback_) {
    discard(packet.size());
    return;
  }
  if (!queue_) {
    if (auto made = ensure_queue(); !made) {
      logging::warn(audio_output::kTarget, "audio: output queue init failed; falling back to silent byte-counting",
                    {{"error", made.error()}});
      // Stays set until the next configure(), so a missing server is not tried again, with its
      // timeout, for each packet.
      silent_fallback_ = true;
      discard(packet.size());
      return;
    }
  }
  Queue& q = *queue_;
  std::size_t index = 0;
  {
    std::lock_guard lock(q.mu);
    // All buffers are waiting or playing: the newest packet is dropped, which keeps the delay from
    // growing.
    if (q.free_list.empty()) {
      discard(packet.size());
      return;
    }
    index = q.free_list.back();
    q.free_list.pop_back();
  }
  if (packet.size() > BUFFER_BYTE_SIZE) {
    logging::warn(audio_output::kTarget,
                  "viewer audio: AAC packet exceeds buffer capacity — dropping (raise BUFFER_BYTE_SIZE if frequent)",
                  {{"packet_len", packet.size()}, {"capacity", BUFFER_BYTE_SIZE}});
    {
      std::lock_guard lock(q.mu);
      // The buffer was taken before the size was checked, so it has to go back.
      q.free_list.push_back(index);
    }
    discard(packet.size());
    return;
  }
  Bytes& buffer = q.buffers[index];
  std::memcpy(buffer.data(), packet.data(), packet.size());
  // The buffer may still hold a longer packet: after one of 400 bytes, one of 300 would have old
  // data where the decoder expects zeros.
  std::memset(buffer.data() + packet.size(), 0, AacDecoder::padding());
  const std::size_t len = packet.size();
  Queue* qp = &q;
  // A refused post never runs, so the buffer is returned here instead of by the thread.
  if (!q.worker.post([qp, index, len] { qp->play(index, len); })) {
    std::lock_guard lock(q.mu);
    q.free_list.push_back(index);
    discard(len);
    return;
  }
  if (enqueued_ != UINT64_MAX) ++enqueued_;
  // Logs the first queued packet and then one in every LEVEL_LINE_EVERY; at 100 that would be
  // packets 1, 101 and 201. The level is that of a block already decoded, so the first line may
  // have none.
  if (enqueued_ % LEVEL_LINE_EVERY == 1) {
    const auto level = read_output_level();
    logging::info(audio_output::kTarget, "audio: decoded output level",
                  {{"enqueued", enqueued_},
                   {"discarded_bytes", discarded_bytes()},
                   {"avg_db", level ? fmt::format("{}", level->avg_db) : std::string()},
                   {"peak_db", level ? fmt::format("{}", level->peak_db) : std::string()}});
  }
}

// The level of the latest decoded block; it is lost when the queue is replaced.
std::optional<Level> PulseAudioOutput::read_output_level() const {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mu);
  return queue_->level;
}

}  // namespace corvane_viewer_linux::audio
