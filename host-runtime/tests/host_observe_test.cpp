// What observes the host: the media snapshot's rates, the host-busy
// detector's hysteresis and the system sampler over a /proc tree.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "corvane_host_runtime/host_busy.h"
#include "corvane_host_runtime/host_media.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/sysmetrics.h"
#include "corvane_testkit/temp_dir.h"

namespace host_observe_test {
namespace {

namespace hm = corvane_host_runtime::host_media;
namespace hb = corvane_host_runtime::host_busy;
namespace sm = corvane_host_runtime::sysmetrics;
namespace hr = corvane_host_runtime::host_runtime;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

TEST(HostMediaSampler, RatesNullsAndStreaming) {
  hr::MediaCtl media;
  media.target_fps.store(60);
  media.target_bitrate.store(4'567'999);
  media.max_height_lines->store(720);
  media.codec.store(2);
  media.encoder_backend.store(2);
  const Instant t0{};
  hm::Sampler sampler;
  // Not streaming: nothing, but the counters are remembered.
  media.encoded_packets.store(100);
  EXPECT_FALSE(sampler.sample(media, false, std::nullopt, t0));
  // 0.5 ms later: the division is by 0.001 s; no frame captured yet.
  media.encoded_packets.store(103);
  auto m = sampler.sample(media, true, std::nullopt, t0 + 500us);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->capture_fps, std::nullopt);
  EXPECT_EQ(m->encode_fps, 3000u);
  EXPECT_EQ(m->target_bitrate_kbps, 4567u);
  EXPECT_EQ(m->max_height_lines, 720u);
  EXPECT_EQ(m->codec, "hevc");
  EXPECT_EQ(m->encoder_backend, "SoftwareSync");
  // One second on, 59.5 frames a second round away from zero; a counter
  // that went backwards counts 0.
  media.frames_captured.store(119);
  media.encoded_packets.store(50);
  hm::AbrSnapshot abr{7000, "Margin", false, 1700000000, true, 2};
  m = sampler.sample(media, true, abr, t0 + 500us + 2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->capture_fps, 60u);
  EXPECT_EQ(m->encode_fps, 0u);
  EXPECT_EQ(m->abr, abr);
  EXPECT_EQ(hm::to_json(*m).dump(),
            R"({"target_fps":60,"target_bitrate_kbps":4567,"max_height_lines":720,"capture_fps":60,"encode_fps":0,)"
            R"("codec":"hevc","encoder_backend":"SoftwareSync","scaler_available":false,"abr":{"r_hat_kbps":7000,)"
            R"("blocked_by":"Margin","actuator_failed":false,"at_unix":1700000000,"host_busy":true,"host_busy_severity":2}})");
  media.codec.store(0);
  m = sampler.sample(media, true, std::nullopt, t0 + 4s);
  EXPECT_EQ(m->codec, std::nullopt);
}

// One 1 s window of a machine at `sys` and this process at `proc` tenths
// of a percent, the encoder at `fps` of a 60 fps target with `queue` ms.
hb::BusyInput window(std::uint32_t sys, std::uint32_t proc, double fps = 24, double queue = 200) {
  return {sys, proc, 1.0, fps, queue, 60};
}

TEST(HostBusyDetector, EntersLeavesAndRefreshes) {
  struct Case {
    const char* name;
    std::vector<hb::BusyInput> windows;
    std::vector<hb::Transition> transitions;  // one per window
  };
  using T = hb::Transition;
  const std::vector<Case> cases = {
      {"this process at 40 % of the machine never enters",
       {window(950, 400), window(950, 400), window(950, 400), window(950, 400)},
       {T::None, T::None, T::None, T::None}},
      {"three stressed windows at 95 % with this process at 20 % enter",
       {window(950, 200), window(950, 200), window(950, 200)},
       {T::None, T::None, T::Entered}},
      {"an unstressed window restarts the count",
       {window(950, 200), window(950, 200), window(950, 200, 60, 10), window(950, 200), window(950, 200)},
       {T::None, T::None, T::None, T::None, T::None}},
      {"a missing CPU figure is not loaded",
       {{std::nullopt, 200, 1.0, 24, 200, 60}, window(950, 200), window(950, 200)},
       {T::None, T::None, T::None}},
  };
  for (const auto& c : cases) {
    hb::HostBusyDetector d;
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_EQ(d.step(c.windows[i]).transition, c.transitions[i]) << c.name << " window " << i;
    }
  }

  // Busy, then 70 %: leaves after 5 s; one 85 % window restarts the count.
  hb::HostBusyDetector d;
  for (int i = 0; i < 3; ++i) (void)d.step(window(950, 200));
  ASSERT_TRUE(d.is_busy);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.step(window(700, 100)).transition, T::None);
  EXPECT_EQ(d.step(window(850, 100)).transition, T::None);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.step(window(700, 100)).transition, T::None) << i;
  const auto left = d.step(window(700, 100));
  EXPECT_EQ(left.transition, T::Left);
  EXPECT_EQ(left.severity, 0);
  EXPECT_FALSE(left.is_busy);
  EXPECT_EQ(left.state_ms, 0u);
}

TEST(HostBusyDetector, SeverityAndRefreshWhileBusy) {
  hb::HostBusyDetector d;
  (void)d.step(window(950, 200));
  (void)d.step(window(950, 200));
  const auto entered = d.step(window(950, 200));
  EXPECT_EQ(entered.transition, hb::Transition::Entered);
  EXPECT_EQ(entered.severity, 1);  // 24 of 60 fps is 40 %, 200 ms queue
  EXPECT_EQ(entered.state_ms, 0u);
  // A window below 25 % of the target raises the severity, never lowers it.
  EXPECT_EQ(d.step(window(950, 200, 10)).severity, 2);
  EXPECT_EQ(d.step(window(950, 200)).severity, 2);
  // A 10-minute busy period refreshes every 5 s of windows.
  int refreshes = 0;
  std::vector<std::uint32_t> at;
  for (int i = 0; i < 600; ++i) {
    const auto out = d.step(window(950, 200, 60, 0));
    EXPECT_TRUE(out.is_busy);
    EXPECT_TRUE(out.pressured);
    if (out.refresh) {
      ++refreshes;
      at.push_back(out.state_ms);
    }
  }
  EXPECT_EQ(refreshes, 120);
  EXPECT_EQ(at.front(), 5000u);
  EXPECT_EQ(at[1], 10000u);
  // After a refresh the severity is back to 1.
  EXPECT_EQ(d.severity, 1);
  // Windows are clamped to 1.5 s; a non-finite one counts 0.
  hb::HostBusyDetector clamp;
  (void)clamp.step({950, 200, 10.0, 24, 200, 60});
  (void)clamp.step({950, 200, std::nan(""), 24, 200, 60});
  EXPECT_DOUBLE_EQ(clamp.enter_s, 1.5);
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(SysSampler, ReadsAProcTree) {
  corvane_testkit::TempDir root;
  write(root.path() / "stat", "cpu  100 20 80 800 5 0 0 0 0 0\ncpu0 1 2 3 4\n");
  write(root.path() / "loadavg", "1.235 0.50 0.25 1/100 4242\n");
  const long page = ::sysconf(_SC_PAGESIZE);
  // 300 MiB + 600 KiB resident rounds to 301 MiB.
  const std::uint64_t pages = (300ull * 1048576 + 600 * 1024) / static_cast<std::uint64_t>(page);
  write(root.path() / "self" / "statm", "999999 " + std::to_string(pages) + " 10 1 0 5 0\n");
  sm::SysSampler sampler(root.path(), corvane_core::clock::steady());
  const auto first = sampler.sample();
  EXPECT_EQ(first.cpu_sys_pct10, std::nullopt);  // no previous reading
  EXPECT_EQ(first.cpu_proc_pct10, std::nullopt);
  EXPECT_EQ(first.load1_x100, 124u);
  EXPECT_EQ(first.rss_mb, 301u);
  EXPECT_EQ(first.thermal, std::nullopt);
  // 150 more busy ticks of 200: 75.0 %.
  write(root.path() / "stat", "cpu  200 20 130 850 5 0 0 0 0 0\n");
  const auto second = sampler.sample();
  EXPECT_EQ(second.cpu_sys_pct10, 750u);
  ASSERT_TRUE(second.cpu_proc_pct10);
  EXPECT_LE(*second.cpu_proc_pct10, 1000u);
  // Busy counters that went backwards, and unreadable files, leave only
  // their figures out.
  write(root.path() / "stat", "cpu  10 20 130 900\n");
  std::filesystem::remove(root.path() / "loadavg");
  write(root.path() / "self" / "statm", "garbage\n");
  const auto third = sampler.sample();
  EXPECT_EQ(third.cpu_sys_pct10, std::nullopt);
  EXPECT_EQ(third.load1_x100, std::nullopt);
  EXPECT_EQ(third.rss_mb, std::nullopt);
  write(root.path() / "stat", "cpu  10 20\n");
  EXPECT_EQ(sampler.sample().cpu_sys_pct10, std::nullopt);
}

TEST(SysSampler, FiguresFromReadings) {
  sm::SysSampler sampler(corvane_core::clock::steady());
  sm::Readings r;
  r.wall_us = 1'000'000;
  r.process_cpu_us = 0;
  r.cpus = 4;
  (void)sampler.step(r);
  // One CPU-second over one wall second on four cores: 25.0 %.
  r.wall_us = 2'000'000;
  r.process_cpu_us = 1'000'000;
  r.load1 = std::numeric_limits<double>::infinity();
  r.thermal_state = 7;
  const auto s = sampler.step(r);
  EXPECT_EQ(s.cpu_proc_pct10, 250u);
  EXPECT_EQ(s.load1_x100, std::nullopt);
  EXPECT_EQ(s.thermal, "unknown");
  EXPECT_EQ(sm::thermal_word(2), "serious");
  // The same wall time: no figure.
  EXPECT_EQ(sampler.step(r).cpu_proc_pct10, std::nullopt);
  // The machine's own /proc gives a sample without failing.
  sm::SysSampler machine(corvane_core::clock::steady());
  (void)machine.sample();
  const auto live = machine.sample();
  EXPECT_TRUE(live.rss_mb);
  EXPECT_TRUE(live.load1_x100);
}

}  // namespace
}  // namespace host_observe_test
