// The host runtime on a screen of its own and this process as its viewer,
// for the benchmarks that time a whole session on this machine:
//   host    corvane-test-host serve --runtime --real-platform on an Xvfb
//           screen (steel blue), paired with this process's viewer;
//   viewer  the desktop's App on the GTK display of this process
//           (XvfbGtk), connecting over the host's LAN URL on 127.0.0.1.
// connect() and disconnect() run on a worker thread while the main thread
// runs the GTK main loop (XvfbGtk::run_on_worker). And the small helpers
// their tallies share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_server.h"

namespace bench {

inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The value below which a share `q` (0..1) of the samples lies, by the
// nearest rank; 0 for none.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::clamp(q, 0.0, 1.0) * static_cast<double>(v.size() - 1) + 0.5);
  return v[rank];
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct RuntimeSession {
  std::unique_ptr<corvane_testkit::XServer> screen;  // the host's
  corvane_testkit::TempStateDir state;
  corvane_testkit::TempDir host_config;
  std::unique_ptr<corvane_testkit::BackgroundChild> host;
  std::shared_ptr<corvane_desktop::app::App> app;
  std::string host_id, url, error;
  std::vector<std::string> host_lines;  // the host's event lines read so far

  bool start(std::uint32_t width = 1280, std::uint32_t height = 720) {
    screen = corvane_testkit::XServer::xvfb(width, height);
    (void)screen->run({"/usr/bin/xsetroot", "-solid", "steelblue"});
    return start_in({{"DISPLAY", screen->display()}});
  }

  // The same with the host in a desktop of the caller's (its environment:
  // a Wayland session's, say) instead of an Xvfb screen of its own.
  bool start_in(std::map<std::string, std::string> desktop) {
    using namespace std::chrono_literals;
    namespace storage = corvane_core::storage;
    const auto viewer_id = storage::get_or_create_client_device_id();
    const auto viewer_keys = corvane_core::crypto::load_or_generate_client_keypair();
    if (!viewer_id || !viewer_keys) return fail("viewer identity");
    corvane_testkit::ChildOptions o;
    o.env = std::move(desktop);
    o.env["CORVANE_HOST_DISABLE_AUDIO"] = "1";
    o.env["XDG_CONFIG_HOME"] = host_config.path().string();
    o.env["CORVANE_LOG"] = "info";
    o.timeout = 3600s;
    const std::string program = corvane_testkit::test_program("corvane-test-host").string();
    const auto init = corvane_testkit::run_child({program, "init"}, o);
    const auto h = words(init.out);
    if (init.exit_code != 0 || h.size() != 2) return fail("host init");
    host_id = h[0];
    if (corvane_testkit::run_child({program, "pair", *viewer_id, corvane_core::base64::encode(viewer_keys->public_key)},
                                   o)
            .exit_code != 0) {
      return fail("host pair");
    }
    if (!storage::add_paired_host_with_origin(h[0], h[1], "Bench Host", storage::PairingOrigin::Code)) {
      return fail("viewer pin");
    }
    host = std::make_unique<corvane_testkit::BackgroundChild>(
        std::vector<std::string>{program, "serve", "--runtime", "--real-platform"}, o);
    const auto port = corvane_testkit::line_starting(*host, "lan-port ");
    if (!port) return fail("host did not serve");
    url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
    app = std::make_shared<corvane_desktop::app::App>(corvane_platform_linux::main_loop::glib_main_thread(),
                                                      state.state_dir());
    return true;
  }

  // Connects and waits for the first picture on screen; false when the
  // connect is refused or no picture comes within 30 s. Worker thread.
  bool connect() {
    using namespace std::chrono_literals;
    namespace vc = corvane_desktop::viewer_commands;
    const auto started = corvane_testkit::run_awaitable(vc::start_viewer_session(app, host_id, url));
    const bool shown = started && *started == "connecting" &&
                       corvane_testkit::eventually([] { return vc::VIEWER_FIRST_FRAME_STAMPED.load(); }, 30s);
    drain();
    return shown;
  }

  // Disconnects and waits until the slot is idle again. Worker thread.
  void disconnect() {
    using namespace std::chrono_literals;
    namespace vc = corvane_desktop::viewer_commands;
    vc::disconnect_viewer(app);
    (void)corvane_testkit::eventually(
        [] { return vc::get_viewer_status().connection_state == vc::ViewerConnectionState::Idle && !vc::VIEWER_STARTED; },
        30s);
    drain();
  }

  // Reads what the host wrote since the last read: its event lines into
  // host_lines, its log kept for stop_host. A host whose pipes are left
  // full stalls at its next log line.
  void drain() {
    using namespace std::chrono_literals;
    while (auto line = host->read_line(1ms)) host_lines.push_back(*line);
  }

  // Ends the host and returns its log (stderr); the rest of its event
  // lines go to host_lines.
  std::string stop_host() {
    using namespace std::chrono_literals;
    host->close_stdin();
    auto done = host->wait(30s);
    std::istringstream out(done.out);
    for (std::string line; std::getline(out, line);) host_lines.push_back(line);
    return std::move(done.err);
  }

  bool fail(const char* what) {
    error = what;
    return false;
  }
};

}  // namespace bench
