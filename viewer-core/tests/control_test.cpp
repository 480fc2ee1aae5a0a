/*
 * Checks the viewer's control messages in both directions. Frames from the builders are parsed
 * back and their bodies compared as debug text, while the readers are fed bodies encoded from
 * msgpack values or written as raw bytes. The tests also pin how strict each reader is: some
 * replace a bad element with a default, others refuse the whole body. Tests share helpers but no
 * state, so they can run in any order.
 */
#include "corvane_viewer_core/control.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_testkit/hex.h"

namespace control_test {
namespace {
using namespace corvane_viewer_core::control;
using corvane_proto::msgpack::debug_string;
using corvane_proto::msgpack::Writer;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;
namespace mt = corvane_proto::msg_type;

struct Built {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint16_t counter = 0;
  std::string body;
};

// Renders a frame's body as text, so that a builder can be checked against one readable string. A
// frame that does not parse records a failure and gives an empty Built, which lets the remaining
// rows of a table still run.
Built open(const Bytes& frame) {
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  EXPECT_TRUE(f);
  if (!f) return {};
  const auto v = corvane_proto::msgpack::read_value(f->body);
  EXPECT_TRUE(v);
  if (!v) return {};
  // The value must fill the body, because debug_string shows only that value and bytes left behind
  // it would go unnoticed.
  EXPECT_EQ(v->consumed, f->body.size());
  return {f->header.msg_type, f->header.flags, f->header.counter, debug_string(v->value)};
}

// Takes any value at the top level, not just an array, so tests can also hand a reader a map where
// it expects an array.
Bytes body_of(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w).take();
}

Bytes arr(std::vector<Value> items) { return body_of(Value::array(std::move(items))); }

Value u(std::uint64_t v) { return Value::uint(v); }
// Signed values have their own maker because negative numbers are a separate case for the readers:
// some refuse them, others read them as 0.
Value i(std::int64_t v) { return Value::sint(v); }
Value b(bool v) { return Value::boolean(v); }
Value t(std::string_view v) { return Value::str(v); }
Value f(double v) { return Value::f64(v); }

// Each row pairs a finished frame with the type and body text it must have. The text shows a key
// only as bin(3), so its length is checked here but not its bytes.
TEST(ViewerControlBuilders, EveryViewerBodyHasItsElementsInOrder) {
  const std::uint8_t key[] = {1, 2, 3};
  corvane_proto::ReceiverReport report;
  report.session_id = "sid";
  report.received_fps = 30;
  report.received_bytes_per_s = 1000;
  struct Case {
    const char* what;
    Bytes frame;
    std::uint8_t type;
    const char* body;
  } cases[] = {
      {"auth", build_auth_request("viewer-1", client_label()), mt::AUTH_REQUEST,
       "[\"viewer-1\", \"Corvane-Desktop/0.0.103\"]"},
      {"session request", build_session_request("host-1", true), mt::SESSION_REQUEST, "[\"host-1\", true]"},
      {"noise", build_noise_handshake("sid", key), mt::NOISE_HANDSHAKE, "[\"sid\", bin(3)]"},
      {"pairing confirm", build_pairing_confirm("v", key, "123456", "Laptop"), mt::PAIRING_CONFIRM,
       "[\"v\", bin(3), \"123456\", nil, \"v\", \"Laptop\"]"},
      {"tailnet pairing confirm", build_tailnet_pairing_confirm("v", key, "Laptop", "nodeid", "me@example.com"),
       mt::PAIRING_CONFIRM,
       "[\"v\", bin(3), \"\", nil, \"v\", \"Laptop\", nil, {\"s\": \"nodeid\", \"l\": \"me@example.com\"}]"},
      {"select display", build_select_display(2), mt::SELECT_DISPLAY, "[2]"},
      {"keyframe", build_request_keyframe("sid"), mt::REQUEST_KEYFRAME, "[\"sid\"]"},
      {"add virtual", build_add_virtual_display(1920, 1080, 60), mt::ADD_VIRTUAL_DISPLAY, "[1920, 1080, 60]"},
      {"remove virtual", build_remove_virtual_display(4294967295u), mt::REMOVE_VIRTUAL_DISPLAY, "[4294967295]"},
      {"receiver report", build_receiver_report_v2(report), mt::RECEIVER_REPORT, "[\"sid\", 30, 1000]"},
      {"desktop state", build_host_desktop_state(1, "locked"), mt::HOST_DESKTOP_STATE, "[1, \"locked\"]"},
  };
  for (const auto& c : cases) {
    const Built got = open(c.frame);
    EXPECT_EQ(got.type, c.type) << c.what;
    // Flags and counter must be 0 as built, whatever the message type.
    EXPECT_EQ(got.flags, 0) << c.what;
    EXPECT_EQ(got.counter, 0) << c.what;
    EXPECT_EQ(got.body, c.body) << c.what;
  }
  // The forwarded builder is the shared one, byte for byte.
  EXPECT_EQ(build_host_desktop_state(0, ""), corvane_proto::build_host_desktop_state(0, ""));
  // The payload is the number in big-endian order: its highest byte, 01, comes first.
  EXPECT_EQ(to_hex(e2e_ping_payload(0x0102030405060708ull)), "0102030405060708");
}

TEST(ViewerControlBuilders, ClientInfoFormsGrowByOneElementEach) {
  ClientInfoFields fields;
  fields.session_id = "sid";
  // The brackets are left off so that the longer forms can be checked by appending to the same
  // eleven elements. Only session_id was set above; the other ten values are filled in without the
  // test's help.
  const std::string head =
      "\"sid\", true, [\"h265\", \"h264\"], true, true, true, true, \"Linux\", true, \"unknown\", true";
  EXPECT_EQ(open(build_client_info(fields)).body, "[" + head + "]");
  EXPECT_EQ(open(build_client_info_with_blob(fields, 0x0b)).body, "[" + head + ", 11]");
  // Element 11 holds the number, as in the blob form, and the flag follows as element 12. A reader
  // that goes by position therefore finds the number in the same place in both forms.
  const Built direct = open(build_client_info_with_direct_paths(fields, 0x03, true));
  EXPECT_EQ(direct.type, mt::CLIENT_INFO);
  EXPECT_EQ(direct.body, "[" + head + ", 3, true]");
  EXPECT_EQ(client_info_fields(fields).size(), 11u);
}

// The place of the text depends on the length: element 1 when there are two elements, element 2
// when there are three. So {false, "y", 1} gives no text, although element 1 holds one. Only the
// leading bool is required, and without it the body is refused.
TEST(ViewerControlReaders, AuthResponse) {
  struct Case {
    const char* what;
    Bytes body;
    std::optional<AuthResponse> want;
  } cases[] = {
      {"ok without text", arr({b(true), Value::nil()}), AuthResponse{true, std::nullopt}},
      {"refused with text", arr({b(false), t("x")}), AuthResponse{false, "x"}},
      {"text from element 2", arr({b(false), u(7), t("x")}), AuthResponse{false, "x"}},
      {"element 1 ignored with three", arr({b(false), t("y"), u(1)}), AuthResponse{false, std::nullopt}},
      {"ok alone", arr({b(true)}), AuthResponse{true, std::nullopt}},
      {"empty", arr({}), std::nullopt},
      {"not a bool", arr({t("yes")}), std::nullopt},
      {"map", body_of(Value::map({t("ok"), b(true)})), std::nullopt},
      {"cut short", from_hex("92 c3"), std::nullopt},
  };
  // In the row cut short, 92 declares two elements but only c3, true, follows. The body is refused
  // whole, and the flag that could be read is not kept.
  for (const auto& c : cases) EXPECT_EQ(parse_auth_response(c.body), c.want) << c.what;
}

TEST(ViewerControlReaders, SessionReadyAndEnd) {
  // A lone id is refused, and so is an id followed by a number. In the accepted body the trailing
  // 9 leaves no trace in the result.
  EXPECT_EQ(parse_session_ready(arr({t("s1")})), std::nullopt);
  EXPECT_EQ(parse_session_ready(arr({t("s1"), u(5)})), std::nullopt);
  EXPECT_EQ(parse_session_ready(arr({t("s1"), t("h"), u(9)})), (SessionReady{"s1", "h"}));

  // Only the session id is required. A flag or text that is missing or of the wrong kind reads as
  // false or absent, as the numbers 1 and 2 do, but an id that is not text refuses the body.
  EXPECT_EQ(parse_session_end_full(arr({t("s")})), (SessionEnd{"s", false, std::nullopt}));
  EXPECT_EQ(parse_session_end_full(arr({t("s"), b(true), t("why")})), (SessionEnd{"s", true, "why"}));
  EXPECT_EQ(parse_session_end_full(arr({t("s"), u(1), u(2)})), (SessionEnd{"s", false, std::nullopt}));
  EXPECT_EQ(parse_session_end_full(arr({u(7)})), std::nullopt);
}

// The body holds width, height, a count, that many pairs of name and flag, the current index and
// two hints. Everything after the pairs shifts with the number of pairs read, so a miscounted pair
// would also spoil the index and the hints.
TEST(ViewerControlReaders, DisplayInfo) {
  {
    // With a count of 0 no pairs follow, so the second 0 is already the index and 960 and 540 are
    // the hints.
    const auto d = parse_display_info(arr({u(1920), u(1080), u(0), u(0), f(960.0), f(540.0)}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 1920u);
    EXPECT_TRUE(d->displays.empty());
    EXPECT_EQ(d->current, 0u);
    EXPECT_EQ(d->current_name, "");
    EXPECT_EQ(d->hint_x, 960.0);
    EXPECT_EQ(d->hint_y, 540.0);
  }
  {
    // The 1 in the place of B's flag is not a bool and reads as false. The index is the 5 after
    // it, which is brought down to the last entry, 1.
    const auto d = parse_display_info(arr({u(1920), u(1080), u(2), t("A"), b(true), t("B"), u(1), u(5)}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->displays, (std::vector<DisplayEntry>{{"A", true}, {"B", false}}));
    EXPECT_EQ(d->current, 1u);
    EXPECT_EQ(d->current_name, "B");
    EXPECT_EQ(d->hint_x, 0.0);  // missing hints read as 0
  }
  {
    // A declared count of 1000 with two pairs present reads two entries.
    const auto d = parse_display_info(arr({u(800), u(600), u(1000), t("A"), b(false), t("B"), b(true)}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->displays.size(), 2u);
  }
  {
    // Reading stops at the first name that is not text; the index follows the
    // entries actually read. Integer hints count as numbers.
    const auto d = parse_display_info(arr({u(800), u(600), u(3), t("A"), b(true), u(1), i(-4), u(7)}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->displays.size(), 1u);
    // One entry was read, so the index of 1 comes down to 0.
    EXPECT_EQ(d->current, 0u);
    EXPECT_EQ(d->hint_x, -4.0);
    EXPECT_EQ(d->hint_y, 7.0);
  }
  {
    // Only the low 32 bits of the size count; a negative count reads as 0.
    const auto d = parse_display_info(arr({u(0x100000780ull), u(1080), i(-3), t("A")}));
    ASSERT_TRUE(d);
    // 0x100000780 without its top bit is 0x780, which is 1920.
    EXPECT_EQ(d->width, 1920u);
    EXPECT_TRUE(d->displays.empty());
  }
  // The size is strict where the rest is lenient: a negative width, a missing height or a width
  // sent as a float refuses the body.
  EXPECT_EQ(parse_display_info(arr({i(-1), u(1080)})), std::nullopt);
  EXPECT_EQ(parse_display_info(arr({u(1920)})), std::nullopt);
  EXPECT_EQ(parse_display_info(arr({f(1920.0), u(1080)})), std::nullopt);
}

// Elements are judged one by one, so a bad one costs only its own field. The body as a whole is
// refused only when it is not a readable array.
TEST(ViewerControlReaders, CapabilitiesTakeDefaultsForAnyBadElement) {
  const auto full = parse_capabilities(arr({b(true), b(false), t("hevc"), b(true), b(false), b(true), b(true), u(0x3e),
                                            b(true), t("1.2.3"), b(true), b(true), Value::array({u(1)})}));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->flag_0);
  EXPECT_EQ(full->host_codec, "hevc");
  EXPECT_TRUE(full->flag_3);
  EXPECT_FALSE(full->flag_4);
  EXPECT_TRUE(full->flag_5);
  EXPECT_TRUE(full->flag_6);
  EXPECT_EQ(full->file_caps, 0x3e);
  EXPECT_TRUE(full->virtual_display);
  EXPECT_EQ(full->host_version, "1.2.3");
  EXPECT_TRUE(full->flag_10);
  // Elements 11 and 12 are never read.
  EXPECT_FALSE(full->removal_supported);
  EXPECT_TRUE(full->slots.empty());

  // 300 reads as 0, not as its low byte 44. The number 1 does not pass for a true flag, and an
  // empty version text reads as absent.
  const auto wide = parse_capabilities(arr({b(true), b(false), t("h264"), b(true), b(true), b(true), b(true), u(300),
                                            u(1), t("")}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->file_caps, 0);
  EXPECT_FALSE(wide->virtual_display);
  EXPECT_EQ(wide->host_version, std::nullopt);
  // Elements 0 and 2 are of the wrong kind too, yet a result still comes back; -1 is treated like
  // 300.
  EXPECT_EQ(parse_capabilities(arr({u(1), b(true), u(2), b(true), b(true), b(true), b(true), i(-1)}))->file_caps, 0);

  const auto three = parse_capabilities(arr({b(true), b(true), t("h265")}));
  ASSERT_TRUE(three);
  // Starting from a default object checks the elements that were not sent as well. Nothing is set
  // for element 1, although it is true in the body.
  Capabilities expected;
  expected.flag_0 = true;
  expected.host_codec = "h265";
  EXPECT_EQ(*three, expected);
  EXPECT_EQ(parse_capabilities(arr({})), Capabilities{});
  EXPECT_EQ(parse_capabilities(body_of(Value::map({t("a"), b(true)}))), std::nullopt);
}

// This reader is strict: exactly three elements, a bool, an array of at most 16 slots that each
// fit 32 bits, and nil or a text of at most 512 bytes. One fault refuses the body, with no default
// put in its place.
TEST(ViewerControlReaders, VirtualDisplayStatus) {
  std::vector<Value> sixteen, seventeen;
  for (std::uint64_t n = 0; n < 16; ++n) sixteen.push_back(u(n));
  // Copied from the accepted list and grown by one, so the count is what differs between the two
  // rows.
  seventeen = sixteen;
  seventeen.push_back(u(16));
  const std::string detail512(512, 'd'), detail513(513, 'd');
  struct Case {
    const char* what;
    Bytes body;
    bool ok;
  } cases[] = {
      {"plain", arr({b(true), Value::array({u(1), u(2)}), Value::nil()}), true},
      {"sixteen slots, full detail", arr({b(false), Value::array(sixteen), t(detail512)}), true},
      {"seventeen slots", arr({b(true), Value::array(seventeen), Value::nil()}), false},
      {"slot of 2^32", arr({b(true), Value::array({u(4294967296ull)}), Value::nil()}), false},
      {"negative slot", arr({b(true), Value::array({i(-1)}), Value::nil()}), false},
      {"513-byte detail", arr({b(true), Value::array({}), t(detail513)}), false},
      {"four elements", arr({b(true), Value::array({}), Value::nil(), u(0)}), false},
      {"two elements", arr({b(true), Value::array({})}), false},
      {"flag not bool", arr({u(1), Value::array({}), Value::nil()}), false},
      {"slots not array", arr({b(true), u(1), Value::nil()}), false},
      {"detail not text", arr({b(true), Value::array({}), u(1)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtualDisplayStatus::decode(c.body).has_value(), c.ok) << c.what;
  EXPECT_EQ(VirtualDisplayStatus::decode(arr({b(true), Value::array({u(1), u(2)}), t("x")})),
            (VirtualDisplayStatus{true, {1, 2}, "x"}));
  // A body over 2048 bytes is refused before it is read.
  Bytes big = arr({b(true), Value::array({}), Value::nil()});
  // The front is still a valid body; the zeros take it to one byte over the limit.
  big.resize(2049, 0);
  EXPECT_EQ(VirtualDisplayStatus::decode(big), std::nullopt);
}

// Pairing needs three texts and a binary key, and refuses the body if one is missing or of another
// kind. A fifth element may follow.
TEST(ViewerControlReaders, PairingInitCursorAndBytes) {
  const std::uint8_t key[] = {0xaa, 0xbb};
  const auto init = parse_pairing_init(arr({t("h"), t("Desk"), t("Linux"), Value::bin(key), t("123456")}));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->host_device_id, "h");
  EXPECT_EQ(init->host_name, "Desk");
  EXPECT_EQ(init->host_platform, "Linux");
  EXPECT_EQ(init->host_public_key, (Bytes{0xaa, 0xbb}));
  EXPECT_EQ(parse_pairing_init(arr({t("h"), t("Desk"), t("Linux")})), std::nullopt);
  EXPECT_EQ(parse_pairing_init(arr({t("h"), t("Desk"), t("Linux"), u(5)})), std::nullopt);
  EXPECT_EQ(parse_pairing_init(arr({t("h"), u(1), t("Linux"), Value::bin(key)})), std::nullopt);

  EXPECT_EQ(parse_cursor_sync(arr({f(1.5), i(-2), t("x")})), (std::pair{1.5, -2.0}));
  // 0.5 is exact in 32 bits, so widening it to double keeps the comparison exact.
  EXPECT_EQ(parse_cursor_sync(arr({Value::f32(0.5f), u(3)})), (std::pair{0.5, 3.0}));
  EXPECT_EQ(parse_cursor_sync(arr({f(1.5)})), std::nullopt);
  EXPECT_EQ(parse_cursor_sync(arr({f(1.5), t("2")})), std::nullopt);

  // Numbers keep their low 8 bits, so 300 becomes 300 - 256 = 44. A negative number refuses the
  // whole array, while a text gives its raw bytes.
  EXPECT_EQ(as_bytes(Value::array({u(1), u(2), u(300)})), (Bytes{1, 2, 44}));
  EXPECT_EQ(as_bytes(Value::array({u(1), i(-2)})), std::nullopt);
  EXPECT_EQ(as_bytes(Value::str("ab")), (Bytes{'a', 'b'}));
  EXPECT_EQ(as_bytes(b(true)), std::nullopt);
}

TEST(ViewerControlReaders, DepthAndTrailingBytes) {
  // Bytes after the first value are ignored.
  Bytes body = arr({b(true), Value::nil()});
  // 0xc1 is the one byte msgpack never assigns, so reading on past the first value would fail.
  body.push_back(0xc1);
  EXPECT_EQ(parse_auth_response(body), (AuthResponse{true, std::nullopt}));
  // A body nested past the depth budget reads as nothing.
  Bytes deep(2000, 0x91);
  // 0x91 opens an array of one element, so this is 2000 arrays around a single true. A shallow
  // array would give a result with defaults, so the refusal comes from the depth.
  deep.push_back(0xc3);
  EXPECT_EQ(parse_capabilities(deep), std::nullopt);
}

}  // namespace
}  // namespace control_test
