// The decode pump's loops on virtual time, run on the test's own thread:
// backlog planning, the batch step without cushion, and the cushioned loop.
// (The pump's thread and real clock are in io/pump_test.cpp.)
#include "corvane_viewer_core/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/viewer_fakes.h"
#include "corvane_viewer_core/cushion.h"

namespace pump_test {
namespace {

using namespace corvane_viewer_core::pump;
using corvane_testkit::RecordingDecoder;
using corvane_testkit::RecordingDisplaySink;
using corvane_testkit::ScriptedPumpClock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
namespace logging = corvane_core::logging;

constexpr auto kNo = std::nullopt;

TEST(PumpPlan, DrainDecision) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> ages;
    std::vector<bool> keyframes;
    std::size_t max_depth;
    double max_age;
    DrainPlan plan;
  } cases[] = {
      {"nothing", {}, {}, 4, 100, {0, false}},
      {"one old frame is never dropped", {500.0}, {false}, 4, 100, {0, false}},
      {"two fresh frames", {50.0, 10.0}, {false, false}, 4, 100, {0, false}},
      {"oldest at the limit stays", {100.0, 10.0}, {false, false}, 4, 100, {0, false}},
      {"old backlog to the newest keyframe", {150.0, 120.0, 90.0, 60.0}, {true, false, true, false}, 4, 100, {2, false}},
      {"old backlog, keyframe at the end", {150.0, 1.0}, {false, true}, 4, 100, {1, false}},
      {"old backlog without keyframe", {150.0, 120.0, 90.0}, {false, false, false}, 4, 100, {2, true}},
      {"old backlog, keyframe first: keep all", {150.0, 120.0}, {true, false}, 4, 100, {0, false}},
      {"no ages, four frames stay", {kNo, kNo, kNo, kNo}, {false, false, false, false}, 4, 100, {0, false}},
      {"no ages, five frames drop", {kNo, kNo, kNo, kNo, kNo}, {false, false, false, false, false}, 4, 100, {4, true}},
      {"empty age list counts as absent", {}, {false, false, false, false, false}, 4, 100, {4, true}},
      {"no ages, deep, keyframe", {kNo, kNo, kNo, kNo, kNo}, {false, false, false, true, false}, 4, 100, {3, false}},
      {"only the oldest age decides", {10.0, 900.0, 900.0}, {false, false, false}, 4, 100, {0, false}},
      {"infinite limit never drains on age", {1e9, 1e9}, {false, false}, 4, INFINITY, {0, false}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<bool[]> flags(new bool[c.keyframes.size() + 1]);
    for (std::size_t i = 0; i < c.keyframes.size(); ++i) flags[i] = c.keyframes[i];
    EXPECT_EQ(plan_pump_drain_aged(c.ages, std::span<const bool>(flags.get(), c.keyframes.size()), c.max_depth,
                                   c.max_age),
              c.plan)
        << c.name;
  }
}

Au config_au(std::uint8_t tag = 0xc0) {
  Au au;
  au.data = {0, 0, 0, 1, 0x67, tag};
  au.codec_config = true;
  return au;
}

Au frame_au(std::uint8_t tag, bool keyframe = false, std::optional<std::uint64_t> ts = std::nullopt) {
  Au au;
  au.data = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), tag};
  au.keyframe = keyframe;
  au.timestamp = ts;
  return au;
}

// The tags (last byte) of the access units the decoder was asked to decode,
// and of the pictures that reached the display.
std::vector<int> decoded_tags(const RecordingDecoder::Log& log) {
  std::vector<int> out;
  for (const auto& c : log.decodes()) out.push_back(c.data.back());
  return out;
}
std::vector<int> shown_tags(const RecordingDisplaySink& sink) {
  std::vector<int> out;
  for (const auto& p : sink.pictures()) out.push_back(p.data.back());
  return out;
}

// One run of the pump's loop over a script on virtual time.
struct PumpRun {
  std::shared_ptr<RecordingDecoder::Log> log = std::make_shared<RecordingDecoder::Log>();
  std::shared_ptr<RecordingDisplaySink> sink = std::make_shared<RecordingDisplaySink>();
  KeyframeRequest keyframe = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScriptedPumpClock::Shared> clock;

  // Decode times in ms of virtual time, by tag.
  std::vector<std::pair<int, double>> decode_times() const {
    std::vector<std::pair<int, double>> out;
    for (const auto& c : log->decodes()) {
      out.emplace_back(c.data.back(), std::chrono::duration<double, std::milli>(*c.at - clock->start).count());
    }
    return out;
  }
};

PumpRun run_pump(std::vector<ScriptedPumpClock::Entry> script, CushionConfig cushion, RecordingDecoder::Options options = {},
             nanoseconds end_at = nanoseconds::zero(),
             std::function<void(PumpRun&, RecordingDecoder::Options&)> adjust = nullptr) {
  PumpRun run;
  auto [tx, rx] = au_channel();
  auto [dtx, drx] = corvane_viewer_core::traits::decoded_channel();
  auto clock = std::make_unique<ScriptedPumpClock>(std::move(script), tx, end_at);
  run.clock = clock->shared();
  options.stamp = [shared = run.clock] { return shared->read_now(); };
  if (adjust) adjust(run, options);
  auto decoder = std::make_unique<RecordingDecoder>(std::move(dtx), run.log, std::move(options));
  { auto drop = std::move(tx); }
  run_loop(PumpParts{std::move(decoder), std::move(rx), std::move(drx), run.sink, run.keyframe, cushion,
                     std::move(clock)});
  return run;
}

ScriptedPumpClock::Entry at_ms(double ms, Au au, bool stamp = true) {
  return {std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(ms)), std::move(au),
          stamp};
}

// A frame that reaches the pump at `at` ms but arrived `age_ms` earlier (it
// waited in the session loop).
ScriptedPumpClock::Entry aged(double at, Au au, double age_ms) {
  auto entry = at_ms(at, std::move(au));
  entry.arrival_offset = -std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(age_ms));
  return entry;
}

ScriptedPumpClock::Entry unarrived(double at, Au au) {
  au.arrival.reset();
  return at_ms(at, std::move(au), false);
}

const CushionConfig kOff{std::nullopt, CushionMode::Off};

TEST(PumpBatch, BacklogRules) {
  struct Case {
    const char* name;
    std::vector<ScriptedPumpClock::Entry> script;
    std::vector<int> decoded;
    bool keyframe_request;
    const char* log;  // a debug line the case must produce, or nullptr
  };
  std::vector<Case> cases;
  cases.push_back({"a single old frame is decoded",
                   [] {
                     std::vector<ScriptedPumpClock::Entry> s;
                     s.push_back(at_ms(0, config_au()));
                     s.push_back(aged(1, frame_au(1), 500));
                     return s;
                   }(),
                   {1}, false, nullptr});
  cases.push_back({"an old backlog is cut to its newest keyframe",
                   [] {
                     std::vector<ScriptedPumpClock::Entry> s;
                     s.push_back(at_ms(0, config_au()));
                     s.push_back(aged(1, frame_au(1), 500));
                     s.push_back(aged(1, frame_au(2, true), 480));
                     s.push_back(aged(1, frame_au(3), 460));
                     return s;
                   }(),
                   {2, 3}, false, "pump: dropped stale backlog to newest keyframe"});
  cases.push_back({"five frames without arrival and no keyframe are dropped whole",
                   [] {
                     std::vector<ScriptedPumpClock::Entry> s;
                     s.push_back(at_ms(0, config_au()));
                     for (std::uint8_t i = 1; i <= 5; ++i) s.push_back(unarrived(1, frame_au(i)));
                     return s;
                   }(),
                   {}, true, "pump: over-deep backlog w/ no keyframe — dropped all, requesting IDR"});
  cases.push_back({"four frames without arrival all stay",
                   [] {
                     std::vector<ScriptedPumpClock::Entry> s;
                     s.push_back(at_ms(0, config_au()));
                     for (std::uint8_t i = 1; i <= 4; ++i) s.push_back(unarrived(1, frame_au(i)));
                     return s;
                   }(),
                   {1, 2, 3, 4}, false, nullptr});
  cases.push_back({"fresh frames in one batch all go",
                   [] {
                     std::vector<ScriptedPumpClock::Entry> s;
                     s.push_back(at_ms(0, config_au()));
                     for (std::uint8_t i = 1; i <= 8; ++i) s.push_back(aged(1, frame_au(i), 1));
                     return s;
                   }(),
                   {1, 2, 3, 4, 5, 6, 7, 8}, false, nullptr});
  for (auto& c : cases) {
    corvane_testkit::LogCapture logs(logging::Level::Debug);
    auto run = run_pump(std::move(c.script), kOff);
    EXPECT_EQ(decoded_tags(*run.log), c.decoded) << c.name;
    EXPECT_EQ(shown_tags(*run.sink), c.decoded) << c.name;
    EXPECT_EQ(run.keyframe->load(), c.keyframe_request) << c.name;
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name << "\n" << logs.dump();
    }
    EXPECT_TRUE(run.log->dropped) << c.name << ": the loop drops the decoder when it ends";
  }
}

TEST(PumpBatch, StaleBacklogLogCountsDroppedAndKept) {
  corvane_testkit::LogCapture logs(logging::Level::Debug);
  std::vector<ScriptedPumpClock::Entry> s;
  s.push_back(at_ms(0, config_au()));
  s.push_back(aged(1, frame_au(1), 500));
  s.push_back(aged(1, frame_au(2), 490));
  s.push_back(aged(1, frame_au(3, true), 480));
  s.push_back(aged(1, frame_au(4), 470));
  run_pump(std::move(s), kOff);
  const auto line = logs.find("pump: dropped stale backlog to newest keyframe");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("dropped"), "2");
  EXPECT_EQ(*line->field("kept"), "2");
}

TEST(PumpBatch, ConfigurationOrder) {
  // Frames before any configuration: each such batch requests a keyframe
  // and logs, and the frames still reach the decoder (which refuses them).
  {
    corvane_testkit::LogCapture logs(logging::Level::Debug);
    std::vector<ScriptedPumpClock::Entry> s;
    s.push_back(at_ms(0, frame_au(1)));
    s.push_back(at_ms(5, frame_au(2)));
    s.push_back(at_ms(10, config_au()));
    s.push_back(at_ms(15, frame_au(3)));
    auto run = run_pump(std::move(s), kOff);
    EXPECT_EQ(decoded_tags(*run.log), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(shown_tags(*run.sink), (std::vector<int>{3}));
    EXPECT_TRUE(run.keyframe->load());
    EXPECT_EQ(logs.count("pump: frames arriving with no codec config — requesting config + IDR"), 2u) << logs.dump();
    EXPECT_EQ(logs.count("decode error (frame dropped): decoder not configured"), 2u) << logs.dump();
    EXPECT_EQ(*logs.find("pump: frames arriving with no codec config — requesting config + IDR")->field("frames"),
              "1");
  }
  // A configuration and frames in one batch: applied first only when it
  // comes first; the no-configuration check is skipped either way.
  struct Case {
    const char* name;
    bool config_first;
    std::vector<int> shown;
  } cases[] = {{"config first", true, {1}}, {"config after the frame", false, {}}};
  for (const auto& c : cases) {
    std::vector<ScriptedPumpClock::Entry> s;
    if (c.config_first) s.push_back(at_ms(0, config_au()));
    s.push_back(at_ms(0, frame_au(1)));
    if (!c.config_first) s.push_back(at_ms(0, config_au()));
    auto run = run_pump(std::move(s), kOff);
    EXPECT_EQ(shown_tags(*run.sink), c.shown) << c.name;
    EXPECT_FALSE(run.keyframe->load()) << c.name;
    const auto calls = run.log->snapshot();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0].kind == RecordingDecoder::Call::Kind::Configure, c.config_first) << c.name;
  }
}

TEST(PumpBatch, DecoderErrorsCostOnlyTheirUnit) {
  corvane_testkit::LogCapture logs(logging::Level::Debug);
  RecordingDecoder::Options options;
  options.lag_pictures = true;  // pictures come out one decode call late
  options.fail_decode = [](const std::vector<std::uint8_t>& au) { return au.back() == 2; };
  bool first_config = true;
  options.fail_configure = [&first_config](const std::vector<std::uint8_t>&) {
    return std::exchange(first_config, false);
  };
  std::vector<ScriptedPumpClock::Entry> s;
  s.push_back(at_ms(0, config_au(0xc0)));
  s.push_back(at_ms(5, config_au(0xc1)));
  s.push_back(at_ms(10, frame_au(1, true)));
  s.push_back(at_ms(20, frame_au(2)));
  s.push_back(at_ms(30, frame_au(3)));
  s.push_back(at_ms(40, frame_au(4)));
  auto run = run_pump(std::move(s), kOff, std::move(options));
  EXPECT_TRUE(logs.contains("decoder configure failed: configure refused")) << logs.dump();
  EXPECT_EQ(logs.find("decoder configure failed: configure refused")->level, logging::Level::Warn);
  EXPECT_EQ(decoded_tags(*run.log), (std::vector<int>{1, 2, 3, 4}));
  // Frame 1's picture comes out during frame 2's failed decode and is still
  // drained; frame 3's during frame 4's. Frame 4's never comes out.
  EXPECT_EQ(shown_tags(*run.sink), (std::vector<int>{1, 3}));
  EXPECT_TRUE(logs.contains("decode error (frame dropped): bad access unit"));
  const auto drains = logs.with_message("pump: drained decoded samples → sink");
  ASSERT_EQ(drains.size(), 4u);
  EXPECT_EQ(*drains[0].field("drained"), "0");
  EXPECT_EQ(*drains[1].field("drained"), "1");
  EXPECT_EQ(*drains[3].field("enq_total"), "2");
}

TEST(PumpBatch, StallOnVirtualTimeDropsTheStaleBacklog) {
  // 30 fps; decoding frame 1 stalls the loop for 300 ms of virtual time, so
  // frames 2 to 9 wait in the channel and reach the loop as one batch whose
  // oldest frame is 290 ms old. Ages, decode stamps and the latency summary
  // all come from the pump's clock.
  struct Case {
    const char* name;
    int keyframe_tag;  // a keyframe in the backlog; 0: none
    std::vector<int> decoded;
    bool keyframe_request;
    const char* log;
  } cases[] = {
      {"cut back to the newest keyframe", 7, {1, 7, 8, 9, 10}, false,
       "pump: dropped stale backlog to newest keyframe"},
      {"no keyframe: the backlog goes whole", 0, {1, 10}, true,
       "pump: over-deep backlog w/ no keyframe — dropped all, requesting IDR"},
  };
  for (const auto& c : cases) {
    corvane_testkit::LogCapture logs(logging::Level::Debug);
    std::vector<ScriptedPumpClock::Entry> s;
    s.push_back(at_ms(0, config_au()));
    for (int i = 1; i <= 9; ++i) {
      s.push_back(at_ms((i - 1) * 100.0 / 3, frame_au(static_cast<std::uint8_t>(i), i == 1 || i == c.keyframe_tag)));
    }
    s.push_back(at_ms(1200, frame_au(10)));  // after the stall: decoded on its own
    auto stall = [](PumpRun& run, RecordingDecoder::Options& options) {
      options.on_call = [shared = run.clock](const RecordingDecoder::Call& call) {
        if (call.kind == RecordingDecoder::Call::Kind::Decode && call.data.back() == 1) shared->advance(milliseconds(300));
      };
    };
    auto run = run_pump(std::move(s), kOff, {}, nanoseconds::zero(), stall);
    EXPECT_EQ(decoded_tags(*run.log), c.decoded) << c.name;
    EXPECT_EQ(run.keyframe->load(), c.keyframe_request) << c.name;
    const auto line = logs.find(c.log);
    ASSERT_TRUE(line) << c.name << "\n" << logs.dump();
    if (c.keyframe_tag) {
      EXPECT_EQ(*line->field("dropped"), "5") << c.name;  // frames 2 to 6
      EXPECT_EQ(*line->field("kept"), "3") << c.name;
    } else {
      EXPECT_EQ(*line->field("dropped"), "8") << c.name;
    }
    // The backlog was decoded right after the stall; frame 10 when it came.
    const auto times = run.decode_times();
    ASSERT_EQ(times.size(), c.decoded.size()) << c.name;
    EXPECT_NEAR(times[0].second, 0, 0.01) << c.name;
    for (std::size_t i = 1; i + 1 < times.size(); ++i) EXPECT_NEAR(times[i].second, 300, 0.01) << c.name;
    EXPECT_NEAR(times.back().second, 1200, 0.01) << c.name;
    // One latency summary: the first frame decoded a whole virtual second
    // after the loop started.
    std::size_t summaries = 0;
    for (const auto& r : logs.records()) summaries += r.message.starts_with("[VIEWER-LAT] frames=") ? 1 : 0;
    EXPECT_EQ(summaries, 1u) << c.name << "\n" << logs.dump();
  }
}

// --- the cushioned loop -------------------------------------------------

std::vector<double> times_of(const PumpRun& run) {
  std::vector<double> out;
  for (const auto& [tag, ms] : run.decode_times()) out.push_back(ms);
  return out;
}

void expect_times(const PumpRun& run, const std::vector<double>& want, const char* name) {
  const auto got = times_of(run);
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.01) << name << " frame " << i;
}

std::vector<ScriptedPumpClock::Entry> three_frames() {
  std::vector<ScriptedPumpClock::Entry> s;
  s.push_back(at_ms(0, config_au()));
  s.push_back(at_ms(0, frame_au(1, true)));
  s.push_back(at_ms(10, frame_au(2)));
  s.push_back(at_ms(20, frame_au(3)));
  return s;
}

TEST(Cushioned, PinnedCushionHoldsThenPacesAtTheInterval) {
  corvane_testkit::LogCapture logs(logging::Level::Info);
  auto run = run_pump(three_frames(), CushionConfig{50.0, CushionMode::Wan}, {}, milliseconds(1000));
  // Held until the first has aged 50 ms, then one per 33.33 ms (fewer than
  // five gaps: the default interval).
  expect_times(run, {50, 50 + 100.0 / 3, 50 + 200.0 / 3}, "pinned 50");
  EXPECT_EQ(shown_tags(*run.sink), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(run.keyframe->load());
  const auto armed = logs.find("pump: de-jitter cushion ARMED");
  ASSERT_TRUE(armed) << logs.dump();
  EXPECT_EQ(*armed->field("mode"), "Wan");
  EXPECT_EQ(*armed->field("pinned_ms"), "50");
  // The configuration went to the decoder at once.
  const auto calls = run.log->snapshot();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].kind, RecordingDecoder::Call::Kind::Configure);
  const double config_at = std::chrono::duration<double, std::milli>(*calls[0].at - run.clock->start).count();
  EXPECT_NEAR(config_at, 0, 0.01);
  // Waits are bounded by one second.
  for (auto w : run.clock->waits) EXPECT_LE(w, std::chrono::seconds(1));
}

TEST(Cushioned, ClosingWhileHeldFlushesToTheDecoder) {
  // The trace ends 50 ms in: the first frame goes when it has aged, the rest
  // at once because every sender is gone.
  auto run = run_pump(three_frames(), CushionConfig{50.0, CushionMode::Wan}, {}, milliseconds(50));
  expect_times(run, {50, 50, 50}, "flush");
  EXPECT_EQ(shown_tags(*run.sink), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(run.log->dropped);
}

TEST(Cushioned, OverAgedQueueIsCutBackAndRefills) {
  struct Case {
    const char* name;
    bool keyframe_in_queue;
    std::vector<int> decoded;
    std::vector<double> times;
    bool keyframe_request;
    const char* log;
  } cases[] = {
      {"no keyframe: everything held goes, a keyframe is requested, the next frame waits the whole cushion",
       false, {1, 6}, {50, 450}, true,
       "pump: cushioned hold queue over-aged w/ no keyframe — dropped all, requesting IDR"},
      {"a keyframe held: cut to it, then released at once (the loop is late)", true, {1, 4, 5, 6},
       {50, 350, 350, 400}, false, "pump: cushioned hold queue over-aged — dropped stale prefix to newest keyframe"},
  };
  for (const auto& c : cases) {
    corvane_testkit::LogCapture logs(logging::Level::Debug);
    std::vector<ScriptedPumpClock::Entry> s;
    s.push_back(at_ms(0, config_au()));
    for (std::uint8_t i = 1; i <= 5; ++i) {
      s.push_back(at_ms(10.0 * (i - 1), frame_au(i, i == 1 || (c.keyframe_in_queue && i == 4))));
    }
    s.push_back(at_ms(400, frame_au(6)));
    // Decoding frame 1 stalls the pump thread for 300 ms.
    auto stall = [](PumpRun& run, RecordingDecoder::Options& options) {
      options.on_call = [shared = run.clock](const RecordingDecoder::Call& call) {
        if (call.kind == RecordingDecoder::Call::Kind::Decode && call.data.back() == 1) shared->advance(milliseconds(300));
      };
    };
    auto run = run_pump(std::move(s), CushionConfig{50.0, CushionMode::Wan}, {}, milliseconds(2000), stall);
    EXPECT_EQ(decoded_tags(*run.log), c.decoded) << c.name;
    expect_times(run, c.times, c.name);
    EXPECT_EQ(run.keyframe->load(), c.keyframe_request) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name << "\n" << logs.dump();
  }
}

TEST(Cushioned, JitteryArrivalsArePacedByTheMeasuredSpread) {
  // 30 fps with arrivals bunched by the network: every fourth frame is held
  // back 28 ms and lands just before the next one.
  std::vector<ScriptedPumpClock::Entry> s;
  s.push_back(at_ms(0, config_au()));
  std::vector<double> arrivals;
  const int n = 90;
  for (int i = 0; i < n; ++i) {
    const double at = i * (100.0 / 3) + (i % 4 == 1 ? 28.0 : 0.0);
    arrivals.push_back(at);
    s.push_back(at_ms(at, frame_au(static_cast<std::uint8_t>(i), i == 0, static_cast<std::uint64_t>(i) * 33'333)));
  }
  auto run = run_pump(std::move(s), CushionConfig{std::nullopt, CushionMode::Wan}, {}, milliseconds(5000));
  const auto decoded = run.decode_times();
  ASSERT_EQ(decoded.size(), static_cast<std::size_t>(n)) << "nothing dropped";
  EXPECT_FALSE(run.keyframe->load());
  std::vector<double> arrival_gaps, release_gaps;
  for (int i = 1; i < n; ++i) {
    EXPECT_EQ(decoded[i].first, i % 256) << "in order";
    EXPECT_GE(decoded[i].second, arrivals[i] - 0.01) << "never before arrival";
    arrival_gaps.push_back(arrivals[i] - arrivals[i - 1]);
    release_gaps.push_back(decoded[i].second - decoded[i - 1].second);
  }
  // The measured cushion of this trace, as the loop computes it.
  EXPECT_NEAR(corvane_viewer_core::cushion::cushion_ms(arrival_gaps, true), 28.0 * 1.15, 1e-6);
  // Arrival gaps swing between 5 and 61 ms; once the cushion is measured
  // (after 8 gaps) the releases come one per smoothed interval.
  double worst = 0;
  for (std::size_t i = 30; i < release_gaps.size(); ++i) worst = std::max(worst, std::abs(release_gaps[i] - 100.0 / 3));
  EXPECT_LT(worst, 3.0) << "steady releases";
  double arrival_worst = 0;
  for (std::size_t i = 30; i < arrival_gaps.size(); ++i) {
    arrival_worst = std::max(arrival_worst, std::abs(arrival_gaps[i] - 100.0 / 3));
  }
  EXPECT_GT(arrival_worst, 25.0);
  // Each frame waits at most about one bunching delay for its slot.
  for (int i = 30; i < n; ++i) EXPECT_LE(decoded[i].second - arrivals[i], 35.0) << i;
  // The timestamps reach the decoder as sent.
  const auto calls = run.log->decodes();
  for (int i = 0; i < n; ++i) EXPECT_EQ(calls[i].pts_us, static_cast<std::uint64_t>(i) * 33'333);
}

TEST(Cushioned, TheConfigurationChangesTheHold) {
  // The configurations the settings reader gives for the cushion variables
  // (io/settings_test.cpp), and the hold each one makes.
  struct Case {
    const char* name;
    CushionConfig config;
    std::vector<double> times;
  } cases[] = {
      {"off: straight through", kOff, {0, 10, 20}},
      {"off ignores a pinned value", {40.0, CushionMode::Off}, {0, 10, 20}},
      {"wan pinned 40", {40.0, CushionMode::Wan}, {40, 40 + 100.0 / 3, 40 + 200.0 / 3}},
      {"lan pinned at the cap", {120.0, CushionMode::Lan}, {120, 120 + 100.0 / 3, 120 + 200.0 / 3}},
      {"measured: an even start has no cushion yet", {std::nullopt, CushionMode::Wan}, {0, 10, 20}},
  };
  for (const auto& c : cases) {
    auto run = run_pump(three_frames(), c.config, {}, milliseconds(1000));
    expect_times(run, c.times, c.name);
  }
}

}  // namespace
}  // namespace pump_test
