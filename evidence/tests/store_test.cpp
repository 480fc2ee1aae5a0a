// The evidence store: records, caps, the file format and its reader, the
// merge of memory and folder, and pruning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "corvane_core/hash.h"
#include "corvane_core/text.h"
#include "corvane_evidence/store.h"
#include "corvane_testkit/temp_dir.h"
#include "test_row.h"

namespace store_test {
namespace {
namespace fs = std::filesystem;
namespace ev = corvane_evidence;
using corvane_evidence::testing::TestRow;
using corvane_testkit::read_file;
using corvane_testkit::TempDir;
using corvane_testkit::write_file;
using Record = ev::SessionRecord<TestRow>;
using Store = ev::SessionStore<TestRow>;

// Times are Unix milliseconds. The tests pass a fixed NOW into the store, so ages and pruning do
// not depend on the machine's clock.
constexpr std::uint64_t HOUR = 3'600'000;
constexpr std::uint64_t NOW = 1'700'000'000'000;

// Fills three fields and leaves the rest at their defaults. The file format test relies on this:
// skips, depth and rtt_ms are expected as null there.
TestRow row_at(std::uint64_t unix_ms) {
  TestRow r;
  r.unix_ms = unix_ms;
  r.window_ms = 1000;
  r.received_fps10 = 300;
  return r;
}

// Makes a record without a peer device id. The mono origin matters only where two records share a
// start time, so it defaults to 0.
Record record(std::string id, std::uint64_t started, std::uint64_t mono = 0) {
  return Record(std::move(id), std::nullopt, started, mono);
}

using corvane_testkit::file_mode;

// Keeps the order of the input, so a test can check membership and sorting in one comparison.
std::vector<std::string> ids(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.session_id);
  return out;
}

// Lists every entry, including temporary and unreadable files, so a count taken from it also
// catches leftovers. The set hides the unspecified order of directory iteration.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The SHA-256 of the text, first 16 bytes in hex: the suffix of a filtered id.
std::string digest_suffix(std::string_view id) {
  // The hash runs over the raw bytes of the id, so a multi-byte character such as é counts with
  // all its bytes.
  const auto d = corvane_core::hash::sha256(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  return "_" + corvane_core::text::to_hex(std::span(d).first(16));
}

// The expected names show the rule: letters, digits and hyphens stay, other characters are
// dropped, and at most 64 kept characters are used. The limit counts kept characters and not input
// positions, which is why "ok" after 70 underscores survives. A digest is added only when
// something was lost.
TEST(EvidenceFileName, FiltersTheId) {
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {"", "session-.json"},
      {"ABC-123-xyz", "session-ABC-123-xyz.json"},
      {std::string(64, 'q'), "session-" + std::string(64, 'q') + ".json"},
      // Characters skipped or cut off: the id's digest follows.
      {"a/b c:d", "session-abcd" + digest_suffix("a/b c:d") + ".json"},
      {"../..", "session-" + digest_suffix("../..") + ".json"},
      {"é-1_2", "session--12" + digest_suffix("é-1_2") + ".json"},
      {std::string(100, 'q'), "session-" + std::string(64, 'q') + digest_suffix(std::string(100, 'q')) + ".json"},
      {std::string(70, '_') + "ok", "session-ok" + digest_suffix(std::string(70, '_') + "ok") + ".json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ev::record_file_name(c.id), c.name) << c.id;
  // One underscore plus 16 bytes as two hex digits each: 1 + 32 = 33.
  EXPECT_EQ(digest_suffix("a/b c:d").size(), 33u);
  // Ids that filter alike no longer share a file, nor meet an id kept whole.
  const std::set<std::string> names{ev::record_file_name("a.b"), ev::record_file_name("a:b"),
                                    ev::record_file_name("ab"), ev::record_file_name(std::string(65, 'q')),
                                    ev::record_file_name(std::string(66, 'q'))};
  // "a.b" and "a:b" both filter to "ab", and the 65 and 66 character ids are both cut to the same
  // 64. Without the digest these five ids would give only two names.
  EXPECT_EQ(names.size(), 5u);
}

// Two sessions whose ids filter to the same text each keep their own file.
TEST(EvidenceStore, IdsThatFilterAlikeKeepTheirOwnRecords) {
  TempDir tmp;
  Store store(tmp.path());
  for (const char* id : {"peer:1", "peer/1", "peer1"}) {
    store.begin(record(id, NOW), NOW);
    store.live()->push_row(row_at(NOW + 1));
    // The id doubles as the end reason, so a record that landed in another session's file would
    // show a mismatch when read back.
    store.end(std::nullopt, id, false, NOW + 2);
  }
  EXPECT_EQ(files_in(tmp.path()).size(), 3u);
  // Reads the folder directly instead of asking the store, so only what reached the disk can
  // satisfy the checks.
  auto on_disk = ev::load_records<TestRow>(tmp.path());
  std::set<std::string> read;
  for (const auto& r : on_disk) {
    read.insert(r.session_id);
    EXPECT_EQ(r.end_reason, r.session_id) << "each file holds its own session";
  }
  EXPECT_EQ(read, (std::set<std::string>{"peer:1", "peer/1", "peer1"}));
}


TEST(EvidenceRecord, CapsEvictTheOldestAndCount) {
  Record r = record("s", NOW);
  // One push more than the cap. The first row, stamped NOW, must leave, and its time becomes the
  // newest evicted time.
  for (std::uint64_t i = 0; i < ev::MAX_ROWS + 1; ++i) r.push_row(row_at(NOW + i));
  EXPECT_EQ(r.rows.size(), ev::MAX_ROWS);
  EXPECT_EQ(r.evicted_rows, 1u);
  EXPECT_EQ(r.newest_evicted_unix_ms, NOW);
  EXPECT_EQ(r.rows.front().unix_ms, NOW + 1);
  r.push_row(row_at(NOW + 9999));
  EXPECT_EQ(r.evicted_rows, 2u);
  // The value is the time of the row that was dropped, not of the row that pushed it out: the push
  // at NOW + 9999 evicts the row at NOW + 1.
  EXPECT_EQ(r.newest_evicted_unix_ms, NOW + 1);

  // Events have a cap and a counter of their own, so filling them does not depend on the rows
  // already evicted.
  for (std::uint64_t i = 0; i < ev::MAX_EVENTS + 1; ++i) r.push_event({NOW + i, "e", {}});
  EXPECT_EQ(r.events.size(), ev::MAX_EVENTS);
  EXPECT_EQ(r.evicted_events, 1u);
  EXPECT_EQ(r.events.front().unix_ms, NOW + 1);

  // Set by hand, because reaching the limit by pushing would take over four billion rows. The next
  // eviction must leave the counter at its maximum; wrapping to 0 would claim that nothing was
  // lost.
  r.evicted_rows = UINT32_MAX;
  r.push_row(row_at(NOW + 10'000));
  EXPECT_EQ(r.evicted_rows, UINT32_MAX);  // saturates

  EXPECT_EQ(Record("x", std::string(""), 1, 2).peer_device_id, std::nullopt);
}

TEST(EvidenceRecord, FileFormatIsCompactWithKeysInOrder) {
  Record r("s-1", std::string("peer-9"), 1000, 77);
  r.push_row(row_at(1500));
  r.push_event({1200, "session_start", {}});
  // The facts are set as zeta, alpha, mid and expected as alpha, mid, zeta: they are written
  // sorted by key, whatever the order of insertion. The quote inside "mid" checks escaping.
  r.set_fact("zeta", std::int64_t{-5});
  r.set_fact("alpha", true);
  r.set_fact("mid", std::string("x\"y"));
  auto text = corvane_core::json::dump_compact(r.to_json());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"session_id":"s-1","peer_device_id":"peer-9","started_unix_ms":1000,"ended_unix_ms":null,)"
            R"("end_reason":null,"superseded":false,"mono_origin_us":77,"rows":[{"unix_ms":1500,"window_ms":1000,)"
            R"("received_fps10":300,"skips":null,"depth":null,"rtt_ms":null}],"evicted_rows":0,)"
            R"("newest_evicted_unix_ms":null,"events":[{"unix_ms":1200,"type":"session_start","fields":{}}],)"
            R"("evicted_events":0,"facts":{"alpha":true,"mid":"x\"y","zeta":-5}})");
  // Reading the text back must give an equal record, so the writer and the reader are held to the
  // same format.
  auto back = Record::from_file_bytes(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// The reader's rules, one mutation of a valid record per case.
TEST(EvidenceRecord, ReaderAcceptsAndRefuses) {
  // Together, head and arrays hold just enough keys for a valid record. The cases that leave out
  // superseded or evicted_events show that those are required.
  const std::string head = R"("session_id":"s","started_unix_ms":5,"superseded":false,"mono_origin_us":1,)";
  const std::string arrays = R"("rows":[],"evicted_rows":0,"events":[],"evicted_events":0)";
  // The extra text goes in after the last key, so it has to start with its own comma.
  auto doc = [&](const std::string& extra) { return "{" + head + arrays + extra + "}"; };
  // Numbers must be written as plain integers: 1.0, 5.0 and 1e3 are refused although their values
  // are whole. Ranges are exact: facts end at 9223372036854775807, evicted_rows below 4294967296,
  // and rtt_ms runs from -2147483648 to 2147483647. Null passes for the four optional record
  // fields but not for facts or for an event's fields. A repeated known key is refused, while
  // repeated unknown keys are skipped. Whitespace around the document is fine; any other text
  // after it, or a byte order mark before it, is not.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {doc(""), true},  // facts absent: empty
      {doc(R"(,"facts":null)"), false},
      {doc(R"(,"facts":{"a":1,"a":"two"})"), true},
      {doc(R"(,"facts":{"a":9223372036854775807})"), true},
      {doc(R"(,"facts":{"a":9223372036854775808})"), false},
      {doc(R"(,"facts":{"a":1.5})"), false},
      {doc(R"(,"facts":{"a":null})"), false},
      {doc(R"(,"facts":{"a":[1]})"), false},
      {doc(R"(,"facts":{"a":{}})"), false},
      {doc(R"(,"facts":{"a":"123","b":true})"), true},
      {doc(R"(,"session_id":"again")"), false},
      {doc(R"(,"unknown":[{"x":[1,{"y":null}]}],"unknown":2)"), true},
      {doc(R"(,"peer_device_id":null,"ended_unix_ms":null,"end_reason":null,"newest_evicted_unix_ms":null)"), true},
      {"{" + head + R"("rows":[],"evicted_rows":0,"events":[])" + "}", false},  // evicted_events missing
      {"{" + std::string(R"("session_id":"s","started_unix_ms":5,"mono_origin_us":1,)") + arrays + "}", false},
      {"{" + std::string(R"("session_id":"s","started_unix_ms":1.0,"superseded":false,"mono_origin_us":1,)") +
           arrays + "}",
       false},
      {"{" + head + R"("rows":[],"evicted_rows":4294967296,"events":[],"evicted_events":0)" + "}", false},
      {"{" + head + R"("rows":[{"unix_ms":1}],"evicted_rows":0,"events":[],"evicted_events":0)" + "}", true},
      {"{" + head + R"("rows":[{"window_ms":1}],"evicted_rows":0,"events":[],"evicted_events":0)" + "}", false},
      {"{" + head + R"("rows":[{"unix_ms":1,"skips":-1}],"evicted_rows":0,"events":[],"evicted_events":0)" + "}",
       false},
      {"{" + head + R"("rows":[{"unix_ms":1,"rtt_ms":2147483648}],"evicted_rows":0,"events":[],"evicted_events":0)" +
           "}",
       false},
      {"{" + head + R"("rows":[{"unix_ms":1,"rtt_ms":-2147483648}],"evicted_rows":0,"events":[],"evicted_events":0)" +
           "}",
       true},
      {"{" + head + R"("rows":[{"unix_ms":1,"depth":1e3}],"evicted_rows":0,"events":[],"evicted_events":0)" + "}",
       false},
      {"{" + head + R"("rows":[{"unix_ms":1,"depth":5.0}],"evicted_rows":0,"events":[],"evicted_events":0)" + "}",
       false},
      {"{" + head + R"("rows":[{"unix_ms":1,"depth":"5"}],"evicted_rows":0,"events":[],"evicted_events":0)" + "}",
       false},
      {"{" + head + R"("rows":[],"evicted_rows":0,"events":[{"unix_ms":3,"type":"x"}],"evicted_events":0)" + "}",
       true},
      {"{" + head + R"("rows":[],"evicted_rows":0,"events":[{"unix_ms":3}],"evicted_events":0)" + "}", false},
      {"{" + head + R"("rows":[],"evicted_rows":0,"events":[{"unix_ms":3,"type":"x","fields":null}],"evicted_events":0)" +
           "}",
       false},
      {doc("") + " \n\t\r", true},
      {" \n" + doc(""), true},
      {doc("") + "{}", false},
      {doc("") + "x", false},
      {"\xEF\xBB\xBF" + doc(""), false},
      {"", false},
      {"{}", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Record::from_file_bytes(c.text).has_value(), c.ok) << c.text;

  // Being accepted is not enough, so the stored values are checked too. The last of two equal fact
  // keys wins, the text "123" stays text, and true stays a boolean instead of becoming a number.
  auto kept = Record::from_file_bytes(doc(R"(,"facts":{"a":1,"a":"two","n":"123","t":true})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->facts.at("a"), ev::EvVal(std::string("two")));
  EXPECT_EQ(kept->facts.at("n"), ev::EvVal(std::string("123")));
  EXPECT_EQ(kept->facts.at("t"), ev::EvVal(true));
}

TEST(EvidenceRecord, LargeFileReadsWhole) {
  Record r = record("big", NOW);
  // Appends to rows directly, because push_row would evict down to the cap. The reader must not
  // apply that cap itself and drop rows from a long file.
  for (std::uint64_t i = 0; i < 5000; ++i) r.rows.push_back(row_at(NOW + i));  // more than the recording cap
  auto text = corvane_core::json::dump_compact(r.to_json());
  ASSERT_TRUE(text);
  auto back = Record::from_file_bytes(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows.size(), 5000u);
}

TEST(EvidenceStoreFiles, WriteCreatesPrivateFolderAndFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "evidence" / "viewer";
  Record r = record("abc", NOW);
  ASSERT_TRUE(ev::write_record(dir, r));
  // Neither folder level existed before the write. Both the parent and the leaf must come out
  // accessible to the owner alone, not just the last one.
  EXPECT_EQ(file_mode(tmp.path() / "evidence"), 0700u);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "session-abc.json"), 0600u);
  // No temporary file may stay behind under this name once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir / "session-abc.json.tmp"));
  auto loaded = ev::load_records<TestRow>(dir);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], r);
}

TEST(EvidenceStoreFiles, LeftoverTemporaryLinkIsNotFollowed) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  fs::create_directories(dir);
  const fs::path outside = tmp.path() / "outside.txt";
  write_file(outside, "keep me");
  // The link sits at the temporary name that belongs to this record. Writing through it would
  // overwrite the outside file, and moving it into place would leave a link where the record
  // should be; the checks below cover both.
  fs::create_symlink(outside, dir / "session-abc.json.tmp");
  ASSERT_TRUE(ev::write_record(dir, record("abc", NOW)));
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "session-abc.json"));
  EXPECT_EQ(ev::load_records<TestRow>(dir).size(), 1u);
}

TEST(EvidenceStoreFiles, WriteFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  // The parent is a regular file, so no folder can be created below it. The failure must come back
  // as false, since an exception would fail the test.
  EXPECT_FALSE(ev::write_record(tmp.path() / "file" / "viewer", record("a", NOW)));
}

TEST(EvidenceStoreFiles, LoadSkipsWhatItCannotRead) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_TRUE(ev::write_record(dir, record("good", NOW)));
  // These three have names that match but contents that the reader refuses. Each is skipped on its
  // own, and the good record beside them still loads.
  write_file(dir / "session-empty.json", "{}");
  write_file(dir / "session-junk.json", "this is not a record");
  write_file(dir / "session-float.json", R"({"session_id":"f","started_unix_ms":5,"superseded":false,)"
                                           R"("mono_origin_us":1,"rows":[],"evicted_rows":0,"events":[],)"
                                           R"("evicted_events":0,"facts":{"x":0.5}})");
  // Names that are not read, whatever they hold.
  const auto good_text = read_file(dir / "session-good.json");
  // The copies hold a valid record, so only their names can keep them out. The match covers both
  // prefix and suffix, and the suffix is case sensitive.
  write_file(dir / "session-good.json.tmp", good_text);
  write_file(dir / "other-good.json", good_text);
  write_file(dir / "session-good.JSON", good_text);
  // The bare name is read.
  Record bare = record("bare", NOW + 1);
  auto bare_text = corvane_core::json::dump_compact(bare.to_json());
  // The file name does not have to agree with the id inside: this file holds the session "bare",
  // and that id is what gets reported.
  write_file(dir / "session-.json", *bare_text);
  EXPECT_EQ(ids(ev::load_records<TestRow>(dir)).size(), 2u);
  Store store(dir);
  // "bare" started one millisecond after "good" and comes first, because all_records sorts by
  // start time with the newest in front.
  EXPECT_EQ(ids(store.all_records()), (std::vector<std::string>{"bare", "good"}));
  // A folder that does not exist counts as holding no records and is not an error.
  EXPECT_TRUE(ev::load_records<TestRow>(dir / "missing").empty());
}

TEST(EvidenceStore, BeginAndEndRules) {
  Store store;
  store.begin(record("a", 1000), 1000);
  store.live()->push_row(row_at(1100));
  store.begin(record("a", 2000), 2000);  // same id: the first record goes on
  // Had the second begin replaced the record, the start would be 2000 and the row pushed at 1100
  // would be gone.
  EXPECT_EQ(store.live()->started_unix_ms, 1000u);
  EXPECT_EQ(store.live()->rows.size(), 1u);

  // An end that names a session which is not live changes nothing, so a late end for an earlier
  // session cannot close the current one.
  store.end(std::string_view("other"), "x", true, 3000);  // not the live id
  ASSERT_NE(store.live(), nullptr);

  store.begin(record("b", 900), 900);  // another id ends "a" as unknown, at the larger of now and its start
  auto all = store.all_records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].session_id, "a");
  EXPECT_EQ(all[0].end_reason, "unknown");
  // The switch happens at 900 but "a" started at 1000, so the end is max(900, 1000) = 1000 and a
  // record never ends before it starts.
  EXPECT_EQ(all[0].ended_unix_ms, 1000u);
  EXPECT_FALSE(all[0].superseded);
  EXPECT_EQ(all[1].session_id, "b");
  // "b" is still live, yet it is listed already: all_records includes the running session, with no
  // end time.
  EXPECT_EQ(all[1].ended_unix_ms, std::nullopt);

  store.end(std::nullopt, "session_end", true, 5000);  // no id: whatever is live
  EXPECT_EQ(store.live(), nullptr);
  all = store.all_records();
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all[1].ended_unix_ms, 5000u);
  EXPECT_TRUE(all[1].superseded);
  EXPECT_EQ(store.ring_size(), 2u);  // no folder: kept in memory
}

TEST(EvidenceStore, WithFolderEndedRecordsLiveOnDisk) {
  TempDir tmp;
  Store store(tmp.path());
  store.begin(record("a", NOW), NOW);
  EXPECT_TRUE(fs::exists(tmp.path() / "session-a.json"));  // written at once
  // This row exists only in memory at this point; the file written by begin has no rows.
  store.live()->push_row(row_at(NOW + 10));
  // The live copy wins over its older file.
  auto all = store.all_records();
  // The same id is present in memory and in the folder, and the merge must list it once.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rows.size(), 1u);
  store.end(std::nullopt, "done", false, NOW + 20);
  // Once the final write has succeeded, the file is the only copy and the ring lets the record go.
  EXPECT_EQ(store.ring_size(), 0u);
  all = store.all_records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].end_reason, "done");
  // The row was pushed after the first write, so finding it here proves that end rewrote the file
  // with the full record.
  EXPECT_EQ(all[0].rows.size(), 1u);
}

TEST(EvidenceStore, FailedWriteKeepsTheRecordInTheRing) {
  TempDir tmp;
  write_file(tmp.path() / "blocker", "x");
  // A regular file stands where the parent folder would be, so the writes of begin and end both
  // fail.
  Store store(tmp.path() / "blocker" / "viewer");
  store.begin(record("a", NOW), NOW);
  store.end(std::nullopt, "done", false, NOW + 1);
  // The ring releases a record only after a successful write. Dropping it here would lose the
  // session, as no file holds it.
  EXPECT_EQ(store.ring_size(), 1u);
  EXPECT_EQ(ids(store.all_records()), (std::vector<std::string>{"a"}));
}

TEST(EvidenceStore, EqualStartsPutTheLargerMonoOriginFirst) {
  Store store;
  // Each begin ends the session before it, so this also checks that live and ended records are
  // sorted together. Start time is compared first: "later" leads despite its mono origin of 0, and
  // only the equal starts fall back to 9 before 5.
  store.begin(record("low", NOW, 5), NOW);
  store.begin(record("high", NOW, 9), NOW);
  store.begin(record("later", NOW + 1, 0), NOW + 1);
  EXPECT_EQ(ids(store.all_records()), (std::vector<std::string>{"later", "high", "low"}));
}

// Ends `count` sessions started `spacing` apart, the newest at `newest`.
void fill(Store& store, int count, std::uint64_t newest, std::uint64_t spacing, std::uint64_t now,
          const std::string& prefix = "s") {
  // Counts down so that sessions begin in order of time and s0 is the newest. With a count of 12
  // and hourly spacing, s11 starts 11 hours before `newest`.
  for (int i = count - 1; i >= 0; --i) {
    const std::uint64_t start = newest - static_cast<std::uint64_t>(i) * spacing;
    store.begin(record(prefix + std::to_string(i), start), now);
    // The tests never ask for pruning themselves, so beginning and ending sessions has to be
    // enough to trigger it.
    store.end(std::nullopt, "session_end", false, now);
  }
}

TEST(EvidenceStore, PruneKeepsTenOldSessions) {
  TempDir tmp;
  Store store(tmp.path());
  write_file(tmp.path() / "session-junk.json", "{}");  // never counted, never deleted
  // The starts lie 48 to 59 hours before NOW, all past the one-day limit for recent sessions. Only
  // the ten newest stay, s0 to s9.
  fill(store, 12, NOW - 2 * 24 * HOUR, HOUR, NOW);
  auto all = store.all_records();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().session_id, "s0");
  EXPECT_EQ(all.back().session_id, "s9");
  const auto names = files_in(tmp.path());
  // Ten records plus the junk file. Counting the junk as a session would have pushed out s9 as
  // well.
  EXPECT_EQ(names.size(), 11u);
  EXPECT_TRUE(names.contains("session-junk.json"));
  EXPECT_FALSE(names.contains("session-s10.json"));
  EXPECT_FALSE(names.contains("session-s11.json"));
}

// A record kept under an older naming rule (its file not named by
// record_file_name of its id) is pruned with its file.
TEST(EvidenceStore, PruneRemovesAFileOfAnOlderNamingRule) {
  TempDir tmp;
  {
    Store writer(tmp.path());
    // At 72 hours this session is older than the ten added below, which start 48 to 57 hours ago,
    // so it ranks eleventh and must go.
    writer.begin(record("old:1", NOW - 3 * 24 * HOUR), NOW);
    writer.end(std::nullopt, "session_end", false, NOW);
  }
  // Without the digest, the name no longer matches what record_file_name gives for the id.
  // Deleting by a name computed from the id would miss this file, and it would stay in the folder
  // for good.
  fs::rename(tmp.path() / ev::record_file_name("old:1"), tmp.path() / "session-old1.json");
  // A new store knows nothing of the writer's session except what it finds in the folder.
  Store store(tmp.path());
  fill(store, 10, NOW - 2 * 24 * HOUR, HOUR, NOW);
  const auto names = files_in(tmp.path());
  EXPECT_EQ(names.size(), 10u);
  EXPECT_FALSE(names.contains("session-old1.json"));
}

TEST(EvidenceStore, PruneKeepsThirtyTwoRecentSessions) {
  TempDir tmp;
  Store store(tmp.path());
  // The starts lie between 60 and 99 minutes before NOW, so all 40 are recent and the larger limit
  // of 32 applies. s32 to s39 go.
  fill(store, 40, NOW - HOUR, 60'000, NOW);
  auto all = store.all_records();
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.back().session_id, "s31");
  EXPECT_EQ(files_in(tmp.path()).size(), 32u);
}

TEST(EvidenceStore, PruneInMemoryToo) {
  Store store;
  fill(store, 12, NOW - 2 * 24 * HOUR, HOUR, NOW);
  // Without a folder the ring is the only storage, and the same limits keep it from growing.
  EXPECT_EQ(store.ring_size(), 10u);
  // Mixed ages: sessions 11..32 stay only while recent.
  Store mixed;
  fill(mixed, 15, NOW - 25 * HOUR, HOUR, NOW);  // s0..s14 all older than a day
  fill(mixed, 5, NOW - HOUR, 60'000, NOW, "r");  // and five recent ones
  // The first fill leaves s0 to s9. The five recent sessions then take the first five places, and
  // old ones may only fill up to ten, so s0 to s4 stay.
  auto all = mixed.all_records();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[4].session_id, "r4");
  EXPECT_EQ(all[9].session_id, "s4");
}

// The deferred form: state changes now, file work later, as the host's
// recorder uses it; the result on disk is the same.
TEST(EvidenceStore, DeferredFileWorkKeepsTheNewestContent) {
  TempDir tmp;
  Store store(tmp.path());
  // perform is called without a store object and reaches the store through this callback, so the
  // caller decides how access is granted. Here it is handed over directly.
  auto with_store = [&](auto&& fn) { fn(store); };
  auto begin_work = store.plan_begin(record("a", NOW), NOW);
  store.live()->push_row(row_at(NOW + 1));
  Store::FileWork row_work;
  for (std::uint32_t i = 0; i < ev::ROWS_PER_REWRITE; ++i) {
    // Counting is separate from pushing: one row was pushed, yet ROWS_PER_REWRITE are counted. The
    // calls before the threshold may return empty work, so the loop keeps the one that is not.
    auto w = store.plan_count_row();
    if (!w.empty()) row_work = std::move(w);
  }
  ASSERT_FALSE(row_work.empty());
  auto end_work = store.plan_end(std::nullopt, "done", false, NOW + 5);
  // Before any file work the ended record is still found (in the ring).
  EXPECT_EQ(store.memory_records().records.size(), 1u);
  // Out of order: the end's write runs first; the older writes then skip.
  Store::perform(end_work, with_store);
  // This work was planned before the session ended. If it still wrote, it would replace the
  // finished record with one that has no end reason, and the check on "done" would fail.
  Store::perform(row_work, with_store);
  Store::perform(begin_work, with_store);
  // The write planned by end has been performed, so the ring has released its copy.
  EXPECT_EQ(store.ring_size(), 0u);
  auto on_disk = ev::load_records<TestRow>(tmp.path());
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].end_reason, "done");
  EXPECT_EQ(on_disk[0].rows.size(), 1u);
}

// The process-wide root is set once: the first call wins. (Each test runs in
// a process of its own under CTest; no other test here sets it.)
TEST(EvidenceRoot, SetOnce) {
  TempDir tmp;
  // Holds only while nothing in the process has set the root, so it has to come before the first
  // configure call.
  EXPECT_EQ(ev::evidence_root(), std::nullopt);
  ev::configure_evidence_root(tmp.path());
  // Neither replaces the root nor reports an error the test could see; the value read below is
  // still the first one.
  ev::configure_evidence_root("/elsewhere");
  EXPECT_EQ(ev::evidence_root(), tmp.path());
}

}  // namespace
}  // namespace store_test
