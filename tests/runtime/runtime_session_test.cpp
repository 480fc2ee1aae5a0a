// Sessions of the host runtime on the fake host platform, seen from a viewer
// of the viewer core's real parts: sealed video over the LAN and through the
// test relay, input mapped onto the display and counted, the viewer's
// display choice, the cursor, the codec, the records a session leaves, the
// capture's failures and the media thread's end with the runtime.
#include "runtime_fixture.h"

#include <cmath>
#include <limits>
#include <thread>

#include "corvane_core/session_history.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/threads.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/receive.h"

namespace runtime_session_test {
namespace {
using namespace runtime_fixture;
namespace mt = corvane_proto::msg_type;
namespace rc = corvane_viewer_core::receive;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;
using corvane_testkit::eventually;
using corvane_testkit::LogCapture;
using Kind = corvane_testkit::ViewerOutcome::Kind;
using Session = Runtime;

corvane_testkit::FakeCaptureSetup capture(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  corvane_testkit::FakeCaptureSetup c;
  c.width = w;
  c.height = h;
  c.fps = fps;
  return c;
}

std::optional<corvane_core::storage::SessionHistoryRecord> history_row(const std::string& session_id) {
  for (const auto& r : corvane_core::storage::load_session_history()) {
    if (r.id == session_id) return r;
  }
  return std::nullopt;
}

// The first `frames` pictures of the session, and whether they came in the
// right order: the codec configuration first, then a keyframe.
struct Stream {
  std::size_t pictures = 0;
  std::size_t configs = 0;
  bool config_first = false;
  bool first_picture_key = false;
};

Stream receive_pictures(Runtime::Viewer& viewer, std::size_t frames) {
  Stream s;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (s.pictures < frames && std::chrono::steady_clock::now() < deadline) {
    auto m = viewer.next_media(5s);
    if (!m) break;
    if (std::holds_alternative<rc::VideoConfig>(*m)) {
      if (s.configs++ == 0 && s.pictures == 0) s.config_first = true;
      continue;
    }
    if (s.pictures++ == 0) s.first_picture_key = std::get<rc::Video>(*m).keyframe;
  }
  return s;
}

MouseEvent mouse(double x, double y, MouseEventType type = MouseEventType::Move) {
  MouseEvent m;
  m.x = x;
  m.y = y;
  m.event_type = type;
  return m;
}

bool send_mouse(Runtime::Viewer& viewer, const MouseEvent& m) {
  return viewer.with([m](corvane_testkit::ViewerConnection& c) { return c.send_mouse(m); });
}

hr::InputAcct input_acct() {
  std::lock_guard lock(hr::INPUT_ACCT.mu);
  return hr::INPUT_ACCT.value;
}

std::string line_of(const LogCapture& logs, std::string_view message) {
  const auto r = logs.find(message);
  return r ? r->line() : std::string();
}

TEST_F(Session, SealedVideoOverTheLanAndWhatTheSessionLeaves) {
  LogCapture logs(corvane_core::logging::Level::Info);
  platform_.set_capture(capture(1920, 1080, 60));
  start();
  const auto me = paired_viewer();
  std::string first_sid;
  {
    Viewer viewer(*this, options(me));
    const auto outcome = viewer.establish();
    ASSERT_EQ(outcome.kind, Kind::Established) << logs.dump();
    first_sid = outcome.session_id;
    const auto live = streaming_within();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->transport, "lan");
    const auto stream = receive_pictures(viewer, 60);
    EXPECT_GE(stream.pictures, 60u) << logs.dump();
    EXPECT_TRUE(stream.config_first);
    EXPECT_TRUE(stream.first_picture_key);
    EXPECT_TRUE(viewer.ping(1234));
    viewer.end();
    ASSERT_TRUE(idle_within());
  }
  EXPECT_NE(line_of(logs, "[CV-HOST] display wake on connect method=user-activity result=sent"), "");

  // The history row, the evidence record, keep-awake taken once and given up.
  const auto row = history_row(first_sid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->role, "host");
  EXPECT_EQ(row->outcome, "streamed");
  EXPECT_EQ(row->end_reason, "session ended");
  EXPECT_EQ(row->transport, "lan");
  EXPECT_EQ(row->client_device_id, me.device_id);
  EXPECT_GT(row->frames, 0u);
  EXPECT_TRUE(row->e2e_enabled);
  bool recorded = false;
  for (const auto& r : corvane_host_runtime::evidence::HostEvidence::global().all_records()) {
    if (r.session_id == first_sid) recorded = r.ended_unix_ms.has_value();
  }
  EXPECT_TRUE(recorded);
  const auto awake = platform_.keep_awake_record();
  EXPECT_EQ(awake->create_count(), 1);
  EXPECT_TRUE(awake->wait_releases(1));
  EXPECT_NE(line_of(logs, "[CV-HOST-INPUT] session input accounting"), "");
}

// Each session's history row counts its own frames: the count starts again
// where the previous session's ended, so the rows of two sessions add up to
// no more than the encoder made in both.
TEST_F(Session, EachSessionsRowCountsOnlyItsOwnFrames) {
  platform_.set_capture(capture(640, 360, 60));
  start();
  const auto me = paired_viewer();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    Viewer viewer(*this, options(me));
    const auto outcome = viewer.establish();
    ASSERT_EQ(outcome.kind, Kind::Established);
    ids.push_back(outcome.session_id);
    ASSERT_TRUE(streaming_within());
    EXPECT_GE(receive_pictures(viewer, 30).pictures, 30u);
    viewer.end();
    ASSERT_TRUE(idle_within());
  }
  stop();
  const auto first = history_row(ids[0]);
  const auto second = history_row(ids[1]);
  ASSERT_TRUE(first && second);
  EXPECT_GE(first->frames, 30u);
  EXPECT_GE(second->frames, 30u);
  const auto record = platform_.media_record();
  std::lock_guard lock(record->mu);
  EXPECT_LE(first->frames + second->frames, record->encoded);
}

// The console is lit for a session, and not again for one that comes within
// 2 s of it: the two sessions follow each other at once.
TEST_F(Session, ASecondSessionWithinTwoSecondsDoesNotLightTheConsoleAgain) {
  LogCapture logs(corvane_core::logging::Level::Info);
  platform_.set_capture(capture(1280, 720, 30));
  start();
  const auto me = paired_viewer();
  for (int i = 0; i < 2; ++i) {
    Viewer viewer(*this, options(me));
    ASSERT_EQ(viewer.establish().kind, Kind::Established) << logs.dump();
    ASSERT_TRUE(streaming_within());
    viewer.end();
    ASSERT_TRUE(idle_within());
  }
  EXPECT_NE(line_of(logs, "[CV-HOST] display wake on connect method=user-activity result=sent"), "");
  EXPECT_NE(line_of(logs, "[CV-HOST] display wake on connect method=none result=skipped: rate-limited"), "")
      << logs.dump();
}

TEST_F(Session, SealedVideoThroughTheTestRelay) {
  platform_.set_capture(capture(1280, 720, 60));
  start();
  const auto me = paired_viewer();
  Viewer viewer(*this, options(me, true));
  ASSERT_EQ(viewer.establish().kind, Kind::Established);
  const auto live = streaming_within();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->transport, "relay");
  const auto stream = receive_pictures(viewer, 60);
  EXPECT_GE(stream.pictures, 60u);
  EXPECT_TRUE(stream.config_first);
  EXPECT_TRUE(stream.first_picture_key);
  viewer.end();
  EXPECT_TRUE(idle_within());
}

// A relay that stops reading backs the host's relay path up: the host then
// takes no new video from its capture thread, so what its relay client
// holds stays about one packet instead of growing with every frame; once
// the relay reads again the pictures come again.
TEST_F(Session, ABackedUpRelayPathHoldsTheVideoBack) {
  LogCapture logs(corvane_core::logging::Level::Info);
  constexpr std::size_t kPacket = 512 * 1024;
  auto setup = capture(1280, 720, 30);
  setup.payload_bytes = kPacket;
  platform_.set_capture(setup);
  start();
  const auto me = paired_viewer();
  Viewer viewer(*this, options(me, true));
  ASSERT_EQ(viewer.establish().kind, Kind::Established);
  ASSERT_TRUE(streaming_within());
  EXPECT_GE(receive_pictures(viewer, 5).pictures, 5u);

  constexpr std::string_view kBeat = "[CV-HOST] outbound-depth heartbeat";
  relay_.command("pause " + host_id_);
  const std::size_t before = logs.count(kBeat);
  // Five heartbeats, a second apart: at 15 MB/s of video the socket's
  // buffers fill within the first.
  ASSERT_TRUE(eventually([&] { return logs.count(kBeat) >= before + 5; }, 15s));
  const auto beats = logs.with_message(kBeat);
  std::uint64_t peak = 0;
  for (std::size_t i = before; i < beats.size(); ++i) peak = std::max<std::uint64_t>(peak, std::stoull(*beats[i].field("peak_depth_bytes")));
  EXPECT_LE(peak, 2 * kPacket);
  const auto record = platform_.media_record();
  const auto encoded = [&] {
    std::lock_guard lock(record->mu);
    return record->encoded;
  };
  const auto held = encoded();

  // Once the relay reads again the pictures come again: first those the
  // sockets held, then, once the path has room again, the capture thread's
  // new ones.
  relay_.command("resume " + host_id_);
  EXPECT_GE(receive_pictures(viewer, 10).pictures, 10u);
  EXPECT_TRUE(eventually([&] {
    (void)viewer.next_media(100ms);
    return encoded() > held;
  }, 20s)) << encoded() << " encoded, " << held << " when held back";
  viewer.end();
  EXPECT_TRUE(idle_within());
}

// The viewer connects again over the LAN while its relayed session's video
// is held back: the packets the capture thread had queued for the replaced
// session are dropped when the new one starts, so the new session gets at
// most the packets made while the old one was ending before its own
// keyframe, never the whole queue.
TEST_F(Session, VideoQueuedForAReplacedSessionIsNotSentToItsSuccessor) {
  LogCapture logs(corvane_core::logging::Level::Info);
  auto setup = capture(1280, 720, 30);
  setup.payload_bytes = 512 * 1024;
  platform_.set_capture(setup);
  start();
  const auto me = paired_viewer();
  Viewer relayed(*this, options(me, true));
  ASSERT_EQ(relayed.establish().kind, Kind::Established);
  ASSERT_TRUE(streaming_within());
  EXPECT_GE(receive_pictures(relayed, 5).pictures, 5u);

  // Held back: two heartbeats in a row wrote nothing, and the capture
  // thread has long filled the loop's queue of 4.
  relay_.command("pause " + host_id_);
  constexpr std::string_view kBeat = "[CV-HOST] outbound-depth heartbeat";
  const std::size_t before = logs.count(kBeat);
  ASSERT_TRUE(eventually(
      [&] {
        const auto beats = logs.with_message(kBeat);
        for (std::size_t i = before + 1; i < beats.size(); ++i) {
          if (*beats[i].field("written_bytes_delta") == "0" && *beats[i - 1].field("written_bytes_delta") == "0") {
            return true;
          }
        }
        return false;
      },
      15s));

  Viewer lan(*this, options(me));
  ASSERT_EQ(lan.establish().kind, Kind::Established);
  std::size_t before_keyframe = 0;
  bool keyframe = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!keyframe && std::chrono::steady_clock::now() < deadline) {
    const auto m = lan.next_media(5s);
    if (!m) break;
    if (const auto* v = std::get_if<rc::Video>(&*m)) {
      keyframe = v->keyframe;
      if (!keyframe) ++before_keyframe;
    }
  }
  EXPECT_TRUE(keyframe);
  EXPECT_LE(before_keyframe, 2u);
  relay_.command("resume " + host_id_);
  lan.end();
  EXPECT_TRUE(idle_within());
}

// The relay's congestion notices, ten a second for 2.5 s on a relayed
// session: each asks for a recovery keyframe, the encoder is forced at most
// once a second.
TEST_F(Session, RelayCongestionForcesARecoveryKeyframeAtMostOnceASecond) {
  platform_.set_capture(capture(640, 360, 30));
  start();
  const auto me = paired_viewer();
  Viewer viewer(*this, options(me, true));
  ASSERT_EQ(viewer.establish().kind, Kind::Established);
  ASSERT_TRUE(streaming_within());
  EXPECT_GE(receive_pictures(viewer, 10).pictures, 10u);
  const auto record = platform_.media_record();
  const auto forced = [&] {
    std::lock_guard lock(record->mu);
    return record->forced_keyframes;
  };
  const auto before = forced();
  const std::string notice = corvane_testkit::to_hex(corvane_proto::build_raw_message(mt::MSG_CONGESTION, 0, 0, {}));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 25; ++i) {
    relay_.command("inject " + host_id_ + " " + notice);
    std::this_thread::sleep_until(started + i * 100ms + 100ms);
  }
  // Pictures after the last notice: any request it left has been served.
  EXPECT_GE(receive_pictures(viewer, 10).pictures, 10u);
  const auto recoveries = forced() - before;
  EXPECT_GE(recoveries, 2u);
  EXPECT_LE(recoveries, 3u);
  viewer.end();
  EXPECT_TRUE(idle_within());
}

TEST_F(Session, ANewSessionOfTheViewerReplacesTheLiveOne) {
  platform_.set_capture(capture(640, 360, 30));
  start();
  const auto me = paired_viewer();
  Viewer first(*this, options(me));
  const auto a = first.establish();
  ASSERT_EQ(a.kind, Kind::Established);
  ASSERT_TRUE(streaming_within());
  Viewer second(*this, options(me));
  const auto b = second.establish();
  ASSERT_EQ(b.kind, Kind::Established);
  ASSERT_TRUE(eventually([&] { return history_row(a.session_id).has_value(); }));
  EXPECT_EQ(history_row(a.session_id)->end_reason, "replaced by a new session");
  EXPECT_TRUE(second.ping(1));
  second.end();
  ASSERT_TRUE(idle_within());
  EXPECT_EQ(history_row(b.session_id)->end_reason, "session ended");
}

// Full control on a 3840x2160 display streamed at 2560x1440, beside a
// second display of 1920x1080 on its right.
TEST_F(Session, InputIsMappedOntoTheDisplayCountedAndFollowsTheChosenDisplay) {
  LogCapture logs(corvane_core::logging::Level::Info);
  platform_.set_displays({{"Display 1", 1, 3840, 2160, true}, {"Display 2", 2, 1920, 1080, false}});
  platform_.set_capture(capture(2560, 1440, 30));
  start();
  auto o = options(paired_viewer());
  o.view_only = false;
  Viewer viewer(*this, std::move(o));
  const auto outcome = viewer.establish();
  ASSERT_EQ(outcome.kind, Kind::Established);
  ASSERT_TRUE(streaming_within());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto scroll = mouse(10, 10, MouseEventType::Scroll);
  scroll.scroll_delta_y = nan;
  ASSERT_TRUE(send_mouse(viewer, mouse(1280, 720)));
  ASSERT_TRUE(send_mouse(viewer, mouse(3000, -10)));
  ASSERT_TRUE(send_mouse(viewer, scroll));
  ASSERT_TRUE(send_mouse(viewer, mouse(100, 100, MouseEventType::LeftDown)));
  ASSERT_TRUE(send_mouse(viewer, mouse(100, 100, MouseEventType::LeftUp)));
  ASSERT_TRUE(eventually([] {
    const auto a = input_acct();
    return a.injected + a.rejected >= 5;
  }));
  // The engine took the refused scroll for a success: the session goes on.
  EXPECT_TRUE(viewer.ping(7));
  {
    const auto a = input_acct();
    EXPECT_EQ(a.mouse_moves, 2u);
    EXPECT_EQ(a.clicks, 2u);
    EXPECT_EQ(a.scrolls, 1u);
    EXPECT_EQ(a.injected, 4u);
    EXPECT_EQ(a.rejected, 1u);
    EXPECT_EQ(a.last_reject, 4u);
  }
  {
    const auto& pointer = platform_.injector()->pointer;
    ASSERT_EQ(pointer.size(), 4u);
    EXPECT_EQ(std::pair(pointer[0].x, pointer[0].y), std::pair(1920.0, 1080.0));
    EXPECT_EQ(std::pair(pointer[1].x, pointer[1].y), std::pair(3840.0, 0.0));
    EXPECT_EQ(pointer[2].event_type, MouseEventType::LeftDown);
    EXPECT_EQ(std::pair(pointer[2].x, pointer[2].y), std::pair(150.0, 150.0));
  }

  // The viewer picks the second display: DISPLAY_INFO on its extent, the
  // capturer switched, input followed once. The session's first
  // DISPLAY_INFO (the first display) may still be on its way: the answer is
  // the one that names the second.
  ASSERT_TRUE(viewer.with([](corvane_testkit::ViewerConnection& c) { return c.select_display(1); }));
  std::optional<corvane_viewer_core::control::DisplayInfo> info;
  while (!info || info->current != 1) {
    const auto m = viewer.next_message(3s);
    if (!m) break;
    if (const auto* f = std::get_if<rc::ControlFrame>(&*m); f && f->msg_type == mt::DISPLAY_INFO) {
      info = corvane_viewer_core::control::parse_display_info(f->body);
    }
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 1920u);
  EXPECT_EQ(info->height, 1080u);
  EXPECT_EQ(info->current, 1u);
  ASSERT_EQ(info->displays.size(), 2u);
  EXPECT_EQ(info->displays[1].name, "Display 2");
  const auto media = platform_.media_record();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(media->mu);
    return !media->selected_displays.empty() && media->selected_displays.back() == 2;
  }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[CV-HOST] input geometry followed the display switch"); }));
  ASSERT_TRUE(send_mouse(viewer, mouse(960, 540)));
  ASSERT_TRUE(eventually([] { return input_acct().injected >= 5; }));
  {
    const auto& pointer = platform_.injector()->pointer;
    ASSERT_EQ(pointer.size(), 5u);
    EXPECT_EQ(std::pair(pointer[4].x, pointer[4].y), std::pair(3840.0 + 960.0, 540.0));
  }
  // An index one past the list is refused with a warning.
  ASSERT_TRUE(viewer.with([](corvane_testkit::ViewerConnection& c) { return c.select_display(2); }));
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("[CV-HOST] viewer selected a display index that no longer exists — ignoring"); }));
  viewer.end();
  ASSERT_TRUE(idle_within());
  const auto follows = logs.with_message("[CV-HOST] input geometry followed the display switch");
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_EQ(*follows[0].field("display_id"), "2");
  EXPECT_EQ(*follows[0].field("origin_x"), "3840");
  const auto acct = line_of(logs, "[CV-HOST-INPUT] session input accounting");
  EXPECT_NE(acct.find("mouse_moves=3 clicks=2 scrolls=1 keys=0 injected=5 rejected=1"), std::string::npos) << acct;
}

TEST_F(Session, TheCursorIsSentWhenItMovedMoreThanTwoPixels) {
  platform_.set_capture(capture(1920, 1080, 10));
  platform_.set_cursor(std::pair(100.0, 100.0));
  start();
  Viewer viewer(*this, options(paired_viewer()));
  ASSERT_EQ(viewer.establish().kind, Kind::Established);
  auto next_cursor = [&](std::chrono::milliseconds within) -> std::optional<rc::CursorSync> {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = viewer.next_message(within);
      if (!m) return std::nullopt;
      if (const auto* c = std::get_if<rc::CursorSync>(&*m)) return *c;
    }
    return std::nullopt;
  };
  EXPECT_EQ(next_cursor(3s), (rc::CursorSync{100, 100}));
  platform_.set_cursor(std::pair(102.0, 100.0));
  EXPECT_FALSE(next_cursor(500ms));
  platform_.set_cursor(std::pair(102.5, 100.0));
  EXPECT_EQ(next_cursor(3s), (rc::CursorSync{102.5, 100}));
  viewer.end();
}

TEST_F(Session, TheViewersCodecChoiceReachesTheEncoder) {
  LogCapture logs(corvane_core::logging::Level::Info);
  platform_.set_capture(capture(1280, 720, 30));
  start();
  auto o = options(paired_viewer());
  o.codecs = {"h264"};
  Viewer viewer(*this, std::move(o));
  ASSERT_EQ(viewer.establish().kind, Kind::Established);
  EXPECT_GE(receive_pictures(viewer, 5).pictures, 5u);
  EXPECT_NE(line_of(logs, "[CV-HOST] codec negotiated for session"), "");
  EXPECT_EQ(*logs.find("[CV-HOST] codec negotiated for session")->field("codec"), "h264");
  const auto media = platform_.media_record();
  {
    std::lock_guard lock(media->mu);
    ASSERT_FALSE(media->codecs.empty());
    EXPECT_TRUE(media->codecs.front());   // the thread starts on HEVC
    EXPECT_FALSE(media->codecs.back());   // the session asked for H.264
  }
  viewer.end();
}

TEST_F(Session, ACaptureThatFailsToStartShowsTheHintUntilAStartSucceeds) {
  auto c = capture(1280, 720, 30);
  c.start_failures = 1;
  platform_.set_capture(c);
  start();
  Viewer viewer(*this, options(paired_viewer()));
  ASSERT_EQ(viewer.establish().kind, Kind::Established);
  std::optional<hr::HostError> error;
  ASSERT_TRUE(eventually([&] {
    error = hr::status_snapshot().last_error;
    return error.has_value();
  }));
  EXPECT_EQ(error->kind, hr::HostErrorKind::Capture);
  EXPECT_EQ(error->message, "screen capture failed: the fake display is gone");
  EXPECT_EQ(error->hint,
            "Screen capture needs an X11 display with MIT-SHM (Wayland is not supported), then reconnect");
  // The next start succeeds: pictures flow and the error is gone.
  EXPECT_GE(receive_pictures(viewer, 3).pictures, 3u);
  EXPECT_TRUE(eventually([] { return !hr::status_snapshot().last_error.has_value(); }));
  viewer.end();
}

// Every start brings up a media thread of its own; its teardown ends it,
// and the first session of each runtime counts its own frames.
TEST_F(Session, StartsAndTeardownsLeaveNoMediaThreadBehind) {
  auto media_threads = [] { return corvane_testkit::threads_named("corvane-media"); };
  platform_.set_capture(capture(640, 360, 60));
  const auto me = paired_viewer();
  for (int cycle = 0; cycle < 3; ++cycle) {
    start();
    EXPECT_TRUE(eventually([&] { return media_threads() == 1; })) << "cycle " << cycle;
    std::string sid;
    {
      Viewer viewer(*this, options(me));
      const auto outcome = viewer.establish();
      ASSERT_EQ(outcome.kind, Kind::Established);
      sid = outcome.session_id;
      EXPECT_GE(receive_pictures(viewer, 10).pictures, 10u);
      viewer.end();
      ASSERT_TRUE(idle_within());
    }
    const auto row = history_row(sid);
    ASSERT_TRUE(row);
    EXPECT_GT(row->frames, 0u) << "cycle " << cycle;
    stop();
    // Joined by the runtime's end: gone when the teardown completes.
    EXPECT_EQ(media_threads(), 0) << "cycle " << cycle;
    EXPECT_EQ(corvane_testkit::threads_left("corvane-audio"), 0) << "cycle " << cycle;
  }
}

}  // namespace
}  // namespace runtime_session_test
