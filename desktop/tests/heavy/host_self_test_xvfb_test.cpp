// The host self test on this machine's own backends: an X server of
// 1280 x 720 and a sound server with a null sink, then without the sound
// server.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane_desktop/host_self_test.h"
#include "corvane_host_linux/host_platform.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/x_server.h"

namespace host_self_test_xvfb_test {
namespace {

namespace hc = corvane_desktop::host_commands;

// Sets environment variables for the test's lifetime.
class EnvGuard {
 public:
  // Keeps the old value only the first time a name is set. Setting A to 1 and then to 2 still
  // restores what A held before the test.
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that was absent is removed again, which differs from leaving it set to an empty
  // string.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Each changed name with its value from before the first change; nullopt means it was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HostSelfTestOnXvfb, CaptureEncodeAudioAndThePointerMove) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  auto x = corvane_testkit::XServer::xvfb(1280, 720);
  auto pulse = corvane_testkit::PulseServer::start();
  // Declared after both servers, so it is destroyed before them and the environment stops naming
  // them while they still exist.
  EnvGuard env;
  env.set("DISPLAY", x->display());
  for (const auto& [name, value] : pulse->client_env()) env.set(name, value);
  {
    // The pointer starts at 17, 23, away from where the self test puts it, so the later position
    // check can't pass by chance. The sync and the end of the block finish the painting before
    // anything is captured.
    corvane_testkit::XPainter paint(x->display());
    paint.colour_bars(0, 0, 1280, 720);
    paint.move_pointer(17, 23);
    paint.sync();
  }

  // Made only after the environment is set, so whatever it reads there names this test's servers.
  auto platform = corvane_host_linux::make_host_platform();
  const auto report = hc::run_self_test(hc::self_test_backends(platform));
  const std::string json = hc::self_test_json(report);
  EXPECT_EQ(report.platform, "linux");
  EXPECT_EQ(report.capture_start, "ok") << json;
  ASSERT_TRUE(report.frame) << json;
  EXPECT_EQ(report.frame->width, 1280u);
  EXPECT_EQ(report.frame->height, 720u);
  // Four bytes a pixel with no padding between rows: 3,686,400 in all.
  EXPECT_EQ(report.frame->bytes, 1280u * 720u * 4u);
  ASSERT_TRUE(report.encode.starts_with("ok keyframe=true ")) << json;
  ASSERT_TRUE(report.encode.ends_with(" bytes")) << json;
  // The prefix is 17 characters and the suffix 6. In "ok keyframe=true 5120 bytes", 27 characters
  // long, this takes 4 from position 17 and gives 5120. The two asserts above must come first,
  // since a shorter text would break the subtraction.
  const auto size = std::stoull(report.encode.substr(17, report.encode.size() - 17 - 6));
  EXPECT_GT(size, 0u);
  EXPECT_EQ(report.audio_start, "ok") << json;
  EXPECT_EQ(report.input_inject, "ok") << json;
  EXPECT_TRUE(report.notes.empty()) << json;
  const auto where = x->run({"/usr/bin/xdotool", "getmouselocation"});
  EXPECT_TRUE(where.out.starts_with("x:200 y:200 ")) << where.out << where.err;

  // Without the sound server only audio fails.
  pulse->kill();
  // The same platform object is used again, so it has to notice the lost sound server by itself.
  const auto again = hc::run_self_test(hc::self_test_backends(platform));
  EXPECT_TRUE(again.audio_start.starts_with("ERR ")) << hc::self_test_json(again);
  // "ERR " is four characters, so a longer text means a reason follows it.
  EXPECT_GT(again.audio_start.size(), 4u);
  EXPECT_EQ(again.capture_start, "ok");
  EXPECT_EQ(again.input_inject, "ok");
}

}  // namespace
}  // namespace host_self_test_xvfb_test
