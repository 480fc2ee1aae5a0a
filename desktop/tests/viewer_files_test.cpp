// The viewer's file-transfer state as the desktop keeps it: the tokens and
// records the transfer page reads, both bounded queues and their flags, the
// relay budget seam, the blob adapters over the local provider, and the
// request handling of ViewerFsState over a provider of sizes (testkit's fake).
#include "corvane_desktop/viewer_files.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "corvane_proto/message_type.h"
#include "corvane_testkit/fake_file_provider.h"
#include "corvane_testkit/log_capture.h"

namespace viewer_files_test {
namespace {

namespace vf = corvane_desktop::viewer_files;
namespace fc = corvane_viewer_core::fs_client;
namespace ft = corvane_viewer_core::fs_transfer;
namespace fs = corvane_proto::fs;
namespace blob = corvane_proto::blob;
namespace mt = corvane_proto::msg_type;
using vf::FsRequest;
using vf::FsUiEvent;
using namespace std::chrono_literals;

// The instant the tests count from.
constexpr vf::Instant T0{};

// Bits as the cases below show them: without 0x02 a push is refused with ERR_FS_NO_FILE_CAP,
// without 0x04 listing and pulling are ERR_FS_UNSUPPORTED. This default has both, but neither 0x08
// for files above 4 GiB nor permission to create.
constexpr std::uint8_t kHostCaps = 0x02 | 0x04;
// 4294967296 bytes. The 1 is widened before the shift, since shifting a 32-bit int by 32 is
// undefined.
constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

// Keeps queue order, so comparing the result checks the sequence of events as well as their kinds.
std::vector<std::string> kinds(const std::vector<FsUiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.kind());
  return out;
}

// Each message is a pair of type byte and encoded payload; this takes the type bytes, in sending
// order.
std::vector<std::uint8_t> types(const vf::Messages& messages) {
  std::vector<std::uint8_t> out;
  for (const auto& m : messages) out.push_back(m.first);
  return out;
}

TEST(ViewerFilesVocabulary, TokensAndTextsFollowTheirValues) {
  // Wire codes start at 1, so code 7 is looked up at index 6, "host_locked". A new code has to go
  // at the end, or the tokens after it shift.
  const std::vector<std::string> tokens = {"not_found",        "permission_denied",  "not_a_directory", "outside_root",
                                           "io_error",         "too_large",          "host_locked",     "disabled_by_setting",
                                           "view_only_session", "unsupported",       "busy"};
  for (std::uint8_t code = 1; code <= 11; ++code) EXPECT_EQ(vf::error_token(code), tokens[code - 1]);
  const std::vector<std::string> removals = {"removed", "not_served", "not_empty", "remove_setting_off",
                                             "trash_unavailable"};
  for (std::uint8_t o = 1; o <= 5; ++o) EXPECT_EQ(vf::removal_token(o), removals[o - 1]);
  const std::vector<std::string> requests = {"ERR_FS_UNSUPPORTED",  "ERR_FS_NO_FILE_CAP", "ERR_FS_NO_WRITE_CAP",
                                             "ERR_FS_NO_DELETE_CAP", "ERR_FS_BUSY",       "ERR_FS_BAD_PATH"};
  // These values count from 0, unlike the wire codes above. The cast from a plain integer pins the
  // numeric order of the enumerators, so reordering them breaks this loop.
  for (std::uint8_t e = 0; e <= 5; ++e) EXPECT_EQ(vf::request_error_text(fc::FsRequestError(e)), requests[e]);
  const std::vector<std::string> sends = {"ERR_FS_BUSY", "ERR_FS_NO_FILE_CAP", "ERR_FS_BAD_SHAPE", "ERR_FS_ENCODE",
                                          "too_large"};
  for (std::uint8_t e = 0; e <= 4; ++e) EXPECT_EQ(vf::send_refusal_text(ft::SendRefusal(e)), sends[e]);
}

// The dumps are compared as text, so key order and the absence of spaces count, not just the
// values. Two edge cases are in the table: id 0x80000000 must print as the unsigned 2147483648,
// and a missing landed name must appear as null instead of being left out.
TEST(ViewerFilesEvents, EveryKindIsCompactJsonInItsKeyOrder) {
  struct Case {
    FsUiEvent event;
    std::string json;
  } cases[] = {
      {FsUiEvent{FsUiEvent::Roots{3, {vf::WireRoot{"home", "Home", 1, true}}}},
       R"j({"kind":"roots","req_id":3,"roots":[{"id":"home","display":"Home","kind":1,"writable":true}]})j"},
      {FsUiEvent{FsUiEvent::Listing{4, "home", "docs", {vf::WireEntry{"a.txt", 1, 12, -5, 3}}, "a.txt", true}},
       R"j({"kind":"listing","req_id":4,"root_id":"home","rel_path":"docs","entries":[{"name":"a.txt","kind":1,"size":12,"mtime_ms":-5,"flags":3}],"next_cursor":"a.txt","truncated":true})j"},
      {FsUiEvent{FsUiEvent::Error{5, 7, "host_locked"}}, R"j({"kind":"error","req_id":5,"code":7,"token":"host_locked"})j"},
      {FsUiEvent{FsUiEvent::TimedOut{6}}, R"j({"kind":"timed_out","req_id":6})j"},
      {FsUiEvent{FsUiEvent::Created{7, "new (2)"}}, R"j({"kind":"created","req_id":7,"name":"new (2)"})j"},
      {FsUiEvent{FsUiEvent::Deleted{8, "home", "a", false, "not_served"}},
       R"j({"kind":"deleted","req_id":8,"root_id":"home","rel_path":"a","removed":false,"token":"not_served"})j"},
      {FsUiEvent{FsUiEvent::Started{0x80000000, "send", "a.bin", 9}},
       R"j({"kind":"started","xfer_id":2147483648,"dir":"send","name":"a.bin","size":9})j"},
      {FsUiEvent{FsUiEvent::Progress{1, "receive", 4, 9}},
       R"j({"kind":"progress","xfer_id":1,"dir":"receive","done_bytes":4,"total_bytes":9})j"},
      {FsUiEvent{FsUiEvent::Completed{1, "send", "a.bin", std::nullopt, 9}},
       R"j({"kind":"completed","xfer_id":1,"dir":"send","name":"a.bin","landed_name":null,"bytes":9})j"},
      {FsUiEvent{FsUiEvent::Completed{1, "send", "a.bin", "a (2).bin", 9}},
       R"j({"kind":"completed","xfer_id":1,"dir":"send","name":"a.bin","landed_name":"a (2).bin","bytes":9})j"},
      {FsUiEvent::failed(0, "browse", "ERR_FS_BUSY"), R"j({"kind":"failed","xfer_id":0,"dir":"browse","reason":"ERR_FS_BUSY"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.dump(), c.json);
}

TEST(ViewerFilesEvents, ClientEventsMapOneToOne) {
  // The token comes from code 7 alone; the host's free text "the screen is locked" does not reach
  // the page.
  EXPECT_EQ(vf::ui_event_from_fs(fc::FsEvent{fc::FsEvent::Error{9, 7, "the screen is locked", std::nullopt}}).dump(),
            R"j({"kind":"error","req_id":9,"code":7,"token":"host_locked"})j");
  // The outcome number becomes a flag and a token: 2 gives false with "not_served", and 1, below,
  // gives true with "removed".
  EXPECT_EQ(vf::ui_event_from_fs(fc::FsEvent{fc::FsEvent::Deleted{2, "home", "a", 2}}).value,
            (FsUiEvent{FsUiEvent::Deleted{2, "home", "a", false, "not_served"}}).value);
  EXPECT_EQ(vf::ui_event_from_fs(fc::FsEvent{fc::FsEvent::Deleted{2, "home", "a", 1}}).value,
            (FsUiEvent{FsUiEvent::Deleted{2, "home", "a", true, "removed"}}).value);
  // The second field, a transfer id, is dropped here. The page learns that a pull's transfer is
  // over from a separate failed event, as APullThatTimesOutEndsItsTransfer shows.
  EXPECT_EQ(vf::ui_event_from_fs(fc::FsEvent{fc::FsEvent::TimedOut{4, 0x80000001u}}).dump(),
            R"j({"kind":"timed_out","req_id":4})j");
  const fs::FsEntry entry{"b", fs::FsEntryKind::Dir, 0, 1700000000000, 1};
  EXPECT_EQ(vf::ui_event_from_fs(fc::FsEvent{fc::FsEvent::Listing{1, "home", "", {entry}, "", false}}).value,
            (FsUiEvent{FsUiEvent::Listing{1, "home", "", {vf::WireEntry{"b", 2, 0, 1700000000000, 1}}, "", false}}).value);
}

// The queues and flags are process-wide, so whatever one test leaves behind would be seen by the
// next. The fixture resets them on both sides of a test.
class Queues : public ::testing::Test {
 protected:
  // Both calls are needed: session_ended empties the requests and resets the flags but leaves
  // queued events in place.
  void SetUp() override {
    vf::clear_events();
    vf::session_ended();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Queues, The513thEntryEvictsTheOldest) {
  // One more than the 512 either queue holds. Numbering the entries 0 to 512 shows which one was
  // lost: 0 must be gone, leaving 1 at the front and 512 at the back.
  for (std::uint32_t i = 0; i < 513; ++i) {
    vf::push_event(FsUiEvent{FsUiEvent::TimedOut{i}});
    vf::queue_request(FsRequest{FsRequest::Delete{"home", std::to_string(i)}});
  }
  const auto events = vf::take_events();
  ASSERT_EQ(events.size(), 512u);
  EXPECT_EQ(std::get<FsUiEvent::TimedOut>(events.front().value).req_id, 1u);
  EXPECT_EQ(std::get<FsUiEvent::TimedOut>(events.back().value).req_id, 512u);
  // Taking the events also empties the queue.
  EXPECT_TRUE(vf::take_events().empty());
  auto& q = vf::requests::Q();
  // The request queue is inspected in place, so its mutex is held while reading. The guard ends
  // with the test body, before TearDown empties the queue again.
  std::lock_guard lock(q.mu);
  ASSERT_EQ(q.q.size(), 512u);
  EXPECT_EQ(std::get<FsRequest::Delete>(q.q.front().value).rel_path, "1");
}

// Progress is merged by transfer id: a newer report overwrites the queued one where it stands, so
// it takes no new slot and does not move behind later events.
TEST_F(Queues, ProgressReplacesTheQueuedProgressOfItsTransfer) {
  vf::push_event(FsUiEvent{FsUiEvent::Started{7, "send", "a", 100}});
  vf::push_event(FsUiEvent{FsUiEvent::Progress{7, "send", 10, 100}});
  vf::push_event(FsUiEvent{FsUiEvent::Progress{8, "receive", 5, 50}});
  vf::push_event(FsUiEvent{FsUiEvent::Listing{3, "home", "", {}, "", false}});
  // Nine more reports for transfer 7, from 20 to 100, all landing in the slot that the report of
  // 10 took.
  for (std::uint64_t d = 20; d <= 100; d += 10) vf::push_event(FsUiEvent{FsUiEvent::Progress{7, "send", d, 100}});
  vf::push_event(FsUiEvent{FsUiEvent::Completed{7, "send", "a", std::nullopt, 100}});
  // A flood of progress cannot evict the listing the page waits for.
  for (int i = 0; i < 2000; ++i) vf::push_event(FsUiEvent{FsUiEvent::Progress{8, "receive", 6, 50}});
  const auto events = vf::take_events();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"started", "progress", "progress", "listing", "completed"}));
  // Index 1 is the original place of transfer 7's progress, ahead of the listing, yet it carries
  // the last value, 100.
  EXPECT_EQ(std::get<FsUiEvent::Progress>(events[1].value).done_bytes, 100u);
}

TEST_F(Queues, SessionEndedEmptiesRequestsButNotEvents) {
  // Every flag is set to something other than its resting value first, so the checks after
  // session_ended prove a reset and not a leftover default.
  vf::SESSION_LIVE = true;
  vf::PEER_CAPS = 0x06;
  vf::TRANSFER_ACTIVE = true;
  vf::PANEL_REQUESTED = true;
  // The counter is process-wide and SetUp has already raised it, so the test compares against its
  // current value instead of a fixed number.
  const auto generation = vf::SESSION_GENERATION.load();
  vf::queue_request(FsRequest{FsRequest::Roots{}});
  vf::push_event(FsUiEvent{FsUiEvent::TimedOut{1}});
  vf::session_ended();
  EXPECT_EQ(vf::SESSION_GENERATION.load(), generation + 1);
  EXPECT_FALSE(vf::SESSION_LIVE);
  EXPECT_EQ(vf::PEER_CAPS, 0);
  EXPECT_FALSE(vf::TRANSFER_ACTIVE);
  EXPECT_FALSE(vf::PANEL_REQUESTED);
  {
    auto& q = vf::requests::Q();
    std::lock_guard lock(q.mu);
    EXPECT_TRUE(q.q.empty());
  }
  // The event queued before the end is still there to be taken, so a page can read outcomes of a
  // session that is already over.
  EXPECT_EQ(vf::take_events().size(), 1u);
}

// The number is in megabits and is scaled by 1,000,000: "2.5" gives 2,500,000 bits per second and
// "1e-3" gives 1,000. Surrounding whitespace and letter case are ignored, but the whole remaining
// text must be a number, so "8 Mbit" is refused. Zero, negative, infinite, NaN, empty and absent
// values all end as no budget, not as unlimited.
TEST(ViewerFilesOverride, TextsParseAsTheSeamSays) {
  struct Case {
    std::optional<std::string> text;
    ft::RelayBudget budget;
  } cases[] = {
      {" UnLimited ", ft::RelayBudget::unlimited()},
      {"unlimited", ft::RelayBudget::unlimited()},
      {"8", ft::RelayBudget::fixed(8'000'000)},
      {"1e-3", ft::RelayBudget::fixed(1'000)},
      {"\t2.5\n", ft::RelayBudget::fixed(2'500'000)},
      {"0", ft::RelayBudget::none()},
      {"-5", ft::RelayBudget::none()},
      {"inf", ft::RelayBudget::none()},
      {"nan", ft::RelayBudget::none()},
      {"abc", ft::RelayBudget::none()},
      {"8 Mbit", ft::RelayBudget::none()},
      {"", ft::RelayBudget::none()},
      {std::nullopt, ft::RelayBudget::none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    const auto got = vf::parse_relay_file_budget_override(c.text);
    EXPECT_EQ(got.kind, c.budget.kind);
    // The rate is compared for fixed budgets alone; for the other kinds the kind says everything.
    // The comparison tolerates rounding, because values such as 1e-3 have no exact binary form
    // before scaling.
    if (got.kind == ft::RelayBudget::Kind::Fixed) {
      EXPECT_DOUBLE_EQ(got.bps, c.budget.bps);
    }
  }
}

TEST(ViewerFilesOverride, AnOverrideIsLoggedWhenReadAndWhenAPushUsesIt) {
  // Has to exist before the first read, as the test also relies on the absence of a line.
  corvane_testkit::LogCapture logs;
  // Text that does not parse yields no budget and no warning, so the seam line appears for an
  // override that takes effect.
  EXPECT_EQ(vf::read_relay_file_budget_override("abc").kind, ft::RelayBudget::Kind::None);
  EXPECT_FALSE(logs.contains("[CV-VIEW-FS] TEST SEAM ACTIVE: CORVANE_TEST_RELAY_FILE_BUDGET_MBIT overrides the relay file budget"));
  const auto budget = vf::read_relay_file_budget_override("12");
  const auto read = logs.find(
      "[CV-VIEW-FS] TEST SEAM ACTIVE: CORVANE_TEST_RELAY_FILE_BUDGET_MBIT overrides the relay file budget");
  ASSERT_TRUE(read) << logs.dump();
  EXPECT_EQ(read->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*read->field("budget_bps"), "12000000");

  // The second warning comes from the transfer code, not from the reader: the budget returned
  // above is handed over, and begin_send reports it when a push goes out under it. 12 Mbit shows
  // up as 12000000 in both lines.
  ft::FileTransfers t("s", true, vf::SESSION_CEILING);
  t.set_transport_class(2);
  t.set_relay_budget(budget);
  ASSERT_TRUE(t.begin_send(0x06, "a", "application/octet-stream",
                           ft::SourceBox(std::make_unique<corvane_proto::blob_engine::VecSource>(corvane_proto::Bytes(5))),
                           5, {}, "home", "", T0));
  const auto used = logs.find("[CV-VIEW-FS] TEST SEAM ACTIVE: relay file budget overridden");
  ASSERT_TRUE(used) << logs.dump();
  EXPECT_EQ(*used->field("budget_bps"), "12000000");
}

// ---------------------------------------------------------------- adapters

TEST(ViewerFilesAdapters, TheSinkDiscardsOnceAndRefusesWritesAfter) {
  // Counts discards through a pointer to the test's own integer, so the count stays readable even
  // if the sink has let go of this object.
  struct Receive final : corvane_host_core::traits::FileReceive {
    int* discards;
    bool fail;
    explicit Receive(int* d, bool f = false) : discards(d), fail(f) {}
    std::expected<void, fs::FsErrorCode> write_all(std::span<const std::uint8_t>) override {
      if (fail) return std::unexpected(fs::FsErrorCode::IoError);
      return {};
    }
    std::expected<std::string, fs::FsErrorCode> commit() override { return "x"; }
    void discard() override { ++*discards; }
  };
  int discards = 0;
  // The test keeps its own share of the cell that the sink works through, which lets it put a
  // second receive in later without building a new sink.
  auto cell = std::make_shared<vf::SinkCell>();
  cell->receive = std::make_unique<Receive>(&discards);
  vf::ProviderSink sink(cell);
  const corvane_proto::Bytes bytes(4, 1);
  EXPECT_TRUE(sink.write_all(bytes));
  sink.discard();
  // The repeat must not reach the receive again; the count stays at 1.
  sink.discard();
  EXPECT_EQ(discards, 1);
  EXPECT_EQ(sink.write_all(bytes).error().text, "sink already discarded");
  // Filling the cell again makes the same sink usable, so the next error comes from the receive
  // itself. Its IoError surfaces as the text "local write failed", distinct from the text for a
  // discarded sink.
  cell->receive = std::make_unique<Receive>(&discards, true);
  EXPECT_EQ(sink.write_all(bytes).error().text, "local write failed");

  vf::Sha256Hasher hasher;
  hasher.update(bytes);
  EXPECT_EQ(hasher.finalize(), corvane_core::hash::sha256(bytes));
  // Finalizing also resets the hasher: with no update in between, the second digest is that of
  // empty input.
  EXPECT_EQ(hasher.finalize(), corvane_core::hash::sha256({}));
}

TEST(ViewerFilesAdapters, DigestsStreamInPiecesAndStopWhenCancelled) {
  namespace pf = corvane_proto::platform;
  corvane_testkit::FakeFileProvider provider;
  // 3145735 bytes: three whole pieces of 1 MiB and a tail of 7, so the last read is shorter than a
  // piece.
  provider.add_file("home", "a.bin", corvane_testkit::FakeFile{(3u << 20) + 7, std::nullopt, false});
  auto file = provider.open_for_send("home", "a.bin").value();
  std::atomic<bool> cancel{false};
  corvane_core::hash::Sha256Hasher whole;
  auto all = file->read_at(0, (3u << 20) + 7).value();
  whole.update(all);
  // Reading the whole file for the expected digest was counted too, so the digest's own reads are
  // measured as a difference.
  const auto before = provider.record()->reads;
  EXPECT_EQ(pf::file_digest(*file, (3u << 20) + 7, vf::HASH_PIECE, cancel).value(), whole.finalize());
  EXPECT_EQ(provider.record()->reads - before, 4u);  // three 1 MiB pieces and the tail
  // A length of zero is no error: it gives the digest of empty input.
  EXPECT_EQ(pf::file_digest(*file, 0, vf::HASH_PIECE, cancel).value(), corvane_core::hash::sha256({}));
  cancel = true;
  // Cancelling has no error code of its own. A caller that must tell it from a real read failure
  // has to look at the flag.
  EXPECT_EQ(pf::file_digest(*file, 10, vf::HASH_PIECE, cancel).error(), fs::FsErrorCode::IoError);

  // Takes the file over, so the digests above, which borrow it, have to come first.
  vf::ProviderSource source(std::move(file));
  // Only 7 bytes are left at offset 3145728, so asking for 8 runs one past the end. The source
  // reports an error instead of handing back a short chunk.
  EXPECT_EQ(source.read_chunk((3u << 20), 8).error().text, "local read failed");
}

// ---------------------------------------------------------------- ViewerFsState

class State : public ::testing::Test {
 protected:
  // Starts from empty global queues and puts the fake provider into the cell. The record member is
  // declared with an initializer, so it already exists when this body passes it on.
  State() {
    vf::clear_events();
    vf::session_ended();
    cell.provider = std::make_unique<corvane_testkit::FakeFileProvider>(record);
  }
  ~State() override {
    vf::clear_events();
    vf::session_ended();
  }

  // `hasher`: the state's own hashing thread unless one is handed in.
  vf::ViewerFsState make(std::uint8_t caps = kHostCaps, vf::ViewerFsState::Hasher hasher = {}) {
    return vf::ViewerFsState("sess", caps, 0, ft::RelayBudget::none(), cell, std::move(hasher));
  }
  // The cast holds because the constructor filled the cell with a FakeFileProvider; a test that
  // replaces the provider with another type cannot use this helper.
  void add(const std::string& path, std::uint64_t size) {
    static_cast<corvane_testkit::FakeFileProvider&>(*cell.provider).add_file("home", path, corvane_testkit::FakeFile{size, std::nullopt, false});
  }
  // Goes through the global queue as a request from the page would, then drains it at once. The
  // return value holds the messages for the host; what the page would see has to be fetched
  // separately with take_events.
  static vf::Messages run(vf::ViewerFsState& s, FsRequest request, vf::Instant now = T0) {
    vf::queue_request(std::move(request));
    return s.drain_requests(now);
  }
  static FsRequest push_of(std::string path) { return FsRequest{FsRequest::Push{"home", std::move(path), "home", ""}}; }

  // Shared with the fake, so tests can count reads and open files, or hold reads back, while a
  // hashing thread is using the provider.
  std::shared_ptr<corvane_testkit::FakeFileRecord> record = std::make_shared<corvane_testkit::FakeFileRecord>();
  vf::ProviderCell cell;
};

TEST_F(State, RequestsRefusedBeforeSendingBecomeFailedEventsWithIdZero) {
  struct Case {
    const char* name;
    std::uint8_t caps;
    FsRequest request;
    bool running_push;
    std::string dir;
    std::string reason;
  };
  // The direction tells where a request failed: refusals of list, pull and create requests read
  // "browse", pushes read "send". A create of kind 3 is turned down with "send", and its caps add
  // 0x10 so that the missing write permission cannot be the reason.
  std::vector<Case> cases = {
      {"create of kind 3", 0x16, FsRequest{FsRequest::Create{"home", "x", 3}}, false, "send", "ERR_FS_BAD_PATH"},
      {"create without write", kHostCaps, FsRequest{FsRequest::Create{"home", "x", 1}}, false, "browse",
       "ERR_FS_NO_WRITE_CAP"},
      {"list without browsing", 0x02, FsRequest{FsRequest::List{"home", "", ""}}, false, "browse",
       "ERR_FS_UNSUPPORTED"},
      {"a pull without browsing", 0x02, FsRequest{FsRequest::Pull{"home", "a", "home", ""}}, false, "browse",
       "ERR_FS_UNSUPPORTED"},
      {"list of a bad path", kHostCaps, FsRequest{FsRequest::List{"home", "../x", ""}}, false, "browse",
       "ERR_FS_BAD_PATH"},
      {"push ending with a slash", kHostCaps, push_of("docs/"), false, "send", "ERR_FS_BAD_PATH"},
      {"push of a missing file", kHostCaps, push_of("missing.bin"), false, "send", "not_found"},
      {"push while one runs", kHostCaps, push_of("a.bin"), true, "send", "ERR_FS_BUSY"},
      {"push of an empty file", kHostCaps, push_of("empty.bin"), false, "send", "ERR_FS_BAD_SHAPE"},
      {"push without the file bit", 0x04, push_of("a.bin"), false, "send", "ERR_FS_NO_FILE_CAP"},
      {"push above 4 GiB without 0x08", kHostCaps, push_of("huge.bin"), false, "send", "too_large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    add("a.bin", 100);
    add("empty.bin", 0);
    add("huge.bin", k4G + 1);
    auto s = make(c.caps);
    if (c.running_push) {
      // Puts a push in flight first, so the case's own push meets a busy state. Its "started"
      // event is cleared below to leave the refusal alone in the queue.
      ASSERT_EQ(types(run(s, push_of("a.bin"))), std::vector<std::uint8_t>{mt::BLOB_OFFER});
    }
    vf::clear_events();
    const auto out = run(s, std::move(c.request));
    // A refusal is purely local: nothing goes to the host and no transfer id is given out, hence
    // the id 0 in the event.
    EXPECT_TRUE(out.empty());
    const auto events = vf::take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, FsUiEvent::failed(0, c.dir, c.reason).value);
  }
}

TEST_F(State, APushWithoutALocalProviderIsUnsupported) {
  // A cell without a provider is a valid state: files are not accepted in offers, and a push ends
  // in a failed event instead of touching the null provider.
  vf::ProviderCell empty;
  vf::ViewerFsState s("sess", kHostCaps, 0, ft::RelayBudget::none(), empty);
  EXPECT_FALSE(s.transfers().offer_limits().accept_files);
  EXPECT_TRUE(run(s, push_of("a.bin")).empty());
  const auto events = vf::take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, FsUiEvent::failed(0, "send", "unsupported").value);
}

TEST_F(State, EightMebibytesAreHashedOnTheLoopOneByteMoreOnTheThread) {
  // 8388608 bytes is the largest size still hashed within the drain call; 8388609 is the first to
  // be handed to the hasher.
  add("inline.bin", 8u << 20);
  add("thread.bin", (8u << 20) + 1);
  auto s = make();
  EXPECT_EQ(types(run(s, push_of("inline.bin"))), std::vector<std::uint8_t>{mt::BLOB_OFFER});
  EXPECT_FALSE(s.pending_send());
  EXPECT_EQ(kinds(vf::take_events()), std::vector<std::string>{"started"});

  // The large push's hashing runs as it is posted: its outcome is there for
  // the next tick.
  auto t = make(kHostCaps, std::make_unique<corvane_core::executor::InlineExecutor>());
  corvane_testkit::LogCapture logs;
  // Although the inline executor has finished hashing by now, the drain returns no offer. The
  // outcome is collected by tick, so the push stays pending until then.
  EXPECT_TRUE(run(t, push_of("thread.bin")).empty());
  EXPECT_TRUE(t.pending_send());
  // Hashing already counts as a running transfer, before any offer exists.
  EXPECT_TRUE(t.transfer_running());
  EXPECT_TRUE(logs.contains("[CV-VIEW-FS] hashing a large push off the consumer"));
  const auto offer = t.tick(T0 + 10ms);
  ASSERT_EQ(types(offer), std::vector<std::uint8_t>{mt::BLOB_OFFER});
  EXPECT_EQ(blob::decode_offer(offer[0].second)->size, (8u << 20) + 1);
  EXPECT_FALSE(t.pending_send());
}

TEST_F(State, ExactlyFourGibibytesPassTheSizeCheckWithoutTheLargeFileBit) {
  // The limit is inclusive: 4294967296 bytes pass without 0x08, and a single byte more needs it.
  add("four.bin", k4G);
  add("more.bin", k4G + 1);
  struct Case {
    const char* path;
    std::uint8_t caps;
    bool hashing;
  } cases[] = {{"four.bin", kHostCaps, true}, {"more.bin", kHostCaps, false}, {"more.bin", kHostCaps | 0x08, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.caps));
    auto s = make(c.caps);
    run(s, push_of(c.path));
    // Pending hashing is the proof that the size check let the push through; a refused one has not
    // reached that point.
    EXPECT_EQ(s.pending_send(), c.hashing);
    // A push that is being hashed has produced no event yet, because "started" comes with the
    // offer.
    EXPECT_EQ(kinds(vf::take_events()), c.hashing ? std::vector<std::string>{} : std::vector<std::string>{"failed"});
    s.shutdown();  // stops the thread at its next piece
  }
}

TEST_F(State, AProcessEndingWhileALargePushIsHashedExitsCleanly) {
  // This style runs the binary afresh for the child instead of relying on a bare fork, which
  // matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add("huge.bin", k4G);
  // The inner scope destroys the state while 4 GiB are still being hashed, then the process exits
  // normally. Exit code 3 guards the premise: had the push not been pending, the child would
  // otherwise succeed without testing anything.
  EXPECT_EXIT(
      {
        {
          auto s = make();
          run(s, push_of("huge.bin"));
          if (!s.pending_send()) std::_Exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(State, CancelWhileHashingFailsOnceAndTheThreadStopsBeforeItsNextRead) {
  add("big.bin", 64u << 20);
  // Set before the push is queued, so that the hashing thread finds the gate closed at its first
  // read.
  record->gate_reads = true;
  auto s = make();
  run(s, push_of("big.bin"));
  ASSERT_TRUE(s.pending_send());
  record->allow_reads(1);
  // Waiting for the first counted read places the cancel in the middle of the file, not before the
  // thread has started.
  ASSERT_TRUE(record->wait([&] { return record->reads >= 1; }));
  const auto out = run(s, FsRequest{FsRequest::Cancel{}});
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(s.pending_send());
  const auto events = vf::take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, FsUiEvent::failed(0, "send", "cancelled").value);
  // The thread sees the flag before its next piece: it reads nothing more
  // than the piece it was let through for, and no offer ever comes.
  record->allow_reads(100);
  // The file being closed shows that the thread has let go of it, so the read count below is
  // final.
  ASSERT_TRUE(record->wait([&] { return record->open_files == 0; }));
  // Two, not one: the thread may already have been waiting in its second read when the cancel
  // came.
  EXPECT_LE(record->reads, 2u);
  // This is the call that would bring the hashing outcome. A cancelled push must yield neither an
  // offer nor a second failed event.
  EXPECT_TRUE(s.tick(T0 + 10ms).empty());
  EXPECT_TRUE(vf::take_events().empty());
}

// Cancelling while idle is harmless: it sends nothing and reports no failure to the page.
TEST_F(State, CancelWithNothingRunningDoesNothing) {
  auto s = make();
  EXPECT_TRUE(run(s, FsRequest{FsRequest::Cancel{}}).empty());
  EXPECT_TRUE(vf::take_events().empty());
}

TEST_F(State, PullsAreBusyOnlyWhileOneRunsAndEachRemembersItsDestination) {
  add("a.bin", 100);
  auto s = make();
  const auto first = run(s, FsRequest{FsRequest::Pull{"home", "a.bin", "home", "in"}});
  // Accepted although the first is unanswered: a pull that merely waits for the host's offer does
  // not make the state busy.
  const auto second = run(s, FsRequest{FsRequest::Pull{"home", "b.bin", "home", "other"}});
  ASSERT_EQ(types(first), std::vector<std::uint8_t>{mt::FS_PULL_REQ});
  ASSERT_EQ(types(second), std::vector<std::uint8_t>{mt::FS_PULL_REQ});
  const auto a = fs::decode_pull_req(first[0].second).value();
  const auto b = fs::decode_pull_req(second[0].second).value();
  EXPECT_NE(a.xfer_id, b.xfer_id);
  ASSERT_EQ(s.pull_destinations().size(), 2u);
  // Destinations are kept by transfer id, so the two pulls cannot swap folders whatever order the
  // host answers in.
  EXPECT_EQ(s.pull_destinations().at(b.xfer_id), (std::pair<std::string, std::string>{"home", "other"}));

  // The host offers the first: the pull runs, a third request is busy.
  const auto offer = blob::BlobOffer{"sess", a.xfer_id, blob::BlobKind::File, "a.bin", "application/octet-stream", 100,
                                     corvane_core::hash::sha256(corvane_proto::Bytes(100, 0)), 64000, "", "", false};
  // Accepting the offer turns the waiting request into the running pull, and from here on new
  // pulls are refused.
  const auto accept = s.on_blob_frame(offer, T0 + 5ms);
  ASSERT_EQ(types(accept), std::vector<std::uint8_t>{mt::BLOB_ACCEPT});
  EXPECT_TRUE(blob::decode_accept(accept[0].second)->accepted);
  EXPECT_EQ(s.running_pull(), a.xfer_id);
  vf::clear_events();
  EXPECT_TRUE(run(s, FsRequest{FsRequest::Pull{"home", "c.bin", "home", ""}}).empty());
  EXPECT_EQ(vf::take_events().at(0).value, FsUiEvent::failed(0, "receive", "ERR_FS_BUSY").value);

  // The host refuses the second pull: the page hears of the error and of the
  // transfer that will not come.
  s.on_fs_frame(corvane_proto::fs_frame::FsFrame{fs::FsError{"sess", b.req_id, fs::FsErrorCode::NotFound, ""}});
  const auto events = vf::take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"j({"kind":"error","req_id":2,"code":1,"token":"not_found"})j");
  EXPECT_EQ(events[1].value, FsUiEvent::failed(b.xfer_id, "receive", "not_found").value);
  EXPECT_FALSE(s.pull_destinations().contains(b.xfer_id));
}

TEST_F(State, APullThatTimesOutEndsItsTransfer) {
  auto s = make();
  const auto sent = run(s, FsRequest{FsRequest::Pull{"home", "a.bin", "home", ""}}, T0 + 1000ms);
  const auto req = fs::decode_pull_req(sent.at(0).second).value();
  // A pull has a longer limit than other requests, so reaching the ordinary timeout produces
  // nothing.
  EXPECT_TRUE(s.tick(T0 + 1000ms + fc::FS_REQUEST_TIMEOUT).empty());
  EXPECT_TRUE(vf::take_events().empty());
  // Measured from the sending time, T0 + 1000ms, and inclusive: the tick exactly at the limit
  // already expires the request.
  s.tick(T0 + 1000ms + fc::FS_PULL_TIMEOUT);
  const auto events = vf::take_events();
  // The request's timeout is reported first, then the end of the transfer it stood for.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"timed_out", "failed"}));
  EXPECT_EQ(events[1].value, FsUiEvent::failed(req.xfer_id, "receive", "timed out").value);
  EXPECT_TRUE(s.pull_destinations().empty());
}

TEST_F(State, LosingTheFileCapabilityDropsEverythingSilently) {
  add("a.bin", 100);
  add("big.bin", 64u << 20);
  // Holds the hashing thread at its first read, so the push is sure to be pending when the
  // capabilities change.
  record->gate_reads = true;
  auto s = make();
  run(s, FsRequest{FsRequest::Pull{"home", "x", "home", ""}});
  run(s, push_of("big.bin"));
  ASSERT_TRUE(s.pending_send());
  vf::clear_events();
  // The same bits as before: a repeated announcement must leave the pending push and the
  // outstanding pull alone.
  s.on_host_caps(0x06);
  EXPECT_TRUE(s.pending_send());
  EXPECT_EQ(s.fs_client().outstanding(), 1u);
  // Drops 0x02 and keeps 0x04. Both the push and the pull are abandoned without a failed event,
  // unlike a cancel, which does report one.
  s.on_host_caps(0x04);
  EXPECT_FALSE(s.pending_send());
  EXPECT_EQ(s.fs_client().outstanding(), 0u);
  EXPECT_TRUE(s.pull_destinations().empty());
  EXPECT_EQ(s.fs_client().caps(), 0x04);
  EXPECT_TRUE(vf::take_events().empty());
  // Opens the gate so that a thread held in a read can go on and finish before the test's objects
  // are torn down.
  record->allow_reads(100);
}

TEST_F(State, BlobFramesRouteToFilesOnlyForFileOffersAndRunningIds) {
  add("a.bin", 100);
  auto s = make();
  const auto offer = run(s, push_of("a.bin"));
  const auto id = blob::decode_offer(offer.at(0).second)->xfer_id;
  // An ack belongs here when its transfer id is one this state is running; id 3 below is unknown
  // and is left to others.
  EXPECT_TRUE(s.routes_blob(blob::BlobAck{"sess", id, 0, {}}));
  EXPECT_FALSE(s.routes_blob(blob::BlobAck{"sess", 3, 0, {}}));
  blob::BlobOffer png{"sess", 4, blob::BlobKind::ClipboardPng, "x.png", "image/png", 10, {}, 10, "", "", false};
  EXPECT_FALSE(s.routes_blob(png));
  // Nothing but the kind changes, and the same unknown id 4 is now routed here: offers go by kind,
  // since a new transfer cannot be known by id yet.
  png.kind = blob::BlobKind::File;
  EXPECT_TRUE(s.routes_blob(png));
}

}  // namespace
}  // namespace viewer_files_test
