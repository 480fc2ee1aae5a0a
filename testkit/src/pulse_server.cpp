/*
 * Gives audio tests a server that speaks the PulseAudio protocol and has two null sinks, hostsink
 * and viewersink. It is either PulseAudio itself or a PipeWire stack, and once started both are
 * used in the same way, through one client environment. Recordings are taken from a sink's monitor
 * as interleaved stereo floats. The free functions at the end write a test tone, pick the left
 * channel out of such samples and measure the level of one frequency in it.
 */
#include "corvane_testkit/pulse_server.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/pipewire_stack.h"

namespace corvane_testkit {

const char* sound_server_name(SoundServer kind) {
  return kind == SoundServer::PipeWire ? "pipewire" : "pulseaudio";
}

void PrintTo(SoundServer kind, std::ostream* out) { *out << sound_server_name(kind); }

// GoogleTest takes only letters, digits and underscores in these names, so a new kind needs a name
// that keeps to them.
std::string sound_server_case_name(const ::testing::TestParamInfo<SoundServer>& param) {
  return sound_server_name(param.param);
}

Resource sound_server_resource(SoundServer kind) {
  return kind == SoundServer::PipeWire ? Resource::PipeWire : Resource::PulseAudio;
}

std::unique_ptr<PulseServer> PulseServer::start(SoundServer kind) {
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->kind_ = kind;
  if (kind == SoundServer::PipeWire) {
    s->start_pipewire();
  } else {
    s->start_pulseaudio();
  }
  // Done for both kinds, so a client that names no sink plays into hostsink. The sink has to exist
  // by now, which both start functions see to.
  const auto set = s->run({"/usr/bin/pactl", "set-default-sink", "hostsink"});
  if (set.exit_code != 0) throw std::runtime_error("pactl set-default-sink hostsink failed: " + set.err);
  return s;
}

void PulseServer::start_pulseaudio() {
  const auto socket = dir_.path() / "native";
  server_ = "unix:" + socket.string();
  ChildOptions options;
  options.env = client_env();
  // PULSE_SERVER tells clients where to connect, and its socket is the one this process has yet to
  // make, so the server does not get it.
  options.env.erase("PULSE_SERVER");
  // -n skips the default startup script, so the modules loaded at startup are those given with -L.
  // The idle time of -1 keeps the server up while no client is connected.
  child_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                               "--use-pid-file=no", "--log-level=warning",
                               // Not a pipe: nobody reads it while the server runs.
                               "--log-target=file:" + (dir_.path() / "pulseaudio.log").string(), "-L",
                               "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1", "-L",
                               "module-null-sink sink_name=hostsink", "-L", "module-null-sink sink_name=viewersink"},
      options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    // The socket alone does not show that the server answers. The deadline is looked at only after
    // a failed try, so a pactl begun just before the 15 seconds are over can add up to its own 5.
    if (std::filesystem::exists(socket) && run({"/usr/bin/pactl", "info"}, std::chrono::seconds(5)).exit_code == 0) {
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The server is stopped first, so it adds nothing more to the log while that is read.
      kill();
      std::ifstream log(dir_.path() / "pulseaudio.log");
      const std::string text{std::istreambuf_iterator<char>(log), {}};
      throw std::runtime_error("pulseaudio did not come up: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The same two null sinks, made through PipeWire's PulseAudio server as a
// user's pactl would make them; WirePlumber then sees them as any sink.
void PulseServer::start_pipewire() {
  PipeWireStackOptions options;
  options.pulse = true;
  pipewire_ = PipeWireStack::start(options);
  server_ = pipewire_->pulse_server();
  for (const char* sink : {"hostsink", "viewersink"}) {
    const auto loaded = run({"/usr/bin/pactl", "load-module", "module-null-sink", std::string("sink_name=") + sink});
    if (loaded.exit_code != 0) {
      throw std::runtime_error(std::string("pactl load-module module-null-sink ") + sink + " failed: " + loaded.err +
                               "\n" + pipewire_->logs());
    }
  }
}

PulseServer::~PulseServer() { kill(); }

// At most one of child_ and pipewire_ is set, depending on the kind. pipewire_ is kept after its
// programs end, so client_env() can still ask it for addresses, and calling this again does no
// harm.
void PulseServer::kill() {
  if (child_) child_->stop();
  child_.reset();
  if (pipewire_) pipewire_->kill();
}

std::map<std::string, std::string> PulseServer::client_env() const {
  const std::string d = dir_.path().string();
  std::map<std::string, std::string> env = {
      {"PULSE_SERVER", server_},        {"PULSE_RUNTIME_PATH", d + "/runtime"}, {"PULSE_STATE_PATH", d + "/state"},
      {"XDG_RUNTIME_DIR", d},           {"HOME", d},                            {"XDG_CONFIG_HOME", d + "/config"},
      {"PULSE_COOKIE", d + "/cookie"}};
  // The stack's values replace those above, XDG_RUNTIME_DIR among them, since its sockets lie in
  // its own runtime folder and not in dir_.
  if (pipewire_) {
    for (const auto& [k, v] : pipewire_->env()) env[k] = v;
  }
  return env;
}

ChildResult PulseServer::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  ChildOptions options;
  options.env = client_env();
  options.timeout = timeout;
  return run_child(argv, options);
}

std::unique_ptr<BackgroundChild> PulseServer::spawn(const std::vector<std::string>& argv) const {
  ChildOptions options;
  options.env = client_env();
  return std::make_unique<BackgroundChild>(argv, options);
}

namespace pulse_server {
namespace {

// The entry named `name` in pactl's JSON list of `what` ("sinks",
// "sources"); null when pactl fails or lists no such entry.
nlohmann::json listed(const PulseServer& pulse, const std::string& what, const std::string& name) {
  const auto r = pulse.run({"/usr/bin/pactl", "--format=json", "list", what}, std::chrono::seconds(5));
  if (r.exit_code != 0) return nullptr;
  // The false asks for a discarded value in place of an exception when the text is not JSON, and
  // the array test below then turns it away.
  const auto all = nlohmann::json::parse(r.out, nullptr, false);
  if (!all.is_array()) return nullptr;
  for (const auto& entry : all) {
    if (entry.is_object() && entry.value("name", std::string()) == name) return entry;
  }
  return nullptr;
}

}  // namespace
}  // namespace pulse_server

// Returns with parec still running and writing to raw, and the caller owns it. Waiting for the
// stream to settle first means that sound played after the return is not lost to the start of the
// recording.
std::unique_ptr<BackgroundChild> PulseServer::record(const std::string& sink, const std::filesystem::path& raw) const {
  auto recorder = spawn({"/usr/bin/parec", "-d", sink + ".monitor", "--latency-msec=20", "--raw", "--format=float32le",
                         "--rate=48000", "--channels=2", raw.string()});
  // The monitor runs only once parec's stream is linked, after any resume
  // of the sink; a sink suspended meanwhile reports no latency at all, so
  // the sink's latency counts only after the monitor is seen running, and
  // twice in a row.
  std::string last = "nothing";
  int settled = 0;
  const bool ok = eventually(
      [&] {
        const auto monitor = pulse_server::listed(*this, "sources", sink + ".monitor");
        const auto listed_sink = pulse_server::listed(*this, "sinks", sink);
        const bool running = monitor.is_object() && monitor.value("state", std::string()) == "RUNNING";
        // Stays -1 when the sink reports no latency, which fails the range test below.
        double ahead_us = -1;
        if (listed_sink.is_object() && listed_sink.contains("latency") && listed_sink["latency"].is_object()) {
          ahead_us = listed_sink["latency"].value("actual", -1.0);
        }
        last = std::string(running ? "monitor running" : "monitor not running") + ", sink " +
               std::to_string(static_cast<long long>(ahead_us)) + " us ahead";
        // One miss starts the count again. With the monitor running and latencies of 20000,
        // 150000, 30000 and 25000 us, settled goes 1, 0, 1, 2 and the wait ends.
        settled = running && ahead_us >= 0 && ahead_us <= 100'000 ? settled + 1 : 0;
        return settled >= 2;
      },
      std::chrono::seconds(10));
  if (!ok) throw std::runtime_error("parec on " + sink + ".monitor did not settle: " + last);
  return recorder;
}

// Uses the Goertzel filter, which finds the strength of a single frequency without a full
// transform. The result is relative to a full-scale sine, and is exact when whole periods fill the
// span: at 48000 samples a second, 1000 Hz needs a multiple of 48 samples.
double tone_db(std::span<const float> mono, double rate, double frequency) {
  if (mono.empty()) return -300.0;
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : mono) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude follows from the last two filter states alone, with no complex numbers.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A full-scale sine of N samples gives (N / 2)^2.
  const double n = static_cast<double>(mono.size());
  // For 48000 samples of a sine of amplitude 0.5, power is 12000 squared and the full-scale value
  // 24000 squared, which gives 0.25 or about -6 dB.
  const double relative = power / ((n / 2.0) * (n / 2.0));
  // The logarithm has no finite value at zero, and rounding can leave power slightly below it, so
  // both cases get the same floor as an empty span.
  return relative > 0 ? 10.0 * std::log10(relative) : -300.0;
}

std::vector<float> left_channel_f32le(std::span<const std::uint8_t> interleaved) {
  // A frame is two floats of 4 bytes. Of 20 bytes, 2 frames are used and the last 4 bytes dropped.
  std::vector<float> out(interleaved.size() / 8);
  // memcpy is used because the bytes need not be aligned for a float. They are taken in the order
  // they have, so this counts on a little-endian machine.
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], interleaved.data() + 8 * i, 4);
  return out;
}

// The vol effect scales sox's full-scale sine, so amplitude is a factor of which 1 is the loudest
// that fits without clipping.
void write_tone_wav(const std::filesystem::path& path, double frequency, double amplitude, double seconds) {
  const auto r = run_child({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path.string(), "synth",
                            std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                            std::to_string(amplitude)});
  if (r.exit_code != 0) throw std::runtime_error("sox could not write the tone: " + r.err);
}

}  // namespace corvane_testkit
