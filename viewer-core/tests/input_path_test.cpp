// The input mailbox, coordinate mapping, keyframe gate and tile conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/virtual_clock.h"
#include "corvane_viewer_core/coords.h"
#include "corvane_viewer_core/keyframe_gate.h"
#include "corvane_viewer_core/mailbox.h"
#include "corvane_viewer_core/platform/tile_sink.h"

namespace input_path_test {
namespace {

using corvane_proto::KeyEvent;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;
using namespace corvane_viewer_core::mailbox;

// y defaults to 0 because the compact names print x only.
MouseEvent mouse(MouseEventType type, double x, double y = 0) {
  MouseEvent m;
  m.event_type = type;
  m.x = x;
  m.y = y;
  return m;
}

// A compact name of each drained item: "move@3", "drag@2", "key:12",
// "clip", "out:66", "LeftUp@4" ...
std::string name(const InputEvent& e) {
  // Press and release of one key give the same name, so "key:1" twice stands for down and up.
  // Mouse positions are cut to whole numbers, which is exact for the values used here.
  if (const auto* k = std::get_if<KeyEvent>(&e)) return "key:" + std::to_string(k->key_code);
  if (const auto* m = std::get_if<MouseEvent>(&e)) {
    const std::string at = "@" + std::to_string(static_cast<int>(m->x));
    switch (m->event_type) {
      case MouseEventType::Move: return "move" + at;
      case MouseEventType::LeftDragged: return "drag" + at;
      default: return std::string(corvane_proto::mouse_event_type_name(m->event_type)) + at;
    }
  }
  if (std::holds_alternative<ClipboardText>(e)) return "clip";
  // The last alternative is taken without a test, so std::get throws if InputEvent gains a type
  // that isn't handled above.
  return "out:" + std::to_string(std::get<Outbound>(e).msg_type);
}

std::vector<std::string> drain_names(InputMailbox& box) {
  std::vector<std::string> out;
  for (const auto& e : box.drain()) out.push_back(name(e));
  return out;
}

// `discrete` picks the entry point: true calls enqueue_discrete, which never merges, and false
// calls enqueue, which merges moves and left drags.
struct Op {
  bool discrete;
  InputEvent event;
};

// The mailbox behaves like an ordered queue with two pending places, one for the newest move and
// one for the newest drag. A pending drag is put into the queue before the next click or key,
// because a release must come after the drag that led to it. A pending move waits until the queue
// is empty, so three moves and a key give the key and then move@3.
TEST(Mailbox, CoalescesMotionAndKeepsDiscreteOrder) {
  const KeyEvent key{12, true, 0};
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> sent;
  } cases[] = {
      {"three moves then a key: the key, then the last move",
       {{false, mouse(MouseEventType::Move, 1)}, {false, mouse(MouseEventType::Move, 2)},
        {false, mouse(MouseEventType::Move, 3)}, {true, key}},
       {"key:12", "move@3"}},
      {"two drags then a release: the last drag, then the release",
       {{false, mouse(MouseEventType::LeftDragged, 1)}, {false, mouse(MouseEventType::LeftDragged, 2)},
        {true, mouse(MouseEventType::LeftUp, 2)}},
       {"drag@2", "LeftUp@2"}},
      {"a drag and a move pending: drag first", 
       {{false, mouse(MouseEventType::Move, 5)}, {false, mouse(MouseEventType::LeftDragged, 6)}},
       {"drag@6", "move@5"}},
      {"a discrete move goes before the pending one",
       {{false, mouse(MouseEventType::Move, 1)}, {true, mouse(MouseEventType::Move, 2)}},
       {"move@2", "move@1"}},
      {"a burst of drags around a click keeps the drag before the click",
       {{false, mouse(MouseEventType::LeftDown, 0)}, {false, mouse(MouseEventType::LeftDragged, 1)},
        {false, mouse(MouseEventType::LeftDragged, 2)}, {false, mouse(MouseEventType::LeftDragged, 3)},
        {false, mouse(MouseEventType::LeftUp, 3)}, {false, mouse(MouseEventType::LeftDragged, 9)}},
       {"LeftDown@0", "drag@3", "LeftUp@3", "drag@9"}},
      {"clipboard and prepared messages queue in order, flushing a drag",
       {{false, mouse(MouseEventType::LeftDragged, 4)}, {false, ClipboardText{{1}}},
        {false, Outbound{66, {2}}}, {false, mouse(MouseEventType::Scroll, 0)}},
       {"drag@4", "clip", "out:66", "Scroll@0"}},
      {"discrete drags are not coalesced",
       {{true, mouse(MouseEventType::LeftDragged, 1)}, {true, mouse(MouseEventType::LeftDragged, 2)}},
       {"drag@1", "drag@2"}},
      {"keys and clicks keep their order",
       {{true, KeyEvent{1, true, 0}}, {true, mouse(MouseEventType::RightDown, 7)}, {true, KeyEvent{1, false, 0}},
        {true, mouse(MouseEventType::RightUp, 7)}},
       {"key:1", "RightDown@7", "key:1", "RightUp@7"}},
  };
  for (const auto& c : cases) {
    InputMailbox box;
    // Clicks, scrolls, clipboard text and prepared messages keep their order even through plain
    // enqueue, so the merging depends on the event type and not only on the call.
    for (const auto& op : c.ops) op.discrete ? box.enqueue_discrete(op.event) : box.enqueue(op.event);
    EXPECT_EQ(drain_names(box), c.sent) << c.name;
    EXPECT_FALSE(box.next()) << c.name << ": nothing left after a drain";
  }
}

// The move goes in first and still comes out last, after the drag that the key pushed into the
// queue. Taking items one at a time must not change that order.
TEST(Mailbox, NextGivesTheSameOrderAsDrain) {
  InputMailbox box;
  box.enqueue(mouse(MouseEventType::Move, 1));
  box.enqueue(mouse(MouseEventType::LeftDragged, 2));
  box.enqueue_discrete(KeyEvent{3, true, 0});
  std::vector<std::string> got;
  while (auto e = box.next()) got.push_back(name(*e));
  EXPECT_EQ(got, (std::vector<std::string>{"drag@2", "key:3", "move@1"}));
}

TEST(Mailbox, BurstsFromAnotherThreadCostOneMovePerDrain) {
  InputMailbox box;
  // The producer fills the box while the main thread drains it, so this also exercises the
  // mailbox's locking. The key sits between two bursts of moves and must be neither merged nor
  // lost.
  std::thread monitor([&] {
    for (int i = 1; i <= 5000; ++i) box.enqueue(mouse(MouseEventType::Move, i));
    box.enqueue_discrete(KeyEvent{40, true, 0});
    for (int i = 5001; i <= 10000; ++i) box.enqueue(mouse(MouseEventType::Move, i));
  });
  std::vector<std::string> sent;
  std::size_t moves = 0;
  std::size_t drains = 0;
  auto take = [&] {
    ++drains;
    std::size_t moves_this_drain = 0;
    for (const auto& e : box.drain()) {
      const auto n = name(e);
      if (n.rfind("move@", 0) == 0) ++moves_this_drain;
      sent.push_back(n);
    }
    // However many moves arrived since the last drain, only the newest may remain; this is what
    // keeps a slow sender from falling behind the pointer.
    EXPECT_LE(moves_this_drain, 1u);
    moves += moves_this_drain;
  };
  while (true) {
    take();
    if (!sent.empty() && sent.back() == "move@10000") break;
    // Only 10001 events are put in, so more than 20000 taken out means some were handed out
    // repeatedly; the loop then stops and leaves the verdict to the checks below.
    if (sent.size() > 20000) break;
    std::this_thread::yield();
  }
  monitor.join();
  // Drains once more after the join, when nothing can be added. Anything left over would then
  // follow move@10000 and fail the next check.
  take();
  EXPECT_EQ(sent.back(), "move@10000") << "the final position is the latest move";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "key:40"), 1);
  EXPECT_LE(moves, drains);
}

TEST(Coords, LetterboxedAndScaledViews) {
  using corvane_viewer_core::coords::map_local_to_remote;
  // Columns are the point, the view size, the remote size and the expected remote point. The
  // picture is scaled by the smaller ratio and centred: 1600/1920 is 0.833 and 900/1200 is 0.75,
  // so the width is 1920 * 0.75 = 1440 and each bar is (1600 - 1440) / 2 = 80. A point at x 1520
  // gives (1520 - 80) / 0.75 = 1920, so the far edge itself is a valid result.
  struct Case {
    const char* name;
    double x, y, vw, vh, rw, rh;
    double rx, ry;
  } cases[] = {
      // 1600x900 showing 1920x1200: content 1440x900, 80-pixel bars left and right.
      {"left bar edge", 80, 0, 1600, 900, 1920, 1200, 0, 0},
      {"right bottom corner", 1520, 900, 1600, 900, 1920, 1200, 1920, 1200},
      {"inside the left bar clamps x", 10, 10, 1600, 900, 1920, 1200, 0, 10.0 / 900 * 1200},
      {"inside the right bar clamps x", 1590, 450, 1600, 900, 1920, 1200, 1920, 600},
      // 1000x1000 showing 1920x1080: content 1000x562.5, bars of 218.75 above and below.
      {"top bar edge", 0, 218.75, 1000, 1000, 1920, 1080, 0, 0},
      {"centre", 500, 500, 1000, 1000, 1920, 1080, 960, 540},
      {"below the picture clamps y", 500, 990, 1000, 1000, 1920, 1080, 960, 1080},
      // Same aspect, scaled down: plain scaling.
      {"half-size window", 480, 270, 960, 540, 1920, 1080, 960, 540},
      {"retina-style 2x view", 3840, 2160, 3840, 2160, 1920, 1080, 1920, 1080},
      {"negative point clamps to 0", -5, -5, 960, 540, 1920, 1080, 0, 0},
      // Any size 0 or below maps to the origin.
      {"view height 0", 100, 100, 1600, 0, 1920, 1200, 0, 0},
      {"view width negative", 100, 100, -1, 900, 1920, 1200, 0, 0},
      {"remote width 0", 100, 100, 1600, 900, 0, 1200, 0, 0},
      {"remote height 0", 100, 100, 1600, 900, 1920, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto [rx, ry] = map_local_to_remote(c.x, c.y, c.vw, c.vh, c.rw, c.rh);
    // Compared with a tolerance, because values such as 10 / 900 * 1200 are not exact in floating
    // point.
    EXPECT_NEAR(rx, c.rx, 1e-9) << c.name;
    EXPECT_NEAR(ry, c.ry, 1e-9) << c.name;
  }
}

TEST(KeyframeGate, AllowsOneRequestPerInterval) {
  // The clock only supplies a starting instant. It is never advanced; later instants are t0 plus
  // an offset passed to the gate.
  corvane_testkit::VirtualClock clock;
  corvane_viewer_core::keyframe_gate::KeyframeRequestGate gate(
      corvane_viewer_core::keyframe_gate::SESSION_MIN_INTERVAL);
  const auto t0 = clock.now();
  using std::chrono::milliseconds;
  EXPECT_TRUE(gate.should_send(t0));
  EXPECT_FALSE(gate.should_send(t0 + milliseconds(299)));
  // Exactly 300 ms after the last request is enough; 299 is not. The new window starts here, at
  // 300.
  EXPECT_TRUE(gate.should_send(t0 + milliseconds(300)));
  EXPECT_EQ(gate.sent(), 2u);
  // A refusal does not move the window; an earlier instant counts as no time.
  EXPECT_FALSE(gate.should_send(t0 + milliseconds(100)));
  // 599 is 299 ms after the request at 300, still too early. The refusals in between must not have
  // shifted that start, or 600 would be refused as well.
  EXPECT_FALSE(gate.should_send(t0 + milliseconds(599)));
  EXPECT_TRUE(gate.should_send(t0 + milliseconds(600)));
  // Counts granted requests only: those at 0, 300 and 600, and none of the refusals.
  EXPECT_EQ(gate.sent(), 3u);
  EXPECT_EQ(gate.last_sent(), t0 + milliseconds(600));
}

// Bytes 0 and 2 of each group of four change places, while green and alpha stay. An incomplete
// group at the end is left as it is: of six bytes, the first four are converted and 5, 6 remain.
TEST(TileConversion, SwapsRedAndBlueOfWholePixels) {
  using corvane_viewer_core::tile_sink::rgba_to_bgra_in_place;
  struct Case {
    std::vector<std::uint8_t> in, out;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6}, {3, 2, 1, 4, 5, 6}},
      {{10, 20, 30, 40}, {30, 20, 10, 40}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 2, 1, 4, 7, 6, 5, 8, 9}},
      {{1, 2, 3}, {1, 2, 3}},
      {{}, {}},
  };
  // Taken by value, because the conversion overwrites its input and the table row should stay
  // unchanged.
  for (auto c : cases) {
    rgba_to_bgra_in_place(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace input_path_test
