/*
 * Checks the blob message codec and the file-name sanitiser against fixed expectations. Codec
 * tests build MessagePack bodies by hand from short value helpers, so a decoder can be given input
 * that the matching encoder would refuse to write, and then compare decoded structs or exact
 * bytes. An offer body starts from one valid set of elements, and a test swaps a single position
 * to break one rule at a time. Name tests run tables of raw names, then thousands of generated
 * ones, and check the result for length, edges, forbidden characters and UTF-8. No state is shared
 * between tests beyond constants.
 */
#include "corvane_proto/blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_testkit/hex.h"

namespace blob_test {
namespace {
using namespace corvane_proto::blob;
using corvane_proto::Bytes;
using corvane_proto::write_body;
using corvane_proto::msgpack::Value;
using corvane_testkit::to_hex;

// Each helper fixes the wire type as well as the value. U(1) and B(true), or S and Bin with the
// same bytes, are different elements to a decoder, and many cases below rely on just that.
Value S(std::string_view s) { return Value::str(s); }
Value U(std::uint64_t u) { return Value::uint(u); }
Value I(std::int64_t i) { return Value::sint(i); }
Value B(bool b) { return Value::boolean(b); }
Value A(std::vector<Value> items) { return Value::array(std::move(items)); }
// Holds one byte more than a SHA-256 digest, so that Bin can also produce a digest that is too
// long.
const std::uint8_t kDigest[33] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
// Takes the first n bytes of kDigest, so n must not exceed 33; a larger count would read past the
// array.
Value Bin(std::size_t n) { return Value::bin(std::span(kDigest, n)); }
// Has the right length for a digest but is sent as a string, so a refusal can only come from the
// type.
const std::string kDigestText(32, 'd');

// The same 32 bytes as Bin(32), which lets a decoded hand-built offer be compared with this value.
Sha256 digest() {
  Sha256 d;
  std::copy(kDigest, kDigest + 32, d.begin());
  return d;
}

// A valid offer with the optional fields left at their defaults. 64001 bytes in chunks of 64000
// makes two chunks, the second holding one byte.
BlobOffer offer() {
  BlobOffer o;
  o.session_id = "sess";
  o.xfer_id = 7;
  o.kind = BlobKind::File;
  o.name = "report.pdf";
  o.mime = "application/pdf";
  o.size = 64001;
  o.sha256 = digest();
  o.chunk_bytes = 64000;
  return o;
}

// The offer's eight required elements with one replaced.
Bytes offer_body(std::size_t replace = 99, Value with = {}, std::vector<Value> extra = {}) {
  std::vector<Value> items = {S("sess"), U(7), U(2), S("a.bin"), S("application/octet-stream"), U(10), Bin(32),
                              U(4)};
  // The default index 99 lies past the eight elements, so nothing is replaced. The index is the
  // element's position on the wire: 5 is the size, 6 the digest, 7 the chunk size.
  if (replace < items.size()) items[replace] = std::move(with);
  // Extras land from position 8 on, where the decoder looks for dest_root, dest_dir and sensitive,
  // in that order.
  for (auto& e : extra) items.push_back(std::move(e));
  return write_body(items);
}

// An unreadable body counts as 0, so it fails a count comparison instead of being dereferenced.
std::size_t element_count(const Bytes& body) {
  auto items = corvane_proto::read_body(body);
  return items ? items->size() : 0;
}

// Read byte by byte: 94 opens an array of four, a1 73 is the string "s", 07 and 03 are the two
// integers, and 91 04 is an array holding the one missing index 4.
TEST(BlobCodec, TheAckVector) {
  EXPECT_EQ(to_hex(encode_ack({"s", 7, 3, {4}})), "94a17307039104");
  EXPECT_EQ(decode_ack(corvane_testkit::from_hex("94a17307039104")), (BlobAck{"s", 7, 3, {4}}));
}

// Optional elements are found by position, so an earlier one must be written whenever a later one
// is. Setting only dest_dir still writes dest_root, giving 8 + 2 = 10 elements, and sensitive
// makes 11 even with both destinations empty.
TEST(BlobCodec, OfferElementCountFollowsTheOptionalFields) {
  BlobOffer o = offer();
  EXPECT_EQ(element_count(*encode_offer(o)), 8u);
  o.dest_dir = "inbox";
  EXPECT_EQ(element_count(*encode_offer(o)), 10u);
  o.dest_dir.clear();
  o.dest_root = "home";
  EXPECT_EQ(element_count(*encode_offer(o)), 10u);
  o.dest_root.clear();
  o.sensitive = true;
  o.kind = BlobKind::ClipboardPng;
  const Bytes sensitive = *encode_offer(o);
  EXPECT_EQ(element_count(sensitive), 11u);
  EXPECT_EQ(decode_offer(sensitive), o);
  o.dest_root = "home";
  o.dest_dir = "a/b";
  EXPECT_EQ(decode_offer(*encode_offer(o)), o);
}

// Each row moves one field to or past a limit and keeps the other valid, so a refusal points to a
// single rule.
TEST(BlobCodec, OfferLimitsHoldOnBothSides) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint32_t chunk_bytes;
    bool ok;
  } cases[] = {
      {"ceiling", MAX_BLOB_BYTES, 64000, true},
      {"over the ceiling", MAX_BLOB_BYTES + 1, 64000, false},
      {"empty payload passes the codec", 0, 1, true},
      {"chunk 0", 10, 0, false},
      {"chunk 64000", 10, 64000, true},
      {"chunk 64001", 10, 64001, false},
  };
  for (const auto& c : cases) {
    BlobOffer o = offer();
    o.size = c.size;
    o.chunk_bytes = c.chunk_bytes;
    EXPECT_EQ(encode_offer(o).has_value(), c.ok) << c.what;
    // The decoder gets two bodies, one with the row's size and one with its chunk size, and the
    // row passes only if both decode. They are built by hand because the encoder returns nothing
    // for the refused rows.
    EXPECT_EQ(decode_offer(offer_body(5, U(c.size))).has_value() && decode_offer(offer_body(7, U(c.chunk_bytes))),
              c.ok)
        << c.what;
  }
}

// Most rows change one element of a valid body. The bytes c3 28 are not UTF-8, since c3 needs a
// continuation byte after it; 2^32 is one more than a 32-bit id can hold; and 81 a1 61 01 is a
// well-formed map, refused because the body must be an array.
TEST(BlobCodec, OfferDecodeRules) {
  struct Case {
    const char* what;
    Bytes body;
    bool ok;
  } cases[] = {
      {"eight elements", offer_body(), true},
      {"seven elements", write_body({S("sess"), U(7), U(2), S("a"), S("m"), U(10), Bin(32)}), false},
      {"digest of 31 bytes", offer_body(6, Bin(31)), false},
      {"digest of 33 bytes", offer_body(6, Bin(33)), false},
      {"digest as a string", offer_body(6, S(kDigestText)), false},
      {"session as bin", offer_body(0, Bin(4)), false},
      {"session not UTF-8", offer_body(0, S("\xc3\x28")), false},
      {"xfer 2^32", offer_body(1, U(1ull << 32)), false},
      {"xfer max", offer_body(1, U(0xffffffffu)), true},
      {"xfer negative", offer_body(1, I(-1)), false},
      {"kind 0", offer_body(2, U(0)), false},
      {"kind 3", offer_body(2, U(3)), false},
      {"kind 1", offer_body(2, U(1)), true},
      {"name as int", offer_body(3, U(1)), false},
      {"mime as bin", offer_body(4, Bin(2)), false},
      {"size negative", offer_body(5, I(-1)), false},
      {"size as float", offer_body(5, Value::f64(10)), false},
      {"chunk negative", offer_body(7, I(-5)), false},
      {"not an array", Bytes{0x81, 0xa1, 0x61, 0x01}, false},
      {"empty input", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_offer(c.body).has_value(), c.ok) << c.what;
}

TEST(BlobCodec, OfferOptionalElementsTakeTheirDefaults) {
  auto plain = decode_offer(offer_body());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dest_root, "");
  EXPECT_EQ(plain->dest_dir, "");
  EXPECT_FALSE(plain->sensitive);
  EXPECT_EQ(plain->size, 10u);
  EXPECT_EQ(plain->chunk_bytes, 4u);
  EXPECT_EQ(plain->sha256, digest());

  // A wrongly typed optional element is read as absent, not refused.
  auto odd = decode_offer(offer_body(99, {}, {S("root"), U(5), U(1), S("extra"), U(12)}));
  ASSERT_TRUE(odd);
  // The integer 5 is not taken as a directory, nor the integer 1 as a true flag. The two elements
  // after the eleventh are ignored.
  EXPECT_EQ(odd->dest_root, "root");
  EXPECT_EQ(odd->dest_dir, "");
  EXPECT_FALSE(odd->sensitive);

  // A wrongly typed element does not shift or stop the ones after it: the root is read as empty,
  // while the directory and flag still come from their own positions.
  auto marked = decode_offer(offer_body(99, {}, {Bin(1), S("dir"), B(true)}));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->dest_root, "");
  EXPECT_EQ(marked->dest_dir, "dir");
  EXPECT_TRUE(marked->sensitive);
}

// Chunk data must hold 1 to 64000 bytes, and encoder and decoder enforce both ends of that range
// separately.
TEST(BlobCodec, ChunkDataLimits) {
  BlobChunk c{"s", 1, 2, Bytes(64000, 0xab)};
  const auto body = encode_chunk(c);
  ASSERT_TRUE(body);
  EXPECT_EQ(decode_chunk(*body), c);
  // One byte over the limit, 64001; the same chunk is then emptied to test the lower end.
  c.data.push_back(0);
  EXPECT_FALSE(encode_chunk(c));
  c.data.clear();
  EXPECT_FALSE(encode_chunk(c));

  const Bytes big(64001, 1);
  EXPECT_FALSE(decode_chunk(write_body({S("s"), U(1), U(2), Value::bin(big)})));
  EXPECT_FALSE(decode_chunk(write_body({S("s"), U(1), U(2), Bin(0)})));
  EXPECT_TRUE(decode_chunk(write_body({S("s"), U(1), U(2), Bin(1)})));
  EXPECT_FALSE(decode_chunk(write_body({S("s"), U(1), U(2), S("text")})));
  EXPECT_FALSE(decode_chunk(write_body({S("s"), U(1), U(1ull << 32), Bin(1)})));
  EXPECT_FALSE(decode_chunk(write_body({S("s"), I(-1), U(0), Bin(1)})));
  EXPECT_FALSE(decode_chunk(write_body({Bin(1), U(1), U(0), Bin(1)})));
  EXPECT_FALSE(decode_chunk(write_body({S("s"), U(1), U(0)})));
}

// The rows store a result rather than a body, because they call different decoders. One bad entry
// refuses a whole ack: {3, -1} fails although 3 is fine. Flags must be real booleans, and the
// accept window must fit in 16 bits.
TEST(BlobCodec, AckAcceptDoneAbortRules) {
  struct Case {
    const char* what;
    bool got;
    bool want;
  } cases[] = {
      {"ack", decode_ack(write_body({S("s"), U(1), U(0), A({})})).has_value(), true},
      {"ack negative missing", decode_ack(write_body({S("s"), U(1), U(0), A({U(3), I(-1)})})).has_value(), false},
      {"ack string missing", decode_ack(write_body({S("s"), U(1), U(0), A({S("3")})})).has_value(), false},
      {"ack missing 2^32", decode_ack(write_body({S("s"), U(1), U(0), A({U(1ull << 32)})})).has_value(), false},
      {"ack missing not array", decode_ack(write_body({S("s"), U(1), U(0), U(3)})).has_value(), false},
      {"ack next 2^32", decode_ack(write_body({S("s"), U(1), U(1ull << 32), A({})})).has_value(), false},
      {"ack three", decode_ack(write_body({S("s"), U(1), U(0)})).has_value(), false},
      {"accept five", decode_accept(write_body({S("s"), U(1), B(true), U(0), U(16)})).has_value(), true},
      {"accept four", decode_accept(write_body({S("s"), U(1), B(true), U(0)})).has_value(), false},
      {"accept window 65535", decode_accept(write_body({S("s"), U(1), B(true), U(0), U(65535)})).has_value(), true},
      {"accept window 65536", decode_accept(write_body({S("s"), U(1), B(true), U(0), U(65536)})).has_value(), false},
      {"accept flag as int", decode_accept(write_body({S("s"), U(1), U(1), U(0), U(4)})).has_value(), false},
      {"accept start 2^32", decode_accept(write_body({S("s"), U(1), B(true), U(1ull << 32), U(4)})).has_value(),
       false},
      {"done three", decode_done(write_body({S("s"), U(1), B(true)})).has_value(), true},
      {"done two", decode_done(write_body({S("s"), U(1)})).has_value(), false},
      {"done ok as int", decode_done(write_body({S("s"), U(1), U(1)})).has_value(), false},
      {"abort three", decode_abort(write_body({S("s"), U(1), U(3)})).has_value(), true},
      {"abort by 0", decode_abort(write_body({S("s"), U(1), U(0)})).has_value(), false},
      {"abort by 4", decode_abort(write_body({S("s"), U(1), U(4)})).has_value(), false},
      {"abort session bin", decode_abort(write_body({Bin(1), U(1), U(1)})).has_value(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The trailing text is optional: absent or of the wrong type, it reads as empty, and elements
  // after it are ignored. The results are dereferenced directly, so these bodies have to decode.
  EXPECT_EQ(decode_done(write_body({S("s"), U(1), B(false)}))->detail, "");
  EXPECT_EQ(decode_done(write_body({S("s"), U(1), B(false), U(9)}))->detail, "");
  EXPECT_EQ(decode_abort(write_body({S("s"), U(1), U(2)}))->reason, "");
  EXPECT_EQ(decode_abort(write_body({S("s"), U(1), U(2), S("bad chunk"), U(1)}))->reason, "bad chunk");
  EXPECT_EQ(decode_accept(write_body({S("s"), U(1), B(false), U(0), U(0), Bin(2)}))->reason, "");
}

TEST(BlobCodec, RoundTripsAndStrayBytes) {
  const BlobAccept accept{"s", 9, false, 0, 0, "over cap"};
  // 96 opens an array of six, c2 is false, and a8 introduces the eight bytes of "over cap".
  EXPECT_EQ(to_hex(encode_accept(accept)), "96a17309c20000a86f76657220636170");
  EXPECT_EQ(decode_accept(encode_accept(accept)), accept);
  const BlobAccept resumed{"s", 0xffffffffu, true, 70000, 65535, ""};
  EXPECT_EQ(decode_accept(encode_accept(resumed)), resumed);
  const BlobDone done{"s", 9, false, "verification failed"};
  EXPECT_EQ(decode_done(encode_done(done)), done);
  const BlobAbort abort{"s", 9, AbortBy::Policy, "timed out"};
  EXPECT_EQ(to_hex(encode_abort(abort)), "94a1730903a974696d6564206f7574");
  EXPECT_EQ(decode_abort(encode_abort(abort)), abort);
  // The missing indexes cover several integer widths: 101 fits MessagePack's single-byte form, 300
  // needs 16 bits, and 70000 and 0xffffffff need 32.
  const BlobAck ack{"s", 9, 100, {101, 300, 70000, 0xffffffffu}};
  EXPECT_EQ(decode_ack(encode_ack(ack)), ack);

  // Bytes after the end of the array are ignored. MessagePack never uses 0xc1, so a decoder that
  // read on would fail here.
  Bytes body = encode_done(done);
  body.insert(body.end(), {0xc1, 0xff, 0x00});
  EXPECT_EQ(decode_done(body), done);
}

// ---------------------------------------------------------------- names

TEST(BlobNames, TruncateBytesCutsOnCharacterBoundaries) {
  // The limit counts bytes, not characters. In "h\xc3\xa9llo" the é fills bytes 2 and 3, so a
  // limit of 2 leaves only "h" while 3 keeps both.
  EXPECT_EQ(truncate_bytes("hello", 10), "hello");
  EXPECT_EQ(truncate_bytes("hello", 5), "hello");
  EXPECT_EQ(truncate_bytes("hello", 3), "hel");
  EXPECT_EQ(truncate_bytes("h\xc3\xa9llo", 2), "h");               // inside é
  EXPECT_EQ(truncate_bytes("h\xc3\xa9llo", 3), "h\xc3\xa9");
  EXPECT_EQ(truncate_bytes("\xf0\x9f\x98\x80", 3), "");            // one 4-byte emoji
  EXPECT_EQ(truncate_bytes("abc", 0), "");
}

TEST(BlobNames, SanitizeTable) {
  // The long row is 150 + 1 + 150 = 301 bytes. The extension is cut to 100 bytes and the stem gets
  // what remains of 200 after the dot, which is 99.
  const std::string stem150(150, 's');
  const std::string ext150(150, 'e');
  struct Case {
    // Some rows split the literal before "b" because b is a hex digit and would otherwise be read
    // as part of the preceding \x escape.
    std::string raw;
    // Shows up in the result only when nothing usable is left of the raw name, as in
    // "received-42".
    std::uint32_t id;
    std::string plain;
    // Differs from plain only where a leading dot survives. It is lost when the next character is
    // a dot, a space or one that gets dropped, and when the name has the form of a partial file.
    // For ".corvane-N.part" that form needs a plain 32-bit number: 4294967295 loses the dot, while
    // 012, +1 and 4294967296 keep it.
    std::string keep_dot;
  } cases[] = {
      {"../../etc/passwd", 1, "etcpasswd", "etcpasswd"},
      {"report.pdf", 1, "report.pdf", "report.pdf"},
      {" . .. ", 42, "received-42", "received-42"},
      {"", 0, "received-0", "received-0"},
      {"a\xe2\x80\xae" "b", 1, "ab", "ab"},                         // U+202E
      {"x\xe2\x80\xaay\xe2\x81\xa6z\xe2\x81\xa9.txt", 1, "xyz.txt", "xyz.txt"},
      {"a\xe2\x80\xa9" "b", 1, "a\xe2\x80\xa9" "b", "a\xe2\x80\xa9" "b"},  // U+2029 stays
      {"C:\\Users\\me\\file.txt", 1, "CUsersmefile.txt", "CUsersmefile.txt"},
      {"tab\there\x7f\xc2\x85.txt", 1, "tabhere.txt", "tabhere.txt"},
      {"con.txt", 1, "_con.txt", "_con.txt"},
      {"CON", 1, "_CON", "_CON"},
      {"nul.tar.gz", 1, "_nul.tar.gz", "_nul.tar.gz"},
      {"Lpt9.log", 1, "_Lpt9.log", "_Lpt9.log"},
      {"com0.txt", 1, "com0.txt", "com0.txt"},
      {"console.txt", 1, "console.txt", "console.txt"},
      {"COM10", 1, "COM10", "COM10"},
      {".bashrc", 1, "bashrc", ".bashrc"},
      {"..x", 1, "x", "x"},
      {". x", 1, "x", "x"},
      {"./x", 1, "x", "x"},                                         // a dropped second character
      {".", 5, "received-5", "received-5"},
      {"name. . ", 1, "name", "name"},
      {".corvane-12.part", 1, "corvane-12.part", "corvane-12.part"},
      {".report.pdf.3.cvpart", 1, "report.pdf.3.cvpart", "report.pdf.3.cvpart"},
      {".CORVANE-7.PART", 1, "CORVANE-7.PART", "CORVANE-7.PART"},
      {".corvane-012.part", 1, "corvane-012.part", ".corvane-012.part"},
      {".corvane-+1.part", 1, "corvane-+1.part", ".corvane-+1.part"},
      {".corvane-4294967296.part", 1, "corvane-4294967296.part", ".corvane-4294967296.part"},
      {".corvane-4294967295.part", 1, "corvane-4294967295.part", "corvane-4294967295.part"},
      {".x.0.cvpart", 1, "x.0.cvpart", "x.0.cvpart"},
      {"..0.cvpart", 1, "0.cvpart", "0.cvpart"},
      {stem150 + "." + ext150, 1, std::string(99, 's') + "." + std::string(100, 'e'),
       std::string(99, 's') + "." + std::string(100, 'e')},
      {std::string(300, 'n'), 1, std::string(200, 'n'), std::string(200, 'n')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.raw, c.id), c.plain) << c.raw;
    EXPECT_EQ(sanitize_file_name_for_windows_viewer_pull(c.raw, c.id), c.keep_dot) << c.raw;
  }
}

TEST(BlobNames, LengthCutsNeverSplitACharacter) {
  // 150 two-byte characters (300 bytes), no extension: cut to 200 bytes = 100 characters.
  std::string raw;
  for (int i = 0; i < 150; ++i) raw += "\xc3\xa9";
  EXPECT_EQ(sanitize_file_name(raw, 1).size(), 200u);
  // Three-byte characters: 200 is not a multiple of 3, so the cut falls before.
  raw.clear();
  for (int i = 0; i < 100; ++i) raw += "\xe2\x82\xac";
  const std::string cut = sanitize_file_name(raw, 1);
  // 66 characters of three bytes make 198; a 67th would end at byte 201.
  EXPECT_EQ(cut.size(), 198u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xe2\x82\xac");
  // A cut that ends on a space loses the space too.
  EXPECT_EQ(sanitize_file_name(std::string(199, 'a') + " bbbb", 1), std::string(199, 'a'));
}

TEST(BlobNames, SanitizedNamesAreAlwaysSafe) {
  // Whatever comes in, what comes out keeps the sanitiser's promises.
  const std::vector<std::string> pieces = {".",  " ",  "/",  "\\", ":",  "a",  "con", "\xc3\xa9", "\xe2\x80\xae",
                                           "\x01", "\xc2\x9f", "..", ".cvpart", ".part", "1", "\xe2\x81\xa8",
                                           std::string(70, 'z')};
  // A fixed seed makes every run test the same names. It must not be zero, because the xorshift
  // steps below would then yield zero forever.
  std::uint64_t state = 88172645463325252ull;
  for (int round = 0; round < 3000; ++round) {
    std::string raw;
    // Up to 11 pieces; zero gives an empty raw name, which must still come out as a usable one.
    const int n = static_cast<int>(state % 12);
    for (int i = 0; i < n; ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      raw += pieces[state % pieces.size()];
    }
    // Advances the state even when no piece was drawn. Without this, the first round with n = 0
    // would leave the state unchanged and all later rounds would test the empty name again.
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    for (const bool keep : {false, true}) {
      const std::string name = sanitize_file_name_with_leading_dot(raw, 3, keep);
      ASSERT_FALSE(name.empty()) << raw;
      // Three of the 70-byte pieces already exceed the limit, so the generated names reach the
      // length cut as well.
      ASSERT_LE(name.size(), 200u) << raw;
      ASSERT_NE(name.front(), ' ') << raw;
      ASSERT_NE(name.back(), ' ') << raw;
      ASSERT_NE(name.back(), '.') << raw;
      // A leading dot is a legitimate result when keep is set, so it is ruled out only in the
      // other mode.
      if (!keep) {
        ASSERT_NE(name.front(), '.') << raw;
      }
      // Each of these strings is also one of the pieces, so the search looks for something the
      // input can really contain.
      for (const char* bad : {"/", "\\", ":", "\x01", "\xc2\x9f", "\xe2\x80\xae", "\xe2\x81\xa8"}) {
        ASSERT_EQ(name.find(bad), std::string::npos) << raw;
      }
      // Catches a length cut that lands inside a multi-byte character such as é.
      ASSERT_TRUE(corvane_proto::v_string(Value::str(name))) << "not UTF-8: " << raw;
    }
  }
}

}  // namespace
}  // namespace blob_test
