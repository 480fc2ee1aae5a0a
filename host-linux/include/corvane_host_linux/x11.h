// What the X11 backends of the host share: a connection to the X server and
// the RandR monitors of its first screen. One connection per backend
// instance; xcb connections may be used from any thread. Closing one waits
// until the server has handled every request sent on it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace corvane_host_linux::x11 {

// Why an X11 backend cannot run here, or nothing: no display named or set,
// or a Wayland session (where X11 sees only X clients, never the screen).
// `session_type` is XDG_SESSION_TYPE, `display` the display name in use.
std::optional<std::string> unusable_session(std::optional<std::string_view> session_type,
                                            std::optional<std::string_view> display);

class Connection {
 public:
  // Connects to `display` (DISPLAY when absent); the xcb error as text.
  static std::expected<std::unique_ptr<Connection>, std::string> open(std::optional<std::string> display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const noexcept { return conn_; }
  std::uint32_t root() const noexcept { return root_; }
  std::uint8_t root_depth() const noexcept { return root_depth_; }
  std::uint32_t root_visual() const noexcept { return root_visual_; }
  // The xcb error code when the connection broke, else 0.
  int error() const noexcept;
  // The display asked for at open (absent: DISPLAY), to open it again.
  const std::optional<std::string>& display() const noexcept { return display_; }

 private:
  Connection() = default;
  std::optional<std::string> display_;
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint8_t root_depth_ = 0;
  std::uint32_t root_visual_ = 0;
};

// One active RandR monitor.
struct Monitor {
  std::uint32_t id = 0;  // the monitor's name atom
  std::string name;      // "DUMMY0", "eDP-1", "screen"...
  std::int32_t x = 0;    // position and size in root-window pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The active monitors in the server's order, or the reason they cannot be
// read (no RandR 1.5, a broken connection).
std::expected<std::vector<Monitor>, std::string> monitors(const Connection& c);

// Whether a monitor is the machine's own panel (eDP, LVDS or DSI output).
bool is_builtin(std::string_view monitor_name) noexcept;

}  // namespace corvane_host_linux::x11
