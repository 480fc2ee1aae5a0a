// The host runtime on this machine's real backends: a host process on an
// Xvfb screen of 3200 x 1800 painted red (XShm capture, FFmpeg's H.264,
// XTEST), and a viewer process that offers only H.264, moves the pointer and
// writes the stream it receives to a file. FFmpeg reads that stream on its
// own: H.264 at the capture extent of 2560 x 1440, red at its centre; the
// viewer's move to the middle of the picture lands in the middle of the
// screen. Then the X server under a host restarts on the same display in
// the middle of a session: the session stays up and pictures come again.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_server.h"

namespace host_stream_xvfb_test {
namespace {
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;
using corvane_testkit::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One side's state directory and program.
struct Side {
  TempDir config;
  std::string program;
  std::map<std::string, std::string> env;

  explicit Side(std::string name) : program(corvane_testkit::test_program(std::move(name)).string()) {}

  ChildOptions options() const {
    ChildOptions o;
    o.env = env;
    o.env["XDG_CONFIG_HOME"] = config.path().string();
    o.env["CORVANE_LOG"] = "info";
    o.timeout = 60s;
    return o;
  }
  std::vector<std::string> identity() const {
    const auto r = corvane_testkit::run_child({program, "init"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return words(r.out);
  }
  int run(std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    return corvane_testkit::run_child(args, options()).exit_code;
  }
  std::unique_ptr<BackgroundChild> start(std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    return std::make_unique<BackgroundChild>(args, options());
  }
};

// A host on `x` (the real backends, no audio) and a viewer paired with it.
struct PairedSides {
  Side host{"corvane-test-host"};
  Side viewer{"corvane-test-viewer"};
  std::vector<std::string> h;  // the host's device id and key

  explicit PairedSides(const corvane_testkit::XServer& x) {
    host.env = {{"DISPLAY", x.display()}, {"CORVANE_HOST_DISABLE_AUDIO", "1"}};
    h = host.identity();
    const auto v = viewer.identity();
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(v.size(), 2u);
    if (h.size() != 2 || v.size() != 2) return;
    EXPECT_EQ(host.run({"pair", v[0], v[1]}), 0);
    EXPECT_EQ(viewer.run({"pin", h[0], h[1]}), 0);
  }
  // Starts the host's runtime; its LAN URL, empty when it did not come up.
  std::string serve(std::unique_ptr<BackgroundChild>& served) const {
    served = host.start({"serve", "--runtime", "--real-platform"});
    const auto port = line_starting(*served, "lan-port ");
    if (!port) {
      served->close_stdin();
      ADD_FAILURE() << served->wait(10s).err;
      return {};
    }
    return "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
  }
};

corvane_testkit::ChildResult run_tool(const std::vector<std::string>& argv) {
  ChildOptions o;
  o.timeout = 60s;
  return corvane_testkit::run_child(argv, o);
}

TEST(HostStreamOnXvfb, H264AtTheCaptureExtentRedAtItsCentreAndTheMoveLandsOnTheScreen) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = corvane_testkit::XServer::xvfb(3200, 1800);
  ASSERT_EQ(x->run({"/usr/bin/xsetroot", "-solid", "red"}).exit_code, 0);
  ASSERT_EQ(x->run({"/usr/bin/xdotool", "mousemove", "10", "10"}).exit_code, 0);

  PairedSides sides(*x);
  ASSERT_FALSE(testing::Test::HasFailure());
  const auto& h = sides.h;
  std::unique_ptr<BackgroundChild> served;
  const std::string url = sides.serve(served);
  ASSERT_FALSE(url.empty());

  TempDir out;
  const auto dump = (out.path() / "stream.h264").string();
  auto client = sides.viewer.start({"connect", url, h[0], "--codec", "h264", "--move", "1280,720", "--frames", "3",
                              "--dump", dump});
  ASSERT_TRUE(line_starting(*client, "established ")) << client->wait(10s).err;
  EXPECT_EQ(line_starting(*client, "moved "), "moved 1280,720");
  const auto frames = line_starting(*client, "frames", 60s);
  ASSERT_TRUE(frames) << (served->close_stdin(), served->wait(10s).err);
  EXPECT_EQ(*frames, "frames 3 config-first=1 keyframe-first=1");
  EXPECT_EQ(line_starting(*client, ""), "pong 00000000000004d2");

  // The pointer is where the viewer put it.
  const auto where = x->run({"/usr/bin/xdotool", "getmouselocation"});
  EXPECT_TRUE(where.out.starts_with("x:1600 y:900 ")) << where.out;

  client->close_stdin();
  EXPECT_EQ(line_starting(*client, ""), "ended");
  EXPECT_EQ(client->wait(30s).exit_code, 0);
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_EQ(host_done.exit_code, 0);
  EXPECT_NE(host_done.err.find("codec negotiated for session codec=h264"), std::string::npos) << host_done.err;

  // FFmpeg's reading of the stream.
  const auto probe = run_tool({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0",
                               "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", dump});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "h264,2560,1440\n") << probe.err;
  const auto centre = run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "h264", "-i", dump, "-frames:v", "1", "-vf",
                                "crop=2:2:1279:719", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(centre.exit_code, 0) << centre.err;
  ASSERT_EQ(centre.out.size(), 12u);
  for (std::size_t px = 0; px < 4; ++px) {
    const auto r = static_cast<unsigned char>(centre.out[px * 3]);
    const auto g = static_cast<unsigned char>(centre.out[px * 3 + 1]);
    const auto b = static_cast<unsigned char>(centre.out[px * 3 + 2]);
    EXPECT_GT(r, 200) << "pixel " << px;
    EXPECT_LT(g, 60) << "pixel " << px;
    EXPECT_LT(b, 60) << "pixel " << px;
  }
}

// A viewer's own offer (HEVC, then H.264) meets the host's list: where only
// software encoders come up (no render node here), the host's H.264 first.
TEST(HostStreamOnXvfb, WithOnlySoftwareEncodersTheViewersDefaultOfferGetsH264) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine may have a hardware encoder";
  auto x = corvane_testkit::XServer::xvfb(640, 480);
  ASSERT_EQ(x->run({"/usr/bin/xsetroot", "-solid", "blue"}).exit_code, 0);
  PairedSides sides(*x);
  ASSERT_FALSE(testing::Test::HasFailure());
  std::unique_ptr<BackgroundChild> served;
  const std::string url = sides.serve(served);
  ASSERT_FALSE(url.empty());

  TempDir out;
  const auto dump = (out.path() / "stream.bin").string();
  auto client = sides.viewer.start({"connect", url, sides.h[0], "--frames", "2", "--dump", dump});
  ASSERT_TRUE(line_starting(*client, "established ")) << client->wait(10s).err;
  const auto frames = line_starting(*client, "frames", 60s);
  ASSERT_TRUE(frames) << (served->close_stdin(), served->wait(10s).err);
  client->close_stdin();
  (void)client->wait(30s);
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_NE(host_done.err.find("[CV-HOST] video codecs offered codecs=h264,hevc encoder_backend=SoftwareSync"),
            std::string::npos)
      << host_done.err;
  EXPECT_NE(host_done.err.find("codec negotiated for session codec=h264"), std::string::npos) << host_done.err;
  const auto probe = run_tool({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-show_entries", "stream=codec_name",
                               "-of", "csv=p=0", dump});
  EXPECT_EQ(probe.out, "h264\n") << probe.err;
}

TEST(HostStreamOnXvfb, AfterTheXServerRestartsOnTheSameDisplayPicturesComeAgain) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = corvane_testkit::XServer::xvfb(640, 480);
  PairedSides sides(*x);
  ASSERT_FALSE(testing::Test::HasFailure());
  std::unique_ptr<BackgroundChild> served;
  const std::string url = sides.serve(served);
  ASSERT_FALSE(url.empty());
  auto client = sides.viewer.start({"connect", url, sides.h[0], "--hold"});
  ASSERT_TRUE(line_starting(*client, "holding", 30s)) << client->wait(10s).err;
  client->write_stdin("frames 5\n");
  ASSERT_EQ(line_starting(*client, "frames", 30s), "frames 5");

  const auto restarted = std::chrono::steady_clock::now();
  x->restart();
  // A ping first: what the host sent before the restart is behind its pong.
  client->write_stdin("\n");
  EXPECT_TRUE(line_starting(*client, "pong ", 30s));
  client->write_stdin("frames 5\n");
  EXPECT_EQ(line_starting(*client, "frames", 30s), "frames 5");
  // Pictures again within 20 s of the X server's restart.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 20s);

  client->close_stdin();
  EXPECT_EQ(line_starting(*client, "ended", 30s), "ended");
  EXPECT_EQ(client->wait(30s).exit_code, 0);
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_EQ(host_done.exit_code, 0);
  EXPECT_NE(host_done.err.find("[CV-HOST-CAPTURE] reconnected to the X display"), std::string::npos) << host_done.err;
  EXPECT_EQ(host_done.err.find("screen capture will not restart"), std::string::npos) << host_done.err;
}

}  // namespace
}  // namespace host_stream_xvfb_test
