// The viewer's evidence: the row of one tick, the recorder, its section and summary.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "corvane_testkit/golden.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_viewer_core/io/evidence.h"

namespace viewer_evidence_test {
namespace {
namespace fs = std::filesystem;
namespace ev = corvane_viewer_core::evidence;
using ev::SectionJson;
using corvane_testkit::TempDir;

// A fixed start time keeps rows, events and the golden section the same on each run. The last test
// also uses it as a lower bound for the real clock.
constexpr std::uint64_t T0 = 1'700'000'000'000;

// The baseline that tests change one field at a time. Both round-trip times and the one-way-delay
// statistics stay unset, so a test that needs them must add them. Its 250,000 bytes per second
// become 2,000 kbit/s in a row.
ev::ViewerTick tick(std::uint64_t unix_ms) {
  ev::ViewerTick t;
  t.unix_ms = unix_ms;
  t.window_ms = 1000;
  t.received_fps = 30;
  t.throughput_bps = 250'000;
  t.skips = 0;
  t.jitter_ms = 2.5;
  t.decode_fps = 30;
  t.max_gap_ms = 40;
  t.bytes_rx = 250'000;
  t.depth = 1;
  return t;
}

// Sets the timestamp only, which leaves the measured columns null. The reader and summary tests
// depend on that.
ev::ViewerRow row_at(std::uint64_t unix_ms) {
  ev::ViewerRow r;
  r.unix_ms = unix_ms;
  return r;
}

// Values that are not finite, and a negative throughput, become null, while values too large for
// their column stop at its maximum. Scaling comes before rounding, and halves go away from zero:
// 29.97 fps times 10 is 299.7 and gives 300, a slope of -0.015 times 100 is -1.5 and gives -2, and
// 62.5 bytes per second are 0.5 kbit/s and give 1. Kilobytes count 1,000 bytes, so 1,499 gives 1
// and 1,500 gives 2.
TEST(ViewerRow, RoundingRules) {
  struct Case {
    const char* what;
    std::function<void(ev::ViewerTick&)> change;
    // An empty optional never equals a number, so a check such as `== 0u` also proves that the
    // column was filled in.
    std::function<bool(const ev::ViewerRow&)> check;
  } cases[] = {
      {"NaN jitter", [](auto& t) { t.jitter_ms = std::nan(""); }, [](const auto& r) { return !r.jitter_ms10; }},
      {"negative throughput", [](auto& t) { t.throughput_bps = -1; }, [](const auto& r) { return !r.throughput_kbps; }},
      {"infinite decode rate", [](auto& t) { t.decode_fps = INFINITY; }, [](const auto& r) { return !r.decode_fps10; }},
      {"-0 gap", [](auto& t) { t.max_gap_ms = -0.0; }, [](const auto& r) { return r.max_gap_ms == 0u; }},
      {"window 999.5", [](auto& t) { t.window_ms = 999.5; }, [](const auto& r) { return r.window_ms == 1000u; }},
      {"window 999.49", [](auto& t) { t.window_ms = 999.49; }, [](const auto& r) { return r.window_ms == 999u; }},
      {"rate 5e9", [](auto& t) { t.received_fps = 5e9; }, [](const auto& r) { return r.received_fps10 == UINT32_MAX; }},
      {"fps tenths", [](auto& t) { t.received_fps = 29.97; }, [](const auto& r) { return r.received_fps10 == 300u; }},
      {"throughput kbps", [](auto& t) { t.throughput_bps = 1'000'000; },
       [](const auto& r) { return r.throughput_kbps == 8000u; }},
      {"throughput half", [](auto& t) { t.throughput_bps = 62.5; },
       [](const auto& r) { return r.throughput_kbps == 1u; }},  // 0.5 kbit/s rounds away from zero
      {"owd slope -0.015",
       [](auto& t) { t.owd = ev::ViewerTick::Owd{1.25, -0.015, 9}; },
       [](const auto& r) { return r.owd_slope_x100 == -2 && r.owd_min_ms10 == 13u && r.owd_samples == 9u; }},
      {"no owd", [](auto&) {},
       [](const auto& r) { return !r.owd_min_ms10 && !r.owd_slope_x100 && !r.owd_samples; }},
      {"owd NaN slope", [](auto& t) { t.owd = ev::ViewerTick::Owd{1, std::nan(""), 2}; },
       [](const auto& r) { return !r.owd_slope_x100 && r.owd_samples == 2u; }},
      {"bytes 1499", [](auto& t) { t.bytes_rx = 1499; }, [](const auto& r) { return r.bytes_rx_kb == 1u; }},
      {"bytes 1500", [](auto& t) { t.bytes_rx = 1500; }, [](const auto& r) { return r.bytes_rx_kb == 2u; }},
      {"bytes 499", [](auto& t) { t.bytes_rx = 499; }, [](const auto& r) { return r.bytes_rx_kb == 0u; }},
      {"skips saturate", [](auto& t) { t.skips = 1ull << 33; }, [](const auto& r) { return r.skips == UINT32_MAX; }},
      {"rtt clamped", [](auto& t) { t.rtt_ms = UINT32_MAX; t.relay_leg_rtt_ms = 17; },
       [](const auto& r) { return r.rtt_ms == INT32_MAX && r.relay_leg_rtt_ms == 17; }},
      {"no rtt", [](auto&) {}, [](const auto& r) { return !r.rtt_ms && !r.relay_leg_rtt_ms; }},
      {"always set", [](auto& t) { t.depth = 0; t.skips = 0; t.bytes_rx = 0; },
       [](const auto& r) { return r.depth == 0u && r.skips == 0u && r.bytes_rx_kb == 0u; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new baseline, so a change cannot leak into the next one.
    auto t = tick(T0);
    c.change(t);
    EXPECT_TRUE(c.check(ev::ViewerRow::from_tick(t))) << c.what;
  }
}

// Cells are found by position, so moving a column changes what these indexes mean. The timestamp
// is not among the 38 columns; it is kept beside them in the row.
TEST(ViewerRow, ColumnsAndCells) {
  const auto columns = ev::ViewerRow::columns();
  ASSERT_EQ(columns.size(), 38u);
  EXPECT_EQ(columns[0], "window_ms");
  EXPECT_EQ(columns[13], "bytes_rx_kb");
  EXPECT_EQ(columns[14], "frames_rx");
  EXPECT_EQ(columns[37], "input_eps");
  auto t = tick(T0);
  t.rtt_ms = 12;
  t.owd = ev::ViewerTick::Owd{1, -0.5, 3};
  const auto row = ev::ViewerRow::from_tick(t);
  EXPECT_EQ(row.cell(0), ev::Cell::integer(1000));
  // The slope is stored in hundredths: -0.5 times 100 is -50.
  EXPECT_EQ(row.cell(9), ev::Cell::integer(-50));
  EXPECT_EQ(row.cell(11), ev::Cell::integer(12));
  EXPECT_EQ(row.cell(12), ev::Cell::null());
  // The loop runs two places past the last column, index 37, so an index out of range must also
  // give a null cell.
  for (std::size_t i = 14; i < 40; ++i) EXPECT_TRUE(row.cell(i).is_null()) << i;
  auto back = ev::ViewerRow::from_json(row.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, row);
  // Columns absent from the stored text read back as null, which makes this row equal to one with
  // a timestamp alone.
  auto bare = ev::ViewerRow::from_json(ev::RecordJson::parse(R"({"unix_ms":5})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, row_at(5));
}

// The row's file form, in its key order, and the stored-record rules its
// reader applies to each member.
TEST(ViewerRow, FileFormAndReader) {
  auto text = corvane_core::json::dump_compact(row_at(1500).to_json());
  ASSERT_TRUE(text);
  // Empty columns are written as null instead of being left out. The columns from index 14 on do
  // not appear in the file at all.
  EXPECT_EQ(*text,
            R"({"unix_ms":1500,"window_ms":null,"received_fps10":null,"throughput_kbps":null,"skips":null,)"
            R"("jitter_ms10":null,"depth":null,"decode_fps10":null,"max_gap_ms":null,"owd_min_ms10":null,)"
            R"("owd_slope_x100":null,"owd_samples":null,"rtt_ms":null,"relay_leg_rtt_ms":null,"bytes_rx_kb":null})");
  // The timestamp is required and the other members may be absent. A number must be written as a
  // plain integer, so 5.0 and 1e3 fail although their values are whole, and it must fit its
  // column: 2147483648 is one too many for a signed round-trip time and 4294967296 for an unsigned
  // size. A member the reader does not use, such as frames_rx, may hold anything.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"unix_ms":1})", true},
      {R"({"window_ms":1})", false},
      {R"({"unix_ms":1,"skips":-1})", false},
      {R"({"unix_ms":1,"rtt_ms":2147483648})", false},
      {R"({"unix_ms":1,"rtt_ms":-2147483648})", true},
      {R"({"unix_ms":1,"owd_slope_x100":-5,"relay_leg_rtt_ms":-1})", true},
      {R"({"unix_ms":1,"depth":1e3})", false},
      {R"({"unix_ms":1,"depth":5.0})", false},
      {R"({"unix_ms":1,"depth":"5"})", false},
      {R"({"unix_ms":1,"bytes_rx_kb":4294967296})", false},
      {R"({"unix_ms":1,"frames_rx":"not read"})", true},
      {R"({"unix_ms":1,"depth":1,"depth":2})", false},
  };
  for (const auto& c : cases) {
    // Keeping duplicates lets both `depth` members through the parser, so it is the row reader
    // that has to refuse them.
    const auto json = corvane_core::json::parse(c.text, corvane_core::json::DuplicateKeys::Keep);
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(ev::ViewerRow::from_json(*json).has_value(), c.ok) << c.text;
  }
}

// Follows one record from start to end and compares the copy in memory with the file. Calls that
// name another session id must leave the live record alone.
TEST(ViewerRecorder, SessionLifecycle) {
  TempDir tmp;
  ev::ViewerEvidence rec(tmp.path());
  rec.note_tick(tick(T0));  // no live record: dropped
  rec.begin_session("view-1", "ws", T0, 55);
  rec.begin_session("view-1", "lan", T0 + 5, 66);  // same id: nothing changes
  const auto* live = rec.store().live();
  ASSERT_NE(live, nullptr);
  // The fact holds a normalised name: the session began with "ws" and is recorded as "relay-ws".
  EXPECT_EQ(live->facts.at("transport"), ev::EvVal(std::string("relay-ws")));
  EXPECT_EQ(live->events.size(), 1u);
  EXPECT_EQ(live->events[0], (ev::EventRec{T0, "session_start", {}}));
  // Still the origin from the first call; 66 here would mean that the repeated start had reset the
  // record.
  EXPECT_EQ(live->mono_origin_us, 55u);
  EXPECT_EQ(live->peer_device_id, std::nullopt);
  const fs::path file = tmp.path() / "session-view-1.json";
  // The file exists from the start of the session, before a single tick is stored.
  ASSERT_TRUE(fs::exists(file));

  // Loads the records from disk on each call, so it shows what the recorder has written and not
  // what it holds in memory.
  auto rows_on_disk = [&] { return ev::load_records<ev::ViewerRow>(tmp.path()).at(0).rows.size(); };
  for (int i = 0; i < 59; ++i) rec.note_tick(tick(T0 + 1000 * (i + 1)));
  EXPECT_EQ(rows_on_disk(), 0u);  // the 59th tick does not rewrite
  rec.note_tick(tick(T0 + 60'000));
  EXPECT_EQ(rows_on_disk(), 60u);  // the 60th does
  rec.note_tick(tick(T0 + 61'000));
  // The 61st row waits in memory for the next rewrite, or for the end of the session.
  EXPECT_EQ(rows_on_disk(), 60u);

  // One attempt more than a record keeps: indexes 0 to 7 become facts and the ninth is dropped.
  std::vector<ev::PathAttempt> nine(9, ev::PathAttempt::succeeded(ev::PathAttempt::Kind::Relay));
  nine[0] = ev::PathAttempt::skipped(ev::PathAttempt::Kind::Lan, ev::PathAttempt::SkipReason::NoDirectCandidate);
  rec.note_path_attempts(std::string_view("other"), nine);  // not the live id
  EXPECT_FALSE(rec.store().live()->facts.contains("attempt0"));
  rec.note_path_attempts(std::nullopt, nine);
  const auto& facts = rec.store().live()->facts;
  // A fact reads kind, outcome and reason, joined by colons. A success has no reason and writes
  // "none" in that place.
  EXPECT_EQ(facts.at("attempt0"), ev::EvVal(std::string("lan:skipped:no_direct_candidate")));
  EXPECT_EQ(facts.at("attempt7"), ev::EvVal(std::string("relay:succeeded:none")));
  EXPECT_FALSE(facts.contains("attempt8"));

  // Ending under the wrong id must neither close the record nor add an event to it.
  rec.end_session(std::string_view("other"), "peer_closed", T0 + 70'000);
  EXPECT_NE(rec.store().live(), nullptr);
  EXPECT_EQ(rec.store().live()->events.size(), 1u);
  rec.end_session(std::string_view("view-1"), "peer_closed", T0 + 70'000);
  EXPECT_EQ(rec.store().live(), nullptr);
  auto stored = ev::load_records<ev::ViewerRow>(tmp.path());
  ASSERT_EQ(stored.size(), 1u);
  // Ending the session also writes the row that was still only in memory: 60 rows plus 1.
  EXPECT_EQ(stored[0].rows.size(), 61u);
  EXPECT_EQ(stored[0].end_reason, "peer_closed");
  EXPECT_FALSE(stored[0].superseded);
  // The reason is stored twice, as a field of the record and inside its last event, and the two
  // must agree.
  EXPECT_EQ(stored[0].events.back(),
            (ev::EventRec{T0 + 70'000, "session_end", {{"end_reason", std::string("peer_closed")}}}));
}

// Staging holds a single list: a second call replaces the first instead of adding to it, and
// taking the list empties it. Without that, attempts from one connection could show up in the next
// session.
TEST(ViewerRecorder, StagedAttempts) {
  using K = ev::PathAttempt::Kind;
  ev::stage_path_attempts({ev::PathAttempt::succeeded(K::Lan)});
  ev::stage_path_attempts({ev::PathAttempt::succeeded(K::Tailscale)});  // replaces
  EXPECT_EQ(ev::take_staged_path_attempts(), (std::vector<ev::PathAttempt>{ev::PathAttempt::succeeded(K::Tailscale)}));
  EXPECT_TRUE(ev::take_staged_path_attempts().empty());
  EXPECT_EQ(ev::PathAttempt::skipped(K::Tailscale, ev::PathAttempt::SkipReason::PathPolicyNoTailscale).to_fact(),
            "tailscale:skipped:path_policy_no_tailscale");
}

// A LAN skip is listed when the plan has no LAN candidate. For Tailscale the policy comes first:
// when it forbids Tailscale that is the reason given, even with direct Tailscale switched off.
// Otherwise a missing tailnet address is reported only while direct Tailscale is on.
TEST(ViewerPaths, PlannedSkips) {
  using ep = corvane_viewer_core::endpoint_plan::EndpointCandidate;
  using CK = corvane_viewer_core::endpoint_plan::CandidateKind;
  using P = ev::PathPolicy;
  using K = ev::PathAttempt::Kind;
  using R = ev::PathAttempt::SkipReason;
  const std::vector<ep> relay_only{ep::relay()};
  const std::vector<ep> lan_and_relay{ep{std::string("ws://10.0.0.2:47800/ws"), CK::lan}, ep::relay()};
  const std::vector<ep> tailnet{ep{std::string("ws://100.64.0.2:47800/ws"), CK::tailscale}};
  struct Case {
    const char* what;
    P policy;
    bool tailscale_direct;
    std::vector<ep> plan;
    std::vector<ev::PathAttempt> want;
  } cases[] = {
      {"relay only, tailscale on", P::automatic, true, relay_only,
       {ev::PathAttempt::skipped(K::Lan, R::NoDirectCandidate), ev::PathAttempt::skipped(K::Tailscale, R::NoTailnetAddress)}},
      {"relay only, tailscale off", P::automatic, false, relay_only,
       {ev::PathAttempt::skipped(K::Lan, R::NoDirectCandidate)}},
      {"no_tailscale policy", P::no_tailscale, true, lan_and_relay,
       {ev::PathAttempt::skipped(K::Tailscale, R::PathPolicyNoTailscale)}},
      {"lan planned", P::never_relay, true, lan_and_relay,
       {ev::PathAttempt::skipped(K::Tailscale, R::NoTailnetAddress)}},
      {"tailnet planned", P::automatic, true, tailnet, {ev::PathAttempt::skipped(K::Lan, R::NoDirectCandidate)}},
      {"empty plan", P::no_tailscale, false, {},
       {ev::PathAttempt::skipped(K::Lan, R::NoDirectCandidate),
        ev::PathAttempt::skipped(K::Tailscale, R::PathPolicyNoTailscale)}},
  };
  for (const auto& c : cases) {
    // Comparing whole vectors fixes the order too, with the LAN skip ahead of the Tailscale one.
    EXPECT_EQ(ev::planned_skip_attempts(c.policy, c.tailscale_direct, c.plan), c.want) << c.what;
  }
}

// The transport that won is added at the end as a success, and a staged skip of the same kind is
// removed. With LAN and Tailscale skips staged, a "lan" session therefore keeps the Tailscale skip
// and adds the LAN success. The names "ws" and "relay-quic" count as relay, while "p2p" and
// unknown names add nothing. With nothing staged, a policy that forbids Tailscale supplies its own
// skip, unless the session did run over Tailscale.
TEST(ViewerPaths, SessionAttempts) {
  using P = ev::PathPolicy;
  using K = ev::PathAttempt::Kind;
  using R = ev::PathAttempt::SkipReason;
  const auto lan_skip = ev::PathAttempt::skipped(K::Lan, R::NoDirectCandidate);
  const auto ts_skip = ev::PathAttempt::skipped(K::Tailscale, R::NoTailnetAddress);
  const auto ts_policy = ev::PathAttempt::skipped(K::Tailscale, R::PathPolicyNoTailscale);
  const std::vector<ev::PathAttempt> staged{lan_skip, ts_skip};
  struct Case {
    const char* what;
    std::vector<ev::PathAttempt> staged;
    P policy;
    const char* transport;
    std::vector<ev::PathAttempt> want;
  } cases[] = {
      {"relay", staged, P::automatic, "relay", {lan_skip, ts_skip, ev::PathAttempt::succeeded(K::Relay)}},
      {"lan replaces its skip", staged, P::automatic, "lan", {ts_skip, ev::PathAttempt::succeeded(K::Lan)}},
      {"relay-quic", staged, P::automatic, "relay-quic", {lan_skip, ts_skip, ev::PathAttempt::succeeded(K::Relay)}},
      {"tailscale", staged, P::automatic, "tailscale", {lan_skip, ev::PathAttempt::succeeded(K::Tailscale)}},
      {"p2p keeps the staged list", staged, P::automatic, "p2p", staged},
      {"unknown keeps the staged list", staged, P::automatic, "carrier-pigeon", staged},
      {"nothing staged, no_tailscale, ws", {}, P::no_tailscale, "ws", {ts_policy, ev::PathAttempt::succeeded(K::Relay)}},
      {"nothing staged, no_tailscale, lan", {}, P::no_tailscale, "lan", {ts_policy, ev::PathAttempt::succeeded(K::Lan)}},
      {"nothing staged, automatic, lan", {}, P::automatic, "lan", {ev::PathAttempt::succeeded(K::Lan)}},
      {"nothing staged, tailscale", {}, P::no_tailscale, "tailscale", {ev::PathAttempt::succeeded(K::Tailscale)}},
      {"nothing staged, p2p", {}, P::no_tailscale, "p2p", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ev::session_path_attempts(c.staged, c.policy, c.transport), c.want) << c.what;
  }
  // A transport name without a matching kind yields an empty list, not a guess.
  EXPECT_EQ(ev::policy_attempts(P::automatic, "unknown"), std::vector<ev::PathAttempt>{});
}

// A synthetic viewer history: an earlier LAN session and a live relayed one.
ev::ViewerEvidence synthetic_viewer() {
  // Built without a directory, so the history lives in memory and the tests that share it leave no
  // files.
  ev::ViewerEvidence rec(std::nullopt);
  rec.begin_session("earlier-session-1", "lan", T0, 1'000);
  for (int i = 1; i <= 3; ++i) {
    auto t = tick(T0 + 1000 * static_cast<std::uint64_t>(i));
    // The three ticks carry round-trip times of 4, 5 and 6 ms.
    t.rtt_ms = 3 + static_cast<std::uint32_t>(i);
    rec.note_tick(t);
  }
  // Giving no id ends whichever session is live.
  rec.end_session(std::nullopt, "peer_closed", T0 + 3'500);

  const std::uint64_t t1 = T0 + 600'000;
  // The monotonic origin moves on by the same ten minutes as the wall clock: 1,000 µs plus 600,000
  // ms is 600,001,000 µs. Change one and the other has to follow.
  rec.begin_session("view-session-2", "relay", t1, 600'001'000);
  rec.note_path_attempts(std::string_view("view-session-2"),
                         std::vector<ev::PathAttempt>{
                             ev::PathAttempt::skipped(ev::PathAttempt::Kind::Lan,
                                                      ev::PathAttempt::SkipReason::NoDirectCandidate),
                             ev::PathAttempt::succeeded(ev::PathAttempt::Kind::Relay)});
  auto a = tick(t1 + 1000);
  a.rtt_ms = 48;
  a.relay_leg_rtt_ms = 20;
  // The only tick with one-way-delay statistics. That is enough for those columns not to be
  // entirely null, which AllNullColumnsAreExplained relies on.
  a.owd = ev::ViewerTick::Owd{12.34, 0.125, 30};
  rec.note_tick(a);
  auto b = tick(t1 + 2000);
  // Becomes a null cell, so the series has a gap between two measured values.
  b.jitter_ms = std::nan("");
  b.received_fps = 0;  // an idle window
  b.skips = 2;
  rec.note_tick(b);
  auto c = tick(t1 + 3000);
  c.rtt_ms = 52;
  // Both values end in a half and round up, to 181 and 1000.
  c.max_gap_ms = 180.5;
  c.window_ms = 999.5;
  rec.note_tick(c);
  // The second session is not ended, so sections built from this recorder describe one that is
  // still running.
  return rec;
}

TEST(ViewerSection, GoldenSynthetic) {
  const auto rec = synthetic_viewer();
  const std::uint64_t now = T0 + 610'000;
  // No session id is passed here, so the live session is the one reported.
  auto built = rec.section("1.2.3", std::string("1.2.3+abcdef0"), "desktop", "report-0001",
                           std::string("device-abc"), std::nullopt, now, true);
  EXPECT_EQ(built.session_id, "view-session-2");
  EXPECT_EQ(built.window, (ev::ReportWindow{T0 + 600'000, now, ev::WindowBasis::SessionStartToReport}));
  // Two sessions are on record and one of them is the subject of the report.
  EXPECT_EQ(built.recent_sessions, 1u);
  EXPECT_EQ(built.section["status"], "partial");
  EXPECT_EQ(ev::validate_section(built.section), std::nullopt);
  // The text is compared as a whole, so the indent of one space and the final newline belong to
  // the golden file as well.
  corvane_testkit::expect_matches_golden("viewer-core/tests/golden/viewer_section.json", built.section.dump(1) + "\n");
}

// A recorder without sessions must still produce a section that validates. What it cannot supply
// is listed under `missing` with a reason, and the status stays partial.
TEST(ViewerSection, NoSessionRecorded) {
  ev::ViewerEvidence rec(std::nullopt);
  auto s = rec.section("1.2.3", std::string("0123456789abcdef0123456789abcdef01234567"), "desktop", "report-1",
                       std::nullopt, std::nullopt, T0, true)
               .section;
  EXPECT_EQ(s["status"], "partial");
  EXPECT_EQ(s["snapshot"]["path"].dump(), R"({"chosen":null})");
  EXPECT_EQ(s["snapshot"]["app"]["build"], nullptr);  // a bare commit is no build class
  EXPECT_EQ(s["provenance"]["producer_build"], nullptr);
  std::vector<std::string> paths;
  // Joins path and reason into one string, so a single comparison covers both of them and the
  // order of the entries.
  for (const auto& m : s["missing"]) paths.push_back(m["path"].get<std::string>() + "/" + m["reason"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "snapshot.device.os_version/not_collected",
                       "snapshot.device.model_identifier/not_measured_on_platform",
                       "snapshot.link/not_measured_on_platform", "snapshot.extent/not_collected",
                       "snapshot.host_class_from_wire/not_collected", "snapshot.path.attempts/not_collected",
                       "series/no_session", "events/no_session"}));
  EXPECT_EQ(ev::validate_section(s), std::nullopt);
}

// Writes the facts straight into the live record, because note_path_attempts could not produce
// malformed ones. The section must pass over the bad entries and keep the good ones.
TEST(ViewerSection, AttemptFacts) {
  ev::ViewerEvidence rec(std::nullopt);
  rec.begin_session("s-12345678", "lan", T0, 0);
  auto& facts = rec.store().live()->facts;
  facts["attempt0"] = std::string("relay:succeeded:none");
  facts["attempt1"] = std::string("lan-only");            // fewer than two ':'
  facts["attempt2"] = std::int64_t{5};                    // not a string
  facts["attempt3"] = std::string("lan:skipped:a:b");     // the rest is the reason
  facts["attempt9"] = std::string("lan:skipped:x");       // beyond the eighth
  auto s = rec.section("1.2.3", std::nullopt, "desktop", "r", std::nullopt, std::nullopt, T0 + 1, true).section;
  // Only attempt0 and attempt3 survive. The reason "none" turns into no skip reason at all, and
  // `chosen` follows the transport of the session, not the attempt that succeeded.
  EXPECT_EQ(s["snapshot"]["path"].dump(),
            R"({"attempts":[{"failure_kind":null,"kind":"relay","outcome":"succeeded"},)"
            R"({"failure_kind":null,"kind":"lan","outcome":"skipped","skip_reason":"a:b"}],"chosen":"lan"})");
}

// A column without a single value must be explained in `missing`, and the reason tells a column
// this platform does not measure from one that simply had no data.
TEST(ViewerSection, AllNullColumnsAreExplained) {
  const auto rec = synthetic_viewer();
  auto s = rec.section("1.2.3", std::nullopt, "desktop", "r", std::nullopt, std::string("view-session-2"),
                       T0 + 610'000, true)
               .section;
  std::map<std::string, std::string> reasons;
  for (const auto& m : s["missing"]) reasons[m["path"]] = m["reason"];
  std::size_t platform = 0;
  for (std::size_t i = 14; i < 38; ++i) {
    // Looking up an absent path inserts an empty reason, which fails the comparison. The later
    // check with contains is not disturbed, since its column lies before index 14.
    const std::string path = "series." + std::string(ev::ViewerRow::columns()[i]);
    if (reasons[path] == "not_measured_on_platform") ++platform;
  }
  // Indexes 14 to 37 make 24 columns.
  EXPECT_EQ(platform, 24u);
  EXPECT_FALSE(reasons.contains("series.owd_min_ms10"));  // one tick carried it
  // A record whose ticks never carried one-way-delay statistics.
  auto earlier = rec.section("1.2.3", std::nullopt, "desktop", "r", std::nullopt, std::string("earlier-session-1"),
                             T0 + 610'000, true)
                     .section;
  reasons.clear();
  for (const auto& m : earlier["missing"]) reasons[m["path"]] = m["reason"];
  EXPECT_EQ(reasons["series.owd_min_ms10"], "not_reported");
  EXPECT_EQ(reasons["series.owd_samples"], "not_reported");
  EXPECT_EQ(reasons["series.relay_leg_rtt_ms"], "not_measured_on_platform");
}

// A window is active when its received rate is above zero; a rate of zero or null makes it idle.
// Idle windows are counted but kept out of the percentiles.
TEST(ViewerSummary, ActiveRowsAndPercentiles) {
  ev::SessionRecord<ev::ViewerRow> r("s", std::nullopt, T0, 0);
  auto idle = row_at(T0);
  idle.received_fps10 = 0;
  // Must not reach the percentiles: if idle rows counted, this value would show up as the median
  // below.
  idle.rtt_ms = 999;
  r.push_row(idle);
  r.push_row(row_at(T0 + 1));  // null rate: idle too
  auto s = ev::viewer_summary(r);
  EXPECT_EQ(s["active_windows"], 0);
  EXPECT_EQ(s["idle_windows"], 2);
  EXPECT_EQ(s["rtt_p50_ms"], nullptr);
  EXPECT_EQ(s["transport"], nullptr);
  // Out of order on purpose, since the percentiles have to sort. Of 10, 20 and 30 the median is 20
  // and the 95th percentile is 30; the gaps are twice as large, so theirs is 60.
  for (std::int32_t rtt : {30, 10, 20}) {
    auto active = row_at(T0 + 2);
    active.received_fps10 = 1;
    active.rtt_ms = rtt;
    active.max_gap_ms = static_cast<std::uint32_t>(rtt * 2);
    r.push_row(active);
  }
  r.set_fact("transport", std::string("relay-ws"));
  s = ev::viewer_summary(r);
  EXPECT_EQ(s.dump(),
            R"({"active_windows":3,"class":null,"delivered_p50_kbps":null,"gap_p95_ms":60,"idle_windows":2,)"
            R"("jitter_p95_ms10":null,"link":null,"loss_share_pct10":null,"probe_limited":null,)"
            R"("producer_limited_share_pct10":null,"r_hat_p10_kbps":null,"r_hat_p50_kbps":null,)"
            R"("r_hat_p90_kbps":null,"rtt_p50_ms":20,"rtt_p95_ms":30,"shortfall_share_pct10":null,"stalled":null,)"
            R"("transport":"relay-ws","viewer_limited_share_pct10":null})");
}

}  // namespace

namespace {

// The process-wide recorder built after the root is set keeps its records
// under root/viewer. (Each test runs in a process of its own under CTest.)
TEST(EvidenceRoot, TheGlobalRecorder) {
  TempDir tmp;
  // Has to run before the first use of global_viewer in this process, or the recorder would not
  // pick up this root.
  ev::configure_evidence_root(tmp.path());
  {
    // The inner block releases the lock before the recorder is locked again further down.
    auto rec = ev::global_viewer().lock();
    rec->begin_session("global-1", "lan", T0, 0);
    rec->end_session(std::nullopt, "done", T0 + 1);
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "viewer" / "session-global-1.json"));
  EXPECT_EQ(ev::global_viewer().lock()->store().dir(), tmp.path() / "viewer");
  const auto now = ev::unix_now_ms();
  EXPECT_GT(now, T0);  // after November 2023
}

}  // namespace
}  // namespace viewer_evidence_test
