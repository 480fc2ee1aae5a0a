// The host section, the connection summary and the peer evidence answer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "corvane_core/gzip.h"
#include "corvane_evidence/validate.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_testkit/golden.h"
#include "corvane_testkit/log_capture.h"

namespace host_section_test {
namespace {
namespace he = corvane_host_runtime::evidence;
namespace ve = corvane_evidence;
using he::AbrWindowFacts;
using he::HostRecord;
using he::HostRow;
using he::SectionJson;
using ve::EvVal;

// Milliseconds in a minute, the unit of the timestamps in these tests.
constexpr std::uint64_t MIN = 60'000;
// A fixed "now" in place of the clock, so session ages and the golden text come out the same on
// each run.
constexpr std::uint64_t NOW = 1'700'000'000'000;

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer; with 15 alone it
  // would look for a zlib header and fail.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The output buffer is fixed at 4 MiB (4,194,304 bytes). Larger content would not fit in the
  // single inflate call, and the Z_STREAM_END check below would fail.
  std::string out(1 << 22, '\0');
  // The const_cast is there because zlib declares its input pointer as non-const; inflate does not
  // write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really produced, since the zero padding left after them would
  // break the JSON parse and the text comparisons.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Common input for the section builders. The argument is the wanted session id; leaving it out
// lets the builder choose the session itself from the records.
he::HostSectionInput input(std::optional<std::string> wanted = std::nullopt) {
  return {"0.1.0+abcdef0", "desktop", "desktop", "report-0001", std::string("host-dev-1"), std::move(wanted), NOW};
}

// Takes kbps and stores bit/s, hence the factors of 1000. Delivered is 90% of offered, which stays
// above the 85% line under which the summary counts a shortfall.
AbrWindowFacts window(double offered_kbps, double r_hat_kbps) {
  AbrWindowFacts w;
  w.viewer_report = AbrWindowFacts::ViewerReport{0, 1.5, 30, 40, 1};
  w.transport_class = "WifiRelay";
  w.blocked_by = "Margin";
  w.window_s = 1;
  w.r_hat_bps = r_hat_kbps * 1000;
  w.delivered_bps = offered_kbps * 1000 * 0.9;
  w.offered_bps = offered_kbps * 1000;
  w.target_fps = 30;
  w.target_bitrate_bps = static_cast<std::uint32_t>(offered_kbps * 1000);
  w.max_h = 1080;
  w.encoder_backend = corvane_host_core::traits::EncoderBackendKind::SoftwareSync;
  w.encoder_pps_cap = 120;
  w.host_load = he::HostLoad::Normal;
  return w;
}

// The live relayed session the report is about, and an earlier LAN one.
std::vector<HostRecord> synthetic_host() {
  // The live session starts ten minutes before NOW and is never given an end time, which is what
  // makes it the session in progress.
  const std::uint64_t t1 = NOW - 10 * MIN;
  HostRecord live("host-session-2", std::string("viewer-dev-1"), t1, 5'000'000);
  live.set_fact("transport", std::string("relay-ws"));
  // Facts are either integers or texts, and the kind matters to the reader: a backend stored as
  // text is treated as not collected, see SnapshotRules.
  live.set_fact("enc_backend", std::int64_t{2});
  live.set_fact("codec", std::int64_t{1});
  live.set_fact("enc_pps_cap", std::int64_t{120});
  live.set_fact("decode_semantics", std::string("sink"));
  live.set_fact("class", std::string("WifiRelay"));
  // The in_ facts feed the snapshot's input object. Only some of them are set, so the rest of that
  // object shows up as null.
  live.set_fact("in_injected", std::int64_t{42});
  live.set_fact("in_keys", std::int64_t{40});
  live.set_fact("in_last_reject", std::string("none"));
  live.set_fact("in_ax_trusted", std::int64_t{1});
  live.set_fact("in_view_only_at_end", std::int64_t{0});
  live.set_fact("in_disp_w", std::int64_t{1920});
  live.set_fact("in_disp_h", std::int64_t{1080});
  live.push_event({t1, "session_start", {}});
  live.push_event({t1 + 5, "class",
                   {{"class", std::string("WifiRelay")}, {"event", std::string("session-start")},
                    {"link_class", std::string("wifi")}, {"platform", std::string("macos")},
                    {"reason", std::string("client_facts")}, {"r_max_kbps", std::int64_t{20000}},
                    {"r_min_kbps", std::int64_t{1000}}}});
  // Both heartbeat counters are set so the write and accounting cells are filled. The sequence
  // range 100 to 159 covers 60 numbers, in agreement with the 60 video messages.
  he::WindowAccumulators acc;
  acc.heartbeats = 4;
  acc.acct_heartbeats = 4;
  acc.enc_bytes = 700'000;
  acc.enc_frames = 30;
  acc.wire_video_bytes = 720'000;
  acc.wire_video_msgs = 60;
  acc.vseq_first = 100;
  acc.vseq_last = 159;
  acc.depth_peak_b = 12'000;
  acc.written_bytes = 730'000;
  he::SysSample sample{35, 220, 150, 410, "nominal"};
  live.push_row(he::host_row(t1 + 1000, window(6000, 14000), acc, 0u, sample));
  // The second row is the sparse one: no viewer report, default accumulators and an empty sample,
  // but with a recovery group. It puts nulls next to values in the same columns.
  auto w2 = window(6500, 15000);
  w2.viewer_report.reset();
  w2.recovery = AbrWindowFacts::Recovery{"relay_congestion", 5e6, 9e6, 1e6, 4e5, 2, 1, 0, false, true, false, true};
  live.push_row(he::host_row(t1 + 2000, w2, {}, std::nullopt, {}));
  // Offering 0 kbps makes the window idle for the summary. The class also differs from the other
  // rows and from the class fact, so the series carries a change of class.
  auto w3 = window(0, 15000);  // idle
  w3.transport_class = "CellularRelay";
  live.push_row(he::host_row(t1 + 3000, w3, acc, 2u, sample));
  // Pushed after the row of t1 + 3000 although it is older. Rows and events are separate lists, so
  // this does not disturb the row order.
  live.push_event({t1 + 2500, "host_busy",
                   {{"reason", std::string("cpu_other_apps")}, {"severity", std::int64_t{2}},
                    {"state", std::string("busy")}, {"state_ms", std::int64_t{0}}}});

  HostRecord earlier("host-session-1", std::nullopt, NOW - 40 * MIN, 1'000);
  // Ended 35 minutes before NOW, past the 30-minute limit for picking a finished session, so it is
  // used only when asked for by id.
  earlier.ended_unix_ms = NOW - 35 * MIN;
  earlier.end_reason = "session_end";
  earlier.set_fact("transport", std::string("lan"));
  earlier.push_row(he::host_row(NOW - 39 * MIN, window(20000, 50000), {}, std::nullopt, {}));
  // The order counts: tests reach the live session as records[0] and the finished one as
  // records[1].
  return {live, earlier};
}

// Flattens the missing list to "path/reason" strings in the section's own order, so tests can
// compare the sequence or pick a note by position.
std::vector<std::string> missing_paths(const SectionJson& section) {
  std::vector<std::string> out;
  for (const auto& m : section["missing"]) out.push_back(m["path"].get<std::string>() + "/" + m["reason"].get<std::string>());
  return out;
}

TEST(HostSection, GoldenSynthetic) {
  const auto records = synthetic_host();
  // The last argument is the function that measures a text's compressed size; it is handed in by
  // the caller and checked on its own in GzipSection.
  auto built = he::host_section_from_records(records, input(), corvane_core::gzip::gzip_or_bytes_len);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->session_id, "host-session-2");
  EXPECT_EQ(built->window.basis, ve::WindowBasis::SessionStartToReport);
  EXPECT_EQ(built->section["status"], "partial");
  EXPECT_EQ(built->recent_sessions, 1u);
  // Dumped with an indent of one space and a final newline, so the golden file is a readable text.
  // A deliberate change to the section's shape needs that file updated too.
  corvane_testkit::expect_matches_golden("host-runtime/tests/golden/host_section.json", built->section.dump(1) + "\n");
}

TEST(HostSection, NoRecords) {
  // Having no session is not an error: the builder still returns a partial section and explains
  // the gaps in its missing list.
  auto built = he::host_section_from_records({}, input(), corvane_core::gzip::gzip_or_bytes_len);
  ASSERT_TRUE(built) << built.error();
  const auto& s = built->section;
  EXPECT_EQ(s["snapshot"]["encoder"].dump(), R"({"backend":null,"codec":null,"pps_cap":null})");
  EXPECT_EQ(s["snapshot"]["path"]["kind"], nullptr);
  EXPECT_EQ(s["snapshot"]["viewer_decode_semantics"], "unknown");
  // Input is left out as a key, whereas encoder above is present with null members. A reader has
  // to handle both forms.
  EXPECT_FALSE(s["snapshot"].contains("input"));
  EXPECT_EQ(s["status"], "partial");
  // The order is part of the check. Series and events give "no_session" as their reason, while the
  // snapshot parts say "not_collected".
  EXPECT_EQ(missing_paths(s),
            (std::vector<std::string>{"snapshot.app.service_version/not_collected", "snapshot.path.p2p/not_collected",
                                      "snapshot.path.nat_class/not_collected", "snapshot.input/not_collected",
                                      "snapshot.system/not_collected", "snapshot.permissions/not_collected",
                                      "snapshot.displays/not_collected", "snapshot.profile/not_collected",
                                      "series/no_session", "events/no_session"}));
  // The version is the part before the '+', and the build is the whole text.
  EXPECT_EQ(s["snapshot"]["app"].dump(),
            R"({"build":"0.1.0+abcdef0","channel":"release","id":"desktop","service_build":null,)"
            R"("service_version":null,"version":"0.1.0"})");
}

TEST(HostSection, Selection) {
  auto records = synthetic_host();
  // A wanted id nobody has selects nothing, even with a session in progress.
  auto built = he::host_section_from_records(records, input("absent-1"), corvane_core::gzip::gzip_or_bytes_len);
  // The answer is a section without a session rather than an error or some other session.
  ASSERT_TRUE(built);
  EXPECT_EQ(built->session_id, std::nullopt);
  // Ended exactly 30 minutes ago: still chosen; a millisecond more: not.
  std::vector<HostRecord> ended{records[1]};
  // Only the finished record is in the list, so the age limit alone decides. 30 minutes is
  // 1,800,000 ms, and the limit itself still counts as recent.
  ended[0].ended_unix_ms = NOW - 30 * MIN;
  EXPECT_EQ(he::host_section_from_records(ended, input(), corvane_core::gzip::gzip_or_bytes_len)->session_id, "host-session-1");
  ended[0].ended_unix_ms = NOW - 30 * MIN - 1;
  EXPECT_EQ(he::host_section_from_records(ended, input(), corvane_core::gzip::gzip_or_bytes_len)->session_id, std::nullopt);
}

TEST(HostSection, SnapshotRules) {
  // Built once and copied for each case. The cases change records[0], the live session, because
  // that is the one the builder selects.
  auto base = synthetic_host();
  struct Case {
    const char* what;
    std::function<void(HostRecord&)> change;
    std::function<void(const SectionJson&, const std::vector<std::string>&)> check;
  } cases[] = {
      {"backend 0",
       [](auto& r) { r.set_fact("enc_backend", std::int64_t{0}); },
       [](const auto& s, const auto& notes) {
         // Code 0 is a present fact with no backend behind it, so the note names the backend field
         // alone. A missing or wrongly typed fact makes the note cover the whole encoder.
         EXPECT_EQ(s["snapshot"]["encoder"]["backend"], nullptr);
         // Position 0 belongs to the service version note, so the first encoder note, if there is
         // one, sits at position 1.
         EXPECT_EQ(notes[1], "snapshot.encoder.backend/not_reported");
       }},
      {"backend absent",
       [](auto& r) { r.facts.erase("enc_backend"); },
       [](const auto&, const auto& notes) { EXPECT_EQ(notes[1], "snapshot.encoder/not_collected"); }},
      {"backend a text",
       [](auto& r) { r.set_fact("enc_backend", std::string("3")); },
       [](const auto&, const auto& notes) { EXPECT_EQ(notes[1], "snapshot.encoder/not_collected"); }},
      {"backend 3",
       [](auto& r) { r.set_fact("enc_backend", std::int64_t{3}); r.set_fact("codec", std::int64_t{2}); },
       [](const auto& s, const auto&) {
         // The numeric codes become names here: backend 3 is VideoToolbox and codec 2 is hevc.
         EXPECT_EQ(s["snapshot"]["encoder"]["backend"], "VideoToolbox");
         EXPECT_EQ(s["snapshot"]["encoder"]["codec"], "hevc");
       }},
      {"codec 0", [](auto& r) { r.set_fact("codec", std::int64_t{0}); },
       [](const auto& s, const auto&) { EXPECT_EQ(s["snapshot"]["encoder"]["codec"], nullptr); }},
      {"pps cap at the top", [](auto& r) { r.set_fact("enc_pps_cap", std::int64_t{4'294'967'295}); },
       [](const auto& s, const auto&) { EXPECT_EQ(s["snapshot"]["encoder"]["pps_cap"], 4'294'967'295u); }},
      {"pps cap over", [](auto& r) { r.set_fact("enc_pps_cap", std::int64_t{4'294'967'296}); },
       [](const auto& s, const auto& notes) {
         // 4,294,967,296 is one above the 32-bit maximum. It is dropped and noted, not clamped, so
         // a reader does not take a cut-off number for the real cap.
         EXPECT_EQ(s["snapshot"]["encoder"]["pps_cap"], nullptr);
         EXPECT_EQ(notes[1], "snapshot.encoder.pps_cap/not_reported");
       }},
      {"pps cap negative", [](auto& r) { r.set_fact("enc_pps_cap", std::int64_t{-1}); },
       [](const auto&, const auto& notes) { EXPECT_EQ(notes[1], "snapshot.encoder.pps_cap/not_reported"); }},
      {"pps cap absent", [](auto& r) { r.facts.erase("enc_pps_cap"); },
       [](const auto& s, const auto& notes) {
         // An absent cap gives the same null as a bad one but leaves no note, so position 1
         // already holds the next note, the one about p2p.
         EXPECT_EQ(s["snapshot"]["encoder"]["pps_cap"], nullptr);
         EXPECT_EQ(notes[1], "snapshot.path.p2p/not_collected");
       }},
      {"unknown reject word", [](auto& r) { r.set_fact("in_last_reject", std::string("Sneaky text")); },
       [](const auto& s, const auto&) { EXPECT_EQ(s["snapshot"]["input"]["last_reject"], "unknown"); }},
      {"trusted 2", [](auto& r) { r.set_fact("in_ax_trusted", std::int64_t{2}); },
       [](const auto& s, const auto&) { EXPECT_EQ(s["snapshot"]["input"]["accessibility_trusted"], true); }},
      {"only in_injected",
       [](auto& r) {
         // Erasing invalidates the iterator, so the loop continues from the one erase returns and
         // steps forward itself only when it keeps the entry.
         for (auto it = r.facts.begin(); it != r.facts.end();) {
           it = it->first.starts_with("in_") ? r.facts.erase(it) : std::next(it);
         }
         r.set_fact("in_injected", std::int64_t{5});
       },
       [](const auto& s, const auto&) {
         // A single in_ fact is enough to produce the whole input object, with null for whatever
         // was not recorded. The next case shows that the fact's presence counts even when its
         // type is wrong.
         EXPECT_EQ(s["snapshot"]["input"].dump(),
                   R"({"accessibility_trusted":null,"captured_h":null,"captured_w":null,"clicks":null,)"
                   R"("injected":5,"keys":null,"last_reject":null,"local_cursor":null,"mouse_moves":null,)"
                   R"("rejected":null,"release":{"button_releases_posted":null,"buttons_down":null,)"
                   R"("key_releases_posted":null,"keys_down":null},"screen_recording":null,"scrolls":null,)"
                   R"("view_only_at_end":null,"view_only_dropped":{"key":null,"other":null,"pointer":null,"scroll":null}})");
       }},
      {"in_injected as text still counts", [](auto& r) { r.set_fact("in_injected", std::string("x")); },
       [](const auto& s, const auto&) { EXPECT_EQ(s["snapshot"]["input"]["injected"], nullptr); }},
      {"no decode semantics", [](auto& r) { r.facts.erase("decode_semantics"); },
       [](const auto& s, const auto&) { EXPECT_EQ(s["snapshot"]["viewer_decode_semantics"], "unknown"); }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so erased or replaced facts do not carry over.
    auto records = base;
    c.change(records[0]);
    auto built = he::host_section_from_records(records, input(), corvane_core::gzip::gzip_or_bytes_len);
    ASSERT_TRUE(built) << c.what << ": " << built.error();
    c.check(built->section, missing_paths(built->section));
  }
}

TEST(HostSection, VersionTexts) {
  auto in = input();
  // Without a '+' the same text serves as version and as build.
  in.version_text = "0.1.0";
  auto s = he::host_section_from_records({}, in, corvane_core::gzip::gzip_or_bytes_len)->section;
  EXPECT_EQ(s["snapshot"]["app"]["version"], "0.1.0");
  EXPECT_EQ(s["snapshot"]["app"]["build"], "0.1.0");
  EXPECT_EQ(s["provenance"]["producer_build"], "0.1.0");
  // The suffix XYZ is not accepted, unlike abcdef0 in input(). Only the build is lost; the version
  // before the '+' stays usable in both the snapshot and the provenance.
  in.version_text = "0.1.0+XYZ";
  s = he::host_section_from_records({}, in, corvane_core::gzip::gzip_or_bytes_len)->section;
  EXPECT_EQ(s["snapshot"]["app"]["version"], "0.1.0");
  EXPECT_EQ(s["snapshot"]["app"]["build"], nullptr);
  EXPECT_EQ(s["provenance"]["producer_build"], nullptr);
  EXPECT_EQ(s["provenance"]["producer_version"], "0.1.0");
}

TEST(HostSection, AllEmptyColumnReasons) {
  auto records = synthetic_host();
  // Empties three columns in every row and returns the reason noted for each path. The transport
  // is set on both records, so the result does not depend on which session is asked for.
  auto reasons_for = [&](const std::string& transport, const std::string& session) {
    auto rs = records;
    for (auto& r : rs) {
      r.set_fact("transport", transport);
      for (auto& row : r.rows) {
        // A column gets a note when no row has a value for it, so the cells must be cleared in all
        // rows, not just one.
        row.acct_wire_video_kb.reset();
        row.v_skips.reset();
        row.r_spend_kbps.reset();
      }
    }
    auto s = he::host_section_from_records(rs, input(session), corvane_core::gzip::gzip_or_bytes_len)->section;
    std::map<std::string, std::string> reasons;
    for (const auto& m : s["missing"]) reasons[m["path"]] = m["reason"];
    return reasons;
  };
  auto lan = reasons_for("lan", "host-session-2");
  // The reason depends on the column as well as the path: over lan the wire count is not
  // measurable, the skips were not reported, and the spend rate was simply not collected.
  EXPECT_EQ(lan["series.acct_wire_video_kb"], "not_measured_on_path");
  EXPECT_EQ(lan["series.v_skips"], "not_reported");
  EXPECT_EQ(lan["series.r_spend_kbps"], "not_collected");
  // Over the relay the same empty column is "not_collected", since wire accounting does apply
  // there. Tailscale and p2p-udp behave like lan.
  EXPECT_EQ(reasons_for("relay-ws", "host-session-2")["series.acct_wire_video_kb"], "not_collected");
  EXPECT_EQ(reasons_for("tailscale", "host-session-2")["series.acct_wire_video_kb"], "not_measured_on_path");
  EXPECT_EQ(reasons_for("p2p-udp", "host-session-2")["series.acct_wire_video_kb"], "not_measured_on_path");
}

TEST(HostSection, ValidationRefusal) {
  auto records = synthetic_host();
  // One event text with blanks is enough to refuse the whole section. The builder does not drop
  // the event and carry on.
  records[0].push_event({NOW - 9 * MIN, "note", {{"text", std::string("free text with blanks")}}});
  auto built = he::host_section_from_records(records, input(), corvane_core::gzip::gzip_or_bytes_len);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "events.text: string outside the §7.1 classes");
}

// ------------------------------------------------------------------ summary

HostRow summary_row(std::optional<std::uint32_t> offered, std::optional<std::uint32_t> producer_q) {
  // Sets the two members that sort windows into active, idle and producer-limited. The others stay
  // null and so add no samples.
  HostRow r;
  r.offered_kbps = offered;
  r.producer_q_ms = producer_q;
  return r;
}

TEST(HostSummary, EmptyRecord) {
  HostRecord r("s", std::nullopt, NOW, 0);
  // Without rows the two window counts are 0, but shares, percentiles and the stalled flag are
  // null, as there is nothing to base them on.
  EXPECT_EQ(he::host_summary(r).dump(),
            R"({"active_windows":0,"class":null,"delivered_p50_kbps":null,"gap_p95_ms":null,"idle_windows":0,)"
            R"("jitter_p95_ms10":null,"link":null,"loss_share_pct10":null,"probe_limited":null,)"
            R"("producer_limited_share_pct10":null,"r_hat_p10_kbps":null,"r_hat_p50_kbps":null,)"
            R"("r_hat_p90_kbps":null,"rtt_p50_ms":null,"rtt_p95_ms":null,"shortfall_share_pct10":null,)"
            R"("stalled":null,"transport":null,"viewer_limited_share_pct10":null})");
}

TEST(HostSummary, RowSetsAndShares) {
  HostRecord r("s", std::nullopt, NOW, 0);
  // Offered 100 makes it active, and a producer queue of 300 ms is above the limit of 250, so this
  // window is left out of the shortfall share.
  r.push_row(summary_row(100, 300));  // active, producer-limited
  auto a = summary_row(100, 250);     // 250 is not above 250: considered
  a.delivered_kbps = 85;              // not a shortfall: 8500 is not below 8500
  a.r_hat_kbps = 0;                   // a present 0 is a sample
  a.v_skips = 0;
  a.v_max_gap_ms = 499;
  r.push_row(a);
  auto b = summary_row(100, std::nullopt);
  // The comparison is done in whole numbers: 84 times 100 is 8400, below 100 times 85, which is
  // 8500.
  b.delivered_kbps = 84;  // a shortfall
  b.r_hat_kbps = 14400;
  b.v_skips = 2;
  b.v_decode_fps10 = 1;
  b.class_name = "WifiRelay";
  r.push_row(b);
  r.push_row(summary_row(0, std::nullopt));         // offered 0: idle
  r.push_row(summary_row(std::nullopt, std::nullopt));  // absent: idle
  auto last = summary_row(0, std::nullopt);
  last.class_name = "WifiRelay";
  r.push_row(last);
  r.set_fact("transport", std::string("relay-ws"));
  auto s = he::host_summary(r);
  EXPECT_EQ(s["active_windows"], 3);
  EXPECT_EQ(s["idle_windows"], 3);
  // Shares are in tenths of a percent: one producer-limited window out of three active ones is
  // 33.3%, stored as 333.
  EXPECT_EQ(s["producer_limited_share_pct10"], 333);
  // The producer-limited window is excluded, so one shortfall out of two remaining windows gives
  // 500. Dividing by all three would have given 333.
  EXPECT_EQ(s["shortfall_share_pct10"], 500);
  EXPECT_EQ(s["loss_share_pct10"], 500);
  EXPECT_EQ(s["stalled"], false);  // 499 is not a stall
  // The samples are 0 and 14400. Percentiles pick an actual sample and do not interpolate, so the
  // median is 0 and not 7200, and the 90th is the upper one.
  EXPECT_EQ(s["r_hat_p50_kbps"], 0);
  EXPECT_EQ(s["r_hat_p90_kbps"], 14400);
  EXPECT_EQ(s["class"], "WifiRelay");
  EXPECT_EQ(s["link"], "wifi");
  EXPECT_EQ(s["transport"], "relay-ws");
  EXPECT_EQ(s["probe_limited"], false);  // p50 0 is below 14400

  // rows[1] is the window called a above. The gap limit of 500 ms is inclusive, so one more
  // millisecond turns the session into a stalled one.
  r.rows[1].v_max_gap_ms = 500;
  EXPECT_EQ(he::host_summary(r)["stalled"], true);
  // The gap is cleared first so that the zero decode rate is the sole cause of the stall. The
  // earlier rate of 1, a tenth of a frame per second, did not count.
  r.rows[1].v_max_gap_ms.reset();
  r.rows[2].v_decode_fps10 = 0;
  EXPECT_EQ(he::host_summary(r)["stalled"], true);
}

TEST(HostSummary, ProbeLimitedAndLink) {
  // Builds a session of one active window, so the given rate is the value of every rate percentile
  // and the class alone sets the limit.
  auto summary_for = [](const char* cls, std::uint32_t r_hat) {
    HostRecord r("s", std::nullopt, NOW, 0);
    auto row = summary_row(100, std::nullopt);
    row.r_hat_kbps = r_hat;
    row.class_name = cls;
    r.push_row(row);
    return he::host_summary(r);
  };
  // The limit is inclusive and differs by class: 14400 kbps for WifiRelay and 2700 for
  // CellularRelay.
  EXPECT_EQ(summary_for("WifiRelay", 14400)["probe_limited"], true);
  EXPECT_EQ(summary_for("WifiRelay", 14399)["probe_limited"], false);
  EXPECT_EQ(summary_for("CellularRelay", 2700)["probe_limited"], true);
  EXPECT_EQ(summary_for("CellularRelay", 2699)["probe_limited"], false);
  EXPECT_EQ(summary_for("CellularRelay", 2699)["link"], "cellular");
  // A class without a probe limit gives null, not false, however high the rate is.
  EXPECT_EQ(summary_for("Lan", 99999)["probe_limited"], nullptr);
  EXPECT_EQ(summary_for("Lan", 1)["link"], "wifi");
  EXPECT_EQ(summary_for("DirectWan", 1)["link"], "wifi");
  // The link is derived from the class, and a class outside the mapping has none.
  EXPECT_EQ(summary_for("Other", 1)["link"], nullptr);
}

TEST(HostSummary, PlanOnlyRelayedSessions) {
  // A summary is planned only if the first argument is true, the transport fact is one of the two
  // relay words, and the session has an id.
  HostRecord r("s-1", std::nullopt, NOW, 0);
  EXPECT_FALSE(he::plan_session_summary(true, r));  // no transport fact
  for (const char* t : {"relay-quic", "relay-ws"}) {
    r.set_fact("transport", std::string(t));
    auto plan = he::plan_session_summary(true, r);
    ASSERT_TRUE(plan) << t;
    EXPECT_EQ(plan->session_id, "s-1");
    EXPECT_EQ(plan->summary, he::host_summary(r));
    EXPECT_FALSE(he::plan_session_summary(false, r));
  }
  for (const char* t : {"tailscale", "unknown", "lan", "p2p-udp"}) {
    r.set_fact("transport", std::string(t));
    EXPECT_FALSE(he::plan_session_summary(true, r)) << t;
  }
  // A transport stored as an integer is no match for the relay words, so it counts as no relay.
  r.set_fact("transport", std::int64_t{1});
  EXPECT_FALSE(he::plan_session_summary(true, r));
  HostRecord nameless("", std::nullopt, NOW, 0);
  // The transport would qualify here, which leaves the empty id as the reason for refusing; the id
  // is needed to build the upload address.
  nameless.set_fact("transport", std::string("relay-ws"));
  EXPECT_FALSE(he::plan_session_summary(true, nameless));
}

// ------------------------------------------------------------------ peer evidence

TEST(HostPeerEvidence, ClipToWindow) {
  auto records = synthetic_host();
  const std::uint64_t t1 = NOW - 10 * MIN;
  // A bound of 0 means open on that side, so two zeros return the records unchanged.
  auto same = he::clip_records_to_window(records, 0, 0);
  EXPECT_EQ(same, records);
  // Starts at the second row, so the rows at +2000 and +3000 stay and the events at t1 and t1 + 5
  // go. Facts are untouched because they carry no time.
  auto from = he::clip_records_to_window(records, t1 + 2000, 0);
  ASSERT_EQ(from.size(), 2u);  // nothing is dropped, even when empty
  EXPECT_EQ(from[0].rows.size(), 2u);
  EXPECT_EQ(from[0].events.size(), 1u);  // the host_busy event at t1 + 2500
  // The older session lies wholly before the window. It keeps its place with no rows, so clipping
  // does not change which sessions can be selected.
  EXPECT_EQ(from[1].rows.size(), 0u);
  EXPECT_EQ(from[0].facts, records[0].facts);
  // Here the upper bound cuts as well: the row at t1 + 3000 is dropped.
  auto exact = he::clip_records_to_window(records, t1 + 1000, t1 + 2000);
  EXPECT_EQ(exact[0].rows.size(), 2u);  // both ends included
}

corvane_proto::EvidenceRequest request(std::string session, std::uint64_t t0 = 0, std::uint64_t t1 = 0) {
  // Zero defaults for both times ask for the whole session. The token travels with the request and
  // comes back in the plan for use in the upload.
  return {"report-9", std::move(session), t0, t1, "upload-token-1"};
}

TEST(HostPeerEvidence, SharedSection) {
  const auto records = synthetic_host();
  // The true argument is the consent to share. The plan then clips the records, builds the section
  // and compresses it, and the body is ready to send.
  auto plan = he::plan_peer_evidence(request(""), true, records, input());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->report_id, "report-9");
  EXPECT_EQ(plan->upload_token, "upload-token-1");
  EXPECT_FALSE(plan->declined);
  auto section = SectionJson::parse(gunzip(plan->body));
  // The report id is the request's own and replaces "report-0001" from input(), so the section is
  // filed under the report it answers.
  EXPECT_EQ(section["provenance"]["report_id"], "report-9");
  EXPECT_EQ(section["provenance"]["session_id"], "host-session-2");  // the session in progress
  // Validates the text after compression and parsing, in the form the receiver will read it.
  EXPECT_EQ(ve::validate_section(section), std::nullopt);

  // The request's session id wins over the input's wanted one.
  plan = he::plan_peer_evidence(request("host-session-1"), true, records, input("host-session-2"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(SectionJson::parse(gunzip(plan->body))["provenance"]["session_id"], "host-session-1");
  // An empty request session id leaves the input's.
  plan = he::plan_peer_evidence(request(""), true, records, input("host-session-1"));
  EXPECT_EQ(SectionJson::parse(gunzip(plan->body))["provenance"]["session_id"], "host-session-1");
  // The window clips the rows.
  plan = he::plan_peer_evidence(request("", NOW - 10 * MIN + 2000, 0), true, records, input());
  // The series has one value per row, so the two entries are the rows at t1 + 2000 and t1 + 3000.
  EXPECT_EQ(SectionJson::parse(gunzip(plan->body))["series"]["window_ms"].size(), 2u);
}

TEST(HostPeerEvidence, Declined) {
  // Real records are passed in although consent is false, to show that none of their content
  // reaches the body.
  auto plan = he::plan_peer_evidence(request(""), false, synthetic_host(), input());
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->declined);
  // The refusal is itself a section, with a single note for the path "*". The session id is null
  // because the request named none; it is not filled in from the records.
  const std::string json = gunzip(plan->body);
  EXPECT_EQ(json,
            R"({"missing":[{"path":"*","reason":"peer_declined_consent","since_unix_ms":null}],)"
            R"("provenance":{"collected_at_unix_ms":1700000000000,"collected_by":"peer","consent":"declined",)"
            R"("device_id":"host-dev-1","producer":"desktop","producer_build":null,"producer_version":"0.1.0",)"
            R"("report_id":"report-9","session_id":null},"schema":"cv-bundle/3","section":"host","status":"missing"})");
  // When the request names a session, its id is echoed back, even with no records at hand.
  plan = he::plan_peer_evidence(request("sess-1"), false, {}, input());
  EXPECT_EQ(SectionJson::parse(gunzip(plan->body))["provenance"]["session_id"], "sess-1");
  // A declined section that fails validation is not sent.
  auto bad = request("");
  // Declining does not skip validation: blanks in the report id make the plan an error, and there
  // is no body.
  bad.report_id = "report with blanks";
  plan = he::plan_peer_evidence(bad, false, {}, input());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "provenance.report_id: string outside the §7.1 classes");
}

TEST(HostPeerEvidence, UrlsAndRequests) {
  struct Case {
    const char* relay;
    const char* id;
    std::optional<std::string> evidence;
    std::optional<std::string> summary;
  } cases[] = {
      {"wss://relay.example:8443/ws/agent", "abc-1", "https://relay.example:8443/api/v1/bug-reports/abc-1/evidence",
       "https://relay.example:8443/api/v1/sessions/abc-1/summary"},
      {"ws://127.0.0.1:9000", "x", "http://127.0.0.1:9000/api/v1/bug-reports/x/evidence",
       "http://127.0.0.1:9000/api/v1/sessions/x/summary"},
      {"https://relay.example/ws", "abc", std::nullopt, std::nullopt},
      {"ws:///ws", "abc", std::nullopt, std::nullopt},
      {"wss://relay.example", "a/b", std::nullopt, std::nullopt},
      {"wss://relay.example", "", std::nullopt, std::nullopt},
      {"wss://relay.example", "a.b", std::nullopt, std::nullopt},
      {"wss://relay.example", "a#b", std::nullopt, std::nullopt},
  };
  // Must exist before the loop, since the refusal messages logged by the calls are counted
  // afterwards.
  corvane_testkit::LogCapture logs;
  for (const auto& c : cases) {
    // The web address takes over host and port, drops the relay's path, and maps wss to https and
    // ws to http. Another scheme, an empty host or an unsuitable id gives no address.
    EXPECT_EQ(he::evidence_url_from_relay_ws(c.relay, c.id), c.evidence) << c.relay << " " << c.id;
    EXPECT_EQ(he::session_summary_url_from_relay_ws(c.relay, c.id), c.summary) << c.relay << " " << c.id;
  }
  auto refused = logs.with_message("[CV-EVIDENCE] upload refused: the id holds characters other than letters, digits and '-'");
  // The two bad relay addresses are refused without this message, so they do not add to the count.
  ASSERT_EQ(refused.size(), 8u);  // four refused ids, each for both addresses
  // The evidence address is built before the summary address for each case, so index 1 is the
  // summary call for the id "a/b".
  EXPECT_EQ(*refused[1].field("what"), "session id");

  he::SessionSummaryUpload summary{"s-1", SectionJson{{"a", 1}}};
  // The agent's token is a separate argument here because the summary does not carry one. The body
  // is plain, uncompressed JSON.
  auto req = he::summary_request("http://h/api/v1/sessions/s-1/summary", "agent-tok", summary);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_EQ(req.timeout, std::chrono::seconds(20));
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].name, "Authorization");
  EXPECT_EQ(req.headers[0].value, "Bearer agent-tok");
  EXPECT_EQ(req.headers[1].value, "application/json");
  he::PeerEvidenceUpload upload{"r", "tok", "gzbytes", false};
  // For peer evidence the token comes from the upload itself, that is, from the request being
  // answered. The body is already compressed and goes out unchanged, hence the gzip content type.
  req = he::peer_evidence_request("http://h/api/v1/bug-reports/r/evidence", upload);
  EXPECT_EQ(req.body, "gzbytes");
  EXPECT_EQ(req.headers[0].value, "Bearer tok");
  EXPECT_EQ(req.headers[1].value, "application/gzip");
}

TEST(HostPeerEvidence, GzipSection) {
  const std::string text(10'000, 'q');
  // 10,000 equal characters shrink to under 200 bytes, and gunzip restores them, which shows that
  // the result really is gzip data.
  const std::string gz = corvane_core::gzip::gzip_or_bytes(text).bytes;
  EXPECT_LT(gz.size(), 200u);
  EXPECT_EQ(gunzip(gz), text);
  // The length function must agree with the real output size, because the section builder measures
  // with it.
  EXPECT_EQ(corvane_core::gzip::gzip_or_bytes_len(text), gz.size());
}

}  // namespace
}  // namespace host_section_test
