// System audio through a relayed session of the host runtime: a 1 kHz tone
// played on a real PulseAudio server's null sink is captured from its
// monitor, encoded to AAC and heard by the viewer (the first packet carries
// the decoder configuration, later ones not); the synthetic capture fault
// restarts capture with the configuration again, and so does the relay's
// configuration retry; a muted viewer is sent none; with audio switched off
// only video runs.
#include "runtime_fixture.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string_view>

#include "corvane_core/text.h"
#include "corvane_host_linux/audio.h"
#include "corvane_host_linux/audio_encoder.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/adts.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/resources.h"
#include "corvane_viewer_core/receive.h"

namespace system_audio_test {
namespace {
using namespace runtime_fixture;
namespace rc = corvane_viewer_core::receive;
using corvane_testkit::eventually;
using corvane_testkit::LogCapture;
using Kind = corvane_testkit::ViewerOutcome::Kind;
using SystemAudio = Runtime;
using Clock = std::chrono::steady_clock;

// Sets an environment variable for the test's lifetime.
struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }
  const char* name_;
};

struct Heard {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::pair<Clock::time_point, std::vector<std::uint8_t>>> configs;
  std::size_t packets_before_first_config = 0;
};

// What the viewer receives of audio until `until` holds or the time is up.
void listen(Runtime::Viewer& viewer, Heard& heard, const std::function<bool()>& until, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline && !until()) {
    const auto m = viewer.next_message(500ms);
    if (!m) continue;
    if (const auto* c = std::get_if<rc::AudioConfig>(&*m)) {
      heard.configs.emplace_back(Clock::now(), c->data);
    } else if (const auto* a = std::get_if<rc::Audio>(&*m)) {
      if (heard.configs.empty()) ++heard.packets_before_first_config;
      heard.packets.push_back(a->data);
    }
  }
}

TEST_F(SystemAudio, AToneCrossesARelayedSessionAndRestartsCarryTheConfig) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  auto pulse = corvane_testkit::PulseServer::start();
  const auto tone = pulse->dir() / "tone.wav";
  corvane_testkit::write_tone_wav(tone, 1000, 0.5, 30);
  const std::string server = pulse->server();
  platform_.set_audio_backends(
      [server] {
        return std::make_unique<corvane_host_linux::audio::PulseAudioCapturer>(
            corvane_platform_linux::pulse::Endpoint{.server = server, .device = {}});
      },
      [] { return std::make_unique<corvane_host_linux::audio_encoder::AacEncoder>(); });
  EnvVar fault("CORVANE_TEST_AUDIO_FAULT_AFTER_MS", " 6000 ");
  LogCapture logs(corvane_core::logging::Level::Info);
  start();
  // The audio thread says so when it runs, which may be after start returned.
  constexpr std::string_view kArmed =
      "[CV-HOST-AUDIO] TEST SEAM armed: one synthetic capture fault after the first start";
  ASSERT_TRUE(eventually([&] { return logs.contains(kArmed); }, 10s)) << logs.dump();
  auto player = pulse->spawn({"/usr/bin/paplay", "--latency-msec=20", "-d", "hostsink", tone.string()});
  // The tone plays before the session starts capturing it.
  ASSERT_TRUE(eventually(
      [&] { return !pulse->run({"/usr/bin/pactl", "list", "short", "sink-inputs"}).out.empty(); }, 15s));
  const auto me = paired_viewer();
  Viewer viewer(*this, options(me, true));
  ASSERT_EQ(viewer.establish().kind, Kind::Established);
  ASSERT_TRUE(streaming_within());

  // The first bring-up's configuration, audio, the fault 6 s in and the
  // restart 2 s after it with the configuration again.
  Heard heard;
  listen(viewer, heard, [&] { return heard.configs.size() >= 2 && heard.packets.size() >= 200; }, 30s);
  ASSERT_GE(heard.configs.size(), 2u) << logs.dump();
  EXPECT_EQ(heard.packets_before_first_config, 0u);
  const auto restarted =
      logs.find("[CV-HOST-AUDIO] capture restarted — re-arming the ASC resend so viewers reconfigure");
  ASSERT_TRUE(restarted) << logs.dump();
  EXPECT_EQ(*restarted->field("attempts"), "1");
  const auto died = logs.find("[CV-HOST-AUDIO] capture died after a successful start — restarting");
  ASSERT_TRUE(died);
  EXPECT_EQ(*died->field("error"), "TEST SEAM: synthetic audio capture fault (CORVANE_TEST_AUDIO_FAULT_AFTER_MS)");
  const auto gap = heard.configs[1].first - heard.configs[0].first;
  // The fault comes 6 s after the start (a fresh server's first record stream
  // takes about 2 s to deliver), the restart 2 s after it.
  EXPECT_GE(gap, 2s);

  // The relay asks for the configuration again: a fresh one follows.
  const auto retry = corvane_proto::build_raw_message(corvane_proto::msg_type::MSG_AUDIO_CONFIG_RETRY, 0, 0, {});
  relay_.command("inject " + host_id_ + " " + corvane_core::text::to_hex(retry));
  const std::size_t configs_before = heard.configs.size();
  listen(viewer, heard, [&] { return heard.configs.size() > configs_before; }, 10s);
  ASSERT_GT(heard.configs.size(), configs_before) << logs.dump();
  EXPECT_TRUE(logs.contains("[CV-HOST-AUDIO] relay config delivery retry scheduled"));
  EXPECT_TRUE(logs.contains("[CV-HOST-AUDIO] scheduled fresh config after relay config delivery retry"));

  // A muted viewer is sent no audio; unmuted, it hears the capture that
  // went on meanwhile.
  const auto mute = [&](bool muted) {
    return viewer.with([muted](corvane_testkit::ViewerConnection& c) {
      return c.send_sealed(corvane_proto::msg_type::AUDIO_MUTE, {static_cast<std::uint8_t>(muted ? 0xc3 : 0xc2)});
    });
  };
  ASSERT_TRUE(mute(true));
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-HOST] viewer audio mute applied"); }, 5s));
  // Audio arrives every ~21 ms while it flows: once what was on its way
  // has arrived, 2 s pass without any.
  Heard muted;
  bool quiet = false;
  for (const auto until = Clock::now() + 20s; !quiet && Clock::now() < until;) {
    muted = {};
    listen(viewer, muted, [] { return false; }, std::chrono::seconds(1));
    listen(viewer, muted, [] { return false; }, std::chrono::seconds(1));
    quiet = muted.packets.empty();
  }
  EXPECT_TRUE(quiet) << muted.packets.size();
  ASSERT_TRUE(mute(false));
  listen(viewer, muted, [&] { return muted.packets.size() >= 20; }, 10s);
  EXPECT_GE(muted.packets.size(), 20u);
  EXPECT_FALSE(logs.contains("[CV-HOST-AUDIO] session ended — capture stopped, idle until the next session"));
  viewer.end();
  ASSERT_TRUE(idle_within());

  // What the viewer heard, framed as ADTS from the configuration, decoded
  // by ffmpeg to mono and measured by sox.
  const auto& asc = heard.configs[0].second;
  for (const auto& [at, config] : heard.configs) EXPECT_EQ(config, asc);
  std::vector<std::uint8_t> adts;
  for (const auto& p : heard.packets) {
    const auto framed = corvane_testkit::adts::frame(asc, p);
    adts.insert(adts.end(), framed.begin(), framed.end());
  }
  const auto aac = pulse->dir() / "heard.aac";
  const auto wav = pulse->dir() / "heard.wav";
  std::ofstream(aac, std::ios::binary).write(reinterpret_cast<const char*>(adts.data()), std::streamsize(adts.size()));
  const auto decoded = corvane_testkit::run_child(
      {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", aac.string(), "-ac", "1", "-ar", "48000", wav.string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  const auto stat = corvane_testkit::run_child({"/usr/bin/sox", wav.string(), "-n", "stat"});
  ASSERT_EQ(stat.exit_code, 0) << stat.err;
  std::smatch m;
  const std::string out = stat.err + stat.out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Rough\s+frequency:\s+([0-9]+))"))) << out;
  EXPECT_NEAR(std::stod(m[1].str()), 1000.0, 30.0) << out;
}

TEST_F(SystemAudio, SwitchedOffHostsVideoOnly) {
  EnvVar off("CORVANE_HOST_DISABLE_AUDIO", "");
  LogCapture logs(corvane_core::logging::Level::Info);
  start();
  EXPECT_TRUE(logs.contains("[CV-HOST-AUDIO] capture disabled via CORVANE_HOST_DISABLE_AUDIO — video-only"));
  const auto threads = platform_.spawned_threads();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "corvane-audio"), 0) << logs.dump();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "corvane-media"), 1);
}

}  // namespace
}  // namespace system_audio_test
