/*
 * Checks how host and viewer message structs turn into MessagePack arrays and back. Fields are
 * positional: encode() writes them in a fixed order, and decode() reads each by index. The
 * encoding tests pin exact bytes or element counts, while the DecodeTable tests build arrays by
 * hand with write_body(), so they can hold kinds and ranges that the structs cannot express. A bad
 * optional element falls back to a default or absent value, whereas a bad required one fails the
 * whole decode. The build_ helpers put an eight-byte header in front of the same body.
 */
#include "corvane_proto/host_info.h"

#include <gtest/gtest.h>

#include <cmath>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/hex.h"

namespace host_info_test {
namespace {
using namespace corvane_proto;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;

// One past the largest 32-bit unsigned value, so k2p32 - 1 is the last count that fits and k2p32
// the first that does not.
constexpr std::uint64_t k2p32 = 4294967296ULL;
// The bytes 0xff and 0xfe cannot occur anywhere in valid UTF-8.
const std::uint8_t kBadUtf8[] = {0xff, 0xfe};
// These bytes would be valid as text, so a row that wraps them in Value::bin fails only because of
// the element's kind, not its content.
const std::uint8_t kSomeBytes[] = {'m', 'a', 'c'};

// The length is passed explicitly because the array has no terminating zero. Building and writing
// such a value succeeds; it is the struct decoders that refuse to treat it as a text.
Value bad_utf8() { return Value::str(std::string_view(reinterpret_cast<const char*>(kBadUtf8), 2)); }

// ---------------------------------------------------------------- HostInventory

TEST(HostInventory, EncodesAllElevenElementsAndReadsThemBack) {
  // Index 2 and index 9 are left empty on purpose, to show that an empty text still takes up its
  // slot and the later elements keep their positions.
  HostInventory inv{"Linux", "12", "", "x86_64", "0.1.0", "abc123", "desktop", "/opt/corvane", "idle", "", 7};
  const Bytes body = inv.encode();
  const auto items = read_body(body);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 11u);
  EXPECT_EQ(v_string((*items)[2]), "");  // empty texts are written, not left off
  EXPECT_EQ(v_int<std::uint32_t>((*items)[10]), 7u);
  EXPECT_EQ(HostInventory::decode(body), inv);

  const Bytes frame = build_host_inventory(inv);
  const auto parsed = parse_frame(frame, BodyLength::Exact);
  ASSERT_TRUE(parsed);
  // The header's last field is the body size in bytes, without the header itself.
  EXPECT_EQ(parsed->header, (FrameHeader{msg_type::HOST_INVENTORY, 0, 0, static_cast<std::uint32_t>(body.size())}));
  EXPECT_EQ(Bytes(parsed->body.begin(), parsed->body.end()), body);
}

// Every element is optional here, so each row must decode. In the rows, {} stands for a default
// Value that fills a slot, which lets a later element such as the count land at index 10.
TEST(HostInventory, DecodeTable) {
  struct Case {
    const char* what;
    std::vector<Value> elements;
    std::string os_name;
    std::string update_seen_version;
    // A count that does not fit 32 bits becomes 0 instead of being capped: 4294967296 gives 0,
    // while 4294967295 is kept. HostBusy treats its state_ms differently and saturates.
    std::uint32_t count;
  } cases[] = {
      {"empty array: eleven defaults", {}, "", "", 0},
      {"bin in element 0 is not a text", {Value::bin(kSomeBytes)}, "", "", 0},
      {"str with bad UTF-8 is not a text", {bad_utf8()}, "", "", 0},
      {"count 2^32 reads as 0", {Value::str("L"), {}, {}, {}, {}, {}, {}, {}, {}, {}, Value::uint(k2p32)}, "L", "", 0},
      {"count 2^32-1 is kept", {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, Value::uint(k2p32 - 1)}, "", "", 4294967295u},
      {"negative count reads as 0", {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, Value::sint(-1)}, "", "", 0},
      {"float count reads as 0", {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, Value::f64(3.0)}, "", "", 0},
      {"extra elements ignored",
       {Value::str("L"), {}, {}, {}, {}, {}, {}, {}, {}, Value::str("2.0"), Value::uint(3), Value::str("x")},
       "L", "2.0", 3},
  };
  for (const auto& c : cases) {
    const auto inv = HostInventory::decode(write_body(c.elements));
    // ASSERT rather than EXPECT, because the lines below dereference the result. A failure here
    // ends the whole test, so later rows are not run.
    ASSERT_TRUE(inv) << c.what;
    EXPECT_EQ(inv->os_name, c.os_name) << c.what;
    // No row puts more than a default Value at index 1, so this field must come out empty
    // throughout.
    EXPECT_EQ(inv->os_version, "") << c.what;
    EXPECT_EQ(inv->update_seen_version, c.update_seen_version) << c.what;
    EXPECT_EQ(inv->readiness_check_count, c.count) << c.what;
  }
  // Only an unreadable body or a non-array fails.
  EXPECT_FALSE(HostInventory::decode(from_hex("")));
  EXPECT_FALSE(HostInventory::decode(from_hex("80")));    // a map
  // 9b announces eleven elements and a1 a one-byte text, but the input ends before that byte.
  EXPECT_FALSE(HostInventory::decode(from_hex("9b a1")));  // truncated
}

// ---------------------------------------------------------------- HostClass

TEST(HostClass, EncodesFourElementsInOrder) {
  const Bytes frame = build_host_class("CellularRelay", "viewer-reported", 600000, 3000000);
  const auto parsed = parse_frame(frame, BodyLength::Exact);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.msg_type, msg_type::HOST_CLASS);
  EXPECT_EQ(parsed->header.flags, 0);
  const auto items = read_body(parsed->body);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ(v_string((*items)[0]), "CellularRelay");
  EXPECT_EQ(v_string((*items)[1]), "viewer-reported");
  EXPECT_EQ((*items)[2].as_u64(), 600000u);
  // The two numbers differ, so swapping the last two arguments anywhere between the builder and
  // the body would show up here.
  EXPECT_EQ((*items)[3].as_u64(), 3000000u);
  // Shortest integer forms: 600000 and 3000000 take the u32 form.
  EXPECT_EQ(to_hex(HostClass{"Lan", "rig-pin", 500000, 8000000}.encode()),
            "94a34c616ea77269672d70696ece0007a120ce007a1200");
}

// ---------------------------------------------------------------- HostBusy

TEST(HostBusy, EncodesBusyAsAnInteger) {
  // The flag goes out as the integer 01, not as the MessagePack boolean c3. After it come ae for a
  // 14-byte text, 02, and cd 05dc, which is 1500 in the 16-bit form.
  EXPECT_EQ(to_hex(HostBusy{true, "cpu_other_apps", 2, 1500}.encode()), "9401ae6370755f6f746865725f6170707302cd05dc");
  EXPECT_EQ(to_hex(HostBusy{false, "", 0, 0}.encode()), "9400a00000");
  const Bytes frame = build_host_busy(true, "cpu_other_apps", 1, 10);
  EXPECT_EQ(frame[0], msg_type::HOST_BUSY);
  // The frame header takes eight bytes, so the body starts at offset 8.
  EXPECT_EQ(HostBusy::decode(ByteView(frame).subspan(8)), (HostBusy{true, "cpu_other_apps", 1, 10}));
}

// Only the first element is required, and it must be a non-negative integer; a boolean or a float
// fails even though it looks like a flag. The later elements are forgiving: severity 9 is clamped
// to 2, and a state_ms of 5000000000 is capped at 4294967295.
TEST(HostBusy, DecodeTable) {
  struct Case {
    const char* what;
    std::vector<Value> elements;
    std::optional<HostBusy> want;
  } cases[] = {
      {"only 1: busy with defaults", {Value::uint(1)}, HostBusy{true, "", 0, 0}},
      {"0 is not busy", {Value::uint(0)}, HostBusy{false, "", 0, 0}},
      {"empty array: busy is required", {}, std::nullopt},
      {"negative busy", {Value::sint(-1)}, std::nullopt},
      {"bool busy", {Value::boolean(true)}, std::nullopt},
      {"float busy", {Value::f64(1.0)}, std::nullopt},
      {"7 is busy, severity clamps to 2, negative state_ms to 0",
       {Value::uint(7), Value::str("cpu_other_apps"), Value::uint(9), Value::sint(-5)},
       HostBusy{true, "cpu_other_apps", 2, 0}},
      {"state_ms saturates",
       {Value::uint(0), Value::str("r"), Value::uint(1), Value::uint(5000000000ULL)},
       HostBusy{false, "r", 1, 4294967295u}},
      {"state_ms 2^32-1 is kept", {Value::uint(1), {}, {}, Value::uint(k2p32 - 1)}, HostBusy{true, "", 0, 4294967295u}},
      {"negative severity reads 0, wrong kinds take defaults",
       {Value::uint(1), Value::uint(5), Value::sint(-3), Value::str("9")},
       HostBusy{true, "", 0, 0}},
      {"extra elements ignored",
       {Value::uint(1), Value::str("x"), Value::uint(2), Value::uint(3), Value::str("more")},
       HostBusy{true, "x", 2, 3}},
  };
  for (const auto& c : cases) {
    // An empty want means that decoding must fail, so one comparison covers both refusal and the
    // exact field values.
    EXPECT_EQ(HostBusy::decode(write_body(c.elements)), c.want) << c.what;
  }
  EXPECT_FALSE(HostBusy::decode(from_hex("01")));  // an integer, not an array
}

// ---------------------------------------------------------------- HostDesktopState

TEST(HostDesktopState, DecodeTable) {
  // The state must fit one byte. 255 is accepted and 256 fails the decode rather than being
  // clamped, unlike severity in HostBusy. The detail is optional and falls back to an empty text.
  struct Case {
    const char* what;
    std::vector<Value> elements;
    std::optional<HostDesktopState> want;
  } cases[] = {
      {"only 1: locked, empty detail", {Value::uint(1)}, HostDesktopState{1, ""}},
      {"255 is the largest state", {Value::uint(255), Value::str("d")}, HostDesktopState{255, "d"}},
      {"256 is malformed", {Value::uint(256)}, std::nullopt},
      {"negative is malformed", {Value::sint(-1)}, std::nullopt},
      {"empty array is malformed", {}, std::nullopt},
      {"a text state is malformed", {Value::str("1")}, std::nullopt},
      {"detail of the wrong kind takes its default", {Value::uint(0), Value::uint(4)}, HostDesktopState{0, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostDesktopState::decode(write_body(c.elements)), c.want) << c.what;
  }
  const Bytes frame = build_host_desktop_state(1, "");
  // Eight header bytes come first: the type 58 and, at the end, the body length 3. The body is 92
  // 01 a0, an array of two holding state 1 and an empty text.
  EXPECT_EQ(to_hex(frame), "58000000000000039201a0");
}

// ---------------------------------------------------------------- HostDirectPaths

TEST(HostDirectPaths, AbsentUrlsAreWrittenAsEmptyTexts) {
  EXPECT_EQ(to_hex(HostDirectPaths{}.encode()), "92a0a0");
  // With one URL missing, the round trip shows that the empty text written in its slot is read
  // back as absent, not as a present but empty URL.
  const HostDirectPaths v4_only{"ws://100.64.1.2:7010/ws", std::nullopt};
  EXPECT_EQ(HostDirectPaths::decode(v4_only.encode()), v4_only);
}

TEST(HostDirectPaths, DecodeTable) {
  using P = HostDirectPaths;
  // No row may fail, since both elements are optional. Empty, non-text and badly encoded values
  // all end up as absent, and a bad first element does not affect the second.
  struct Case {
    const char* what;
    std::vector<Value> elements;
    P want;
  } cases[] = {
      {"empty array: both absent", {}, P{}},
      {"empty first, second present", {Value::str(""), Value::str("ws://[fd7a::1]:7010/ws")},
       P{std::nullopt, "ws://[fd7a::1]:7010/ws"}},
      {"non-text reads as absent", {Value::uint(3), Value::nil()}, P{}},
      {"bad UTF-8 reads as absent", {bad_utf8(), Value::str("b")}, P{std::nullopt, "b"}},
      {"extra elements ignored", {Value::str("a"), Value::str("b"), Value::str("c")}, P{"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto got = HostDirectPaths::decode(write_body(c.elements));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // In order: no input at all, the text "abc", a map with one entry, and an array of two that ends
  // after its first element. Unreadable input and a wrong top-level kind share one error code.
  for (const char* hex : {"", "a3616263", "81a0a0", "92a0"}) {
    const auto got = HostDirectPaths::decode(from_hex(hex));
    ASSERT_FALSE(got) << hex;
    EXPECT_EQ(got.error(), HostDirectPaths::Error::NotAnArray) << hex;
  }
}

// ---------------------------------------------------------------- UpdateAvailable

TEST(UpdateAvailable, DecodeTable) {
  using U = UpdateAvailable;
  // Only a non-empty version at index 0 is required. The text at index 1 is skipped over and has
  // no place in the decoded struct, so the URL comes from index 2, the countdown from index 3 and
  // the last text from index 4.
  struct Case {
    const char* what;
    std::vector<Value> elements;
    std::optional<U> want;
  } cases[] = {
      {"only a version", {Value::str("1.4.0")}, U{"1.4.0", "", 0, ""}},
      {"all five", {Value::str("1.4.0"), Value::str("notes"), Value::str("https://u/m.json"), Value::uint(300),
                    Value::str("1.2.0")},
       U{"1.4.0", "https://u/m.json", 300, "1.2.0"}},
      {"empty version", {Value::str("")}, std::nullopt},
      {"no version", {}, std::nullopt},
      {"version not a text", {Value::uint(14)}, std::nullopt},
      {"negative countdown reads 0", {Value::str("2"), {}, {}, Value::sint(-1)}, U{"2", "", 0, ""}},
      {"countdown 2^32 reads 0", {Value::str("2"), {}, {}, Value::uint(k2p32)}, U{"2", "", 0, ""}},
      {"countdown 2^32-1 kept", {Value::str("2"), {}, {}, Value::uint(k2p32 - 1)}, U{"2", "", 4294967295u, ""}},
      {"wrong kinds take defaults", {Value::str("2"), Value::uint(1), Value::uint(2), Value::str("3"), Value::nil()},
       U{"2", "", 0, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateAvailable::decode(write_body(c.elements)), c.want) << c.what;
  }
}

// ---------------------------------------------------------------- EvidenceRequest

TEST(EvidenceRequest, DecodeTable) {
  using E = EvidenceRequest;
  // Five elements are needed, and both the report id at index 0 and the token at index 4 must be
  // non-empty texts. The session and the two times are lenient: nil gives an empty session, and a
  // negative, float or text time gives 0.
  struct Case {
    const char* what;
    std::vector<Value> elements;
    std::optional<E> want;
  } cases[] = {
      {"four elements", {Value::str("r1"), Value::nil(), Value::uint(5), Value::uint(9)}, std::nullopt},
      {"nil session, negative t0",
       {Value::str("r1"), Value::nil(), Value::sint(-5), Value::uint(9), Value::str("tok")},
       E{"r1", "", 0, 9, "tok"}},
      {"all fields", {Value::str("r1"), Value::str("s1"), Value::uint(1), Value::uint(1700000000000ULL),
                      Value::str("tok")},
       E{"r1", "s1", 1, 1700000000000ULL, "tok"}},
      {"empty report id", {Value::str(""), {}, {}, {}, Value::str("tok")}, std::nullopt},
      {"empty token", {Value::str("r"), {}, {}, {}, Value::str("")}, std::nullopt},
      {"token not a text", {Value::str("r"), {}, {}, {}, Value::bin(kSomeBytes)}, std::nullopt},
      {"float times read 0", {Value::str("r"), {}, Value::f64(5.0), Value::str("9"), Value::str("t")},
       E{"r", "", 0, 0, "t"}},
      {"extra elements ignored", {Value::str("r"), {}, {}, {}, Value::str("t"), Value::str("x")},
       E{"r", "", 0, 0, "t"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvidenceRequest::decode(write_body(c.elements)), c.want) << c.what;
  }
}

// ---------------------------------------------------------------- ReceiverReport

ReceiverReport::FrameStats frames() { return {3, 1.5, 2, 29.5, 80.0}; }
// The values here and in frames() are exact in binary floating point, so the round trip can be
// compared with plain equality.
ReceiverReport::DelayStats delay() { return {4.0, -0.25, 17}; }

// Three required elements may be followed by groups of five, three and two. Since groups are known
// only by position, a later group needs the earlier ones in place, which gives sizes 3, 8, 11 and
// 13.
TEST(ReceiverReport, EncodesThreeEightElevenOrThirteenElements) {
  struct Case {
    const char* what;
    bool g1, g2, g3;
    std::size_t elements;
  } cases[] = {
      {"no groups", false, false, false, 3},
      {"window without frame stats is not written", false, false, true, 3},
      {"delay without frame stats is not written", false, true, false, 3},
      {"frame stats", true, false, false, 8},
      {"frame and delay stats", true, true, false, 11},
      {"all groups", true, true, true, 13},
      {"frame stats and window: nil placeholders", true, false, true, 13},
  };
  for (const auto& c : cases) {
    ReceiverReport r;
    r.session_id = "s";
    r.received_fps = 30;
    r.received_bytes_per_s = 250000;
    if (c.g1) r.frames = frames();
    if (c.g2) r.delay = delay();
    // The window spans 1000 ms, well under the 120000 ms that decoding accepts, so it survives the
    // round trip.
    if (c.g3) r.window = ReceiverReport::Window{1000, 2000};
    const Bytes body = r.encode();
    const auto items = read_body(body);
    ASSERT_TRUE(items) << c.what;
    // With frame stats and a window but no delay, the size is still 3 + 5 + 3 + 2 = 13, because
    // three nils hold the delay's slots.
    EXPECT_EQ(items->size(), c.elements) << c.what;
    // Rates are always 64-bit floats, even when whole.
    EXPECT_EQ(body[3], 0xcb) << c.what;
    if (c.g1 && c.g3 && !c.g2) {
      EXPECT_TRUE((*items)[8].is_nil() && (*items)[9].is_nil() && (*items)[10].is_nil());
    }
    const auto back = ReceiverReport::decode(body);
    ASSERT_TRUE(back) << c.what;
    ReceiverReport want = r;
    // Delay and window are not written without frame stats, so the expected value has to lose them
    // too.
    if (!c.g1) {
      want.delay.reset();
      want.window.reset();
    }
    EXPECT_EQ(*back, want) << c.what;
  }
}

TEST(ReceiverReport, DecodeTable) {
  // Builds the five frame-stat elements in wire order, with only the depth variable, so a row can
  // push that one past 32 bits.
  auto g1 = [](std::uint64_t depth) {
    return std::vector<Value>{Value::uint(3), Value::f64(1.5), Value::uint(depth), Value::f64(29.5), Value::f64(80)};
  };
  // Puts three valid required elements in front of the given parts. The optional groups thus start
  // at index 3, and the rows differ only in what follows.
  auto body = [](std::initializer_list<std::vector<Value>> parts) {
    std::vector<Value> all = {Value::str("s"), Value::f64(30), Value::uint(250000)};
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return write_body(all);
  };
  const std::vector<Value> g2 = {Value::f64(4), Value::f64(-0.25), Value::uint(17)};
  const std::vector<Value> nils = {Value::nil(), Value::nil(), Value::nil()};
  auto g3 = [](std::uint64_t a, std::uint64_t b) { return std::vector<Value>{Value::uint(a), Value::uint(b)}; };

  // A faulty optional group is dropped while the report itself still decodes. A bad first group
  // takes the later ones with it, but a nil delay leaves the window intact. The window may span at
  // most 120000 ms: 5 to 120006 is 120001 ms and is dropped. An incomplete group, as with seven or
  // twelve elements, counts as absent.
  struct Case {
    const char* what;
    Bytes body;
    bool ok, has_g1, has_g2, has_g3;
  } cases[] = {
      {"three required", body({}), true, false, false, false},
      {"all groups", body({g1(2), g2, g3(1000, 2000)}), true, true, true, true},
      {"window of exactly 120000 ms", body({g1(2), g2, g3(0, 120000)}), true, true, true, true},
      {"window of 120001 ms", body({g1(2), g2, g3(5, 120006)}), true, true, true, false},
      {"window end before start", body({g1(2), g2, g3(10, 9)}), true, true, true, false},
      {"nil placeholders make delay absent", body({g1(2), nils, g3(1, 2)}), true, true, false, true},
      {"depth 2^32 drops every group", body({g1(k2p32), g2, g3(1, 2)}), true, false, false, false},
      {"seven elements: no group", body({{Value::uint(3), Value::f64(1), Value::uint(2), Value::f64(3)}}), true, false,
       false, false},
      {"twelve elements: no window", body({g1(2), g2, {Value::uint(1)}}), true, true, true, false},
      {"negative skips drops group 1",
       body({{Value::sint(-1), Value::f64(1.5), Value::uint(2), Value::f64(29.5), Value::f64(80)}}), true, false,
       false, false},
      {"integers accepted as numbers",
       body({{Value::uint(3), Value::uint(1), Value::uint(2), Value::sint(-4), Value::uint(80)}}), true, true, false,
       false},
      {"extra elements ignored", body({g1(2), g2, g3(1, 2), {Value::str("x")}}), true, true, true, true},
  };
  for (const auto& c : cases) {
    const auto r = ReceiverReport::decode(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->frames.has_value(), c.has_g1) << c.what;
    EXPECT_EQ(r->delay.has_value(), c.has_g2) << c.what;
    EXPECT_EQ(r->window.has_value(), c.has_g3) << c.what;
  }

  // Unlike the optional groups, the first three elements have no fallback: a missing one or one of
  // the wrong kind fails the whole report.
  struct Bad {
    const char* what;
    std::vector<Value> elements;
  } bad[] = {
      {"two elements", {Value::str("s"), Value::f64(1)}},
      {"session id not a text", {Value::uint(1), Value::f64(1), Value::f64(1)}},
      {"fps not a number", {Value::str("s"), Value::str("30"), Value::f64(1)}},
      {"rate nil", {Value::str("s"), Value::f64(1), Value::nil()}},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(ReceiverReport::decode(write_body(b.elements))) << b.what;
  }
}

// The first counter is the largest 64-bit value, which a detour through double would round up to
// 2^64. 29.5 is exact as a 32-bit float, so widening it changes nothing. Eight elements are just
// enough for the frame stats, and the final -1 is kept as it is, not clamped.
TEST(ReceiverReport, KeepsValuesExactly) {
  const auto r = ReceiverReport::decode(write_body({Value::str("sess"), Value::f32(29.5f), Value::uint(1u << 20),
                                                    Value::uint(18446744073709551615ULL), Value::f64(2.25),
                                                    Value::uint(4294967295u), Value::f64(60), Value::f64(-1)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, "sess");
  EXPECT_EQ(r->received_fps, 29.5);
  EXPECT_EQ(r->received_bytes_per_s, 1048576.0);
  ASSERT_TRUE(r->frames);
  EXPECT_EQ(*r->frames, (ReceiverReport::FrameStats{18446744073709551615ULL, 2.25, 4294967295u, 60, -1}));
}

}  // namespace
}  // namespace host_info_test
