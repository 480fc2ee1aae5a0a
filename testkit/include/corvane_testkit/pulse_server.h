// A real PulseAudio server for the audio tests, and what they measure with.
//
//   auto pulse = corvane_testkit::PulseServer::start();   // sinks "hostsink" (default) and "viewersink"
//   PulseAudioCapturer capturer({.server = pulse->server()});
//   pulse->run({"/usr/bin/paplay", "-d", "hostsink", tone});   // the tools, on this server
//   auto recorder = pulse->record("viewersink", dir / "played.raw");   // parec, settled
//
// The server runs without a configuration file (-n), never exits on idle,
// listens only on a socket in its own temporary directory, and keeps its
// runtime and state files there too; it is ended when the object goes (or
// by kill()). Needs the resource Resource::PulseAudio.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

class PulseServer {
 public:
  // Throws when the server does not come up within 15 s.
  static std::unique_ptr<PulseServer> start();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The server's address for libpulse ("unix:<dir>/native").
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
  // sink keeps no more than 100 ms ahead of the clock. An idle null sink
  // renders up to 2 s of silence in advance (so does one that parec's rate
  // has just made resume); a low-latency playback stream that starts before
  // that time has passed gets room for its first buffer and then none until
  // it has, so its first second or two is lost. Throws when that does not
  // come within 10 s.
  std::unique_ptr<BackgroundChild> record(const std::string& sink, const std::filesystem::path& raw) const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Ends the server now (a server that goes away).
  void kill();

 private:
  PulseServer() = default;
  TempDir dir_;
  std::string server_;
  std::unique_ptr<BackgroundChild> child_;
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
