// From a connect to the first picture on screen, against an SSH connect:
//   ours  the host runtime (corvane-test-host serve --runtime --real-platform)
//         capturing an Xvfb screen of 1280x720, and this process as the
//         viewer on a second Xvfb: a round times start_viewer_session over
//         the LAN URL on 127.0.0.1 until the "first_frame" connect stage,
//         then disconnects and waits for the slot to be idle again.
//   ssh   `ssh -o BatchMode=yes -p P 127.0.0.1 true` against an sshd this
//         program starts with throwaway keys.
// Rounds alternate, kRounds of each. Printed: both medians, the median stage
// split of ours (planned, session_built, window_on_screen, first_frame, and
// the host's capture start to its first encoded keyframe measured here on
// the same screen, the floor below which no first frame can come), and
//   ratio first_frame <our median / ssh median>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_host_linux/capture.h"
#include "corvane_host_linux/encoder.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_testkit/test_sshd.h"
#include "runtime_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_testkit::ChildOptions;
using bench::median;
using Corvane = bench::RuntimeSession;

constexpr int kRounds = 20;

// ssh against an sshd of our own on 127.0.0.1.
struct Ssh {
  corvane_testkit::TestSshd sshd;
  std::string error;

  bool start() {
    if (sshd.start()) return true;
    error = sshd.error;
    return false;
  }

  // Seconds of one connect running `true`; 0 on failure.
  double connect() {
    ChildOptions o;
    o.timeout = 60s;
    const auto t0 = Clock::now();
    std::vector<std::string> argv{"/usr/bin/ssh", "-p", std::to_string(sshd.port)};
    for (auto& option : sshd.client_options()) argv.push_back(std::move(option));
    argv.insert(argv.end(), {sshd.login(), "true"});
    const auto r = corvane_testkit::run_child(argv, o);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.exit_code != 0) {
      std::fprintf(stderr, "ssh failed: %s\n", r.err.c_str());
      return 0;
    }
    return s;
  }
};

std::map<std::string, std::vector<double>> samples;  // row or stage -> ms

// One connect to the first frame; the stage lines of the round go into the
// split. Milliseconds; 0 on failure.
double connect_round(Corvane& c) {
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  double ms = 0;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    const auto t0 = Clock::now();
    if (!c.connect()) return;
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    c.disconnect();
  });
  for (const auto* line : {"[CV-VIEW] connect stage", "[CV-VIEW] spawn stage"}) {
    for (const auto& r : logs.with_message(line)) {
      const auto* stage = r.field("stage");
      const auto* elapsed = r.field("elapsed_ms");
      if (stage && elapsed) samples["stage " + *stage].push_back(std::stod(*elapsed));
    }
  }
  return ms;
}

// The host's floor on the same screen: capture start to its first keyframe
// encoded, in milliseconds.
double capture_floor(Corvane& c, bool hevc) {
  using namespace corvane_host_linux;
  const auto t0 = Clock::now();
  auto conn = x11::Connection::open(c.screen->display());
  if (!conn) return 0;
  capture::X11ScreenCapturer cap(std::make_unique<capture::X11GrabSource>(std::move(*conn)));
  encoder::FfmpegVideoEncoder enc(encoder::Backend::Software,
                                  {.bit_rate = 8'000'000, .expected_fps = 60, .gop_frames = 600});
  enc.set_codec(hevc);
  if (!cap.start()) return 0;
  double ms = 0;
  for (int i = 0; i < 100 && ms == 0; ++i) {
    auto frame = cap.next_frame_timeout(100ms);
    if (frame && enc.encode(*frame, true)) ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  cap.stop();
  return ms;
}

Corvane& corvane() {
  static Corvane c;
  return c;
}
Ssh& ssh() {
  static Ssh s;
  return s;
}

void row(benchmark::State& state, const std::string& name, const std::function<double()>& run) {
  for (auto _ : state) {
    const double ms = run();
    if (ms <= 0) {
      state.SkipWithError((name + " failed").c_str());
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    samples[name].push_back(ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  ::setenv("CORVANE_TEST_DISABLE_MDNS_BROWSE", "1", 1);
  if (corvane_testkit::XvfbGtk::display(1280, 720).empty()) {
    std::fprintf(stderr, "Xvfb or GTK did not start\n");
    return 1;
  }
  if (!ssh().start()) {
    std::fprintf(stderr, "%s\n", ssh().error.c_str());
    return 1;
  }
  if (!corvane().start()) {
    std::fprintf(stderr, "%s\n", corvane().error.c_str());
    return 1;
  }
  for (int i = 0; i < kRounds; ++i) {
    benchmark::RegisterBenchmark("corvane_first_frame", [](benchmark::State& s) {
      row(s, "corvane", [] { return connect_round(corvane()); });
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ssh_connect", [](benchmark::State& s) {
      row(s, "ssh", [] { return ssh().connect() * 1000.0; });
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string host_log = corvane().stop_host();
  const bool hevc = host_log.find("codec=h264") == std::string::npos;
  std::vector<double> floor;
  for (int i = 0; i < 5; ++i) floor.push_back(capture_floor(corvane(), hevc));

  const double ours = median(samples["corvane"]);
  const double theirs = median(samples["ssh"]);
  std::printf("median first_frame ours %.1f ms (%zu rounds) ssh %.1f ms (%zu rounds)\n", ours,
              samples["corvane"].size(), theirs, samples["ssh"].size());
  for (const char* stage : {"planned", "session_built", "window_on_screen", "first_frame"}) {
    std::printf("stage %s median %.1f ms\n", stage, median(samples[std::string("stage ") + stage]));
  }
  std::printf("floor capture start to first %s keyframe %.1f ms\n", hevc ? "HEVC" : "H.264", median(floor));
  std::printf("ratio first_frame %.3f\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
