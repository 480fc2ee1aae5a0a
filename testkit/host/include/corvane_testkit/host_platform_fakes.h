// Fakes of the host's media, display and network interfaces (platform/): each plays
// a script the test sets up and records what it was asked. The input
// injector's fake is RecordingInjector, the clipboard's
// FakeClipboardProvider.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_host_core/platform/audio_capture.h"
#include "corvane_host_core/platform/audio_encoder.h"
#include "corvane_host_core/platform/displays.h"
#include "corvane_host_core/platform/network_interfaces.h"
#include "corvane_host_core/platform/screen_capture.h"
#include "corvane_host_core/platform/video_encoder.h"

namespace corvane_testkit {

namespace htraits = corvane_host_core::traits;

// Hands out the queued frames one per call, and records the settings.
class FakeScreenCapturer final : public htraits::ScreenCapturer {
 public:
  // The attempt is counted before the error check, so `starts` includes failed starts.
  // `start_error` isn't consumed: every start fails until the test clears it, and a failure leaves
  // `running` as it was.
  std::expected<void, std::string> start() override {
    ++starts;
    if (start_error) return std::unexpected(*start_error);
    running = true;
    return {};
  }
  void stop() override { running = false; }
  // An empty answer means either not started or nothing queued. Frames queued while stopped are
  // kept, so a test can fill `frames` before start() and they come out in order afterwards.
  std::optional<htraits::CapturedFrame> next_frame() override {
    if (!running || frames.empty()) return std::nullopt;
    auto frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  }
  // Doesn't wait: the time-out is only recorded, even when stopped, and the answer comes at once.
  // A caller that relies on this call for its pacing loops without a pause once `frames` is empty.
  std::optional<htraits::CapturedFrame> next_frame_timeout(std::chrono::nanoseconds timeout) override {
    waits.push_back(timeout);
    return next_frame();
  }
  bool select_display(std::uint32_t display_id) override {
    // An unset `refuse_display` equals no id, not even 0, so nothing is refused by default. A
    // refusal leaves the earlier selection in place.
    if (refuse_display == display_id) return false;
    display = display_id;
    return true;
  }
  void set_cursor_visible(bool visible) override { cursor_visible = visible; }
  void set_frame_rate_ceiling(std::uint32_t fps) override { frame_rate_ceiling = fps; }
  // The exchange clears `fault` as it is handed out, so a second call answers nothing until the
  // test sets it again. `running` stays as it is, so queued frames can still be taken after a
  // fault.
  std::optional<std::string> fatal_error() override { return std::exchange(fault, std::nullopt); }
  void set_max_height_lines(std::uint32_t lines) override { height_caps.push_back(lines); }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_native() const override { return native; }
  std::optional<std::uint32_t> current_display() const override {
    // The selection outlives stop() and is only hidden while stopped. A running capturer also
    // answers nothing until a display has been selected.
    return running ? display : std::nullopt;
  }
  std::uint64_t stale_skipped() const override { return stale; }
  void request_frame() override { ++frame_requests; }

  std::optional<std::string> start_error;    // start fails with this text
  std::optional<std::uint32_t> refuse_display;
  std::optional<std::string> fault;          // handed out once by fatal_error
  std::deque<htraits::CapturedFrame> frames;
  int starts = 0;
  int frame_requests = 0;
  bool running = false;
  std::optional<std::uint32_t> display;
  std::optional<bool> cursor_visible;
  std::optional<std::uint32_t> frame_rate_ceiling;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::uint32_t> height_caps;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> native;  // what scaled_native answers
  std::uint64_t stale = 0;
};

// Answers every frame with a packet of its pixels' first bytes, a keyframe
// when asked (and for the first frame after a codec change).
class FakeVideoEncoder final : public htraits::VideoEncoder {
 public:
  std::expected<htraits::EncodedPacket, std::string> encode(const htraits::CapturedFrame& frame,
                                                            bool force_keyframe) override {
    // Recorded before the error check, so `forced` has one entry per call, failed ones included. A
    // failed call returns before `config_sent_` changes, so the next successful packet still
    // carries the codec config.
    forced.push_back(force_keyframe);
    if (encode_error) return std::unexpected(*encode_error);
    htraits::EncodedPacket packet;
    packet.timestamp_us = frame.timestamp_us;
    // Must be worked out before `config_sent_` is set below. On a new encoder, two unforced calls
    // give a keyframe with codec config, then a plain packet; a forced call after that gives a
    // keyframe without config.
    packet.keyframe = force_keyframe || !config_sent_;
    // Only the last byte depends on the codec, which lets a test tell from the config which codec
    // was in force when the packet was made.
    if (!config_sent_) packet.codec_config = htraits::Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(hevc ? 0x40 : 0x67)};
    config_sent_ = true;
    if (!empty_packets) {
      // Copies at most 8 bytes: 16 pixel bytes give a payload of 8, 5 give 5, and a frame without
      // pixels gives an empty payload.
      packet.payload.assign(frame.pixels.begin(),
                            frame.pixels.begin() + std::min<std::size_t>(frame.pixels.size(), 8));
    }
    return packet;
  }
  void set_bitrate(std::uint32_t bits_per_second) override { bitrates.push_back(bits_per_second); }
  void set_codec(bool to_hevc) override {
    // Compared before `hevc` is overwritten, so only a real change brings a new config and
    // keyframe. set_codec(false) on a new encoder is recorded in `codecs` but resets nothing.
    if (to_hevc != hevc) config_sent_ = false;
    hevc = to_hevc;
    codecs.push_back(to_hevc);
  }
  void set_frame_timing(std::uint32_t fps, std::uint32_t keyframe_interval) override {
    timings.emplace_back(fps, keyframe_interval);
  }
  void resend_codec_config() override {
    // encode() takes both the config and the keyframe from this flag, so the next successful
    // packet is also a keyframe, even when not forced.
    config_sent_ = false;
    ++config_resends;
  }
  htraits::EncoderBackendKind backend_kind() const noexcept override { return backend; }

  std::optional<std::string> encode_error;
  // Such packets still carry their timestamp, keyframe flag and any codec config.
  bool empty_packets = false;  // encode answers packets without payload
  bool hevc = false;
  std::vector<bool> forced;
  std::vector<std::uint32_t> bitrates;
  std::vector<bool> codecs;  // every set_codec, true for HEVC
  std::vector<std::pair<std::uint32_t, std::uint32_t>> timings;
  int config_resends = 0;
  htraits::EncoderBackendKind backend = htraits::EncoderBackendKind::Unreported;

 private:
  bool config_sent_ = false;
};

// Hands out the queued chunks one per call while running. As with the screen capturer, chunks
// queued while stopped are kept, and an empty answer means stopped or nothing queued.
class FakeAudioCapturer final : public htraits::AudioCapturer {
 public:
  std::expected<void, std::string> start() override {
    if (start_error) return std::unexpected(*start_error);
    running = true;
    return {};
  }
  void stop() override { running = false; }
  std::optional<htraits::AudioChunk> next_chunk() override {
    if (!running || chunks.empty()) return std::nullopt;
    auto chunk = std::move(chunks.front());
    chunks.pop_front();
    return chunk;
  }
  // Returns a copy and keeps `fault`, so every call repeats it, unlike FakeScreenCapturer, which
  // reports its fault once.
  std::optional<std::string> fatal_error() override { return fault; }

  std::optional<std::string> start_error;
  std::optional<std::string> fault;
  std::deque<htraits::AudioChunk> chunks;
  bool running = false;
};

// One packet per chunk (its first bytes) once configured.
class FakeAudioEncoder final : public corvane_host_core::audio::AudioEncoder {
 public:
  std::expected<htraits::Bytes, std::string> configure(std::uint32_t sample_rate, std::uint16_t channels,
                                                       std::uint32_t bit_rate) override {
    // Checked before anything is stored, so a refused call leaves an earlier configuration in
    // force.
    if (channels == 0) return std::unexpected(std::string("audio encoder: channels must be > 0"));
    configured = {sample_rate, channels, bit_rate};
    // The same two bytes whatever was asked for; a test that cares about the arguments reads them
    // from `configured`.
    return htraits::Bytes{0x11, 0x90};  // AAC-LC, 48 kHz, stereo
  }
  std::expected<std::vector<corvane_host_core::audio::EncodedAudio>, std::string> encode(
      const htraits::AudioChunk& chunk) override {
    if (!configured) return std::unexpected(std::string("audio encoder: encode() before configure()"));
    corvane_host_core::audio::EncodedAudio packet;
    // Takes at most the first 4 elements of `samples`. An empty chunk still yields one packet,
    // with an empty payload and the chunk's timestamp.
    packet.payload.assign(chunk.samples.begin(),
                          chunk.samples.begin() + std::min<std::size_t>(chunk.samples.size(), 4));
    packet.timestamp_us = chunk.timestamp_us;
    return std::vector{std::move(packet)};
  }

  struct Config {
    std::uint32_t sample_rate;
    std::uint16_t channels;
    std::uint32_t bit_rate;
  };
  // The last accepted configure() call; encode() fails while it is empty.
  std::optional<Config> configured;
};

// A fixed display list; each display's bounds are its pixel size placed
// left to right in list order.
class FakeDisplays final : public htraits::Displays {
 public:
  std::vector<htraits::DisplayEntry> enumerate_displays() override { return displays; }
  htraits::DisplayGeometry display_geometry(std::uint32_t display_id, std::uint32_t capture_width,
                                            std::uint32_t capture_height) override {
    // The capture size is the fallback: an id that isn't in the list gets it back unchanged.
    htraits::DisplayGeometry g{static_cast<double>(capture_width), static_cast<double>(capture_height)};
    double x = 0;
    for (const auto& d : displays) {
      if (d.id == display_id) {
        g.width = d.width;
        g.height = d.height;
        // `x` is the summed width of the displays listed before this one. With widths 1920 and
        // 1280, the first display starts at 0 and the second at 1920. If an id is listed twice,
        // the first entry wins.
        g.origin_x = x;
        break;
      }
      x += d.width;
    }
    return g;
  }
  htraits::DisplayGeometry main_display_geometry(std::uint32_t capture_width, std::uint32_t capture_height) override {
    for (const auto& d : displays) {
      // The first entry marked main is looked up again by its id, so its origin also depends on
      // its place in the list. With no main display, the capture size is the answer.
      if (d.is_main) return display_geometry(d.id, capture_width, capture_height);
    }
    return {static_cast<double>(capture_width), static_cast<double>(capture_height)};
  }
  std::optional<std::pair<double, double>> cursor_position() override { return cursor; }

  std::vector<htraits::DisplayEntry> displays;
  std::optional<std::pair<double, double>> cursor;
};

// A fixed address list and default route; `error` makes the list fail.
class FakeNetworkInterfaces final : public htraits::NetworkInterfaces {
 public:
  std::expected<std::vector<htraits::InterfaceAddress>, std::error_code> interface_addresses() override {
    // `error` isn't consumed, so every call fails until the test clears it; `addresses` is kept
    // meanwhile, and default_route_ipv4() goes on answering.
    if (error) return std::unexpected(*error);
    return addresses;
  }
  std::optional<corvane_core::ip::Address> default_route_ipv4() override { return default_route; }

  std::vector<htraits::InterfaceAddress> addresses;
  std::optional<corvane_core::ip::Address> default_route;
  std::optional<std::error_code> error;
};

}  // namespace corvane_testkit
