// Fakes of the viewer's platform interfaces for tests of the receive path:
//  - RecordingDecoder: a VideoDecoder that records every call and answers
//    each decoded frame with a TestPicture on the decoded-sample channel;
//  - RecordingDisplaySink: a VideoDisplaySink that keeps the pictures it is
//    handed, in order;
//  - ScriptedPumpClock: a PumpClock on virtual time that delivers a script
//    of access units at given offsets and never sleeps;
//  - RecordingAudioOutput: an AudioOutput that keeps what it is given;
//  - RecordingTileSink: a TileSink that counts what it is given.
// The clipboard's fake is FakeClipboardProvider.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane_viewer_core/platform/audio_output.h"
#include "corvane_viewer_core/platform/tile_sink.h"
#include "corvane_viewer_core/platform/video_decoder.h"
#include "corvane_viewer_core/platform/video_display_sink.h"
#include "corvane_viewer_core/pump.h"

namespace corvane_testkit {

namespace vtraits = corvane_viewer_core::traits;
namespace vpump = corvane_viewer_core::pump;

// What RecordingDecoder puts inside each DecodedSample.
struct TestPicture {
  std::optional<std::uint64_t> pts_us;
  std::vector<std::uint8_t> data;  // the access unit it came from
  bool keyframe = false;
};

class RecordingDecoder final : public vtraits::VideoDecoder {
 public:
  struct Call {
    enum class Kind { Configure, Decode } kind;
    std::vector<std::uint8_t> data;
    bool keyframe = false;
    std::optional<std::uint64_t> pts_us;
    std::optional<vpump::Instant> at;  // the stamp function's time, when one is set
  };

  // Shared with the test after the decoder moved into the pump.
  struct Log {
    mutable std::mutex mu;
    std::vector<Call> calls;
    bool dropped = false;  // set when the decoder was destroyed

    std::vector<Call> snapshot() const {
      std::lock_guard lock(mu);
      return calls;
    }
    std::vector<Call> decodes() const;
  };

  struct Options {
    bool require_config = true;                      // decode fails until a configure succeeded
    std::function<bool(const std::vector<std::uint8_t>&)> fail_configure;  // true: configure fails
    std::function<bool(const std::vector<std::uint8_t>&)> fail_decode;     // true: decode fails
    bool emit_pictures = true;                       // each successful decode sends one picture
    bool lag_pictures = false;                       // ...at the next decode call instead of at once
    std::function<vpump::Instant()> stamp;           // time recorded with each call
    std::function<void(const Call&)> on_call;        // runs after each call is recorded
  };

  RecordingDecoder(vtraits::DecodedSender out, std::shared_ptr<Log> log);
  RecordingDecoder(vtraits::DecodedSender out, std::shared_ptr<Log> log, Options options);
  ~RecordingDecoder() override;

  vtraits::Status configure(vtraits::ByteView config) override;
  vtraits::Status decode(vtraits::ByteView au, bool keyframe, std::optional<std::uint64_t> pts_us) override;

 private:
  void record(Call call);

  std::optional<vtraits::DecodedSender> out_;
  std::shared_ptr<Log> log_;
  Options options_;
  bool configured_ = false;
  std::optional<TestPicture> lagging_;
};

class RecordingDisplaySink final : public vtraits::VideoDisplaySink {
 public:
  void enqueue_decoded(vtraits::DecodedSample sample) override;
  std::uint64_t frame_count_snapshot() override { return count_.load(); }
  bool has_received_decodable_frame() override { return count_.load() > 0; }
  void set_remote_cursor(std::optional<std::pair<double, double>> position) override;
  std::optional<corvane_viewer_core::display_trace::DisplayTraceSnapshot> take_media_trace_snapshot() override {
    return std::nullopt;
  }
  void request_renderer_metrics() override {}

  std::vector<TestPicture> pictures() const;
  std::optional<std::pair<double, double>> cursor() const;
  std::uint64_t foreign_samples() const { return foreign_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<TestPicture> pictures_;
  std::optional<std::pair<double, double>> cursor_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> foreign_{0};  // samples that held no TestPicture
};

class ScriptedPumpClock final : public vpump::PumpClock {
 public:
  struct Entry {
    std::chrono::nanoseconds at;  // offset from the clock's start
    vpump::Au au;                 // its arrival is set to start + at + arrival_offset unless the entry says otherwise
    bool stamp_arrival = true;
    // Negative: the frame arrived that long before it reached the pump.
    std::chrono::nanoseconds arrival_offset{0};
  };

  // State the test keeps a handle to while the pump owns the clock.
  struct Shared {
    mutable std::mutex mu;
    vpump::Instant start;
    vpump::Instant now;
    std::vector<std::chrono::nanoseconds> waits;  // every recv_timeout asked for

    vpump::Instant read_now() const {
      std::lock_guard lock(mu);
      return now;
    }
    std::chrono::nanoseconds elapsed() const {
      std::lock_guard lock(mu);
      return now - start;
    }
    // Moves virtual time on (a stall of the pump thread, say).
    void advance(std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      now += d;
    }
  };

  // `feed` is a sender of the pump's channel: scripted access units are
  // sent into it when virtual time reaches them, and it is dropped once the
  // script is used up and virtual time has reached `end_at` (so the channel
  // then disconnects when the test holds no other sender). Virtual time
  // starts at the real monotonic now.
  ScriptedPumpClock(std::vector<Entry> script, vpump::AuSender feed,
                    std::chrono::nanoseconds end_at = std::chrono::nanoseconds::zero());

  std::shared_ptr<Shared> shared() const { return shared_; }

  vpump::Instant now() override { return shared_->read_now(); }
  std::expected<vpump::Au, corvane_core::channel::RecvError> recv_timeout(vpump::AuReceiver& rx,
                                                                          std::chrono::nanoseconds timeout) override;
  std::optional<vpump::Au> recv(vpump::AuReceiver& rx) override;

 private:
  // Sends every entry due at or before the current time.
  void release_due();
  void finish_if_done();

  std::shared_ptr<Shared> shared_;
  std::deque<Entry> script_;
  std::optional<vpump::AuSender> feed_;
  std::chrono::nanoseconds end_at_;
};

// Keeps every configuration and access unit; configure fails with
// `configure_error` when set (and play then drops what it is given).
class RecordingAudioOutput final : public vtraits::AudioOutput {
 public:
  vtraits::Status configure(vtraits::ByteView audio_specific_config) override {
    configs.emplace_back(audio_specific_config.begin(), audio_specific_config.end());
    configured = !configure_error;
    if (configure_error) return std::unexpected(*configure_error);
    return {};
  }
  void play(vtraits::ByteView access_unit) override {
    if (configured) played.emplace_back(access_unit.begin(), access_unit.end());
  }

  std::optional<std::string> configure_error;
  bool configured = false;
  std::vector<vtraits::Bytes> configs;
  std::vector<vtraits::Bytes> played;
};

// Counts surfaces, updates and presents; any thread may call it.
class RecordingTileSink final : public corvane_viewer_core::tile_sink::TileSink {
 public:
  void surface_reset(std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(mu_);
    surface_ = {width, height};
  }
  void surface_destroyed() override {
    std::lock_guard lock(mu_);
    surface_ = {0, 0};
  }
  void update_rect(corvane_viewer_core::tile_sink::TileRect rect, std::span<const std::uint8_t> pixels,
                   bool already_bgra) override {
    std::lock_guard lock(mu_);
    updates_.push_back({rect, pixels.size(), already_bgra, {pixels.begin(), pixels.end()}});
    const bool whole = pixels.size() == std::size_t{rect.width} * rect.height * 4;
    if (surface_.first != 0 && rect.width != 0 && rect.height != 0 && whole) received_ = true;
  }
  void present() override { presented_.fetch_add(1); }
  std::uint64_t frames_presented_snapshot() override { return presented_.load(); }
  bool has_received_pixels() override {
    std::lock_guard lock(mu_);
    return received_;
  }

  struct Update {
    corvane_viewer_core::tile_sink::TileRect rect;
    std::size_t bytes = 0;
    bool already_bgra = false;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<Update> updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::pair<std::uint32_t, std::uint32_t> surface() const {
    std::lock_guard lock(mu_);
    return surface_;
  }

 private:
  mutable std::mutex mu_;
  std::pair<std::uint32_t, std::uint32_t> surface_{0, 0};
  std::vector<Update> updates_;
  bool received_ = false;
  std::atomic<std::uint64_t> presented_{0};
};

}  // namespace corvane_testkit
