// The host runtime on a headless GNOME desktop (mutter with PipeWire,
// started by the test): a host process on the machine's real backends,
// which pick GNOME's ScreenCast and RemoteDesktop, streams a Wayland
// client's four-colour picture to a viewer process that offers H.264 and
// moves the pointer; FFmpeg reads the stream on its own (each quadrant's
// colour at its centre) and the client reports the move where the viewer
// put it.
#include <gtest/gtest.h>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/wayland_session.h"
#include "two_processes.h"

namespace host_stream_wayland_test {
namespace {
using corvane_testkit::ChildOptions;
using corvane_testkit::TempDir;
using namespace std::chrono_literals;

TEST(HostStreamOnGnomeWayland, TheClientsPictureReachesTheViewerAndTheMoveReachesTheClient) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Wayland);
  auto desktop = corvane_testkit::WaylandSession::start();
  auto client = desktop->spawn(corvane_testkit::wayland_client_argv());
  ASSERT_TRUE(corvane_testkit::line_starting(*client, "ready", 30s)) << desktop->logs();
  client->write_stdin("pattern\n");
  ASSERT_TRUE(corvane_testkit::line_starting(*client, "drawn", 10s));

  two_processes::Side host("corvane-test-host");
  two_processes::Side viewer("corvane-test-viewer");
  ASSERT_EQ(host.run({"pair", viewer.device_id, viewer.public_key}).exit_code, 0);
  ASSERT_EQ(viewer.run({"pin", host.device_id, host.public_key}).exit_code, 0);

  auto env = desktop->env();
  env["CORVANE_HOST_DISABLE_AUDIO"] = "1";
  auto served = host.start({"serve", "--runtime", "--real-platform"}, env);
  const std::string url = two_processes::lan_url(*served);
  ASSERT_FALSE(url.empty()) << (served->close_stdin(), served->wait(10s).err);

  TempDir out;
  const auto dump = (out.path() / "stream.h264").string();
  auto session = viewer.start({"connect", url, host.device_id, "--codec", "h264", "--move", "640,360", "--frames", "3", "--dump",
                               dump});
  ASSERT_TRUE(corvane_testkit::line_starting(*session, "established ")) << session->wait(10s).err;
  EXPECT_EQ(corvane_testkit::line_starting(*session, "moved "), "moved 640,360");
  const auto frames = corvane_testkit::line_starting(*session, "frames", 60s);
  ASSERT_TRUE(frames) << (served->close_stdin(), served->wait(10s).err);
  EXPECT_EQ(*frames, "frames 3 config-first=1 keyframe-first=1");
  // The move, through Mutter's RemoteDesktop, at the client.
  EXPECT_EQ(corvane_testkit::line_starting(*client, "motion 640 360", 10s), "motion 640 360");

  session->close_stdin();
  EXPECT_EQ(corvane_testkit::line_starting(*session, "ended"), "ended");
  EXPECT_EQ(session->wait(30s).exit_code, 0);
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_EQ(host_done.exit_code, 0);
  EXPECT_NE(host_done.err.find("backend chosen capability=screen capture backend=gnome-screencast"),
            std::string::npos)
      << host_done.err;
  EXPECT_NE(host_done.err.find("backend chosen capability=input injector backend=gnome-remote-desktop"),
            std::string::npos);

  // FFmpeg's reading of the stream: 1280x720, each quadrant's colour.
  ChildOptions tool;
  tool.timeout = 60s;
  const auto probe = corvane_testkit::run_child({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-select_streams",
                                                 "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", dump},
                                                tool);
  EXPECT_EQ(probe.out, "1280,720\n") << probe.err;
  // Each quadrant's centre, 2x2 pixels (red, green over blue, white).
  const int want[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  const char* crops[4] = {"crop=2:2:319:179", "crop=2:2:959:179", "crop=2:2:319:539", "crop=2:2:959:539"};
  for (std::size_t q = 0; q < 4; ++q) {
    const auto rgb = corvane_testkit::run_child({"/usr/bin/ffmpeg", "-v", "error", "-f", "h264", "-i", dump, "-frames:v",
                                                 "1", "-vf", crops[q], "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                                tool);
    ASSERT_EQ(rgb.exit_code, 0) << rgb.err;
    ASSERT_EQ(rgb.out.size(), 12u);
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(static_cast<unsigned char>(rgb.out[c]), want[q][c], 40) << "quadrant " << q << " channel " << c;
    }
  }
  client->write_stdin("quit\n");
  client->wait(10s);
}

}  // namespace
}  // namespace host_stream_wayland_test
