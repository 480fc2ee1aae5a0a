// The host notice, receiver report, readiness, input and clock-trace bodies
// against python3-msgpack, an independent implementation: Python reads what
// we write field by field (and packs it back to the same bytes), and we read
// what Python writes, including forms our writers never use (maps, 32-bit
// floats, nil placeholders).
#include <gtest/gtest.h>

#include "corvane_proto/host_info.h"
#include "corvane_proto/input_event.h"
#include "corvane_proto/media_trace.h"
#include "corvane_proto/readiness.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/hex.h"

namespace info_bodies_interop_test {
namespace {
using namespace corvane_proto;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;

// One hex body per line in; per line out: "<repacked hex>\t<typed rendering>".
// The rendering names each value's kind: i:5, f:1.5, s:'x', b:'0a', T/F, nil.
constexpr const char* kDescribe = R"(
import sys, msgpack
def t(o):
    if o is None: return "nil"
    if isinstance(o, bool): return "T" if o else "F"
    if isinstance(o, int): return "i:%d" % o
    if isinstance(o, float): return "f:%r" % o
    if isinstance(o, str): return "s:%r" % o
    if isinstance(o, bytes): return "b:%s" % o.hex()
    if isinstance(o, list): return "[" + ",".join(t(x) for x in o) + "]"
    if isinstance(o, dict): return "{" + ",".join(t(k) + "=" + t(v) for k, v in o.items()) + "}"
    raise TypeError(type(o))
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    obj = msgpack.unpackb(bytes.fromhex(line), raw=False, strict_map_key=False)
    print(msgpack.packb(obj, use_bin_type=True).hex() + "\t" + t(obj))
)";

// Our encoders write the bodies, Python unpacks them, and each answer line is checked in two
// halves: the repacked hex against our own bytes, the rendering against the expected kinds and
// values. The rendering matters because equal bytes alone would not show that a field sits in the
// wrong position or has the wrong kind.
TEST(InfoBodiesInterop, PythonReadsOurBodiesFieldByField) {
  // The delay statistics are left unset on purpose. They must go out as three nils between the
  // frame statistics and the window, so that the window keeps its two positions at the end of the
  // array.
  ReceiverReport rr;
  rr.session_id = "sess-1";
  rr.received_fps = 30;
  rr.received_bytes_per_s = 125000.5;
  // The whole numbers here reach the wire by the type of their member: 3 and 2 stay integers,
  // while 80 goes out as the float 80.0.
  rr.frames = ReceiverReport::FrameStats{3, 1.25, 2, 29.5, 80};
  rr.window = ReceiverReport::Window{1000, 2000};

  const readiness::ReadinessCheck checks[] = {
      {"wake-on-lan", 2, readiness::ReadinessState::Fix, "Wake for network access is off", "energy"},
      {"power-restore", 1, readiness::ReadinessState::Ok, "h\xc3\xa9", ""},
  };
  msgpack::Writer checks_body;
  // The encoder of the checks yields a MessagePack value, not bytes, so it needs a writer before
  // it can join the table of finished bodies.
  checks_body.value(readiness::encode_checks(checks));

  struct Case {
    const char* what;
    Bytes body;
    std::string want;
  } cases[] = {
      {"HostInventory",
       HostInventory{"Linux", "12", "pc", "x86_64", "0.1.0", "abc", "desktop", "/opt/c", "idle", "0.2.0", 70000}
           .encode(),
       "[s:'Linux',s:'12',s:'pc',s:'x86_64',s:'0.1.0',s:'abc',s:'desktop',s:'/opt/c',s:'idle',s:'0.2.0',i:70000]"},
      {"HostClass", HostClass{"DirectWan", "direct-peer-address", 600000, 16000000}.encode(),
       "[s:'DirectWan',s:'direct-peer-address',i:600000,i:16000000]"},
      {"HostBusy", HostBusy{true, "cpu_other_apps", 2, 4294967295u}.encode(),
       "[i:1,s:'cpu_other_apps',i:2,i:4294967295]"},
      {"HostDesktopState", HostDesktopState{1, ""}.encode(), "[i:1,s:'']"},
      {"HostDirectPaths", HostDirectPaths{"ws://100.64.0.7:7010/ws", std::nullopt}.encode(),
       "[s:'ws://100.64.0.7:7010/ws',s:'']"},
      {"ReceiverReport with a window and no delay stats", rr.encode(),
       "[s:'sess-1',f:30.0,f:125000.5,i:3,f:1.25,i:2,f:29.5,f:80.0,nil,nil,nil,i:1000,i:2000]"},
      {"KeyEvent", KeyEvent{0x7e, true, 0x0a}.encode(), "[i:126,T,i:10]"},
      {"MouseEvent", MouseEvent{-1.5, 1e6, MouseEventType::RightDown, 2, 0.25, -3}.encode(),
       "[f:-1.5,f:1000000.0,s:'RightDown',i:2,f:0.25,f:-3.0]"},
      {"readiness checks", checks_body.bytes(),
       "[[s:'wake-on-lan',i:2,s:'fix',s:'Wake for network access is off',s:'energy'],"
       "[s:'power-restore',i:1,s:'ok',s:'h\xc3\xa9',s:'']]"},
  };
  // Answers are matched to cases by position, so the order of the lines is the key. An empty body
  // would give a blank line, which the script skips, and the answers would then be one short.
  std::string input;
  for (const auto& c : cases) input += to_hex(c.body) + "\n";
  const auto got = corvane_testkit::run_python(kDescribe, input);
  // This has to stop the test on a mismatch, because the loop uses the index of an answer to look
  // into the case table.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto tab = got[i].find('\t');
    // Python packs the same value to the same bytes: shortest integers,
    // 64-bit floats, str for texts.
    EXPECT_EQ(got[i].substr(0, tab), to_hex(cases[i].body)) << cases[i].what;
    // Without a tab in the line, find gives npos and adding one wraps to 0, so the whole line is
    // compared with the rendering and the case fails instead of throwing.
    EXPECT_EQ(got[i].substr(tab + 1), cases[i].want) << cases[i].what;
  }
}

// Python packs a fixed list of bodies, one hex line each, in this order.
constexpr const char* kPackBodies = R"(
import msgpack, struct
def p(o, **kw): print(msgpack.packb(o, use_bin_type=True, **kw).hex())
p({"key_code": 36, "pressed": False, "modifiers": 9, "extra": [1, {"a": None}]})
p({0: 122, 1: True, 2: 1})
p([100, 20.5, "Scroll", 0, 0.5, -1.0], use_single_float=True)
p({"x": 1, "y": 2, "event_type": b"LeftUp", "button": 1, "scroll_delta_x": 0, "scroll_delta_y": 0})
p(["Linux", "12", b"model", None, "0.1.0", "", "", "", "", "", 2**32])
p([7, "cpu_other_apps", 9, -5])
p(["r1", None, -5, 9, "tok", "extra"])
p(["1.4.0", None, "https://u/m.json", 2**32 - 1])
p(["", "ws://[fd7a:115c::1]:7010/ws"])
p(["s", 29.5, 125000, 3, 1.5, 2, 29, 80.25, None, None, None, 10, 120011], use_single_float=True)
p([["wol", 2, "fix", "off", "energy", "ignored"], ["bad", 256, "ok", "", ""], ["lan", 1, "Ok", "d", ""], 5])
print((b"CVCT" + struct.pack(">BBQQQ", 1, 2, 100, 1000, 1010)).hex())
)";

// The index into b is the position of the print in kPackBodies, so a body added in the middle of
// the script shifts the expectations after it.
TEST(InfoBodiesInterop, WeReadWhatPythonWrites) {
  const auto lines = corvane_testkit::run_python(kPackBodies);
  ASSERT_EQ(lines.size(), 12u);
  std::vector<Bytes> b;
  for (const auto& l : lines) b.push_back(from_hex(l));

  // A map is read by field name, and the unknown key "extra" with its nested value is passed over.
  EXPECT_EQ(KeyEvent::decode(b[0]), (KeyEvent{36, false, 9}));
  // Integer keys stand for the array positions: 0 is the key code, 1 the pressed state, 2 the
  // modifiers.
  EXPECT_EQ(KeyEvent::decode(b[1]), (KeyEvent{122, true, 1}));
  // The fractions 20.5, 0.5 and -1.0 are exact in 32 bits, so plain equality holds after widening.
  // The integers 100 and 0 are accepted where the members are floating point.
  EXPECT_EQ(MouseEvent::decode(b[2]), (MouseEvent{100, 20.5, MouseEventType::Scroll, 0, 0.5, -1}));
  // The event name arrives as a bin and is still recognised, unlike the bin in the inventory
  // below, which reads as an empty text.
  EXPECT_EQ(MouseEvent::decode(b[3]), (MouseEvent{1, 2, MouseEventType::LeftUp, 1, 0, 0}));

  const auto inv = HostInventory::decode(b[4]);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->os_name, "Linux");
  EXPECT_EQ(inv->hardware_model, "");  // a bin is not a text
  EXPECT_EQ(inv->app_version, "0.1.0");
  EXPECT_EQ(inv->readiness_check_count, 0u);  // 2^32 does not fit

  // Out-of-range numbers do not fail the body: 7 reads as true, 9 comes back as 2 and -5 as 0.
  EXPECT_EQ(HostBusy::decode(b[5]), (HostBusy{true, "cpu_other_apps", 2, 0}));
  // A nil text becomes empty, -5 becomes 0 and the sixth element is ignored.
  EXPECT_EQ(EvidenceRequest::decode(b[6]), (EvidenceRequest{"r1", "", 0, 9, "tok"}));
  // Wire order and member order differ: the address is the third element on the wire but the
  // second member. The count 2^32 - 1 is the largest that fits 32 bits and survives unchanged.
  EXPECT_EQ(UpdateAvailable::decode(b[7]), (UpdateAvailable{"1.4.0", "https://u/m.json", 4294967295u, ""}));
  // An empty text means no path, the counterpart of the encoder writing '' for an absent one.
  EXPECT_EQ(HostDirectPaths::decode(b[8]), (HostDirectPaths{std::nullopt, "ws://[fd7a:115c::1]:7010/ws"}));

  const auto rr = ReceiverReport::decode(b[9]);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->received_fps, 29.5);  // a 32-bit float, widened
  ASSERT_TRUE(rr->frames);
  EXPECT_EQ(rr->frames->max_gap_ms, 80.25);
  EXPECT_FALSE(rr->delay);   // nil placeholders
  EXPECT_FALSE(rr->window);  // 120001 ms: longer than any window

  const auto checks_value = msgpack::read_value(b[10]);
  ASSERT_TRUE(checks_value);
  const auto checks = readiness::decode_checks(checks_value->value);
  ASSERT_TRUE(checks);
  // Four elements went in. The one with 256 as its number and the bare 5 are dropped without
  // failing the list, and the sixth element of "wol" is ignored.
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ(checks->at(0), (readiness::ReadinessCheck{"wol", 2, readiness::ReadinessState::Fix, "off", "energy"}));
  // This is "lan", whose state word "Ok" differs in case from "ok": the check is kept, but its
  // state is unknown.
  EXPECT_EQ(checks->at(1).state, readiness::ReadinessState::Unknown);

  const auto pong = media_trace::ClockTracePong::decode(b[11]);
  ASSERT_TRUE(pong);
  // The sample follows from the times 100, 1000, 1010 and 150: the round trip is (150 - 100) -
  // (1010 - 1000) = 40, the midpoints are 1005 on the far clock and 125 on ours, and the offset is
  // 1005 - 125 = 880.
  EXPECT_EQ(media_trace::ClockSample::from_pong(*pong, 150), (media_trace::ClockSample{40, 880, 1005, 125}));
}

}  // namespace
}  // namespace info_bodies_interop_test
