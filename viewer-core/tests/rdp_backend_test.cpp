// The RDP tile backend over a scripted engine: what reaches the tile sink,
// the status items, input conversion and the state after the end.
#include "corvane_viewer_core/rdp_backend.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/scripted_rdp_engine.h"
#include "corvane_testkit/viewer_fakes.h"

namespace rdp_backend_test {
namespace {

using namespace corvane_viewer_core::rdp_backend;
namespace ev = corvane_rdp::session::event;
namespace cmd = corvane_rdp::session::command;
namespace in = corvane_rdp::input;
using corvane_proto::KeyEvent;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;
using corvane_rdp::error::RdpError;
using corvane_rdp::error::RdpErrorKind;
using corvane_rdp::session::RdpCommand;
using corvane_rdp::session::RdpEvent;
using corvane_rdp::tiles::TileCodec;
using corvane_rdp::tiles::TileUpdate;
using corvane_testkit::RdpEngineScript;
using corvane_testkit::RecordingTileSink;
using corvane_testkit::ScriptedRdpEngine;

// Builds a tile whose byte count is exactly width * height * 4, so it passes any length check
// until a test breaks it on purpose. Widening to size_t comes before the multiplication so that
// the product is not computed in 32 bits. The repeating byte pattern 1, 2, 3, 4 gives the four
// channels of each pixel different values.
TileUpdate tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                TileCodec codec = TileCodec::LegacyBitmap) {
  TileUpdate t;
  t.x = x;
  t.y = y;
  t.width = w;
  t.height = h;
  t.codec = codec;
  t.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < t.pixels.size(); ++i) t.pixels[i] = static_cast<std::uint8_t>(i % 4 + 1);
  return t;
}

RdpEvent tiles(std::vector<TileUpdate> list) { return ev::Tiles{std::move(list)}; }
RdpEvent ended(RdpError e) { return ev::Ended{std::move(e), nullptr}; }

// The script and the sink are shared with the backend, not handed over. That lets a test queue
// events while the backend runs and still read both after the backend has destroyed its engine.
struct Rig {
  std::shared_ptr<RdpEngineScript> script = std::make_shared<RdpEngineScript>();
  std::shared_ptr<RecordingTileSink> sink = std::make_shared<RecordingTileSink>();
  std::unique_ptr<RdpTileBackend> backend;
  explicit Rig(bool swap = false) {
    backend = std::make_unique<RdpTileBackend>(std::make_unique<ScriptedRdpEngine>(script), sink, swap);
  }
  // Queues the whole list before the single pump, so the returned items come from one call. It
  // takes a vector because the table tests build their events as data; feed does the same for
  // events written inline.
  std::vector<RdpStatus> run(std::vector<RdpEvent> events) {
    for (auto& e : events) script->push(std::move(e));
    return backend->pump();
  }
  // The events in order, then one pump.
  template <class... E>
  std::vector<RdpStatus> feed(E&&... events) {
    (script->push(RdpEvent(std::forward<E>(events))), ...);
    // The comma fold above pushes from left to right, so the engine sees the events in argument
    // order.
    return backend->pump();
  }
};

// Each case runs a list of events through one pump and compares three numbers: the tiles counted
// as painted, those counted as dropped, and the updates the sink really received.
TEST(RdpTileBackend, TilesReachTheSinkOnlyWhenTheyFitTheSurface) {
  struct Case {
    const char* name;
    std::vector<RdpEvent> events;
    std::uint64_t painted;
    std::uint64_t dropped;
  };
  // A 2x2 tile needs 16 bytes; removing one leaves 15, so only the length is wrong while the
  // rectangle would fit.
  auto broken_length = tile(0, 0, 2, 2);
  broken_length.pixels.pop_back();
  // With width 0 the pixel buffer is empty, which agrees with 0 * 2 * 4. A length check alone
  // would accept this tile, so the empty rectangle has to be refused for its own sake.
  auto zero_width = tile(0, 0, 0, 2);
  const std::uint32_t huge = 0xFFFFFFF0u;
  auto overflowing = tile(huge, 0, 1, 1);
  overflowing.x = huge;  // x + width wraps in 32 bits
  std::vector<Case> cases;
  cases.push_back({"before any resize every tile is dropped", {}, 0, 3});
  // No Resized event comes first, so there is no surface to fit into and even a 1x1 tile at the
  // origin is dropped.
  cases.back().events.push_back(tiles({tile(0, 0, 1, 1), tile(1, 1, 1, 1), tile(2, 2, 1, 1)}));
  cases.push_back({"ending exactly at the right edge paints, one further drops", {}, 1, 1});
  cases.back().events.push_back(ev::Resized{64, 48});
  // On a surface 64 wide, 60 + 4 = 64 is still inside and 61 + 4 = 65 is not; the right edge is
  // exclusive.
  cases.back().events.push_back(tiles({tile(60, 0, 4, 4), tile(61, 0, 4, 4)}));
  cases.push_back({"ending exactly at the bottom edge paints, one further drops", {}, 1, 1});
  cases.back().events.push_back(ev::Resized{64, 48});
  // The same bound for the height of 48: 44 + 4 = 48 paints and 45 + 4 = 49 drops.
  cases.back().events.push_back(tiles({tile(0, 44, 4, 4), tile(0, 45, 4, 4)}));
  cases.push_back({"wrong byte count, zero width and an overflowing sum drop", {}, 0, 3});
  cases.back().events.push_back(ev::Resized{64, 48});
  cases.back().events.push_back(tiles({broken_length, zero_width, overflowing}));
  cases.push_back({"an AVC tile is painted like the others", {}, 1, 0});
  cases.back().events.push_back(ev::Resized{64, 48});
  // Only the codec label differs from the other tiles; the pixels are ordinary four-byte data, so
  // the same size rules apply.
  cases.back().events.push_back(tiles({tile(0, 0, 8, 8, TileCodec::Avc)}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps the surface and the counters of one case from leaking into the
    // next.
    Rig rig;
    rig.run(std::move(c.events));
    EXPECT_EQ(rig.backend->painted(), c.painted);
    EXPECT_EQ(rig.backend->dropped(), c.dropped);
    // Ties the counter to the effect: a dropped tile must not show up in the sink, and a painted
    // one must arrive exactly once.
    EXPECT_EQ(rig.sink->updates().size(), c.painted);
  }
}

// Runs the same pixel with the swap off and on. The sink is told the data is BGRA in both runs, so
// any conversion has to be finished before the update is handed over.
TEST(RdpTileBackend, PixelsReachTheSinkAsBgra) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swap" : "no swap");
    Rig rig(swap);
    auto t = tile(1, 2, 1, 1);
    // Four different bytes make any reordering visible. The swap exchanges the first and third,
    // giving 03 02 01 04, and leaves the second and fourth alone.
    t.pixels = {0x01, 0x02, 0x03, 0x04};
    rig.feed(ev::Resized{4, 4}, tiles({t}));
    auto updates = rig.sink->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].already_bgra);
    EXPECT_EQ(updates[0].rect, (corvane_viewer_core::tile_sink::TileRect{1, 2, 1, 1}));
    const std::vector<std::uint8_t> expected =
        swap ? std::vector<std::uint8_t>{0x03, 0x02, 0x01, 0x04} : std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(updates[0].pixels, expected);
  }
}

// Walks one connection through three pumps: the start, some later events, and the end. The order
// matters, because the later counts build on the tiles painted earlier.
TEST(RdpTileBackend, StatusItemsFollowTheEventsAndTheEndReleasesTheEngine) {
  Rig rig;
  corvane_rdp::pin::CertificateFacts facts;
  facts.subject = "CN=host";
  ev::Connected connected;
  connected.width = 640;
  connected.height = 480;
  connected.nla = true;
  // Nine events give five status items. The two resizes, the second batch of tiles and the
  // finished frame produce none, so the indexes below count status items and not events.
  auto first = rig.feed(ev::Certificate{facts}, connected, ev::Resized{640, 480}, ev::Resized{640, 480},
                        tiles({tile(0, 0, 2, 2)}), tiles({tile(2, 2, 2, 2)}), ev::FrameDone{},
                        ev::Reactivated{800, 600}, ev::LoggedOn{});
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(std::get<status::Certificate>(first[0]).facts.subject, "CN=host");
  // This connection has nla set on top of the default TLS flag, and the nla label wins.
  EXPECT_EQ(std::get<status::Connected>(first[1]).security, "nla");
  EXPECT_EQ(std::get<status::FirstFrame>(first[2]).width, 640u);  // once, for the first batch only
  EXPECT_EQ(std::get<status::Reactivated>(first[3]).height, 600u);
  EXPECT_TRUE(std::holds_alternative<status::LoggedOn>(first[4]));
  // Two batches of tiles but one FrameDone: the count follows finished frames, not batches.
  EXPECT_EQ(rig.sink->frames_presented_snapshot(), 1u);
  ASSERT_TRUE(rig.backend->telemetry());
  // The telemetry has its own label: it says tls for the same connection that the status item
  // above calls nla.
  EXPECT_EQ(rig.backend->telemetry()->security, "tls");

  // Security labels of the other two cases; a further batch gives no FirstFrame.
  ev::Connected tls_only;
  // Both objects leave nla at its default. Clearing tls as well is what turns the label from tls
  // into none.
  ev::Connected plain;
  plain.tls = false;
  auto more = rig.feed(tls_only, plain, tiles({tile(0, 0, 1, 1)}));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(std::get<status::Connected>(more[0]).security, "tls");
  EXPECT_EQ(std::get<status::Connected>(more[1]).security, "none");

  // The end: surface gone, engine destroyed, events after it never taken.
  auto end = rig.feed(ended(RdpError::transport("connection reset")), ev::LoggedOn{});
  // LoggedOn was queued before this pump as well, yet only the end is reported: the pump stops at
  // Ended.
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(std::get<status::Ended>(end[0]).label, "transport");
  EXPECT_TRUE(std::get<status::Ended>(end[0]).network);
  // Readable only because the rig holds its own reference to the script; the engine that used it
  // is gone.
  EXPECT_TRUE(rig.script->destroyed());
  EXPECT_FALSE(rig.backend->connected());
  EXPECT_FALSE(rig.backend->surface());
  EXPECT_EQ(rig.sink->surface(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_TRUE(rig.backend->pump().empty());
  EXPECT_FALSE(rig.backend->telemetry());
  // The counter outlives the engine: two tiles from the first pump and one from the second.
  EXPECT_EQ(rig.backend->painted(), 3u);
}

// The error kind alone decides the label and the network mark. The tls row shows it: its text
// speaks of a reset connection, yet it does not count as network, while dns, tcp and transport do.
TEST(RdpTileBackend, EndLabelsAndWhichCountAsNetwork) {
  struct Case {
    RdpError error;
    const char* label;
    bool network;
  };
  const Case cases[] = {
      {RdpError::dns("<redacted>"), "dns", true},
      {RdpError::tcp("ConnectionRefused"), "tcp", true},
      {RdpError::transport("connection reset"), "transport", true},
      {RdpError::tls("ConnectionReset"), "tls", false},
      {RdpError::auth_failed(), "auth-failed", false},
      {RdpError::local_disconnect(), "local-disconnect", false},
      {RdpError::other("x"), "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An end is final for a backend, so each error needs a rig of its own.
    Rig rig;
    auto out = rig.feed(ended(c.error));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<status::Ended>(out[0]).label, c.label);
    EXPECT_EQ(std::get<status::Ended>(out[0]).network, c.network);
  }
}

// Covers both directions of the clipboard and the four kinds of command, first on a live engine
// and then after the end.
TEST(RdpTileBackend, CommandsGoToTheEngineAndFailAfterTheEnd) {
  Rig rig;
  rig.feed(ev::RemoteClipboardText{"one"}, ev::RemoteClipboardText{"two"}, ev::RemoteClipboardText{"three"},
           ev::RemoteClipboardText{"four"}, ev::RemoteClipboardText{"five"});
  // Five texts arrive and four are kept: the oldest is discarded to make room. Taking them also
  // empties the list, as the next line checks.
  EXPECT_EQ(rig.backend->take_remote_clipboard(), (std::vector<std::string>{"two", "three", "four", "five"}));
  EXPECT_TRUE(rig.backend->take_remote_clipboard().empty());

  MouseEvent click{10, 20, MouseEventType::LeftDown, 0, 0, 0};
  ASSERT_TRUE(rig.backend->send_input(click));
  ASSERT_TRUE(rig.backend->request_resize(1024, 768));
  ASSERT_TRUE(rig.backend->send_clipboard_text("hello"));
  ASSERT_TRUE(rig.backend->set_clipboard_enabled(false));
  // The last field, the vertical scroll, is 0, so the event converts to no actions even though the
  // field before it is 5.
  MouseEvent still{0, 0, MouseEventType::Scroll, 0, 5, 0};
  ASSERT_TRUE(rig.backend->send_input(still));  // nothing to send
  const auto commands = rig.script->commands();
  // Five calls succeeded but only four commands exist, because the empty scroll was reported as a
  // success without reaching the engine.
  ASSERT_EQ(commands.size(), 4u);
  // A click becomes two actions in one command: the move to the position, then the button press.
  EXPECT_EQ(std::get<cmd::Input>(commands[0]).actions.size(), 2u);
  EXPECT_EQ(std::get<cmd::Resize>(commands[1]).width, 1024);
  EXPECT_EQ(std::get<cmd::ClipboardText>(commands[2]).text, "hello");
  EXPECT_FALSE(std::get<cmd::SetClipboardEnabled>(commands[3]).enabled);

  // A text that arrives before the end in the same pump is kept, and can still be taken once the
  // engine is gone.
  rig.feed(ev::RemoteClipboardText{"kept"}, ended(RdpError::server_disconnected("bye")));
  // An event without actions succeeds even now, so emptiness is decided before the missing engine
  // is noticed.
  EXPECT_TRUE(rig.backend->send_input(still));
  auto after = rig.backend->send_input(click);
  ASSERT_FALSE(after);
  // Commands after the end report a local disconnect, whatever ended the session; here it was the
  // server.
  EXPECT_EQ(after.error().kind, RdpErrorKind::LocalDisconnect);
  EXPECT_EQ(rig.backend->request_resize(800, 600).error().kind, RdpErrorKind::LocalDisconnect);
  EXPECT_EQ(rig.backend->send_clipboard_text("x").error().kind, RdpErrorKind::LocalDisconnect);
  EXPECT_EQ(rig.backend->set_clipboard_enabled(true).error().kind, RdpErrorKind::LocalDisconnect);
  EXPECT_EQ(rig.backend->take_remote_clipboard(), (std::vector<std::string>{"kept"}));
}

// The conversion is a static function of the event alone, so this table needs no engine, sink or
// pump.
TEST(RdpTileBackend, InputActionsOfViewerEvents) {
  struct Case {
    const char* name;
    corvane_viewer_core::mailbox::InputEvent event;
    std::vector<in::InputAction> actions;
  };
  auto mouse = [](double x, double y, MouseEventType type, double dy = 0) {
    return MouseEvent{x, y, type, 0, 0, dy};
  };
  auto wheel = [](std::int16_t units) { return std::vector<in::InputAction>{in::Wheel{units}}; };
  // Fractions of a coordinate are cut off (10.9 becomes 10) and values outside 0 to 65535 are
  // clamped. A button action follows a move to the same point, with 0 for left and 1 for right. A
  // small nonzero scroll still gives one unit, large ones stop at 120 units, and negative values
  // mirror positive ones. In the key row the modifiers come first and the key code last, the
  // reverse of the viewer event.
  const Case cases[] = {
      {"move", mouse(10.9, 20.2, MouseEventType::Move), {in::MouseMove{10, 20}}},
      {"drag", mouse(3, 4, MouseEventType::LeftDragged), {in::MouseMove{3, 4}}},
      {"left press", mouse(1, 2, MouseEventType::LeftDown), {in::MouseMove{1, 2}, in::MouseButton{0, true}}},
      {"left release", mouse(1, 2, MouseEventType::LeftUp), {in::MouseMove{1, 2}, in::MouseButton{0, false}}},
      {"right press", mouse(1, 2, MouseEventType::RightDown), {in::MouseMove{1, 2}, in::MouseButton{1, true}}},
      {"right release", mouse(1, 2, MouseEventType::RightUp), {in::MouseMove{1, 2}, in::MouseButton{1, false}}},
      {"coordinates clamp", mouse(-5, 70000, MouseEventType::Move), {in::MouseMove{0, 65535}}},
      {"scroll 1", mouse(0, 0, MouseEventType::Scroll, 1), wheel(1)},
      {"scroll 4", mouse(0, 0, MouseEventType::Scroll, 4), wheel(1)},
      {"scroll 4.5 rounds away from zero", mouse(0, 0, MouseEventType::Scroll, 4.5), wheel(2)},
      {"scroll -4.5", mouse(0, 0, MouseEventType::Scroll, -4.5), wheel(-2)},
      {"scroll -1", mouse(0, 0, MouseEventType::Scroll, -1), wheel(-1)},
      {"scroll 1000", mouse(0, 0, MouseEventType::Scroll, 1000), wheel(120)},
      {"scroll -1000", mouse(0, 0, MouseEventType::Scroll, -1000), wheel(-120)},
      {"scroll 0", mouse(0, 0, MouseEventType::Scroll, 0), {}},
      {"key", KeyEvent{0x24, true, 0x3}, {in::Key{0x3, true, 0x24}}},
      {"clipboard item", corvane_viewer_core::mailbox::ClipboardText{{1, 2}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RdpTileBackend::input_actions_for(c.event);
    // Stops the test here when the counts differ, because the loop below indexes both lists with
    // the same i.
    ASSERT_EQ(got.size(), c.actions.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The alternatives must match before the visit: std::get throws when the expected action
      // holds another type.
      ASSERT_EQ(got[i].index(), c.actions[i].index());
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            const auto& b = std::get<A>(c.actions[i]);
            // The fields are compared type by type. An action type needs a branch in this chain to
            // have its fields checked; without one only its index is compared.
            if constexpr (std::is_same_v<A, in::MouseMove>) {
              EXPECT_EQ(a.x, b.x);
              EXPECT_EQ(a.y, b.y);
            } else if constexpr (std::is_same_v<A, in::MouseButton>) {
              EXPECT_EQ(a.button, b.button);
              EXPECT_EQ(a.pressed, b.pressed);
            } else if constexpr (std::is_same_v<A, in::Wheel>) {
              EXPECT_EQ(a.units, b.units);
            } else if constexpr (std::is_same_v<A, in::Key>) {
              EXPECT_EQ(a.modifiers, b.modifiers);
              EXPECT_EQ(a.pressed, b.pressed);
              EXPECT_EQ(a.key_code, b.key_code);
            }
          },
          got[i]);
    }
  }
}

}  // namespace
}  // namespace rdp_backend_test
