// The host's platform factory: the one place that knows which backends of
// the host's platform interfaces this build has, and picks one for each
// capability on this machine (corvane_platform_linux/backend.h: probed in
// order, one override variable per capability, every choice and refusal
// logged).
//
// A backend is one file of this library, listed in linux_backends() in
// order of preference; a backend whose library the build did not find is
// listed as not built there, and those `#if HAVE_*` lines are the only
// ones of the host. Every call builds a new instance (the capturer and the
// encoders are per session) and logs its choice again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <memory>
#include <string_view>

#include "corvane_core/platform/clipboard.h"
#include "corvane_host_core/permissions.h"
#include "corvane_host_core/platform/audio_capture.h"
#include "corvane_host_core/platform/audio_encoder.h"
#include "corvane_host_core/platform/displays.h"
#include "corvane_host_core/platform/files.h"
#include "corvane_host_core/platform/input_injector.h"
#include "corvane_host_core/platform/network_interfaces.h"
#include "corvane_host_core/platform/screen_capture.h"
#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_platform_linux/backend.h"

namespace corvane_host_linux::platform_factory {

namespace backend = corvane_platform_linux::backend;
namespace traits = corvane_host_core::traits;

// The override variables, one per capability: each names the backend to use.
inline constexpr std::string_view SCREEN_CAPTURE_BACKEND_ENV = "CORVANE_SCREEN_CAPTURE_BACKEND";
inline constexpr std::string_view VIDEO_ENCODER_BACKEND_ENV = "CORVANE_VIDEO_ENCODER_BACKEND";
inline constexpr std::string_view AUDIO_CAPTURE_BACKEND_ENV = "CORVANE_AUDIO_CAPTURE_BACKEND";
inline constexpr std::string_view AUDIO_ENCODER_BACKEND_ENV = "CORVANE_AUDIO_ENCODER_BACKEND";
inline constexpr std::string_view INPUT_INJECTOR_BACKEND_ENV = "CORVANE_INPUT_INJECTOR_BACKEND";
inline constexpr std::string_view FILES_BACKEND_ENV = "CORVANE_FILES_BACKEND";
inline constexpr std::string_view DISPLAYS_BACKEND_ENV = "CORVANE_DISPLAYS_BACKEND";
inline constexpr std::string_view NETWORK_INTERFACES_BACKEND_ENV = "CORVANE_NETWORK_INTERFACES_BACKEND";
// The clipboard's is shared with the viewer: shared_backends::CLIPBOARD_BACKEND_ENV.

// What a video encoder is built with.
struct VideoEncoderSettings {
  std::uint32_t bit_rate = 0;            // bits per second
  std::uint32_t frame_rate = 0;          // expected frames per second
  std::uint32_t keyframe_interval = 0;   // at most this many frames between keyframes
};

struct HostBackends {
  backend::Capability<traits::ScreenCapturer> screen_capture;
  backend::Capability<traits::VideoEncoder, VideoEncoderSettings> video_encoder;
  backend::Capability<traits::AudioCapturer> audio_capture;
  backend::Capability<corvane_host_core::audio::AudioEncoder> audio_encoder;
  backend::Capability<traits::InputInjector> input_injector;
  backend::Capability<corvane_core::platform::ClipboardProvider> clipboard;
  backend::Capability<traits::FileProvider> files;
  backend::Capability<traits::Displays> displays;
  backend::Capability<traits::NetworkInterfaces> network_interfaces;
};

// Every capability with its name and override variable and no backends.
HostBackends empty_backends();
// This build's backends, in order of preference.
HostBackends linux_backends();

// The session this process runs in, as the factory sees it: "X11
// session", or the Wayland session and the interfaces it offers (for the
// log and the host self test).
std::string session_description();

// What hosting may do in this session, for the readiness checks: on
// GNOME's Wayland neither permission needs a grant; through the desktop
// portal the screen is granted once the user chose it (a restore token is
// kept) and input is denied where the portal has no RemoteDesktop; in an
// X11 session, X11's answer (permissions.h).
corvane_host_core::permissions::PermissionState session_permissions();
// Asks for a permission the way this session grants it (the portal's
// dialog for the screen; nothing to ask for elsewhere): whether it is
// granted now, or the readiness checks' text of why it cannot be.
std::expected<void, std::string> request_session_permission(std::string_view kind);

// Display-change notices from a Wayland compositor (Mutter's
// MonitorsChanged), or nothing when this is not such a session (the X11
// notifier serves then). The callback runs on the notifier's own thread.
struct WaylandNotices {
  virtual ~WaylandNotices() = default;
};
std::optional<std::expected<std::unique_ptr<WaylandNotices>, std::string>> wayland_display_notices(
    std::function<void()> on_change);

class HostPlatform {
 public:
  explicit HostPlatform(HostBackends backends = linux_backends(),
                        backend::Environment env = backend::process_environment);

  // Each answers the chosen backend's new instance, or null when no backend
  // came up (the caller goes on without the capability, as it does when the
  // system refuses it).
  std::unique_ptr<traits::ScreenCapturer> screen_capturer();
  std::unique_ptr<traits::VideoEncoder> video_encoder(VideoEncoderSettings settings);
  std::unique_ptr<traits::AudioCapturer> audio_capturer();
  std::unique_ptr<corvane_host_core::audio::AudioEncoder> audio_encoder();
  std::unique_ptr<traits::InputInjector> input_injector();
  std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard();
  std::unique_ptr<traits::FileProvider> file_provider();
  std::unique_ptr<traits::Displays> displays();
  std::unique_ptr<traits::NetworkInterfaces> network_interfaces();

 private:
  HostBackends backends_;
  backend::Environment env_;
};

}  // namespace corvane_host_linux::platform_factory
