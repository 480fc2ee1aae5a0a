// The host runtime's adaptation seen from a viewer: the class it is told,
// the encoder's bitrate following the viewer's receiver reports, the
// window's line, the status's media record and the transport heartbeat.
#include "runtime_fixture.h"

#include <algorithm>
#include <thread>

#include "corvane_host_runtime/abr_loop.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/receive.h"

namespace adaptation_test {
namespace {
using namespace runtime_fixture;
namespace mt = corvane_proto::msg_type;
namespace rc = corvane_viewer_core::receive;
using corvane_testkit::eventually;
using corvane_testkit::LogCapture;
using Kind = corvane_testkit::ViewerOutcome::Kind;
using Adaptation = Runtime;

bool contains_text(const std::vector<std::uint8_t>& body, std::string_view text) {
  return std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
}

// The HOST_CLASS body the viewer is sent first.
std::optional<std::vector<std::uint8_t>> host_class(Runtime::Viewer& viewer) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto m = viewer.next_message(3s);
    if (!m) break;
    if (const auto* f = std::get_if<rc::ControlFrame>(&*m); f && f->msg_type == mt::HOST_CLASS) return f->body;
  }
  return std::nullopt;
}

corvane_proto::ReceiverReport report(const std::string& session_id, double bytes_per_s) {
  corvane_proto::ReceiverReport r;
  r.session_id = session_id;
  r.received_fps = 30;
  r.received_bytes_per_s = bytes_per_s;
  r.frames = corvane_proto::ReceiverReport::FrameStats{0, 2.0, 1, 30.0, 40.0};
  r.delay = corvane_proto::ReceiverReport::DelayStats{20.0, 0.0, 30};
  return r;
}

TEST_F(Adaptation, ReportsOverTheLanDriveTheEncoder) {
  LogCapture logs(corvane_core::logging::Level::Info);
  corvane_testkit::FakeCaptureSetup capture;
  capture.width = 1280;
  capture.height = 720;
  capture.fps = 30;
  platform_.set_capture(capture);
  start();
  const auto me = paired_viewer();
  Viewer viewer(*this, options(me));
  const auto outcome = viewer.establish();
  ASSERT_EQ(outcome.kind, Kind::Established);
  ASSERT_TRUE(streaming_within());
  const auto cls = host_class(viewer);
  ASSERT_TRUE(cls);
  EXPECT_TRUE(contains_text(*cls, "Lan"));
  EXPECT_TRUE(contains_text(*cls, "direct-peer-address"));
  EXPECT_TRUE(logs.contains("direct session classified by peer address")) << logs.dump();

  // A report a second, as a viewer sends them: each closes a window, whose
  // allocation reaches the fake encoder and the status. The host writes its
  // per-report lines at most once per REPORT_LINE_INTERVAL, so reports sent
  // closer together would leave some windows without their line.
  for (std::size_t i = 1; i <= 4; ++i) {
    if (i > 1) std::this_thread::sleep_for(corvane_host_runtime::host_runtime::REPORT_LINE_INTERVAL + 100ms);
    ASSERT_TRUE(viewer.with([&](corvane_testkit::ViewerConnection& c) {
      return c.send_receiver_report(report(outcome.session_id, 600'000));
    }));
    ASSERT_TRUE(eventually([&] { return logs.count("[CV-HOST-ABR]") >= i; }, 10s)) << logs.dump();
  }
  const auto line = logs.find("[CV-HOST-ABR]");
  ASSERT_TRUE(line);
  // The window's 40 fields, then the rate-limited log's own count.
  ASSERT_EQ(line->fields.size(), 41u);
  EXPECT_EQ(line->fields.front().name, "bitrate");
  EXPECT_EQ(line->fields[39].name, "decode_fps");
  EXPECT_EQ(line->fields.back().name, "suppressed_since_last");
  EXPECT_EQ(*line->field("class"), "Lan");
  EXPECT_EQ(*line->field("delay_live"), "true");
  EXPECT_EQ(*line->field("delivered"), "4800000");
  const auto bitrate = static_cast<std::uint32_t>(std::stoul(*logs.with_message("[CV-HOST-ABR]").back().field("bitrate")));
  ASSERT_TRUE(eventually(
      [&] {
        const auto rec = platform_.media_record();
        std::lock_guard lock(rec->mu);
        return std::find(rec->bitrates.begin(), rec->bitrates.end(), bitrate) != rec->bitrates.end();
      },
      10s));
  ASSERT_TRUE(eventually(
      [&] {
        const auto media = hr::status_snapshot().media;
        return media && media->abr && media->capture_fps && media->target_bitrate_kbps == bitrate / 1000;
      },
      10s))
      << hr::status_json(hr::status_snapshot());
  EXPECT_GT(hr::status_snapshot().media->abr->at_unix, 0u);
  // The transport heartbeat, every fourth 250 ms tick.
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-ACCT-HOST] producer-vs-drain"); }, 5s));
  const auto beat = logs.find("[CV-HOST] outbound-depth heartbeat");
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat->field("high_water"), "65536");
  EXPECT_EQ(*logs.find("[CV-ACCT-HOST] producer-vs-drain")->field("path"), "direct");
  viewer.end();
  ASSERT_TRUE(idle_within());
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-HOST-PROFILE] session-not-recorded (no window survived the latch guard)") ||
                                      logs.contains("[CV-HOST-PROFILE] session-recorded"); },
                         5s));
}

TEST_F(Adaptation, ARelayedViewerOnWifiWidensItsClass) {
  LogCapture logs(corvane_core::logging::Level::Info);
  start();
  const auto me = paired_viewer();
  auto o = options(me, true);
  o.link = "wifi";
  Viewer viewer(*this, o);
  const auto outcome = viewer.establish();
  ASSERT_EQ(outcome.kind, Kind::Established);
  ASSERT_TRUE(streaming_within());
  // Before CLIENT_INFO the relayed session falls back to the cellular
  // class; the viewer's wifi widens it, re-seeded before any report.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : logs.with_message("[CV-HOST-CLASS] transport class decided")) {
          if (*r.field("class") == "WifiRelay" && *r.field("reason") == "viewer-reported") return true;
        }
        return false;
      },
      10s))
      << logs.dump();
  const auto first = logs.find("[CV-HOST-CLASS] transport class decided");
  EXPECT_EQ(*first->field("class"), "CellularRelay");
  EXPECT_EQ(*first->field("reason"), "fallback:unknown-link+platform");
  EXPECT_TRUE(logs.contains("[CV-HOST-CLASS] pre-report widening re-seeded from the device profile"));
  std::optional<std::vector<std::uint8_t>> last;
  while (auto cls = host_class(viewer)) {
    last = cls;
    if (contains_text(*cls, "WifiRelay")) break;
  }
  ASSERT_TRUE(last);
  EXPECT_TRUE(contains_text(*last, "WifiRelay"));
  ASSERT_TRUE(viewer.with([&](corvane_testkit::ViewerConnection& c) {
    return c.send_receiver_report(report(outcome.session_id, 100'000));
  }));
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-HOST-ABR]"); }, 10s));
  EXPECT_EQ(*logs.find("[CV-HOST-ABR]")->field("class"), "WifiRelay");
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-ACCT-HOST] producer-vs-drain"); }, 5s));
  EXPECT_EQ(*logs.find("[CV-ACCT-HOST] producer-vs-drain")->field("path"), "relay");
  viewer.end();
  ASSERT_TRUE(idle_within());
}

}  // namespace
}  // namespace adaptation_test
