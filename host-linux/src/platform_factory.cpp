#include "corvane_host_linux/platform_factory.h"

#include <utility>

#include "corvane_host_linux/system_network_interfaces.h"
#include "corvane_platform_linux/shared_backends.h"

namespace corvane_host_linux::platform_factory {

using backend::make;

HostBackends empty_backends() {
  return {
      {"screen capture", SCREEN_CAPTURE_BACKEND_ENV, {}},
      {"video encoder", VIDEO_ENCODER_BACKEND_ENV, {}},
      {"audio capture", AUDIO_CAPTURE_BACKEND_ENV, {}},
      {"audio encoder", AUDIO_ENCODER_BACKEND_ENV, {}},
      {"input injector", INPUT_INJECTOR_BACKEND_ENV, {}},
      corvane_platform_linux::shared_backends::clipboard(),
      {"files", FILES_BACKEND_ENV, {}},
      {"displays", DISPLAYS_BACKEND_ENV, {}},
      {"network interfaces", NETWORK_INTERFACES_BACKEND_ENV, {}},
  };
}

// Backends join their capability's list here, in order of preference, each
// behind the HAVE_* switch of its library with a not_built entry in the
// #else branch. The X11, FFmpeg and PulseAudio backends and the file
// provider come next.
HostBackends linux_backends() {
  HostBackends b = empty_backends();
  b.network_interfaces.candidates.push_back(
      {"getifaddrs", []() -> std::expected<std::unique_ptr<traits::NetworkInterfaces>, backend::Refusal> {
         return std::make_unique<SystemNetworkInterfaces>();
       }});
  return b;
}

HostPlatform::HostPlatform(HostBackends backends, backend::Environment env)
    : backends_(std::move(backends)), env_(std::move(env)) {}

std::unique_ptr<traits::ScreenCapturer> HostPlatform::screen_capturer() {
  return make(backends_.screen_capture, env_);
}
std::unique_ptr<traits::VideoEncoder> HostPlatform::video_encoder(VideoEncoderSettings settings) {
  return make(backends_.video_encoder, env_, settings);
}
std::unique_ptr<traits::AudioCapturer> HostPlatform::audio_capturer() { return make(backends_.audio_capture, env_); }
std::unique_ptr<corvane_host_core::audio::AudioEncoder> HostPlatform::audio_encoder() {
  return make(backends_.audio_encoder, env_);
}
std::unique_ptr<traits::InputInjector> HostPlatform::input_injector() { return make(backends_.input_injector, env_); }
std::unique_ptr<traits::ClipboardProvider> HostPlatform::clipboard() { return make(backends_.clipboard, env_); }
std::unique_ptr<traits::FileProvider> HostPlatform::file_provider() { return make(backends_.files, env_); }
std::unique_ptr<traits::Displays> HostPlatform::displays() { return make(backends_.displays, env_); }
std::unique_ptr<traits::NetworkInterfaces> HostPlatform::network_interfaces() {
  return make(backends_.network_interfaces, env_);
}

}  // namespace corvane_host_linux::platform_factory
