// A Wayland desktop of the test's own: a private session bus, a private
// XDG_RUNTIME_DIR, HOME and XDG folders, PipeWire with WirePlumber (and
// PipeWire's PulseAudio server when asked), and a headless compositor:
//
//   auto desktop = corvane_testkit::WaylandSession::start();            // mutter, 1280x720
//   auto sway = corvane_testkit::WaylandSession::start({.compositor = Compositor::Sway, .portal = true});
//   auto client = desktop->spawn({python, source_path("testkit/scripts/wayland_client.py")});
//   ChildOptions o; o.env = desktop->env();                             // for the code under test
//
// Mutter runs `--headless --virtual-monitor WxH --wayland --no-x11` and
// serves org.gnome.Mutter.ScreenCast, RemoteDesktop and DisplayConfig on the
// private bus; sway runs on wlroots' headless backend with the pixman
// renderer and one output HEADLESS-1 of the size asked for. With `portal`,
// xdg-desktop-portal runs with xdg-desktop-portal-wlr as its backend (sway
// only), whose output chooser needs no person (it takes HEADLESS-1), and the
// permission store beside them.
//
// PipeWire runs as PipeWireStack starts it (pipewire_stack.h), on this
// desktop's runtime folder and bus. The portals, which would enable user
// services if installed, are run from build/wayland, where scripts/setup
// unpacks them. Every program's output goes to a log file in dir() (logs()). start() returns once each server answers (its socket or
// its bus name); everything ends with the object, in reverse order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"

namespace corvane_testkit {

class PipeWireStack;

struct WaylandSessionOptions {
  enum class Compositor { Mutter, Sway };
  Compositor compositor = Compositor::Mutter;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  bool pulse = false;   // pipewire-pulse beside pipewire (PULSE_SERVER in env())
  bool portal = false;  // xdg-desktop-portal with the wlr backend (sway only)
};

class WaylandSession {
 public:
  using Compositor = WaylandSessionOptions::Compositor;

  // Why such a session cannot run on this machine (a program or the
  // unpacked packages missing), or nothing.
  static std::optional<std::string> missing(const WaylandSessionOptions& options = {});
  // Throws std::runtime_error with the failing program's log tail when a
  // server does not come up within 30 s.
  static std::unique_ptr<WaylandSession> start(const WaylandSessionOptions& options = {});
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // What a client of this desktop needs: XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland,
  // XDG_CURRENT_DESKTOP, HOME and the XDG folders, DISPLAY emptied,
  // GDK_BACKEND=wayland, PIPEWIRE_REMOTE, PULSE_SERVER with `pulse`.
  std::map<std::string, std::string> env() const;
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The output's connector name ("Meta-0", "HEADLESS-1").
  const std::string& output_name() const { return output_name_; }
  // Sets env() in this process (for the code under test, which reads the
  // process environment as a host does) until the guard goes, when every
  // variable gets its old value back.
  std::vector<std::unique_ptr<ScopedEnv>> enter() const;
  // Starts a client of this desktop beside the test (env() added to
  // options.env).
  std::unique_ptr<BackgroundChild> spawn(const std::vector<std::string>& argv, ChildOptions options = {}) const;
  // Runs one to its end the same way.
  ChildResult run(const std::vector<std::string>& argv, ChildOptions options = {}) const;
  // Waits until `name` is owned on the session bus; false at the time-out.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The last lines of each program's log, for a failure message.
  std::string logs() const;

 private:
  WaylandSession() = default;
  void launch(const std::string& name, const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& extra_env = {});
  void start_mutter(const WaylandSessionOptions& options);
  void start_sway(const WaylandSessionOptions& options);
  void start_portal();

  TempDir dir_;
  std::filesystem::path runtime_dir_;
  std::string bus_address_;
  std::string output_name_;
  std::string wayland_display_ = "wayland-0";
  std::string current_desktop_;
  std::unique_ptr<PipeWireStack> pipewire_;
  struct Program {
    std::string name;
    std::unique_ptr<BackgroundChild> child;
  };
  std::vector<Program> programs_;  // in start order; ended in reverse
};

// The Python client the Wayland tests draw and record with
// (testkit/scripts/wayland_client.py; its header lists its commands).
std::vector<std::string> wayland_client_argv();

}  // namespace corvane_testkit
