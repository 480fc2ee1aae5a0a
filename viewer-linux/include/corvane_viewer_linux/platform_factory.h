// The viewer's platform factory: the one place that knows which backends of
// the viewer's platform interfaces this build has, and picks one for each
// capability on this machine (corvane_platform_linux/backend.h: probed in
// order, one override variable per capability, every choice and refusal
// logged).
//
// A backend is one file of this library, listed in linux_backends() in
// order of preference; a backend whose library the build did not find is
// listed as not built there, and those `#if HAVE_*` lines are the only
// ones of the viewer. Every call builds a new instance (one per session)
// and logs its choice again. ViewerPlatform is the viewer session's
// platform (corvane_viewer_core/viewer_platform.h) over these backends; its
// sinks are also the layers the viewer window shows (content_layer::
// layer_of).
#pragma once

#include <memory>
#include <string_view>

#include "corvane_core/platform/clipboard.h"
#include "corvane_platform_linux/backend.h"
#include "corvane_viewer_core/platform/audio_output.h"
#include "corvane_viewer_core/platform/video_decoder.h"
#include "corvane_viewer_core/viewer_platform.h"
#include "corvane_viewer_linux/content_layer.h"

namespace corvane_viewer_linux::platform_factory {

namespace backend = corvane_platform_linux::backend;
namespace traits = corvane_viewer_core::traits;

// The override variables, one per capability: each names the backend to use.
inline constexpr std::string_view VIDEO_DECODER_BACKEND_ENV = "CORVANE_VIDEO_DECODER_BACKEND";
inline constexpr std::string_view AUDIO_OUTPUT_BACKEND_ENV = "CORVANE_AUDIO_OUTPUT_BACKEND";
inline constexpr std::string_view VIDEO_DISPLAY_BACKEND_ENV = "CORVANE_VIDEO_DISPLAY_BACKEND";
inline constexpr std::string_view TILE_DISPLAY_BACKEND_ENV = "CORVANE_TILE_DISPLAY_BACKEND";
// The clipboard's is shared with the host: shared_backends::CLIPBOARD_BACKEND_ENV.

struct ViewerBackends {
  // A decoder is built with the sending end of its session's decoded-sample
  // channel.
  backend::Capability<traits::VideoDecoder, traits::DecodedSender> video_decoder;
  backend::Capability<traits::AudioOutput> audio_output;
  backend::Capability<corvane_core::platform::ClipboardProvider> clipboard;
  // A display sink is built with the session's media-trace switch; both
  // sinks are also the layer the viewer window shows.
  backend::Capability<content_layer::DisplaySinkLayer, const bool> video_display;
  backend::Capability<content_layer::TileSinkLayer> tile_display;
};

// Every capability with its name and override variable and no backends.
ViewerBackends empty_backends();
// This build's backends, in order of preference.
ViewerBackends linux_backends();

class ViewerPlatform final : public corvane_viewer_core::viewer_platform::ViewerPlatform {
 public:
  explicit ViewerPlatform(ViewerBackends backends = linux_backends(),
                          backend::Environment env = backend::process_environment);

  // Each answers the chosen backend's new instance, or null when no backend
  // came up. The sinks are content_layer::DisplaySinkLayer and
  // TileSinkLayer.
  std::unique_ptr<traits::VideoDecoder> video_decoder(traits::DecodedSender decoded) override;
  std::unique_ptr<traits::AudioOutput> audio_output() override;
  std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard() override;
  // Called on the main thread (the window shows them there).
  std::unique_ptr<traits::VideoDisplaySink> video_display(bool media_trace) override;
  std::unique_ptr<corvane_viewer_core::tile_sink::TileSink> tile_display() override;

 private:
  ViewerBackends backends_;
  backend::Environment env_;
};

// This machine's viewer platform over linux_backends() and the process's
// environment.
std::shared_ptr<corvane_viewer_core::viewer_platform::ViewerPlatform> make_viewer_platform();

}  // namespace corvane_viewer_linux::platform_factory
