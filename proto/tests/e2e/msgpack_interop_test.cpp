// Our MessagePack writer and reader against python3-msgpack, an independent
// implementation: what one side writes, the other reads and writes back
// byte for byte.
#include <gtest/gtest.h>

#include "corvane_proto/codec.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/hex.h"

namespace msgpack_interop_test {
namespace {
using corvane_proto::Bytes;
using corvane_proto::msgpack::read_value;
using corvane_proto::msgpack::Value;
using corvane_proto::msgpack::Writer;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;

// Reads one hex value per line, unpacks it, packs it again; prints
// "<hex>\t<repr>" per line.
constexpr const char* kRepack = R"(
import sys, msgpack
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    obj = msgpack.unpackb(bytes.fromhex(line), raw=False, strict_map_key=False)
    print(msgpack.packb(obj, use_bin_type=True).hex() + "\t" + repr(obj))
)";

// Packs a fixed list of objects; prints one hex value per line.
constexpr const char* kPack = R"(
import msgpack
objs = [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
        -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63,
        1.5, -0.0, 1e300, True, False, None, "", "a" * 31, "b" * 32, "\u00e9\u20ac", "c" * 70000,
        b"", b"\x00\x01", b"x" * 300, [], [1, [2, [3, []]]], {"k": [1, None]}, {1: b"v"},
        list(range(20)), msgpack.ExtType(5, b"abcd"), msgpack.ExtType(127, b"abc")]
for o in objs:
    print(msgpack.packb(o, use_bin_type=True).hex())
)";

// Equal bytes after the trip through Python show that our writer picks the same, shortest form for
// each of these values. A wider form would still unpack correctly but come back shorter.
TEST(MsgpackInterop, PythonReadsWhatWeWriteAndPacksItTheSameWay) {
  static const std::uint8_t bytes3[] = {0, 0xff, 7};
  // The two lengths cross the limits of the length field: 300 no longer fits one byte, and 70000
  // no longer fits two.
  const std::string long_text(300, 'z');
  const Bytes long_bin(70000, 0x5a);
  // The integers step through the widths, for example 200 in one byte, 70000 in four and
  // 5000000000 in eight, with the negatives doing the same. The spot checks below use fixed
  // positions in this list, so new values belong at the end.
  const std::vector<Value> values = {
      Value::uint(0),
      Value::uint(200),
      Value::uint(70000),
      Value::uint(5000000000ULL),
      Value::uint(18446744073709551615ULL),
      Value::sint(-5),
      Value::sint(-100),
      Value::sint(-40000),
      Value::sint(-3000000000LL),
      Value::f64(3.25),
      Value::f64(-1e-300),
      Value::boolean(true),
      Value::nil(),
      Value::str("h\xc3\xa9llo"),
      Value::str(long_text),
      Value::bin(bytes3),
      Value::bin(long_bin),
      Value::array({Value::str("session"), Value::uint(7), Value::array({Value::nil(), Value::f64(0.5)})}),
      Value::map({Value::str("k"), Value::sint(-1), Value::uint(3), Value::array({})}),
  };
  std::string input;
  std::vector<std::string> ours;
  for (const auto& v : values) {
    // A fresh writer per value keeps one value to a line, which is what the script unpacks.
    Writer w;
    w.value(v);
    ours.push_back(to_hex(w.bytes()));
    input += ours.back() + "\n";
  }
  const auto got = corvane_testkit::run_python(kRepack, input);
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto tab = got[i].find('\t');
    EXPECT_EQ(got[i].substr(0, tab), ours[i]) << corvane_proto::msgpack::debug_string(values[i]) << " -> "
                                              << got[i].substr(tab + 1);
  }
  // Spot checks of what Python made of it.
  EXPECT_NE(got[4].find("\t18446744073709551615"), std::string::npos);
  // The text comes back as characters, so it was marked as str and its two bytes for é were read
  // as UTF-8.
  EXPECT_NE(got[13].find("\t'héllo'"), std::string::npos);
  // The b prefix shows that the bytes stayed binary and were not taken for text.
  EXPECT_NE(got[15].find("\tb'\\x00\\xff\\x07'"), std::string::npos);
}

// The objects sit on both sides of the format's size steps, such as 127 and 128, or texts of 31
// and 32 characters. Comparing bytes also keeps apart what == would not, such as -0.0 and 0.0.
TEST(MsgpackInterop, WeReadWhatPythonWritesAndWriteItBackIdentically) {
  const auto lines = corvane_testkit::run_python(kPack);
  ASSERT_EQ(lines.size(), 41u);
  for (const auto& line : lines) {
    const Bytes in = from_hex(line);
    auto v = read_value(in);
    // Only the start of the line is printed, since the text of 70000 characters alone makes over
    // 140000 hex digits.
    ASSERT_TRUE(v) << line.substr(0, 40);
    // The reader reports how much it used and may stop early, so a value cut short would go
    // unnoticed without this check.
    EXPECT_EQ(v->consumed, in.size());
    Writer w;
    w.value(v->value);
    EXPECT_EQ(to_hex(w.bytes()), line) << corvane_proto::msgpack::debug_string(v->value).substr(0, 80);
  }
}

}  // namespace
}  // namespace msgpack_interop_test
