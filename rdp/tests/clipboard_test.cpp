// The clipboard backend's rules: what it announces, requests, answers and
// assembles, through the messages it queues for the library.
#include <gtest/gtest.h>

#include "corvane_rdp/clipboard.h"

namespace {

using namespace corvane_rdp::clipboard;
using corvane_rdp::clipboard_payload::ClipboardPayload;
using corvane_rdp::clipboard_payload::ClipboardQueue;
namespace payload = corvane_rdp::clipboard_payload;

// A clipboard wired to a queue the test can reach. The queue is declared first because members are
// initialised in declaration order and clip is built from it. The constructor ends with a drain,
// so start-up messages never mix with those a test looks for.
struct Fixture {
  std::shared_ptr<ClipboardQueue> queue = std::make_shared<ClipboardQueue>();
  TextClipboard clip;
  explicit Fixture(bool text_only = false, bool ready = true) : clip(true, text_only, queue) {
    if (ready) {
      clip.on_ready();
      clip.on_request_format_list();
    }
    (void)clip.drain();
  }
  // Keeps only the messages; texts and announcements from the same drain are lost. A test that
  // needs those calls drain itself.
  std::vector<Message> messages() { return clip.drain().messages; }
};

const message::FormatList TEXT_LIST{{{TEXT_FORMAT_ID, ""}}};

Bytes wire(std::string_view text) { return to_utf16le(text); }

TEST(RdpClipboard, LocalTextIsAnnouncedAndSentWithCrLf) {
  struct Case {
    const char* what;
    std::string text;
    bool announced;
    std::string sent;  // what the server's paste receives, UTF-8
  };
  // The limit is 61,440 bytes. Text over it and empty text are both left unannounced.
  const Case cases[] = {
      {"CR LF kept as CR LF", "a\r\nb", true, "a\r\nb"},
      {"bare LF sent as CR LF", "a\nb", true, "a\r\nb"},
      {"the largest text", std::string(61'440, 'x'), true, std::string(61'440, 'x')},
      {"one byte too long", std::string(61'441, 'x'), false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.clip.set_local_text(c.text);
    auto drained = f.clip.drain();
    if (c.announced) {
      ASSERT_EQ(drained.messages.size(), 1u);
      EXPECT_EQ(std::get<message::FormatList>(drained.messages[0]), TEXT_LIST);
      EXPECT_EQ(drained.announcements, 1u);
    } else {
      EXPECT_TRUE(drained.messages.empty());
      EXPECT_EQ(drained.announcements, 0u);
    }
    // The server may ask even when nothing was announced. It still gets a reply, with ok false,
    // and is not left waiting.
    f.clip.on_format_data_request(TEXT_FORMAT_ID);
    // at() and std::get throw on an absent message or another kind, so a wrong sequence fails here
    // with no bad read.
    auto reply = std::get<message::DataResponse>(f.messages().at(0));
    EXPECT_EQ(reply.ok, c.announced);
    if (c.announced) {
      EXPECT_EQ(from_utf16le(reply.data), c.sent);
    }
  }
}

TEST(RdpClipboard, TooLongTextWithdrawsTheOffer) {
  Fixture f;
  f.clip.set_local_text("first");
  (void)f.clip.drain();
  f.clip.set_local_text(std::string(61'441, 'y'));
  auto m = f.messages();
  ASSERT_EQ(m.size(), 1u);
  // An empty format list is how the earlier offer is taken back; "first" does not stay available.
  EXPECT_EQ(std::get<message::FormatList>(m[0]), message::FormatList{});
}

TEST(RdpClipboard, RemoteTextIsReceivedOnceAndNotEchoed) {
  Fixture f;
  f.clip.on_remote_copy({{TEXT_FORMAT_ID, ""}});
  EXPECT_EQ(std::get<message::DataRequest>(f.messages().at(0)).format, TEXT_FORMAT_ID);
  Bytes with_nul = wire("line 1\r\nline 2");
  // Adds one UTF-16 NUL, two bytes. The text handed over has it removed, and its CR LF turned into
  // LF.
  with_nul.insert(with_nul.end(), {0, 0});
  f.clip.on_format_data_response(true, with_nul);
  auto drained = f.clip.drain();
  EXPECT_EQ(drained.texts, std::vector<std::string>{"line 1\nline 2"});
  // Copying the server's text back offers nothing.
  f.clip.set_local_text("line 1\r\nline 2");
  // The copy passed in has CR LF while the received text had LF, so the echo is recognised
  // whatever the newline form.
  EXPECT_TRUE(f.messages().empty());
  // Two texts between two drains arrive in order.
  f.clip.on_format_data_response(true, wire("a"));
  f.clip.on_format_data_response(true, wire("b"));
  EXPECT_EQ(f.clip.drain().texts, (std::vector<std::string>{"a", "b"}));
  // Too long on the wire, a failure reply, nothing but NULs: dropped.
  f.clip.on_format_data_response(true, Bytes(122'884, 'a'));
  f.clip.on_format_data_response(false, wire("c"));
  // Four zero bytes are two NUL units; once they are stripped no text remains.
  f.clip.on_format_data_response(true, Bytes(4, 0));
  EXPECT_TRUE(f.clip.drain().texts.empty());
  // The server's copy of the text this side offered is its own text coming
  // back: not received again.
  f.clip.set_local_text("mine\r\n");
  (void)f.clip.drain();
  f.clip.on_format_data_response(true, wire("mine\r\n"));
  EXPECT_TRUE(f.clip.drain().texts.empty());
  // A different text still gets through, so the suppression applies to the matching text and does
  // not block what follows.
  f.clip.on_format_data_response(true, wire("theirs"));
  EXPECT_EQ(f.clip.drain().texts, std::vector<std::string>{"theirs"});
}

TEST(RdpClipboard, ChoosesTheServerFormat) {
  struct Case {
    const char* what;
    bool text_only;
    std::vector<Format> formats;
    std::optional<std::uint32_t> requested;
  };
  // Named formats are recognised by name, and the request must carry the id the server listed
  // beside it, here 0xC0AB or 0xC0CD. A file list wins over PNG, and PNG over DIB and text. In
  // text-only mode the richer formats are passed over.
  const Case cases[] = {
      {"PNG before DIB and text", false, {{TEXT_FORMAT_ID, ""}, {DIB_FORMAT_ID, ""}, {0xC0AB, "PNG"}}, 0xC0AB},
      {"text only asks for text", true, {{TEXT_FORMAT_ID, ""}, {DIB_FORMAT_ID, ""}, {0xC0AB, "PNG"}}, TEXT_FORMAT_ID},
      {"files first", false, {{0xC0AB, "PNG"}, {0xC0CD, "FileGroupDescriptorW"}}, 0xC0CD},
      {"DIB", false, {{DIB_FORMAT_ID, ""}}, DIB_FORMAT_ID},
      {"nothing usable", false, {{1, ""}}, std::nullopt},
      {"empty list", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.text_only);
    f.clip.on_remote_copy(c.formats);
    auto m = f.messages();
    if (c.requested) {
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(std::get<message::DataRequest>(m[0]).format, *c.requested);
    } else {
      EXPECT_TRUE(m.empty());
    }
  }
}

TEST(RdpClipboard, AnAnnouncementBeforeReadyIsRequestedOnReady) {
  // Built without on_ready or a format list request, so both start-up steps can be made one at a
  // time.
  Fixture f(false, false);
  f.clip.on_remote_copy({{TEXT_FORMAT_ID, ""}});
  // The server's list is remembered here, not dropped: on_ready below sends the request without a
  // second announcement.
  EXPECT_TRUE(f.messages().empty());
  f.clip.on_ready();
  auto m = f.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(std::get<message::DataRequest>(m[0]).format, TEXT_FORMAT_ID);
  // Nothing is announced before the server asked for the format list.
  f.clip.set_local_text("x");
  // on_ready alone does not allow announcing. The text is kept, and the server's request for the
  // format list releases it.
  EXPECT_TRUE(f.messages().empty());
  f.clip.on_request_format_list();
  EXPECT_EQ(std::get<message::FormatList>(f.messages().at(0)), TEXT_LIST);
}

TEST(RdpClipboard, ImagesBothWays) {
  // A 2 x 1 DIB, 24 bits, bottom-up.
  Bytes dib(40 + 8, 0);
  // Two 24-bit pixels take 6 bytes, padded to 8, which is the 8 added to the 40-byte header. Only
  // the first pixel's blue byte is set.
  dib[0] = 40;
  dib[4] = 2;
  dib[8] = 1;
  dib[12] = 1;
  dib[14] = 24;
  dib[40] = 0xFF;  // blue
  {
    Fixture f;
    f.clip.on_remote_copy({{DIB_FORMAT_ID, ""}});
    (void)f.clip.drain();
    f.clip.on_format_data_response(true, dib);
    // Images arrive through the shared queue, not through the texts of a drain.
    auto got = f.queue->take_received();
    ASSERT_EQ(got.size(), 1u);
    const auto& png = std::get<payload::Image>(got[0].content).png;
    // The bytes match exactly, header and padding included, since this DIB sets no optional header
    // field and its padding is zero.
    EXPECT_EQ(payload::png_to_dib(png), dib);
  }
  {
    // A DIB whose length does not match its header is dropped.
    Fixture f;
    f.clip.on_remote_copy({{DIB_FORMAT_ID, ""}});
    Bytes bad = dib;
    bad.push_back(0);
    f.clip.on_format_data_response(true, bad);
    EXPECT_TRUE(f.queue->take_received().empty());
  }
  auto png = payload::dib_to_png(dib);
  ASSERT_TRUE(png);
  {
    // The local image is announced as DIB and PNG and served in both.
    Fixture f;
    ASSERT_TRUE(f.queue->offer(ClipboardPayload{payload::Image{*png}}));
    // Nothing was called on clip for this offer; it comes through the shared queue and is
    // announced by the next drain.
    auto m = f.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::get<message::FormatList>(m[0]), (message::FormatList{{{DIB_FORMAT_ID, ""}, {PNG_FORMAT_ID, "PNG"}}}));
    f.clip.on_format_data_request(PNG_FORMAT_ID);
    f.clip.on_format_data_request(DIB_FORMAT_ID);
    f.clip.on_format_data_request(TEXT_FORMAT_ID);
    m = f.messages();
    // Each request gets its own reply, in order. The one for text is a refusal, as the offer holds
    // only an image.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(std::get<message::DataResponse>(m[0]), (message::DataResponse{true, *png}));
    EXPECT_EQ(std::get<message::DataResponse>(m[1]), (message::DataResponse{true, dib}));
    EXPECT_FALSE(std::get<message::DataResponse>(m[2]).ok);
  }
  {
    // Text only: an image offer withdraws everything.
    Fixture f(true);
    f.clip.set_local_text("t");
    (void)f.clip.drain();
    // The queue accepts the image, as it is valid; the text-only rule is applied by clip, which
    // withdraws the earlier text too.
    ASSERT_TRUE(f.queue->offer(ClipboardPayload{payload::Image{*png}}));
    EXPECT_EQ(std::get<message::FormatList>(f.messages().at(0)), message::FormatList{});
  }
}

// A plain file entry: no attributes and the last flag false. Cases that need a directory, a
// missing size or a relative path spell out the whole entry.
RemoteFile remote(std::string name, std::uint64_t size) { return {std::move(name), size, 0, false}; }

TEST(RdpClipboard, RemoteFileListsAreCheckedWhole) {
  struct Case {
    const char* what;
    std::vector<RemoteFile> files;
    bool fetched;
  };
  // One bad entry rejects the list, so a.txt is not fetched beside the directory. The sizes 40 MiB
  // and 30 MiB are each acceptable, but their sum of 70 MiB exceeds the 64 MiB total.
  const Case cases[] = {
      {"two files", {remote("a.txt", 3), remote("b.txt", 4)}, true},
      {"a directory", {remote("a.txt", 3), {"dir", 0, ATTRIBUTE_DIRECTORY, false}}, false},
      {"names equal but for case", {remote("A.txt", 3), remote("a.txt", 3)}, false},
      {"no size", {{"a.txt", std::nullopt, 0, false}}, false},
      {"unsafe name", {remote("con.txt", 1)}, false},
      {"relative path", {{"a.txt", 1, 0, true}}, false},
      {"over the total", {remote("a", 40u << 20), remote("b", 30u << 20)}, false},
      {"seventeen files", std::vector<RemoteFile>(17, remote("x", 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.clip.on_remote_copy({{0xC0CD, "FileGroupDescriptorW"}});
    EXPECT_TRUE(f.clip.awaiting_file_list());
    (void)f.clip.drain();
    f.clip.on_remote_file_list(c.files);
    // An accepted list of two files starts with a single request; the next one waits for the
    // answer.
    EXPECT_EQ(f.messages().size(), c.fetched ? 1u : 0u);
  }
}

TEST(RdpClipboard, RemoteFilesAreFetchedInChunks) {
  Fixture f;
  f.clip.on_remote_file_list({remote("big.bin", 150'000), remote("empty.txt", 0), remote("small.txt", 5)});
  std::vector<std::uint32_t> lengths;
  while (true) {
    auto m = f.messages();
    // The transfer is over when an answer brings no further request.
    if (m.empty()) break;
    ASSERT_EQ(m.size(), 1u);
    auto req = std::get<message::FileContentsRequest>(m[0]);
    EXPECT_EQ(req.flags, CONTENTS_RANGE);
    lengths.push_back(req.length);
    // Fills each chunk with its file's index, so the data shows later which file it was stored in.
    f.clip.on_file_contents_response(req.stream_id, true, Bytes(req.length, static_cast<std::uint8_t>(req.index)));
  }
  // 150,000 bytes are two chunks of 65,536 and a rest of 18,928. The empty file causes no request,
  // and the last 5 belong to small.txt.
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{65'536, 65'536, 18'928, 5}));
  auto got = f.queue->take_received();
  ASSERT_EQ(got.size(), 1u);
  const auto& files = std::get<payload::Files>(got[0].content).files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].data.size(), 150'000u);
  EXPECT_TRUE(files[1].data.empty());
  // The value 2 shows that the empty file still counts in the numbering of the requests.
  EXPECT_EQ(files[2].data, Bytes(5, 2));

  // An answer for another stream is ignored; a short chunk ends the transfer.
  f.clip.on_remote_file_list({remote("a.bin", 10)});
  auto req = std::get<message::FileContentsRequest>(f.messages().at(0));
  // This answer has the full 10 bytes, so taking it by mistake would complete the file.
  f.clip.on_file_contents_response(req.stream_id + 7, true, Bytes(10, 1));
  f.clip.on_file_contents_response(req.stream_id, true, Bytes(9, 1));
  EXPECT_TRUE(f.messages().empty());
  EXPECT_TRUE(f.queue->take_received().empty());
}

TEST(RdpClipboard, ServesOfferedFiles) {
  Fixture f;
  payload::Files files;
  files.files.push_back({"r.txt", Bytes{1, 2, 3, 4, 5}});
  ASSERT_TRUE(f.queue->offer(ClipboardPayload{files}));
  auto m = f.messages();
  ASSERT_EQ(m.size(), 1u);
  // Files are announced with a FileCopy message that carries names and sizes, where text and
  // images use a FormatList.
  EXPECT_EQ(std::get<message::FileCopy>(m[0]), (message::FileCopy{{{"r.txt", 5}}}));
  f.clip.on_format_data_request(FILE_LIST_FORMAT_ID);
  EXPECT_EQ(std::get<message::FileListResponse>(f.messages().at(0)), (message::FileListResponse{{{"r.txt", 5}}}));
  struct Case {
    const char* what;
    message::FileContentsRequest request;
    bool ok;
    Bytes data;
  };
  // The request fields are stream id, file index, flags, position and length. A size is answered
  // as 8 little-endian bytes and must be asked for with length 8. A range is cut at the end of the
  // file: position 3 with length 100 gives the last two of 5 bytes. Position 5 succeeds with no
  // data, while 6 fails. One request may ask for at most 65,536 bytes.
  const Case cases[] = {
      {"size", {1, 0, CONTENTS_SIZE, 0, 8}, true, Bytes{5, 0, 0, 0, 0, 0, 0, 0}},
      {"size of length 4", {2, 0, CONTENTS_SIZE, 0, 4}, false, {}},
      {"range", {3, 0, CONTENTS_RANGE, 1, 3}, true, Bytes{2, 3, 4}},
      {"range past the end", {4, 0, CONTENTS_RANGE, 3, 100}, true, Bytes{4, 5}},
      {"range at the end", {5, 0, CONTENTS_RANGE, 5, 10}, true, {}},
      {"range beyond the end", {6, 0, CONTENTS_RANGE, 6, 10}, false, {}},
      {"range of 65,537 bytes", {7, 0, CONTENTS_RANGE, 0, 65'537}, false, {}},
      {"both flags", {8, 0, CONTENTS_RANGE | CONTENTS_SIZE, 0, 8}, false, {}},
      {"no such file", {9, 1, CONTENTS_RANGE, 0, 1}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.clip.on_file_contents_request(c.request);
    auto reply = std::get<message::FileContentsResponse>(f.messages().at(0));
    // Every case uses another stream id, so a reply left over from an earlier case would be
    // noticed.
    EXPECT_EQ(reply.stream_id, c.request.stream_id);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.data, c.data);
  }
}

TEST(RdpClipboard, DisablingClearsAndAnnouncesOnce) {
  Fixture f;
  f.clip.set_local_text("secret");
  (void)f.clip.drain();
  f.clip.set_enabled(false);
  auto m = f.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(std::get<message::FormatList>(m[0]), message::FormatList{});
  f.clip.set_enabled(true);
  // Enabling again sends nothing, since no content is left to announce; the next local text is
  // announced as usual.
  EXPECT_TRUE(f.messages().empty());
  // The text went with the disabling: the server's paste gets nothing.
  f.clip.on_format_data_request(TEXT_FORMAT_ID);
  EXPECT_FALSE(std::get<message::DataResponse>(f.messages().at(0)).ok);
  f.clip.set_local_text("new");
  EXPECT_EQ(std::get<message::FormatList>(f.messages().at(0)), TEXT_LIST);
  // While disabled nothing is requested, offered or received.
  f.clip.set_enabled(false);
  (void)f.clip.drain();
  f.clip.on_remote_copy({{TEXT_FORMAT_ID, ""}});
  f.clip.set_local_text("ignored");
  f.clip.on_format_data_response(true, wire("x"));
  // Two bytes are not a PNG, so the queue itself turns this offer down. The drain below must still
  // yield no message.
  ASSERT_FALSE(f.queue->offer(ClipboardPayload{payload::Image{{1, 2}}}));
  auto drained = f.clip.drain();
  EXPECT_TRUE(drained.messages.empty());
  EXPECT_TRUE(drained.texts.empty());
  // Disabling leaves init_done and ready set, which is why enabling needs no new start-up. The
  // form gives a length, not the text.
  EXPECT_EQ(f.clip.debug_form(), "TextClipboard { enabled: false, init_done: true, ready: true, local_text_bytes: None }");
}

TEST(RdpClipboard, Utf16Conversions) {
  EXPECT_EQ(from_utf16le(to_utf16le("a\u00e9\u20ac\U0001F600")), "a\u00e9\u20ac\U0001F600");
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00, each stored low byte first.
  EXPECT_EQ(to_utf16le("\U0001F600"), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));
  // A high surrogate without its partner becomes U+FFFD, and the "A" after it is kept.
  EXPECT_EQ(from_utf16le(Bytes{0x00, 0xD8, 0x41, 0x00}), "\uFFFDA");
  // Only the bare LF gains a CR; an existing CR LF is not doubled.
  EXPECT_EQ(to_wire_newlines("a\r\nb\nc"), "a\r\nb\r\nc");
}

}  // namespace
