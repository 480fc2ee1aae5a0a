/*
 * Collects the Linux backends for each host capability as lists of candidates, and makes a working
 * object from a list on request. linux_backends fills the lists from empty_backends with lambdas
 * that, when called, probe the session or library and return an object or a Refusal. HostPlatform
 * keeps the lists with an environment and passes the one asked for to backend::make. The HAVE_*
 * switches settle at compile time which entries can work and which are not_built. The session
 * functions describe the session and handle its permissions, and they too put GNOME ahead of the
 * portal.
 */
#include "corvane_host_linux/platform_factory.h"

#include <utility>

#include "corvane_host_linux/system_network_interfaces.h"
#include "corvane_platform_linux/shared_backends.h"
#if HAVE_XCB
#include "corvane_host_linux/capture.h"
#include "corvane_host_linux/display.h"
#include "corvane_host_linux/display_wake.h"
#include "corvane_platform_linux/files.h"
#include "corvane_host_linux/x11.h"
#include "corvane_host_linux/xtest.h"
#endif
#if HAVE_FFMPEG
#include "corvane_host_linux/audio_encoder.h"
#include "corvane_host_linux/encoder.h"
#endif
#if HAVE_PULSE
#include "corvane_host_linux/audio.h"
#endif
#if HAVE_PIPEWIRE
#include "corvane_host_linux/wayland/bus.h"
#include "corvane_host_linux/wayland/mutter_clipboard.h"
#include "corvane_host_linux/wayland/mutter_input.h"
#include "corvane_host_linux/wayland/mutter_screencast.h"
#include "corvane_host_linux/wayland/portal.h"
#include "corvane_host_linux/wayland/portal_input.h"
#include "corvane_host_linux/wayland/session.h"
#endif
#if HAVE_XCB
#include "corvane_host_linux/permissions.h"
#endif

namespace corvane_host_linux::platform_factory {

using backend::make;
using backend::Refusal;
using backend::RefusalKind;

namespace {

#if HAVE_XCB
// An X connection for an X11 backend, or why there is none: a Wayland
// session or no display (unavailable), or a server that refused (failed).
std::expected<std::unique_ptr<x11::Connection>, Refusal> x11_connection() {
  // The candidate lambdas are given no environment, so these come from the process itself, even
  // when HostPlatform holds a different one.
  const auto session = backend::process_environment("XDG_SESSION_TYPE");
  const auto display = backend::process_environment("DISPLAY");
  // Checked before any connection is tried, so an unusable session is reported as Unavailable and
  // not as a failed connect.
  if (auto why = x11::unusable_session(session, display)) return std::unexpected(Refusal{RefusalKind::Unavailable, *why});
  auto c = x11::Connection::open(std::nullopt);
  if (!c) return std::unexpected(Refusal{RefusalKind::Failed, c.error()});
  // Moved out of the local expected, since a unique_ptr cannot be copied. The backend that asked
  // becomes the sole owner of this connection.
  return std::move(*c);
}
#endif

#if HAVE_PIPEWIRE
// A Wayland backend's probe: the session's facts, or why it cannot serve.
std::expected<wayland::SessionFacts, Refusal> wayland_facts(std::optional<std::string> (*refusal)(const wayland::SessionFacts&)) {
  // The caller passes the rule for its capability: a function that returns text when these facts
  // rule the session out, and nullopt when they do not. A refusal from here is therefore
  // Unavailable, never Failed.
  auto facts = wayland::probe_session();
  if (auto why = refusal(facts)) return std::unexpected(Refusal{RefusalKind::Unavailable, *why});
  return facts;
}

// Version 2 is the lowest that counts as keeping a grant: a remote desktop at version 1 gives
// {true, false}, at version 2 {true, true}. The permission functions below treat the first case as
// having nothing to ask for ahead of time.
wayland::portal::Offer portal_offer(const wayland::SessionFacts& facts) {
  return {facts.portal_remote_desktop, facts.portal_remote_desktop_version >= 2};
}

// Which way hosting reaches the screen in a Wayland session, for the
// readiness checks: the capture override's way when it names one that can
// serve, else GNOME's interfaces before the desktop portal, as the factory
// probes them.
enum class WaylandPath : std::uint8_t { Gnome, Portal, None };
WaylandPath wayland_path(const wayland::SessionFacts& facts) {
  // The refusal functions return a reason or nullopt, so the negation reads as "can serve".
  const bool gnome = !wayland::mutter_capture_refusal(facts);
  const bool portal = !wayland::portal_capture_refusal(facts);
  // The override counts only if the portal can serve. With it set to "portal" and both ways open
  // the answer is Portal; with no usable portal the next test can still answer Gnome.
  if (portal && backend::process_environment(SCREEN_CAPTURE_BACKEND_ENV) == "portal") return WaylandPath::Portal;
  if (gnome) return WaylandPath::Gnome;
  return portal ? WaylandPath::Portal : WaylandPath::None;
}
#endif

#if HAVE_FFMPEG
// Zero in the settings means "not set" and leaves the encoder's default alone. For example,
// bit_rate 0 with frame_rate 30 gives the default bit rate and expected_fps 30.
encoder::EncoderConfig encoder_config(const VideoEncoderSettings& s) {
  encoder::EncoderConfig c;
  if (s.bit_rate != 0) c.bit_rate = s.bit_rate;
  if (s.frame_rate != 0) c.expected_fps = s.frame_rate;
  if (s.keyframe_interval != 0) c.gop_frames = s.keyframe_interval;
  return c;
}
#endif

}  // namespace

// The rows are matched to the fields of HostBackends by position, so their order must follow the
// struct. The clipboard row comes whole from the shared Linux code and may already hold
// candidates, which is why linux_backends inserts at its front where other lists are appended to.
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
// #else branch.
HostBackends linux_backends() {
  // Filling the lists runs none of the lambdas below: probing, connecting and refusing wait until
  // a candidate is called.
  HostBackends b = empty_backends();
#if HAVE_XCB
  // Ownership is nested: the capturer takes the grab source, which takes the connection.
  b.screen_capture.candidates.push_back(
      {"x11", []() -> std::expected<std::unique_ptr<traits::ScreenCapturer>, Refusal> {
         auto c = x11_connection();
         // The refusal is passed on unchanged, but has to be wrapped again because this expected
         // holds a different value type.
         if (!c) return std::unexpected(c.error());
         return std::make_unique<capture::X11ScreenCapturer>(std::make_unique<capture::X11GrabSource>(std::move(*c)));
       }});
  // Opens a connection of its own instead of borrowing the capturer's, so neither object depends
  // on the other's lifetime.
  b.displays.candidates.push_back({"x11-randr", []() -> std::expected<std::unique_ptr<traits::Displays>, Refusal> {
                                     auto c = x11_connection();
                                     if (!c) return std::unexpected(c.error());
                                     return std::make_unique<display::X11Displays>(std::move(*c));
                                   }});
  b.input_injector.candidates.push_back(
      {"xtest", []() -> std::expected<std::unique_ptr<traits::InputInjector>, Refusal> {
         auto c = x11_connection();
         if (!c) return std::unexpected(c.error());
         // The poster has to exist before the extension can be asked about, as the question goes
         // through it. On a refusal it is dropped here together with the connection it took.
         auto poster = std::make_unique<input::XTestPoster>(std::move(*c));
         // Without the extension nothing could ever be typed or clicked:
         // hosting must not start as if it could.
         if (!poster->xtest_present()) {
           return std::unexpected(Refusal{RefusalKind::Unavailable, "the X server offers no XTEST extension"});
         }
         // The lambda captures nothing, so the injector can keep it as long as it likes. It hands
         // back whatever declare_user_activity returns.
         return std::make_unique<input::XTestInjector>(std::move(poster),
                                                       [] { return display_wake::declare_user_activity(); });
       }});
#else
  // Same names as in the branch above, so a build without xcb still lists these candidates, each
  // with the library it lacks.
  b.screen_capture.candidates.push_back(backend::not_built<traits::ScreenCapturer>("x11", "xcb"));
  b.displays.candidates.push_back(backend::not_built<traits::Displays>("x11-randr", "xcb"));
  b.input_injector.candidates.push_back(backend::not_built<traits::InputInjector>("xtest", "xcb"));
#endif
  // Wayland: GNOME's own interfaces first (no dialog), then the desktop
  // portal of other compositors.
#if HAVE_PIPEWIRE
  b.screen_capture.candidates.push_back(
      {"gnome-screencast", []() -> std::expected<std::unique_ptr<traits::ScreenCapturer>, Refusal> {
         // Only the refusal is of interest here; the facts go away with the if statement.
         if (auto f = wayland_facts(wayland::mutter_capture_refusal); !f) return std::unexpected(f.error());
         return wayland::mutter::make_capturer();
       }});
  b.displays.candidates.push_back(
      {"gnome-displayconfig", []() -> std::expected<std::unique_ptr<traits::Displays>, Refusal> {
         // Judged by the capture rule, as there is no separate one for displays: this candidate
         // passes its probe under the same facts as gnome-screencast.
         if (auto f = wayland_facts(wayland::mutter_capture_refusal); !f) return std::unexpected(f.error());
         auto bus = wayland::session_bus();
         // The probe has already accepted the session, so a bus that cannot be had at this point
         // counts as Failed rather than Unavailable.
         if (!bus) return std::unexpected(Refusal{RefusalKind::Failed, bus.error()});
         return std::make_unique<wayland::mutter::MutterDisplays>(*bus);
       }});
  b.input_injector.candidates.push_back(
      {"gnome-remote-desktop", []() -> std::expected<std::unique_ptr<traits::InputInjector>, Refusal> {
         // Input has its own rule, apart from the one for capture. The clipboard candidate below
         // uses it too, because both need the remote-desktop session.
         if (auto f = wayland_facts(wayland::mutter_input_refusal); !f) return std::unexpected(f.error());
         return wayland::mutter::make_injector();
       }});
  // The clipboard on GNOME's Wayland rides the same remote-desktop session
  // as the input, ahead of GTK's, which a compositor serves only to a
  // focused window.
  b.clipboard.candidates.insert(
      b.clipboard.candidates.begin(),
      {"gnome-remote-desktop", []() -> std::expected<std::unique_ptr<corvane_core::platform::ClipboardProvider>, Refusal> {
         // Kept in a variable, unlike in the other candidates, because the facts are read again
         // after the refusal check.
         auto f = wayland_facts(wayland::mutter_input_refusal);
         if (!f) return std::unexpected(f.error());
         // This candidate stands first in its list, so it must step aside outside Wayland and
         // leave the clipboard to those behind it.
         if (!f->wayland) return std::unexpected(Refusal{RefusalKind::Unavailable, "not a Wayland session"});
         // The clipboard needs input to run on the same session. An override of
         // "portal-remote-desktop" is refused with that name in the text, while an unset or empty
         // variable, or "gnome-remote-desktop" itself, passes.
         if (const auto input = backend::process_environment(INPUT_INJECTOR_BACKEND_ENV);
             input && !input->empty() && *input != "gnome-remote-desktop") {
           return std::unexpected(Refusal{RefusalKind::Unavailable, "input goes through " + *input +
                                                                        ", not GNOME's remote-desktop session"});
         }
         auto made = wayland::mutter::make_clipboard();
         // The error from make_clipboard is plain text, so it is given its kind here; the session
         // checks have passed, which makes it Failed.
         if (!made) return std::unexpected(Refusal{RefusalKind::Failed, made.error()});
         return std::move(*made);
       }});
  b.screen_capture.candidates.push_back(
      {"portal", []() -> std::expected<std::unique_ptr<traits::ScreenCapturer>, Refusal> {
         if (auto f = wayland_facts(wayland::portal_capture_refusal); !f) return std::unexpected(f.error());
         return wayland::portal::make_capturer();
       }});
  // Uses the capture rule as well, so the portal's displays are offered under the same facts as
  // its capturer.
  b.displays.candidates.push_back({"portal", []() -> std::expected<std::unique_ptr<traits::Displays>, Refusal> {
                                     if (auto f = wayland_facts(wayland::portal_capture_refusal); !f) {
                                       return std::unexpected(f.error());
                                     }
                                     // Needs no bus or session argument, so once the probe has
                                     // passed this candidate has no further way to refuse.
                                     return std::make_unique<wayland::portal::PortalDisplays>();
                                   }});
  // Input through the portal's RemoteDesktop, on the session the capture
  // started; where the portal has none (xdg-desktop-portal-wlr) hosting is
  // view-only, and the refusal says so.
  b.input_injector.candidates.push_back(
      {"portal-remote-desktop", []() -> std::expected<std::unique_ptr<traits::InputInjector>, Refusal> {
         // Has its own rule because a portal can offer screen capture without remote desktop;
         // capture is then accepted while input is refused.
         if (auto f = wayland_facts(wayland::portal_input_refusal); !f) return std::unexpected(f.error());
         return wayland::portal::make_injector();
       }});
#else
  // None of the entries in this branch can produce a backend, so their order among themselves
  // chooses nothing.
  b.screen_capture.candidates.push_back(backend::not_built<traits::ScreenCapturer>("gnome-screencast", "libpipewire"));
  b.screen_capture.candidates.push_back(backend::not_built<traits::ScreenCapturer>("portal", "libpipewire"));
  b.displays.candidates.push_back(backend::not_built<traits::Displays>("portal", "libpipewire"));
  b.input_injector.candidates.push_back(backend::not_built<traits::InputInjector>("portal-remote-desktop", "libpipewire"));
  b.displays.candidates.push_back(backend::not_built<traits::Displays>("gnome-displayconfig", "libpipewire"));
  b.input_injector.candidates.push_back(backend::not_built<traits::InputInjector>("gnome-remote-desktop", "libpipewire"));
  // Goes to the front here too, so the clipboard candidates stand in the same order whether or not
  // PipeWire is built in.
  b.clipboard.candidates.insert(b.clipboard.candidates.begin(),
                                backend::not_built<corvane_core::platform::ClipboardProvider>("gnome-remote-desktop",
                                                                                               "libpipewire"));
#endif
#if HAVE_FFMPEG
  // Video encoder candidates take the caller's settings as an argument, passed along by
  // HostPlatform::video_encoder through make. The reference is not const, but both candidates only
  // read it.
  b.video_encoder.candidates.push_back(
      {"vaapi", [](VideoEncoderSettings& s) -> std::expected<std::unique_ptr<traits::VideoEncoder>, Refusal> {
         auto device = encoder::open_vaapi_device();
         if (!device) {
           // Having no device is an ordinary state of a machine and counts as Unavailable; a
           // device that is there but does not open counts as Failed.
           return std::unexpected(
               Refusal{device.error().no_device ? RefusalKind::Unavailable : RefusalKind::Failed, device.error().detail});
         }
         // A device can open and still refuse every frame (no encode entry
         // point for these codecs, a broken driver): only one that encodes
         // is taken, so the software backend comes next otherwise.
         auto vaapi = std::make_unique<encoder::FfmpegVideoEncoder>(encoder::Backend::Vaapi, encoder_config(s),
                                                                    std::move(*device));
         if (auto probed = vaapi->probe(); !probed) {
           // The probe's error finishes the sentence begun here, so its text has to read on after
           // "but". Returning drops the encoder along with the device it took over.
           return std::unexpected(Refusal{RefusalKind::Failed, "the VAAPI device opened but " + probed.error()});
         }
         return vaapi;
       }});
  b.video_encoder.candidates.push_back(
      {"software", [](VideoEncoderSettings& s) -> std::expected<std::unique_ptr<traits::VideoEncoder>, Refusal> {
         // libx264 is an optional part of FFmpeg, so a build that links libavcodec may still lack
         // it. No probe is run as for VAAPI: the encoder's presence is the whole test.
         if (!encoder::software_encoder_available()) {
           return std::unexpected(Refusal{RefusalKind::Unavailable, "this FFmpeg has no libx264 encoder"});
         }
         return std::make_unique<encoder::FfmpegVideoEncoder>(encoder::Backend::Software, encoder_config(s));
       }});
  b.audio_encoder.candidates.push_back(
      {"ffmpeg-aac", []() -> std::expected<std::unique_ptr<corvane_host_core::audio::AudioEncoder>, Refusal> {
         // FFmpeg can be built with single encoders left out, so AAC has to be looked for even
         // though the library is there.
         if (!audio_encoder::aac_encoder_available()) {
           return std::unexpected(Refusal{RefusalKind::Unavailable, "this FFmpeg has no aac encoder"});
         }
         return std::make_unique<audio_encoder::AacEncoder>();
       }});
#else
  // The second type argument gives the entry the settings parameter that candidates of this list
  // are called with.
  b.video_encoder.candidates.push_back(backend::not_built<traits::VideoEncoder, VideoEncoderSettings>("vaapi", "libavcodec"));
  b.video_encoder.candidates.push_back(
      backend::not_built<traits::VideoEncoder, VideoEncoderSettings>("software", "libavcodec"));
  b.audio_encoder.candidates.push_back(
      backend::not_built<corvane_host_core::audio::AudioEncoder>("ffmpeg-aac", "libavcodec"));
#endif
  // The server is reached at start, which reports a missing one: probing
  // builds the capturer only.
#if HAVE_PULSE
  b.audio_capture.candidates.push_back(
      {"pulseaudio", []() -> std::expected<std::unique_ptr<traits::AudioCapturer>, Refusal> {
         // Has no way to refuse, so a candidate meant to be preferred has to be added before it.
         return std::make_unique<audio::PulseAudioCapturer>();
       }});
#else
  b.audio_capture.candidates.push_back(backend::not_built<traits::AudioCapturer>("pulseaudio", "libpulse"));
#endif
  // The shared folders of this account (home, Downloads, ...), as the file
  // service browses and writes them.
  b.files.candidates.push_back({"posix", []() -> std::expected<std::unique_ptr<traits::FileProvider>, Refusal> {
                                  return std::make_unique<corvane_platform_linux::files::LinuxFiles>();
                                }});
  // Stands outside the HAVE_* switches because getifaddrs comes with the C library.
  b.network_interfaces.candidates.push_back(
      {"getifaddrs", []() -> std::expected<std::unique_ptr<traits::NetworkInterfaces>, backend::Refusal> {
         return std::make_unique<SystemNetworkInterfaces>();
       }});
  return b;
}

std::string session_description() {
#if HAVE_PIPEWIRE
  // The probe is asked before the environment variable, so a session it recognises as Wayland gets
  // the fuller description.
  const auto facts = wayland::probe_session();
  if (facts.wayland) return wayland::describe(facts);
#endif
  const auto type = backend::process_environment("XDG_SESSION_TYPE");
  if (type && *type == "wayland") return "Wayland session: this build has no Wayland backends (libpipewire not found)";
  // Also the answer when XDG_SESSION_TYPE is unset or holds any word other than "wayland".
  return "X11 session";
}

// Returns the screen's status first and the one for keyboard and pointer second. It has to agree
// with request_session_permission, which works from the same path and offer: where a Wayland
// session gets NotRequired here, a request there succeeds at once without asking the user.
corvane_host_core::permissions::PermissionState session_permissions() {
  namespace hp = corvane_host_core::permissions;
#if HAVE_PIPEWIRE
  const auto facts = wayland::probe_session();
  if (facts.wayland) {
    const auto path = wayland_path(facts);
    if (path == WaylandPath::Gnome) return {hp::PermissionStatus::NotRequired, hp::PermissionStatus::NotRequired};
    if (path == WaylandPath::Portal) {
      const auto offer = portal_offer(facts);
      // A portal that keeps no remote-desktop grant asks each time a
      // session starts: there is nothing to grant ahead.
      if (offer.remote_desktop && !offer.remote_desktop_persists) {
        return {hp::PermissionStatus::NotRequired, hp::PermissionStatus::NotRequired};
      }
      const auto screen = wayland::portal::granted(offer) ? hp::PermissionStatus::Granted : hp::PermissionStatus::Denied;
      // One grant covers screen and input, so the second status copies the first. With remote
      // desktop a grant gives Granted twice; without it, the same grant gives Granted and Denied.
      return {screen, offer.remote_desktop ? screen : hp::PermissionStatus::Denied};
    }
    // Returning here keeps a Wayland session away from the X11 check below, which would answer for
    // a way of hosting that is not used in it.
    return {hp::PermissionStatus::Denied, hp::PermissionStatus::Denied};
  }
#endif
#if HAVE_XCB
  return permissions::check_permissions();
#else
  // With no X11 support there is nothing to check, so the state keeps its default values.
  return {};
#endif
}

// Success means either that the permission is there or that nothing needs granting beforehand. The
// kind "accessibility" stands for keyboard and pointer; any other value is handled as a request
// for the screen.
std::expected<void, std::string> request_session_permission(std::string_view kind) {
#if HAVE_PIPEWIRE
  const auto facts = wayland::probe_session();
  if (facts.wayland) {
    const auto path = wayland_path(facts);
    if (path == WaylandPath::Gnome) return {};
    if (path == WaylandPath::None) {
      return std::unexpected(std::string("This Wayland desktop offers no screen sharing to other programs (no GNOME "
                                         "remote desktop and no desktop portal screencast)"));
    }
    const auto offer = portal_offer(facts);
    // Has to come before the early successes below: on a view-only portal with a kept screen
    // grant, a request for input would otherwise be reported as granted.
    if (kind == "accessibility" && !offer.remote_desktop) return std::unexpected(std::string(wayland::VIEW_ONLY_TEXT));
    // A grant that is not kept would be asked for again when hosting starts, so no dialog is
    // opened for it now.
    if (offer.remote_desktop && !offer.remote_desktop_persists) return {};
    // A grant kept from before spares the user a second dialog.
    if (wayland::portal::granted(offer)) return {};
    // The portal asks the user which screen to share (and, with a remote
    // desktop, for the keyboard and pointer); the grant is kept.
    auto session = wayland::portal::shared_session();
    // Only the outcome counts here; the caller wants the grant, not the session.
    if (!session) return std::unexpected(session.error());
    return {};
  }
#endif
#if HAVE_XCB
  // With PipeWire built in, this is reached only outside Wayland, as each path above returns.
  const bool granted = kind == "accessibility" ? permissions::request_accessibility()
                                               : permissions::request_screen_recording();
  if (granted) return {};
#endif
  // Without xcb there is nobody to ask outside Wayland, so this is then the answer for any kind.
  return std::unexpected(std::string("not granted"));
}

#if HAVE_PIPEWIRE
namespace {
// Owns the notifier behind the plain WaylandNotices type, so callers can hold it without knowing
// the Mutter class.
struct MutterNotices final : WaylandNotices {
  std::unique_ptr<wayland::mutter::MonitorsChangedNotifier> notifier;
};
}  // namespace
#endif

// There are three outcomes: nullopt when this source of notices does not apply to the session, an
// error when it applies but could not start, and otherwise a handle that owns the running
// notifier.
std::optional<std::expected<std::unique_ptr<WaylandNotices>, std::string>> wayland_display_notices(
    std::function<void()> on_change) {
#if HAVE_PIPEWIRE
  const auto facts = wayland::probe_session();
  if (!facts.wayland || !facts.mutter_display_config) return std::nullopt;
  auto notifier = wayland::mutter::MonitorsChangedNotifier::start(std::move(on_change));
  // The error goes into the inner expected and leaves the optional engaged, which is how a failed
  // start differs from nullopt.
  if (!notifier) return std::unexpected(notifier.error());
  auto held = std::make_unique<MutterNotices>();
  held->notifier = std::move(*notifier);
  // Converted to the base pointer by hand, because the result still has to be wrapped in both the
  // expected and the optional.
  return std::unique_ptr<WaylandNotices>(std::move(held));
#else
  (void)on_change;
  return std::nullopt;
#endif
}

// Both arguments are taken by value and kept, so a caller may supply other lists than
// linux_backends() and another environment than the process's.
HostPlatform::HostPlatform(HostBackends backends, backend::Environment env)
    : backends_(std::move(backends)), env_(std::move(env)) {}

// Runs the selection anew on each call and keeps no object here; the caller owns the result. The
// other accessors work the same way on their own lists.
std::unique_ptr<traits::ScreenCapturer> HostPlatform::screen_capturer() {
  return make(backends_.screen_capture, env_);
}
std::unique_ptr<traits::VideoEncoder> HostPlatform::video_encoder(VideoEncoderSettings settings) {
  // Passed as an lvalue because the candidates take a non-const reference; a change made by one
  // stays in this call's copy.
  return make(backends_.video_encoder, env_, settings);
}
std::unique_ptr<traits::AudioCapturer> HostPlatform::audio_capturer() { return make(backends_.audio_capture, env_); }
std::unique_ptr<corvane_host_core::audio::AudioEncoder> HostPlatform::audio_encoder() {
  return make(backends_.audio_encoder, env_);
}
std::unique_ptr<traits::InputInjector> HostPlatform::input_injector() { return make(backends_.input_injector, env_); }
std::unique_ptr<corvane_core::platform::ClipboardProvider> HostPlatform::clipboard() { return make(backends_.clipboard, env_); }
std::unique_ptr<traits::FileProvider> HostPlatform::file_provider() { return make(backends_.files, env_); }
std::unique_ptr<traits::Displays> HostPlatform::displays() { return make(backends_.displays, env_); }
std::unique_ptr<traits::NetworkInterfaces> HostPlatform::network_interfaces() {
  return make(backends_.network_interfaces, env_);
}

}  // namespace corvane_host_linux::platform_factory
