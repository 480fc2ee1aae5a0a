// The generic section builder: session choice, report window, series and
// events, notes and status; the byte caps and the value helpers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "corvane_evidence/section.h"

namespace section_test {
namespace {
namespace ev = corvane_evidence;
using ev::SectionJson;

// Milliseconds in a minute. NOW is a fixed time, so the expected values do not depend on the
// clock.
constexpr std::uint64_t MIN = 60'000;
constexpr std::uint64_t NOW = 1'700'000'000'000;

// A row type with a text and a bool column, to see dictionaries and cells.
struct TextRow {
  std::uint64_t unix_ms = 0;
  std::optional<std::uint32_t> window_ms;
  std::optional<std::string> label;
  std::optional<bool> flag;

  // The order must match the indexes in cell(). "never" has no case of its own there and is always
  // null, which lets the tests see how a column without data is explained.
  static std::span<const std::string_view> columns() {
    static constexpr std::string_view names[] = {"window_ms", "label", "flag", "never"};
    return names;
  }
  ev::Cell cell(std::size_t i) const {
    switch (i) {
      case 0: return ev::Cell::from(window_ms);
      case 1: return label ? ev::Cell::text(*label) : ev::Cell::null();
      case 2: return ev::Cell::from(flag);
      default: return ev::Cell::null();
    }
  }
  ev::RecordJson to_json() const { return {{"unix_ms", unix_ms}}; }
  // Reading always gives none; these tests only build sections from rows held in memory.
  static std::optional<TextRow> from_json(const ev::RecordJson&) { return std::nullopt; }
};
using TextRecord = ev::SessionRecord<TextRow>;

TextRow text_row(std::uint64_t unix_ms, std::optional<std::string> label = std::nullopt,
                 std::optional<bool> flag = std::nullopt) {
  // Each row made here covers a window of 1000 ms, which the expected series base and event
  // offsets rely on.
  return TextRow{unix_ms, 1000, std::move(label), flag};
}

// Starting point for most tests: full scope, no wanted session, no snapshot and the reason
// "not_collected" for what is absent. Each test then changes only the parts it is about.
ev::SectionSpec<TextRow> params_for(const std::vector<TextRecord>& records, std::uint64_t now) {
  ev::SectionSpec<TextRow> params;
  params.section = "viewer";
  params.producer = "desktop";
  params.producer_version = "1.2.3";
  params.report_id = "report-1";
  params.now = now;
  params.records = records;
  params.full_scope = true;
  params.missing_reason = [](std::string_view, const TextRecord&) { return ev::Reason::NotCollected; };
  params.summary = [](const TextRecord& r) { return SectionJson{{"rows", r.rows.size()}}; };
  return params;
}

// Flattens the notes to "path/reason" in their order, so one comparison checks the content and the
// sequence.
std::vector<std::string> missing_paths(const SectionJson& section) {
  std::vector<std::string> out;
  for (const auto& m : section["missing"]) out.push_back(m["path"].get<std::string>() + "/" + m["reason"].get<std::string>());
  return out;
}

// Covers the choice between live, ended and absent sessions, and the edges: exactly 30 minutes is
// not cut, and an end or a start after NOW does not give a span that runs backwards.
TEST(EvidenceWindow, Table) {
  struct Case {
    const char* what;
    std::optional<ev::SessionTimes> session;
    ev::ReportWindow window;
  } cases[] = {
      {"no session", std::nullopt, {NOW - 15 * MIN, NOW, ev::WindowBasis::NoSession}},
      {"live 45 min", ev::SessionTimes{NOW - 45 * MIN, std::nullopt}, {NOW - 30 * MIN, NOW, ev::WindowBasis::Last30Min}},
      {"live 10 min", ev::SessionTimes{NOW - 10 * MIN, std::nullopt},
       {NOW - 10 * MIN, NOW, ev::WindowBasis::SessionStartToReport}},
      {"live exactly 30 min", ev::SessionTimes{NOW - 30 * MIN, std::nullopt},
       {NOW - 30 * MIN, NOW, ev::WindowBasis::SessionStartToReport}},
      {"ended 20 min ago after 5", ev::SessionTimes{NOW - 25 * MIN, NOW - 20 * MIN},
       {NOW - 25 * MIN, NOW - 20 * MIN, ev::WindowBasis::SessionWhole}},
      {"ended after 40 min", ev::SessionTimes{NOW - 50 * MIN, NOW - 10 * MIN},
       {NOW - 40 * MIN, NOW - 10 * MIN, ev::WindowBasis::Last30Min}},
      {"end after now counts as live", ev::SessionTimes{NOW - 5 * MIN, NOW + MIN},
       {NOW - 5 * MIN, NOW, ev::WindowBasis::SessionStartToReport}},
      {"start after now", ev::SessionTimes{NOW + MIN, std::nullopt},
       {NOW + MIN, NOW + MIN, ev::WindowBasis::SessionStartToReport}},
  };
  for (const auto& c : cases) EXPECT_EQ(ev::report_window(NOW, c.session), c.window) << c.what;
  // With now smaller than the 15-minute span, the start must stop at 0 instead of wrapping.
  EXPECT_EQ(ev::report_window(5, std::nullopt).t0_unix_ms, 0u);
  // The keys come out in alphabetical order, which the exact text comparisons throughout this file
  // depend on.
  EXPECT_EQ(ev::ReportWindow({1, 2, ev::WindowBasis::Last30Min}).to_json().dump(),
            R"({"basis":"last_30_min","t0_unix_ms":1,"t1_unix_ms":2})");
}

// Three selections are tried: a session that ended recently, one that ended too long ago, and a
// wanted id that is not there.
TEST(EvidenceSection, SelectionAndStatus) {
  // Ended 20 min ago after 5 min: chosen without a wanted id.
  std::vector<TextRecord> recent{TextRecord("recent", std::nullopt, NOW - 25 * MIN, 0)};
  recent[0].ended_unix_ms = NOW - 20 * MIN;
  auto built = ev::build_section(params_for(recent, NOW));
  EXPECT_EQ(built.session_id, "recent");
  // The session ran 5 minutes, under the 30-minute limit, so its whole length is the window.
  EXPECT_EQ(built.window.basis, ev::WindowBasis::SessionWhole);

  // Ended 31 min ago: nothing chosen; with an empty snapshot the status is missing.
  std::vector<TextRecord> stale{TextRecord("stale", std::nullopt, NOW - 40 * MIN, 0)};
  stale[0].ended_unix_ms = NOW - 31 * MIN;
  built = ev::build_section(params_for(stale, NOW));
  EXPECT_EQ(built.session_id, std::nullopt);
  EXPECT_EQ(built.section["status"], "missing");
  // The first entry is the note for the whole section. It takes its reason from the first of the
  // two notes that follow.
  EXPECT_EQ(missing_paths(built.section),
            (std::vector<std::string>{"*/no_session", "series/no_session", "events/no_session"}));
  EXPECT_EQ(built.section["clock"]["mono_origin_us"], nullptr);
  // Without a session and without rows, the clock starts at the window's start, 15 minutes before
  // NOW.
  EXPECT_EQ(built.section["clock"]["t0_unix_ms"], NOW - 15 * MIN);
  EXPECT_FALSE(built.section.contains("series"));
  EXPECT_EQ(built.section["recent_sessions"].size(), 1u);  // any record when none is chosen

  // A wanted id not among the records, while another is live.
  std::vector<TextRecord> live{TextRecord("live", std::nullopt, NOW - MIN, 0)};
  auto params = params_for(live, NOW);
  // A wanted id that is not found must not fall back to the live record, or the report would carry
  // another session's data.
  params.wanted_session = "absent";
  // A filled snapshot keeps the status from being "missing", and with it the "*" note disappears.
  params.snapshot = {{"k", 1}};
  built = ev::build_section(params);
  EXPECT_EQ(built.session_id, std::nullopt);
  EXPECT_EQ(built.window.basis, ev::WindowBasis::NoSession);
  EXPECT_EQ(built.section["status"], "partial");  // a snapshot is there
  EXPECT_EQ(missing_paths(built.section),
            (std::vector<std::string>{"series/reporter_not_in_session", "events/reporter_not_in_session"}));

  // An empty wanted id counts as none: the live record is chosen.
  params.wanted_session = "";
  EXPECT_EQ(ev::build_section(params).session_id, "live");
}

// Shows that one note is enough to turn the status to "partial", and who explains a column that
// holds only nulls.
TEST(EvidenceSection, PresentWithoutAnyNote) {
  std::vector<TextRecord> records{TextRecord("s", std::nullopt, NOW - MIN, 7)};
  records[0].push_row(text_row(NOW - 30'000, "a", true));
  auto params = params_for(records, NOW);
  // The caller's own note on "never" stands in for the one the builder would add.
  params.column_notes = {ev::Missing{"series.never", ev::Reason::NotReported, std::nullopt, std::nullopt}};
  auto built = ev::build_section(params);
  EXPECT_EQ(built.section["status"], "partial");  // the column note counts
  params.column_notes.clear();
  // With no callback for reasons the section must still build, and the note falls back to
  // "not_collected".
  params.missing_reason = nullptr;
  built = ev::build_section(params);
  // "never" is all null: the builder explains it.
  EXPECT_EQ(missing_paths(built.section), (std::vector<std::string>{"series.never/not_collected"}));
}

// Traces four rows and three events through the builder. The rows end 1, 2, 3 and 4 seconds after
// the series base, and the events lie at the base, inside the third window and far past the last
// one.
TEST(EvidenceSection, SeriesCellsDictAndEvents) {
  std::vector<TextRecord> records{TextRecord("s", std::string("peer-1"), NOW - 10 * MIN, 42)};
  auto& r = records[0];
  const std::uint64_t first = NOW - 9 * MIN;
  r.push_row(text_row(first, "b", true));
  r.push_row(text_row(first + 1000, "a", false));
  r.push_row(text_row(first + 2000, "b", std::nullopt));
  r.push_row(text_row(first + 3000, std::nullopt, true));
  // The base is first - 1000, so this event has dt 0 and falls in window 0.
  r.push_event({first - 1000, "session_start", {}});  // at the series base
  r.push_event({first + 1500, "host_busy", {{"state", std::string("busy")}, {"severity", std::int64_t{2}}}});
  // The field named "i" is there to show that an event's own fields overwrite the computed ones.
  r.push_event({first + 99'000, "late", {{"i", std::int64_t{77}}}});  // after the last window
  auto params = params_for(records, NOW);
  params.notes = {ev::Missing{"snapshot.x", ev::Reason::NotCollected, std::nullopt, std::nullopt}};
  params.column_notes = {ev::Missing{"series.never", ev::Reason::NotReported, std::nullopt, std::nullopt}};
  auto s = ev::build_section(params).section;
  // Texts are replaced by indexes into the dictionary in order of first appearance: "b" is 0 and
  // "a" is 1. The second "b" reuses 0, and an absent label stays null.
  EXPECT_EQ(s["series"]["label"], SectionJson::parse("[0,1,0,null]"));
  EXPECT_EQ(s["series"]["flag"], SectionJson::parse("[true,false,null,true]"));
  EXPECT_EQ(s["series"]["never"], SectionJson::parse("[null,null,null,null]"));
  EXPECT_EQ(s["dict"], SectionJson::parse(R"({"label":["b","a"]})"));
  EXPECT_EQ(s["clock"]["t0_unix_ms"], first - 1000);  // first row's time less its window
  EXPECT_EQ(s["clock"]["mono_origin_us"], 42);
  EXPECT_EQ(s["events"][0].dump(), R"({"dt_ms":0,"i":0,"type":"session_start"})");
  // The offset is 1500 + 1000 = 2500 ms. The windows end at 1000, 2000, 3000 and 4000, so the
  // first end not below it is the third, index 2.
  EXPECT_EQ(s["events"][1].dump(), R"({"dt_ms":2500,"i":2,"severity":2,"state":"busy","type":"host_busy"})");
  // The offset is 99000 + 1000 = 100000 ms, past the last end. The computed index would be 3, the
  // last window.
  EXPECT_EQ(s["events"][2].dump(), R"({"dt_ms":100000,"i":77,"type":"late"})");  // the field replaces "i"
  // Caller notes first; the column note explains "never", so the builder adds none for it.
  EXPECT_EQ(missing_paths(s), (std::vector<std::string>{"snapshot.x/not_collected", "series.never/not_reported"}));
  EXPECT_EQ(s["provenance"]["session_id"], "s");
}

// Checks the limits of 1800 rows and 500 events, and that entries evicted earlier from the record
// are added to the dropped count.
TEST(EvidenceSection, RowAndEventCaps) {
  std::vector<TextRecord> records{TextRecord("s", std::nullopt, NOW - 20 * MIN, 0)};
  auto& r = records[0];
  r.rows.clear();
  // The rows are put in directly, not through push_row, so the record's own bookkeeping plays no
  // part. 2000 rows at 500 ms span less than 17 minutes and all lie inside the 20-minute session.
  for (std::uint64_t i = 0; i < 2000; ++i) r.rows.push_back(text_row(NOW - 20 * MIN + i * 500));
  r.rows.push_front(text_row(NOW - 2 * 60 * MIN));  // before the window's lower pad: not taken
  auto built = ev::build_section(params_for(records, NOW));
  EXPECT_EQ(built.section["series"]["window_ms"].size(), 1800u);
  EXPECT_EQ(missing_paths(built.section)[0], "series/over_cap_truncated");
  // 2000 rows in the window less the 1800 kept gives 200. The extra old row at the front is
  // outside the window and is not counted.
  EXPECT_EQ(built.section["missing"][0]["dropped_windows"], 200);

  r.evicted_rows = 50;
  // The evicted rows count when the newest of them is no older than one minute before the window's
  // start: 200 + 50 = 250.
  r.newest_evicted_unix_ms = NOW - 20 * MIN - MIN;  // inside the lower pad
  built = ev::build_section(params_for(records, NOW));
  EXPECT_EQ(built.section["missing"][0]["dropped_windows"], 250);
  // One millisecond earlier the evicted rows lie wholly before the window, so the count goes back
  // to 200.
  r.newest_evicted_unix_ms = NOW - 20 * MIN - MIN - 1;  // before it
  built = ev::build_section(params_for(records, NOW));
  EXPECT_EQ(built.section["missing"][0]["dropped_windows"], 200);

  // Evicted events always show, even with few events.
  std::vector<TextRecord> few{TextRecord("e", std::nullopt, NOW - MIN, 0)};
  few[0].push_row(text_row(NOW - 30'000, "x", true));
  few[0].push_event({NOW - 20'000, "x", {}});
  // One event is far below the limit, yet the three evicted ones must still be reported.
  few[0].evicted_events = 3;
  built = ev::build_section(params_for(few, NOW));
  EXPECT_EQ(missing_paths(built.section), (std::vector<std::string>{"series.never/not_collected",
                                                                    "events/over_cap_truncated"}));
  EXPECT_EQ(built.section["missing"][1]["dropped_windows"], 3);

  // Together with the first event this makes 521, so 21 are over the limit of 500. The note adds
  // the 3 evicted ones to that and shows 24.
  for (int i = 0; i < 520; ++i) few[0].push_event({NOW - 10'000, "y", {}});
  built = ev::build_section(params_for(few, NOW));
  EXPECT_EQ(built.section["events"].size(), 500u);
  EXPECT_EQ(built.section["missing"][1]["dropped_windows"], 21 + 3);
}

// Checks which other sessions are listed beside the chosen one, and what disappears when the scope
// is not full.
TEST(EvidenceSection, ScopeAndRecentSessions) {
  std::vector<TextRecord> records;
  records.emplace_back("newer", std::nullopt, NOW - MIN, 0);      // started after the chosen one
  records.emplace_back("chosen", std::nullopt, NOW - 5 * MIN, 0);
  records.emplace_back("old-1", std::nullopt, NOW - 50 * MIN, 0);
  records.emplace_back("old-2", std::nullopt, NOW - 60 * MIN, 0);
  records.emplace_back("old-3", std::nullopt, NOW - 70 * MIN, 0);
  records[0].ended_unix_ms = NOW;
  // This record has no end time, so the time of its last row is expected as the end, with
  // "unknown" as the reason.
  records[2].push_row(text_row(NOW - 45 * MIN));  // live, last row after its start
  records[3].ended_unix_ms = NOW - 59 * MIN;
  records[3].end_reason = "peer_closed";
  records[3].superseded = true;
  records[1].push_row(text_row(NOW - 4 * MIN, "x"));
  auto params = params_for(records, NOW);
  params.wanted_session = "chosen";
  params.withheld_columns = {"label"};
  auto built = ev::build_section(params);
  // Only two are listed: "newer" started after the chosen session, and "old-3" is beyond the two
  // most recent earlier ones.
  EXPECT_EQ(built.recent_sessions, 2u);
  // The newest comes first. "windows" is the number of rows, and "summary" is what the callback in
  // params_for returned for that record.
  EXPECT_EQ(built.section["recent_sessions"].dump(),
            R"([{"end_reason":"unknown","ended_unix_ms":)" + std::to_string(NOW - 45 * MIN) +
                R"(,"peer_device_id":null,"session_id":"old-1","started_unix_ms":)" + std::to_string(NOW - 50 * MIN) +
                R"(,"summary":{"rows":1},"superseded":false,"windows":1},)"
                R"({"end_reason":"peer_closed","ended_unix_ms":)" + std::to_string(NOW - 59 * MIN) +
                R"(,"peer_device_id":null,"session_id":"old-2","started_unix_ms":)" + std::to_string(NOW - 60 * MIN) +
                R"(,"summary":{"rows":0},"superseded":true,"windows":0}])");
  EXPECT_TRUE(built.section["series"].contains("label"));  // full scope withholds nothing

  // The same input with a narrower scope: the withheld column must leave both the series and the
  // dictionary, since the dictionary alone would still reveal its texts.
  params.full_scope = false;
  built = ev::build_section(params);
  EXPECT_FALSE(built.section["series"].contains("label"));
  EXPECT_FALSE(built.section["dict"].contains("label"));
  // The list stays in the section as an empty array, and a note says why it is empty.
  EXPECT_EQ(built.section["recent_sessions"], SectionJson::array());
  const auto paths = missing_paths(built.section);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "series.label/withheld_privacy_scope"), paths.end());
  // The note on the recent sessions is expected after all the others.
  EXPECT_EQ(paths.back(), "recent_sessions/withheld_privacy_scope");
}

// Pins the exact set of keys and the provenance text, so an added or renamed key shows up here.
// validate_section refuses top-level keys it does not know.
TEST(EvidenceSection, TopLevelKeysAndProvenance) {
  std::vector<TextRecord> records{TextRecord("s", std::nullopt, NOW - MIN, 0)};
  auto params = params_for(records, NOW);
  params.device_id = "dev-1";
  params.producer_build = "1.2.3+abcdef0";
  auto s = ev::build_section(params).section;
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"clock", "dict", "events", "missing", "provenance", "recent_sessions",
                                            "schema", "section", "snapshot", "status"}));  // no rows: no series
  // The build string has the accepted form, three numbers and seven hex digits.
  EXPECT_EQ(s["provenance"].dump(),
            R"({"collected_at_unix_ms":1700000000000,"collected_by":"reporter","consent":"reporter",)"
            R"("device_id":"dev-1","producer":"desktop","producer_build":"1.2.3+abcdef0","producer_version":"1.2.3",)"
            R"("report_id":"report-1","session_id":"s"})");
  // A chosen session without rows gives one note for the series as a whole, not one per column,
  // and none for the empty events.
  EXPECT_EQ(missing_paths(s), (std::vector<std::string>{"series/not_collected"}));
}

// ------------------------------------------------------------------ byte caps

std::string random_token(std::mt19937& rng) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(24, 'x');
  // The `- 1` leaves out the terminating zero of the array, so only letters and digits are drawn.
  for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

// Makes a section of 20 equally long columns, one of them "window_ms", filled with random numbers.
// The standard fixes the output of mt19937 for a given seed, so each run gets the same data.
SectionJson big_section(std::size_t rows, std::size_t events, std::uint32_t seed) {
  std::mt19937 rng(seed);
  SectionJson s = {{"schema", "cv-bundle/3"}, {"status", "present"}, {"missing", SectionJson::array()}};
  SectionJson series = SectionJson::object();
  for (int c = 0; c < 20; ++c) {
    SectionJson cells = SectionJson::array();
    for (std::size_t i = 0; i < rows; ++i) cells.push_back(rng() % 4'000'000'000u);
    series[c == 0 ? std::string("window_ms") : "c" + std::to_string(c)] = std::move(cells);
  }
  s["series"] = std::move(series);
  SectionJson ev_array = SectionJson::array();
  for (std::size_t i = 0; i < events; ++i) ev_array.push_back({{"type", random_token(rng)}, {"i", i}});
  s["events"] = std::move(ev_array);
  return s;
}

// Steers the shrink loop through a made-up gzip measure, so the exact number of rounds can be
// checked.
TEST(EvidenceByteCaps, ShrinkSequenceWithAMeasure) {
  // A measure that says "too big" while more than 50 rows remain.
  SectionJson s = big_section(100, 7, 1);
  std::vector<std::size_t> rows_seen;
  // The measure ignores the text it is given and looks at `s` itself. This works because
  // fit_byte_caps changes the section in place before it measures again.
  auto measure = [&](std::string_view) {
    rows_seen.push_back(s["series"]["window_ms"].size());
    return rows_seen.back() > 50 ? ev::SECTION_GZIP_CAP + 1 : std::size_t{10};
  };
  const std::string out = ev::fit_byte_caps(s, measure);
  // Events go first (one round), then a tenth of the rows per round: 100, 90, 81, ...
  EXPECT_EQ(rows_seen, (std::vector<std::size_t>{100, 100, 90, 81, 73, 66, 60, 54, 49}));
  EXPECT_EQ(out, ev::section_text(s));
  EXPECT_EQ(s["events"], SectionJson::array());
  EXPECT_EQ(s["status"], "partial");
  // Seven rounds of dropping rows still leave a single "series" note with the sum, because
  // push_truncation adds to the note it finds.
  EXPECT_EQ(s["missing"].dump(),
            R"([{"dropped_windows":7,"path":"events","reason":"over_cap_truncated","since_unix_ms":null},)"
            R"({"dropped_windows":51,"path":"series","reason":"over_cap_truncated","since_unix_ms":null}])");
  // All columns must lose the same rows, or the cells of one row would no longer line up.
  for (const auto& [name, cells] : s["series"].items()) EXPECT_EQ(cells.size(), 49u) << name;
}

TEST(EvidenceByteCaps, ShrinksToTheRealCaps) {
  // Random digits: about 1.3 MiB of JSON that gzip cannot squeeze under 256 KiB.
  SectionJson s = big_section(6000, 2000, 2);
  // Makes sure the input really starts above the JSON cap; otherwise the count of calls below
  // would prove nothing.
  ASSERT_GT(ev::section_text(s).size(), ev::SECTION_JSON_CAP);
  std::size_t calls_over_cap = 0;
  auto measure = [&](std::string_view text) {
    // Counts measurements of text over the JSON cap. The expected 0 shows that the length is
    // tested before the costlier measure runs.
    if (text.size() > ev::SECTION_JSON_CAP) ++calls_over_cap;
    // A gzip-like measure: random decimal digits compress to a bit under half.
    return text.size() * 45 / 100;
  };
  const std::string out = ev::fit_byte_caps(s, measure);
  EXPECT_EQ(calls_over_cap, 0u);
  EXPECT_LE(out.size(), ev::SECTION_JSON_CAP);
  EXPECT_LE(measure(out), ev::SECTION_GZIP_CAP);
  EXPECT_EQ(s["missing"][0]["path"], "events");
  EXPECT_EQ(s["missing"][0]["dropped_windows"], 2000);
  EXPECT_EQ(s["missing"][1]["path"], "series");
  // Rows reported as dropped and rows still present must add up to the original 6000, so no round
  // goes uncounted.
  EXPECT_EQ(s["missing"][1]["dropped_windows"].get<std::size_t>() + s["series"]["window_ms"].size(), 6000u);
  // A section that fits comes back unchanged.
  SectionJson again = s;
  // Shrinking a section that already fits must change nothing, and it returns the same text.
  EXPECT_EQ(ev::fit_byte_caps(again, measure), out);
}

// With no events and no series there is nothing to remove. The loop has to stop at once, return
// the text although it is over the cap, and add no note about a loss that did not happen.
TEST(EvidenceByteCaps, NothingLeftToDrop) {
  SectionJson s = {{"schema", "cv-bundle/3"}, {"missing", SectionJson::array()}, {"snapshot", {{"x", "y"}}}};
  const std::string text = ev::section_text(s);
  EXPECT_EQ(ev::fit_byte_caps(s, [](std::string_view) { return ev::SECTION_GZIP_CAP + 1; }), text);
  EXPECT_EQ(s["missing"], SectionJson::array());
}

// Covers a first note, adding to it, and a section that has no place for notes.
TEST(EvidenceByteCaps, PushTruncation) {
  SectionJson s = {{"status", "present"}, {"missing", SectionJson::array()}};
  ev::push_truncation(s, "series", 5);
  EXPECT_EQ(s["status"], "partial");
  // The same path and reason again: 5 + 2 = 7 in the one note, not a second entry.
  ev::push_truncation(s, "series", 2);
  EXPECT_EQ(s["missing"].size(), 1u);
  EXPECT_EQ(s["missing"][0]["dropped_windows"], 7);
  s["missing"][0].erase("dropped_windows");  // absent counts as 0
  ev::push_truncation(s, "series", 1);
  EXPECT_EQ(s["missing"][0]["dropped_windows"], 1);
  // Without a "missing" array the call does nothing at all, so the status stays "present" as well.
  SectionJson none = {{"status", "present"}};
  ev::push_truncation(none, "events", 1);
  EXPECT_EQ(none.dump(), R"({"status":"present"})");
}

// ------------------------------------------------------------------ helpers

TEST(EvidenceHelpers, BuildClass) {
  // The long commits test the upper length: 40 hex digits pass and 41 do not. The bare 40 digits
  // fail because the three version numbers are absent.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3", true},          {"1.2.3+abcdef0", true},   {"10.20.30+0123456789abcdef0123456789abcdef012345678", false},
      {"1.2", false},           {"1.2.3+ABCDEF0", false},  {"1.2.3+abc", false},
      {"1.2.3+", false},        {"1..3", false},           {"a.b.c", false},
      {"1.2.3.4", false},       {"", false},               {"0123456789abcdef0123456789abcdef01234567", false},
      {"1.2.3+0123456789abcdef0123456789abcdef01234567", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ev::is_build_class(c.text), c.ok) << c.text;
  EXPECT_EQ(ev::build_or_null(std::string("1.2.3")), "1.2.3");
  // Text that is present but malformed gives the same null as absent text.
  EXPECT_EQ(ev::build_or_null(std::string("abc")), nullptr);
  EXPECT_EQ(ev::build_or_null(std::nullopt), nullptr);
}

// The sorted samples are 1, 3 and 5. At 95 the rank is (285 + 99) / 100 = 3, the last one; at 0
// the first is used; and 250 is treated as 100.
TEST(EvidenceHelpers, Percentile) {
  const std::vector<std::int64_t> three{5, 1, 3};
  struct Case {
    std::vector<std::int64_t> samples;
    std::uint32_t p;
    std::optional<std::int64_t> want;
  } cases[] = {
      {three, 50, 3}, {three, 95, 5}, {three, 0, 1}, {three, 100, 5}, {three, 250, 5}, {{}, 50, std::nullopt},
      {{7}, 0, 7},    {{7}, 99, 7},
      // 70 samples at 90: ceil(63) - 1 = index 62 exactly (no floating-point rounding up).
      {[] { std::vector<std::int64_t> v; for (int i = 1; i <= 70; ++i) v.push_back(i); return v; }(), 90, 63},
      {{-4, -9, 2}, 10, -9},
  };
  // For 70 samples at 90 the rank is (6300 + 99) / 100 = 63, which is index 62 and holds the value
  // 63.
  for (const auto& c : cases) EXPECT_EQ(ev::percentile(c.samples, c.p), c.want) << c.p;
}

TEST(EvidenceHelpers, RoundingAndSaturation) {
  EXPECT_EQ(ev::sat_u32(5), 5u);
  EXPECT_EQ(ev::sat_u32(1ull << 40), UINT32_MAX);
  struct Kb {
    std::uint64_t bytes;
    // The pairs sit on both sides of each rounding step, and UINT64_MAX checks that adding 500
    // does not wrap round to a small result.
    std::uint32_t kb;
  } kbs[] = {{0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {UINT64_MAX, UINT32_MAX}};
  for (const auto& c : kbs) EXPECT_EQ(ev::bytes_to_kb(c.bytes), c.kb) << c.bytes;
  // Halves go away from zero on both sides, unlike rounding to even, which would turn 2.5 into 2.
  EXPECT_EQ(ev::i32_round(-1.5), -2);
  EXPECT_EQ(ev::i32_round(2.5), 3);
  EXPECT_EQ(ev::i32_round(-3e12), INT32_MIN);
  EXPECT_EQ(ev::i32_round(3e12), INT32_MAX);
  EXPECT_EQ(ev::i32_round(std::nan("")), std::nullopt);
  // Negative zero is not less than zero and passes, while -0.1 on the next line is refused before
  // it is rounded.
  EXPECT_EQ(ev::u32_round(-0.0), 0u);
  EXPECT_EQ(ev::u32_round(-0.1), std::nullopt);
  EXPECT_EQ(ev::u32_round(0.5), 1u);
  EXPECT_EQ(ev::u32_round(5e12), UINT32_MAX);
  EXPECT_EQ(ev::u32_round(INFINITY), std::nullopt);
}

// Each accepted word maps to one of the fixed names, and the fixed names map to themselves. Other
// capitals, a leading space and empty text all give "unknown", because the input is neither
// trimmed nor folded.
TEST(EvidenceHelpers, TransportEnum) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"lan", "lan"},        {"tailscale", "tailscale"}, {"relay", "relay-ws"}, {"ws", "relay-ws"},
               {"relay-ws", "relay-ws"}, {"quic", "relay-quic"}, {"relay-quic", "relay-quic"}, {"p2p", "p2p-udp"},
               {"p2p-udp", "p2p-udp"}, {"LAN", "unknown"},       {" lan", "unknown"},     {"", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(ev::transport_enum(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace section_test
