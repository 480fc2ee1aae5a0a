// Sound from a host to a viewer in a real session, on PulseAudio and on
// PipeWire's PulseAudio server (pipewire-pulse with WirePlumber): the host
// runtime (corvane-test-host serve --runtime --real-platform) on an Xvfb
// captures the default sink's monitor of a sound server the test starts,
// the desktop peer (corvane-peer) views it over the LAN and plays into the
// server's other sink, and parec records that sink's monitor while paplay,
// with its default buffer, plays a steady 440 Hz tone into the host's sink.
// The tone is heard all through: at least 95 % of the 100 ms windows after
// its first 300 ms carry it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/json.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_server.h"

namespace session_sound_test {
namespace {

using namespace std::chrono_literals;
using corvane_testkit::BackgroundChild;
using corvane_testkit::SoundServer;

constexpr double kRate = 48000;
constexpr std::size_t kWindow = 4800;  // 100 ms
constexpr double kToneSeconds = 3;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<float> recorded_left(const std::filesystem::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  return corvane_testkit::left_channel_f32le(bytes);
}

// What the recording holds of the tone: the 100 ms windows from 300 ms
// after the first one that carries it up to the last that does, and how
// many of them carry it (the tone 20 dB under its level at most; a window
// of silence lies far below).
struct Heard {
  std::size_t windows = 0;
  std::size_t sounding = 0;
  double span_seconds = 0;  // first to last sounding window
  std::string pattern;      // '#' sounding, '.' not, one character a window
};

Heard heard(const std::vector<float>& left) {
  std::vector<bool> carries;
  for (std::size_t at = 0; at + kWindow <= left.size(); at += kWindow) {
    carries.push_back(corvane_testkit::tone_db(std::span<const float>(left.data() + at, kWindow), kRate, 440) > -26);
  }
  Heard h;
  const auto first = std::find(carries.begin(), carries.end(), true);
  if (first == carries.end()) return h;
  const auto last = std::find(carries.rbegin(), carries.rend(), true).base();
  h.span_seconds = double(last - first) * kWindow / kRate;
  for (auto it = first; it != last; ++it) {
    h.pattern += *it ? '#' : '.';
    if (it - first < 3) continue;
    ++h.windows;
    if (*it) ++h.sounding;
  }
  return h;
}

// The host runtime on this machine's backends, on a state folder of its own.
struct Host {
  corvane_testkit::TempDir config;
  corvane_testkit::TempDir home;
  std::map<std::string, std::string> env;
  std::string device_id, public_key;

  corvane_testkit::ChildOptions options() const {
    corvane_testkit::ChildOptions o;
    o.env = env;
    o.env["XDG_CONFIG_HOME"] = config.path().string();
    o.env["HOME"] = home.path().string();
    o.env["CORVANE_LOG"] = "info";
    return o;
  }
  corvane_testkit::ChildResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), corvane_testkit::test_program("corvane-test-host").string());
    return corvane_testkit::run_child(args, options());
  }
};

class SessionSound : public ::testing::TestWithParam<SoundServer> {};

TEST_P(SessionSound, ASteadyToneOnTheHostPlaysWithoutGapsOnTheViewer) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::sound_server_resource(GetParam()));
  auto x = corvane_testkit::XServer::xvfb(640, 360);
  auto sound = corvane_testkit::PulseServer::start(GetParam());

  Host host;
  host.env = {{"DISPLAY", x->display()}, {"PULSE_SERVER", sound->server()}};
  const auto identity = words(host.run({"init"}).out);
  ASSERT_EQ(identity.size(), 2u);
  host.device_id = identity[0];
  host.public_key = identity[1];

  corvane_testkit::TempDir peer_root;
  corvane_testkit::DesktopPeer viewer({peer_root.path(),
                                       {{"DISPLAY", x->display()},
                                        {"PULSE_SERVER", sound->server()},
                                        {"PULSE_SINK", "viewersink"},
                                        {"CORVANE_TEST_DISABLE_MDNS_BROWSE", "1"}}});
  const auto id = viewer.call("init");
  ASSERT_EQ(host.run({"pair", id["ok"]["device_id"], id["ok"]["public_key"]}).exit_code, 0);
  ASSERT_EQ(viewer.call("pin", {{"host", host.device_id}, {"key", host.public_key}})["ok"], true);

  BackgroundChild served({corvane_testkit::test_program("corvane-test-host").string(), "serve", "--runtime",
                          "--real-platform"},
                         host.options());
  const auto port = corvane_testkit::line_starting(served, "lan-port ");
  ASSERT_TRUE(port);
  const std::string url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
  ASSERT_EQ(viewer.call("start_viewer_session", {{"hostDeviceId", host.device_id}, {"endpoint", url}})["ok"],
            "connecting");
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return viewer.log().find("audio: output queue started") != std::string::npos; }, 30s))
      << viewer.log();

  const auto raw = peer_root.path() / "heard.raw";
  auto recorder = sound->record("viewersink", raw);
  const auto tone = peer_root.path() / "tone.wav";
  corvane_testkit::write_tone_wav(tone, 440, 0.5, kToneSeconds);
  const auto played = sound->run({"/usr/bin/paplay", "-d", "hostsink", tone.string()});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  // paplay has played the whole tone into the host's sink: what the viewer
  // plays of it is recorded within the next second.
  const std::size_t at_end = recorded_left(raw).size();
  const bool ended = corvane_testkit::eventually(
      [&] { return recorded_left(raw).size() >= at_end + std::size_t(kRate); }, 15s);
  recorder.reset();
  const Heard h = heard(recorded_left(raw));
  ASSERT_TRUE(ended) << "the recording stopped growing: " << h.pattern;
  std::cout << "[ sound    ] " << corvane_testkit::sound_server_name(GetParam()) << ": " << h.sounding << " of "
            << h.windows << " windows carry the tone over " << h.span_seconds << " s: " << h.pattern << "\n";
  EXPECT_GE(h.span_seconds, kToneSeconds - 0.5) << h.pattern;
  EXPECT_GE(double(h.sounding), 0.95 * double(h.windows)) << h.pattern;

  viewer.call("disconnect_viewer");
  served.close_stdin();
  EXPECT_EQ(served.wait(30s).exit_code, 0);
  if (HasFailure()) {
    const std::string log = viewer.finish();
    std::cerr << "viewer log (tail):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionSound, corvane_testkit::both_sound_servers(),
                         corvane_testkit::sound_server_case_name);

}  // namespace
}  // namespace session_sound_test
