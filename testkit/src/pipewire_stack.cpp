/*
 * Runs a private PipeWire sound stack as child processes: pipewire, then WirePlumber, then on
 * request PipeWire's PulseAudio server. The start writes the configuration into the stack's own
 * folder, launches the programs in that order and waits until each is usable before going on. One
 * environment is meant for clients, and a second one, derived from it, for the stack's programs.
 * The list of launched programs keeps their order, which the shutdown walks backwards and the log
 * collection forwards.
 */
#include "corvane_testkit/pipewire_stack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/private_bus.h"

namespace corvane_testkit {

namespace pipewire_stack {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr const char* kPipewire = "/usr/bin/pipewire";

// Where scripts/setup unpacks the packages that are never installed.
fs::path unpacked() { return fs::path(CORVANE_PIPEWIRE_ROOT); }

// Gives no value when the file is readable, and otherwise the finished message that missing()
// passes on.
std::optional<std::string> missing_file(const fs::path& path, const std::string& what) {
  if (::access(path.c_str(), R_OK) == 0) return std::nullopt;
  return what + " is missing at " + path.string() + " (bash scripts/setup installs or unpacks it)";
}

// The daemon's configuration: the package's pipewire.conf without the
// device monitors' libraries, the portal and the X11 bell, a fixed clock of
// 48 kHz (the rate both roles stream at), and the two drivers of the
// package's configuration (the dummy one drives sinks with no device).
constexpr const char* kPipewireConf = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    default.clock.rate = 48000
    default.clock.min-quantum = 16
    vm.overrides = { default.clock.min-quantum = 1024 }
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
                 priority.driver = 20000 } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Freewheel-Driver priority.driver = 19000
                 node.group = pipewire.freewheel node.freewheel = true } }
]
)";

// WirePlumber's monitors of devices this machine does not have (and of
// Bluetooth, which wants the system bus) stay off: loaded after the
// package's settings, before its enable-all script.
constexpr const char* kNoDeviceMonitors =
    "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
constexpr const char* kNoBluetooth = "bluez_monitor.enabled = false\n";

// Makes the parent folders first, as the pipewire folder does not exist yet when its file is
// written. A stream that failed to open stays in its failed state, so that case ends in the
// exception too.
void write_config(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace
}  // namespace pipewire_stack

using namespace pipewire_stack;

// Reports the first thing that is lacking, or no value when all is there. The PulseAudio server's
// files count only when pulse is set, so a stack without it can start where they are absent.
std::optional<std::string> PipeWireStack::missing(bool pulse) {
  if (::access(kPipewire, X_OK) != 0) {
    return std::string("pipewire is missing at ") + kPipewire + " (package pipewire-bin; bash scripts/setup installs it)";
  }
  if (auto why = missing_file("/usr/bin/pw-metadata", "pw-metadata (package pipewire-bin)")) return why;
  if (auto why = missing_file(unpacked() / "usr/bin/wireplumber", "wireplumber (unpacked)")) return why;
  if (pulse) {
    if (auto why = missing_file(unpacked() / "usr/share/pipewire/pipewire-pulse.conf", "pipewire-pulse (unpacked)")) {
      return why;
    }
    if (auto why = missing_file("/usr/bin/pactl", "pactl (package pulseaudio-utils)")) return why;
  }
  return std::nullopt;
}

std::unique_ptr<PipeWireStack> PipeWireStack::start(const PipeWireStackOptions& options) {
  // Stopping here names the lacking file, where a launch would only run into its time limit.
  if (auto why = missing(options.pulse)) throw std::runtime_error(*why);
  // A throw further down destroys this half-built stack, and the destructor then stops the
  // programs launched so far.
  std::unique_ptr<PipeWireStack> s(new PipeWireStack());
  s->pulse_ = options.pulse;
  // The sockets pipewire-0 and pulse/native appear in this folder, so env() and the waits below
  // all build their paths from it.
  s->runtime_dir_ = options.runtime_dir.empty() ? s->dir() / "run" : options.runtime_dir;
  // The mode is set in a step of its own, so a folder that existed before also ends up as 0700,
  // which the XDG base directory rules ask of a runtime folder.
  fs::create_directories(s->runtime_dir_);
  ::chmod(s->runtime_dir_.c_str(), 0700);
  for (const char* d : {"home", "config", "data", "state"}) fs::create_directories(s->dir() / d);
  // The bus has to be known before the first launch, because program_env() hands its address to
  // each program. With a given address bus_ stays empty, and the stack does not end that bus.
  if (options.bus_address.empty()) {
    s->bus_ = PrivateBus::start();
    s->bus_address_ = s->bus_->address();
  } else {
    s->bus_address_ = options.bus_address;
  }

  const auto pw_conf = s->dir() / "pipewire";
  write_config(pw_conf / "pipewire.conf", kPipewireConf);
  const auto wp_share = unpacked() / "usr/share/wireplumber";
  const auto wp_conf = s->dir() / "wireplumber";
  // The two scripts are added to a copy, so the unpacked package stays unchanged. Files in these
  // folders load in name order, which is why the 60- prefix matters.
  fs::copy(wp_share, wp_conf, fs::copy_options::recursive);
  write_config(wp_conf / "main.lua.d/60-no-device-monitors.lua", kNoDeviceMonitors);
  write_config(wp_conf / "bluetooth.lua.d/60-no-bluetooth.lua", kNoBluetooth);

  s->launch("pipewire", {kPipewire}, {{"PIPEWIRE_CONFIG_DIR", pw_conf.string()}});
  // WirePlumber is a client of this socket, so it is launched only once the socket exists.
  if (!eventually([&] { return fs::exists(s->runtime_dir_ / "pipewire-0"); }, kStartTimeout)) {
    throw std::runtime_error("pipewire did not open its socket:\n" + s->logs());
  }
  // The configuration comes from the changed copy, while the data folder is still the unpacked
  // package's, as WirePlumber is not installed in its usual place.
  s->launch("wireplumber", {(unpacked() / "usr/bin/wireplumber").string()},
            {{"WIREPLUMBER_CONFIG_DIR", wp_conf.string()}, {"WIREPLUMBER_DATA_DIR", wp_share.string()}});
  if (!eventually([&] { return s->has_default_metadata(); }, kStartTimeout)) {
    throw std::runtime_error("wireplumber did not make the default metadata:\n" + s->logs());
  }
  if (options.pulse) {
    // The PulseAudio server is the same pipewire program with another configuration. The bare name
    // after -c is looked up in PIPEWIRE_CONFIG_DIR, so the file has to lie beside pipewire.conf.
    fs::copy_file(unpacked() / "usr/share/pipewire/pipewire-pulse.conf", pw_conf / "pipewire-pulse.conf");
    s->launch("pipewire-pulse", {kPipewire, "-c", "pipewire-pulse.conf"}, {{"PIPEWIRE_CONFIG_DIR", pw_conf.string()}});
    // The socket can exist before the server answers, so pactl has to succeed as well. The order
    // of the two tests keeps pactl from being run before there is a socket.
    const bool up = eventually(
        [&] {
          return fs::exists(s->runtime_dir_ / "pulse/native") &&
                 s->run({"/usr/bin/pactl", "info"}, std::chrono::seconds(5)).exit_code == 0;
        },
        kStartTimeout);
    if (!up) throw std::runtime_error("pipewire-pulse did not answer:\n" + s->logs());
  }
  return s;
}

PipeWireStack::~PipeWireStack() { kill(); }

// Goes from the last program launched to the first, so clients end before the daemon they are
// connected to. An entry stays in the list with its child reset: a second call, such as the
// destructor's, skips it, and logs() still knows its name.
void PipeWireStack::kill() {
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) {
    if (!it->child) continue;
    it->child->stop(std::chrono::seconds(5));
    it->child.reset();
  }
}

// PIPEWIRE_REMOTE holds the full path of the socket, and PULSE_SERVER is present only when the
// stack runs that server.
std::map<std::string, std::string> PipeWireStack::env() const {
  std::map<std::string, std::string> e = {
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"PIPEWIRE_REMOTE", (runtime_dir_ / "pipewire-0").string()},
  };
  if (pulse_) e["PULSE_SERVER"] = pulse_server();
  return e;
}

// With a runtime folder of /tmp/x/run this gives unix:/tmp/x/run/pulse/native.
std::string PipeWireStack::pulse_server() const {
  if (!pulse_) return {};
  return "unix:" + (runtime_dir_ / "pulse/native").string();
}

// The programs' own: env() with HOME and the XDG folders in dir(), so that
// nothing of the machine's user is read or written.
std::map<std::string, std::string> PipeWireStack::program_env() const {
  auto e = env();
  // The launched programs are the servers themselves, so they are not pointed at one; run() puts
  // the variable back for clients such as pactl.
  e.erase("PULSE_SERVER");
  e["HOME"] = (dir() / "home").string();
  e["XDG_CONFIG_HOME"] = (dir() / "config").string();
  e["XDG_DATA_HOME"] = (dir() / "data").string();
  e["XDG_STATE_HOME"] = (dir() / "state").string();
  // An empty value names no X display, so the programs do not use the one of the test's own
  // environment.
  e["DISPLAY"] = "";
  return e;
}

// Values in extra_env win over program_env() for the same name. The log's file name is made from
// the program's name, and logs() builds it again in the same way, so the two have to stay in step.
void PipeWireStack::launch(const std::string& name, const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extra_env) {
  ChildOptions options;
  options.env = program_env();
  for (const auto& [k, v] : extra_env) options.env[k] = v;
  programs_.push_back({name, spawn_logged(argv, options, dir() / (name + ".log"))});
}

ChildResult PipeWireStack::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  ChildOptions options;
  options.env = program_env();
  if (pulse_) options.env["PULSE_SERVER"] = pulse_server();
  options.timeout = timeout;
  return run_child(argv, options);
}

// WirePlumber makes the "default" metadata (the default nodes) once its
// policy runs. pw-metadata looks for it over a few round trips (a client
// that asks at once, as pw-dump does, may not see it yet: WirePlumber gives
// each new client its permissions a moment after it connects).
bool PipeWireStack::has_default_metadata() const {
  const auto r = run({"/usr/bin/pw-metadata", "-n", "default"}, std::chrono::seconds(5));
  return r.exit_code == 0 && r.out.find("Found \"default\" metadata") != std::string::npos;
}

// Meant for the text of an exception, so it takes only the tail of each log and passes over a
// program that has no log file.
std::string PipeWireStack::logs() const {
  std::ostringstream out;
  for (const auto& p : programs_) {
    const auto log = dir() / (p.name + ".log");
    if (!fs::exists(log)) continue;
    out << "--- " << p.name << " ---\n" << file_tail(log, 15);
  }
  return out.str();
}

}  // namespace corvane_testkit
