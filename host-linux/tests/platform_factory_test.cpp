/*
 * Checks how HostPlatform picks one backend per capability from an ordered candidate list, with an
 * environment lookup that can override the order. The first tests hand it made-up lists, in which
 * the first candidate refuses and a testkit fake follows, and a lookup backed by a map, so neither
 * hardware nor the real environment decides the result. They read the choice back from the
 * captured [CV-PLATFORM] log lines, since the factory calls return only the backend or null. Later
 * tests run the real Linux lists on the current machine, and the last one checks the X session
 * rule directly.
 */
#include "corvane_host_linux/platform_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "corvane_host_linux/x11.h"
#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/host_platform_fakes.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/recording_injector.h"

namespace platform_factory_test {
namespace {

using namespace corvane_host_linux::platform_factory;
using corvane_testkit::LogCapture;

// An environment made of a map. The returned function owns the map, so it stays valid after this
// call returns. A name that is absent gives nullopt, which differs from a variable set to an empty
// string.
backend::Environment table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view variable) -> std::optional<std::string> {
    // The map's default ordering compares std::string keys, so the view has to be turned into a
    // string for the lookup.
    auto it = values.find(std::string(variable));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

template <class Fake, class I, class... Args>
backend::Candidate<I, Args...> fake(std::string_view name) {
  return {name, [](Args&...) -> std::expected<std::unique_ptr<I>, backend::Refusal> { return std::make_unique<Fake>(); }};
}

// A candidate that refuses every probe with the kind Unavailable. It needs only the interface
// type, since it never builds anything.
template <class I, class... Args>
backend::Candidate<I, Args...> unavailable(std::string_view name) {
  return {name, [](Args&...) -> std::expected<std::unique_ptr<I>, backend::Refusal> {
            return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "no X display"});
          }};
}

// Two backends of every capability: the first refuses, the second is the
// capability's testkit fake.
HostBackends fake_backends() {
  using namespace corvane_testkit;
  // Only the candidate lists are filled in below; whatever else empty_backends() sets for a
  // capability is kept.
  HostBackends b = empty_backends();
  b.screen_capture.candidates = {unavailable<traits::ScreenCapturer>("x11"),
                                 fake<FakeScreenCapturer, traits::ScreenCapturer>("fake")};
  b.video_encoder.candidates = {unavailable<traits::VideoEncoder, VideoEncoderSettings>("vaapi"),
                                {"software", [](VideoEncoderSettings& s)
                                     -> std::expected<std::unique_ptr<traits::VideoEncoder>, backend::Refusal> {
                                   auto encoder = std::make_unique<FakeVideoEncoder>();
                                   // Written out instead of using fake<>, which ignores its
                                   // arguments: the bit rate is stored in the encoder so that a
                                   // test can see that the settings arrived.
                                   encoder->set_bitrate(s.bit_rate);
                                   return encoder;
                                 }}};
  b.audio_capture.candidates = {unavailable<traits::AudioCapturer>("pulse"),
                                fake<FakeAudioCapturer, traits::AudioCapturer>("fake")};
  b.audio_encoder.candidates = {unavailable<corvane_host_core::audio::AudioEncoder>("fdk"),
                                fake<FakeAudioEncoder, corvane_host_core::audio::AudioEncoder>("fake")};
  b.input_injector.candidates = {unavailable<traits::InputInjector>("xtest"),
                                 fake<RecordingInjector, traits::InputInjector>("fake")};
  b.clipboard.candidates = {unavailable<corvane_core::platform::ClipboardProvider>("gtk"),
                            fake<FakeClipboardProvider, corvane_core::platform::ClipboardProvider>("fake")};
  // The one capability with no second candidate, so that probing runs out and file_provider()
  // returns null.
  b.files.candidates = {unavailable<traits::FileProvider>("posix")};
  b.displays.candidates = {unavailable<traits::Displays>("randr"), fake<FakeDisplays, traits::Displays>("fake")};
  b.network_interfaces.candidates = {unavailable<traits::NetworkInterfaces>("netlink"),
                                     fake<FakeNetworkInterfaces, traits::NetworkInterfaces>("fake")};
  return b;
}

TEST(HostPlatform, EveryCapabilityProbesItsBackendsInOrder) {
  LogCapture log;
  // The empty table sets no override, so the lists are probed from the front.
  HostPlatform platform(fake_backends(), table({}));
  auto encoder = platform.video_encoder({.bit_rate = 4'000'000, .frame_rate = 60, .keyframe_interval = 120});
  ASSERT_NE(encoder, nullptr);
  // The reference cast throws if another encoder type came back. The vector must hold exactly this
  // one entry, so a second set_bitrate call would fail the check as well.
  EXPECT_EQ(dynamic_cast<corvane_testkit::FakeVideoEncoder&>(*encoder).bitrates, std::vector<std::uint32_t>{4'000'000})
      << "the factory's arguments reach the backend";
  EXPECT_NE(platform.screen_capturer(), nullptr);
  EXPECT_NE(platform.audio_capturer(), nullptr);
  EXPECT_NE(platform.audio_encoder(), nullptr);
  EXPECT_NE(platform.input_injector(), nullptr);
  EXPECT_NE(platform.clipboard(), nullptr);
  EXPECT_NE(platform.displays(), nullptr);
  EXPECT_NE(platform.network_interfaces(), nullptr);
  EXPECT_EQ(platform.file_provider(), nullptr);

  std::map<std::string, std::string> chosen;
  for (const auto& r : log.with_message("[CV-PLATFORM] backend chosen")) chosen[*r.field("capability")] = *r.field("backend");
  // Eight entries for nine capabilities: files is missing because its only candidate refused.
  EXPECT_EQ(chosen, (std::map<std::string, std::string>{{"screen capture", "fake"}, {"video encoder", "software"},
                                                        {"audio capture", "fake"}, {"audio encoder", "fake"},
                                                        {"input injector", "fake"}, {"clipboard", "fake"},
                                                        {"displays", "fake"}, {"network interfaces", "fake"}}));
  // One refusal from the first candidate of each of the nine capabilities, including files.
  EXPECT_EQ(log.count("[CV-PLATFORM] backend refused"), 9u);
  auto none = log.find("[CV-PLATFORM] no backend");
  ASSERT_TRUE(none) << log.dump();
  EXPECT_EQ(*none->field("capability"), "files");
}

// Each capability reads its own variable, and only its own.
TEST(HostPlatform, EachCapabilityHonoursItsOwnOverrideVariable) {
  const struct {
    std::string_view variable;
    std::string_view capability;
  } cases[] = {
      {SCREEN_CAPTURE_BACKEND_ENV, "screen capture"}, {VIDEO_ENCODER_BACKEND_ENV, "video encoder"},
      {AUDIO_CAPTURE_BACKEND_ENV, "audio capture"},   {AUDIO_ENCODER_BACKEND_ENV, "audio encoder"},
      {INPUT_INJECTOR_BACKEND_ENV, "input injector"}, {"CORVANE_CLIPBOARD_BACKEND", "clipboard"},
      {FILES_BACKEND_ENV, "files"},                   {DISPLAYS_BACKEND_ENV, "displays"},
      {NETWORK_INTERFACES_BACKEND_ENV, "network interfaces"},
  };
  // Each round has its own capture and platform, so a warning from one variable cannot be counted
  // for the next.
  for (const auto& c : cases) {
    LogCapture log;
    // No candidate is called "nonesuch", so the capability that reads this variable gives itself
    // away with a warning. All nine factories are then called, and a single warning proves that
    // the other eight did not read it.
    HostPlatform platform(fake_backends(), table({{std::string(c.variable), "nonesuch"}}));
    platform.screen_capturer();
    platform.video_encoder({});
    platform.audio_capturer();
    platform.audio_encoder();
    platform.input_injector();
    platform.clipboard();
    platform.file_provider();
    platform.displays();
    platform.network_interfaces();
    auto warnings = log.with_message("[CV-PLATFORM] unknown backend override; probing in order");
    // Must be an ASSERT, since the lines below index the first warning.
    ASSERT_EQ(warnings.size(), 1u) << c.variable << "\n" << log.dump();
    EXPECT_EQ(*warnings[0].field("capability"), c.capability);
    EXPECT_EQ(*warnings[0].field("variable"), c.variable);
  }
}

TEST(HostPlatform, AnOverrideChoosesTheBackendItNames) {
  LogCapture log;
  auto backends = fake_backends();
  // Appended third, behind "x11", which refuses, and "fake", which accepts. Probing in order would
  // settle on "fake", so seeing "second-fake" can only come from the override.
  backends.screen_capture.candidates.push_back(
      fake<corvane_testkit::FakeScreenCapturer, traits::ScreenCapturer>("second-fake"));
  HostPlatform platform(std::move(backends), table({{std::string(SCREEN_CAPTURE_BACKEND_ENV), "second-fake"}}));
  EXPECT_NE(platform.screen_capturer(), nullptr);
  auto line = log.find("[CV-PLATFORM] backend chosen");
  ASSERT_TRUE(line) << log.dump();
  EXPECT_EQ(*line->field("backend"), "second-fake");
  // The chosen line also names the variable that decided the choice.
  EXPECT_EQ(*line->field("by"), SCREEN_CAPTURE_BACKEND_ENV);
}

// The build as it stands: the factory runs on this machine, and every
// capability without a backend says so.
TEST(HostPlatform, ThisBuildsBackends) {
  LogCapture log;
  HostPlatform platform(linux_backends(), table({}));
  EXPECT_EQ(platform.clipboard(), nullptr);
  EXPECT_EQ(log.count("[CV-PLATFORM] no backend"), 1u);
  EXPECT_NE(platform.network_interfaces(), nullptr);
  EXPECT_EQ(*log.find("[CV-PLATFORM] backend chosen")->field("backend"), "getifaddrs");
  // Drops the network interfaces' chosen line, so that the next lookup can only meet the file
  // provider's.
  log.clear();
  EXPECT_NE(platform.file_provider(), nullptr);
  EXPECT_EQ(*log.find("[CV-PLATFORM] backend chosen")->field("backend"), "posix");
  // The audio backends come up without a sound server: start reports a
  // missing one.
  log.clear();
  EXPECT_NE(platform.audio_capturer(), nullptr);
  EXPECT_NE(platform.audio_encoder(), nullptr);
  std::map<std::string, std::string> chosen;
  for (const auto& r : log.with_message("[CV-PLATFORM] backend chosen")) chosen[*r.field("capability")] = *r.field("backend");
  // The capture was cleared after the file provider's check, so the whole map is just the two
  // audio choices.
  EXPECT_EQ(chosen, (std::map<std::string, std::string>{{"audio capture", "pulseaudio"}, {"audio encoder", "ffmpeg-aac"}}));
}

// Tells whether /dev/dri has an entry such as renderD128; a name such as card0 does not count.
// Only names are looked at, not whether the node can be opened.
bool has_render_node() {
  std::error_code ec;
  // With the error code, a missing or unreadable directory gives an empty range instead of an
  // exception, and the answer is false.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

TEST(HostPlatform, VideoEncoderFallsBackToSoftwareWithoutARenderNode) {
  if (has_render_node()) GTEST_SKIP() << "this machine has a render node: VAAPI may come up";
  LogCapture log;
  HostPlatform platform(linux_backends(), table({}));
  auto encoder = platform.video_encoder({.bit_rate = 8'000'000, .frame_rate = 60, .keyframe_interval = 120});
  ASSERT_NE(encoder, nullptr);
  // The refusal line shows that vaapi was really tried before software was chosen, and the detail
  // ties the refusal to the missing node rather than to some other failure.
  auto refused = log.find("[CV-PLATFORM] backend refused");
  ASSERT_TRUE(refused.has_value()) << log.dump();
  EXPECT_EQ(*refused->field("backend"), "vaapi");
  EXPECT_EQ(*refused->field("reason"), "unavailable");
  EXPECT_EQ(*refused->field("detail"), "no render node under /dev/dri");
  EXPECT_EQ(*log.find("[CV-PLATFORM] backend chosen")->field("backend"), "software");
  // Software HEVC is too slow for a live stream: H.264 is offered first.
  EXPECT_EQ(encoder->offered_codecs(), (std::vector<std::uint8_t>{corvane_host_core::traits::CODEC_H264,
                                                                  corvane_host_core::traits::CODEC_HEVC}));
}

TEST(HostPlatform, X11BackendsNeedAnXSession) {
  // The probes read DISPLAY and XDG_SESSION_TYPE; the rule they apply:
  using corvane_host_linux::x11::unusable_session;
  // The session type wins over DISPLAY: a Wayland session is refused even though a display is set.
  EXPECT_EQ(unusable_session("wayland", ":0"),
            "a Wayland session: X11 capture and input reach only X clients, not the screen");
  EXPECT_EQ(unusable_session("x11", std::nullopt), "no X display (DISPLAY is not set)");
  // An empty DISPLAY counts as not set, with the same message.
  EXPECT_EQ(unusable_session(std::nullopt, ""), "no X display (DISPLAY is not set)");
  EXPECT_EQ(unusable_session("x11", ":5"), std::nullopt);
  // An unknown session type is no reason to refuse as long as there is a display.
  EXPECT_EQ(unusable_session(std::nullopt, ":5"), std::nullopt);
}

}  // namespace
}  // namespace platform_factory_test
