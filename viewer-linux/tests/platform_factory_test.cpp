/*
 * Checks how a ViewerPlatform settles on a backend for a capability: it tries the candidates in
 * their listed order, logs each refusal and goes on until one can be built. The tests pass in the
 * candidate lists and a function that stands for the environment, so the variables of the machine
 * they run on have no say. What happened is read from two sides, the object handed back and the
 * log lines captured on the way. The LogCapture is therefore made before the platform is asked for
 * anything.
 */
#include "corvane_viewer_linux/platform_factory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/viewer_fakes.h"

namespace platform_factory_test {
namespace {

using namespace corvane_viewer_linux::platform_factory;
using corvane_testkit::LogCapture;
using corvane_testkit::RecordingDecoder;

using DecoderMade = std::expected<std::unique_ptr<traits::VideoDecoder>, backend::Refusal>;

// The video decoder list begins with a candidate that always refuses, so probing in order has to
// log one refusal and move on to the second. That second one keeps its own shared reference to the
// log, which stays alive with the candidate list. Capabilities not assigned here keep what
// empty_backends() gave them.
ViewerBackends fake_backends(std::shared_ptr<RecordingDecoder::Log> log) {
  ViewerBackends b = empty_backends();
  b.video_decoder.candidates = {
      {"vaapi", [](traits::DecodedSender&) -> DecoderMade {
         return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, "no /dev/dri"});
       }},
      {"software", [log](traits::DecodedSender& out) -> DecoderMade {
         RecordingDecoder::Options options;
         // The test decodes a unit with no configuration step before it, so the fake must not
         // insist on one.
         options.require_config = false;
         return std::make_unique<RecordingDecoder>(out, log, std::move(options));
       }}};
  b.audio_output.candidates = {{"fake", []() -> std::expected<std::unique_ptr<traits::AudioOutput>, backend::Refusal> {
                                  return std::make_unique<corvane_testkit::RecordingAudioOutput>();
                                }}};
  b.clipboard.candidates = {
      {"fake", []() -> std::expected<std::unique_ptr<corvane_core::platform::ClipboardProvider>, backend::Refusal> {
         return std::make_unique<corvane_testkit::FakeClipboardProvider>();
       }}};
  return b;
}

// The map is moved into the lambda, so the environment owns its values and outlives the caller's
// argument. A variable missing from the map reads as unset, not as an empty text.
backend::Environment table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view variable) -> std::optional<std::string> {
    // This map is searched by std::string only, hence the temporary key.
    auto it = values.find(std::string(variable));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The decoder the factory picks sends its pictures on the session's channel.
TEST(ViewerPlatform, TheDecoderIsBuiltOnTheSessionsChannel) {
  LogCapture log;
  auto decoder_log = std::make_shared<RecordingDecoder::Log>();
  ViewerPlatform platform(fake_backends(decoder_log), table({}));
  auto [tx, rx] = traits::decoded_channel();
  auto decoder = platform.video_decoder(tx);
  ASSERT_NE(decoder, nullptr);
  const std::uint8_t au[] = {0, 0, 0, 1, 0x65};
  // The 5 passed here comes back as the picture's pts_us, which ties the picture read from rx to
  // this call.
  ASSERT_TRUE(decoder->decode(au, true, 5));
  auto picture = rx.try_recv();
  ASSERT_TRUE(picture) << "a picture on the channel the factory was given";
  EXPECT_EQ(picture->get<corvane_testkit::TestPicture>()->pts_us, 5u);

  // The refusal must be logged even though the request as a whole succeeded with the next
  // candidate.
  auto refused = log.find("[CV-PLATFORM] backend refused");
  ASSERT_TRUE(refused) << log.dump();
  EXPECT_EQ(*refused->field("capability"), "video decoder");
  EXPECT_EQ(*refused->field("reason"), "unavailable");
  EXPECT_EQ(*refused->field("detail"), "no /dev/dri");
  EXPECT_NE(platform.audio_output(), nullptr);
  EXPECT_NE(platform.clipboard(), nullptr);
}

// Each round sets one variable to a name no candidate has and then asks for all three
// capabilities. A single warning that names this variable shows that its own capability read it
// and that the other two did not.
TEST(ViewerPlatform, EachCapabilityHonoursItsOwnOverrideVariable) {
  for (std::string_view variable :
       {VIDEO_DECODER_BACKEND_ENV, AUDIO_OUTPUT_BACKEND_ENV, std::string_view("CORVANE_CLIPBOARD_BACKEND")}) {
    LogCapture log;
    ViewerPlatform platform(fake_backends(std::make_shared<RecordingDecoder::Log>()),
                            table({{std::string(variable), "nonesuch"}}));
    auto [tx, rx] = traits::decoded_channel();
    platform.video_decoder(tx);
    platform.audio_output();
    platform.clipboard();
    auto warnings = log.with_message("[CV-PLATFORM] unknown backend override; probing in order");
    // Stops the test here on a wrong count, because the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1u) << variable << "\n" << log.dump();
    EXPECT_EQ(*warnings[0].field("variable"), variable);
  }
}

TEST(ViewerPlatform, ThisBuildsBackends) {
  LogCapture log;
  // The real candidate lists run with every variable unset, so the first backend that accepts is
  // the one chosen.
  ViewerPlatform platform(linux_backends(), table({}));
  auto [tx, rx] = traits::decoded_channel();
  EXPECT_NE(platform.video_decoder(tx), nullptr);
  EXPECT_EQ(*log.find("[CV-PLATFORM] backend chosen")->field("backend"), "ffmpeg");
  // Without this the next find() could answer with the decoder's line instead of the audio
  // output's.
  log.clear();
  // The sound server is reached by the first packet, not by the probe.
  EXPECT_NE(platform.audio_output(), nullptr);
  EXPECT_EQ(*log.find("[CV-PLATFORM] backend chosen")->field("backend"), "pulseaudio");
  EXPECT_EQ(log.count("[CV-PLATFORM] no backend"), 0u);
}

}  // namespace

namespace platform_factory_display_test {

// Without a GTK display (unit tests open none) the cairo sinks are refused
// as unavailable, and the log says why.
TEST(ViewerPlatform, TheCairoSinksNeedAnOpenDisplay) {
  LogCapture log;
  ViewerPlatform platform(linux_backends(), [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(platform.video_display(false), nullptr);
  EXPECT_EQ(platform.tile_display(), nullptr);
  std::vector<std::string> refused;
  // Only cairo's own refusals count, since other candidates may be refused as well. The expected
  // order is that of the two calls above.
  for (const auto& r : log.with_message("[CV-PLATFORM] backend refused")) {
    if (*r.field("backend") == "cairo" && *r.field("reason") == "unavailable") refused.push_back(*r.field("capability"));
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"video display", "tile display"})) << log.dump();
}

}  // namespace platform_factory_display_test
}  // namespace platform_factory_test
