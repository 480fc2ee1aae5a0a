/*
 * Exercises the session history, kept as one JSON array under the key session-history with the
 * newest record first. The storage functions take no path, so a TempStateDir has to be alive
 * before they are called; it also lets a test plant or read the raw file text. The tests cover the
 * round trip from append to load, the cut to 500 records on append, defaults for keys that older
 * records lack, and the fall back to an empty list when the text does not parse. Failed writes
 * must reach the caller and leave the old file as it was.
 */
#include "corvane_core/session_history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace session_history_test {
namespace {
namespace st = corvane_core::storage;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;
using st::SessionHistoryRecord;

// Expected in the log when a stored file exists but does not parse; a missing file must log
// nothing.
constexpr const char* kFresh = "Failed to deserialize session history, starting fresh";

// Sets the fields up to e2e_enabled and leaves the rest, such as role and outcome, at the struct's
// own defaults. Two records differ only in what derives from the id.
SessionHistoryRecord rec(const std::string& id) {
  SessionHistoryRecord r;
  r.id = id;
  r.client_device_id = "peer-" + id;
  r.client_name = "Peer " + id;
  r.start_unix = 1000;
  r.end_unix = 1060;
  r.transport = "lan";
  r.e2e_enabled = true;
  return r;
}

// Ids run from "0" at the front to n-1 at the back, so "0" stands for the newest record and the
// last id shows where a cut fell.
std::vector<SessionHistoryRecord> numbered(std::size_t n) {
  std::vector<SessionHistoryRecord> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(rec(std::to_string(i)));
  return out;
}

TEST(SessionHistory, MissingFileThenFirstAppends) {
  TempStateDir dir;
  {
    LogCapture logs;
    EXPECT_TRUE(st::load_session_history().empty());
    EXPECT_TRUE(logs.records().empty());
  }
  ASSERT_TRUE(st::append_session_record(rec("first")));
  ASSERT_TRUE(st::append_session_record(rec("second")));
  auto list = st::load_session_history();
  ASSERT_EQ(list.size(), 2u);
  // Append puts the new record at the front, so the list reads newest first.
  EXPECT_EQ(list[0].id, "second");
  EXPECT_EQ(list[1].id, "first");
}

TEST(SessionHistory, ExactRecordForm) {
  TempStateDir dir;
  SessionHistoryRecord r = rec("s1");
  r.role = "viewer";
  r.frames = 18446744073709551615ull;
  // The largest 64-bit unsigned value; it would lose digits if the writer or the reader passed it
  // through a double.
  r.avg_fps = 29.97f;
  // The largest value that fits in 32 bits; one more is refused, as the parse failure table shows.
  r.avg_kbps = 4294967295u;
  r.max_height_lines = 1080;
  r.end_reason = "peer closed";
  r.outcome = "failed";
  // Start times are signed, so one before the epoch must survive the round trip.
  r.start_unix = -5;
  ASSERT_TRUE(st::append_session_record(r));
  const std::string want =
      R"([{"id":"s1","client_device_id":"peer-s1","client_name":"Peer s1","start_unix":-5,"end_unix":1060,)"
      R"("transport":"lan","e2e_enabled":true,"role":"viewer","frames":18446744073709551615,"avg_fps":29.97,)"
      R"("avg_kbps":4294967295,"max_height_lines":1080,"end_reason":"peer closed","outcome":"failed"}])";
  EXPECT_EQ(dir.read_raw("session-history"), want);
  EXPECT_EQ(st::session_history_to_json(st::load_session_history()).value(), want);
  EXPECT_EQ(st::load_session_history()[0], r);
  EXPECT_EQ(st::session_history_to_json({}).value(), "[]");
}

// Only append enforces the cap; save and load take the list as given. With 500 stored, ids 0 to
// 499, the new record makes 501, so 499 is cut and 498 is last. With 499 stored the total is
// exactly 500 and nothing goes. With 520 stored, ids 498 and below stay and 21 records fall off.
TEST(SessionHistory, CapOf500) {
  struct Case {
    std::size_t stored;
    std::size_t loaded;
    std::size_t after_append;
    const char* last_id_after;
  } cases[] = {
      {499, 499, 500, "498"},
      {500, 500, 500, "498"},
      {520, 520, 500, "498"},  // a longer list written by other means loads whole, the append cuts it
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    ASSERT_TRUE(st::save_session_history(numbered(c.stored)));
    EXPECT_EQ(st::load_session_history().size(), c.loaded);
    ASSERT_TRUE(st::append_session_record(rec("new")));
    auto list = st::load_session_history();
    // Stops the test here on a wrong size, since front() and back() on an empty list are
    // undefined.
    ASSERT_EQ(list.size(), c.after_append) << c.stored;
    EXPECT_EQ(list.front().id, "new");
    EXPECT_EQ(list.back().id, c.last_id_after) << c.stored;
  }
}

TEST(SessionHistory, OldRecordsReadWithDefaultsAndAreWrittenBackWhole) {
  TempStateDir dir;
  dir.write_raw("session-history",
                R"([{"id":"old","client_device_id":"c","client_name":"n","start_unix":1,"end_unix":2,)"
                R"("transport":"relay","e2e_enabled":false,"legacy":"dropped"}])");
  auto list = st::load_session_history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].role, "host");
  EXPECT_EQ(list[0].outcome, "streamed");
  EXPECT_EQ(list[0].frames, 0u);
  EXPECT_EQ(list[0].avg_fps, 0.0f);
  EXPECT_EQ(list[0].avg_kbps, 0u);
  EXPECT_EQ(list[0].max_height_lines, 0u);
  EXPECT_EQ(list[0].end_reason, "");
  EXPECT_EQ(st::default_role(), "host");
  EXPECT_EQ(st::default_outcome(), "streamed");

  ASSERT_TRUE(st::append_session_record(rec("new")));
  const auto text = dir.read_raw("session-history");
  EXPECT_NE(text.find(R"({"id":"old","client_device_id":"c","client_name":"n","start_unix":1,"end_unix":2,)"
                      R"("transport":"relay","e2e_enabled":false,"role":"host","frames":0,"avg_fps":0.0,)"
                      R"("avg_kbps":0,"max_height_lines":0,"end_reason":"","outcome":"streamed"})"),
            std::string::npos)
      << text;
  // A key the record type does not know is ignored on load, so it is lost once an append writes
  // the list again.
  EXPECT_EQ(text.find("legacy"), std::string::npos);
}

// One bad record discards the whole list, not just itself. Absent required keys, out-of-range
// numbers, a repeated key and an empty file all count as parse failures.
TEST(SessionHistory, RecordsThatDoNotParseEmptyTheList) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"no transport",
       R"([{"id":"a","client_device_id":"c","client_name":"n","start_unix":1,"end_unix":2,"e2e_enabled":true}])"},
      {"no e2e_enabled",
       R"([{"id":"a","client_device_id":"c","client_name":"n","start_unix":1,"end_unix":2,"transport":"lan"}])"},
      {"negative frames",
       R"([{"id":"a","client_device_id":"c","client_name":"n","start_unix":1,"end_unix":2,"transport":"lan",)"
       R"("e2e_enabled":true,"frames":-1}])"},
      {"avg_kbps beyond u32",
       R"([{"id":"a","client_device_id":"c","client_name":"n","start_unix":1,"end_unix":2,"transport":"lan",)"
       R"("e2e_enabled":true,"avg_kbps":4294967296}])"},
      {"duplicated key",
       R"([{"id":"a","id":"b","client_device_id":"c","client_name":"n","start_unix":1,"end_unix":2,)"
       R"("transport":"lan","e2e_enabled":true}])"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    dir.write_raw("session-history", c.text);
    LogCapture logs;
    EXPECT_TRUE(st::load_session_history().empty()) << c.name;
    EXPECT_TRUE(logs.contains(kFresh)) << c.name;
    // The append starts from the empty list, so it replaces the unparseable text and the file
    // holds just the new record.
    ASSERT_TRUE(st::append_session_record(rec("only")));
    auto list = st::load_session_history();
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].id, "only");
  }
}

TEST(SessionHistory, ClearWritesAnEmptyArray) {
  TempStateDir dir;
  ASSERT_TRUE(st::append_session_record(rec("a")));
  ASSERT_TRUE(st::clear_session_history());
  EXPECT_EQ(dir.read_raw("session-history"), "[]");
  EXPECT_TRUE(st::load_session_history().empty());
}

TEST(SessionHistory, WriteFailureIsReturnedAndKeepsTheFile) {
  TempStateDir dir;
  ASSERT_TRUE(st::append_session_record(rec("a")));
  const auto before = dir.read_raw("session-history");
  // A directory under the temporary file's name makes the write fail before the real file is
  // touched, even when the tests run as root.
  std::filesystem::create_directory(dir.state_dir() / ".session-history.tmp");
  EXPECT_FALSE(st::append_session_record(rec("b")));
  EXPECT_FALSE(st::clear_session_history());
  EXPECT_EQ(dir.read_raw("session-history"), before);
}

}  // namespace
}  // namespace session_history_test
