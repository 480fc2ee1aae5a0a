/*
 * Hands out fake platform parts to a viewer under test and counts how often each is asked for.
 * Each factory method counts under mu_ before it looks at missing_, so a request for a part set as
 * missing returns null but still shows in calls().
 */
#include "corvane_testkit/fake_viewer_platform.h"

#include <utility>

#include "corvane_testkit/fake_clipboard_provider.h"

namespace corvane_testkit {

FakeViewerPlatform::Calls FakeViewerPlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::unique_ptr<vtraits::VideoDecoder> FakeViewerPlatform::video_decoder(vtraits::DecodedSender decoded) {
  {
    std::lock_guard lock(mu_);
    ++calls_.video_decoders;
  }
  if (missing_.video_decoder) return nullptr;
  // The log is shared with the decoder, so it stays readable once the decoder is gone, and a
  // second decoder adds its calls to the same log.
  return std::make_unique<RecordingDecoder>(std::move(decoded), decoder_log_);
}

std::unique_ptr<vtraits::AudioOutput> FakeViewerPlatform::audio_output() {
  {
    std::lock_guard lock(mu_);
    ++calls_.audio_outputs;
  }
  if (missing_.audio_output) return nullptr;
  return std::make_unique<RecordingAudioOutput>();
}

std::unique_ptr<corvane_core::platform::ClipboardProvider> FakeViewerPlatform::clipboard() {
  {
    std::lock_guard lock(mu_);
    ++calls_.clipboards;
  }
  if (missing_.clipboard) return nullptr;
  return std::make_unique<FakeClipboardProvider>();
}

std::unique_ptr<vtraits::VideoDisplaySink> FakeViewerPlatform::video_display(bool media_trace) {
  {
    std::lock_guard lock(mu_);
    // Keeps the flag of each request in call order; the vector's size serves as the count.
    calls_.video_displays.push_back(media_trace);
  }
  if (missing_.video_display) return nullptr;
  return std::make_unique<RecordingDisplaySink>();
}

std::unique_ptr<corvane_viewer_core::tile_sink::TileSink> FakeViewerPlatform::tile_display() {
  {
    std::lock_guard lock(mu_);
    ++calls_.tile_displays;
  }
  if (missing_.tile_display) return nullptr;
  return std::make_unique<RecordingTileSink>();
}

}  // namespace corvane_testkit
