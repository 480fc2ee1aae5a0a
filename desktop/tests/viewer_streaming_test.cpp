// A streaming viewer session against a real Noise peer: the sealed sends
// as the host opens them, the input drain, the receiver report read by an
// independent MessagePack reader, the inbound dispatch of the host's frames
// edge case by edge case, and the clipboard-image exchange against the
// host's end of it.
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "corvane_core/hash.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_streaming.h"
#include "corvane_host_core/frame.h"
#include "corvane_proto/blob.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/media_trace.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/session_pair.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_fakes.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_viewer_core/io/evidence.h"

namespace viewer_streaming_test {
namespace {

using namespace corvane_desktop::viewer_runtime;
namespace vc = corvane_desktop::viewer_commands;
namespace mt = corvane_proto::msg_type;
namespace blob = corvane_proto::blob;
namespace bc = corvane_desktop::blob_clipboard;
using corvane_proto::Value;
using corvane_proto::write_body;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Given to each session and to the blob messages. It is also the id reported when the host's own
// end message cannot be read.
constexpr std::string_view SID = "sid-1";
// The instant the clipboard-image cases count from.
constexpr Instant T0{};

struct Sent {
  Source kind;
  Bytes frame;
};

// Stands in for the network: it keeps each outgoing frame with its transport kind, in send order,
// until open_all reads and clears the list.
class RecordingTransport final : public ViewerTransport {
 public:
  void send(Source kind, Bytes frame) override { sent.push_back({kind, std::move(frame)}); }
  std::vector<Sent> sent;
};

// A frame split at its 8-byte header. The plaintext stays empty when the flags do not mark the
// frame as sealed, so an empty plaintext alone does not prove that the host opened anything.
struct Opened {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint16_t counter = 0;
  Bytes body;       // as on the wire
  Bytes plaintext;  // opened by the host
};

// The members are public because the edge-case rows reach them through a StreamingTest reference,
// which C++ would refuse from a derived test class if they were protected.
class StreamingTest : public ::testing::Test {
 public:
  StreamingTest() : pair_(corvane_testkit::make_session_pair()) {
    // The capture extent starts at 1280 by 720. The cursor cases divide by it, and the
    // DISPLAY_INFO case checks that it has not moved.
    capture_w_ = std::make_shared<corvane_viewer_linux::window::F64Cell>(1280.0);
    capture_h_ = std::make_shared<corvane_viewer_linux::window::F64Cell>(720.0);
    auto [tx, rx] = corvane_viewer_core::pump::au_channel();
    pump_tx_ = std::move(tx);
    pump_rx_ = std::move(rx);
  }
  void TearDown() override { corvane_testkit::reset_viewer_slot(); }

  // Moves the viewer half out of pair_, so one pair serves one session: a test that needs another
  // session must replace pair_ first. The session keeps a pointer to transport_, a fixture member
  // that outlives the session local to the test.
  Streaming make(bool trace = false, HostFeatures features = {true, true, true}, std::uint8_t file_caps = 0x07,
                 Source source = Source::Lan) {
    StreamingInit init;
    init.transport = &transport_;
    init.source = source;
    init.noise = std::move(pair_.viewer);
    init.session_id = std::string(SID);
    init.host_device_id = "host-1";
    init.host_key = Bytes(32, 7);
    init.features = features;
    init.host_file_caps = file_caps;
    init.media_trace = trace;
    // The times in pings are counted from this instant, so a ping at t0_ + 1234ms carries 1234.
    init.epoch = t0_;
    return Streaming(std::move(init));
  }

  // Opens every recorded frame on the host side, in order; each must be
  // sealed with flags 0x0c, counter 0, and take the very next nonce.
  std::vector<Opened> open_all() {
    std::vector<Opened> out;
    for (auto& s : transport_.sent) {
      Opened o;
      // EXPECT is used here because GoogleTest's ASSERT macros work only in functions that return
      // void.
      EXPECT_GE(s.frame.size(), 8u);
      o.type = s.frame[0];
      o.flags = s.frame[1];
      o.counter = static_cast<std::uint16_t>((s.frame[2] << 8) | s.frame[3]);
      o.body.assign(s.frame.begin() + 8, s.frame.end());
      if (o.flags == corvane_proto::FLAGS_SEALED) {
        // The frames have to be opened in the order they were sent. A skip count of 0 shows that
        // no nonce was used up on a frame that never reached the transport.
        auto opened = pair_.host.decrypt_v2_with_skip(o.body);
        EXPECT_TRUE(opened) << "type " << int(o.type);
        if (opened) {
          EXPECT_EQ(opened->skipped, 0u) << "type " << int(o.type);
          o.plaintext = std::move(opened->plaintext);
        }
      }
      out.push_back(std::move(o));
    }
    // Cleared so that the next call sees new frames only. A test that needs the raw bytes has to
    // copy them before calling this.
    transport_.sent.clear();
    return out;
  }

  // Encrypts with the host half of pair_ and moves its send state on, so the frame can be opened
  // only by the session made from that same pair.
  Bytes sealed(std::uint8_t type, const Bytes& plaintext) {
    auto s = pair_.host.encrypt_v2(plaintext);
    EXPECT_TRUE(s);
    return corvane_proto::build_raw_message(type, corvane_proto::FLAGS_SEALED, 0, *s);
  }
  static Bytes plain(std::uint8_t type, const Bytes& body) {
    return corvane_proto::build_raw_message(type, 0, 0, body);
  }

  // Delivers one frame as if it had just arrived, with the same instant for both time arguments.
  // The result is set when the frame ends the session and empty otherwise.
  std::optional<HostEnd> feed(Streaming& s, const Bytes& frame, Instant now) {
    return s.on_media(frame, pump_tx_, &audio_, &clipboard_, &display_, capture_w_,
                      capture_h_, now, now);
  }

  // Declared first, so it is set up before the other members and removed after them.
  corvane_testkit::TempStateDir state_;
  corvane_testkit::SessionPair pair_;
  RecordingTransport transport_;
  corvane_viewer_core::pump::AuSender pump_tx_;
  corvane_viewer_core::pump::AuReceiver pump_rx_;
  corvane_testkit::RecordingAudioOutput audio_;
  corvane_testkit::FakeClipboardProvider clipboard_;
  corvane_testkit::RecordingDisplaySink display_;
  SharedF64 capture_w_;
  SharedF64 capture_h_;
  // Starts 1000 s away from the clock's zero, so a time counted from the wrong origin gives a
  // plainly wrong number: the 1234 ms ping would read 1001234.
  Instant t0_ = Instant{} + 1000s;
};

// ---------------------------------------------------------------- sealed sends

TEST_F(StreamingTest, SealedSendsOpenOnTheHostInSendOrder) {
  corvane_testkit::LogCapture logs;
  auto s = make();
  s.send_request_sas();
  s.send_control_state(true);
  s.send_control_state(false);
  s.send_e2e_ping(t0_ + 1234ms);
  s.send_select_display(2);
  s.send_request_keyframe(t0_);
  s.send_request_keyframe(t0_ + 299ms);  // suppressed
  // The gate opens again exactly 300 ms after the last request that went out. Three calls
  // therefore give two frames, and the suppressed one takes no nonce, or open_all would report a
  // skip.
  s.send_request_keyframe(t0_ + 300ms);
  s.send_add_virtual_display(1920, 1080, 60);
  s.send_remove_virtual_display(3);
  s.seal_and_send(mt::MSG_CONGESTION, {});
  s.send_e2e_pong(Bytes{1, 2, 3});

  const auto frames = open_all();
  std::vector<std::uint8_t> types;
  for (const auto& f : frames) {
    types.push_back(f.type);
    EXPECT_EQ(f.flags, 0x0c);
    EXPECT_EQ(f.counter, 0);
  }
  EXPECT_EQ(types, (std::vector<std::uint8_t>{mt::REQUEST_SAS, mt::CONTROL_STATE, mt::CONTROL_STATE, mt::E2E_PING,
                                              mt::SELECT_DISPLAY, mt::REQUEST_KEYFRAME, mt::REQUEST_KEYFRAME,
                                              mt::ADD_VIRTUAL_DISPLAY, mt::REMOVE_VIRTUAL_DISPLAY, mt::MSG_CONGESTION,
                                              mt::E2E_PONG}));
  // An 8-byte nonce and a 16-byte tag make 24: an empty message is still authenticated.
  EXPECT_EQ(frames[0].body.size(), 24u);  // nonce and tag around nothing
  EXPECT_TRUE(frames[0].plaintext.empty());
  // 0xc3 and 0xc2 are MessagePack's true and false, and each is the entire plaintext.
  EXPECT_EQ(frames[1].plaintext, Bytes{0xc3});
  EXPECT_EQ(frames[2].plaintext, Bytes{0xc2});
  // Eight bytes, highest first: 0x04d2 is 4 * 256 + 210 = 1234.
  EXPECT_EQ(frames[3].plaintext, (Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xd2}));  // 1234 ms
  EXPECT_EQ(frames[4].plaintext, write_body({Value::uint(2)}));
  EXPECT_EQ(frames[5].plaintext, write_body({Value::str(SID)}));
  EXPECT_EQ(frames[7].plaintext, write_body({Value::uint(1920), Value::uint(1080), Value::uint(60)}));
  EXPECT_EQ(frames[8].plaintext, write_body({Value::uint(3)}));
  EXPECT_TRUE(frames[9].plaintext.empty());
  EXPECT_EQ(frames[10].plaintext, (Bytes{1, 2, 3}));
  // Counts the requests that were sent, not the three calls.
  EXPECT_EQ(s.keyframe_requests(), 2u);
  EXPECT_EQ(logs.count("[CV-VIEW] REQUEST_KEYFRAME suppressed by rate gate"), 1u);
  EXPECT_EQ(logs.count("[CV-VIEW] control-state sent to host"), 2u);
  EXPECT_TRUE(logs.contains("[CV-VIEW] Ctrl+Alt+Del (SAS) request sent to host"));
}

TEST_F(StreamingTest, PingWithTheClockTraceAndTheRelayPing) {
  auto s = make(/*trace=*/true, {true, true, true}, 0x07, Source::Relay);
  s.send_e2e_ping(t0_ + 5ms);
  s.send_relay_ping(t0_ + 258ms);
  ASSERT_EQ(transport_.sent.size(), 2u);
  EXPECT_EQ(transport_.sent[0].kind, Source::Relay);  // the session's own transport
  EXPECT_EQ(transport_.sent[1].kind, Source::Relay);
  // Copied now, because open_all empties the list that holds the frame.
  const Bytes relay_ping = transport_.sent[1].frame;
  const auto frames = open_all();
  // With tracing on, the ping is 4 bytes of tag, 2 further bytes and an 8-byte time, 14 in all;
  // without it the ping is the 8-byte time alone.
  ASSERT_EQ(frames[0].plaintext.size(), 14u);
  EXPECT_EQ(std::string(frames[0].plaintext.begin(), frames[0].plaintext.begin() + 4), "CVCT");
  EXPECT_EQ(frames[0].plaintext[4], 1);
  EXPECT_EQ(frames[0].plaintext[5], 1);
  // Plain, not MessagePack: the header and 258 as eight bytes.
  EXPECT_EQ(relay_ping, (Bytes{mt::RELAY_PING, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 1, 2}));
}

// ---------------------------------------------------------------- input drain

TEST_F(StreamingTest, InputDrainSealsEveryQueuedEventInOrder) {
  auto s = make();
  corvane_viewer_core::mailbox::InputMailbox mailbox;
  // Discrete events are kept one by one: losing a key-up would leave a key held down on the host.
  // The key codes and the alternating down state make a reordering visible below.
  for (std::uint16_t k = 0; k < 10; ++k) mailbox.enqueue_discrete(corvane_proto::KeyEvent{k, k % 2 == 0, 0});
  for (int i = 0; i < 20; ++i) {
    // Twenty moves with nothing discrete between them fold into one, since only the latest
    // position matters.
    mailbox.enqueue(corvane_proto::MouseEvent{double(i), double(i), corvane_proto::MouseEventType::Move, 0, 0, 0});
  }
  mailbox.enqueue(corvane_viewer_core::mailbox::Outbound{mt::BLOB_ABORT, Bytes{0x90}});
  // The host cursor is shown: the first mouse event hides it.
  display_.set_remote_cursor(std::pair{0.5, 0.5});
  // The session's own flag changes when it handles a cursor frame, not when the display is set
  // directly, so a frame is fed as well.
  feed(s, plain(mt::CURSOR_SYNC, write_body({Value::f64(10), Value::f64(10)})), t0_);
  ASSERT_TRUE(s.remote_cursor_shown());

  s.drain_and_seal_input(mailbox, &display_, t0_ + 10ms);
  EXPECT_FALSE(s.remote_cursor_shown());
  EXPECT_FALSE(display_.cursor().has_value());
  const auto frames = open_all();
  ASSERT_EQ(frames.size(), 12u);  // ten keys, the queued message, one move
  for (std::uint16_t k = 0; k < 10; ++k) {
    EXPECT_EQ(frames[k].type, mt::KEY_INPUT);
    EXPECT_EQ(frames[k].plaintext, (corvane_proto::KeyEvent{k, k % 2 == 0, 0}.encode()));
  }
  // The message was queued after the moves but leaves before them: the drain sends the discrete
  // events and queued messages first and the folded move last.
  EXPECT_EQ(frames[10].type, mt::BLOB_ABORT);
  EXPECT_EQ(frames[11].type, mt::MOUSE_INPUT);
  EXPECT_EQ(frames[11].plaintext,
            (corvane_proto::MouseEvent{19, 19, corvane_proto::MouseEventType::Move, 0, 0, 0}.encode()));
}

// ---------------------------------------------------------------- receiver report

TEST_F(StreamingTest, ReceiverReportAsAnIndependentReaderSeesIt) {
  auto s = make();
  // An interval of zero is raised to 1 ms so that the division holds: 30 frames / 0.001 s = 30000.
  const auto first = s.send_receiver_report(30, 0s);  // over 1 ms
  EXPECT_DOUBLE_EQ(first.recv_fps, 30000.0);
  EXPECT_EQ(first.depth, 0u);  // the sink showed more than the session received
  // Arrival and media time both advance by 33 ms a frame, so the one-way delay stays constant.
  // These samples are what the second report has and the first one lacks.
  for (int i = 0; i < 3; ++i) s.stats().note_video_owd(t0_ + i * 33ms, 1'000'000 + i * 33'000);
  // The count passed in is a running total, and the rate uses the difference from the report
  // before: (60 - 30) / 2 s = 15.
  s.send_receiver_report(60, 2s);
  auto frames = open_all();
  ASSERT_EQ(frames.size(), 2u);
  std::string input;
  for (const auto& f : frames) {
    EXPECT_EQ(f.type, mt::RECEIVER_REPORT);
    EXPECT_EQ(f.flags, 0x0c);
    // Each report becomes one line of hex, so that binary data passes through the script's
    // standard input unharmed.
    input += corvane_testkit::to_hex(f.plaintext) + "\n";
  }
  // The script prints the number of fields, the session id, whether fields 1 and 6 hold the same
  // value, and the rate. A reader that shares no code with the encoder catches mistakes that a
  // round trip through the project's own codec would hide.
  const auto lines = corvane_testkit::run_python(R"(
import sys, msgpack
for line in sys.stdin:
    v = msgpack.unpackb(bytes.fromhex(line.strip()), raw=False)
    print(len(v), v[0], repr(v[1] == v[6]), v[1])
)",
                                                 input);
  ASSERT_EQ(lines.size(), 2u);
  // Eight fields before there are delay samples, eleven once there are: the three extra ones are
  // left out of the first report, not sent as zeros.
  EXPECT_EQ(lines[0], "8 sid-1 True 30000.0");
  EXPECT_EQ(lines[1], "11 sid-1 True 15.0");
}

TEST_F(StreamingTest, CongestionIsSignalledOnlyWhenTheHostAdvertisedIt) {
  for (const bool advertised : {false, true}) {
    corvane_testkit::SessionPair pair = corvane_testkit::make_session_pair();
    // make takes the viewer half of a pair, so each pass needs a new one. Both passes then see the
    // same delays, and only the advertised feature differs.
    pair_ = std::move(pair);
    auto s = make(false, HostFeatures{true, advertised, true});
    // A calm baseline, then delay that builds up.
    for (int w = 0; w < 40; ++w) {
      const double rtt = w < 30 ? 20.0 : 600.0;
      // The pong echoes time 0, so the round trip equals the session's age at arrival: 20 ms for
      // the first thirty rounds and 600 ms for the last ten.
      feed(s, sealed(mt::E2E_PONG, Bytes(8, 0)), t0_ + std::chrono::milliseconds(static_cast<int>(rtt)));
      s.send_receiver_report(0, 1s);
    }
    std::size_t congestion = 0;
    // The list also holds forty receiver reports, so the frames are counted by type.
    for (const auto& f : open_all()) congestion += f.type == mt::MSG_CONGESTION;
    if (advertised) {
      EXPECT_GE(congestion, 1u);
    } else {
      EXPECT_EQ(congestion, 0u);
    }
  }
}

// ---------------------------------------------------------------- inbound dispatch

TEST_F(StreamingTest, SessionEndBodies) {
  // The host's id in the rows differs from the session's own, which makes it visible which of the
  // two was reported.
  struct Row {
    const char* name;
    Bytes body;
    std::string id;
    bool recoverable;
  };
  // An end counts as recoverable when its flag is true, or when the cause reads "Host
  // disconnected" even though the flag is false. A missing flag means false. The last row is a
  // bare MessagePack string, which cannot be read as an end message; the session still ends, under
  // its own id.
  const std::vector<Row> rows = {
      {"wire flag", write_body({Value::str("h-sid"), Value::boolean(true)}), "h-sid", true},
      {"host disconnected", write_body({Value::str("h-sid"), Value::boolean(false), Value::str("Host disconnected")}),
       "h-sid", true},
      {"id only", write_body({Value::str("h-sid")}), "h-sid", false},
      {"other cause", write_body({Value::str("h-sid"), Value::boolean(false), Value::str("other")}), "h-sid", false},
      {"not an array", Bytes{0xa3, 'a', 'b', 'c'}, std::string(SID), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pair_ = corvane_testkit::make_session_pair();
    corvane_testkit::LogCapture logs;
    auto s = make();
    auto end = feed(s, plain(mt::SESSION_END, row.body), t0_);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (HostEnd{row.id, row.recoverable}));
    EXPECT_EQ(logs.contains("viewer received an unparseable SESSION_END \u2014 ending anyway"),
              std::string(row.name) == "not an array");
    EXPECT_TRUE(logs.contains("[CV-VIEW] host ended the session \u2014 tearing down"));
  }
}

TEST_F(StreamingTest, InboundEdgeCases) {
  // A row gets the fixture, a new session and its log capture, so each case depends only on what
  // it feeds in itself.
  struct Row {
    const char* name;
    std::function<void(StreamingTest&, Streaming&, corvane_testkit::LogCapture&)> run;
  };
  // Writes a number highest byte first, as the ping and pong times travel: 40 becomes seven zero
  // bytes and 0x28.
  const auto be8 = [](std::uint64_t v, std::size_t n = 8) {
    Bytes b(n, 0);
    for (std::size_t i = 0; i < 8 && i < n; ++i) b[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  const std::vector<Row> rows = {
      {"relay pongs of 7 and 9 bytes are dropped",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture& logs) {
         // A relay pong must be exactly 8 bytes long. Other lengths are dropped without a log line
         // even at debug level, and the round trip stays unset.
         t.feed(s, plain(mt::RELAY_PONG, Bytes(7, 0)), t.t0_ + 50ms);
         t.feed(s, plain(mt::RELAY_PONG, Bytes(9, 0)), t.t0_ + 50ms);
         EXPECT_FALSE(vc::viewer_status()->last_relay_rtt_ms);
         EXPECT_TRUE(logs.records().empty()) << logs.dump();
       }},
      {"a relay pong from the future",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture& logs) {
         // Echoed 40 at a session age of 50 ms gives 10 ms. The next pong echoes 5000 at an age of
         // 60 ms, which cannot be; it is logged and the 10 stays.
         t.feed(s, plain(mt::RELAY_PONG, be8(40)), t.t0_ + 50ms);
         EXPECT_EQ(vc::viewer_status()->last_relay_rtt_ms, 10u);
         t.feed(s, plain(mt::RELAY_PONG, be8(5000)), t.t0_ + 60ms);
         EXPECT_TRUE(logs.contains("relay pong from the future ignored"));
         EXPECT_EQ(vc::viewer_status()->last_relay_rtt_ms, 10u);
       }},
      {"a clock-trace pong with t3 < t2",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture& logs) {
         // The tag, two bytes and three times: t1 = 10, t2 = 500 and t3 = 400. The host would have
         // replied before it received the ping, so the sample is refused and neither round-trip
         // value is set.
         Bytes pong = {'C', 'V', 'C', 'T', 1, 2};
         for (std::uint64_t v : {std::uint64_t{10}, std::uint64_t{500}, std::uint64_t{400}}) {
           auto b = be8(v);
           pong.insert(pong.end(), b.begin(), b.end());
         }
         t.feed(s, t.sealed(mt::E2E_PONG, pong), t.t0_);
         EXPECT_TRUE(logs.contains("[CV-TRACE-CLOCK-VIEWER] invalid four-timestamp sample"));
         EXPECT_FALSE(vc::viewer_status()->last_e2e_rtt_ms);
         EXPECT_FALSE(s.last_e2e_rtt_ms());
       }},
      {"a plain pong echoing a later time",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture& logs) {
         // Unlike the relay pong, an echo later than now still counts here, held at 0 instead of
         // wrapping round to a huge number. A body of 5 bytes is malformed and changes nothing.
         t.feed(s, t.sealed(mt::E2E_PONG, be8(99999)), t.t0_ + 10ms);
         EXPECT_EQ(vc::viewer_status()->last_e2e_rtt_ms, 0u);
         EXPECT_EQ(s.last_e2e_rtt_ms(), 0.0);
         t.feed(s, t.sealed(mt::E2E_PONG, Bytes(5, 0)), t.t0_ + 10ms);
         EXPECT_TRUE(logs.contains("malformed e2e pong ignored"));
       }},
      {"a host ping is answered with its payload",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture&) {
         // The payload goes back unchanged, even when it is not an 8-byte time.
         t.feed(s, t.sealed(mt::E2E_PING, Bytes{9, 8, 7}), t.t0_);
         auto frames = t.open_all();
         ASSERT_EQ(frames.size(), 1u);
         EXPECT_EQ(frames[0].type, mt::E2E_PONG);
         EXPECT_EQ(frames[0].plaintext, (Bytes{9, 8, 7}));
       }},
      {"DISPLAY_INFO with width 0",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture& logs) {
         // The display list and the extent are judged separately: the two labels and the selection
         // are taken over, but with a width of 0 the height of 900 is not applied either.
         t.feed(s, plain(mt::DISPLAY_INFO, write_body({Value::uint(0), Value::uint(900), Value::uint(2),
                                                       Value::str("Left"), Value::boolean(true), Value::str("Right"),
                                                       Value::boolean(false), Value::uint(1)})),
                t.t0_);
         auto displays = vc::viewer_displays();
         ASSERT_TRUE(displays);
         EXPECT_EQ(displays->labels, (std::vector<std::string>{"Left", "Right"}));
         EXPECT_EQ(displays->selected, 1u);
         EXPECT_EQ(t.capture_w_->load(), 1280.0);
         EXPECT_EQ(t.capture_h_->load(), 720.0);
         EXPECT_FALSE(logs.contains("[CV-VIEW] host re-advertised its capture extent"));
       }},
      {"a changed file byte reaches PEER_CAPS",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture& logs) {
         corvane_desktop::viewer_files::SESSION_LIVE.store(true);
         corvane_desktop::viewer_files::PEER_CAPS.store(0x07);
         // The body is eleven values, true except where the position calls for another type. Index
         // 7 is the file byte, which goes from the session's initial 0x07 down to 0x01.
         std::vector<Value> caps(11, Value::boolean(true));
         caps[2] = Value::str("h264");
         caps[7] = Value::uint(0x01);
         caps[9] = Value::str("1.0");
         t.feed(s, plain(mt::MSG_CAPABILITIES, corvane_proto::write_body(caps)), t.t0_);
         EXPECT_EQ(corvane_desktop::viewer_files::PEER_CAPS.load(), 0x01);
         EXPECT_EQ(s.host_file_caps(), 0x01);
         EXPECT_EQ(logs.count("[CV-VIEW-FS] host re-advertised file-transfer capability mid-session"), 1u);
         // Repeating the same byte is no change, so the log count stays at 1.
         t.feed(s, plain(mt::MSG_CAPABILITIES, corvane_proto::write_body(caps)), t.t0_);  // unchanged
         EXPECT_EQ(logs.count("[CV-VIEW-FS] host re-advertised file-transfer capability mid-session"), 1u);
         // These two flags are process-wide, so the row puts them back before later rows run.
         corvane_desktop::viewer_files::SESSION_LIVE.store(false);
         corvane_desktop::viewer_files::PEER_CAPS.store(0);
       }},
      {"the host cursor within 1000 ms of local input, and with no capture extent",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture&) {
         // The position is sent in pixels and shown as a fraction of the extent: 640 / 1280 = 0.5
         // and 180 / 720 = 0.25.
         const Bytes at = plain(mt::CURSOR_SYNC, write_body({Value::f64(640), Value::f64(180)}));
         t.feed(s, at, t.t0_);
         EXPECT_EQ(t.display_.cursor(), (std::pair{0.5, 0.25}));
         corvane_viewer_core::mailbox::InputMailbox mailbox;
         mailbox.enqueue(corvane_proto::MouseEvent{1, 1, corvane_proto::MouseEventType::Move, 0, 0, 0});
         // Sending a local move hides the host's cursor and starts the quiet time at 2000 ms. The
         // frame at 2999 is 999 ms later and ignored; the one at 3000 is exactly 1000 ms later and
         // shown.
         s.drain_and_seal_input(mailbox, &t.display_, t.t0_ + 2000ms);
         EXPECT_FALSE(t.display_.cursor());
         t.feed(s, at, t.t0_ + 2999ms);  // still within 1000 ms
         EXPECT_FALSE(t.display_.cursor());
         EXPECT_FALSE(s.remote_cursor_shown());
         t.feed(s, at, t.t0_ + 3000ms);
         EXPECT_TRUE(t.display_.cursor());
         t.capture_w_->store(0);
         // Cleared first, so that a cursor set by the next frame would be noticed. With a width of
         // 0 no fraction can be formed, so none is shown.
         t.display_.set_remote_cursor(std::nullopt);
         t.feed(s, at, t.t0_ + 5000ms);
         EXPECT_FALSE(t.display_.cursor());
       }},
      {"desktop state and a malformed one",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture& logs) {
         t.feed(s, plain(mt::HOST_DESKTOP_STATE, write_body({Value::uint(1), Value::str("locked")})), t.t0_);
         EXPECT_EQ(vc::viewer_status()->desktop_state, 1);
         // 0xc0 is MessagePack's nil, which is not the expected body; it is logged and the session
         // goes on.
         t.feed(s, plain(mt::HOST_DESKTOP_STATE, Bytes{0xc0}), t.t0_);
         EXPECT_TRUE(logs.contains("[CV-VIEW] unparseable HOST_DESKTOP_STATE \u2014 ignoring"));
       }},
      {"video from the host's frame sender reaches the pump",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture&) {
         // The frames come from the host's own sender and not from bytes made by hand, so both
         // ends are held to the same format.
         corvane_host_core::frame::FrameSender sender;
         sender.set_media_timestamps(true);
         corvane_host_core::traits::EncodedPacket packet;
         packet.payload = Bytes(3000, 0x11);
         packet.codec_config = Bytes{0, 0, 0, 1, 0x67};
         packet.timestamp_us = 777;
         packet.keyframe = true;
         auto frames = sender.build_video(t.pair_.host, packet);
         ASSERT_TRUE(frames);
         // The packet may be spread over several frames; the pump gets a unit when the parts have
         // been put together again.
         for (const auto& f : *frames) t.feed(s, f, t.t0_);
         // The codec configuration comes out as a unit of its own before the keyframe, so a
         // decoder has it when the picture arrives. It is not counted as a video frame: the total
         // below is 1 although two units came out.
         auto config = t.pump_rx_.try_recv();
         ASSERT_TRUE(config);
         EXPECT_TRUE(config->codec_config);
         auto unit = t.pump_rx_.try_recv();
         ASSERT_TRUE(unit);
         EXPECT_TRUE(unit->keyframe);
         EXPECT_EQ(unit->timestamp, 777u);
         EXPECT_EQ(unit->data, packet.payload);
         EXPECT_EQ(s.video_frames_received(), 1u);
       }},
      {"sealed garbage and unknown types are dropped",
       [&](StreamingTest& t, Streaming& s, corvane_testkit::LogCapture&) {
         // Three bytes are shorter than the header; the next frame is marked as sealed but fails
         // authentication; the last has an unknown type. None of them ends the session or draws a
         // reply.
         EXPECT_FALSE(t.feed(s, Bytes{1, 2, 3}, t.t0_));
         EXPECT_FALSE(t.feed(s, corvane_proto::build_raw_message(mt::VIDEO_FRAME, 0x0c, 0, Bytes(40, 1)), t.t0_));
         EXPECT_FALSE(t.feed(s, plain(0xEE, Bytes(3, 0)), t.t0_));
         EXPECT_TRUE(t.transport_.sent.empty());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so everything a row may have changed is restored first,
    // including the width that the cursor row sets to 0.
    pair_ = corvane_testkit::make_session_pair();
    corvane_testkit::reset_viewer_slot();
    transport_.sent.clear();
    display_.set_remote_cursor(std::nullopt);
    capture_w_->store(1280);
    capture_h_->store(720);
    auto s = make();
    // Started after make, so what the session logs while being built is not caught; the relay-pong
    // row needs an empty log.
    corvane_testkit::LogCapture logs(corvane_core::logging::Level::Debug);
    row.run(*this, s, logs);
  }
}

TEST_F(StreamingTest, EvidenceRecordEndsOnce) {
  ViewerEvidenceSession e;
  e.begin("ev-1", "lan");
  e.begin("ev-2", "relay");  // the first is closed with "unknown"
  EXPECT_EQ(e.open_id(), std::string("ev-2"));
  e.end("session_end");
  // The second end finds nothing open and must not overwrite the reason already stored, so the
  // record keeps "session_end".
  e.end("unknown");
  EXPECT_FALSE(e.open_id());
  std::map<std::string, std::optional<std::string>> ends;
  for (const auto& r : corvane_viewer_core::evidence::global_viewer().lock()->store().all_records()) {
    ends[r.session_id] = r.end_reason;
  }
  EXPECT_EQ(ends["ev-1"], std::string("unknown"));
  EXPECT_EQ(ends["ev-2"], std::string("session_end"));
}

// ---------------------------------------------------------------- clipboard images

class ClipboardImagesTest : public StreamingTest {
 protected:
  // The bytes are not a real picture: a transfer is checked by its size and hash and not decoded
  // here.
  static Bytes png(std::size_t n, std::uint8_t fill = 0x42) { return Bytes(n, fill); }
  // Builds an offer that matches the image in size and hash. The rows then spoil one field at a
  // time, so each refusal has a single cause.
  static blob::BlobOffer offer_of(const Bytes& image, std::uint32_t id, std::uint32_t chunk = 1000) {
    blob::BlobOffer o;
    o.session_id = std::string(SID);
    o.xfer_id = id;
    o.kind = blob::BlobKind::ClipboardPng;
    o.name = "clipboard.png";
    o.mime = "image/png";
    o.size = image.size();
    o.sha256 = corvane_core::hash::sha256(image);
    o.chunk_bytes = chunk;
    return o;
  }
  static std::vector<std::pair<std::uint8_t, Bytes>> out_of(const bc::FrameResult& r) { return r.out; }
  // Returns the refusal's reason, or a marker in angle brackets when there was no single accept
  // message or the offer was taken. The markers cannot be confused with a reason sent by the
  // protocol.
  static std::string refusal(const std::vector<std::pair<std::uint8_t, Bytes>>& out) {
    if (out.size() != 1 || out[0].first != mt::BLOB_ACCEPT) return "<not one accept>";
    auto a = blob::decode_accept(out[0].second);
    return a && !a->accepted ? a->reason : "<accepted>";
  }
  static std::string abort_reason(const std::vector<std::pair<std::uint8_t, Bytes>>& out) {
    for (const auto& [type, body] : out) {
      if (type == mt::BLOB_ABORT) return blob::decode_abort(body)->reason;
    }
    return "<no abort>";
  }
};

TEST_F(ClipboardImagesTest, HostOffersEdgeCases) {
  const Bytes image = png(7000);
  struct Row {
    const char* name;
    std::function<void(bc::ClipboardBlobs&)> run;
  };
  const std::vector<Row> rows = {
      {"auto-sync off: kind not accepted",
       [&](bc::ClipboardBlobs& b) {
         b.set_enabled(false);
         EXPECT_EQ(refusal(b.on_frame(offer_of(image, 1), T0).out), "kind not accepted");
       }},
      {"5 MiB: over cap",
       [&](bc::ClipboardBlobs& b) {
         auto o = offer_of(image, 1);
         // The cap is tested against the announced size, before any data arrives, so 7000 real
         // bytes are enough to play a 5 MiB image.
         o.size = 5u << 20;
         EXPECT_EQ(refusal(b.on_frame(o, T0).out), "over cap");
       }},
      {"chunk size 0: malformed offer",
       [&](bc::ClipboardBlobs& b) { EXPECT_EQ(refusal(b.on_frame(offer_of(image, 1, 0), T0).out), "malformed offer"); }},
      {"a second offer while one runs",
       [&](bc::ClipboardBlobs& b) {
         EXPECT_EQ(refusal(b.on_frame(offer_of(image, 1), T0).out), "<accepted>");
         // The second offer is turned away with an abort, not with a refused accept, and the first
         // transfer keeps running to its last chunk.
         EXPECT_EQ(abort_reason(b.on_frame(offer_of(image, 2), T0).out), "a clipboard transfer is already in progress");
         EXPECT_TRUE(b.receiving());
         bc::FrameResult last;
         for (std::uint32_t i = 0; i < 7; ++i) {
           // 7000 bytes in chunks of 1000 make seven chunks, numbered from 0, while the label
           // counts from 1: after index 2 it reads 3/7. The image is handed out with the last one.
           last = b.on_frame(blob::BlobChunk{std::string(SID), 1, i, Bytes(image.begin() + i * 1000,
                                                                            image.begin() + (i + 1) * 1000)},
                             T0 + 1ms);
           if (i == 2) {
             EXPECT_EQ(b.label(), std::string("receiving image 3/7"));
           }
         }
         ASSERT_TRUE(last.png);
         EXPECT_EQ(*last.png, image);
       }},
      {"a chunk of the wrong length: bad chunk",
       [&](bc::ClipboardBlobs& b) {
         b.on_frame(offer_of(image, 1), T0);
         // Chunk 0 of this offer has to be 1000 bytes. Ten bytes abort the whole transfer instead
         // of waiting for a better chunk.
         EXPECT_EQ(abort_reason(b.on_frame(blob::BlobChunk{std::string(SID), 1, 0, Bytes(10, 0)}, T0 + 1ms).out), "bad chunk");
         EXPECT_FALSE(b.receiving());
       }},
      {"timed out after 30 s",
       [&](bc::ClipboardBlobs& b) {
         // The offer comes at 1000 ms and not at T0, so the limit is seen to count from the
         // transfer: 29 s later it still runs, and at 30.001 s it is given up.
         b.on_frame(offer_of(image, 1), T0 + 1000ms);
         EXPECT_TRUE(b.tick(T0 + 1000ms + 29'000ms).empty());
         EXPECT_EQ(abort_reason(b.tick(T0 + 1000ms + 30'001ms)), "timed out");
         EXPECT_FALSE(b.receiving());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bc::ClipboardBlobs b(std::string(SID), true);
    row.run(b);
  }
}

TEST_F(ClipboardImagesTest, VerificationFailureWritesNothing) {
  // With auto-sync off the offer itself would be refused, and the clipboard would stay empty
  // without the hash ever being checked.
  vc::VIEWER_CLIPBOARD_AUTO_SYNC.store(true);
  auto s = make();
  const Bytes image = png(2500);
  auto o = offer_of(image, 9);
  // One flipped byte makes the announced hash wrong while size and chunks stay right, so the
  // failure can appear only after the last chunk.
  o.sha256[0] ^= 0xff;
  feed(s, sealed(mt::BLOB_OFFER, *blob::encode_offer(o)), t0_);
  // 2500 bytes at 1000 a chunk make three chunks of 1000, 1000 and 500; the min below cuts the
  // last one short.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::size_t from = i * 1000;
    const std::size_t to = std::min<std::size_t>(image.size(), from + 1000);
    feed(s,
         sealed(mt::BLOB_CHUNK, *blob::encode_chunk(blob::BlobChunk{std::string(SID), 9, i,
                                                                    Bytes(image.begin() + from, image.begin() + to)})),
         t0_);
  }
  EXPECT_TRUE(clipboard_.writes().empty());
  bool failed_done = false;
  // The host must be told as well: besides leaving the clipboard alone, the viewer sends a done
  // message that carries the failure.
  for (const auto& f : open_all()) {
    if (f.type != mt::BLOB_DONE) continue;
    auto done = blob::decode_done(f.plaintext);
    failed_done = done && !done->ok && done->detail == "verification failed";
  }
  EXPECT_TRUE(failed_done);
}

TEST_F(ClipboardImagesTest, LocalOffersCapsIdsAndChunks) {
  bc::ClipboardBlobs b(std::string(SID), true);
  corvane_testkit::LogCapture logs;
  // One byte over the cap is refused, while exactly the cap is accepted in the next call, so the
  // limit itself is allowed.
  EXPECT_FALSE(b.begin_send_marked(0x01, png(bc::IMAGE_CAP + 1), false, 64000, T0));
  EXPECT_TRUE(logs.contains("clipboard image over cap \u2014 not offered"));
  auto offered = b.begin_send_marked(0x01, png(bc::IMAGE_CAP), false, 64000, T0);
  ASSERT_TRUE(offered);
  EXPECT_EQ(b.label(), std::string("sending image"));
  EXPECT_FALSE(b.begin_send_marked(0x01, png(10), false, 64000, T0));  // one in flight: dropped
  // Ends the offer in flight; otherwise the next refusal could come from that and not from the
  // missing right.
  b.reset();
  EXPECT_FALSE(b.label());
  EXPECT_FALSE(b.begin_send_marked(0x00, png(10), false, 64000, T0));  // the host takes no images

  b.set_next_xfer_id(0xFFFF'FFFFu);
  auto last = b.begin_send_marked(0x01, png(10), false, 64000, T0);
  ASSERT_TRUE(last);
  EXPECT_EQ(blob::decode_offer(last->second)->xfer_id, 0xFFFF'FFFFu);
  b.reset();
  // After the highest 32-bit id the next one is 1, not 0.
  auto wrapped = b.begin_send_marked(0x01, png(10), false, 64000, T0);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(blob::decode_offer(wrapped->second)->xfer_id, 1u);

  EXPECT_EQ(image_chunk_bytes(corvane_viewer_core::transport_class::TransportClass::CellularRelay), 16000u);
  EXPECT_EQ(image_chunk_bytes(corvane_viewer_core::transport_class::TransportClass::WifiRelay), 64000u);
  EXPECT_EQ(image_chunk_bytes(corvane_viewer_core::transport_class::TransportClass::Lan), 64000u);
  b.reset();
  // The slowest class gets smaller chunks, and the offer announces the size to the receiver: 40000
  // bytes in chunks of 16000 would be three, the last of 8000.
  auto cellular = b.begin_send_marked(0x01, png(40000), false, image_chunk_bytes(
      corvane_viewer_core::transport_class::TransportClass::CellularRelay), T0);
  ASSERT_TRUE(cellular);
  EXPECT_EQ(blob::decode_offer(cellular->second)->chunk_bytes, 16000u);
}

}  // namespace
}  // namespace viewer_streaming_test
