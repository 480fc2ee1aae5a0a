/*
 * Starts a private headless Wayland desktop for tests: a D-Bus session bus, PipeWire, then mutter
 * or sway, and on sway optionally the screen-cast portals. Each stage is waited for before the
 * next, because later programs get the bus address, runtime folder and display name of earlier
 * ones through env(). Programs started by launch() write to log files, whose tails logs() adds to
 * the error messages. The same env() also serves the programs that tests run inside the session.
 */
#include "corvane_testkit/wayland_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/pipewire_stack.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/python.h"

namespace corvane_testkit {

namespace wayland_session_impl {
namespace {

namespace fs = std::filesystem;

// Where scripts/setup unpacks the packages that are never installed.
fs::path unpacked() { return fs::path(CORVANE_SOURCE_DIR) / "build/wayland"; }

// Gives nothing when the file exists and may be executed, otherwise a sentence saying what is
// missing and where.
std::optional<std::string> missing_file(const fs::path& path, const std::string& what) {
  if (::access(path.c_str(), X_OK) == 0) return std::nullopt;
  return what + " is missing at " + path.string() + " (bash scripts/setup installs or unpacks it)";
}

// The policy admits every user because sway runs under another user id than the daemon. EXTERNAL
// authentication takes the peer's identity from the socket itself.
std::string session_bus_config(const fs::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Used as both user id and group id.
constexpr unsigned kNobody = 65534;

}  // namespace
}  // namespace wayland_session_impl

using namespace wayland_session_impl;

// Returns the first reason why a session with these options cannot start, or nothing when all
// checks pass. start() throws the same text, so a caller can ask here first and avoid the
// exception.
std::optional<std::string> WaylandSession::missing(const WaylandSessionOptions& options) {
  if (auto why = PipeWireStack::missing(options.pulse)) return why;
  if (options.compositor == Compositor::Mutter) {
    if (auto why = missing_file("/usr/bin/mutter", "mutter")) return why;
  } else {
    if (auto why = missing_file("/usr/bin/sway", "sway")) return why;
    if (auto why = missing_file("/usr/bin/setpriv", "setpriv (package util-linux)")) return why;
    // Root is needed to give the runtime folder to another user and to let setpriv change the ids.
    if (::geteuid() != 0) return std::string("the test sway runs as nobody, which needs root");
  }
  if (options.portal) {
    // start() launches the portal in its sway branch only, so the combination with mutter is
    // refused here.
    if (options.compositor != Compositor::Sway) return std::string("the test portal runs on sway only");
    if (auto why = missing_file(unpacked() / "usr/libexec/xdg-desktop-portal", "xdg-desktop-portal (unpacked)")) {
      return why;
    }
    if (auto why = missing_file(unpacked() / "usr/libexec/xdg-desktop-portal-wlr", "xdg-desktop-portal-wlr (unpacked)")) {
      return why;
    }
  }
  return std::nullopt;
}

// The session object exists before anything is launched, so an exception at a later stage runs its
// destructor, which stops the programs already recorded.
std::unique_ptr<WaylandSession> WaylandSession::start(const WaylandSessionOptions& options) {
  if (auto why = missing(options)) throw std::runtime_error(*why);
  std::unique_ptr<WaylandSession> s(new WaylandSession());
  s->current_desktop_ = options.compositor == Compositor::Mutter ? "GNOME" : "sway";
  s->runtime_dir_ = s->dir() / "run";
  // The folder's mode is then set to 0700, because the XDG rules want a runtime folder that its
  // owner alone can enter.
  fs::create_directories(s->runtime_dir_);
  ::chmod(s->runtime_dir_.c_str(), 0700);
  for (const char* d : {"home", "config", "data", "state", "cache"}) fs::create_directories(s->dir() / d);

  const auto bus_conf = s->dir() / "session-bus.conf";
  std::ofstream(bus_conf) << session_bus_config(s->dir() / "bus");
  {
    // With --nofork the daemon stays the process that was spawned, so stopping the child stops the
    // bus. --print-address=1 writes the address to stdout, where read_line picks it up.
    auto bus = std::make_unique<BackgroundChild>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + bus_conf.string(), "--nofork", "--print-address=1"});
    const auto address = bus->read_line(std::chrono::seconds(10));
    if (!address || address->empty()) throw std::runtime_error("the session dbus-daemon did not print its address");
    s->bus_address_ = *address;
    // Must be the first entry in programs_: the destructor treats index 0 as the bus and stops it
    // last.
    s->programs_.push_back({"dbus-daemon", std::move(bus)});
  }

  // PipeWire with WirePlumber, which links the compositor's streams to
  // their consumers, on this desktop's runtime folder and bus.
  PipeWireStackOptions pipewire;
  pipewire.pulse = options.pulse;
  pipewire.runtime_dir = s->runtime_dir_;
  pipewire.bus_address = s->bus_address_;
  s->pipewire_ = PipeWireStack::start(pipewire);
  if (options.compositor == Compositor::Mutter) {
    s->start_mutter(options);
  } else {
    s->start_sway(options);
    if (options.portal) s->start_portal();
  }
  return s;
}

// The compositor and the portals first, then PipeWire, then the bus (the
// first program).
WaylandSession::~WaylandSession() {
  // Counts down from the newest program to index 1; with four programs it stops 3, 2 and 1.
  // Testing i > 1 keeps the unsigned index from wrapping when the list is empty.
  for (std::size_t i = programs_.size(); i > 1; --i) programs_[i - 1].child->stop(std::chrono::seconds(5));
  pipewire_.reset();
  if (!programs_.empty()) programs_.front().child->stop(std::chrono::seconds(5));
}

// Starts a program with the environment as env() gives it at this moment, with extra_env winning
// on equal keys. The name also forms the log file name, by which logs() finds the output again.
void WaylandSession::launch(const std::string& name, const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& extra_env) {
  ChildOptions options;
  options.env = env();
  for (const auto& [k, v] : extra_env) options.env[k] = v;
  programs_.push_back({name, spawn_logged(argv, options, dir() / (name + ".log"))});
}

void WaylandSession::start_mutter(const WaylandSessionOptions& options) {
  output_name_ = "Meta-0";
  // The monitor size is passed as width, x, height, for example 1280x720. The memory backend keeps
  // settings inside the process, away from any stored user settings.
  launch("mutter", {"/usr/bin/mutter", "--headless", "--virtual-monitor",
                    std::to_string(options.width) + "x" + std::to_string(options.height), "--wayland", "--no-x11"},
         {{"GSETTINGS_BACKEND", "memory"}});
  // Owning the bus names and opening the Wayland socket are separate steps of mutter's start, so
  // both are awaited before the session counts as up.
  for (const char* name : {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop",
                           "org.gnome.Mutter.DisplayConfig"}) {
    if (!wait_for_name(name)) throw std::runtime_error(std::string("mutter did not own ") + name + ":\n" + logs());
  }
  if (!eventually([&] { return fs::exists(runtime_dir_ / "wayland-0"); }, std::chrono::seconds(30))) {
    throw std::runtime_error("mutter did not open wayland-0:\n" + logs());
  }
}

// Mode 0711 on dir() lets nobody pass through to the files below without listing the folder. The
// folder change and the readable config both have to be in place before sway is launched, as it
// has no root rights by then.
void WaylandSession::start_sway(const WaylandSessionOptions& options) {
  output_name_ = "HEADLESS-1";
  // sway refuses to run as root: it runs as nobody, in a runtime folder of
  // its own user (root's programs reach it there all the same).
  ::chmod(dir().c_str(), 0711);
  if (::chown(runtime_dir_.c_str(), kNobody, kNobody) != 0) {
    throw std::runtime_error("cannot hand the runtime folder to nobody");
  }
  const auto config = dir() / "sway.conf";
  std::ofstream(config) << "output HEADLESS-1 mode " << options.width << "x" << options.height << " position 0 0\n"
                        << "output * bg #000000 solid_color\nxwayland disable\n"
                        << "default_border none\nfocus_follows_mouse no\n";
  ::chmod(config.c_str(), 0644);
  // setpriv replaces itself with sway, so the recorded child is sway itself and stop() reaches it.
  // The headless backend and the pixman renderer need neither a screen nor a GPU, and the empty
  // WAYLAND_DISPLAY overrides the value from env().
  launch("sway", {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                  "--clear-groups", "/usr/bin/sway", "-c", config.string()},
         {{"WLR_BACKENDS", "headless"}, {"WLR_RENDERER", "pixman"}, {"WLR_LIBINPUT_NO_DEVICES", "1"},
          {"WAYLAND_DISPLAY", ""}});
  // wlroots names its socket wayland-1 onwards; the IPC socket comes last.
  const bool up = eventually(
      [&] {
        // Both findings start afresh on every poll, so success needs the two sockets present in
        // the same pass over the folder.
        bool ipc = false;
        std::string socket;
        for (const auto& e : fs::directory_iterator(runtime_dir_)) {
          const auto name = e.path().filename().string();
          if (name.starts_with("sway-ipc.")) ipc = true;
          // A lock file such as wayland-1.lock lies beside the socket wayland-1 and must not be
          // taken for it.
          if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket = name;
        }
        // Stored only when both sockets exist. From then on env() passes this name to every
        // program started later, the portals included.
        if (ipc && !socket.empty()) wayland_display_ = socket;
        return ipc && !socket.empty();
      },
      std::chrono::seconds(30));
  if (!up) throw std::runtime_error("sway did not open its sockets:\n" + logs());
}

// Starts the permission store, the wlr backend and then the portal frontend, each only after the
// one before owns its bus name, so the frontend finds the others already there.
void WaylandSession::start_portal() {
  const auto config = dir() / "xdpw.conf";
  // With chooser_type=none the backend casts the named output without asking anyone to pick one,
  // so output_name_ must be set by start_sway first.
  std::ofstream(config) << "[screencast]\nchooser_type=none\noutput_name=" << output_name_ << "\nmax_fps=60\n";
  launch("xdg-permission-store", {(unpacked() / "usr/libexec/xdg-permission-store").string(), "--replace"});
  if (!wait_for_name("org.freedesktop.impl.portal.PermissionStore")) {
    throw std::runtime_error("xdg-permission-store did not come up:\n" + logs());
  }
  launch("xdg-desktop-portal-wlr", {(unpacked() / "usr/libexec/xdg-desktop-portal-wlr").string(), "-c",
                                    config.string(), "-l", "DEBUG"});
  if (!wait_for_name("org.freedesktop.impl.portal.desktop.wlr")) {
    throw std::runtime_error("xdg-desktop-portal-wlr did not come up:\n" + logs());
  }
  // The variable points the frontend at the portal descriptions in the unpacked tree, since the
  // package is not installed on the system.
  launch("xdg-desktop-portal", {(unpacked() / "usr/libexec/xdg-desktop-portal").string(), "--replace"},
         {{"XDG_DESKTOP_PORTAL_DIR", (unpacked() / "usr/share/xdg-desktop-portal/portals").string()}});
  if (!wait_for_name("org.freedesktop.portal.Desktop")) {
    throw std::runtime_error("xdg-desktop-portal did not come up:\n" + logs());
  }
}

// Built anew on each call, so it reflects the display name found so far. HOME and the XDG folders
// lie inside the session's own folder, which keeps programs away from the user's files, and
// DISPLAY is empty so that none falls back to an X server.
std::map<std::string, std::string> WaylandSession::env() const {
  std::map<std::string, std::string> e = {
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"WAYLAND_DISPLAY", wayland_display_},
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", current_desktop_},
      {"DISPLAY", ""},
      {"GDK_BACKEND", "wayland"},
      {"NO_AT_BRIDGE", "1"},
      {"HOME", (dir() / "home").string()},
      {"XDG_CONFIG_HOME", (dir() / "config").string()},
      {"XDG_DATA_HOME", (dir() / "data").string()},
      {"XDG_STATE_HOME", (dir() / "state").string()},
      {"XDG_CACHE_HOME", (dir() / "cache").string()},
  };
  // PipeWire's variables are merged last and replace entries of the same name.
  if (pipewire_) {
    for (const auto& [k, v] : pipewire_->env()) e[k] = v;
  }
  return e;
}

std::vector<std::unique_ptr<ScopedEnv>> WaylandSession::enter() const {
  std::vector<std::unique_ptr<ScopedEnv>> out;
  for (const auto& [k, v] : env()) out.push_back(std::make_unique<ScopedEnv>(k, v));
  return out;
}

// Variables set by the caller win over the session's. The child belongs to the caller: it is not
// in programs_, so the destructor does not stop it and logs() does not show it.
std::unique_ptr<BackgroundChild> WaylandSession::spawn(const std::vector<std::string>& argv, ChildOptions options) const {
  auto e = env();
  for (const auto& [k, v] : options.env) e[k] = v;
  options.env = std::move(e);
  return std::make_unique<BackgroundChild>(argv, options);
}

ChildResult WaylandSession::run(const std::vector<std::string>& argv, ChildOptions options) const {
  auto e = env();
  for (const auto& [k, v] : options.env) e[k] = v;
  options.env = std::move(e);
  return run_child(argv, options);
}

// gdbus wait exits with 0 once the name has an owner. The child gets 5 seconds more than the wait
// itself, so gdbus normally reports the time-out before it is cut off.
bool WaylandSession::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
  ChildOptions options;
  options.timeout = timeout + std::chrono::seconds(5);
  // gdbus takes whole seconds, and 0 would mean no limit. The cast rounds down, so 2500 ms becomes
  // 2, and 300 ms becomes 0 and is raised to 1.
  const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  const auto r = run({"/usr/bin/gdbus", "wait", "--session", "--timeout", std::to_string(seconds), name}, options);
  return r.exit_code == 0;
}

std::string WaylandSession::logs() const {
  std::ostringstream out;
  for (const auto& p : programs_) {
    const auto log = dir() / (p.name + ".log");
    // The bus is not started through launch() and has no log file under its name, so it is passed
    // over here.
    if (!fs::exists(log)) continue;
    out << "--- " << p.name << " ---\n" << file_tail(log, 15);
  }
  if (pipewire_) out << pipewire_->logs();
  return out.str();
}

std::vector<std::string> wayland_client_argv() {
  return {python(), source_path("testkit/scripts/wayland_client.py").string()};
}

}  // namespace corvane_testkit
