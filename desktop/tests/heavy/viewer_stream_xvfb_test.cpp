// A real viewer session on two X servers: the host runtime in its own
// process capturing an Xvfb screen of 1280 x 720 (XShm, FFmpeg's encoder),
// and this process as the viewer on another Xvfb, through the connect
// command, its window and the session loop. The status reaches streaming
// with frames shown and bytes arriving.
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/rosters.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace viewer_stream_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace vc = corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
namespace main_loop = corvane_platform_linux::main_loop;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(ViewerStreamXvfb, TheStatusReachesStreamingWithFramesAndBytes) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  // The first viewer command fixes the state folder for the rest of the
  // process: after another case the viewer would use that case's removed
  // folder instead of its own, so the case runs in a fresh process.
  if (corvane_testkit::ran_in_fresh_process()) return;
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  auto screen = corvane_testkit::XServer::xvfb(1280, 720);
  ASSERT_EQ(screen->run({"/usr/bin/xsetroot", "-solid", "steelblue"}).exit_code, 0);

  // This process is the viewer, with its own state.
  corvane_testkit::TempStateDir state;
  const auto viewer_id = storage::get_or_create_client_device_id();
  const auto viewer_keys = corvane_core::crypto::load_or_generate_client_keypair();
  ASSERT_TRUE(viewer_id && viewer_keys);

  corvane_testkit::TempDir host_config;
  corvane_testkit::ChildOptions host_options;
  host_options.env = {{"DISPLAY", screen->display()},
                      {"CORVANE_HOST_DISABLE_AUDIO", "1"},
                      {"XDG_CONFIG_HOME", host_config.path().string()},
                      {"CORVANE_LOG", "info"}};
  host_options.timeout = 60s;
  const std::string host_program = corvane_testkit::test_program("corvane-test-host").string();
  const auto init = corvane_testkit::run_child({host_program, "init"}, host_options);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const auto host = words(init.out);
  ASSERT_EQ(host.size(), 2u);
  ASSERT_EQ(corvane_testkit::run_child({host_program, "pair", *viewer_id,
                                        corvane_core::base64::encode(viewer_keys->public_key)},
                                       host_options)
                .exit_code,
            0);
  ASSERT_TRUE(storage::add_paired_host_with_origin(host[0], host[1], "Test Host", storage::PairingOrigin::Code));

  corvane_testkit::BackgroundChild served({host_program, "serve", "--runtime", "--real-platform"}, host_options);
  const auto port = line_starting(served, "lan-port ");
  ASSERT_TRUE(port) << (served.close_stdin(), served.wait(10s).err);
  const std::string url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";

  // The session build takes the application's data folder as the state.
  auto app = std::make_shared<corvane_desktop::app::App>(main_loop::glib_main_thread(), state.state_dir());
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    const auto started = corvane_testkit::run_awaitable(vc::start_viewer_session(app, host[0], url));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "connecting");
    vc::ViewerStatus status;
    const bool streaming = corvane_testkit::eventually(
        [&] {
          status = vc::get_viewer_status();
          return status.connection_state == vc::ViewerConnectionState::Streaming && status.recv_fps > 0 &&
                 status.throughput_kbps > 0;
        },
        60s);
    EXPECT_TRUE(streaming) << status.to_json().dump();
    EXPECT_EQ(status.transport, std::string("lan"));
    vc::disconnect_viewer(app);
    EXPECT_TRUE(corvane_testkit::eventually(
        [] { return vc::get_viewer_status().connection_state == vc::ViewerConnectionState::Idle; }, 20s));
  });
  corvane_testkit::reset_viewer_slot();
  served.close_stdin();
  EXPECT_EQ(served.wait(30s).exit_code, 0);
}

}  // namespace
}  // namespace viewer_stream_xvfb_test
