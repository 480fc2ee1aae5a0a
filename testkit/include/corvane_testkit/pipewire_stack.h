// PipeWire as Debian 12's desktop runs it, for the tests: the pipewire
// daemon, the WirePlumber session manager and, when asked, PipeWire's
// PulseAudio server (pipewire-pulse), all in folders of the test's own.
//
//   corvane_testkit::PipeWireStackOptions options;
//   options.pulse = true;                       // or, for a compositor beside it, its
//   auto pw = corvane_testkit::PipeWireStack::start(options);   // runtime_dir and bus_address
//   ChildOptions o; o.env = pw->env();          // XDG_RUNTIME_DIR, the bus, PULSE_SERVER
//
// Each program runs with its own configuration, written by the fixture into
// dir() (pipewire.conf: the package's modules without devices, portal or X11
// bell; pipewire-pulse.conf: the package's own; WirePlumber's: the package's
// with its ALSA, V4L2, libcamera and Bluetooth monitors off), its own HOME
// and XDG folders there, and the runtime folder (XDG_RUNTIME_DIR) given or
// made there. WirePlumber needs a session bus: the one given, else a private
// dbus-daemon of the stack's own.
//
// pipewire comes from pipewire-bin (installed: it enables nothing);
// wireplumber and pipewire-pulse are run from build/pipewire, where
// scripts/setup unpacks them, since installing them would enable their user
// services. start() returns once pipewire's socket is open, WirePlumber has
// made the "default" metadata and, with `pulse`, the PulseAudio socket
// answers. Every program's output goes to a log file in dir() (logs());
// everything ends with the object, in reverse order.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

class PrivateBus;

struct PipeWireStackOptions {
  bool pulse = false;                 // pipewire-pulse beside pipewire
  std::filesystem::path runtime_dir;  // XDG_RUNTIME_DIR; empty: a folder in dir()
  std::string bus_address;            // the session bus; empty: a private one
};

class PipeWireStack {
 public:
  // Why the stack (with PipeWire's PulseAudio server when `pulse`) cannot
  // run here: a program or the unpacked packages missing. Nothing when it
  // can.
  static std::optional<std::string> missing(bool pulse = false);
  // Throws std::runtime_error with the programs' log tails when a server
  // does not come up within 30 s.
  static std::unique_ptr<PipeWireStack> start(const PipeWireStackOptions& options = {});
  ~PipeWireStack();
  PipeWireStack(const PipeWireStack&) = delete;
  PipeWireStack& operator=(const PipeWireStack&) = delete;

  // What a client of the stack needs: XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, PIPEWIRE_REMOTE, and PULSE_SERVER with pulse.
  std::map<std::string, std::string> env() const;
  // "unix:<runtime dir>/pulse/native"; empty without pulse.
  std::string pulse_server() const;
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Runs a client program (an argument vector) with env() to its end.
  ChildResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The last lines of each program's log, for a failure message.
  std::string logs() const;
  // Ends the programs now (a server that goes away).
  void kill();

 private:
  PipeWireStack() = default;
  void launch(const std::string& name, const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& extra_env);
  std::map<std::string, std::string> program_env() const;
  bool has_default_metadata() const;

  TempDir dir_;
  std::filesystem::path runtime_dir_;
  std::string bus_address_;
  bool pulse_ = false;
  std::unique_ptr<PrivateBus> bus_;
  struct Program {
    std::string name;
    std::unique_ptr<BackgroundChild> child;
  };
  std::vector<Program> programs_;  // in start order; ended in reverse
};

}  // namespace corvane_testkit
