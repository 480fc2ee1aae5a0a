// The desktop portal's screencast (org.freedesktop.portal.ScreenCast through
// xdg-desktop-portal), for compositors other than GNOME: sway and other
// wlroots compositors through xdg-desktop-portal-wlr, KDE through its own.
//
// A capture start opens a portal session, selects one monitor with the
// cursor as metadata (embedded where the portal has no metadata mode) and
// asks for a persistent grant: the portal asks the user which monitor to
// share the first time, and hands back a restore token, which is kept in
// the state store ("screencast-restore-token") and offered on every later
// start, so that the user is asked once. The stream is read over the
// PipeWire remote the portal opens (pipewire_grab.h).
//
// Where the portal has no RemoteDesktop (xdg-desktop-portal-wlr), input
// cannot be injected: the factory refuses the input backend with
// session.h's VIEW_ONLY_TEXT, and the readiness checks say so.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_host_core/platform/displays.h"
#include "corvane_host_linux/display.h"
#include "corvane_host_core/platform/screen_capture.h"
#include "corvane_host_linux/wayland/bus.h"
#include "corvane_host_linux/wayland/pipewire_grab.h"

namespace corvane_host_linux::wayland::portal {

namespace traits = corvane_host_core::traits;

inline constexpr std::string_view RESTORE_TOKEN_KEY = "screencast-restore-token";
// How long the portal may take to answer a step, the user's choice included.
inline constexpr auto RESPONSE_TIMEOUT = std::chrono::seconds(120);

// One started portal screencast session.
class ScreenCastSession {
 public:
  // Creates, selects and starts a session on `bus`; the restore token, when
  // one is stored, is offered, and the new one stored. The error names the
  // step (and the user's refusal as such).
  static std::expected<std::unique_ptr<ScreenCastSession>, std::string> start(std::shared_ptr<Bus> bus);
  // Closes the session.
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  // The shared monitor: its position and size as the portal reports them.
  const x11::Monitor& monitor() const noexcept { return monitor_; }
  std::uint32_t node_id() const noexcept { return node_id_; }
  // A PipeWire remote for the session's streams (the caller owns the fd).
  std::expected<int, std::string> open_pipewire_remote();
  bool closed() const noexcept { return closed_->load(); }

 private:
  ScreenCastSession() = default;
  std::shared_ptr<Bus> bus_;
  std::string handle_;
  x11::Monitor monitor_;
  std::uint32_t node_id_ = 0;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  Bus::Subscription closed_signal_;
};

class PortalStreamProvider final : public StreamProvider {
 public:
  std::string_view label() const override { return "desktop portal"; }
  // Starts the portal session (the one monitor it shares).
  std::expected<std::vector<x11::Monitor>, std::string> monitors() override;
  std::expected<Opened, std::string> open(const x11::Monitor& monitor) override;
  void close() override;
  std::optional<std::string> fault() override;

 private:
  std::unique_ptr<ScreenCastSession> session_;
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

// Whether a restore token is kept (the user granted the screen once).
bool has_restore_token();

}  // namespace corvane_host_linux::wayland::portal
