// An RDP connection through an SSH jump host, ours against xfreerdp through
// `ssh -L`, in one run, to the same server through the same sshd:
//   server   freerdp-shadow-cli (no authentication, TLS security) on an Xvfb
//            of 1024x768 painted in one colour;
//   jump     an sshd of the run's own on 127.0.0.1 (testkit's TestSshd), the
//            account running the benchmark logging in with a key file;
//   ours     this program again as a child (`bench_rdp_jump viewer ...`):
//            the desktop's App on a second Xvfb, the jump host's key probed
//            and the tunnel opened with that key accepted, as the page and
//            rdp_start_session do (tunnel::ssh_host_key, tunnel::prepare),
//            then live::start; the profile is pinned to the shadow's
//            certificate and has a 1024x768 desktop;
//   xfreerdp `ssh -N -L <local port>:127.0.0.1:<server port>` with the same
//            key, and once ssh says it listens, xfreerdp /gfx:AVC420
//            /size:1024x768 to the local port, on the second Xvfb.
// Each connect is timed from the start of the first process (our child; the
// ssh of xfreerdp's forward) to the server's colour on the second screen
// (one row of it read every 1 ms); kConnects of each, in turn. It ends with
// the medians' ratio:
//   ratio jump_first_frame <ours/xfreerdp>
//
//   taskset -c 7-10 build/bench/bench_rdp_jump
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/credentials.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/glib_main_loop.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/shadow_rdp.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_sshd.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "runtime_session.h"

namespace bench_rdp_jump {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;

constexpr std::uint32_t kHostW = 1024, kHostH = 768;
constexpr std::uint32_t kViewW = 1280, kViewH = 1024;
// A row that crosses both clients' windows (each at the screen's top left).
constexpr std::int32_t kRow = 400;
constexpr int kConnects = 10;  // of each client
constexpr auto kFirstFrameWithin = 40s;
constexpr std::uint32_t kColour = 0xFF5500;
constexpr int kTolerance = 40;  // AVC420 is lossy

bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>(got >> shift & 0xFF) - static_cast<int>(want >> shift & 0xFF)) > kTolerance) {
      return false;
    }
  }
  return true;
}

// Whether the row shows the server's colour anywhere.
bool shows(corvane_testkit::XPainter& view) {
  const auto row = view.read(0, kRow, kViewW, 1);
  return std::any_of(row.begin(), row.end(), [](std::uint32_t px) { return near(px, kColour); });
}

// ---------------------------------------------------------------- our child

// The profile remembers no password, so the store is never asked.
class NoStore final : public corvane_desktop::rdp::credentials::CredentialStore {
 public:
  std::expected<std::optional<corvane_desktop::rdp::secret::Secret>, corvane_desktop::rdp::credentials::CredentialError>
  load(std::string_view) override {
    return std::optional<corvane_desktop::rdp::secret::Secret>{};
  }
  std::expected<void, corvane_desktop::rdp::credentials::CredentialError> store(
      std::string_view, const corvane_desktop::rdp::secret::Secret&) override {
    return {};
  }
  std::expected<void, corvane_desktop::rdp::credentials::CredentialError> remove(std::string_view) override {
    return {};
  }
  bool available() override { return false; }
};

struct ViewerArgs {
  std::uint16_t rdp_port = 0;
  std::uint16_t ssh_port = 0;
  std::string user, key, pin;
};

// The child: the desktop's App on $DISPLAY; off the main thread, the jump
// host's key probed, the tunnel opened with it and the live session started
// as rdp_start_session starts them; the GTK main loop on the main thread
// until SIGTERM; then the program's exit path.
int run_viewer(const ViewerArgs& a) {
  namespace rdp = corvane_desktop::rdp;
  namespace live = rdp::live_session::live;
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  if (!corvane_testkit::XvfbGtk::init_on_display_from_environment()) {
    std::fprintf(stderr, "GTK did not start on %s\n", std::getenv("DISPLAY"));
    return 2;
  }
  corvane_testkit::TempStateDir state;
  corvane_testkit::TempDir data;
  auto app = std::make_shared<corvane_desktop::app::App>(corvane_platform_linux::main_loop::glib_main_thread(),
                                                         data.path() / "app");
  int code = 0;
  corvane_testkit::run_main_loop_until_sigterm([&] {
    rdp::profile::RdpProfile profile;
    profile.id = "bench-jump";
    profile.name = "bench";
    profile.host = "127.0.0.1";
    profile.port = a.rdp_port;
    profile.username = "bench";
    profile.security = rdp::profile::SecurityMode::TlsOnly;
    profile.desktop_size = rdp::profile::DesktopSize::fixed(kHostW, kHostH);
    profile.pinned_cert_sha256 = a.pin;
    corvane_ssh_tunnel::SshJump jump;
    jump.host = "127.0.0.1";
    jump.port = a.ssh_port;
    jump.username = a.user;
    jump.auth = corvane_ssh_tunnel::SshAuth::key_file(a.key);
    profile.reach_via_ssh = jump;

    auto key = corvane_testkit::run_awaitable(rdp::tunnel::ssh_host_key(profile.id, jump));
    if (!key) {
      std::fprintf(stderr, "the jump host's key was not read: %s\n", key.error().c_str());
      code = 3;
      return false;
    }
    rdp::tunnel::TunnelRequest request;
    request.ssh_setup_generation = key->generation;
    request.ssh_accept_fingerprint = key->fingerprint;
    auto pending = corvane_testkit::run_awaitable(rdp::tunnel::prepare(profile, std::move(request)));
    if (!pending) {
      std::fprintf(stderr, "the tunnel did not open: %s\n", pending.error().c_str());
      code = 3;
      return false;
    }
    rdp::commands::RdpConnectAccepted accepted;
    accepted.profile_id = profile.id;
    accepted.host = profile.host;
    accepted.port = a.rdp_port;
    accepted.username = profile.username;
    accepted.has_pinned_certificate = true;
    NoStore store;
    // The shadow server asks for no password; the engine is handed one all
    // the same, as a typed one would be.
    auto started = live::start(app, profile, accepted, rdp::secret::Secret("unused"), store);
    if (!started) {
      std::fprintf(stderr, "the session did not start: %s\n", started.error().c_str());
      code = 3;
      return false;
    }
    pending->disarm();  // the session's pump thread takes the tunnel
    return true;
  });
  live::end_at_exit();
  corvane_desktop::rdp::tunnel::cancel_pending();
  app->stop_accepting();
  const auto last = live::snapshot();
  if (last.failure) std::fprintf(stderr, "the session failed: %s\n", last.failure->c_str());
  return code;
}

// ---------------------------------------------------------------- the run

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void stop(std::unique_ptr<BackgroundChild>& child, const char* name) {
  if (!child) return;
  const auto r = child->stop(5s);
  if (r.exit_code > 0 && !r.err.empty()) {
    std::fprintf(stderr, "%s (exit %d) %s\n", name, r.exit_code, r.err.substr(0, 600).c_str());
  }
  child.reset();
}

// One connect: the processes it started (stopped by the caller) and when
// the colour showed, in seconds from the first start.
struct Connect {
  std::vector<std::unique_ptr<BackgroundChild>> processes;
  std::optional<double> first_frame;
};

std::optional<double> wait_for_colour(corvane_testkit::XPainter& view, Clock::time_point t0) {
  auto due = Clock::now();
  while (Clock::now() - t0 < kFirstFrameWithin) {
    if (shows(view)) return seconds_since(t0);
    due += 1ms;
    std::this_thread::sleep_until(due);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace bench_rdp_jump

int main(int argc, char** argv) {
  using namespace bench_rdp_jump;
  ::setenv("WLOG_LEVEL", "ERROR", 0);
  if (argc == 7 && std::string(argv[1]) == "viewer") {
    ViewerArgs a;
    a.rdp_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    a.ssh_port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    a.user = argv[4];
    a.key = argv[5];
    a.pin = argv[6];
    return run_viewer(a);
  }
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);

  std::printf("stage server: freerdp-shadow-cli on Xvfb %ux%u, sshd on 127.0.0.1\n", kHostW, kHostH);
  std::fflush(stdout);
  auto server = corvane_testkit::ShadowRdp::start_tls(kHostW, kHostH);
  server->painter().fill(0, 0, kHostW, kHostH, kColour);
  server->painter().sync();
  const std::string pin = server->pin_sha256();
  const std::uint16_t port = server->port();
  corvane_testkit::TestSshd sshd;
  if (!sshd.start()) {
    std::fprintf(stderr, "sshd did not start: %s\n", sshd.error.c_str());
    return 1;
  }
  const auto ssh_port = static_cast<std::uint16_t>(sshd.port);

  auto view_x = corvane_testkit::XServer::xvfb(kViewW, kViewH);
  const std::string view_display = view_x->display();
  corvane_testkit::XPainter view(view_display);
  std::printf("stage viewers: Xvfb %ux%u %s\n", kViewW, kViewH, view_display.c_str());
  std::fflush(stdout);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child_options = [&] {
    ChildOptions o;
    o.env["DISPLAY"] = view_display;
    o.env["WLOG_LEVEL"] = "ERROR";
    o.env["NO_AT_BRIDGE"] = "1";
    o.env["GDK_BACKEND"] = "x11";
    o.timeout = 3600s;
    return o;
  };

  const auto ours = [&](Connect& c, Clock::time_point t0) {
    c.processes.push_back(std::make_unique<BackgroundChild>(
        std::vector<std::string>{self, "viewer", std::to_string(port), std::to_string(ssh_port), sshd.user(),
                                 sshd.client_key().string(), pin},
        child_options()));
    c.first_frame = wait_for_colour(view, t0);
  };
  const auto theirs = [&](Connect& c, Clock::time_point t0) {
    const std::uint16_t local = corvane_testkit::free_tcp_port();
    std::vector<std::string> ssh{"/usr/bin/ssh", "-N", "-v", "-p", std::to_string(ssh_port), "-o",
                                 "ExitOnForwardFailure=yes", "-L",
                                 "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(port)};
    for (const auto& o : sshd.client_options()) ssh.push_back(o);
    ssh.push_back(sshd.login());
    c.processes.push_back(std::make_unique<BackgroundChild>(ssh, child_options()));
    // ssh says so once the forward listens (after its log-in); looked at
    // every 1 ms, as the screen is.
    const auto listening = [&] {
      while (Clock::now() - t0 < kFirstFrameWithin) {
        if (c.processes[0]->stderr_so_far().find("Local forwarding listening on") != std::string::npos) return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    if (!listening()) return;
    c.processes.push_back(std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/xfreerdp", "/v:127.0.0.1:" + std::to_string(local), "/cert:ignore",
                                 "/sec:tls", "-authentication", "/gfx:AVC420",
                                 "/size:" + std::to_string(kHostW) + "x" + std::to_string(kHostH)},
        child_options()));
    c.first_frame = wait_for_colour(view, t0);
  };

  struct Client {
    const char* name;
    std::function<void(Connect&, Clock::time_point)> connect;
    std::vector<double> first_frame_ms;
  };
  std::vector<Client> clients{{"ours", ours, {}}, {"xfreerdp", theirs, {}}};

  std::printf("stage connects: %d each, in turn\n", kConnects);
  std::fflush(stdout);
  for (int i = 0; i < kConnects; ++i) {
    for (auto& client : clients) {
      Connect c;
      client.connect(c, Clock::now());
      // The viewer first, then the forward it went through.
      for (auto it = c.processes.rbegin(); it != c.processes.rend(); ++it) stop(*it, client.name);
      if (!c.first_frame) {
        std::fprintf(stderr, "%s: connect %d showed no picture\n", client.name, i + 1);
        return 1;
      }
      client.first_frame_ms.push_back(*c.first_frame * 1000);
      // The window has gone before the next start.
      (void)corvane_testkit::eventually([&] { return !shows(view); }, 5s);
      std::this_thread::sleep_for(300ms);
    }
  }
  for (const auto& c : clients) {
    std::printf("%-8s first frame through the jump host: median %.0f ms (min %.0f, max %.0f, %zu connects)\n", c.name,
                bench::median(c.first_frame_ms), *std::min_element(c.first_frame_ms.begin(), c.first_frame_ms.end()),
                *std::max_element(c.first_frame_ms.begin(), c.first_frame_ms.end()), c.first_frame_ms.size());
  }
  const double theirs_ms = bench::median(clients[1].first_frame_ms);
  const double ratio = theirs_ms > 0 ? bench::median(clients[0].first_frame_ms) / theirs_ms : 0;
  // Judged on the ratio as printed.
  std::printf("goal jump_first_frame at most 1.0: %s\n", std::round(ratio * 1000) / 1000 <= 1.0 ? "met" : "not met");
  std::printf("ratio jump_first_frame %.3f\n", ratio);
  return 0;
}
