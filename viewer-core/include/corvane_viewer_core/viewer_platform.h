// Everything a viewer session asks of the machine it runs on, behind one
// interface: one factory per platform service (the video decoder, the audio
// output, the clipboard, the video display and tile sinks). The session
// build is handed a ViewerPlatform; the Linux one (corvane_viewer_linux::
// make_viewer_platform) picks its backends and logs each choice at every
// call, and tests build sessions on testkit's FakeViewerPlatform.
//
// Factories answer a new object per call (one per session) and null when
// no backend of the capability is available here; the session then goes on
// without it. The sinks are called for on the main thread, where the
// session's window shows them; the other factories may be called from any
// thread.
#pragma once

#include <memory>

#include "corvane_core/platform/clipboard.h"
#include "corvane_viewer_core/platform/audio_output.h"
#include "corvane_viewer_core/platform/tile_sink.h"
#include "corvane_viewer_core/platform/video_decoder.h"
#include "corvane_viewer_core/platform/video_display_sink.h"

namespace corvane_viewer_core::viewer_platform {

class ViewerPlatform {
 public:
  virtual ~ViewerPlatform() = default;

  // A decoder that sends its pictures on `decoded`, the sending end of its
  // session's decoded-sample channel.
  virtual std::unique_ptr<traits::VideoDecoder> video_decoder(traits::DecodedSender decoded) = 0;
  virtual std::unique_ptr<traits::AudioOutput> audio_output() = 0;
  virtual std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard() = 0;
  // A display sink that keeps display-stage counters when `media_trace`.
  virtual std::unique_ptr<traits::VideoDisplaySink> video_display(bool media_trace) = 0;
  virtual std::unique_ptr<tile_sink::TileSink> tile_display() = 0;
};

}  // namespace corvane_viewer_core::viewer_platform
