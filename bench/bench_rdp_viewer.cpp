// The live RDP session's viewer against FreeRDP's own X11 client, both
// showing the same animated screen, in one run:
//   server   freerdp-shadow-cli (no authentication, TLS security) on an Xvfb
//            of 1280x720 where this program paints a 60 Hz animation:
//            colour bars moving across the screen under a band whose colour
//            is the frame number (four levels a channel, 64 codes in turn);
//   ours     this program again as a child (`bench_rdp_viewer viewer PORT
//            PIN`): the desktop's App on a second Xvfb and the live session
//            started as rdp_start_session starts it (live::start, its pump
//            thread, LiveRdpBackend into a ViewerWindow's CairoTileSink);
//            the profile is pinned to the shadow's certificate and has a
//            1280x720 desktop;
//   xfreerdp xfreerdp /gfx:AVC420 /size:1280x720 on the second Xvfb.
// Stages:
//   locate   each client once: the band is painted in two known colours in
//            turn and the second screen compared, which gives the spot where
//            that client shows the band;
//   passes   kPasses of kPassSeconds each, the clients in turn: the spot is
//            read every 1 ms (an xcb GetImage of one pixel) and every change
//            to another valid code is a frame shown; CPU seconds of the
//            client (utime + stime of /proc/<pid>/stat, its threads
//            included) over the same time, per frame shown;
//   connects kConnects each, in turn, the band held at one colour (the bars
//            still moving): from the client's process start to that colour
//            at its spot.
// It ends with the medians' ratios:
//   ratio fps <ours/xfreerdp>
//   ratio cpu_per_frame <ours/xfreerdp>
//   ratio first_frame <ours/xfreerdp>
//
//   taskset -c 7-10 build/bench/bench_rdp_viewer
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/credentials.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/glib_main_loop.h"
#include "corvane_testkit/shadow_rdp.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "runtime_session.h"

namespace bench_rdp_viewer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;

constexpr std::uint32_t kHostW = 1280, kHostH = 720;
constexpr std::uint32_t kViewW = 1600, kViewH = 1000;
constexpr std::uint32_t kBandH = 96;
constexpr std::uint32_t kFps = 60;
constexpr int kPasses = 3;  // of each client
constexpr double kPassSeconds = 20;
constexpr auto kSettle = 2s;  // after the first frame of a pass
constexpr int kConnects = 10;  // of each client
constexpr auto kFirstFrameWithin = 30s;
constexpr std::uint32_t kLevel = 85;  // four levels a channel: 0, 85, 170, 255
constexpr int kCodes = 64;
constexpr int kTolerance = 40;  // AVC420 is lossy
constexpr std::uint32_t kMarkA = 0xFF00FF, kMarkB = 0x00FF00, kConnectColour = 0xFF5500;

std::uint32_t code_colour(int code) {
  const auto c = static_cast<std::uint32_t>(code % kCodes);
  return (c % 4 * kLevel) << 16 | (c / 4 % 4 * kLevel) << 8 | (c / 16 % 4 * kLevel);
}

// The code a pixel shows, or -1 when a channel is between levels.
int pixel_code(std::uint32_t px) {
  int code = 0;
  const int weight[3] = {1, 4, 16};
  const int shift[3] = {16, 8, 0};
  for (int i = 0; i < 3; ++i) {
    const int v = static_cast<int>(px >> shift[i] & 0xFF);
    const int level = (v + static_cast<int>(kLevel) / 2) / static_cast<int>(kLevel);
    if (std::abs(v - level * static_cast<int>(kLevel)) > kTolerance) return -1;
    code += level * weight[i];
  }
  return code;
}

bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>(got >> shift & 0xFF) - static_cast<int>(want >> shift & 0xFF)) > kTolerance) {
      return false;
    }
  }
  return true;
}

// Whether the spot shows `colour` now.
bool shows(corvane_testkit::XPainter& view, std::int32_t x, std::int32_t y, std::uint32_t colour) {
  const auto px = view.read(x, y, 1, 1);
  return px.size() == 1 && near(px[0], colour);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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

// The child: the desktop's App on $DISPLAY, the live session to
// 127.0.0.1:port started off the main thread as the command does, the GTK
// main loop on the main thread until SIGTERM; then the program's exit path.
int run_viewer(std::uint16_t port, const std::string& pin) {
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
    profile.id = "bench";
    profile.name = "bench";
    profile.host = "127.0.0.1";
    profile.port = port;
    profile.username = "bench";
    profile.security = rdp::profile::SecurityMode::TlsOnly;
    profile.desktop_size = rdp::profile::DesktopSize::fixed(kHostW, kHostH);
    profile.pinned_cert_sha256 = pin;
    rdp::commands::RdpConnectAccepted accepted;
    accepted.profile_id = profile.id;
    accepted.host = profile.host;
    accepted.port = port;
    accepted.username = profile.username;
    accepted.has_pinned_certificate = true;
    NoStore store;
    // The shadow server asks for no password; the engine is handed one all
    // the same, as a typed one would be.
    auto started = live::start(app, profile, accepted, rdp::secret::Secret("unused"), store);
    if (!started) {
      std::fprintf(stderr, "the session did not start: %s\n", started.error().c_str());
      code = 3;
    }
    return started.has_value();
  });
  live::end_at_exit();
  app->stop_accepting();
  const auto last = live::snapshot();
  if (last.failure) std::fprintf(stderr, "the session failed: %s\n", last.failure->c_str());
  return code;
}

// ---------------------------------------------------------------- the run

// The animation on the server's screen, on a thread of its own: at kFps the
// bars move and the band shows the next code; held, the band keeps one
// colour while the bars go on moving (the shadow server sends what changes).
class Animation {
 public:
  explicit Animation(const std::string& display) : display_(display) {
    thread_ = std::thread([this] { run(); });
  }
  ~Animation() {
    stop_.store(true);
    thread_.join();
  }
  void play() { held_.store(-1); }
  void hold(std::uint32_t colour) {
    held_.store(colour);
    // Painted and on the screen once the thread has passed two frames.
    const auto seen = painted_.load();
    (void)corvane_testkit::eventually([&] { return painted_.load() >= seen + 2; }, 2s);
  }
  std::uint64_t frames() const { return frames_.load(); }

 private:
  void run() {
    corvane_testkit::XPainter paint(display_);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto due = Clock::now();
    while (!stop_.load()) {
      const auto held = held_.load();
      const auto n = frames_.fetch_add(1) + 1;
      paint.colour_bars(0, kBandH, kHostW, kHostH - kBandH, static_cast<std::uint32_t>(n * 8));
      paint.fill(0, 0, kHostW, kBandH,
                 held < 0 ? code_colour(static_cast<int>(n % kCodes)) : static_cast<std::uint32_t>(held));
      paint.sync();
      painted_.fetch_add(1);
      due += interval;
      const auto now = Clock::now();
      if (due < now) due = now;  // a late frame is not made up for
      std::this_thread::sleep_until(due);
    }
  }

  std::string display_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> held_{-1};
  std::atomic<std::uint64_t> frames_{0}, painted_{0};
  std::thread thread_;
};

using bench::Spot;

// One client: how to start it, and what it measured.
struct Client {
  std::string name;
  std::function<std::unique_ptr<BackgroundChild>()> start;
  std::optional<Spot> spot;
  std::vector<double> fps, cpu_per_frame, first_frame_ms, display_cpu_per_frame;
  std::vector<std::uint64_t> skipped;
};

void stop(std::unique_ptr<BackgroundChild>& child) {
  if (!child) return;
  const auto r = child->stop(5s);
  if (r.exit_code > 0 && !r.err.empty()) {
    std::fprintf(stderr, "(exit %d) %s\n", r.exit_code, r.err.substr(0, 600).c_str());
  }
  child.reset();
}

// Where the client shows the band on the viewer's screen: the box of the
// pixels that show the first mark and then the second, once it is about as
// big as the band.
std::optional<Spot> locate(Animation& animation, corvane_testkit::XPainter& view, std::chrono::seconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    animation.hold(kMarkA);
    std::this_thread::sleep_for(1s);
    const auto a = view.read(0, 0, kViewW, kViewH);
    animation.hold(kMarkB);
    std::this_thread::sleep_for(1s);
    const auto b = view.read(0, 0, kViewW, kViewH);
    const auto box = bench::box_where(a, b, kViewW, kViewH, [](std::uint32_t first, std::uint32_t second) {
      return near(first, kMarkA) && near(second, kMarkB);
    });
    if (!box || box->second < std::size_t{kHostW} * kBandH / 2) continue;
    return box->first;
  }
  return std::nullopt;
}

// Waits for the colour (when `want`) or for any valid code at the spot;
// seconds from `t0`, or nothing when it did not come within `within`.
std::optional<double> wait_for(corvane_testkit::XPainter& view, const Spot& spot, std::optional<std::uint32_t> want,
                               Clock::time_point t0, std::chrono::milliseconds within) {
  auto due = Clock::now();
  while (Clock::now() - t0 < within) {
    const auto px = view.read(spot.x, spot.y, 1, 1);
    if (px.size() == 1 && (want ? near(px[0], *want) : pixel_code(px[0]) >= 0)) return seconds_since(t0);
    due += 1ms;
    std::this_thread::sleep_until(due);
  }
  return std::nullopt;
}

struct PassResult {
  std::uint64_t frames = 0, skipped = 0;
  double seconds = 0, cpu = 0, display_cpu = 0;
};

// Reads the spot every 1 ms for kPassSeconds; a change to another valid
// code is a frame shown, the codes jumped over are frames skipped.
PassResult count_frames(corvane_testkit::XPainter& view, const Spot& spot, int pid, int display_pid) {
  PassResult r;
  const double cpu0 = bench::process_cpu_seconds(pid), display0 = bench::process_cpu_seconds(display_pid);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPassSeconds));
  int last = -1;
  auto due = t0;
  while (Clock::now() < end) {
    const auto px = view.read(spot.x, spot.y, 1, 1);
    const int code = px.size() == 1 ? pixel_code(px[0]) : -1;
    if (code >= 0 && code != last) {
      if (last >= 0) {
        ++r.frames;
        r.skipped += static_cast<std::uint64_t>((code - last + kCodes) % kCodes - 1);
      }
      last = code;
    }
    due += 1ms;
    std::this_thread::sleep_until(due);
  }
  r.seconds = seconds_since(t0);
  r.cpu = bench::process_cpu_seconds(pid) - cpu0;
  r.display_cpu = bench::process_cpu_seconds(display_pid) - display0;
  return r;
}

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

}  // namespace
}  // namespace bench_rdp_viewer

int main(int argc, char** argv) {
  using namespace bench_rdp_viewer;
  ::setenv("WLOG_LEVEL", "ERROR", 0);
  if (argc == 4 && std::string(argv[1]) == "viewer") {
    return run_viewer(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]);
  }
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);

  std::printf("stage server: freerdp-shadow-cli on Xvfb %ux%u, animation at %u Hz\n", kHostW, kHostH, kFps);
  std::fflush(stdout);
  auto server = corvane_testkit::ShadowRdp::start_tls(kHostW, kHostH);
  const std::string pin = server->pin_sha256();
  const std::uint16_t port = server->port();
  Animation animation(server->x().display());
  server->painter().move_pointer(static_cast<std::int16_t>(kHostW - 8), static_cast<std::int16_t>(kHostH - 8));
  server->painter().sync();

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
  std::vector<Client> clients(2);
  clients[0].name = "ours";
  clients[0].start = [&] {
    return std::make_unique<BackgroundChild>(std::vector<std::string>{self, "viewer", std::to_string(port), pin},
                                             child_options());
  };
  clients[1].name = "xfreerdp";
  clients[1].start = [&] {
    return std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/xfreerdp", "/v:127.0.0.1:" + std::to_string(port), "/cert:ignore",
                                 "/sec:tls", "-authentication", "/gfx:AVC420",
                                 "/size:" + std::to_string(kHostW) + "x" + std::to_string(kHostH)},
        child_options());
  };

  // Where each client shows the band.
  for (auto& c : clients) {
    std::printf("stage locate %s\n", c.name.c_str());
    std::fflush(stdout);
    auto child = c.start();
    c.spot = locate(animation, view, 60s);
    stop(child);
    if (!c.spot) {
      std::fprintf(stderr, "%s: the band never showed on the viewer's screen\n", c.name.c_str());
      return 1;
    }
    std::printf("  band at %ux%u+%d+%d\n", c.spot->w, c.spot->h, c.spot->x - static_cast<int>(c.spot->w / 2),
                c.spot->y - static_cast<int>(c.spot->h / 2));
    (void)corvane_testkit::eventually([&] { return !shows(view, c.spot->x, c.spot->y, kMarkB); }, 5s);
  }

  // Frames shown and CPU per frame, the clients in turn.
  for (int pass = 1; pass <= kPasses; ++pass) {
    for (auto& c : clients) {
      std::printf("stage pass %d %s\n", pass, c.name.c_str());
      std::fflush(stdout);
      animation.play();
      auto child = c.start();
      if (!wait_for(view, *c.spot, std::nullopt, Clock::now(), kFirstFrameWithin)) {
        std::fprintf(stderr, "%s showed no frame\n", c.name.c_str());
        stop(child);
        return 1;
      }
      std::this_thread::sleep_for(kSettle);
      const auto painted0 = animation.frames();
      const auto r = count_frames(view, *c.spot, child->pid(), view_x->pid());
      const double painted = static_cast<double>(animation.frames() - painted0) / r.seconds;
      stop(child);
      const double fps = static_cast<double>(r.frames) / r.seconds;
      const double per_frame = r.frames ? r.cpu / static_cast<double>(r.frames) : 0;
      const double display_per_frame = r.frames ? r.display_cpu / static_cast<double>(r.frames) : 0;
      c.fps.push_back(fps);
      c.cpu_per_frame.push_back(per_frame);
      c.display_cpu_per_frame.push_back(display_per_frame);
      c.skipped.push_back(r.skipped);
      std::printf("  %-8s %.1f frames/s shown (%llu frames, %llu skipped, server screen %.1f frames/s), CPU %.2f s "
                  "= %.2f ms a frame (viewer's X server %.2f ms a frame)\n",
                  c.name.c_str(), fps, static_cast<unsigned long long>(r.frames),
                  static_cast<unsigned long long>(r.skipped), painted, r.cpu, per_frame * 1000,
                  display_per_frame * 1000);
      std::fflush(stdout);
    }
  }

  // Process start to the first painted colour, the clients in turn.
  std::printf("stage connects\n");
  std::fflush(stdout);
  animation.hold(kConnectColour);
  for (int i = 0; i < kConnects; ++i) {
    for (auto& c : clients) {
      const auto t0 = Clock::now();
      auto child = c.start();
      const auto first = wait_for(view, *c.spot, kConnectColour, t0, kFirstFrameWithin);
      stop(child);
      if (!first) {
        std::fprintf(stderr, "%s: connect %d showed no colour\n", c.name.c_str(), i + 1);
        return 1;
      }
      c.first_frame_ms.push_back(*first * 1000);
      // The window has gone before the next start.
      (void)corvane_testkit::eventually([&] { return !shows(view, c.spot->x, c.spot->y, kConnectColour); }, 5s);
      std::this_thread::sleep_for(300ms);
    }
  }
  for (auto& c : clients) {
    std::printf("%-8s first frame median %.0f ms (min %.0f, max %.0f, %zu connects)\n", c.name.c_str(),
                bench::median(c.first_frame_ms), *std::min_element(c.first_frame_ms.begin(), c.first_frame_ms.end()),
                *std::max_element(c.first_frame_ms.begin(), c.first_frame_ms.end()), c.first_frame_ms.size());
  }
  for (auto& c : clients) {
    std::printf("%-8s median %.1f frames/s, %.2f ms CPU a frame (viewer's X server %.2f ms a frame)\n", c.name.c_str(),
                bench::median(c.fps), bench::median(c.cpu_per_frame) * 1000,
                bench::median(c.display_cpu_per_frame) * 1000);
  }
  const auto& ours = clients[0];
  const auto& theirs = clients[1];
  const double fps = ratio(bench::median(ours.fps), bench::median(theirs.fps));
  const double cpu = ratio(bench::median(ours.cpu_per_frame), bench::median(theirs.cpu_per_frame));
  const double first = ratio(bench::median(ours.first_frame_ms), bench::median(theirs.first_frame_ms));
  // Judged on the ratios as printed.
  const auto shown = [](double r) { return std::round(r * 1000) / 1000; };
  std::printf("goal fps at least 1.0: %s\n", shown(fps) >= 1.0 ? "met" : "not met");
  std::printf("goal cpu_per_frame at most 1.0: %s\n", shown(cpu) <= 1.0 ? "met" : "not met");
  std::printf("goal first_frame at most 0.9: %s\n", shown(first) <= 0.9 ? "met" : "not met");
  std::printf("ratio fps %.3f\n", fps);
  std::printf("ratio cpu_per_frame %.3f\n", cpu);
  std::printf("ratio first_frame %.3f\n", first);
  return 0;
}
