/*
 * Puts the Linux backends behind the platform interface that the host runtime calls. Capture,
 * encoding, input, clipboard, files, displays and network interfaces come from the one factory_
 * member, while the other services are built straight from their own modules. Parts that need xcb
 * or PulseAudio are picked at compile time; without them the methods still exist and answer with
 * an error text, a reason or a null pointer. make_host_platform logs which backends were built in
 * and hands the object out as a shared pointer to the interface.
 */
#include "corvane_host_linux/host_platform.h"

#include <system_error>
#include <thread>
#include <utility>

#include "corvane_core/ip_address_asio.h"
#include "corvane_host_core/io/lan.h"
#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/io/spawned_thread.h"
#include "corvane_host_linux/host_facts.h"
#include "corvane_host_linux/wol_sender.h"
#include "corvane_host_linux/platform_factory.h"
#include "corvane_host_linux/session_state.h"
#include "corvane_host_linux/thread_qos.h"
#include "corvane_host_linux/wake_platform.h"
#include "corvane_platform_linux/mdns.h"
#if HAVE_XCB
#include "corvane_host_linux/display_notify.h"
#include "corvane_host_linux/display_wake.h"
#include "corvane_host_linux/keep_awake.h"
#include "corvane_host_linux/permissions.h"
#include "corvane_host_linux/power.h"
#endif

namespace corvane_host_linux {

namespace {

namespace hp = corvane_host_core::host_platform;
namespace traits = corvane_host_core::traits;

constexpr std::string_view kPlatformTarget = "corvane_host_linux::host_platform";

// A notifier object of this layer kept alive behind the runtime's interface.
template <class N>
class HeldNotifier final : public hp::Notifier {
 public:
  explicit HeldNotifier(N notifier) : notifier_(std::move(notifier)) {}

 private:
  // Nothing reads this member. It is held for its lifetime alone and is destroyed along with the
  // holder, which lets the caller own any N through hp::Notifier.
  N notifier_;
};

// Apart from factory_ the class has no state: the methods either forward to it, build a new object
// or ask a module directly. Failures are passed back to the caller as values, not logged here.
class LinuxHostPlatform final : public hp::HostPlatform {
 public:
  std::unique_ptr<traits::ScreenCapturer> screen_capturer() override { return factory_.screen_capturer(); }
  std::unique_ptr<traits::VideoEncoder> video_encoder(const hp::VideoEncoderSettings& s) override {
    // The three settings are passed by position, so their order has to match the factory's own
    // settings type.
    return factory_.video_encoder({s.bit_rate, s.frame_rate, s.keyframe_interval});
  }
  std::unique_ptr<traits::AudioCapturer> audio_capturer() override { return factory_.audio_capturer(); }
  std::unique_ptr<corvane_host_core::audio::AudioEncoder> audio_encoder() override {
    return factory_.audio_encoder();
  }
  // An empty optional means that audio capture is built in; a string is the reason why it is not.
  // The answer depends on the build alone and does not tell whether a sound server is running.
  std::optional<std::string> audio_capture_unsupported() override {
#if HAVE_PULSE
    return std::nullopt;
#else
    return "system audio capture needs PulseAudio, which this build does not have — hosting video-only";
#endif
  }
  bool raise_current_thread_priority() override { return thread_qos::raise_current_thread_to_user_interactive(); }

  std::expected<std::unique_ptr<traits::InputInjector>, std::string> input_injector() override {
    auto injector = factory_.input_injector();
    // The factory signals failure with a null pointer. It is turned into an error here so that a
    // successful result never holds null.
    if (!injector) return std::unexpected(std::string("no input injector backend came up on this machine"));
    return injector;
  }
  std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard() override { return factory_.clipboard(); }
  std::unique_ptr<traits::FileProvider> file_provider() override { return factory_.file_provider(); }
  std::unique_ptr<traits::Displays> displays() override { return factory_.displays(); }
  std::unique_ptr<traits::NetworkInterfaces> network_interfaces() override { return factory_.network_interfaces(); }

  std::expected<std::unique_ptr<hp::Notifier>, std::string> spawn_power_notifier(Callback on_sleep,
                                                                                 Callback on_full_wake) override {
#if HAVE_XCB
    auto notifier = power::PowerNotifier::spawn(std::move(on_sleep), std::move(on_full_wake));
    // The backend's own error text is passed on unchanged, so the caller sees why the notices
    // could not start.
    if (!notifier) return std::unexpected(std::move(notifier.error()));
    return std::make_unique<HeldNotifier<power::PowerNotifier>>(std::move(*notifier));
#else
    (void)on_sleep;
    (void)on_full_wake;
    // A build without xcb has no power notifier at all, so this is a plain error that the caller
    // must expect on such builds.
    return std::unexpected(std::string("logind sleep notices not built (xcb not found at build time)"));
#endif
  }

  // Tries two sources in order. An empty optional from wayland_display_notices leads on to RandR.
  // A filled one settles the matter, even when it holds an error: RandR is then not tried. The
  // callback is passed to the first source without std::move because the second may still need it.
  std::expected<std::unique_ptr<hp::Notifier>, std::string> spawn_display_notifier(Callback on_change) override {
    // A Wayland compositor's own notices first: RandR sees only XWayland.
    if (auto wayland = platform_factory::wayland_display_notices(on_change)) {
      if (!*wayland) return std::unexpected(std::move(wayland->error()));
      // The two outer stars unwrap the optional and then the expected. What is left is a
      // unique_ptr, so the holder here owns a pointer and not the notices object itself.
      return std::make_unique<HeldNotifier<std::unique_ptr<platform_factory::WaylandNotices>>>(std::move(**wayland));
    }
#if HAVE_XCB
    // This is the last use of on_change, so it can be moved.
    auto notifier = display_notify::DisplayNotifier::spawn(std::move(on_change));
    if (!notifier) return std::unexpected(std::move(notifier.error()));
    return std::make_unique<HeldNotifier<display_notify::DisplayNotifier>>(std::move(*notifier));
#else
    (void)on_change;
    return std::unexpected(std::string("RandR display notices not built (xcb not found at build time)"));
#endif
  }

  std::unique_ptr<traits::KeepAwakeBackend> keep_awake() override {
#if HAVE_XCB
    return std::make_unique<keep_awake::LogindKeepAwake>();
#else
    // Null stands for "no keep-awake backend in this build"; the return type has no room for a
    // reason, so callers have to check the pointer.
    return nullptr;
#endif
  }

  std::optional<bool> screen_locked() override { return session_state::screen_locked(); }

  corvane_host_core::permissions::PermissionState permissions() override {
    return platform_factory::session_permissions();
  }

  std::unique_ptr<traits::WakeReaders> wake_readers() override {
    return std::make_unique<wake::platform::SystemWakeReaders>();
  }
  std::unique_ptr<traits::WolSender> wol_sender() override { return std::make_unique<wol::UdpWolSender>(); }
  std::unique_ptr<traits::HostFacts> host_facts() override { return std::make_unique<host_facts::SystemHostFacts>(); }

  std::expected<void, std::string> declare_user_activity() override {
#if HAVE_XCB
    // Here too the xcb build can fail at run time, and the result is passed through as it is.
    return display_wake::declare_user_activity();
#else
    return std::unexpected(std::string("X11 user activity not built (xcb not found at build time)"));
#endif
  }

  std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> tailnet_verifier() override {
    return std::make_shared<corvane_host_core::tailscale_whois::LiveTailnet>();
  }

  std::optional<corvane_core::ip::Address> tailscale_ipv4() override {
    auto net = network_interfaces();
    // Two different lacks give the same empty answer: no way to list the interfaces, and no
    // Tailscale address found on them.
    if (!net) return std::nullopt;
    auto address = corvane_host_core::transport::lan::tailscale_ipv4(*net);
    if (!address) return std::nullopt;
    // The lookup yields an Asio IPv4 address. It is first widened to Asio's general address type,
    // which from_asio then converts to the core library's own type.
    return corvane_core::ip::from_asio(boost::asio::ip::address(*address));
  }

  std::expected<std::shared_ptr<corvane_core::platform::mdns::MdnsDaemon>, std::string> mdns_daemon() override {
    return corvane_platform_linux::mdns::shared_daemon();
  }

  std::expected<std::unique_ptr<hp::Thread>, std::string> spawn_thread(std::string name,
                                                                       std::function<void()> body) override {
    // Passes the same target string that the log line in make_host_platform uses.
    return corvane_host_core::spawned_thread::spawn(std::move(name), std::move(body), {kPlatformTarget});
  }

 private:
  // The single factory behind all the forwarding methods; it lives as long as the platform object.
  platform_factory::HostPlatform factory_;
};

}  // namespace

// The backend names in the log line are fixed when the program is built. They say what was
// compiled in, not what works: with xcb the line shows "logind" for power notices even if
// spawn_power_notifier later fails. The session field is the exception, since
// session_description() is called at run time.
std::shared_ptr<hp::HostPlatform> make_host_platform() {
#if HAVE_XCB
  constexpr std::string_view power = "logind", displays = "randr", keep = "logind+x11-screensaver",
                             activity = "x11";
#else
  // Must declare the same four names as the xcb branch, because the log call below uses them in
  // both builds.
  constexpr std::string_view power = "none", displays = "none", keep = "none", activity = "none";
#endif
  corvane_core::logging::info(kPlatformTarget, "host platform assembled",
                              {{"session", platform_factory::session_description()},
                               {"power_notices", power},
                               {"display_notices", displays},
                               {"keep_awake", keep},
                               {"user_activity", activity},
                               {"lock_state", "logind"},
                               {"wake_facts", "getifaddrs+sysfs+tools"},
                               {"tailnet_verifier", "tailscale-localapi"}});
  return std::make_shared<LinuxHostPlatform>();
}

}  // namespace corvane_host_linux
