// GNOME's own remote-desktop interfaces on the session bus, as Mutter
// serves them: the monitors (org.gnome.Mutter.DisplayConfig), and one
// remote-desktop session (org.gnome.Mutter.RemoteDesktop) with its paired
// screencast session (org.gnome.Mutter.ScreenCast) recording every monitor,
// each monitor a PipeWire stream with the cursor as metadata.
//
// Screen capture, input injection and the clipboard share one such session
// per process (shared_session): the capturer reads the PipeWire stream of the monitor
// it shows, the injector sends keys and buttons on the session and moves
// the pointer on the stream of the monitor under it. A session is opened
// again when the compositor closed it or the monitors changed. No dialog
// asks the user: Mutter grants these interfaces to the session's own
// programs.
#pragma once

#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_host_linux/wayland/bus.h"
#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::wayland::mutter {

inline constexpr std::string_view SCREEN_CAST_NAME = "org.gnome.Mutter.ScreenCast";
inline constexpr std::string_view REMOTE_DESKTOP_NAME = "org.gnome.Mutter.RemoteDesktop";
inline constexpr std::string_view DISPLAY_CONFIG_NAME = "org.gnome.Mutter.DisplayConfig";
inline constexpr std::string_view REMOTE_DESKTOP_SESSION_IFACE = "org.gnome.Mutter.RemoteDesktop.Session";

// ScreenCast cursor modes.
inline constexpr std::uint32_t CURSOR_HIDDEN = 0;
inline constexpr std::uint32_t CURSOR_EMBEDDED = 1;
inline constexpr std::uint32_t CURSOR_METADATA = 2;

// A display id that stays with a connector name across sessions and
// restarts (FNV-1a, never 0).
std::uint32_t monitor_id(std::string_view connector) noexcept;

// The active monitors from DisplayConfig.GetCurrentState, in its order:
// each logical monitor's first monitor (its connector as the name, the
// logical rectangle in the global desktop space, the primary flag).
std::expected<std::vector<x11::Monitor>, std::string> monitors(Bus& bus);

// One recorded monitor.
struct Stream {
  std::string path;  // the ScreenCast stream object
  x11::Monitor monitor;
  std::uint32_t node_id = 0;  // its PipeWire node
};

class RemoteSession {
 public:
  // Opens a remote-desktop session, its paired screencast session with one
  // stream per monitor, starts it and waits (10 s) for every stream's
  // PipeWire node. The error says which step failed.
  static std::expected<std::shared_ptr<RemoteSession>, std::string> open(std::shared_ptr<Bus> bus,
                                                                         const std::vector<x11::Monitor>& monitors);
  // Stops the session (the compositor releases what it still holds).
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  const std::vector<Stream>& streams() const noexcept { return streams_; }
  const Stream* stream_for(std::uint32_t monitor_id) const noexcept;
  // The stream whose monitor holds the global point (edges included), else
  // the one nearest to it.
  const Stream* stream_at(double x, double y) const noexcept;
  // Whether the compositor closed the session, or a call on it failed.
  bool closed() const noexcept { return state_->closed(); }
  std::optional<std::string> fault() const;
  Bus& bus() const noexcept { return *bus_; }
  const std::shared_ptr<Bus>& shared_bus() const noexcept { return bus_; }
  // The remote-desktop session's object path.
  const std::string& path() const noexcept { return rd_path_; }

  // Input, sent without waiting in the order given: an evdev key code, an
  // evdev button code, a discrete scroll (axis 0 vertical, 1 horizontal;
  // positive steps down or right), an absolute position on a stream in its
  // own pixels.
  void key(std::uint32_t evdev_code, bool pressed);
  void button(std::int32_t evdev_button, bool pressed);
  void scroll(std::uint32_t axis, std::int32_t steps);
  void motion(const Stream& stream, double x, double y);

 private:
  RemoteSession() = default;
  std::function<void(const std::string&)> on_error() const;

  std::shared_ptr<Bus> bus_;
  std::string rd_path_;
  std::string sc_path_;
  std::vector<Stream> streams_;
  std::shared_ptr<SessionEnd> state_ = std::make_shared<SessionEnd>("GNOME remote-desktop session");
  Bus::Subscription closed_signal_;
};

// The process's shared session on the session bus: the live one when its
// monitors are still the compositor's, else a new one.
std::expected<std::shared_ptr<RemoteSession>, std::string> shared_session();

}  // namespace corvane_host_linux::wayland::mutter
