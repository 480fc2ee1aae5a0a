// The host's evidence row: its values from one window, its cells and its JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "corvane_host_runtime/evidence.h"

namespace host_row_test {
namespace {
namespace he = corvane_host_runtime::evidence;
using he::AbrWindowFacts;
using he::Cell;
using he::HostRow;
using he::WindowAccumulators;

// Shared baseline, returned by value so a case can change its copy freely. The recovery group,
// spans, encoded size and encoder backend stay unset, so cases such as "no recovery group" and
// "backend unreported" need no change at all.
AbrWindowFacts window() {
  AbrWindowFacts w;
  w.viewer_report = AbrWindowFacts::ViewerReport{3, 1.25, 29.5, 80.4, 2};
  w.transport_class = "WifiRelay";
  w.blocked_by = "None";
  w.window_s = 1.0;
  w.r_hat_bps = 8'000'000;
  w.offered_bps = 6'000'000;
  w.target_fps = 30;
  w.target_bitrate_bps = 6'000'000;
  w.max_h = 1080;
  return w;
}

// Fixes the row's time at 1000 and defaults whatever a test does not care about. Empty
// accumulators stand for a window without heartbeats, which leaves the write and accounting cells
// null.
HostRow row(const AbrWindowFacts& w, const WindowAccumulators& acc = {}, std::optional<std::uint32_t> cap = {},
            const he::SysSample& sample = {}) {
  return he::host_row(1000, w, acc, cap, sample);
}

// Table of conversions from raw window facts to row cells. Two outcomes are kept apart throughout:
// null where nothing was measured, and a rounded or clamped number where something was.
TEST(HostRow, ValuesFromTheWindow) {
  struct Case {
    const char* what;
    std::function<void(AbrWindowFacts&, WindowAccumulators&)> change;
    std::function<bool(const HostRow&)> check;
  } cases[] = {
      {"no viewer report",
       [](auto& w, auto&) {
         // The fallback numbers come from the viewer_ fields on the window itself: 29.96 fps times
         // 10 is 299.6, which rounds to 300, and 125,000 bytes/s times 8 is 1,000,000 bit/s, so
         // 1000 kbps.
         w.viewer_report.reset();
         w.viewer_received_fps = 29.96;
         w.viewer_throughput_bytes_per_s = 125'000;
       },
       [](const HostRow& r) {
         return r.rr_missing == true && !r.v_skips && !r.v_jitter_ms10 && !r.v_depth && !r.v_decode_fps10 &&
                !r.v_max_gap_ms && r.v_received_fps10 == 300u && r.v_throughput_kbps == 1000u;
       }},
      {"viewer report", [](auto&, auto&) {},
       [](const HostRow& r) {
         // Scaled values round to nearest with halves going up: jitter 1.25 ms times 10 is 12.5
         // and becomes 13, while the 80.4 ms gap becomes 80.
         return r.rr_missing == false && r.v_skips == 3u && r.v_jitter_ms10 == 13u && r.v_depth == 2u &&
                r.v_decode_fps10 == 295u && r.v_max_gap_ms == 80u;
       }},
      {"window NaN", [](auto& w, auto&) { w.window_s = std::nan(""); }, [](const HostRow& r) { return !r.window_ms; }},
      {"window -1", [](auto& w, auto&) { w.window_s = -1; }, [](const HostRow& r) { return !r.window_ms; }},
      {"window -0", [](auto& w, auto&) { w.window_s = -0.0; }, [](const HostRow& r) { return r.window_ms == 0u; }},
      {"queue 2.5", [](auto& w, auto&) { w.local_q_ms = 2.5; }, [](const HostRow& r) { return r.local_q_ms == 3u; }},
      {"enc 0.25 fps", [](auto& w, auto&) { w.enc_fps = 0.25; }, [](const HostRow& r) { return r.enc_fps10 == 3u; }},
      {"rate 5e12", [](auto& w, auto&) { w.r_hat_bps = 5e12; },
       [](const HostRow& r) { return r.r_hat_kbps == 4294967295u; }},
      {"margin -3e6", [](auto& w, auto&) { w.margin = -3'000'000; },
       [](const HostRow& r) { return r.margin_x1000 == INT32_MIN; }},
      {"score", [](auto& w, auto&) { w.score = 0.1235; w.runner_up = -0.0005; },
       [](const HostRow& r) { return r.score_x1000 == 124 && r.runner_up_x1000 == -1; }},
      {"bpp", [](auto& w, auto&) { w.bits_per_pixel = 0.07; }, [](const HostRow& r) { return r.bpp_x1e4 == 700u; }},
      {"bitrate", [](auto& w, auto&) { w.target_bitrate_bps = 1500; },
       [](const HostRow& r) { return r.bitrate_kbps == 2u; }},
      {"written 499", [](auto&, auto& a) { a.heartbeats = 1; a.written_bytes = 499; },
       [](const HostRow& r) { return r.written_kb == 0u; }},
      {"written 500", [](auto&, auto& a) { a.heartbeats = 1; a.written_bytes = 500; },
       [](const HostRow& r) { return r.written_kb == 1u; }},
      {"written 1499", [](auto&, auto& a) { a.heartbeats = 1; a.written_bytes = 1499; },
       [](const HostRow& r) { return r.written_kb == 1u; }},
      {"written 1500", [](auto&, auto& a) { a.heartbeats = 1; a.written_bytes = 1500; },
       [](const HostRow& r) { return r.written_kb == 2u; }},
      {"no heartbeat", [](auto&, auto& a) { a.written_bytes = 5000; a.enc_bytes = 5000; a.vseq_first = 3; },
       [](const HostRow& r) {
         // With heartbeats at 0 the byte counts and the first sequence number are ignored even
         // though they are set. The cells must be null and not 0, because 0 would read as a
         // measured idle window.
         return !r.depth_peak_b && !r.written_kb && !r.write_blocked_ms && !r.acct_enc_kb && !r.acct_enc_frames &&
                !r.acct_wire_video_kb && !r.acct_wire_video_msgs && !r.acct_wire_audio_kb && !r.acct_wire_other_kb &&
                !r.vseq_lo && !r.vseq_hi;
       }},
      {"accounting without sequence numbers",
       [](auto&, auto& a) {
         // Both counters are set: heartbeats lets the depth and write cells appear, and
         // acct_heartbeats belongs to the acct_ and vseq_ cells.
         a.heartbeats = 2;
         a.acct_heartbeats = 2;
         a.enc_bytes = 10'400;
         a.enc_frames = 1ull << 40;
         a.depth_peak_b = 1ull << 33;
       },
       [](const HostRow& r) {
         // 10,400 bytes round to 10 kB. 2^40 frames and a depth of 2^33 do not fit in 32 bits, so
         // they saturate at UINT32_MAX instead of wrapping. Sequence numbers that were not seen
         // give -1 here, which differs from the null of a window without heartbeats.
         return r.acct_enc_kb == 10u && r.acct_enc_frames == UINT32_MAX && r.acct_wire_video_kb == 0u &&
                r.vseq_lo == -1 && r.vseq_hi == -1 && r.depth_peak_b == UINT32_MAX && r.write_blocked_ms == 0u;
       }},
      {"sequence numbers capped", [](auto&, auto& a) { a.heartbeats = a.acct_heartbeats = 1; a.vseq_first = 7; a.vseq_last = 1ll << 40; },
       [](const HostRow& r) { return r.vseq_lo == 7 && r.vseq_hi == INT32_MAX; }},
      {"no recovery group", [](auto&, auto&) {},
       [](const HostRow& r) {
         // The whole group is null when the window has no recovery facts, flags included, so a
         // false flag in a row means it was reported as false.
         return !r.evidence_suppressed && !r.recovery_armed && !r.recovery_anchor_kbps && !r.recovery_ceiling_kbps &&
                !r.recovery_hold_windows && !r.quiet_hold_windows && !r.recovery_clean_windows && !r.loaded &&
                !r.clean && !r.cut_reason && !r.deficit_bits && !r.deficit_offered_bits;
       }},
      {"recovery group",
       [](auto& w, auto&) {
         // Positional initialisation, so the order of the members matters: reason, anchor,
         // ceiling, the two deficits, three window counts, then four flags. Swapping two numbers
         // would still compile.
         w.recovery = AbrWindowFacts::Recovery{"delay", 2'500'499, 9'000'500, 1e20, 12.5, 3, 4, 5, true, false, true, false};
       },
       [](const HostRow& r) {
         // Rates are rounded to kbps: 2,500,499 bit/s gives 2500 and 9,000,500 gives 9001. The
         // deficit of 1e20 is beyond 64 bits and stops at 2^63, not at UINT64_MAX.
         return r.cut_reason == "delay" && r.recovery_anchor_kbps == 2500u && r.recovery_ceiling_kbps == 9001u &&
                r.deficit_bits == 9'223'372'036'854'775'808ull && r.deficit_offered_bits == 13u &&
                r.recovery_hold_windows == 3u && r.quiet_hold_windows == 4u && r.recovery_clean_windows == 5u &&
                r.clean == true && r.recovery_armed == false && r.evidence_suppressed == true && r.loaded == false;
       }},
      {"no cap", [](auto& w, auto&) { w.encoder_pps_cap = UINT64_MAX; },
       [](const HostRow& r) { return !r.encoder_pps_cap && r.encoder_pps_unlimited == true; }},
      {"cap 0", [](auto& w, auto&) { w.encoder_pps_cap = 0; },
       [](const HostRow& r) { return r.encoder_pps_cap == 0u && r.encoder_pps_unlimited == false; }},
      {"backend unreported", [](auto&, auto&) {}, [](const HostRow& r) { return r.encoder_backend == "unknown"; }},
      {"backend software",
       [](auto& w, auto&) { w.encoder_backend = corvane_host_core::traits::EncoderBackendKind::SoftwareSync; },
       [](const HostRow& r) { return r.encoder_backend == "software"; }},
      {"backend out of range",
       [](auto& w, auto&) { w.encoder_backend = static_cast<corvane_host_core::traits::EncoderBackendKind>(9); },
       [](const HostRow& r) { return r.encoder_backend == "unknown"; }},
      {"host load", [](auto& w, auto&) { w.host_load = he::HostLoad::Suspect; },
       [](const HostRow& r) { return r.host_load == "suspect"; }},
      {"spans and size",
       [](auto& w, auto&) {
         // Spans are start then end, and the size is width then height. The four span values are
         // all different, so a mixed-up pair would fail the check.
         w.sender_window = AbrWindowFacts::Span{10, 20};
         w.receiver_window = AbrWindowFacts::Span{30, 40};
         w.encoded_size = AbrWindowFacts::Size{1920, 1080};
       },
       [](const HostRow& r) {
         return r.sender_window_start_ms == 10u && r.sender_window_end_ms == 20u && r.receiver_window_start_ms == 30u &&
                r.receiver_window_end_ms == 40u && r.encoded_width == 1920u && r.encoded_height == 1080u;
       }},
      {"no spans", [](auto&, auto&) {},
       [](const HostRow& r) { return !r.sender_window_start_ms && !r.receiver_window_end_ms && !r.encoded_width; }},
      {"texts copied unchecked", [](auto& w, auto&) { w.transport_class = "Foo"; w.blocked_by = "Bar baz"; },
       [](const HostRow& r) { return r.class_name == "Foo" && r.blocked_by == "Bar baz"; }},
  };
  for (const auto& c : cases) {
    // Window and accumulators are rebuilt per case, so no change leaks into the next one. The case
    // name is printed on failure because the line number is the same for the whole table.
    AbrWindowFacts w = window();
    WindowAccumulators acc;
    c.change(w, acc);
    EXPECT_TRUE(c.check(row(w, acc))) << c.what;
  }
}

// These members hold a value even when the window says nothing about them: comparing an empty
// optional with 0 or false would fail, so the test tells "false" from "absent".
TEST(HostRow, NeverNullMembersAndSample) {
  AbrWindowFacts w = window();
  // Positional again: process CPU, system CPU, load, resident memory and thermal word. The numbers
  // are copied as given, already in the row's units.
  he::SysSample sample{15, 200, 123, 512, "fair"};
  const HostRow r = row(w, {}, 4u, sample);
  EXPECT_EQ(r.unix_ms, 1000u);
  EXPECT_EQ(r.target_fps, 30u);
  EXPECT_EQ(r.bitrate_kbps, 6000u);
  EXPECT_EQ(r.max_h, 1080u);
  EXPECT_EQ(r.class_name, "WifiRelay");
  EXPECT_EQ(r.blocked_by, "None");
  EXPECT_EQ(r.deficit_windows, 0u);
  EXPECT_EQ(r.delay_behind_raw, false);
  EXPECT_EQ(r.act_failed, false);
  EXPECT_EQ(r.relay_congestion_raw, false);
  EXPECT_EQ(r.delay_rising_raw, false);
  EXPECT_EQ(r.host_load, "normal");
  EXPECT_EQ(r.cap_skipped, 4u);
  EXPECT_EQ(r.cpu_proc_pct10, 15u);
  EXPECT_EQ(r.cpu_sys_pct10, 200u);
  EXPECT_EQ(r.load1_x100, 123u);
  EXPECT_EQ(r.rss_mb, 512u);
  EXPECT_EQ(r.thermal, "fair");
}

TEST(HostRow, ColumnsAndCells) {
  const auto columns = HostRow::columns();
  // unix_ms is not a column. That is why the JSON form below has 75 keys for 74 columns, and why
  // its positions are shifted against these.
  ASSERT_EQ(columns.size(), 74u);
  EXPECT_EQ(columns[0], "window_ms");
  EXPECT_EQ(columns[16], "delay_behind_raw");
  EXPECT_EQ(columns[17], "evidence_suppressed");
  EXPECT_EQ(columns[18], "act_failed");
  EXPECT_EQ(columns[73], "encoder_pps_unlimited");

  HostRow r;
  r.window_ms = 1000;
  // The row keeps the raw word, and the vocabulary is applied only when a cell is read. The same
  // "Foo" becomes "unknown" under class but "other" under blocked_by, because the fallback word
  // belongs to the column.
  r.class_name = "Foo";
  r.blocked_by = "Foo";
  r.evidence_suppressed = true;
  r.act_failed = false;
  r.cut_reason = "delay";
  r.encoder_backend = "videotoolbox";
  r.host_load = "busy";
  r.deficit_bits = UINT64_MAX;
  r.vseq_lo = -1;
  EXPECT_EQ(r.cell(0), Cell::integer(1000));
  EXPECT_EQ(r.cell(14), Cell::text("unknown"));  // "class" outside its vocabulary
  EXPECT_EQ(r.cell(15), Cell::text("other"));
  EXPECT_EQ(r.cell(17), Cell::boolean(true));
  EXPECT_EQ(r.cell(18), Cell::boolean(false));
  EXPECT_EQ(r.cell(43), Cell::integer(-1));
  EXPECT_EQ(r.cell(50), Cell::null());  // thermal absent
  EXPECT_EQ(r.cell(59), Cell::text("delay"));
  // Integer cells are signed 64-bit, so the unsigned maximum is clamped to INT64_MAX. A plain cast
  // would have turned it into -1.
  EXPECT_EQ(r.cell(64), Cell::integer(INT64_MAX));
  EXPECT_EQ(r.cell(70), Cell::text("videotoolbox"));
  EXPECT_EQ(r.cell(72), Cell::text("busy"));
  // Column indexes run from 0 to 73. Reading past the end gives a null cell, not an out-of-range
  // access.
  EXPECT_EQ(r.cell(74), Cell::null());
  EXPECT_EQ(r.cell(500), Cell::null());
  // Null is for an absent value; a present word outside the vocabulary turns into the fallback
  // word, so the two remain distinguishable.
  r.thermal = "hot";
  EXPECT_EQ(r.cell(50), Cell::text("unknown"));
  r.host_load = "heavy";
  EXPECT_EQ(r.cell(72), Cell::text("unknown"));
  r.cut_reason = "why";
  EXPECT_EQ(r.cell(59), Cell::text("other"));
  // With no fallback word given, a text outside the vocabulary yields null instead of passing
  // through.
  EXPECT_EQ(he::intern(std::vector<std::string_view>{"a"}, std::nullopt, "z"), Cell::null());
}

TEST(HostRow, JsonForm) {
  HostRow empty;
  empty.unix_ms = 5;
  const auto j = empty.to_json();
  // A row with nothing but its time still writes its full set of keys, with explicit nulls for the
  // 74 unset members.
  ASSERT_EQ(j.size(), 75u);
  std::size_t nulls = 0;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    nulls += v.is_null();
    keys.push_back(k);
  }
  EXPECT_EQ(nulls, 74u);
  EXPECT_EQ(keys[0], "unix_ms");
  EXPECT_EQ(keys[15], "class");
  // Thermal is column 50 and also key 50: unix_ms in front moves it up by one, and
  // evidence_suppressed, column 17, moving behind it takes one away again.
  EXPECT_EQ(keys[50], "thermal");
  EXPECT_EQ(keys[51], "evidence_suppressed");  // the JSON order keeps it after "thermal"
  EXPECT_EQ(keys[74], "encoder_pps_unlimited");

  AbrWindowFacts w = window();
  w.recovery = AbrWindowFacts::Recovery{"shortfall", 1, 2, 3, 4, 5, 6, 7, true, true, true, true};
  w.score = -1.5;
  WindowAccumulators acc;
  acc.heartbeats = acc.acct_heartbeats = 1;
  // Fills recovery, accounting, cap and sample together, plus a negative score, so the round trip
  // covers the optional groups and a signed value. The comparison is on the whole row.
  const HostRow full = row(w, acc, 9u, he::SysSample{1, 2, 3, 4, "nominal"});
  auto back = HostRow::from_json(full.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // unix_ms is enough to form a row. A null member reads as unset, and an unknown key is skipped
  // whatever its value is.
  auto bare = HostRow::from_json(he::RecordJson::parse(R"({"unix_ms":7,"class":null,"extra":[1]})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->unix_ms, 7u);
  EXPECT_FALSE(bare->class_name);
  // One reason per document: no unix_ms, a negative unsigned value, a number for a flag, 2^31
  // where the limit is 2^31 - 1, a real number for an integer, a number for a text, and a repeated
  // key.
  for (const char* bad : {R"({"class":"Lan"})", R"({"unix_ms":1,"window_ms":-1})", R"({"unix_ms":1,"rr_missing":1})",
                          R"({"unix_ms":1,"vseq_lo":2147483648})", R"({"unix_ms":1,"deficit_bits":1.0})",
                          R"({"unix_ms":1,"class":5})", R"({"unix_ms":1,"unix_ms":2})"}) {
    // Duplicates must be kept by the parser, otherwise the repeated unix_ms would not reach
    // from_json. The assertion shows that the refusal comes from the row reader and not from
    // broken JSON.
    auto doc = corvane_core::json::parse(bad, corvane_core::json::DuplicateKeys::Keep);
    ASSERT_TRUE(doc) << bad;
    EXPECT_FALSE(HostRow::from_json(*doc)) << bad;
  }
  // The largest unsigned value has to come back exactly; read through a double it would be rounded
  // to 2^64.
  auto big = HostRow::from_json(he::RecordJson::parse(R"({"unix_ms":1,"deficit_bits":18446744073709551615})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->deficit_bits, UINT64_MAX);
}

}  // namespace
}  // namespace host_row_test
