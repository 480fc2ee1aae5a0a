/*
 * Lists the Linux backends for each viewer capability and creates the chosen one on request.
 * linux_backends() starts from empty_backends() and adds one candidate per capability, either a
 * factory or a not_built entry, depending on the libraries present at build time. ViewerPlatform
 * keeps these lists with an environment and hands both to backend::make() on each call. A factory
 * reports conditions found only at run time, such as no open display, as a Refusal.
 */
#include "corvane_viewer_linux/platform_factory.h"

#include <utility>

#include "corvane_platform_linux/shared_backends.h"
#if HAVE_FFMPEG
#include "corvane_viewer_linux/decoder.h"
#include "corvane_viewer_linux/display.h"
#endif
#if HAVE_GTK3
#include "corvane_viewer_linux/tile_display.h"
#endif
#if HAVE_PULSE
#include "corvane_viewer_linux/audio.h"
#endif

namespace corvane_viewer_linux::platform_factory {

using backend::make;

// Each list carries a readable name and an environment variable name. Clipboard comes from the
// shared Linux backends, so unlike the others it is not filled in by linux_backends().
ViewerBackends empty_backends() {
  return {
      {"video decoder", VIDEO_DECODER_BACKEND_ENV, {}},
      {"audio output", AUDIO_OUTPUT_BACKEND_ENV, {}},
      corvane_platform_linux::shared_backends::clipboard(),
      {"video display", VIDEO_DISPLAY_BACKEND_ENV, {}},
      {"tile display", TILE_DISPLAY_BACKEND_ENV, {}},
  };
}

// Backends join their capability's list here, in order of preference, each
// behind the HAVE_* switch of its library with a not_built entry in the
// #else branch.
ViewerBackends linux_backends() {
  ViewerBackends b = empty_backends();
#if HAVE_FFMPEG
  b.video_decoder.candidates.push_back(
      {"ffmpeg",
       [](traits::DecodedSender& decoded) -> std::expected<std::unique_ptr<traits::VideoDecoder>, backend::Refusal> {
         // A build with FFmpeg may still run against a library without these codecs, so this is
         // checked before the decoder is constructed.
         if (!decoder::decoders_available()) {
           return std::unexpected(
               backend::Refusal{backend::RefusalKind::Unavailable, "this FFmpeg lacks the H.264 or HEVC decoder"});
         }
         return std::make_unique<decoder::FfmpegVideoDecoder>(decoded);
       }});
#else
  // Keeps the name "ffmpeg" in the list, along with the library this build went without.
  b.video_decoder.candidates.push_back(
      backend::not_built<traits::VideoDecoder, traits::DecodedSender>("ffmpeg", "libavcodec"));
#endif
#if HAVE_FFMPEG && HAVE_GTK3
  // Needs both libraries, so a build without either one takes the not_built entry.
  b.video_display.candidates.push_back(
      {"cairo", [](const bool& media_trace) -> std::expected<std::unique_ptr<content_layer::DisplaySinkLayer>, backend::Refusal> {
         // Asked when the factory runs, not when the list is built, so GTK must have opened its
         // display before a sink is requested.
         if (gdk_display_get_default() == nullptr) {
           return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "GTK has no display open"});
         }
         return std::make_unique<display::CairoVideoDisplaySink>(media_trace);
       }});
#else
  b.video_display.candidates.push_back(
      backend::not_built<content_layer::DisplaySinkLayer, const bool>("cairo", "libswscale"));
#endif
#if HAVE_GTK3
  b.tile_display.candidates.push_back(
      {"cairo", []() -> std::expected<std::unique_ptr<content_layer::TileSinkLayer>, backend::Refusal> {
         if (gdk_display_get_default() == nullptr) {
           return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "GTK has no display open"});
         }
         return std::make_unique<tile_display::CairoTileSink>();
       }});
#else
  b.tile_display.candidates.push_back(backend::not_built<content_layer::TileSinkLayer>("cairo", "gtk+-3.0"));
#endif
  // The server is reached by the first packet, and a missing one leaves the
  // output counting silently: probing builds the output only.
#if HAVE_PULSE
  b.audio_output.candidates.push_back(
      {"pulseaudio", []() -> std::expected<std::unique_ptr<traits::AudioOutput>, backend::Refusal> {
         return std::make_unique<audio::PulseAudioOutput>();
       }});
#else
  b.audio_output.candidates.push_back(backend::not_built<traits::AudioOutput>("pulseaudio", "libpulse and libavcodec"));
#endif
  return b;
}

ViewerPlatform::ViewerPlatform(ViewerBackends backends, backend::Environment env)
    : backends_(std::move(backends)), env_(std::move(env)) {}

std::unique_ptr<traits::VideoDecoder> ViewerPlatform::video_decoder(traits::DecodedSender decoded) {
  // The factory takes the sender by non-const reference, which the by-value parameter provides for
  // the length of the call.
  return make(backends_.video_decoder, env_, decoded);
}
std::unique_ptr<traits::AudioOutput> ViewerPlatform::audio_output() { return make(backends_.audio_output, env_); }
std::unique_ptr<corvane_core::platform::ClipboardProvider> ViewerPlatform::clipboard() { return make(backends_.clipboard, env_); }
std::unique_ptr<traits::VideoDisplaySink> ViewerPlatform::video_display(bool media_trace) {
  // The candidates are declared with a const bool argument, and a const local passes make()
  // exactly that type.
  const bool trace = media_trace;
  return make(backends_.video_display, env_, trace);
}
std::unique_ptr<corvane_viewer_core::tile_sink::TileSink> ViewerPlatform::tile_display() {
  return make(backends_.tile_display, env_);
}

std::shared_ptr<corvane_viewer_core::viewer_platform::ViewerPlatform> make_viewer_platform() {
  return std::make_shared<ViewerPlatform>();
}

}  // namespace corvane_viewer_linux::platform_factory
