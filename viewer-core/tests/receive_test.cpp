// Inbound dispatch by type and flags, and the receive statistics windows.
#include "corvane_viewer_core/receive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane_proto/blob.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/session_pair.h"
#include "corvane_testkit/virtual_clock.h"
#include "host_frames.h"

namespace receive_test {
namespace {

using namespace corvane_viewer_core::receive;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Value;
using corvane_viewer_core::reassembler::FragmentReassembler;
using std::chrono::milliseconds;

// Builds the eight-byte big-endian timestamp that precedes the media data when the timestamp flag
// is set. The ping test also uses it as an opaque body.
Bytes be64(std::uint64_t v) {
  Bytes out(8);
  corvane_proto::put_u64_be(out.data(), v);
  return out;
}
// Takes the first part by value, so it can grow in place without touching the caller's vector.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One viewer end: the sessions, the reassembler and the statistics.
struct Viewer {
  // Both ends come from one pair, so whatever the host seals the viewer can open. Both nonce
  // counters start at 0, which the tests rely on.
  corvane_testkit::SessionPair pair = corvane_testkit::make_session_pair();
  // A fixed seed keeps the choice of evicted partial messages the same from run to run.
  FragmentReassembler reassembler{0x5eed};
  ReceiveStats stats;

  // A frame of `type` and `flags` whose body is `plaintext` sealed by the host.
  Bytes sealed_frame(std::uint8_t type, std::uint8_t flags, const Bytes& plaintext) {
    // Each call uses up one host nonce, whether or not the frame is ever fed. Sealing order is
    // therefore nonce order, and a frame that is never fed acts as a lost one.
    return corvane_proto::build_raw_message(type, flags, 0, pair.host.encrypt_v2(plaintext).value());
  }
  // Takes the same two steps for every test: parse the raw frame, then dispatch header and body
  // with this viewer's own session, reassembler and statistics.
  ReceiveOutput feed(const Bytes& frame) {
    const auto parsed = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::AsPresent);
    EXPECT_TRUE(parsed);
    return dispatch(parsed->header, parsed->body, pair.viewer, reassembler, stats);
  }
  // The next nonce the viewer expects. It moves only when a body opens, so the tests read it to
  // tell a frame that was opened from one refused earlier.
  std::uint64_t expected_nonce() const { return pair.viewer.receiving_nonce().value(); }
};

// Follows each sealed type from the host's encryption to the typed output. Here the flags are
// right throughout, so the rows that end in Ignore fail on their decrypted content.
TEST(Dispatch, SealedFramesByTypeAndFlags) {
  const Bytes clip = corvane_proto::clipboard::encode_marked("s1", "secret", true).value();
  corvane_proto::blob::BlobAbort abort{"s1", 9, corvane_proto::blob::AbortBy::Receiver, "no room"};
  corvane_proto::fs::FsRootsReq roots{"s1", 4};
  // The three values become the three fields of the expected status: true, the list 1 and 2, and
  // nil as an absent value.
  const Bytes status = corvane_proto::write_body({Value::boolean(true), Value::array({Value::uint(1), Value::uint(2)}),
                                                  Value::nil()});
  corvane_proto::HostDirectPaths paths;
  paths.tailnet_v4_url = "ws://100.64.0.7:9000/ws";
  // The rows show the flag bits at work: 0x0c marks a sealed body, 0x20 a timestamp, 0x02 a
  // keyframe and 0x01 a configuration. So 0x2e is a sealed keyframe with a timestamp. A timestamp
  // takes eight bytes off the front; with fewer than eight nothing is removed, and video reports
  // 0. A configuration keeps its bytes whole even with the timestamp bit set.
  struct Case {
    const char* name;
    std::uint8_t type, flags;
    Bytes plaintext;
    ReceiveOutput want;
  } cases[] = {
      {"video with a timestamp", mt::VIDEO_FRAME, 0x2e, cat(be64(90'000), {1, 2, 3}), Video{true, 90'000, {1, 2, 3}, true}},
      {"video without timestamp", mt::VIDEO_FRAME, 0x0c, {4, 5}, Video{false, 0, {4, 5}, false}},
      {"timestamp flag, 5 bytes: kept, timestamp 0", mt::VIDEO_FRAME, 0x2c, {1, 2, 3, 4, 5},
       Video{true, 0, {1, 2, 3, 4, 5}, false}},
      {"timestamp flag, exactly 8 bytes: empty frame", mt::VIDEO_FRAME, 0x2c, be64(7), Video{true, 7, {}, false}},
      {"video configuration keeps a prefix", mt::VIDEO_FRAME, 0x2d, cat(be64(1), {9}), VideoConfig{cat(be64(1), {9})}},
      {"audio configuration", mt::AUDIO_FRAME, 0x0d, {0x12, 0x10}, AudioConfig{{0x12, 0x10}}},
      {"audio: timestamp removed", mt::AUDIO_FRAME, 0x2c, cat(be64(5), {7, 7}), Audio{{7, 7}}},
      {"audio: short with the flag stays", mt::AUDIO_FRAME, 0x2c, {1, 2, 3}, Audio{{1, 2, 3}}},
      {"audio without timestamp", mt::AUDIO_FRAME, 0x0c, {1, 2}, Audio{{1, 2}}},
      {"clipboard with its sensitive mark", mt::CLIPBOARD, 0x0c, clip, Clipboard{"secret", true}},
      {"clipboard that does not decode", mt::CLIPBOARD, 0x0c, {0xc1}, Ignore{}},
      {"blob abort", mt::BLOB_ABORT, 0x0c, corvane_proto::blob::encode_abort(abort), Blob{abort}},
      {"blob body of another blob type", mt::BLOB_ACK, 0x0c, corvane_proto::blob::encode_abort(abort), Ignore{}},
      {"file-system roots request", mt::FS_ROOTS_REQ, 0x0c, corvane_proto::fs::encode_roots_req(roots), Fs{roots}},
      {"virtual display status", mt::VIRTUAL_DISPLAY_STATUS, 0x0c, status,
       VirtualDisplayStatus{{true, {1, 2}, std::nullopt}}},
      {"virtual display status that does not decode", mt::VIRTUAL_DISPLAY_STATUS, 0x0c, {0x90}, Ignore{}},
      {"host direct paths", mt::HOST_DIRECT_PATHS, 0x0c, paths.encode(), HostDirectPaths{paths}},
      {"e2e ping unchanged", mt::E2E_PING, 0x0c, be64(42), E2ePing{be64(42)}},
      {"e2e pong unchanged", mt::E2E_PONG, 0x0c, {1, 2, 3}, E2ePong{{1, 2, 3}}},
  };
  for (const auto& c : cases) {
    // A new viewer for each row, so the nonce check below always starts from 0.
    Viewer v;
    EXPECT_EQ(v.feed(v.sealed_frame(c.type, c.flags, c.plaintext)), c.want) << c.name;
    // The nonce moves to 1 even for the rows that give Ignore: the body was opened first and only
    // then failed to decode.
    EXPECT_EQ(v.expected_nonce(), 1u) << c.name << ": opened";
  }
}

// The bodies in the table are properly sealed and would open if tried. They are refused on type
// and flags alone, before the session is touched.
TEST(Dispatch, FlagsThatDisagreeAreIgnoredWithoutOpening) {
  struct Case {
    const char* name;
    std::uint8_t type, flags;
  } cases[] = {
      {"video with 0x04 only", mt::VIDEO_FRAME, 0x04},
      {"video with 0x08 only", mt::VIDEO_FRAME, 0x08},
      {"audio plain", mt::AUDIO_FRAME, 0x00},
      {"clipboard with 0x04 only", mt::CLIPBOARD, 0x06},
      {"virtual display status with 0x04 only", mt::VIRTUAL_DISPLAY_STATUS, 0x04},
      {"virtual display status plain", mt::VIRTUAL_DISPLAY_STATUS, 0x00},
      {"evidence request with 0x04", mt::MSG_EVIDENCE_REQUEST, 0x04},
      {"an unlisted type, sealed", 0x99, 0x0c},
      {"a viewer-to-host type, sealed", mt::KEY_INPUT, 0x0c},
  };
  for (const auto& c : cases) {
    Viewer v;
    EXPECT_EQ(v.feed(v.sealed_frame(c.type, c.flags, {1, 2, 3})), ReceiveOutput{Ignore{}}) << c.name;
    // Still 0 after a body that could have been opened, which shows that the refusal came before
    // decryption.
    EXPECT_EQ(v.expected_nonce(), 0u) << c.name << ": no decryption attempt";
    EXPECT_EQ(v.stats.nonce_skips(), 0u) << c.name;
  }
  // A body that does not open is ignored and leaves the window where it was.
  Viewer v;
  auto frame = v.sealed_frame(mt::VIDEO_FRAME, 0x0c, {1, 2, 3});
  // Changing one bit of the sealed body is enough to make opening fail.
  frame.back() ^= 1;
  EXPECT_EQ(v.feed(frame), ReceiveOutput{Ignore{}});
  // A failed opening must not advance the counter; otherwise one damaged frame would make the next
  // good one look like a gap.
  EXPECT_EQ(v.expected_nonce(), 0u);
  // Seven zero bytes were never sealed by the host, and they end in the same quiet Ignore as a
  // damaged body.
  EXPECT_EQ(v.feed(corvane_proto::build_raw_message(mt::VIDEO_FRAME, 0x0c, 0, Bytes(7, 0))), ReceiveOutput{Ignore{}});
}

// Unsealed frames: control types are passed on with their type and body unchanged, while a cursor
// position is decoded here.
TEST(Dispatch, PlainFrames) {
  const Bytes body{0x92, 0xa1, 'x', 0xc3};
  // A control body is not interpreted, so an empty one is fine too. HOST_BUSY is accepted with any
  // flags shown, even the sealed ones, and its body is then taken as it stands. Cursor sync needs
  // an array whose first two elements are numbers: integers are converted and further elements are
  // ignored, but a single element, a text or a map gives Ignore.
  struct Case {
    const char* name;
    std::uint8_t type, flags;
    Bytes body;
    ReceiveOutput want;
  } cases[] = {
      {"session end", mt::SESSION_END, 0x00, body, ControlFrame{mt::SESSION_END, body}},
      {"unpair notify", mt::UNPAIR_NOTIFY, 0x00, body, ControlFrame{mt::UNPAIR_NOTIFY, body}},
      {"display info", mt::DISPLAY_INFO, 0x00, body, ControlFrame{mt::DISPLAY_INFO, body}},
      {"capabilities", mt::MSG_CAPABILITIES, 0x00, body, ControlFrame{mt::MSG_CAPABILITIES, body}},
      {"desktop state", mt::HOST_DESKTOP_STATE, 0x00, body, ControlFrame{mt::HOST_DESKTOP_STATE, body}},
      {"host class", mt::HOST_CLASS, 0x00, body, ControlFrame{mt::HOST_CLASS, body}},
      {"relay ping", mt::RELAY_PING, 0x00, {}, ControlFrame{mt::RELAY_PING, {}}},
      {"relay pong", mt::RELAY_PONG, 0x00, body, ControlFrame{mt::RELAY_PONG, body}},
      {"host busy, flags not examined", mt::HOST_BUSY, 0xff, body, ControlFrame{mt::HOST_BUSY, body}},
      {"host busy sealed flags", mt::HOST_BUSY, 0x0c, body, ControlFrame{mt::HOST_BUSY, body}},
      {"evidence request with flags 0", mt::MSG_EVIDENCE_REQUEST, 0x00, body, ControlFrame{mt::MSG_EVIDENCE_REQUEST, body}},
      {"cursor sync floats", mt::CURSOR_SYNC, 0x00, corvane_proto::write_body({Value::f64(0.5), Value::f32(0.25f)}),
       CursorSync{0.5, 0.25}},
      {"cursor sync integers and extras", mt::CURSOR_SYNC, 0x00,
       corvane_proto::write_body({Value::uint(1), Value::sint(-2), Value::str("x")}), CursorSync{1, -2}},
      {"cursor sync with one element", mt::CURSOR_SYNC, 0x00, corvane_proto::write_body({Value::f64(0.5)}), Ignore{}},
      {"cursor sync with a text", mt::CURSOR_SYNC, 0x00, corvane_proto::write_body({Value::f64(0.5), Value::str("y")}),
       Ignore{}},
      {"cursor sync that is a map", mt::CURSOR_SYNC, 0x00, {0x80}, Ignore{}},
      {"an unlisted plain type", mt::AUTH_RESPONSE, 0x00, body, Ignore{}},
  };
  for (const auto& c : cases) {
    Viewer v;
    EXPECT_EQ(v.feed(corvane_proto::build_raw_message(c.type, c.flags, 3, c.body)), c.want) << c.name;
    // Plain frames leave the receiving nonce alone, so they can arrive between sealed ones without
    // causing a gap.
    EXPECT_EQ(v.expected_nonce(), 0u) << c.name;
  }
}

// One long session, so the skip total carries over from step to step. Frames are sealed in order
// and some are left out when feeding; each hole adds to the total, and what the viewer gets
// depends on the frame behind it.
TEST(Dispatch, NonceGapsAndFragments) {
  Viewer v;
  viewer_test::HostFramer host(v.pair.host, true);
  // Frame one opens in order; frame two is lost; frame three, a delta
  // frame, opens after one skipped nonce: VideoGap, and it is not shown.
  auto f1 = host.video({1}, true, 1000);
  // Sealed but never fed. It uses up nonce 1, so the next frame carries nonce 2 while the viewer
  // still expects 1.
  auto lost = host.video({2}, false, 2000);
  auto f3 = host.video({3}, false, 3000);
  EXPECT_TRUE(std::holds_alternative<Video>(v.feed(f1[0])));
  // The delta frame did open, but it builds on a picture that never arrived, so a gap is reported
  // in its place.
  EXPECT_EQ(v.feed(f3[0]), ReceiveOutput{VideoGap{}});
  EXPECT_EQ(v.stats.nonce_skips(), 1u);
  // A keyframe after a gap is the frame that recovers the stream: it is
  // shown, and its skip still counts.
  auto lost1 = host.video({8}, false, 3500);
  // The frame before it is lost again, which brings the skip total to 2, but a keyframe can be
  // decoded without its predecessors.
  auto key = host.video({9}, true, 3600);
  EXPECT_EQ(v.feed(key[0]), (ReceiveOutput{Video{true, 3600, {9}, true}}));
  EXPECT_EQ(v.stats.nonce_skips(), 2u);
  // So is a configuration piece after a gap, and the keyframe behind it.
  auto lost2 = host.video({4}, false, 4000);
  // Passing configuration bytes makes the framer return two frames, the configuration first and
  // the keyframe second, each with a nonce of its own.
  auto config = host.video({5}, true, 5000, Bytes{0x67, 0x68});
  EXPECT_EQ(v.feed(config[0]), (ReceiveOutput{VideoConfig{{0x67, 0x68}}}));
  EXPECT_EQ(v.feed(config[1]), (ReceiveOutput{Video{true, 5000, {5}, true}}));
  // Only the configuration piece met the hole; the keyframe follows directly behind it, so the
  // total rises by one and not by two.
  EXPECT_EQ(v.stats.nonce_skips(), 3u);

  // A fragment after a gap gives no VideoGap; the message stays incomplete
  // and the skips still count.
  const Bytes big(65000 * 2 + 10, 0xab);
  auto lost3 = host.video({6}, false, 6000);
  auto frags = host.video(big, true, 7000);
  // The 130010 bytes do not fit one frame and are split in three. The test stops here otherwise,
  // because the fragments are indexed below.
  ASSERT_EQ(frags.size(), 3u);
  // 0x1e is the fragment bit 0x10, the sealed bits 0x0c and the keyframe bit 0x02. The timestamp
  // bit is absent, although the completed message below does carry a timestamp.
  for (const auto& f : frags) EXPECT_EQ(f[1], 0x1e) << "fragment flags";
  // The lost frame before it counts as a skip, but an unfinished message has nothing to show, so
  // the output is Ignore and not VideoGap.
  EXPECT_EQ(v.feed(frags[0]), ReceiveOutput{Ignore{}});
  EXPECT_EQ(v.stats.nonce_skips(), 4u);
  EXPECT_EQ(v.feed(frags[1]), ReceiveOutput{Ignore{}});
  EXPECT_EQ(v.feed(frags[2]), (ReceiveOutput{Video{true, 7000, big, true}}));
  EXPECT_EQ(v.stats.nonce_skips(), 4u);
  // Losing a fragment leaves its message incomplete: the next message
  // still completes, and the partial one waits to be evicted.
  auto partial = host.video(big, false, 8000);
  // Sealed after the partial message, so feeding first one and then the other keeps the nonces
  // rising.
  auto whole = host.video(big, false, 9000);
  EXPECT_EQ(v.feed(partial[0]), ReceiveOutput{Ignore{}});
  // The middle fragment is never fed, so this message holds two pieces of three and cannot
  // complete.
  EXPECT_EQ(v.feed(partial[2]), ReceiveOutput{Ignore{}});
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(v.feed(whole[i]), ReceiveOutput{Ignore{}});
  EXPECT_EQ(v.feed(whole[2]), (ReceiveOutput{Video{true, 9000, big, false}}));
  // The one left is the message without its middle fragment. The completed one has released its
  // entry.
  EXPECT_EQ(v.reassembler.partial_messages(), 1u);
}

// Sends messages of a single fragment, which complete at once, to check where the properties of a
// reassembled frame come from.
TEST(Dispatch, FragmentKindDecides) {
  // The kind byte uses the same bits as the frame flags: 0x01 for a configuration, 0x02 for a
  // keyframe and 0x20 for a timestamp. A timestamp kind with only five bytes keeps them all and
  // reports 0, as on the direct path.
  struct Case {
    const char* name;
    std::uint8_t kind;
    Bytes payload;
    ReceiveOutput want;
  } cases[] = {
      {"configuration", 0x01, {1, 2, 3}, VideoConfig{{1, 2, 3}}},
      {"keyframe with timestamp", 0x22, cat(be64(77), {9}), Video{true, 77, {9}, true}},
      {"timestamp kind, 5 bytes", 0x20, {1, 2, 3, 4, 5}, Video{true, 0, {1, 2, 3, 4, 5}, false}},
      {"plain delta", 0x00, {8}, Video{false, 0, {8}, false}},
  };
  for (const auto& c : cases) {
    Viewer v;
    // The nine header bytes are the message id 5, the index 0, the count 1 and the kind.
    Bytes fragment{0, 0, 0, 5, 0, 0, 0, 1, c.kind};
    fragment.insert(fragment.end(), c.payload.begin(), c.payload.end());
    // The frame's own keyframe and timestamp bits do not count on this path.
    EXPECT_EQ(v.feed(v.sealed_frame(mt::VIDEO_FRAME, 0x3e, fragment)), c.want) << c.name;
  }
}

// Takes several windows from one object in a row, so each step also checks what the previous take
// cleared and what it kept.
TEST(ReceiveStats, V2Window) {
  // Times are offsets from one fixed instant and nothing waits, so the expected values do not
  // depend on how fast the test runs.
  corvane_testkit::VirtualClock clock;
  ReceiveStats stats;
  const auto t0 = clock.now();
  // The first arrival has no predecessor and only sets the reference; four arrivals give three
  // gaps.
  stats.note_video_arrival(t0);
  stats.note_video_arrival(t0 + milliseconds(10));
  stats.note_video_arrival(t0 + milliseconds(40));
  stats.note_video_arrival(t0 + milliseconds(60));
  for (int ms : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}) {
    stats.note_plane_residency(t0, t0 + milliseconds(ms));
  }
  stats.add_nonce_skips(3);
  auto w = stats.take_v2_window();
  EXPECT_EQ(w.nonce_skips, 3u);
  // Gaps 10, 30, 20: mean 20, mean absolute deviation 20/3.
  EXPECT_NEAR(w.jitter_ms, 20.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(w.max_gap_ms, 30);
  EXPECT_DOUBLE_EQ(w.max_residency_ms, 20);
  // The values 1 to 20 add up to 210, and 210 / 20 = 10.5.
  EXPECT_DOUBLE_EQ(w.mean_residency_ms, 10.5);
  // The 19th of the 20 sorted values, since 95 percent of 20 is 19.
  EXPECT_DOUBLE_EQ(w.p95_residency_ms, 19);
  EXPECT_EQ(w.residency_samples, 20u);

  // The window was reset; the next gap is measured from the last arrival.
  stats.note_video_arrival(t0 + milliseconds(65));
  // A long residency, noted so that the check below can show it being thrown away.
  stats.note_plane_residency(t0, t0 + milliseconds(50));
  stats.plane_dropped = true;
  w = stats.take_v2_window();
  EXPECT_EQ(w.nonce_skips, 0u);
  // 65 - 60 = 5: the last arrival survives the reset, though the gaps themselves were cleared.
  // With a single gap the deviation from the mean is 0.
  EXPECT_DOUBLE_EQ(w.max_gap_ms, 5);
  EXPECT_DOUBLE_EQ(w.jitter_ms, 0);
  EXPECT_EQ(w.residency_samples, 0u) << "a plane drop discards residency";
  EXPECT_DOUBLE_EQ(w.max_residency_ms, 0);
  EXPECT_DOUBLE_EQ(w.mean_residency_ms, 0);
  // Taking the window also clears the mark, so a drop affects one window only.
  EXPECT_FALSE(stats.plane_dropped);

  // An empty window is all zero.
  w = stats.take_v2_window();
  EXPECT_EQ(w.residency_samples, 0u);
  EXPECT_DOUBLE_EQ(w.jitter_ms, 0);

  // Lists stop at 512 samples while the maxima go on.
  for (int i = 1; i <= 600; ++i) stats.note_video_arrival(t0 + milliseconds(100 + i));
  // The previous arrival was at 700 ms, so this gap is 300 ms. It is the 601st of the window, long
  // after the list is full, and must still count for the maximum.
  stats.note_video_arrival(t0 + milliseconds(1000));
  EXPECT_EQ(stats.arrival_gap_count(), 512u);
  EXPECT_DOUBLE_EQ(stats.take_v2_window().max_gap_ms, 300);

  stats.add_nonce_skips(~std::uint64_t{0});
  // Plain unsigned addition would wrap around to 4 here; the total has to stay at its largest
  // value.
  stats.add_nonce_skips(5);
  EXPECT_EQ(stats.nonce_skips(), ~std::uint64_t{0}) << "saturating";
}

// Each sample compares how far the arrival and the frame's microsecond timestamp have moved since
// the first frame. The difference is in milliseconds and can be negative.
TEST(ReceiveStats, V3Window) {
  corvane_testkit::VirtualClock clock;
  const auto t0 = clock.now();
  ReceiveStats stats;
  // Without samples there is no window at all, unlike the V2 window, which comes back filled with
  // zeros.
  EXPECT_FALSE(stats.take_v3_window());
  // Delay grows by 10 ms per second of arrivals: trend 10.
  stats.note_video_owd(t0, 5'000'000);
  // The arrival moved 1010 ms and the timestamp 1000 ms, a sample of 10 ms; the next line gives
  // 2020 - 2000 = 20.
  stats.note_video_owd(t0 + milliseconds(1010), 6'000'000);
  stats.note_video_owd(t0 + milliseconds(2020), 7'000'000);
  stats.note_video_owd(t0 + milliseconds(500), 4'000'000);  // below the base: ignored
  auto w = stats.take_v3_window();
  ASSERT_TRUE(w);
  // Four calls but three samples, because the frame with a timestamp older than the base was left
  // out.
  EXPECT_EQ(w->samples, 3u);
  EXPECT_DOUBLE_EQ(w->min_owd_ms, 0);
  // The samples 0, 10 and 20 ms lie 1.01 s apart, so the slope is 10 / 1.01, about 9.9 and not
  // quite 10.
  EXPECT_NEAR(w->trend_ms_per_s, 10.0 / 1.01, 1e-6);
  EXPECT_FALSE(stats.take_v3_window()) << "emptied";

  // The base is kept for the session: a later frame is measured against it.
  stats.note_video_owd(t0 + milliseconds(3000), 8'000'000);
  w = stats.take_v3_window();
  ASSERT_TRUE(w);
  // Both the arrival and the timestamp are 3000 ms past the first frame, so the sample is 0.
  EXPECT_DOUBLE_EQ(w->min_owd_ms, 0);
  EXPECT_EQ(w->samples, 1u);

  // All samples at the same instant: trend 0.
  ReceiveStats same;
  same.note_video_owd(t0, 1'000);
  same.note_video_owd(t0, 2'000);
  same.note_video_owd(t0, 3'000);
  w = same.take_v3_window();
  ASSERT_TRUE(w);
  // The arrivals have no spread in time, so a slope would mean dividing by zero; the result is
  // defined as 0.
  EXPECT_EQ(w->trend_ms_per_s, 0.0);
  // The timestamps advance 1 ms each while the arrival stands still, giving 0, -1 and -2. Negative
  // samples are kept, not clamped to 0.
  EXPECT_DOUBLE_EQ(w->min_owd_ms, -2.0);
}

TEST(ReceiveStats, BytesSinceLast) {
  // The session loop hands in the transports' counter as it reads it.
  ReceiveStats stats(1000);
  // Reports 1250 - 1000 = 250 and moves the baseline to 1250, which is why the same reading gives
  // 0 on the next line.
  EXPECT_EQ(stats.take_bytes_since_last(1250), 250u);
  EXPECT_EQ(stats.take_bytes_since_last(1250), 0u);
  // A lower reading gives 0, not a wrapped unsigned difference, and becomes the new baseline: the
  // next call reports 140 - 100 = 40.
  EXPECT_EQ(stats.take_bytes_since_last(100), 0u);  // the counter restarted below the baseline
  EXPECT_EQ(stats.take_bytes_since_last(140), 40u);
  ReceiveStats fresh;  // a baseline of 0
  EXPECT_EQ(fresh.take_bytes_since_last(7), 7u);
}

}  // namespace
}  // namespace receive_test
