// The file-system, blob and clipboard bodies against python3-msgpack, an
// independent MessagePack implementation: Python reads what our encoders
// write, field by field, and our decoders read what Python packs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_proto/blob.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/fs.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/hex.h"

namespace file_messages_interop_test {
namespace {
using corvane_proto::Bytes;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;
namespace fs = corvane_proto::fs;
namespace blob = corvane_proto::blob;

// One hex body per input line; one compact JSON rendering per output line
// (byte strings as {"bin": hex}).
constexpr const char* kUnpack = R"(
import sys, json, msgpack
def norm(o):
    if isinstance(o, bytes):
        return {"bin": o.hex()}
    if isinstance(o, list):
        return [norm(x) for x in o]
    return o
for line in sys.stdin:
    line = line.strip()
    if line:
        obj = msgpack.unpackb(bytes.fromhex(line), raw=False)
        print(json.dumps(norm(obj), separators=(",", ":"), ensure_ascii=False))
)";

// Sends all bodies to one Python process and returns its output lines, which callers match to the
// bodies by index. That pairing holds because json.dumps escapes a newline inside a text as \n, so
// one body can never spread over two output lines.
std::vector<std::string> python_reads(const std::vector<Bytes>& bodies) {
  std::string input;
  for (const auto& b : bodies) input += to_hex(b) + "\n";
  return corvane_testkit::run_python(kUnpack, input);
}

TEST(FileMessagesInterop, PythonReadsOurFileSystemBodies) {
  // 200 bytes is past the 31 that a fixstr can hold, so the name needs a str header with a
  // separate length byte. It is used both as an entry name and as the cursor.
  const std::string long_name(200, 'n');
  // Each row pairs an encoded body with the JSON expected from Python, where enums show up as
  // their wire numbers, such as Home as 1 and ViewOnlySession as 9. The integers span several
  // widths: 70000 no longer fits 16 bits, 4294967295 is the largest 32-bit value, 35184372088832
  // is 2 to the power 45 and needs 64 bits, and -1 needs a signed form.
  struct Case {
    Bytes body;
    std::string json;
  } cases[] = {
      {fs::encode_roots_req({"sess-1", 7}), R"(["sess-1",7])"},
      {*fs::encode_roots_resp({"sess-1", 8,
                               {{"home", "Home — me", fs::FsRootKind::Home, true},
                                {"vol", "Data", fs::FsRootKind::Volume, false}}}),
       R"(["sess-1",8,[["home","Home — me",1,true],["vol","Data",2,false]]])"},
      {*fs::encode_list_req({"sess-1", 70000, "home", "Documents/été", "b.txt"}),
       R"(["sess-1",70000,"home","Documents/été","b.txt"])"},
      {*fs::encode_list_resp({"sess-1",
                              4294967295u,
                              "home",
                              "",
                              {{"a.txt", fs::FsEntryKind::File, 35184372088832ull, -1, 0x0f},
                               {long_name, fs::FsEntryKind::Dir, 0, 1700000000123, 0}},
                              long_name,
                              true}),
       R"(["sess-1",4294967295,"home","",[["a.txt",1,35184372088832,-1,15],[")" + long_name +
           R"(",2,0,1700000000123,0]],")" + long_name + R"(",true])"},
      {*fs::encode_pull_req({"sess-1", 9, "home", "a/b.bin", 123456}), R"(["sess-1",9,"home","a/b.bin",123456])"},
      {*fs::encode_error({"sess-1", 10, fs::FsErrorCode::ViewOnlySession, "no control"}),
       R"(["sess-1",10,9,"no control"])"},
      {*fs::encode_create_req({"sess-1", 11, "home", "New", fs::FsCreateKind::EmptyFile}),
       R"(["sess-1",11,"home","New",2])"},
      {*fs::encode_create_resp({"sess-1", 12, "New 2"}), R"(["sess-1",12,"New 2"])"},
      {*fs::encode_delete_req({"sess-1", 13, "home", "old"}), R"(["sess-1",13,"home","old"])"},
      {fs::encode_delete_resp({"sess-1", 14, fs::FsDeleteOutcome::RefusedNotEmpty}), R"(["sess-1",14,3])"},
  };
  std::vector<Bytes> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  const auto got = python_reads(bodies);
  // If Python stops on a body it cannot unpack, fewer lines come back. Asserting the count first
  // keeps the loop from comparing a partial result and passing.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].json) << "case " << i;
}

TEST(FileMessagesInterop, PythonReadsOurBlobAndClipboardBodies) {
  blob::BlobOffer offer;
  offer.session_id = "s";
  // The first value that does not fit in 16 bits.
  offer.xfer_id = 65536;
  offer.kind = blob::BlobKind::ClipboardPng;
  offer.name = "clipboard.png";
  offer.mime = "image/png";
  offer.size = 4194304;
  // Gives 32 different bytes, from 0 up to 31 * 7 = 217, so a shifted or reordered digest would
  // show in the hex.
  for (std::size_t i = 0; i < 32; ++i) offer.sha256[i] = static_cast<std::uint8_t>(i * 7);
  offer.chunk_bytes = 64000;
  // Both variants are copied from the plain offer, so the concealed one has no destination. The
  // optional tail is positional: the plain offer ends after eight elements, a destination adds the
  // ninth and tenth, and the sensitive flag is the eleventh. That is why the concealed body
  // carries two empty strings before its true.
  blob::BlobOffer pushed = offer;
  pushed.kind = blob::BlobKind::File;
  pushed.dest_root = "home";
  pushed.dest_dir = "Downloads";
  blob::BlobOffer concealed = offer;
  concealed.sensitive = true;
  const std::string digest_hex = to_hex(offer.sha256);
  // 300 bytes is more than a one-byte length can express, so the chunk is written with a two-byte
  // bin length.
  const Bytes data(300, 0x5a);

  struct Case {
    Bytes body;
    std::string json;
  } cases[] = {
      {*blob::encode_offer(offer),
       R"(["s",65536,1,"clipboard.png","image/png",4194304,{"bin":")" + digest_hex + R"("},64000])"},
      {*blob::encode_offer(pushed), R"(["s",65536,2,"clipboard.png","image/png",4194304,{"bin":")" + digest_hex +
                                        R"("},64000,"home","Downloads"])"},
      {*blob::encode_offer(concealed), R"(["s",65536,1,"clipboard.png","image/png",4194304,{"bin":")" +
                                           digest_hex + R"("},64000,"","",true])"},
      {blob::encode_accept({"s", 3, true, 12, 16, ""}), R"(["s",3,true,12,16,""])"},
      {*blob::encode_chunk({"s", 3, 4294967295u, data}), R"(["s",3,4294967295,{"bin":")" + to_hex(data) + R"("}])"},
      {blob::encode_ack({"s", 3, 5, {6, 200, 70000}}), R"(["s",3,5,[6,200,70000]])"},
      {blob::encode_done({"s", 3, false, "verification failed"}), R"(["s",3,false,"verification failed"])"},
      {blob::encode_abort({"s", 3, blob::AbortBy::Receiver, "bad chunk"}), R"(["s",3,2,"bad chunk"])"},
      {*corvane_proto::clipboard::encode_marked("s", "héllo\nwörld", true), R"(["s","héllo\nwörld","sensitive"])"},
      {*corvane_proto::clipboard::encode_marked("s", "", false), R"(["s",""])"},
  };
  std::vector<Bytes> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  const auto got = python_reads(bodies);
  // Must hold before the loop, which uses the same index for the output lines and the cases.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].json) << "case " << i;
}

// Python packs bodies with widths of its own choosing (for example a
// non-shortest uint 32 for a small number); our decoders judge the values.
constexpr const char* kPack = R"(
import msgpack
def p(o):
    print(msgpack.packb(o, use_bin_type=True).hex())
p(["sess", 1, "home", "", [["a", 1, 2**45, -5, 65535], ["d", 2, 0, 0, 0]], "d", True])
p(["sess", 2, 2, "report.pdf", "application/pdf", 64001, bytes(range(32)), 64000, "home", "in", False, "extra"])
p(["sess", 3, 9, b"\x00\x01\x02"])
p(["sess", 4, 3, [4, 9]])
p(["sess", "x", "y"])
p(["sess", "text", "plain , sensitive"])
# An ack with a uint 64 holding 7 and a uint 32 holding 1 where fixints would do.
print("94" + "a473657373" + "cf0000000000000007" + "ce00000001" + "90")
)";

TEST(FileMessagesInterop, WeDecodeWhatPythonPacks) {
  // The script takes no input and prints seven lines, six from p and one assembled as raw hex. The
  // indexes into b below follow that print order, so a new line in the script belongs at its end
  // or shifts them.
  const auto lines = corvane_testkit::run_python(kPack);
  ASSERT_EQ(lines.size(), 7u);
  std::vector<Bytes> b;
  for (const auto& l : lines) b.push_back(from_hex(l));

  auto list = fs::decode_list_resp(b[0]);
  // Stops the test with the decoder's own error text before the result is dereferenced.
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->entries.size(), 2u);
  // Covers a value beyond 32 bits, a negative number that must stay signed, and 65535 with all
  // sixteen low bits set.
  EXPECT_EQ(list->entries[0], (fs::FsEntry{"a", fs::FsEntryKind::File, 1ull << 45, -5, 0xffff}));
  EXPECT_EQ(list->next_cursor, "d");
  EXPECT_TRUE(list->truncated);

  // This body has twelve elements: the eleventh is an explicit False, which reads the same as
  // leaving the flag out, and the twelfth, "extra", is ignored rather than refused.
  auto offer = blob::decode_offer(b[1]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->size, 64001u);
  // Python packed bytes(range(32)), so the last digest byte is 31 only if all 32 bytes were copied
  // in order.
  EXPECT_EQ(offer->sha256[31], 31);
  EXPECT_EQ(offer->dest_dir, "in");
  EXPECT_FALSE(offer->sensitive);

  auto chunk = blob::decode_chunk(b[2]);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->index, 9u);
  EXPECT_EQ(chunk->data, (Bytes{0, 1, 2}));

  EXPECT_EQ(blob::decode_ack(b[3]), (blob::BlobAck{"sess", 4, 3, {4, 9}}));
  // Refused: the second element is a string where encode_done writes a number, and there are three
  // elements instead of four.
  EXPECT_FALSE(blob::decode_done(b[4]));
  // The mark is "plain , sensitive", so the flag is found only if the spaces around the comma are
  // trimmed.
  EXPECT_TRUE(corvane_proto::clipboard::decode_marked(b[5])->sensitive);
  // The wide integers decode to plain 7 and 1, and the closing 90 is an empty array, which gives
  // an ack with an empty list instead of a refusal.
  EXPECT_EQ(blob::decode_ack(b[6]), (blob::BlobAck{"sess", 7, 1, {}}));
}

}  // namespace
}  // namespace file_messages_interop_test
