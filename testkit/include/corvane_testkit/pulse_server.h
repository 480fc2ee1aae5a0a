// A real sound server speaking PulseAudio's protocol for the audio tests,
// and what they measure with: PulseAudio itself, or PipeWire's PulseAudio
// server (pipewire-pulse with pipewire and WirePlumber, as Debian 12's
// desktop runs it).
//
//   auto pulse = corvane_testkit::PulseServer::start();   // sinks "hostsink" (default) and "viewersink"
//   auto pw = corvane_testkit::PulseServer::start(corvane_testkit::SoundServer::PipeWire);   // the same sinks
//   PulseAudioCapturer capturer({.server = pulse->server()});
//   pulse->run({"/usr/bin/paplay", "-d", "hostsink", tone});   // the tools, on this server
//   auto recorder = pulse->record("viewersink", dir / "played.raw");   // parec, settled
//
// PulseAudio runs without a configuration file (-n), never exits on idle,
// listens only on a socket in its own temporary directory, and keeps its
// runtime and state files there too. PipeWire runs as PipeWireStack starts
// it (pipewire_stack.h), its null sinks made through its PulseAudio server.
// The server is ended when the object goes (or by kill()). Needs the
// resource Resource::PulseAudio or Resource::PipeWire.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

class PipeWireStack;

enum class SoundServer { PulseAudio, PipeWire };

// "pulseaudio", "pipewire" (for test names).
const char* sound_server_name(SoundServer kind);
// GoogleTest prints a case's server by its name.
void PrintTo(SoundServer kind, std::ostream* out);
// What a test on `kind` needs of the machine (CORVANE_REQUIRE_RESOURCE).
Resource sound_server_resource(SoundServer kind);
// The cases of a test run on both servers, named by server:
//   INSTANTIATE_TEST_SUITE_P(Servers, MyAudio, corvane_testkit::both_sound_servers(),
//                            corvane_testkit::sound_server_case_name);
inline auto both_sound_servers() { return ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire); }
std::string sound_server_case_name(const ::testing::TestParamInfo<SoundServer>& param);

class PulseServer {
 public:
  // Throws when the server does not come up (PulseAudio within 15 s,
  // PipeWire's programs within 30 s each).
  static std::unique_ptr<PulseServer> start(SoundServer kind = SoundServer::PulseAudio);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The server's address for libpulse ("unix:<socket>").
  const std::string& server() const { return server_; }
  // What a client program needs to reach this server (PULSE_SERVER and
  // private runtime and state paths).
  std::map<std::string, std::string> client_env() const;
  // Runs a client program (an argument vector) against this server.
  ChildResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Starts a client program beside the test.
  std::unique_ptr<BackgroundChild> spawn(const std::vector<std::string>& argv) const;
  // Records `sink`'s monitor with parec into `raw` (float32le, stereo,
  // 48 kHz, 20 ms of latency) and returns once the recording runs and the
  // sink keeps no more than 100 ms ahead of the clock. An idle PulseAudio
  // null sink renders up to 2 s of silence in advance (so does one that
  // parec's rate has just made resume); a low-latency playback stream that
  // starts before that time has passed gets room for its first buffer and
  // then none until it has, so its first second or two is lost. Throws when
  // that does not come within 10 s.
  std::unique_ptr<BackgroundChild> record(const std::string& sink, const std::filesystem::path& raw) const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  SoundServer kind() const { return kind_; }
  // Ends the server now (a server that goes away).
  void kill();

 private:
  PulseServer() = default;
  void start_pulseaudio();
  void start_pipewire();

  SoundServer kind_ = SoundServer::PulseAudio;
  TempDir dir_;
  std::string server_;
  std::unique_ptr<BackgroundChild> child_;
  std::unique_ptr<PipeWireStack> pipewire_;
};

// Power of `frequency` in mono float samples at `rate` (Goertzel), in dB
// relative to a full-scale sine.
double tone_db(std::span<const float> mono, double rate, double frequency);

// The left channel of interleaved little-endian float32 stereo bytes.
std::vector<float> left_channel_f32le(std::span<const std::uint8_t> interleaved);

// Writes a `seconds`-long sine of `frequency` at `amplitude` (0..1) as a
// 48 kHz stereo 16-bit WAV file with sox.
void write_tone_wav(const std::filesystem::path& path, double frequency, double amplitude, double seconds);

}  // namespace corvane_testkit
