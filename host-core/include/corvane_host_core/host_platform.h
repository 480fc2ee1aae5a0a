// Everything the host runtime asks of the machine it runs on, behind one
// interface: one factory or call per platform service (the media backends,
// input, clipboard, files, displays and network interfaces, the system
// services, the Tailscale verifier, the mDNS daemon, named threads). The runtime is handed a
// HostPlatform at start; the Linux one (corvane_host_linux::
// make_host_platform) picks its backends and logs each choice, and tests
// run the runtime on testkit's FakeHostPlatform.
//
// Factories answer a new object per call and null when the capability is
// not available here (the caller goes on without it, as when the system
// refuses it); the ones whose failure stops or shapes hosting answer the
// reason instead. Every call may come from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane_core/platform/clipboard.h"
#include "corvane_core/platform/mdns.h"
#include "corvane_host_core/permissions.h"
#include "corvane_host_core/platform/audio_capture.h"
#include "corvane_host_core/platform/audio_encoder.h"
#include "corvane_host_core/platform/displays.h"
#include "corvane_host_core/platform/files.h"
#include "corvane_host_core/platform/host_facts.h"
#include "corvane_host_core/platform/input_injector.h"
#include "corvane_host_core/platform/keep_awake.h"
#include "corvane_host_core/platform/network_interfaces.h"
#include "corvane_host_core/platform/screen_capture.h"
#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_host_core/platform/wake_readers.h"
#include "corvane_host_core/platform/wol_sender.h"
#include "corvane_host_core/tailscale_whois.h"

namespace corvane_host_core::host_platform {

// A notifier thread that runs until this object is released.
class Notifier {
 public:
  virtual ~Notifier() = default;
};

// A thread spawn_thread started; releasing it joins the thread (at once
// for a body that never ran).
class Thread {
 public:
  virtual ~Thread() = default;
};

// What a video encoder is created with (0: the backend's default).
struct VideoEncoderSettings {
  std::uint32_t bit_rate = 0;           // bits per second
  std::uint32_t frame_rate = 0;         // expected frames per second
  std::uint32_t keyframe_interval = 0;  // at most this many frames between keyframes
  friend bool operator==(const VideoEncoderSettings&, const VideoEncoderSettings&) = default;
};

class HostPlatform {
 public:
  using Callback = std::function<void()>;

  virtual ~HostPlatform() = default;

  // ---- media: the capture and audio threads create their backends here
  virtual std::unique_ptr<traits::ScreenCapturer> screen_capturer() = 0;
  virtual std::unique_ptr<traits::VideoEncoder> video_encoder(const VideoEncoderSettings& settings) = 0;
  virtual std::unique_ptr<traits::AudioCapturer> audio_capturer() = 0;
  virtual std::unique_ptr<audio::AudioEncoder> audio_encoder() = 0;
  // Why system audio cannot be captured on this system (hosting is then
  // video-only), or nothing.
  virtual std::optional<std::string> audio_capture_unsupported() = 0;
  // Raises the calling thread to the latency-bound priority; whether the
  // system took it.
  virtual bool raise_current_thread_priority() = 0;

  // ---- input, clipboard, files, displays, network
  // The event injector, or why none can be made (hosting cannot start
  // without one).
  virtual std::expected<std::unique_ptr<traits::InputInjector>, std::string> input_injector() = 0;
  virtual std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard() = 0;
  virtual std::unique_ptr<traits::FileProvider> file_provider() = 0;
  virtual std::unique_ptr<traits::Displays> displays() = 0;
  virtual std::unique_ptr<traits::NetworkInterfaces> network_interfaces() = 0;

  // ---- system services
  // Calls on_sleep before the machine sleeps and on_full_wake on the full
  // wake after it, on the notifier's thread.
  virtual std::expected<std::unique_ptr<Notifier>, std::string> spawn_power_notifier(Callback on_sleep,
                                                                                     Callback on_full_wake) = 0;
  // Calls on_change on every change of the displays' set or arrangement.
  virtual std::expected<std::unique_ptr<Notifier>, std::string> spawn_display_notifier(Callback on_change) = 0;
  // The backend of the keep-awake hold a session takes.
  virtual std::unique_ptr<traits::KeepAwakeBackend> keep_awake() = 0;
  // Whether the console session is locked; nothing when it cannot be read.
  virtual std::optional<bool> screen_locked() = 0;
  virtual permissions::PermissionState permissions() = 0;
  virtual std::unique_ptr<traits::WakeReaders> wake_readers() = 0;
  // What Wake-on-LAN packets for another machine are broadcast with.
  virtual std::unique_ptr<traits::WolSender> wol_sender() = 0;
  virtual std::unique_ptr<traits::HostFacts> host_facts() = 0;
  // Declares local user activity, which lights the console's display.
  virtual std::expected<void, std::string> declare_user_activity() = 0;

  // ---- discovery and reachability
  // The verifier backed by the local Tailscale daemon; null where there is
  // none.
  virtual std::shared_ptr<tailscale_whois::TailnetVerifier> tailnet_verifier() = 0;
  // The process's mDNS daemon the host advertises itself on, or why none
  // runs (asked again at every advertisement).
  virtual std::expected<std::shared_ptr<corvane_core::platform::mdns::MdnsDaemon>, std::string> mdns_daemon() = 0;
  // This machine's Tailscale IPv4 address (the smallest interface address
  // in 100.64.0.0/10), the one the tailnet discovery responder binds; none
  // without one.
  virtual std::optional<corvane_core::ip::Address> tailscale_ipv4() = 0;

  // ---- threads
  // Starts `body` on a thread called `name`, owned by the caller (the
  // system's refusal as text). Releasing the handle waits until the body has
  // returned: the owner ends what the body waits on first.
  virtual std::expected<std::unique_ptr<Thread>, std::string> spawn_thread(std::string name,
                                                                           std::function<void()> body) = 0;
};

}  // namespace corvane_host_core::host_platform
