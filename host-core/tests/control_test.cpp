/*
 * Checks the host's control messages in both directions. Builders are tested by parsing their
 * frame again and comparing its header and a text rendering of the MessagePack body. Readers get a
 * body encoded on the spot, or raw hex where the exact bytes matter; they give nullopt when a
 * required element is missing or mistyped, while an optional one of the wrong type usually falls
 * back to a default. The advertised version and the viewer slots are process-wide, so the test
 * that changes them relies on their starting values and empties the slots at the end.
 */
#include "corvane_host_core/control.h"

#include <gtest/gtest.h>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_testkit/hex.h"

namespace control_test {
namespace {
using namespace corvane_host_core::control;
using corvane_proto::msgpack::debug_string;
using corvane_proto::msgpack::Writer;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;
namespace mt = corvane_proto::msg_type;

// The header fields and the decoded body of a built frame, for comparison
// in a readable form.
struct Built {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint16_t counter;
  std::string body;
};

// Besides decoding the frame, this checks that one MessagePack value fills the whole body, so a
// builder that leaves stray bytes after its array fails here. A frame that does not parse records
// a failure and yields an all-zero Built, which lets the caller go on to its remaining cases.
Built open(const Bytes& frame) {
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  EXPECT_TRUE(f);
  if (!f) return {};
  const auto v = corvane_proto::msgpack::read_value(f->body);
  EXPECT_TRUE(v);
  EXPECT_EQ(v->consumed, f->body.size());
  return {f->header.msg_type, f->header.flags, f->header.counter, debug_string(v->value)};
}

// Encodes a body alone, without the frame header, because the parse functions take just the body.
Bytes body_of(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w).take();
}

TEST(ControlBuilders, EveryHostBodyHasItsElementsInOrder) {
  // debug_string() shows binary data by its length, so this key appears as bin(3) in the table.
  // Its actual bytes are compared in the hex check after the loop.
  const std::uint8_t key[] = {1, 2, 3};
  const std::vector<std::string> ids = {"c1", "c2"};
  // The state is sent as the text "ok". The 1 before the list of checks in the wake info body is
  // not their count: it stays 1 in the row with no checks.
  const std::vector<corvane_proto::readiness::ReadinessCheck> checks = {
      {"wol", 2, corvane_proto::readiness::ReadinessState::Ok, "", ""}};
  // Some rows pin when an optional tail is sent. A session end carries its second element just
  // when the flag is true, and an agent registration with an empty token drops both the token and
  // the client ids, the same as with no token at all.
  struct Case {
    const char* what;
    Bytes frame;
    std::uint8_t type;
    const char* body;
  } cases[] = {
      {"auth ok", build_auth_response(true, std::nullopt), mt::AUTH_RESPONSE, "[true, nil]"},
      {"auth refused", build_auth_response(false, "Not paired"), mt::AUTH_RESPONSE, "[false, \"Not paired\"]"},
      {"session ready", build_session_ready("sid", "host-1"), mt::SESSION_READY, "[\"sid\", \"host-1\"]"},
      {"session end", build_session_end("sid", false), mt::SESSION_END, "[\"sid\"]"},
      {"session end retryable", build_session_end("sid", true), mt::SESSION_END, "[\"sid\", true]"},
      {"noise", build_noise_handshake("sid", key), mt::NOISE_HANDSHAKE, "[\"sid\", bin(3)]"},
      {"pairing relay", build_pairing_init_relay("h", "Desk", "Linux", key, "123456"), mt::MSG_PAIRING_INIT,
       "[\"h\", \"Desk\", \"Linux\", bin(3), \"123456\"]"},
      {"pairing reply", build_pairing_init_reply("h", "Desk", "Linux", key), mt::MSG_PAIRING_INIT,
       "[\"h\", \"Desk\", \"Linux\", bin(3)]"},
      {"register with token", build_agent_register("h", "Desk", "Linux", "1.2.3", "tok", ids), mt::AGENT_REGISTER,
       "[\"h\", \"Desk\", \"Linux\", \"1.2.3\", \"tok\", [\"c1\", \"c2\"]]"},
      {"register empty token", build_agent_register("h", "Desk", "Linux", "1.2.3", "", ids), mt::AGENT_REGISTER,
       "[\"h\", \"Desk\", \"Linux\", \"1.2.3\"]"},
      {"register no token", build_agent_register("h", "Desk", "Linux", "1.2.3", std::nullopt, ids),
       mt::AGENT_REGISTER, "[\"h\", \"Desk\", \"Linux\", \"1.2.3\"]"},
      {"unpair", build_unpair("c1"), mt::UNPAIR, "[\"c1\"]"},
      {"wake info", build_wake_info("aa:bb:cc:dd:ee:ff", "192.168.1.255", "site", true, checks), mt::MSG_WAKE_INFO,
       "[\"aa:bb:cc:dd:ee:ff\", \"192.168.1.255\", \"site\", true, 1, [[\"wol\", 2, \"ok\", \"\", \"\"]]]"},
      {"wake info, no checks", build_wake_info("", "", "", false, {}), mt::MSG_WAKE_INFO,
       "[\"\", \"\", \"\", false, 1, []]"},
      {"unpair ack", build_unpair_ack("v9"), mt::UNPAIR_ACK, "[\"v9\"]"},
      {"sleep", build_agent_sleep(), mt::MSG_AGENT_SLEEP, "[]"},
      {"client upload", build_paired_client_upload("h", "c1", key, "Laptop"), mt::PAIRED_CLIENT_UPLOAD,
       "[\"h\", \"c1\", bin(3), \"Laptop\"]"},
      {"cursor via wire", wire(mt::CURSOR_SYNC, Value::array({Value::f64(1.5), Value::f64(-2.0)})), mt::CURSOR_SYNC,
       "[1.5, -2]"},
  };
  // Builders leave flags and counter at zero. The row's label is added to each failure, since the
  // line number is the same for all rows.
  for (const auto& c : cases) {
    const Built b = open(c.frame);
    EXPECT_EQ(b.type, c.type) << c.what;
    EXPECT_EQ(b.flags, 0) << c.what;
    EXPECT_EQ(b.counter, 0) << c.what;
    EXPECT_EQ(b.body, c.body) << c.what;
  }
  // The handshake message travels as bin, not as an array of integers.
  EXPECT_EQ(to_hex(build_noise_handshake("s", key)), "200000000000000892a173c403010203");
}

// The body has six fixed elements plus a name and a main flag for each display: three displays
// make 12, one makes 8. In the hex check below, the length 1a is 26 bytes: 1 for the array header,
// 3 for the small integers, 2 for the name, 1 for the flag, 1 for the index and 9 for each of the
// two floats.
TEST(ControlBuilders, DisplayInfoClampsTheSelectionAndFillsAnEmptyList) {
  // Indexes run from 0 to 2 here, so a selection of 7 is sent as 2, the last display.
  const DisplayEntry three[] = {{"Built-in", true}, {"Left", false}, {"Right", false}};
  EXPECT_EQ(open(build_display_info_multi(3840, 1080, three, 7, 1920.0, 540.0)).body,
            "[3840, 1080, 3, \"Built-in\", true, \"Left\", false, \"Right\", false, 2, 1920, 540]");
  // An index within the list is sent unchanged.
  EXPECT_EQ(open(build_display_info_multi(3840, 1080, three, 1, 0.5, 0.25)).body,
            "[3840, 1080, 3, \"Built-in\", true, \"Left\", false, \"Right\", false, 1, 0.5, 0.25]");
  // The hints are 64-bit floats on the wire, whatever their value.
  EXPECT_EQ(to_hex(build_display_info(2, 1, "a", 1.0, 0.5)),
            to_hex(from_hex("500000000000001a 98 02 01 01 a161 c3 00 cb3ff0000000000000 cb3fe0000000000000")));
  // Eight elements for no displays, the same as one unnamed main display.
  const Bytes empty = build_display_info_multi(1280, 720, {}, 4, 640.0, 360.0);
  // The selection of 4 drops to 0, because the stand-alone unnamed entry is the single one left to
  // select.
  EXPECT_EQ(open(empty).body, "[1280, 720, 1, \"\", true, 0, 640, 360]");
  EXPECT_EQ(empty, build_display_info(1280, 720, "", 640.0, 360.0));
  EXPECT_EQ(open(empty).type, mt::DISPLAY_INFO);
}

TEST(ControlBuilders, CapabilitiesCarryThirteenElements) {
  // The first seven elements have the layout that caps_fields() builds, checked on its own at the
  // end; six more follow. The mask 0x3e is sent as the integer 62. The empty list at the end
  // depends on no viewer slots being left over from another test.
  const Built b = open(build_capabilities_with_virtual_removal(true, "h265", true, 0x3e, false, "0.1.0"));
  EXPECT_EQ(b.type, mt::MSG_CAPABILITIES);
  EXPECT_EQ(b.body, "[true, false, \"h265\", true, false, true, true, 62, false, \"0.1.0\", true, false, []]");
  EXPECT_EQ(debug_string(Value::array(caps_fields(false, "h264", true))),
            "[false, false, \"h264\", true, false, true, true]");
}

// Runs first in this process's advertised-version lifetime: the value is
// empty until set and the first text set wins.
TEST(ControlProcessValues, AdvertisedHostVersionIsSetOnce) {
  // This holds just once per process: running the test a second time in the same process would
  // find "1.4.0" here.
  EXPECT_EQ(advertised_host_version(), "");
  set_advertised_host_version("1.4.0");
  set_advertised_host_version("9.9.9");
  EXPECT_EQ(advertised_host_version(), "1.4.0");
  EXPECT_FALSE(VIRTUAL_DISPLAY_CAPABILITY.load());
  {
    // The inner scope releases the mutex before viewer_added_slots() is called, so the reader runs
    // with it free. The slots come back in stored order, 3 before 1, not sorted.
    std::lock_guard lock(VIEWER_ADDED_SLOTS.mu);
    VIEWER_ADDED_SLOTS.slots = {3, 1};
  }
  EXPECT_EQ(viewer_added_slots(), (std::vector<std::uint32_t>{3, 1}));
  std::lock_guard lock(VIEWER_ADDED_SLOTS.mu);
  // The list outlives this test, so it is emptied for whatever runs next in the process.
  VIEWER_ADDED_SLOTS.slots.clear();
}

// Integers in an array keep their low eight bits: 300 is 0x12c and becomes 0x2c. One negative or
// floating-point element refuses the whole array, not just that element. An empty array is valid
// and gives empty bytes, which differs from nullopt.
TEST(ControlReaders, AsBytesTakesBinTextOrSmallIntegers) {
  const std::uint8_t raw[] = {9, 8};
  EXPECT_EQ(as_bytes(Value::bin(raw)), (Bytes{9, 8}));
  EXPECT_EQ(as_bytes(Value::str("ab")), (Bytes{'a', 'b'}));
  EXPECT_EQ(as_bytes(Value::array({Value::uint(1), Value::uint(2), Value::uint(300)})), (Bytes{1, 2, 0x2c}));
  EXPECT_EQ(as_bytes(Value::array({})), Bytes{});
  EXPECT_EQ(as_bytes(Value::array({Value::uint(1), Value::sint(-2)})), std::nullopt);
  EXPECT_EQ(as_bytes(Value::array({Value::uint(1), Value::f64(2.0)})), std::nullopt);
  EXPECT_EQ(as_bytes(Value::uint(5)), std::nullopt);
  EXPECT_EQ(as_bytes(Value::nil()), std::nullopt);
  // A str that is not UTF-8 is not a text.
  EXPECT_EQ(as_bytes(Value::str("\xff")), std::nullopt);
  EXPECT_EQ(s(Value::str("\xc3\x28")), std::nullopt);
  EXPECT_EQ(s(Value::str("ok")), "ok");
}

TEST(ControlReaders, LeadingTextReaders) {
  // Both readers share this table because they follow the same rule: the body must be an array
  // whose first element is text, and later elements are ignored. The map row puts the text under
  // key 0 to show that a map is not taken for an array.
  struct Case {
    const char* what;
    Value body;
    std::optional<std::string> id;
  } cases[] = {
      {"one element", Value::array({Value::str("dev-1")}), "dev-1"},
      {"with a label", Value::array({Value::str("dev-1"), Value::str("My Laptop")}), "dev-1"},
      {"not text", Value::array({Value::uint(1)}), std::nullopt},
      {"empty array", Value::array({}), std::nullopt},
      {"not an array", Value::str("dev-1"), std::nullopt},
      {"map", Value::map({Value::uint(0), Value::str("dev-1")}), std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes b = body_of(c.body);
    EXPECT_EQ(parse_auth_request(b), c.id) << c.what;
    EXPECT_EQ(parse_unpair_ack(b), c.id) << c.what;
  }
  EXPECT_EQ(parse_auth_request({}), std::nullopt);
  // 0x91 announces an array of one element, but the body ends before that element.
  EXPECT_EQ(parse_auth_request(from_hex("91")), std::nullopt);  // truncated
  // Bytes after the array are ignored.
  EXPECT_EQ(parse_auth_request(from_hex("91a178 ff ff")), "x");
}

TEST(ControlReaders, SessionRequestAndHandshake) {
  EXPECT_EQ(parse_session_request(body_of(Value::array({Value::str("h")}))), (SessionRequest{"h", false}));
  EXPECT_EQ(parse_session_request(body_of(Value::array({Value::str("h"), Value::boolean(true)}))),
            (SessionRequest{"h", true}));
  // The flag must be a real boolean. The integer 1 does not count as true, yet it does not refuse
  // the request either, whereas a missing session text does.
  EXPECT_EQ(parse_session_request(body_of(Value::array({Value::str("h"), Value::uint(1)}))),
            (SessionRequest{"h", false}));
  EXPECT_EQ(parse_session_request(body_of(Value::array({Value::nil(), Value::boolean(true)}))), std::nullopt);

  // The payload takes the same forms as in as_bytes(), with the same low-byte rule for 300 and the
  // same refusal of negative numbers. Unlike the session request's flag, it is required.
  const std::uint8_t msg[] = {0xde, 0xad};
  EXPECT_EQ(parse_noise_handshake(body_of(Value::array({Value::str("s"), Value::bin(msg)}))),
            (NoiseHandshake{"s", {0xde, 0xad}}));
  EXPECT_EQ(parse_noise_handshake(body_of(Value::array(
                {Value::str("s"), Value::array({Value::uint(1), Value::uint(2), Value::uint(300)})}))),
            (NoiseHandshake{"s", {1, 2, 0x2c}}));
  EXPECT_EQ(parse_noise_handshake(
                body_of(Value::array({Value::str("s"), Value::array({Value::uint(1), Value::sint(-2)})}))),
            std::nullopt);
  EXPECT_EQ(parse_noise_handshake(body_of(Value::array({Value::str("s")}))), std::nullopt);
  EXPECT_EQ(parse_noise_handshake(body_of(Value::array({Value::uint(3), Value::bin(msg)}))), std::nullopt);
}

TEST(ControlReaders, ClientInfoDefaultsAndEveryElement) {
  // One element: every default.
  const auto minimal = parse_client_info(body_of(Value::array({Value::str("sid")})));
  ASSERT_TRUE(minimal);
  // Only the session id is set, so this comparison fails if the parser and the struct's own
  // initial values ever disagree.
  ClientInfo defaults;
  defaults.session_id = "sid";
  EXPECT_EQ(*minimal, defaults);
  // An absent answer is kept apart from an explicit false, so callers can tell a client that said
  // no from one that said nothing.
  EXPECT_FALSE(minimal->accepts_fragments.has_value());
  EXPECT_EQ(minimal->link, LINK_OTHER);

  // Fourteen elements, each set away from its default.
  const auto full = parse_client_info(body_of(Value::array({
      Value::str("sid"),
      Value::boolean(true),
      Value::array({Value::str("HEVC"), Value::uint(4), Value::str("\xff"), Value::str("avc")}),
      Value::boolean(true),
      Value::boolean(false),
      Value::boolean(true),
      Value::boolean(true),
      Value::str("macOS"),
      Value::boolean(true),
      Value::str("cellular"),
      Value::str("element ten is never read"),
      Value::uint(3),
      Value::boolean(true),
      Value::boolean(true),
  })));
  // In the codec list, the number and the invalid UTF-8 text are skipped one by one and the rest
  // keep their order and letter case. The text at index 10 has no effect on the result.
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ClientInfo{.session_id = "sid",
                               .view_only = true,
                               .codecs = {"HEVC", "avc"},
                               .flag_3 = true,
                               .accepts_fragments = false,
                               .media_timestamps = true,
                               .accepts_clipboard = true,
                               .platform = "macOS",
                               .local_cursor = true,
                               .link = LINK_CELLULAR,
                               .caps_byte = 3,
                               .wants_direct_paths = true,
                               .wants_virtual_display_status = true}));

  // Link names match exactly: a different case or a trailing space gives LINK_OTHER, as does a
  // value that is not text.
  struct LinkCase {
    Value v;
    std::uint8_t link;
  } links[] = {{Value::str("wifi"), LINK_WIFI},     {Value::str("cellular"), LINK_CELLULAR},
               {Value::str("wired"), LINK_WIRED},   {Value::str("WiFi"), LINK_OTHER},
               {Value::str("wifi "), LINK_OTHER},   {Value::uint(0), LINK_OTHER}};
  for (const auto& l : links) {
    // Elements are found by position, so the gaps are filled with nil, which takes the default.
    // The text at index 0 is still needed, or the parse would give nullopt.
    std::vector<Value> items(10, Value::nil());
    items[0] = Value::str("sid");
    items[9] = l.v;
    EXPECT_EQ(parse_client_info(body_of(Value::array(items)))->link, l.link) << debug_string(l.v);
  }

  // The value must fit a byte. 256 gives 0 because it is refused, and so does -1, which would be
  // 255 if it were cut to eight bits.
  struct CapsCase {
    Value v;
    std::uint8_t caps;
  } caps[] = {{Value::uint(255), 255}, {Value::uint(256), 0}, {Value::sint(-1), 0}, {Value::str("7"), 0}};
  for (const auto& c : caps) {
    std::vector<Value> items(12, Value::nil());
    items[0] = Value::str("sid");
    items[11] = c.v;
    EXPECT_EQ(parse_client_info(body_of(Value::array(items)))->caps_byte, c.caps) << debug_string(c.v);
  }

  // Wrongly typed optional elements take their defaults.
  const auto odd = parse_client_info(body_of(
      Value::array({Value::str("sid"), Value::uint(1), Value::str("h264"), Value::nil(), Value::uint(1)})));
  ASSERT_TRUE(odd);
  // The integers at indexes 1 and 4 are not read as booleans: the first leaves view_only false and
  // the second leaves accepts_fragments unset rather than true.
  EXPECT_FALSE(odd->view_only);
  EXPECT_TRUE(odd->codecs.empty());
  EXPECT_FALSE(odd->accepts_fragments.has_value());

  EXPECT_EQ(parse_client_info(body_of(Value::array({}))), std::nullopt);
  EXPECT_EQ(parse_client_info(body_of(Value::array({Value::uint(1)}))), std::nullopt);
  EXPECT_EQ(parse_client_info(body_of(Value::map({}))), std::nullopt);
  // 0x9f announces fifteen elements and none follow.
  EXPECT_EQ(parse_client_info(from_hex("9f")), std::nullopt);
}

TEST(ControlReaders, DisplayAndVirtualDisplayRequests) {
  // The index is read as 64 bits and is not checked against any list of displays here: 1 << 40
  // passes through, so a caller must do its own range check.
  EXPECT_EQ(parse_select_display(body_of(Value::array({Value::uint(2)}))), 2u);
  EXPECT_EQ(parse_select_display(body_of(Value::array({Value::uint(1ULL << 40)}))), 1ULL << 40);
  EXPECT_EQ(parse_select_display(body_of(Value::array({Value::sint(-1)}))), std::nullopt);
  EXPECT_EQ(parse_select_display(body_of(Value::array({}))), std::nullopt);

  // A missing, negative or text refresh rate becomes 60, but an unsigned one over 32 bits refuses
  // the whole request. Width and height have no default. The limit is inclusive: 0xffffffff is
  // accepted and 1 << 32, one more, is not.
  struct AddCase {
    const char* what;
    Value body;
    std::optional<VirtualDisplayRequest> want;
  } adds[] = {
      {"two elements", Value::array({Value::uint(1920), Value::uint(1080)}), VirtualDisplayRequest{1920, 1080, 60}},
      {"refresh", Value::array({Value::uint(1920), Value::uint(1080), Value::uint(120)}),
       VirtualDisplayRequest{1920, 1080, 120}},
      {"negative refresh", Value::array({Value::uint(1920), Value::uint(1080), Value::sint(-5)}),
       VirtualDisplayRequest{1920, 1080, 60}},
      {"text refresh", Value::array({Value::uint(1920), Value::uint(1080), Value::str("x")}),
       VirtualDisplayRequest{1920, 1080, 60}},
      {"refresh too big", Value::array({Value::uint(1920), Value::uint(1080), Value::uint(1ULL << 32)}),
       std::nullopt},
      {"width too big", Value::array({Value::uint(1ULL << 32), Value::uint(1080)}), std::nullopt},
      {"width max", Value::array({Value::uint(0xffffffffULL), Value::uint(1)}),
       VirtualDisplayRequest{0xffffffffU, 1, 60}},
      {"one element", Value::array({Value::uint(1920)}), std::nullopt},
      {"negative height", Value::array({Value::uint(1920), Value::sint(-1)}), std::nullopt},
  };
  for (const auto& c : adds) EXPECT_EQ(parse_add_virtual_display(body_of(c.body)), c.want) << c.what;

  // This reader is stricter than the others: it wants exactly one element and no bytes after the
  // array. The cases are raw hex because body_of() cannot produce a trailing byte. The value must
  // also fit 32 bits, whatever width it was encoded in.
  struct RemoveCase {
    const char* hex;
    std::optional<std::uint32_t> want;
  } removes[] = {
      {"9105", 5},                 // [5]
      {"9105 00", std::nullopt},   // [5] and one extra byte
      {"920506", std::nullopt},    // [5, 6]
      {"91ce ffffffff", 0xffffffffU},
      {"91cf 0000000100000000", std::nullopt},  // [4294967296]
      {"90", std::nullopt},
      {"91ff", std::nullopt},      // [-1]
      {"05", std::nullopt},
  };
  for (const auto& c : removes) EXPECT_EQ(parse_remove_virtual_display(from_hex(c.hex)), c.want) << c.hex;
}

TEST(ControlReaders, RelayBodies) {
  // Both texts are required, so a missing or numeric second element refuses the message.
  EXPECT_EQ(parse_wol_forward(body_of(Value::array({Value::str("t"), Value::str("aa:bb")}))),
            (WolForward{"t", "aa:bb"}));
  EXPECT_EQ(parse_wol_forward(body_of(Value::array({Value::str("t")}))), std::nullopt);
  EXPECT_EQ(parse_wol_forward(body_of(Value::array({}))), std::nullopt);
  EXPECT_EQ(parse_wol_forward(body_of(Value::array({Value::str("t"), Value::uint(1)}))), std::nullopt);

  // The leading boolean is required, and the integer 1 does not replace it. The reason is
  // optional, and one that is not text is dropped while the status is kept.
  EXPECT_EQ(parse_agent_status(body_of(Value::array({Value::boolean(true)}))), (AgentStatus{true, std::nullopt}));
  EXPECT_EQ(parse_agent_status(body_of(Value::array({Value::boolean(false), Value::str("bad token")}))),
            (AgentStatus{false, "bad token"}));
  EXPECT_EQ(parse_agent_status(body_of(Value::array({Value::boolean(false), Value::uint(3)}))),
            (AgentStatus{false, std::nullopt}));
  EXPECT_EQ(parse_agent_status(body_of(Value::array({Value::uint(1)}))), std::nullopt);

  // The third text may be absent, but the first two may not.
  EXPECT_EQ(parse_agent_session_ready(body_of(Value::array({Value::str("s"), Value::str("c")}))),
            (AgentSessionReady{"s", "c", std::nullopt}));
  EXPECT_EQ(parse_agent_session_ready(body_of(Value::array({Value::str("s"), Value::str("c"), Value::str("x")}))),
            (AgentSessionReady{"s", "c", "x"}));
  EXPECT_EQ(parse_agent_session_ready(body_of(Value::array({Value::str("s")}))), std::nullopt);
}

TEST(ControlReaders, DeepNestingIsRefusedNotFollowed) {
  // 600 nested arrays exceed the depth budget: nothing, no crash.
  Bytes deep(600, 0x91);
  // Each 0x91 opens an array of one element, and this text completes the innermost one. The body
  // is therefore well formed, so the refusal comes from its depth and not from truncation.
  deep.push_back(0xa1);
  deep.push_back('x');
  EXPECT_EQ(parse_auth_request(deep), std::nullopt);
  EXPECT_EQ(parse_client_info(deep), std::nullopt);
  EXPECT_EQ(parse_remove_virtual_display(deep), std::nullopt);
}

}  // namespace
}  // namespace control_test
