/*
 * Tests the service that lets a viewer browse, pull, push and delete files on the host. Requests
 * go in through on_request and blob frames through on_blob_at; answers come back as encoded
 * messages, at once or from a later tick. Time is a virtual clock that the test moves, so timeouts
 * and log limits need no waiting. Some tests use an in-memory provider with chosen sizes and read
 * gates, others the Linux provider on a temporary home folder. A delete depends on earlier
 * traffic: it needs the setting on and a ledger entry, which a pull earns only when it was
 * acknowledged whole and reported done.
 */
#include "corvane_host_runtime/blob_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_platform_linux/files.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/blob_fakes.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_file_provider.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/virtual_clock.h"

namespace blob_files_test {
namespace {

namespace bf = corvane_host_runtime::blob_files;
namespace be = corvane_proto::blob_engine;
namespace blob = corvane_proto::blob;
namespace pfs = corvane_proto::fs;
namespace mt = corvane_proto::msg_type;
namespace stdfs = std::filesystem;
using corvane_host_core::fs_frame::FsFrame;
using corvane_proto::Bytes;
using corvane_testkit::FakeFile;
using corvane_testkit::FakeFileProvider;
using corvane_testkit::LogCapture;
using pfs::FsErrorCode;

constexpr std::string_view SID = "sess-1";
constexpr std::uint8_t CAPS = bf::PEER_FILES;
// 2^32 bytes. A file of exactly this size still goes to a peer without the over-4-GiB bit; one
// byte more does not.
constexpr std::uint64_t GIB4 = std::uint64_t{1} << 32;

// Only the size is set; the tests get the expected content from fake_file_byte, so even a 4 GiB
// file needs no storage. changes makes the file count as modified while it is open.
FakeFile sized(std::uint64_t n, bool changes = false) {
  FakeFile f;
  f.size = n;
  f.changes_while_open = changes;
  return f;
}

using namespace std::chrono_literals;

// The instant the tests count from.
constexpr be::Instant T0{};

// The service's clock, moved by the test.
struct Clock {
  // The clock is held by shared pointer, so the service and copies of this struct see the same
  // time. It starts at 1,000 ms, which is why the first tick in many tests is at 1,010 ms.
  std::shared_ptr<corvane_testkit::VirtualClock> virtual_clock =
      std::make_shared<corvane_testkit::VirtualClock>(T0 + 1'000ms);
  be::Instant now() const { return virtual_clock->now(); }
  be::Instant advance(std::chrono::nanoseconds d) const { return virtual_clock->advance(d); }
  void advance_to(be::Instant at) const { virtual_clock->advance_to(at); }
};

struct Made {
  Clock clock;
  std::shared_ptr<corvane_testkit::FakeFileRecord> record;
  bf::FileService service;
};

// `hasher`: the service's own hashing thread unless one is handed in.
bf::FileService make_service(std::unique_ptr<corvane_host_core::traits::FileProvider> provider, const Clock& clock,
                             std::uint8_t caps = CAPS, bf::Gates gates = {true, true, true},
                             bf::FileService::Hasher hasher = {}) {
  bf::FileService s("", std::move(provider), gates, 0, 0, clock.virtual_clock, {}, std::move(hasher));
  // Opens the session that the request helpers name through SID, with the capabilities the peer is
  // said to have.
  s.begin_session(std::string(SID), 0, caps);
  return s;
}

// The record stays shared with the provider after the provider has moved into a service. Tests
// keep it to add folders, gate reads or count open files.
std::unique_ptr<FakeFileProvider> fake_with_root() {
  auto p = std::make_unique<FakeFileProvider>();
  p->record()->roots = {{"home", "Home", pfs::FsRootKind::Home, true}, {"vol", "Disk", pfs::FsRootKind::Volume, true}};
  return p;
}

FsFrame roots_req(std::uint32_t req) { return {pfs::FsRootsReq{std::string(SID), req}}; }
FsFrame list_req(std::uint32_t req, std::string root, std::string path, std::string cursor = {}) {
  return {pfs::FsListReq{std::string(SID), req, std::move(root), std::move(path), std::move(cursor)}};
}
FsFrame pull_req(std::uint32_t req, std::string root, std::string path, std::uint32_t xfer) {
  return {pfs::FsPullReq{std::string(SID), req, std::move(root), std::move(path), xfer}};
}
FsFrame delete_req(std::uint32_t req, std::string root, std::string path) {
  return {pfs::FsDeleteReq{std::string(SID), req, std::move(root), std::move(path)}};
}

// EXPECT does not stop the test, so a missing entry is guarded by hand. A short output or an
// unreadable body yields a default error, and the caller's comparison then fails without an access
// out of bounds.
pfs::FsError error_of(const bf::Outbound& out, std::size_t i = 0) {
  EXPECT_GT(out.size(), i);
  if (out.size() <= i) return {};
  EXPECT_EQ(out[i].first, mt::FS_ERROR);
  return pfs::decode_error(out[i].second).value_or(pfs::FsError{});
}

// Returns the reason of the latest refusal, or an empty string if there was none or it carried no
// reason.
std::string reason_logged(const LogCapture& logs) {
  auto r = logs.with_message("[CV-HOST-FS] request refused");
  if (r.empty() || !r.back().field("reason")) return "";
  return *r.back().field("reason");
}

// Requires the offer to be the only message, so an extra frame next to it also fails the test.
blob::BlobOffer offer_of(const bf::Outbound& out) {
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return {};
  EXPECT_EQ(out[0].first, mt::BLOB_OFFER);
  return blob::decode_offer(out[0].second).value_or(blob::BlobOffer{});
}

// Keeps the chunks in sending order and skips other messages. A chunk that does not decode throws
// from value() and fails the test.
std::vector<blob::BlobChunk> chunks_of(const bf::Outbound& out) {
  std::vector<blob::BlobChunk> chunks;
  for (const auto& [type, body] : out) {
    if (type == mt::BLOB_CHUNK) chunks.push_back(blob::decode_chunk(body).value());
  }
  return chunks;
}

// The viewer's end of a pull: the blob engine's streaming receiver over
// memory, fed what the service sends, answering with its acks and done.
struct PullingViewer {
  // The sink itself moves into the receiver, so the received bytes are read back through this
  // shared record.
  std::shared_ptr<corvane_testkit::SinkRecord> sink = std::make_shared<corvane_testkit::SinkRecord>();
  // Empty until an offer arrives. take uses it for chunks without a check, so the offer must be
  // handed in first.
  std::optional<be::StreamingBlobReceiver<corvane_testkit::MemorySink, be::Sha256Hasher>> rx;
  // Keeps the done to a single one: a chunk that arrives again after the end still finds
  // next_needed equal to total.
  bool finished = false;

  // Hands the service's messages to the viewer; returns the viewer's answers.
  std::vector<corvane_host_core::blob_frame::BlobFrame> take(const bf::Outbound& out, be::Instant now) {
    std::vector<corvane_host_core::blob_frame::BlobFrame> answers;
    for (const auto& [type, body] : out) {
      auto msg = blob::decode_message(type, body);
      if (!msg) continue;
      if (auto* offer = std::get_if<blob::BlobOffer>(&*msg)) {
        auto [r, accept] = be::StreamingBlobReceiver<corvane_testkit::MemorySink, be::Sha256Hasher>::start(
            *offer, 16, corvane_testkit::MemorySink(sink), be::Sha256Hasher{}, now);
        rx.emplace(std::move(r));
        answers.emplace_back(accept);
      } else if (auto* chunk = std::get_if<blob::BlobChunk>(&*msg)) {
        auto ack = rx->on_chunk(*chunk, now);
        EXPECT_TRUE(ack.has_value());
        if (ack && *ack) answers.emplace_back(**ack);
        // next_needed reaches total only when there is no gap left. Whether finish then yields a
        // value becomes the ok flag of the done.
        if (rx->next_needed() == rx->total() && !finished) {
          finished = true;
          answers.emplace_back(rx->done(rx->finish().has_value(), ""));
        }
      }
    }
    return answers;
  }
};

// Runs a pull to its end on a virtual 10 ms tick; returns the bytes received.
Bytes run_pull(bf::FileService& service, Clock& clock, const bf::Outbound& first) {
  // first must be the service's answer to the pull request. It may be empty when the file is
  // hashed off the calling thread; the offer then comes from a tick in the loop.
  PullingViewer viewer;
  auto answers = viewer.take(first, clock.now());
  // No send is present while a large file is still being hashed, so both states keep the loop
  // going. The 100,000 rounds of 10 ms bound a stuck pull at 1,000 s of virtual time.
  for (int i = 0; i < 100'000 && (service.send_present() || service.pull_hashing()); ++i) {
    // An ack can release more chunks at once, whose answers are appended to the same vector while
    // it is walked. An index survives the reallocation that would invalidate iterators.
    for (std::size_t k = 0; k < answers.size(); ++k) {
      auto next = viewer.take(service.on_blob_at(answers[k], clock.now()), clock.now());
      answers.insert(answers.end(), next.begin(), next.end());
    }
    answers.clear();
    clock.advance(10ms);
    answers = viewer.take(service.tick(clock.now()), clock.now());
  }
  // The loop can end with answers still unsent. They are delivered so that the service sees them,
  // and its replies are dropped.
  for (const auto& a : answers) (void)service.on_blob_at(a, clock.now());
  return viewer.sink->data;
}

// As i * 7 repeats after 256 bytes and 64,000 is a multiple of 256, the i / 251 term is what makes
// neighbouring chunks differ. A chunk written at the wrong offset therefore changes the file.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return b;
}

// ---------------------------------------------------------------- gates and requests

TEST(FileServiceGates, AClosedGateAnswersEveryFrameWithItsCode) {
  // The second case shows the precedence: with all three gates closed, the answer names the
  // setting.
  struct Case {
    bf::Gates gates;
    FsErrorCode code;
  } cases[] = {
      {{false, true, true}, FsErrorCode::DisabledBySetting},
      {{false, false, false}, FsErrorCode::DisabledBySetting},
      {{true, false, true}, FsErrorCode::NoInteractiveUser},
      {{true, true, false}, FsErrorCode::Unsupported},
  };
  for (const auto& c : cases) {
    Clock clock;
    auto s = make_service(fake_with_root(), clock, CAPS, c.gates);
    LogCapture logs;
    EXPECT_EQ(error_of(s.on_request(roots_req(7))).code, c.code);
    EXPECT_EQ(reason_logged(logs), "service_gate");
    // A refused request does not count as seen, so a closed gate leaves request_seen false.
    EXPECT_FALSE(s.request_seen());
    // A stray response from the viewer is answered too, as "other", with its own id.
    auto out = s.on_request(FsFrame{pfs::FsRootsResp{std::string(SID), 9, {}}});
    EXPECT_EQ(error_of(out).req_id, 9u);
    EXPECT_EQ(error_of(out).code, c.code);
    EXPECT_EQ(*logs.with_message("[CV-HOST-FS] request refused").back().field("op"), "other");
  }
  Clock clock;
  auto open = make_service(fake_with_root(), clock);
  // With the gates open, the same stray response is ignored without an answer.
  EXPECT_TRUE(open.on_request(FsFrame{pfs::FsRootsResp{std::string(SID), 9, {}}}).empty());
}

TEST(FileServiceRequests, RootsAndListingsOfARealTreeWithAStaleCursorStartingOver) {
  corvane_testkit::TempHome home;
  stdfs::create_directory(home.home() / "docs");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) corvane_testkit::write_file(home.home() / "docs" / name, name);
  corvane_platform_linux::files::FilesLayout layout{home.home(), "/", {}};
  Clock clock;
  auto s = make_service(std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout), clock);

  auto roots = s.on_request(roots_req(1));
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(roots[0].first, mt::FS_ROOTS_RESP);
  EXPECT_EQ(pfs::decode_roots_resp(roots[0].second).value().roots.at(0).id, "home");
  // Taking the flag also clears it, which the next line checks.
  EXPECT_TRUE(s.take_request_seen());
  EXPECT_FALSE(s.request_seen());

  // The decoded page is kept in a named value so that its entries live as long as the loop over
  // them.
  auto names = [](const bf::Outbound& out) {
    std::vector<std::string> n;
    EXPECT_EQ(out.at(0).first, mt::FS_LIST_RESP);
    const auto page = pfs::decode_list_resp(out.at(0).second).value();
    for (const auto& e : page.entries) n.push_back(e.name);
    return n;
  };
  EXPECT_EQ(names(s.on_request(list_req(2, "home", "docs"))), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  // The cursor is the name of the last entry already delivered, and the page starts after it. A
  // cursor that matches no entry, such as gone.txt, gives the listing from the start.
  EXPECT_EQ(names(s.on_request(list_req(3, "home", "docs", "a.txt"))), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(names(s.on_request(list_req(4, "home", "docs", "gone.txt"))),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  LogCapture logs;
  EXPECT_EQ(error_of(s.on_request(list_req(5, "home", "missing"))).code, FsErrorCode::NotFound);
  EXPECT_EQ(reason_logged(logs), "provider");
}

TEST(FileServiceRequests, TwentyThousandEntriesPageFromOneFolderRead) {
  auto p = fake_with_root();
  auto record = p->record();
  std::vector<pfs::FsEntry> entries;
  // The numbers are padded to five digits, so the order by name equals the order of creation and
  // the joined pages can be compared with entries directly.
  for (int i = 0; i < 20'000; ++i) {
    entries.push_back(pfs::FsEntry{fmt::format("file-with-a-longer-name-{:05}.dat", i), pfs::FsEntryKind::File,
                                   static_cast<std::uint64_t>(i), 1'700'000'000'000, 0});
  }
  record->folders[{"home", "big"}] = entries;
  Clock clock;
  auto s = make_service(std::move(p), clock);

  std::vector<pfs::FsEntry> joined;
  std::string cursor;
  int pages = 0;
  // pages grows only after a page that was truncated, so it ends one below the number of replies:
  // a value above 2 means at least four pages.
  for (;; ++pages) {
    auto out = s.on_request(list_req(10 + pages, "home", "big", cursor));
    ASSERT_EQ(out.size(), 1u);
    auto page = pfs::decode_list_resp(out[0].second).value();
    // The limit applies to the encoded body, so the number of entries on a page depends on the
    // length of their names.
    EXPECT_LE(out[0].second.size(), pfs::MAX_LIST_BODY_BYTES);
    joined.insert(joined.end(), page.entries.begin(), page.entries.end());
    if (!page.truncated) break;
    cursor = page.next_cursor;
    clock.advance(500ms);
  }
  EXPECT_GT(pages, 2);
  EXPECT_EQ(joined, entries);
  // All pages were cut from the folder read of the first request. Reading again for each page
  // would be slow, and entries could shift between pages.
  EXPECT_EQ(record->list_calls, 1);

  // A first page reads again, and so does a continuation after 10 s.
  (void)s.on_request(list_req(1, "home", "big"));
  EXPECT_EQ(record->list_calls, 2);
  // One millisecond past 10 s, the kept listing is too old, so even a request with a valid cursor
  // reads the folder again.
  clock.advance(10'001ms);
  (void)s.on_request(list_req(2, "home", "big", entries[100].name));
  EXPECT_EQ(record->list_calls, 3);
}

// A viewer flooding bad requests: the first refusal of each kind is
// written, then one line per 10 s with the count.
TEST(FileServiceRequests, AMinuteOfBadRequestsWritesAFewLines) {
  auto p = fake_with_root();
  Clock clock;
  auto s = make_service(std::move(p), clock);
  LogCapture logs;
  // 6,000 rounds of 10 ms make one minute. Each round sends a pull from an unknown root and a
  // delete of a file that was never sent, which are logged by two separate limiters.
  for (std::uint32_t i = 0; i < 6000; ++i) {
    (void)s.on_request(pull_req(i, "nope", "x", i));
    (void)s.on_request(delete_req(i, "home", "never-sent"));
    clock.advance(10ms);
  }
  const auto refused = logs.with_message("[CV-HOST-FS] request refused");
  ASSERT_GE(refused.size(), 1u);
  // One line at the start and one per 10 s gives about six in a minute; the bound leaves room for
  // one more at the edge.
  EXPECT_LE(refused.size(), 7u);
  EXPECT_EQ(*refused[0].field("suppressed_since_last"), "0");
  // At one refusal per 10 ms, a 10 s window holds 1,000 of them. One is written and the other 999
  // are reported as suppressed.
  EXPECT_EQ(*refused.back().field("suppressed_since_last"), "999");
  const auto answered = logs.with_message("[CV-HOST-FS] removal answered");
  ASSERT_GE(answered.size(), 1u);
  EXPECT_LE(answered.size(), 7u);
}

TEST(FileServiceRequests, FilesAboveFourGibNeedThePeerBit) {
  auto p = fake_with_root();
  // The three sizes sit on the limits: the largest a peer without the bit can take, one byte above
  // that, and one byte above what a blob may hold at all.
  p->add_file("vol", "exact.bin", sized(GIB4));
  p->add_file("vol", "over.bin", sized(GIB4 + 1));
  p->add_file("vol", "ceiling.bin", sized(blob::MAX_BLOB_BYTES + 1));
  auto record = p->record();
  Clock clock;
  auto s = make_service(std::move(p), clock);
  auto listed = [&] {
    std::vector<std::string> n;
    const auto out = s.on_request(list_req(1, "vol", ""));
    const auto page = pfs::decode_list_resp(out.at(0).second).value();
    for (const auto& e : page.entries) n.push_back(e.name);
    return n;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"exact.bin"}));

  LogCapture logs;
  auto refused = error_of(s.on_request(pull_req(2, "vol", "over.bin", 0x8000'0001)));
  EXPECT_EQ(refused.code, FsErrorCode::TooLarge);
  // The size in the text is rounded up to whole MiB. One byte over 4,096 MiB reads as 4,097;
  // rounded down, the message would give the same number twice.
  EXPECT_EQ(refused.detail, "the other side can take at most 4096 MiB per transfer; that file is 4097 MiB");
  EXPECT_EQ(reason_logged(logs), "over_peer_ceiling");
  EXPECT_TRUE(logs.contains("[CV-HOST-FS] transfer refused: larger than the peer can take"));
  // A refused pull must not leave the file open.
  EXPECT_EQ(record->open_files, 0);

  // Exactly 4 GiB is pulled: too large to hash inline, it goes to the thread.
  EXPECT_TRUE(s.on_request(pull_req(3, "vol", "exact.bin", 0x8000'0002)).empty());
  EXPECT_TRUE(s.pull_hashing());
  EXPECT_TRUE(logs.contains("[CV-HOST-FS] hashing a large pull off the consumer"));
  // Drops the pull that is being hashed. Without this, the pull further down would be answered as
  // busy and not as too large.
  s.shutdown();

  s.set_peer_caps(CAPS | bf::PEER_OVER_4GIB);
  // Above the blob ceiling nothing is listed, whatever the viewer takes.
  EXPECT_EQ(listed(), (std::vector<std::string>{"exact.bin", "over.bin"}));
  EXPECT_EQ(error_of(s.on_request(pull_req(4, "vol", "ceiling.bin", 0x8000'0003))).detail,
            "the other side can take at most 33554432 MiB per transfer; that file is 33554433 MiB");
  // The hash thread closes its file in its own time after the shutdown, so the test waits for the
  // count and does not read it once.
  EXPECT_TRUE(record->wait([&] { return record->open_files == 0; }));
}

TEST(FileServiceRequests, PullRefusals) {
  auto p = fake_with_root();
  p->add_file("home", "empty.txt", sized(0));
  p->add_file("home", "small.txt", sized(1000));
  p->add_file("home", "moving.txt", sized(1000, true));
  Clock clock;
  auto s = make_service(std::move(p), clock);
  struct Case {
    std::string path;
    FsErrorCode code;
    std::string_view reason;
  } cases[] = {
      {"empty.txt", FsErrorCode::IoError, "empty_file"},
      {"moving.txt", FsErrorCode::IoError, "changed_while_hashing"},
      {"nothing.txt", FsErrorCode::NotFound, "provider_open"},
  };
  // A refused pull leaves no transfer behind, so the same service can serve one case after
  // another; a leftover would turn the next answer into Busy.
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(error_of(s.on_request(pull_req(1, "home", c.path, 5))).code, c.code) << c.path;
    EXPECT_EQ(reason_logged(logs), c.reason) << c.path;
  }
  {
    LogCapture logs;
    // The peer's capabilities can change within a session and are checked for each pull. They are
    // put back afterwards so that the pull below is accepted.
    s.set_peer_caps(0);
    EXPECT_EQ(error_of(s.on_request(pull_req(1, "home", "small.txt", 5))).code, FsErrorCode::Unsupported);
    EXPECT_EQ(reason_logged(logs), "peer_lacks_file_cap");
    s.set_peer_caps(CAPS);
  }
  // While one file is being sent, a second pull is busy.
  auto offer = offer_of(s.on_request(pull_req(2, "home", "small.txt", 6)));
  EXPECT_EQ(offer.name, "small.txt");
  EXPECT_EQ(offer.mime, "application/octet-stream");
  LogCapture logs;
  EXPECT_EQ(error_of(s.on_request(pull_req(3, "home", "small.txt", 7))).code, FsErrorCode::Busy);
  EXPECT_EQ(reason_logged(logs), "busy");
}

TEST(FileServiceHashing, EightMibHashesInlineOneByteMoreOnTheHashThread) {
  // The first file is exactly at the inline limit and the other two are one byte above it, so they
  // take the path through the hasher.
  auto p = fake_with_root();
  p->add_file("home", "inline.bin", sized(bf::INLINE_HASH_MAX));
  p->add_file("home", "thread.bin", sized(bf::INLINE_HASH_MAX + 1));
  p->add_file("home", "moving.bin", sized(bf::INLINE_HASH_MAX + 1, true));
  Clock clock;
  // The large pulls' hashing runs as it is posted: its outcome is there for
  // the next tick.
  auto s = make_service(std::move(p), clock, CAPS, {true, true, true},
                        std::make_unique<corvane_core::executor::InlineExecutor>());

  auto inline_offer = offer_of(s.on_request(pull_req(1, "home", "inline.bin", 11)));
  EXPECT_EQ(inline_offer.size, bf::INLINE_HASH_MAX);
  // The expected digest is computed from the fake file's own byte function, independently of how
  // the service reads the file in pieces.
  Bytes expect(bf::INLINE_HASH_MAX);
  for (std::size_t i = 0; i < expect.size(); ++i) expect[i] = corvane_testkit::fake_file_byte(i);
  EXPECT_EQ(inline_offer.sha256, be::sha256(expect));
  // Ends the offered transfer, as the next pull would otherwise be refused as busy.
  s.shutdown();

  {
    LogCapture logs;
    // The inline executor has already hashed the file at this point, yet the request returns
    // nothing: a result from the hasher is only delivered by the next tick.
    EXPECT_TRUE(s.on_request(pull_req(2, "home", "thread.bin", 12)).empty());
    EXPECT_TRUE(s.pull_hashing());
    EXPECT_TRUE(logs.contains("[CV-HOST-FS] hashing a large pull off the consumer"));
  }
  // A second pull while the first is hashed is busy.
  EXPECT_EQ(error_of(s.on_request(pull_req(3, "home", "inline.bin", 13))).code, FsErrorCode::Busy);
  // The tick turns the finished hash into the offer. It carries the transfer id of the request
  // that started it, not that of the pull refused in between.
  auto offer = offer_of(s.tick(clock.now()));
  EXPECT_FALSE(s.pull_hashing());
  EXPECT_EQ(offer.xfer_id, 12u);
  // thread.bin is one byte longer than inline.bin, so adding that byte to the buffer gives its
  // whole content.
  expect.push_back(corvane_testkit::fake_file_byte(bf::INLINE_HASH_MAX));
  EXPECT_EQ(offer.sha256, be::sha256(expect));
  s.shutdown();

  LogCapture logs;
  EXPECT_TRUE(s.on_request(pull_req(4, "home", "moving.bin", 14)).empty());
  // The change is noticed only after hashing, so the refusal arrives through the tick as well and
  // not as the answer to the request.
  EXPECT_EQ(error_of(s.tick(clock.now())).code, FsErrorCode::IoError);
  EXPECT_EQ(reason_logged(logs), "changed_while_hashing");
}

TEST(FileServiceHashing, TheHashThreadIsNamedAndStopsWithinOnePieceAfterShutdown) {
  auto p = fake_with_root();
  p->add_file("home", "big.bin", sized(64u << 20));
  auto record = p->record();
  // Reads now block until the test allows them, which stops the hash thread at a known piece of
  // the 64 MiB file.
  record->gate_reads = true;
  Clock clock;
  auto s = make_service(std::move(p), clock);
  EXPECT_TRUE(s.on_request(pull_req(1, "home", "big.bin", 21)).empty());
  // Lets exactly one read through and waits until it has happened, so the shutdown below falls in
  // the middle of the hashing.
  record->allow_reads(1);
  ASSERT_TRUE(record->wait([&] { return record->reads == 1; }));
  s.shutdown();
  // Allows far more reads than the file has pieces. If the thread ignored the shutdown it would
  // now read on to the end, and the count below would show it.
  record->allow_reads(1000);
  // The thread drops the file when it ends. The read it may have been
  // waiting in when the pull was dropped finishes; none follows (the file
  // has 256 pieces).
  ASSERT_TRUE(record->wait([&] { return record->open_files == 0; }));
  EXPECT_LE(record->reads, 2u);
  // The dropped pull must not produce a late offer or error.
  EXPECT_TRUE(s.tick(clock.now()).empty());
}

// ---------------------------------------------------------------- sending

TEST(FileServiceSend, APullOfARealFileArrivesWholeAndMayThenBeDeletedOnce) {
  corvane_testkit::TempHome home;
  const Bytes content = pattern(1u << 20);
  corvane_testkit::write_file(home.home() / "doc.bin", std::string(content.begin(), content.end()));
  corvane_platform_linux::files::FilesLayout layout{home.home(), "/", {}};
  Clock clock;
  auto s = make_service(std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout), clock);

  LogCapture logs;
  // The file has not been sent yet either, so this answer shows that the setting is checked before
  // the ledger.
  EXPECT_EQ(pfs::decode_delete_resp(s.on_request(delete_req(1, "home", "doc.bin")).at(0).second).value().outcome,
            pfs::FsDeleteOutcome::RefusedSettingOff);
  s.set_delete_allowed(true);
  // With the setting on, the refusal now comes from the ledger: no pull of this file has
  // completed.
  EXPECT_EQ(pfs::decode_delete_resp(s.on_request(delete_req(2, "home", "doc.bin")).at(0).second).value().outcome,
            pfs::FsDeleteOutcome::RefusedNotServed);

  auto first = s.on_request(pull_req(3, "home", "doc.bin", 0x8000'0001));
  EXPECT_EQ(run_pull(s, clock, first), content);
  EXPECT_FALSE(s.send_present());
  // The ledger entry appears once the viewer's done arrives for a fully acknowledged file. It is
  // what permits the delete below.
  EXPECT_TRUE(s.ledger().contains("home", "doc.bin"));
  auto end = logs.with_message("[CV-HOST-FS] transfer end");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(*end.back().field("outcome"), "ok");

  EXPECT_EQ(pfs::decode_delete_resp(s.on_request(delete_req(4, "home", "doc.bin")).at(0).second).value().outcome,
            pfs::FsDeleteOutcome::Deleted);
  EXPECT_FALSE(stdfs::exists(home.home() / "doc.bin"));
  clock.advance(10'000ms);  // past the limiter of the line below
  // The entry went away with the delete, so a repeat is refused as not served and does not reach
  // the provider's not-found answer.
  EXPECT_EQ(pfs::decode_delete_resp(s.on_request(delete_req(5, "home", "doc.bin")).at(0).second).value().outcome,
            pfs::FsDeleteOutcome::RefusedNotServed);
  EXPECT_EQ(*logs.with_message("[CV-HOST-FS] removal answered").back().field("why"), "not_served");
}

// A file system that stops answering (a Trash on a hung mount) holds only
// the answers that wait for it: the requests' calls run on the blocking
// pool, the service's own calls return at once, other requests (roots, a
// pull) are answered meanwhile, and the held answers come in request order
// once the file system answers, a listing after a create showing the new
// folder.
TEST(FileServiceRequests, AHungFileSystemHoldsOnlyTheAnswersThatWaitForIt) {
  // The real provider over a folder, whose creates and moves to the Trash
  // wait until the test lets them go (at most 20 s, so that a service that
  // calls them on its own task fails the case instead of hanging it).
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
    // Counts the calls that have arrived and is never lowered, so the test can see how many file
    // system calls were started.
    std::atomic<int> waiting{0};
    void pass() {
      ++waiting;
      std::unique_lock lock(mu);
      // open stays true once set, so calls that come after the release pass without waiting. The
      // predicate also covers a release that happens before the wait begins.
      opened.wait_for(lock, 20s, [&] { return open; });
    }
    void release() {
      std::lock_guard lock(mu);
      open = true;
      opened.notify_all();
    }
  };
  // Forwards each call to the real provider. Only create_entry and delete_entry stop at the gate
  // first; listings, opens and roots are not held here.
  struct Hung final : corvane_host_core::traits::FileProvider {
    Hung(corvane_platform_linux::files::FilesLayout layout, std::shared_ptr<Gate> g)
        : real(std::move(layout)), gate(std::move(g)) {}
    bool supports_browse() const override { return real.supports_browse(); }
    bool supports_create() const override { return real.supports_create(); }
    bool supports_delete() const override { return real.supports_delete(); }
    std::expected<std::vector<pfs::FsRoot>, FsErrorCode> roots() const override { return real.roots(); }
    std::expected<std::vector<pfs::FsEntry>, FsErrorCode> list(std::string_view root,
                                                               std::string_view rel) const override {
      return real.list(root, rel);
    }
    std::expected<std::unique_ptr<corvane_host_core::traits::FileSend>, FsErrorCode> open_for_send(
        std::string_view root, std::string_view rel) const override {
      return real.open_for_send(root, rel);
    }
    std::expected<std::unique_ptr<corvane_host_core::traits::FileReceive>, FsErrorCode> begin_receive(
        std::string_view root, std::string_view dir, std::string_view name, std::uint32_t xfer) const override {
      return real.begin_receive(root, dir, name, xfer);
    }
    std::expected<std::string, FsErrorCode> create_entry(std::string_view root, std::string_view rel,
                                                         pfs::FsCreateKind kind) const override {
      gate->pass();
      return real.create_entry(root, rel, kind);
    }
    std::expected<pfs::FsDeleteOutcome, FsErrorCode> delete_entry(std::string_view root,
                                                                   std::string_view rel) const override {
      gate->pass();
      return real.delete_entry(root, rel);
    }
    corvane_platform_linux::files::LinuxFiles real;
    std::shared_ptr<Gate> gate;
  };
  corvane_testkit::TempHome home;
  const Bytes content = pattern(1000);
  corvane_testkit::write_file(home.home() / "doc.bin", std::string(content.begin(), content.end()));
  corvane_testkit::write_file(home.home() / "other.bin", "other");
  auto gate = std::make_shared<Gate>();
  // Declared outside the block so that the threads outlive the service and can be joined after it
  // has been destroyed.
  std::vector<std::thread> pool;
  Clock clock;
  {
    // The handed-in function stands for the blocking pool: each job gets a thread of its own, so a
    // stuck job cannot hold up the test's calls into the service.
    bf::FileService s("", std::make_unique<Hung>(corvane_platform_linux::files::FilesLayout{home.home(), "/", {}}, gate),
                      {true, true, true}, 0, 0, clock.virtual_clock,
                      [&pool](std::function<void()> job) { pool.emplace_back(std::move(job)); });
    s.begin_session(std::string(SID), 0, CAPS);
    s.set_delete_allowed(true);
    // The complete pull earns the ledger entry; without it the delete would be refused before it
    // got to the gate.
    EXPECT_EQ(run_pull(s, clock, s.on_request(pull_req(1, "home", "doc.bin", 0x8000'0001))), content);
    ASSERT_TRUE(s.ledger().contains("home", "doc.bin"));

    // Real time is needed here, as the virtual clock does not move while a call blocks. A service
    // that called the provider itself would sit in the gate for 20 s, well over the 10 s allowed.
    const auto asked_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.on_request(delete_req(2, "home", "doc.bin")).empty());
    EXPECT_TRUE(s.on_request({pfs::FsCreateReq{std::string(SID), 3, "home", "made", pfs::FsCreateKind::Dir}}).empty());
    EXPECT_TRUE(s.on_request(list_req(4, "home", "")).empty()) << "a listing waits for the create before it";
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 10s) << "the service waited for the file system";
    // Only the delete has reached the provider. The create is queued behind it, which keeps the
    // answers in request order.
    ASSERT_TRUE(corvane_testkit::eventually([&] { return gate->waiting.load() == 1; }, 10s));
    EXPECT_TRUE(s.tick(clock.now()).empty());
    // Meanwhile other requests are answered.
    const auto roots = s.on_request(roots_req(5));
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].first, mt::FS_ROOTS_RESP);
    // other.bin holds the five bytes of "other". Opening and hashing it does not depend on the
    // held calls.
    EXPECT_EQ(offer_of(s.on_request(pull_req(6, "home", "other.bin", 0x8000'0002))).size, 5u);

    gate->release();
    bf::Outbound answers;
    // The answers may be spread over several ticks, so they are collected until three are there.
    // Chunks are left out, as they would belong to a transfer and not to the held requests.
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] {
          auto more = s.tick(clock.now());
          for (auto& a : more) {
            if (a.first != mt::BLOB_CHUNK) answers.push_back(std::move(a));
          }
          return answers.size() >= 3;
        },
        10s));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(pfs::decode_delete_resp(answers[0].second).value().outcome, pfs::FsDeleteOutcome::Deleted);
    EXPECT_EQ(pfs::decode_create_resp(answers[1].second).value().req_id, 3u);
    const auto listed = pfs::decode_list_resp(answers[2].second).value();
    EXPECT_EQ(listed.req_id, 4u);
    std::vector<std::string> names;
    for (const auto& e : listed.entries) names.push_back(e.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "made"), names.end()) << "the listing ran after the create";
    EXPECT_EQ(std::find(names.begin(), names.end(), "doc.bin"), names.end()) << "and after the move to the Trash";
    // The ledger entry is gone once the move to the Trash has really happened.
    EXPECT_FALSE(s.ledger().contains("home", "doc.bin"));
  }
  gate->release();
  // A std::thread that is destroyed while still joinable ends the process, so each one is joined
  // before the vector goes away.
  for (auto& t : pool) t.join();
}

// The ledger lets a viewer delete only what it really received whole, and
// only while that same file is at the place.
TEST(FileServiceSend, OnlyAFileSentWholeAndUnchangedMayBeDeleted) {
  corvane_testkit::TempHome home;
  const Bytes content = pattern(200'000);
  const std::string text(content.begin(), content.end());
  corvane_testkit::write_file(home.home() / "kept.bin", text);
  corvane_testkit::write_file(home.home() / "replaced.bin", text);
  corvane_platform_linux::files::FilesLayout layout{home.home(), "/", {}};
  Clock clock;
  auto s = make_service(std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout), clock);
  s.set_delete_allowed(true);
  auto outcome_of = [&](std::uint32_t req, const char* path) {
    return pfs::decode_delete_resp(s.on_request(delete_req(req, "home", path)).at(0).second).value().outcome;
  };

  // Accepted at its end: not one byte went out, then "done ok".
  auto offer = offer_of(s.on_request(pull_req(1, "home", "kept.bin", 0x8000'0001)));
  // 200,000 bytes in chunks of 64,000 make four: three full ones and one of 8,000.
  const std::uint32_t total = be::chunk_count(offer.size, offer.chunk_bytes);
  // The accept claims that the viewer already holds all four chunks, so the service has nothing to
  // send.
  EXPECT_TRUE(s.on_blob_at(blob::BlobAccept{std::string(SID), 0x8000'0001, true, total, 16, ""}, clock.now()).empty());
  (void)s.tick(clock.advance(10ms));
  (void)s.on_blob_at(blob::BlobDone{std::string(SID), 0x8000'0001, true, ""}, clock.now());
  EXPECT_FALSE(s.send_present());
  // The send ended with a good done, but no byte of the file left the host in it, so it earns no
  // right to delete.
  EXPECT_EQ(outcome_of(2, "kept.bin"), pfs::FsDeleteOutcome::RefusedNotServed);
  EXPECT_TRUE(stdfs::exists(home.home() / "kept.bin"));

  // Pulled whole, then replaced by another file under the same name.
  EXPECT_EQ(run_pull(s, clock, s.on_request(pull_req(3, "home", "replaced.bin", 0x8000'0002))), content);
  EXPECT_TRUE(s.ledger().contains("home", "replaced.bin"));
  // The rename puts a different file under the served name in one step. The ledger still knows the
  // name, so only a comparison of the file itself can refuse the delete.
  corvane_testkit::write_file(home.home() / "other.bin", "a different file");
  stdfs::rename(home.home() / "other.bin", home.home() / "replaced.bin");
  EXPECT_EQ(outcome_of(4, "replaced.bin"), pfs::FsDeleteOutcome::RefusedNotServed);
  EXPECT_EQ(corvane_testkit::read_file(home.home() / "replaced.bin"), "a different file");

  // A real whole pull may delete, once.
  EXPECT_EQ(run_pull(s, clock, s.on_request(pull_req(5, "home", "kept.bin", 0x8000'0003))), content);
  EXPECT_EQ(outcome_of(6, "kept.bin"), pfs::FsDeleteOutcome::Deleted);
  // The permission is used up by the first delete, so one pull allows one removal.
  EXPECT_EQ(outcome_of(7, "kept.bin"), pfs::FsDeleteOutcome::RefusedNotServed);
}

TEST(FileServiceSend, ANewSessionForgetsWhatWasSent) {
  auto p = fake_with_root();
  p->add_file("home", "a.bin", sized(100));
  Clock clock;
  auto s = make_service(std::move(p), clock);
  s.set_delete_allowed(true);
  (void)run_pull(s, clock, s.on_request(pull_req(1, "home", "a.bin", 1)));
  EXPECT_TRUE(s.ledger().contains("home", "a.bin"));
  // The ledger belongs to a session: what one viewer received must not let the next one delete it.
  s.begin_session("sess-2", 0, CAPS);
  EXPECT_EQ(s.ledger().size(), 0u);
  EXPECT_EQ(pfs::decode_delete_resp(s.on_request(delete_req(2, "home", "a.bin")).at(0).second).value().outcome,
            pfs::FsDeleteOutcome::RefusedNotServed);
}

// Offers a 10-chunk file and accepts it with a window of 16.
struct StartedSend {
  Clock clock;
  std::shared_ptr<corvane_testkit::FakeFileRecord> record;
  // Optional because the service can only be built in the constructor body, once the provider has
  // its file.
  std::optional<bf::FileService> s;
  blob::BlobOffer offer;

  explicit StartedSend(std::uint8_t transport_class = 0, std::uint64_t size = 640'000) {
    auto p = fake_with_root();
    p->add_file("home", "f.bin", sized(size));
    record = p->record();
    s.emplace(make_service(std::move(p), clock));
    // The class must be set before the pull, as the chunk size is fixed when the offer is made.
    s->set_class(transport_class);
    offer = offer_of(s->on_request(pull_req(1, "home", "f.bin", 77)));
    // Accepts from chunk 0. The accept alone sends nothing; the first chunks come with the next
    // tick.
    EXPECT_TRUE(s->on_blob_at(blob::BlobAccept{std::string(SID), 77, true, 0, 16, ""}, clock.now()).empty());
  }
  // Moves the clock first, so that the service's own clock and the instant handed to tick agree.
  bf::Outbound tick_at(be::Instant at) {
    clock.advance_to(at);
    return s->tick(at);
  }
  // through counts the chunks held without a gap from the start: 1 means that chunk 0 has arrived,
  // 4 that chunks 0 to 3 have.
  bf::Outbound ack(std::uint32_t through, std::vector<std::uint32_t> missing = {}) {
    return s->on_blob_at(blob::BlobAck{std::string(SID), 77, through, std::move(missing)}, clock.now());
  }
};

std::vector<std::uint32_t> indexes(const bf::Outbound& out) {
  std::vector<std::uint32_t> v;
  for (const auto& c : chunks_of(out)) v.push_back(c.index);
  return v;
}

TEST(FileServiceSend, AChunkUnacknowledgedFor1500MsGoesAgainBeforeNewOnes) {
  StartedSend t;
  EXPECT_EQ(indexes(t.tick_at(T0 + 1'010ms)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // At 2,509 ms the four chunks have been out for 1,499 ms, one short of the limit. Nothing new
  // goes out either, although the viewer's window of 16 would allow it.
  EXPECT_TRUE(indexes(t.tick_at(T0 + 2'509ms)).empty());
  (void)t.ack(1);  // chunk 0 arrived; 1 to 3 still in flight, a burst of up to 4 may follow
  // 1,010 + 1,500 = 2,510 ms. Chunk 1 is the oldest one without an ack and must come before any
  // new chunk.
  auto resent = indexes(t.tick_at(T0 + 2'510ms));
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent.front(), 1u);
}

TEST(FileServiceSend, OnLanAnAckReleasesABurstOfFourOtherClassesWaitForTheTick) {
  {
    StartedSend lan(0);
    EXPECT_EQ(indexes(lan.tick_at(T0 + 1'010ms)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // The ack for the first burst brings the next four chunks in its own answer, without waiting
    // for a tick.
    EXPECT_EQ(indexes(lan.ack(4)), (std::vector<std::uint32_t>{4, 5, 6, 7}));
    // With 64,000 reported as backlog, the ack releases nothing, so the file does not pile more
    // onto a link that is behind.
    lan.s->set_backlog(64'000);
    EXPECT_TRUE(indexes(lan.ack(8)).empty());
  }
  {
    StartedSend wan(1);
    (void)wan.tick_at(T0 + 1'010ms);
    EXPECT_TRUE(indexes(wan.ack(1)).empty());
  }
}

TEST(FileServiceSend, AClassChangeRebuildsThePacerButKeepsTheChunkSize) {
  StartedSend t(0);
  EXPECT_EQ(t.offer.chunk_bytes, 64'000u);
  // Class 0 has no pacing rate; the change to class 3 below gives the running send one.
  EXPECT_FALSE(t.s->pacing_rate_bps());
  LogCapture logs;
  t.s->set_class(3);
  EXPECT_EQ(t.s->pacing_rate_bps(), 1'500'000.0);
  EXPECT_TRUE(logs.contains("[CV-HOST-FS] transport class adopted"));
  std::vector<blob::BlobChunk> chunks;
  // The paced send may hold back its first chunk, so the loop ticks for up to about two seconds
  // until one appears.
  for (auto at = T0 + 1'010ms; at < T0 + 3'000ms && chunks.empty(); at += 10ms) chunks = chunks_of(t.tick_at(at));
  ASSERT_FALSE(chunks.empty());
  // The offer already told the viewer the chunk size, and a chunk's offset is its index times that
  // size. A new size in the middle of a transfer would put the data in the wrong place.
  EXPECT_EQ(chunks[0].data.size(), 64'000u);
  // A new pull on the cellular class uses its own, smaller chunks.
  StartedSend cell(3);
  EXPECT_EQ(cell.offer.chunk_bytes, 16'000u);
}

TEST(FileServiceSend, AllAcknowledgedWithoutADoneTimesOutAfter30sAndIsNotMovedOut) {
  StartedSend t(0, 64'000);
  EXPECT_EQ(indexes(t.tick_at(T0 + 1'010ms)), (std::vector<std::uint32_t>{0}));
  // The last ack comes at 1,020 ms and restarts the wait, so the limit is reached at 31,020 ms and
  // not at 31,010 ms, 30 s after the chunk was sent.
  t.clock.advance_to(T0 + 1'020ms);
  (void)t.ack(1);
  EXPECT_TRUE(t.tick_at(T0 + 31'019ms).empty());
  auto out = t.tick_at(T0 + 31'020ms);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].first, mt::BLOB_ABORT);
  EXPECT_EQ(blob::decode_abort(out[0].second).value().reason, "timed out");
  EXPECT_FALSE(t.s->send_present());
  // All bytes were acknowledged, but the viewer never confirmed the finished file, so it may not
  // be deleted.
  EXPECT_EQ(t.s->ledger().size(), 0u);
}

TEST(FileServiceSend, ADoneBeforeEveryChunkWasAcknowledgedDoesNotCountAsMovedOut) {
  StartedSend t;
  (void)t.tick_at(T0 + 1'010ms);
  (void)t.ack(2);
  // Only two of the ten chunks were acknowledged. The done still ends the send, without an abort,
  // but the ledger does not accept the viewer's word alone.
  EXPECT_TRUE(t.s->on_blob_at(blob::BlobDone{std::string(SID), 77, true, ""}, t.clock.now()).empty());
  EXPECT_FALSE(t.s->send_present());
  EXPECT_FALSE(t.s->ledger().contains("home", "f.bin"));
}

TEST(FileServiceSend, ProtocolFaultsOfTheViewerEndTheSendWithAnAbort) {
  struct Case {
    std::string_view what;
    corvane_host_core::blob_frame::BlobFrame frame;
    std::string_view reason;
  } cases[] = {
      {"second accept", blob::BlobAccept{std::string(SID), 77, true, 0, 16, ""},
       R"(WrongState("accept outside the offered state"))"},
      {"ack past the end", blob::BlobAck{std::string(SID), 77, 11, {}}, "ChunkOutOfRange { idx: 11, total: 10 }"},
  };
  for (const auto& c : cases) {
    // StartedSend has already accepted the offer, so the accept in the first case is the second
    // one. The other case acknowledges 11 chunks of a file that has 10.
    StartedSend t;
    auto out = t.s->on_blob_at(c.frame, t.clock.now());
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(blob::decode_abort(out[0].second).value().reason, c.reason) << c.what;
    EXPECT_FALSE(t.s->send_present());
  }
}

// ---------------------------------------------------------------- receiving

struct Push {
  // Declared before the service, so it is destroyed after it: the service can still clean up its
  // part file while the folder exists.
  corvane_testkit::TempHome home;
  Clock clock;
  std::optional<bf::FileService> s;
  Push() {
    corvane_platform_linux::files::FilesLayout layout{home.home(), "/", {}};
    s.emplace(make_service(std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout), clock));
  }
  // Pushes `content` as `name` into the home root; returns the service's
  // last answer (the done).
  blob::BlobDone push(const Bytes& content, const std::string& name, blob::Sha256 digest) {
    blob::BlobOffer offer{std::string(SID), 0x8000'0001, blob::BlobKind::File, name, "application/octet-stream",
                          content.size(), digest, 64'000, "home", "", false};
    auto accept = s->on_blob_at(offer, clock.now());
    EXPECT_EQ(accept.size(), 1u);
    EXPECT_TRUE(blob::decode_accept(accept.at(0).second).value().accepted);
    const auto total = be::chunk_count(content.size(), 64'000);
    for (std::uint32_t i = 0; i < total; ++i) {
      const auto from = static_cast<std::ptrdiff_t>(std::uint64_t{i} * 64'000);
      const auto len = static_cast<std::ptrdiff_t>(be::expected_chunk_len(content.size(), 64'000, i));
      (void)s->on_blob_at(
          blob::BlobChunk{std::string(SID), 0x8000'0001, i, Bytes(content.begin() + from, content.begin() + from + len)},
          clock.now());
    }
    // The done is not taken from the answer to the last chunk: it comes with the tick after it.
    clock.advance(10ms);
    auto out = s->tick(clock.now());
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    EXPECT_EQ(out[0].first, mt::BLOB_DONE);
    return blob::decode_done(out[0].second).value_or(blob::BlobDone{});
  }
  // The names are sorted because a directory iterator gives them in no particular order, and two
  // snapshots are to be compared.
  std::vector<std::string> files() const {
    std::vector<std::string> n;
    for (const auto& e : stdfs::directory_iterator(home.home())) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

TEST(FileServiceReceive, APushLandsWhenItsDigestMatchesAndNothingStaysWhenItDoesNot) {
  const Bytes content = pattern(200'000);
  {
    Push p;
    auto done = p.push(content, "in.bin", be::sha256(content));
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.detail, "in.bin");
    EXPECT_EQ(corvane_testkit::read_file(p.home.home() / "in.bin"), std::string(content.begin(), content.end()));
  }
  {
    Push p;
    // The folder is compared with its own state before the push, so the check also covers a part
    // file left under another name.
    const auto before = p.files();
    blob::Sha256 wrong = be::sha256(content);
    wrong[0] ^= 1;
    auto done = p.push(content, "in.bin", wrong);
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.detail, "digest");
    EXPECT_EQ(p.files(), before);
  }
}

TEST(FileServiceReceive, OffersOverTheCapBusyOrBehindAClosedGateAreDeclined) {
  Push p;
  // Only the stated size is over the cap; no data follows, so the refusal must come from the offer
  // alone.
  blob::BlobOffer big{std::string(SID), 0x8000'0002, blob::BlobKind::File, "big.bin", "application/octet-stream",
                      blob::MAX_BLOB_BYTES + 1, {}, 64'000, "home", "", false};
  LogCapture logs;
  auto out = p.s->on_blob_at(big, p.clock.now());
  // Two messages answer the offer: an error with the code for the user, and an accept frame that
  // declines. The error's request id is the transfer id, since a push has no request of its own.
  ASSERT_EQ(out.size(), 2u);
  auto error = error_of(out);
  EXPECT_EQ(error.code, FsErrorCode::TooLarge);
  EXPECT_EQ(error.req_id, 0x8000'0002u);
  EXPECT_EQ(reason_logged(logs), "over_cap");
  EXPECT_FALSE(blob::decode_accept(out[1].second).value().accepted);

  blob::BlobOffer a{std::string(SID), 0x8000'0003, blob::BlobKind::File, "a.bin", "", 10, {}, 64'000, "home", "", false};
  EXPECT_TRUE(blob::decode_accept(p.s->on_blob_at(a, p.clock.now()).at(0).second).value().accepted);
  // A second transfer id while the first push is still open. It is declined and does not replace
  // the running one.
  a.xfer_id = 0x8000'0004;
  EXPECT_EQ(blob::decode_accept(p.s->on_blob_at(a, p.clock.now()).at(0).second).value().reason, "busy");

  // A clipboard image is not the service's.
  a.kind = blob::BlobKind::ClipboardPng;
  EXPECT_TRUE(p.s->on_blob_at(a, p.clock.now()).empty());

  Clock clock;
  auto closed = make_service(fake_with_root(), clock, CAPS, {false, true, true});
  a.kind = blob::BlobKind::File;
  // Behind the closed gate the first message is already the decline.
  EXPECT_EQ(blob::decode_accept(closed.on_blob_at(a, clock.now()).at(0).second).value().reason, "refused");
}

TEST(FileServiceReceive, ShutdownDiscardsAPartialPush) {
  Push p;
  const auto before = p.files();
  // 128,000 bytes are two chunks, of which only the first is sent, so the push stays unfinished.
  blob::BlobOffer offer{std::string(SID), 0x8000'0001, blob::BlobKind::File, "part.bin", "", 128'000, {}, 64'000,
                        "home", "", false};
  (void)p.s->on_blob_at(offer, p.clock.now());
  (void)p.s->on_blob_at(blob::BlobChunk{std::string(SID), 0x8000'0001, 0, pattern(64'000)}, p.clock.now());
  // The part file must be there first, or the comparison after the shutdown would prove nothing.
  EXPECT_NE(p.files(), before);
  p.s->shutdown();
  EXPECT_FALSE(p.s->recv_present());
  EXPECT_EQ(p.files(), before);
}

// ---------------------------------------------------------------- hostile file systems

// A served folder that another process keeps swapping, atomically, with a
// link to a never-served one (the user's ~/.ssh), while the viewer pulls
// and pushes through it.
TEST(FileServiceHostile, AFolderSwappedForALinkNeverLeadsIntoADeniedFolder) {
  corvane_testkit::TempHome home;
  const stdfs::path secret = home.home() / ".ssh";
  stdfs::create_directories(secret);
  stdfs::create_directories(home.home() / "share" / "sub");
  corvane_testkit::write_file(secret / "id", "SECRET-KEY-BYTES");
  corvane_testkit::write_file(home.home() / "share" / "sub" / "id", "public-key-bytes");
  // The target is relative to share, so ../.ssh is the denied folder next to it. Once swapped into
  // place, share/sub/id names the secret file.
  stdfs::create_directory_symlink("../.ssh", home.home() / "share" / "swap");
  // Both files named id are 16 bytes long, so the size in an offer cannot tell them apart; the
  // digest does.
  const auto secret_digest = be::sha256(Bytes{'S', 'E', 'C', 'R', 'E', 'T', '-', 'K', 'E', 'Y', '-', 'B', 'Y', 'T', 'E', 'S'});
  corvane_platform_linux::files::FilesLayout layout{home.home(), "/", {}};
  Clock clock;
  auto s = make_service(std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout), clock);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    const std::string share = (home.home() / "share").string();
    // The folder is opened once and the names are swapped relative to it, so a swap does not have
    // to resolve the path again.
    const int dir = ::open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step. share/sub therefore exists at each
      // moment, as the real folder or as the link, and the service can meet a change between any
      // two of its own steps.
      if (::renameat2(dir, "sub", dir, "swap", RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
    ::close(dir);
  });

  std::size_t pulls = 0;
  std::size_t pushes = 0;
  std::size_t escaped_pulls = 0;
  // Many rounds are needed, as it is up to timing whether a swap falls between a check and the use
  // of the path. A round may be refused; it must not reach the secret.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    auto out = s.on_request(pull_req(i, "home", "share/sub/id", 0x8000'0000 + i));
    if (!out.empty() && out[0].first == mt::BLOB_OFFER) {
      ++pulls;
      if (offer_of(out).sha256 == secret_digest) ++escaped_pulls;
    }
    blob::BlobOffer push{std::string(SID), 0x4000'0000 + i, blob::BlobKind::File, "planted.bin",
                         "application/octet-stream", 10, {}, 64'000, "home", "share/sub", false};
    auto answer = s.on_blob_at(push, clock.now());
    if (!answer.empty() && blob::decode_accept(answer.back().second).value_or(blob::BlobAccept{}).accepted) ++pushes;
    // What a push wrote so far must not be in the denied folder.
    ASSERT_EQ(std::distance(stdfs::directory_iterator(secret), stdfs::directory_iterator()), 1) << "after " << i;
    // Without this, the transfers of this round would make the next pull and push busy.
    s.begin_session(std::string(SID), 0, CAPS);  // ends the send and the receive
  }
  stop.store(true);
  swapper.join();
  // These counts show that the race took place and that some transfers got through; a service that
  // refused them all would otherwise pass.
  EXPECT_GT(swaps.load(), 1000u);
  EXPECT_GT(pulls, 0u);
  EXPECT_GT(pushes, 0u);
  EXPECT_EQ(escaped_pulls, 0u);
  EXPECT_EQ(corvane_testkit::read_file(secret / "id"), "SECRET-KEY-BYTES");
}

// A link inside a root to a folder inside the same root keeps working.
TEST(FileServiceHostile, ALinkThatStaysInsideItsRootIsStillFollowed) {
  corvane_testkit::TempHome home;
  stdfs::create_directories(home.home() / "real");
  corvane_testkit::write_file(home.home() / "real" / "f.txt", "inside");
  // One link is relative, one absolute but inside the home root, and the third leads out of it.
  // Where a link ends decides, not how it is written.
  stdfs::create_directory_symlink("real", home.home() / "rel-link");
  stdfs::create_directory_symlink(home.home() / "real", home.home() / "abs-link");
  stdfs::create_directory_symlink("/tmp", home.home() / "away");
  corvane_platform_linux::files::FilesLayout layout{home.home(), "/", {}};
  corvane_platform_linux::files::LinuxFiles files(layout);
  for (const char* path : {"rel-link/f.txt", "abs-link/f.txt"}) {
    auto opened = files.open_for_send("home", path);
    ASSERT_TRUE(opened.has_value()) << path;
    EXPECT_EQ((*opened)->size(), 6u) << path;
  }
  EXPECT_EQ(files.open_for_send("home", "away").error(), FsErrorCode::OutsideRoot);
}

// A host killed in the middle of a push and of a pull: the next start
// leaves neither the pushed name nor its part file, and the pulled file is
// untouched.
TEST(FileServiceHostile, AKillMidPushLeavesNothingAfterTheNextStart) {
  corvane_testkit::TempHome home;
  const Bytes source = pattern(3u << 20);
  corvane_testkit::write_file(home.home() / "source.bin", std::string(source.begin(), source.end()));
  corvane_platform_linux::files::FilesLayout layout{home.home(), "/", {}};
  // The child reports over this pipe that the push and the pull are both under way, so the kill
  // does not depend on a sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test framework, or the remaining tests would run twice.
  // It stays in the pause loop until it is killed.
  if (child == 0) {
    ::close(ready[0]);
    Clock clock;
    auto s = make_service(std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout), clock);
    // 256,000 bytes are four chunks and only the first is sent, so the final name must not exist
    // yet.
    const Bytes content = pattern(256'000);
    blob::BlobOffer offer{std::string(SID), 0x8000'0001, blob::BlobKind::File, "pushed.bin",
                          "application/octet-stream", content.size(), be::sha256(content), 64'000, "home", "", false};
    (void)s.on_blob_at(offer, clock.now());
    (void)s.on_blob_at(blob::BlobChunk{std::string(SID), 0x8000'0001, 0, Bytes(content.begin(), content.begin() + 64'000)},
                       clock.now());
    // 3 MiB is below the inline hash limit, so the offer is in this answer and the pull can begin
    // at once.
    auto first = s.on_request(pull_req(1, "home", "source.bin", 0x8000'0002));
    PullingViewer viewer;
    for (const auto& a : viewer.take(first, clock.now())) (void)s.on_blob_at(a, clock.now());
    (void)s.tick(clock.advance(10ms));
    (void)!::write(ready[1], "r", 1);
    // The child is ended with SIGKILL from here, so no destructor gets to remove the part file.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child is ready. The parent has closed its own write end, so a child that dies
  // early gives end of file, and the 0 returned fails the test instead of hanging it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  std::vector<std::string> during;
  for (const auto& e : stdfs::directory_iterator(home.home())) during.push_back(e.path().filename().string());
  ::kill(child, SIGKILL);
  int status = 0;
  // The child must be gone before the sweep, so that nothing still holds or writes the part file.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // No final name was taken before the bytes were verified.
  EXPECT_EQ(std::count(during.begin(), during.end(), "pushed.bin"), 0);
  EXPECT_EQ(std::count_if(during.begin(), during.end(), [](const std::string& n) { return n.ends_with(".cvpart"); }), 1);

  LogCapture logs;
  corvane_platform_linux::files::LinuxFiles restarted(layout);
  // Exactly one file is swept: the part file of the push. The interrupted pull only read its
  // source and left none.
  EXPECT_EQ(restarted.sweep_part_files(), 1u);
  EXPECT_EQ(*logs.find("[CV-HOST-FS] part files removed")->field("count"), "1");
  std::vector<std::string> after;
  for (const auto& e : stdfs::directory_iterator(home.home())) {
    // Other hidden entries are ignored, but a part file begins with a dot too and must still be
    // noticed, hence the second condition.
    if (e.path().filename().string().front() != '.' || e.path().filename().string().ends_with(".cvpart")) {
      after.push_back(e.path().filename().string());
    }
  }
  EXPECT_EQ(after, (std::vector<std::string>{"source.bin"}));
  EXPECT_EQ(corvane_testkit::read_file(home.home() / "source.bin"), std::string(source.begin(), source.end()));
  // A second start finds nothing left to sweep.
  EXPECT_EQ(corvane_platform_linux::files::LinuxFiles(layout).sweep_part_files(), 0u);
}

// Only this module's own part-file names are swept.
TEST(FileServiceHostile, OnlyPartFileNamesAreSwept) {
  // A part name is a dot, a file name, a dot, digits, possibly a dash with more digits, and
  // .cvpart at the very end. The false cases each break one piece, such as the dash without digits
  // in .a.bin.7-.cvpart, so a user's similar file is left alone.
  struct Case {
    std::string_view name;
    bool part;
  } cases[] = {
      {".a.bin.7.cvpart", true},    {".a.bin.7-2.cvpart", true}, {".x.12345.cvpart", true},
      {"a.bin.7.cvpart", false},    {".a.bin.cvpart", false},    {".a.bin.x7.cvpart", false},
      {".7.cvpart", false},         {".a.bin.7-.cvpart", false}, {".a.bin.7.cvpart.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane_platform_linux::fs_provider::is_part_file_name(c.name), c.part) << c.name;
}

TEST(FileServiceHelpers, LogReasonCleansAndCutsPeerText) {
  // The literal is split after \x7f because the c would otherwise be read as another hex digit.
  // The tab, the delete character and U+0085 (bytes c2 85) each become a space, and the ends are
  // trimmed.
  EXPECT_EQ(bf::log_reason("  a\tb\x7f" "c\xc2\x85 "), "a b c");
  const std::string long_text(200, 'x');
  EXPECT_EQ(bf::log_reason(long_text), std::string(160, 'x') + "…");
  // The limit of 160 counts bytes. The é takes bytes 160 and 161, so a cut at 160 would split it;
  // the whole character is dropped and 159 remain.
  EXPECT_EQ(bf::log_reason(std::string(159, 'x') + "é"), std::string(159, 'x') + "…");
}

TEST(FileServiceHelpers, AllowSettingsAreOnOnlyForTrue) {
  corvane_testkit::TempStateDir state;
  // No settings file exists yet, and a missing one means off.
  EXPECT_FALSE(bf::read_allow_file_transfer());
  // Blanks and the line end around the word are ignored, but the word itself must be lower case:
  // TRUE in the other file leaves deleting off.
  state.write_raw("allow-file-transfer", " true\n");
  state.write_raw("allow-controller-delete", "TRUE");
  EXPECT_TRUE(bf::read_allow_file_transfer());
  EXPECT_FALSE(bf::read_allow_controller_delete());
}

}  // namespace
}  // namespace blob_files_test
