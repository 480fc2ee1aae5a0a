// The viewer platform for tests: every factory answers testkit's recording
// fake of its interface (RecordingDecoder, RecordingAudioOutput,
// FakeClipboardProvider, RecordingDisplaySink, RecordingTileSink), or null
// for a capability the test said is missing here, and counts the calls.
//
//   corvane_testkit::FakeViewerPlatform platform;
//   auto built = build_viewer_session(nullptr, platform, host, url);
//   platform.decoder_log()->decodes();   // what the session's decoder was given
//
// Every call may come from any thread; the counters take the fake's lock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "corvane_testkit/viewer_fakes.h"
#include "corvane_viewer_core/viewer_platform.h"

namespace corvane_testkit {

class FakeViewerPlatform final : public corvane_viewer_core::viewer_platform::ViewerPlatform {
 public:
  // The capabilities that have no backend here: their factories answer
  // null (and are still counted).
  struct Missing {
    bool video_decoder = false;
    bool audio_output = false;
    bool clipboard = false;
    bool video_display = false;
    bool tile_display = false;
  };

  // What the factories were asked.
  struct Calls {
    int video_decoders = 0;
    int audio_outputs = 0;
    int clipboards = 0;
    std::vector<bool> video_displays;  // the media-trace switch of each
    int tile_displays = 0;
  };

  FakeViewerPlatform() = default;
  explicit FakeViewerPlatform(Missing missing) : missing_(missing) {}

  Calls calls() const;
  // The log every decoder of this platform records into.
  std::shared_ptr<RecordingDecoder::Log> decoder_log() const { return decoder_log_; }

  std::unique_ptr<vtraits::VideoDecoder> video_decoder(vtraits::DecodedSender decoded) override;
  std::unique_ptr<vtraits::AudioOutput> audio_output() override;
  std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard() override;
  std::unique_ptr<vtraits::VideoDisplaySink> video_display(bool media_trace) override;
  std::unique_ptr<corvane_viewer_core::tile_sink::TileSink> tile_display() override;

 private:
  const Missing missing_;
  const std::shared_ptr<RecordingDecoder::Log> decoder_log_ = std::make_shared<RecordingDecoder::Log>();
  mutable std::mutex mu_;
  Calls calls_;
};

}  // namespace corvane_testkit
