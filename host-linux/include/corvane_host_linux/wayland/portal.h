// The desktop portal (xdg-desktop-portal on the session bus), for compositors
// other than GNOME: sway and other wlroots compositors through
// xdg-desktop-portal-wlr, KDE through its own.
//
// One portal session per process serves the screen and the input
// (shared_session): where the portal has a RemoteDesktop it is a remote
// desktop session (keyboard and pointer selected, one monitor selected on
// the same session through ScreenCast, started through RemoteDesktop), so
// the user is asked once for both; elsewhere a screencast session. It
// selects one monitor with the cursor as metadata (embedded where the
// portal has no metadata mode) and asks for a persistent grant where the
// portal keeps one (ScreenCast; RemoteDesktop from its version 2): the
// portal asks the user the first time and hands back a restore token, kept
// in the state store (RESTORE_TOKEN_KEY, REMOTE_DESKTOP_RESTORE_TOKEN_KEY)
// and offered on every later start, so that the user is asked once. A
// remote desktop of version 1 (Debian 12's xdg-desktop-portal 1.16) keeps
// no grant: the portal asks when a session starts, and the session lasts
// while the capture or the input injector holds it. The stream is read
// over the PipeWire remote the portal opens (pipewire_grab.h).
//
// Where the portal has no RemoteDesktop (xdg-desktop-portal-wlr), input
// cannot be injected: the factory refuses the input backend with
// session.h's VIEW_ONLY_TEXT, and the readiness checks say so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_host_core/platform/displays.h"
#include "corvane_host_core/platform/screen_capture.h"
#include "corvane_host_linux/display.h"
#include "corvane_host_linux/wayland/bus.h"
#include "corvane_host_linux/wayland/pipewire_grab.h"

namespace corvane_host_linux::wayland::portal {

namespace traits = corvane_host_core::traits;

inline constexpr std::string_view RESTORE_TOKEN_KEY = "screencast-restore-token";
inline constexpr std::string_view REMOTE_DESKTOP_RESTORE_TOKEN_KEY = "remote-desktop-restore-token";
// How long the portal may take to answer a step, the user's choice included.
inline constexpr auto RESPONSE_TIMEOUT = std::chrono::seconds(120);

// RemoteDesktop's device types.
inline constexpr std::uint32_t DEVICE_KEYBOARD = 1;
inline constexpr std::uint32_t DEVICE_POINTER = 2;

enum class Kind : std::uint8_t { ScreenCast, RemoteDesktop };

// What the portal serves: whether it has a RemoteDesktop, and whether that
// keeps a grant (its version 2).
struct Offer {
  bool remote_desktop = false;
  bool remote_desktop_persists = false;
};
Offer offer(Bus& bus);

// One started portal session.
class Session {
 public:
  // Creates, selects and starts a session of `kind` on `bus`; the kept
  // restore token, when there is one, is offered, and the new one kept. The
  // error names the step (and the user's refusal as such).
  static std::expected<std::shared_ptr<Session>, std::string> start(std::shared_ptr<Bus> bus, Kind kind);
  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Kind kind() const noexcept { return kind_; }
  // The shared monitor: its position and size as the portal reports them.
  const x11::Monitor& monitor() const noexcept { return monitor_; }
  std::uint32_t node_id() const noexcept { return node_id_; }
  // The devices the user granted (DEVICE_*; none for a screencast).
  std::uint32_t devices() const noexcept { return devices_; }
  // A PipeWire remote for the session's streams (the caller owns the fd).
  std::expected<int, std::string> open_pipewire_remote();
  // Whether the portal closed the session, or refused a call on it.
  bool closed() const noexcept { return state_->closed(); }
  std::optional<std::string> fault() const;

  // Input on a remote desktop session, sent without waiting in the order
  // given: an evdev key code, an evdev button code, discrete scroll steps
  // (axis 0 vertical, 1 horizontal), an absolute position on the stream in
  // its own pixels.
  void key(std::uint32_t evdev_code, bool pressed);
  void button(std::int32_t evdev_button, bool pressed);
  void scroll(std::uint32_t axis, std::int32_t steps);
  void motion(double x, double y);

 private:
  Session() = default;
  void notify(const char* method, GVariant* args);

  std::shared_ptr<Bus> bus_;
  Kind kind_ = Kind::ScreenCast;
  std::string handle_;
  x11::Monitor monitor_;
  std::uint32_t node_id_ = 0;
  std::uint32_t devices_ = 0;
  std::shared_ptr<SessionEnd> state_ = std::make_shared<SessionEnd>("desktop portal session");
  Bus::Subscription closed_signal_;
};

// The process's portal session: the live one, or a new one (a remote
// desktop where the portal has one), which may ask the user. Starts are
// one at a time.
std::expected<std::shared_ptr<Session>, std::string> shared_session();
// The live shared session, or null; never waits for a start.
std::shared_ptr<Session> live_session();

class PortalStreamProvider final : public StreamProvider {
 public:
  std::string_view label() const override { return "desktop portal"; }
  // The shared session (started when none runs): the one monitor it shares.
  std::expected<std::vector<x11::Monitor>, std::string> monitors() override;
  std::expected<Opened, std::string> open(const x11::Monitor& monitor) override;
  void close() override;
  std::optional<std::string> fault() override;

 private:
  std::shared_ptr<Session> session_;
};

std::unique_ptr<traits::ScreenCapturer> make_capturer();

// The displays as far as the portal shows them: the monitor the last portal
// session shared (nothing before one ran), and the cursor of the running
// stream.
class PortalDisplays final : public display::MonitorListDisplays {
 public:
  std::optional<std::pair<double, double>> cursor_position() override { return last_stream_cursor(); }

 private:
  std::vector<x11::Monitor> monitors() override;
};

// Whether a restore token of `kind`'s session is kept (the user granted it
// once).
bool has_restore_token(Kind kind = Kind::ScreenCast);
// Whether the user's grant holds now without asking again: a live shared
// session, or a kept restore token the portal takes back (a screencast's;
// a remote desktop's where the portal keeps grants).
bool granted(const Offer& offer);

}  // namespace corvane_host_linux::wayland::portal
