/*
 * Checks the MessagePack writer, the reader and the typed body readers against fixed hex strings.
 * Values are encoded and compared byte for byte, or hex is decoded and compared by kind, value or
 * absence. The body tests then cover which top-level shapes read_body accepts and how it treats
 * cut input, deep nesting and oversized counts. The count test relies on the replaced global
 * operator new, which records the largest request while tracking is on. Decoded values borrow from
 * their input, so the input must outlive any text or binary read from it.
 */
#include "corvane_proto/msgpack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "corvane_proto/codec.h"
#include "corvane_testkit/hex.h"

// The largest single allocation made while `g_track` is set, so that a test
// can show a reader never sizes storage from a count it was sent.
namespace {
// Off except around the reads being measured, so allocations by gtest and the other tests leave no
// mark.
std::atomic<bool> g_track{false};
// A running maximum that does not fall by itself; the test sets it back to 0 before each measured
// read.
std::atomic<std::size_t> g_largest{0};
}  // namespace

// The replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the stored value, so the loop ends once this size is
    // recorded or another thread has stored one at least as large. With 100 stored, a request for
    // 40 leaves at once and one for 300 replaces it.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc may return null for size 0, which would look like exhausted memory here, so one byte is
  // requested instead.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced too: memory from malloc must go back through free whichever form the
// compiler calls.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace msgpack_test {
namespace {
using corvane_proto::Bytes;
using corvane_proto::read_body;
using corvane_proto::v_f64;
using corvane_proto::v_int;
using corvane_proto::v_string;
using corvane_proto::write_body;
using corvane_proto::msgpack::Kind;
using corvane_proto::msgpack::read_value;
using corvane_proto::msgpack::Value;
using corvane_proto::msgpack::Writer;

Bytes hex(std::string_view h) { return corvane_testkit::from_hex(h); }
using corvane_testkit::to_hex;

// A decoded value together with the bytes it borrows from.
struct Decoded {
  Bytes bytes;
  std::optional<corvane_proto::msgpack::ReadResult> r;
};
Decoded decode_hex(std::string_view h) {
  // The bytes are stored in d before they are read, so that r borrows from the buffer returned
  // with it and not from a temporary.
  Decoded d{hex(h), std::nullopt};
  d.r = read_value(d.bytes);
  return d;
}

bool body_reads(const Bytes& b) { return read_body(b).has_value(); }

Bytes encode(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w).take();
}

TEST(MsgpackWriter, IntegersTakeTheShortestForm) {
  struct Case {
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
    // Selects the field to encode. The separate unsigned field is needed because 2^64 - 1 does not
    // fit in signed_value.
    bool use_unsigned;
    const char* bytes;
  } cases[] = {
      {0, 0, false, "00"},
      {127, 0, false, "7f"},
      {128, 0, false, "cc80"},
      {255, 0, false, "ccff"},
      {256, 0, false, "cd0100"},
      {65535, 0, false, "cdffff"},
      {65536, 0, false, "ce00010000"},
      {4294967295LL, 0, false, "ceffffffff"},
      {4294967296LL, 0, false, "cf0000000100000000"},
      {0, std::numeric_limits<std::uint64_t>::max(), true, "cfffffffffffffffff"},
      {-1, 0, false, "ff"},
      {-32, 0, false, "e0"},
      {-33, 0, false, "d0df"},
      {-128, 0, false, "d080"},
      {-129, 0, false, "d1ff7f"},
      {-32768, 0, false, "d18000"},
      {-32769, 0, false, "d2ffff7fff"},
      {std::numeric_limits<std::int32_t>::min(), 0, false, "d280000000"},
      {std::numeric_limits<std::int32_t>::min() - 1LL, 0, false, "d3ffffffff7fffffff"},
      {std::numeric_limits<std::int64_t>::min(), 0, false, "d38000000000000000"},
  };
  // Rows sit on both sides of each change of width. 127 fits in the single byte 7f, while 128
  // needs the header cc. On the negative side -32 is the single byte e0, while -33 becomes d0 df,
  // since 0xdf is 223, or 256 - 33.
  for (const auto& c : cases) {
    const Value v = c.use_unsigned ? Value::uint(c.unsigned_value) : Value::sint(c.signed_value);
    const Bytes got = encode(v);
    EXPECT_EQ(to_hex(got), c.bytes) << c.signed_value;
    // The computed size must agree with what the writer really produced.
    EXPECT_EQ(corvane_proto::msgpack::encoded_size(v), got.size());
    auto back = read_value(got);
    ASSERT_TRUE(back) << c.bytes;
    // Equality here also requires that a non-negative Value::sint equals the unsigned value the
    // reader returns, as with 256 and cd0100.
    EXPECT_EQ(back->value, v) << c.bytes;
    EXPECT_EQ(back->consumed, got.size());
  }
}

// Wider forms than necessary are accepted, and the kind follows the sign of the number, not the
// header: d005 uses a signed header but holds 5, so it reads as UInt.
TEST(MsgpackReader, AcceptsEveryIntegerFormAndNormalisesSign) {
  struct Case {
    const char* bytes;
    Kind kind;
    std::int64_t value;
  } cases[] = {
      {"cd0005", Kind::UInt, 5},          {"ce00000005", Kind::UInt, 5}, {"cf0000000000000005", Kind::UInt, 5},
      {"d005", Kind::UInt, 5},            {"d10005", Kind::UInt, 5},     {"d2ffffffff", Kind::NegInt, -1},
      {"d3fffffffffffffffe", Kind::NegInt, -2},
  };
  for (const auto& c : cases) {
    const auto d = decode_hex(c.bytes);
    const auto& r = d.r;
    ASSERT_TRUE(r) << c.bytes;
    EXPECT_EQ(r->value.kind(), c.kind) << c.bytes;
    EXPECT_EQ(r->value.as_i64(), c.value) << c.bytes;
  }
}

TEST(MsgpackWriter, FloatsStringsBinaryAndContainers) {
  struct Case {
    Value value;
    std::string bytes;
  };
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  static const std::uint8_t three[] = {1, 2, 3};
  // These strings and b256 are named locals because a Value only borrows its text or bytes, which
  // must live until encode has run.
  const std::string s31(31, 'a'), s32(32, 'a'), s256(256, 'a');
  const Bytes b256(256, 7);
  const Case cases[] = {
      {Value::f64(1.5), "cb3ff8000000000000"},
      {Value::f64(0.0), "cb0000000000000000"},
      {Value::f32(1.5f), "ca3fc00000"},
      {Value::nil(), "c0"},
      {Value::boolean(true), "c3"},
      {Value::boolean(false), "c2"},
      {Value::str(""), "a0"},
      {Value::str("abc"), "a3616263"},
      {Value::str(s31), "bf" + repeat("61", 31)},
      {Value::bin(three), "c403010203"},
      {Value::array({}), "90"},
      {Value::array({Value::uint(1), Value::str("a")}), "9201a161"},
      {Value::map({Value::str("k"), Value::uint(1)}), "81a16b01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode(c.value)), c.bytes) << corvane_proto::msgpack::debug_string(c.value);
  }
  // Header widths at the boundaries.
  EXPECT_EQ(to_hex(encode(Value::str(s32))).substr(0, 4), "d920");
  // A length of 256 no longer fits in one byte, so the header grows to da with the two-byte length
  // 0100.
  EXPECT_EQ(to_hex(encode(Value::str(s256))).substr(0, 6), "da0100");
  EXPECT_EQ(to_hex(encode(Value::bin(b256))).substr(0, 6), "c50100");
  // Sixteen is the first count too large for the one-byte array header, whose low four bits hold
  // at most 15.
  std::vector<Value> sixteen(16, Value::nil());
  EXPECT_EQ(to_hex(encode(Value::array(sixteen))).substr(0, 6), "dc0010");
}

TEST(ReadBody, TopLevelShapes) {
  EXPECT_FALSE(body_reads({}));
  EXPECT_FALSE(body_reads(hex("81a16b01"))) << "a map is not a body";
  EXPECT_FALSE(body_reads(hex("05"))) << "an integer is not a body";
  const Bytes empty_bytes = hex("90");
  auto empty = read_body(empty_bytes);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The array ends after a161. Since c1 is never a valid marker, success shows that the reader did
  // not try to parse the rest.
  const Bytes trailing_bytes = hex("9201a161 c1c1ffff");
  auto trailing = read_body(trailing_bytes);
  ASSERT_TRUE(trailing) << "bytes after the first value are ignored";
  ASSERT_EQ(trailing->size(), 2u);
  EXPECT_EQ(v_string((*trailing)[1]), "a");
  EXPECT_FALSE(body_reads(hex("c1"))) << "the unused marker";
}

TEST(ReadBody, EveryTruncationOfAValidBodyFails) {
  static const std::uint8_t blob[] = {9, 8, 7, 6, 5};
  const Bytes body = write_body({Value::str("session-1"), Value::uint(70000), Value::f64(2.5), Value::bin(blob),
                                 Value::array({Value::sint(-300), Value::boolean(true)}),
                                 Value::map({Value::str("k"), Value::nil()})});
  // The whole body must read first; otherwise the failures below would prove nothing about
  // truncation.
  ASSERT_TRUE(read_body(body));
  // The longest prefix lacks only the final c0, the nil inside the map, so even one missing byte
  // at the deepest point must fail the whole body.
  for (std::size_t n = 0; n < body.size(); ++n) {
    EXPECT_FALSE(read_body(corvane_proto::ByteView(body.data(), n))) << "prefix of " << n << " bytes";
  }
}

// An array nested `levels` deep (the outermost is level 1) around `inner`.
Bytes nested(int levels, const Bytes& inner) {
  // 0x91 is the header of a one-element array, so each byte opens one level. Two levels around 01
  // give 91 91 01, with the integer at level 3.
  Bytes out(static_cast<std::size_t>(levels), 0x91);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(ReadBody, DepthBudgetAllowsFiveHundredTwelveLevels) {
  // 511 arrays put an integer at level 512: read.
  EXPECT_TRUE(body_reads(nested(511, hex("01"))));
  // 512 arrays put the integer at level 513: refused.
  EXPECT_FALSE(body_reads(nested(512, hex("01"))));
  // An empty array at level 512 is still read.
  EXPECT_TRUE(body_reads(nested(511, hex("90"))));
  // A map's values sit one level below it as well.
  EXPECT_FALSE(body_reads(nested(511, hex("81a16b01"))));
}

TEST(ReadBody, HugeDeclaredCountFailsWithoutAllocatingForIt) {
  // An array header declaring 4,000,000,000 elements, then 3 bytes.
  const Bytes body = hex("dd ee6b2800 010203");
  g_largest = 0;
  // Tracking starts after the input is built and stops before the expectations, so that only the
  // read is measured.
  g_track = true;
  const bool read = read_body(body).has_value();
  g_track = false;
  EXPECT_FALSE(read);
  // The limit leaves room for small fixed allocations, yet even one byte per declared element
  // would exceed it by far.
  EXPECT_LT(g_largest.load(), 4096u) << "no storage sized from the declared count";

  // The same for a map, a str and a bin that claim more bytes than exist.
  for (const char* h : {"df ffffffff 01", "db ffffffff 61", "c6 ffffffff 00", "c9 ffffffff 01 00"}) {
    g_largest = 0;
    g_track = true;
    // The input is built while tracking is on, but its few bytes stay far below the limit.
    const Bytes in = hex(h);
    const bool ok = read_value(in).has_value();
    g_track = false;
    EXPECT_FALSE(ok) << h;
    EXPECT_LT(g_largest.load(), 4096u) << h;
  }
}

// Integers of either sign and both float widths convert to double; text, nil and booleans give
// nothing, even when the text spells a number.
TEST(BodyValues, FloatReaderTable) {
  struct Case {
    const char* bytes;
    std::optional<double> want;
  } cases[] = {
      {"cfffffffffffffffff", 18446744073709551616.0},  // 2^64 - 1 rounds to the nearest double
      {"fd", -3.0},
      {"ca3fc00000", 1.5},
      {"cb3ff8000000000000", 1.5},
      {"00", 0.0},
      {"a131", std::nullopt},  // the text "1"
      {"c0", std::nullopt},
      {"c3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = decode_hex(c.bytes);
    const auto& r = d.r;
    ASSERT_TRUE(r) << c.bytes;
    EXPECT_EQ(v_f64(r->value), c.want) << c.bytes;
  }
}

TEST(BodyValues, StringReaderRequiresStrictUtf8) {
  struct Case {
    const char* bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"a0", std::string()},
      {"a3616263", std::string("abc")},
      {"a3e282ac", std::string("\xe2\x82\xac")},
      {"a2fffe", std::nullopt},          // not UTF-8
      {"a2c0af", std::nullopt},          // overlong "/"
      {"a3eda080", std::nullopt},        // a surrogate
      {"c403616263", std::nullopt},      // bin is not a text
      {"03", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = decode_hex(c.bytes);
    const auto& r = d.r;
    // The reader itself must accept malformed text: the UTF-8 check belongs to v_string, so a
    // failure here would be in the wrong layer.
    ASSERT_TRUE(r) << c.bytes;
    EXPECT_EQ(v_string(r->value), c.want) << c.bytes;
  }
}

TEST(BodyValues, IntegerReaderChecksTheTargetRange) {
  // The Decoded temporary and its bytes are gone when this returns. That suits the numbers used
  // here, which borrow nothing; a str or bin would be left dangling.
  auto val = [](const char* h) { return decode_hex(h).r->value; };
  EXPECT_EQ(v_int<std::uint8_t>(val("ccff")), 255);
  EXPECT_FALSE(v_int<std::uint8_t>(val("cd0100")));
  EXPECT_FALSE(v_int<std::uint32_t>(val("ff"))) << "negative into unsigned";
  EXPECT_EQ(v_int<std::int8_t>(val("d080")), -128);
  EXPECT_FALSE(v_int<std::int8_t>(val("d1ff7f")));
  // 2^64 - 1 lies above the signed maximum and must be refused, not wrapped round to -1.
  EXPECT_FALSE(v_int<std::int64_t>(val("cfffffffffffffffff")));
  EXPECT_EQ(v_int<std::uint64_t>(val("cfffffffffffffffff")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(v_int<std::uint32_t>(val("cb3ff8000000000000"))) << "a float is not an integer";
}

TEST(WriteBody, ElementsBecomeOnePositionalArray) {
  EXPECT_EQ(to_hex(write_body({})), "90");
  // Four elements give 94, then a173 for the text, cd012c for 300 (0x012c), cb with eight bytes
  // for -0.5, and c0 for nil.
  EXPECT_EQ(to_hex(write_body({Value::str("s"), Value::uint(300), Value::f64(-0.5), Value::nil()})),
            "94a173cd012ccbbfe0000000000000c0");
  std::vector<Value> many(20, Value::boolean(true));
  const Bytes b = write_body(many);
  // Twenty elements need the three-byte array header, and each boolean adds a single byte.
  EXPECT_EQ(b.size(), 3u + 20u);
  EXPECT_EQ(b[0], 0xdc);
}

}  // namespace
}  // namespace msgpack_test
