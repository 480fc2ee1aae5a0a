/*
 * Collects a host's per-window streaming measurements into session records and turns those records
 * into JSON sections and summaries for upload. While a session is live, heartbeats feed
 * accumulators under one lock, and note_abr_window drains them into a row together with a system
 * sample. The store only plans file work under that lock; the work runs after the lock is
 * released, on a worker thread if one can be started. The reporting functions take records as
 * plain input, then clip or select, build, validate and wrap them in HTTP requests. begin_session
 * must come first, because the note calls do nothing without a live record.
 */
#include "corvane_host_runtime/evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "corvane_core/gzip.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread.h"
#include "corvane_proto/acct.h"
#include "corvane_core/clock.h"
#include "corvane_evidence/upload.h"
#include "corvane_evidence/validate.h"

namespace corvane_host_runtime::evidence {
namespace fs = std::filesystem;
namespace ve = corvane_evidence;
using ve::EvMap;
using ve::EvVal;
using ve::EventRec;
using ve::Missing;
using ve::Reason;

// ------------------------------------------------------------------ the row's members

namespace {

using Member = std::variant<HostRow::U32 HostRow::*, HostRow::I32 HostRow::*, HostRow::U64 HostRow::*,
                            HostRow::Flag HostRow::*, HostRow::Text HostRow::*>;

// Ties a JSON key to a pointer to member, so that reading, writing and cell lookup all walk one
// table instead of naming each member again. The variant's alternatives are the member types a row
// may hold; a member of a new type needs a new alternative and a look at the visitors below.
struct Field {
  std::string_view key;
  Member member;
};

// Every member but "unix_ms", in the row's JSON order.
const std::array<Field, 74> FIELDS{{
    {"window_ms", &HostRow::window_ms},
    {"target_fps", &HostRow::target_fps},
    {"bitrate_kbps", &HostRow::bitrate_kbps},
    {"r_hat_kbps", &HostRow::r_hat_kbps},
    {"r_spend_kbps", &HostRow::r_spend_kbps},
    {"delivered_kbps", &HostRow::delivered_kbps},
    {"offered_kbps", &HostRow::offered_kbps},
    {"local_q_ms", &HostRow::local_q_ms},
    {"producer_q_ms", &HostRow::producer_q_ms},
    {"enc_fps10", &HostRow::enc_fps10},
    {"sender_fps10", &HostRow::sender_fps10},
    {"enc_bpf_b", &HostRow::enc_bpf_b},
    {"max_h", &HostRow::max_h},
    {"bpp_x1e4", &HostRow::bpp_x1e4},
    {"class", &HostRow::class_name},
    {"blocked_by", &HostRow::blocked_by},
    {"delay_behind_raw", &HostRow::delay_behind_raw},
    {"act_failed", &HostRow::act_failed},
    {"deficit_windows", &HostRow::deficit_windows},
    {"score_x1000", &HostRow::score_x1000},
    {"runner_up_x1000", &HostRow::runner_up_x1000},
    {"margin_x1000", &HostRow::margin_x1000},
    {"v_received_fps10", &HostRow::v_received_fps10},
    {"v_throughput_kbps", &HostRow::v_throughput_kbps},
    {"v_skips", &HostRow::v_skips},
    {"v_jitter_ms10", &HostRow::v_jitter_ms10},
    {"v_depth", &HostRow::v_depth},
    {"v_decode_fps10", &HostRow::v_decode_fps10},
    {"v_max_gap_ms", &HostRow::v_max_gap_ms},
    {"v_owd_min_ms10", &HostRow::v_owd_min_ms10},
    {"v_owd_slope_x100", &HostRow::v_owd_slope_x100},
    {"v_owd_samples", &HostRow::v_owd_samples},
    {"rr_missing", &HostRow::rr_missing},
    {"depth_peak_b", &HostRow::depth_peak_b},
    {"written_kb", &HostRow::written_kb},
    {"write_blocked_ms", &HostRow::write_blocked_ms},
    {"acct_enc_kb", &HostRow::acct_enc_kb},
    {"acct_enc_frames", &HostRow::acct_enc_frames},
    {"acct_wire_video_kb", &HostRow::acct_wire_video_kb},
    {"acct_wire_video_msgs", &HostRow::acct_wire_video_msgs},
    {"acct_wire_audio_kb", &HostRow::acct_wire_audio_kb},
    {"acct_wire_other_kb", &HostRow::acct_wire_other_kb},
    {"vseq_lo", &HostRow::vseq_lo},
    {"vseq_hi", &HostRow::vseq_hi},
    {"cap_skipped", &HostRow::cap_skipped},
    {"cpu_proc_pct10", &HostRow::cpu_proc_pct10},
    {"cpu_sys_pct10", &HostRow::cpu_sys_pct10},
    {"load1_x100", &HostRow::load1_x100},
    {"rss_mb", &HostRow::rss_mb},
    {"thermal", &HostRow::thermal},
    {"evidence_suppressed", &HostRow::evidence_suppressed},
    {"recovery_armed", &HostRow::recovery_armed},
    {"recovery_anchor_kbps", &HostRow::recovery_anchor_kbps},
    {"recovery_ceiling_kbps", &HostRow::recovery_ceiling_kbps},
    {"recovery_hold_windows", &HostRow::recovery_hold_windows},
    {"quiet_hold_windows", &HostRow::quiet_hold_windows},
    {"recovery_clean_windows", &HostRow::recovery_clean_windows},
    {"loaded", &HostRow::loaded},
    {"clean", &HostRow::clean},
    {"cut_reason", &HostRow::cut_reason},
    {"relay_congestion_raw", &HostRow::relay_congestion_raw},
    {"delay_rising_raw", &HostRow::delay_rising_raw},
    {"encoded_width", &HostRow::encoded_width},
    {"encoded_height", &HostRow::encoded_height},
    {"deficit_bits", &HostRow::deficit_bits},
    {"deficit_offered_bits", &HostRow::deficit_offered_bits},
    {"sender_window_start_ms", &HostRow::sender_window_start_ms},
    {"sender_window_end_ms", &HostRow::sender_window_end_ms},
    {"receiver_window_start_ms", &HostRow::receiver_window_start_ms},
    {"receiver_window_end_ms", &HostRow::receiver_window_end_ms},
    {"encoder_backend", &HostRow::encoder_backend},
    {"encoder_pps_cap", &HostRow::encoder_pps_cap},
    {"host_load", &HostRow::host_load},
    {"encoder_pps_unlimited", &HostRow::encoder_pps_unlimited},
}};

// Column order of the section, which is not the order of FIELDS: evidence_suppressed stands right
// after delay_behind_raw here but after thermal there. An index given to HostRow::cell counts in
// this list. Both lists must hold the same names, so a new member has to be added to each and both
// array sizes raised.
constexpr std::array<std::string_view, 74> COLUMNS{
    "window_ms",          "target_fps",          "bitrate_kbps",          "r_hat_kbps",
    "r_spend_kbps",       "delivered_kbps",      "offered_kbps",          "local_q_ms",
    "producer_q_ms",      "enc_fps10",           "sender_fps10",          "enc_bpf_b",
    "max_h",              "bpp_x1e4",            "class",                 "blocked_by",
    "delay_behind_raw",   "evidence_suppressed", "act_failed",            "deficit_windows",
    "score_x1000",        "runner_up_x1000",     "margin_x1000",          "v_received_fps10",
    "v_throughput_kbps",  "v_skips",             "v_jitter_ms10",         "v_depth",
    "v_decode_fps10",     "v_max_gap_ms",        "v_owd_min_ms10",        "v_owd_slope_x100",
    "v_owd_samples",      "rr_missing",          "depth_peak_b",          "written_kb",
    "write_blocked_ms",   "acct_enc_kb",         "acct_enc_frames",       "acct_wire_video_kb",
    "acct_wire_video_msgs", "acct_wire_audio_kb", "acct_wire_other_kb",   "vseq_lo",
    "vseq_hi",            "cap_skipped",         "cpu_proc_pct10",        "cpu_sys_pct10",
    "load1_x100",         "rss_mb",              "thermal",               "recovery_armed",
    "recovery_anchor_kbps", "recovery_ceiling_kbps", "recovery_hold_windows", "quiet_hold_windows",
    "recovery_clean_windows", "loaded",          "clean",                 "cut_reason",
    "relay_congestion_raw", "delay_rising_raw",  "encoded_width",         "encoded_height",
    "deficit_bits",       "deficit_offered_bits", "sender_window_start_ms", "sender_window_end_ms",
    "receiver_window_start_ms", "receiver_window_end_ms", "encoder_backend", "encoder_pps_cap",
    "host_load",          "encoder_pps_unlimited"};

// The closed word lists for text columns. A text outside its list is never put in a cell as it
// stands; intern replaces it with the column's fallback.
constexpr std::string_view CLASS_WORDS[] = {"Lan", "DirectWan", "WifiRelay", "CellularRelay"};
constexpr std::string_view BLOCKED_WORDS[] = {"None",   "Margin",   "DwellRung", "DwellFps",     "Cooldown",
                                              "Actuator", "NoScaler", "AxisSequenced", "other"};
constexpr std::string_view THERMAL_WORDS[] = {"nominal", "fair", "serious", "critical", "unknown"};
constexpr std::string_view CUT_WORDS[] = {"none",  "aligned_deficit", "relay_congestion", "local_queue",
                                          "delay", "shortfall",       "other"};
constexpr std::string_view BACKEND_WORDS[] = {"unknown", "hardware", "software", "videotoolbox"};
constexpr std::string_view LOAD_WORDS[] = {"normal", "suspect", "busy"};

// The words a text column may show, with the word that stands in for anything else. The fallback
// need not be one of the words: "unknown" is not in CLASS_WORDS, while "other" is in
// BLOCKED_WORDS.
struct Vocabulary {
  std::span<const std::string_view> words;
  std::string_view fallback;
};

// Every column backed by a Text member needs a branch here, because HostRow::cell reads the
// vocabulary of such a column without testing whether there is one. Numeric and flag columns get
// nullopt and never look at it.
std::optional<Vocabulary> vocabulary_of(std::string_view column) {
  if (column == "class") return Vocabulary{CLASS_WORDS, "unknown"};
  if (column == "blocked_by") return Vocabulary{BLOCKED_WORDS, "other"};
  if (column == "thermal") return Vocabulary{THERMAL_WORDS, "unknown"};
  if (column == "cut_reason") return Vocabulary{CUT_WORDS, "other"};
  if (column == "encoder_backend") return Vocabulary{BACKEND_WORDS, "unknown"};
  if (column == "host_load") return Vocabulary{LOAD_WORDS, "unknown"};
  return std::nullopt;
}

// The field of each column, found once.
struct ColumnField {
  const Field* field;
  // Set for text columns only; see vocabulary_of.
  std::optional<Vocabulary> vocabulary;
};

// Joins COLUMNS to FIELDS by name, so that cell can go from an index to a member without a string
// search per lookup. The table is a function-local static: it is built on the first call, and the
// language makes that first call thread-safe.
const std::array<ColumnField, 74>& column_fields() {
  static const auto table = [] {
    std::array<ColumnField, 74> out{};
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
      // The result is used without a test for "not found", so each name in COLUMNS must also be a
      // key in FIELDS. The pointer taken from it stays good because FIELDS is a constant that
      // lives as long as the program.
      auto it = std::find_if(FIELDS.begin(), FIELDS.end(), [&](const Field& f) { return f.key == COLUMNS[i]; });
      out[i] = ColumnField{&*it, vocabulary_of(COLUMNS[i])};
    }
    return out;
  }();
  return table;
}

// Cells and facts hold signed 64-bit integers, so unsigned values are cut to this limit before the
// cast; otherwise a large one would turn negative.
constexpr std::uint64_t I64_MAX_U = static_cast<std::uint64_t>(INT64_MAX);

}  // namespace

std::span<const std::string_view> HostRow::columns() { return COLUMNS; }

// Maps free text to a fixed word. A missing value stays null, which keeps "no reading" apart from
// "a reading we have no word for". With the class list, "Lan" gives "Lan", "Satellite" gives the
// fallback "unknown", and nullopt gives null. The cell is made from the listed word, not from the
// row's own string.
Cell intern(std::span<const std::string_view> vocabulary, const std::optional<std::string>& value,
            std::string_view fallback) {
  if (!value) return Cell::null();
  for (auto word : vocabulary) {
    if (word == *value) return Cell::text(word);
  }
  return Cell::text(fallback);
}

// Looks up one column of this row by its position in COLUMNS; an index past the end gives a null
// cell. The visitor is compiled once for each member type and picks the conversion by type:
// clamping for 64-bit counts, word lookup for text, and a direct conversion for the rest.
Cell HostRow::cell(std::size_t index) const {
  if (index >= COLUMNS.size()) return Cell::null();
  const ColumnField& cf = column_fields()[index];
  return std::visit(
      [&](auto ptr) -> Cell {
        const auto& v = this->*ptr;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, U64>) {
          // A value of 2^63, which u64_round can produce, comes out as 2^63 - 1 here.
          return v ? Cell::integer(static_cast<std::int64_t>(std::min(*v, I64_MAX_U))) : Cell::null();
        } else if constexpr (std::is_same_v<T, Text>) {
          return intern(cf.vocabulary->words, v, cf.vocabulary->fallback);
        } else {
          return Cell::from(v);
        }
      },
      cf.field->member);
}

// Writes the row in its record form, which keeps more than cell does: the members are passed on as
// they are, without the 64-bit clamp and without folding text into a vocabulary. from_json reads
// the same keys back.
RecordJson HostRow::to_json() const {
  RecordJson j = RecordJson::object();
  j["unix_ms"] = unix_ms;
  for (const auto& f : FIELDS) {
    std::visit([&](auto ptr) { j[std::string(f.key)] = ve::detail::optional_json(this->*ptr); }, f.member);
  }
  return j;
}

// Walks the same table as to_json, so a member listed in FIELDS is both written and read. Only
// unix_ms is demanded; the other members may be absent. The reader gathers failures while the loop
// goes on, and a single check at the end turns them into nullopt, so a half-read row never gets
// out.
std::optional<HostRow> HostRow::from_json(const RecordJson& json) {
  ve::detail::RecordReader m(json, "host row", ve::detail::RepeatedKeys::RefuseRead);
  HostRow r;
  m.required("unix_ms", r.unix_ms);
  for (const auto& f : FIELDS) {
    std::visit([&](auto ptr) { m.optional(f.key, r.*ptr); }, f.member);
  }
  if (!m.ok()) return std::nullopt;
  return r;
}

// ------------------------------------------------------------------ host_row

namespace {

constexpr std::uint64_t U64_ROUND_CAP = 9'223'372'036'854'775'808ull;  // 2^63

// Rounds to the nearest integer, halves away from zero: 1500.5 gives 1501. NaN, infinities and
// negatives give nullopt; the sign is tested before rounding, so -0.4 is also nullopt and not 0.
std::optional<std::uint64_t> u64_round(double value) {
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  const double r = std::round(value);
  // Converting a double that does not fit the integer type is undefined behaviour, so anything
  // from 2^63 upward returns the cap before the cast is reached.
  if (r >= static_cast<double>(U64_ROUND_CAP)) return U64_ROUND_CAP;
  return static_cast<std::uint64_t>(r);
}

// Folds the two hardware kinds into one word. The switch has no default, which lets a compiler
// warn when a new kind is not handled; until it is, such a kind falls through to "unknown".
std::string_view backend_word(corvane_host_core::traits::EncoderBackendKind kind) {
  using K = corvane_host_core::traits::EncoderBackendKind;
  switch (kind) {
    case K::HardwareD3d11:
    case K::HardwareVaapi: return "hardware";
    case K::SoftwareSync: return "software";
    case K::VideoToolbox: return "videotoolbox";
    case K::Unreported: break;
  }
  return "unknown";
}

// An enum value outside the three named ones gives "unknown", which is not in LOAD_WORDS but is
// also that column's fallback, so the cell reads the same.
std::string_view load_word(HostLoad load) {
  switch (load) {
    case HostLoad::Normal: return "normal";
    case HostLoad::Suspect: return "suspect";
    case HostLoad::Busy: return "busy";
  }
  return "unknown";
}

// Gives -1 when no sequence number was seen. That cannot be mistaken for a real one, because
// note_heartbeat stores only numbers of zero or more. Numbers past INT32_MAX stay at INT32_MAX
// instead of wrapping.
std::int32_t vseq_cell(const std::optional<std::int64_t>& v) {
  if (!v) return -1;
  return static_cast<std::int32_t>(std::min<std::int64_t>(*v, INT32_MAX));
}

}  // namespace

// Builds one row from the window facts, the heartbeat totals, the skip count and the system
// sample, with no state of its own. Fractions are kept as scaled integers, the scale being the
// suffix of the member name: 59.94 fps is stored as 599 in an fps10 member. Groups whose source is
// missing stay null, so a reader can tell "not measured" from a measured zero.
HostRow host_row(std::uint64_t unix_ms, const AbrWindowFacts& w, const WindowAccumulators& acc,
                 std::optional<std::uint32_t> cap_skipped, const SysSample& sample) {
  using ve::bytes_to_kb;
  using ve::i32_round;
  using ve::sat_u32;
  using ve::u32_round;
  HostRow r;
  r.unix_ms = unix_ms;
  r.window_ms = u32_round(w.window_s * 1000.0);
  r.target_fps = w.target_fps;
  r.bitrate_kbps = u32_round(static_cast<double>(w.target_bitrate_bps) / 1000.0);
  r.r_hat_kbps = u32_round(w.r_hat_bps / 1000.0);
  r.r_spend_kbps = u32_round(w.spend_bps / 1000.0);
  r.delivered_kbps = u32_round(w.delivered_bps / 1000.0);
  r.offered_kbps = u32_round(w.offered_bps / 1000.0);
  r.local_q_ms = u32_round(w.local_q_ms);
  r.producer_q_ms = u32_round(w.producer_q_ms);
  r.enc_fps10 = u32_round(w.enc_fps * 10.0);
  r.sender_fps10 = u32_round(w.sender_fps * 10.0);
  r.enc_bpf_b = u32_round(w.enc_bytes_per_frame);
  r.max_h = w.max_h;
  r.bpp_x1e4 = u32_round(w.bits_per_pixel * 10000.0);
  r.class_name = w.transport_class;
  r.blocked_by = w.blocked_by;
  r.delay_behind_raw = w.delay_behind;
  r.act_failed = w.actuator_failed;
  r.deficit_windows = w.deficit_windows;
  r.score_x1000 = i32_round(w.score * 1000.0);
  r.runner_up_x1000 = i32_round(w.runner_up * 1000.0);
  r.margin_x1000 = i32_round(w.margin * 1000.0);
  r.v_received_fps10 = u32_round(w.viewer_received_fps * 10.0);
  // Bytes per second become kilobits per second: 250,000 bytes/s * 8 / 1000 = 2000 kbps.
  r.v_throughput_kbps = u32_round(w.viewer_throughput_bytes_per_s * 8.0 / 1000.0);
  if (w.viewer_report) {
    r.v_skips = sat_u32(w.viewer_report->skips);
    r.v_jitter_ms10 = u32_round(w.viewer_report->jitter_ms * 10.0);
    r.v_depth = w.viewer_report->depth;
    r.v_decode_fps10 = u32_round(w.viewer_report->decode_fps * 10.0);
    r.v_max_gap_ms = u32_round(w.viewer_report->max_gap_ms);
  }
  if (w.owd) {
    r.v_owd_min_ms10 = u32_round(w.owd->min_ms * 10.0);
    r.v_owd_slope_x100 = i32_round(w.owd->slope * 100.0);
    r.v_owd_samples = w.owd->samples;
  }
  // Always set, unlike the viewer members above, so a row states outright that the viewer report
  // was absent.
  r.rr_missing = !w.viewer_report.has_value();
  // Without a heartbeat the totals are zero only because nothing was added to them, so the cells
  // stay null instead of claiming zero.
  if (acc.heartbeats > 0) {
    r.depth_peak_b = sat_u32(acc.depth_peak_b);
    r.written_kb = bytes_to_kb(acc.written_bytes);
    r.write_blocked_ms = sat_u32(acc.write_blocked_ms);
  }
  // Counted apart from the heartbeats above, since a heartbeat may arrive without accounting.
  // Within this block a missing sequence number shows as -1; outside it both sequence cells are
  // null.
  if (acc.acct_heartbeats > 0) {
    r.acct_enc_kb = bytes_to_kb(acc.enc_bytes);
    r.acct_enc_frames = sat_u32(acc.enc_frames);
    r.acct_wire_video_kb = bytes_to_kb(acc.wire_video_bytes);
    r.acct_wire_video_msgs = sat_u32(acc.wire_video_msgs);
    r.acct_wire_audio_kb = bytes_to_kb(acc.wire_audio_bytes);
    r.acct_wire_other_kb = bytes_to_kb(acc.wire_other_bytes);
    r.vseq_lo = vseq_cell(acc.vseq_first);
    r.vseq_hi = vseq_cell(acc.vseq_last);
  }
  r.cap_skipped = cap_skipped;
  r.cpu_proc_pct10 = sample.cpu_proc_pct10;
  r.cpu_sys_pct10 = sample.cpu_sys_pct10;
  r.load1_x100 = sample.load1_x100;
  r.rss_mb = sample.rss_mb;
  r.thermal = sample.thermal;
  // These members come as a group: without a recovery block all of them are null, including the
  // flags, which must then not be read as false.
  if (w.recovery) {
    const auto& rec = *w.recovery;
    r.recovery_anchor_kbps = u32_round(rec.anchor_bps / 1000.0);
    r.recovery_ceiling_kbps = u32_round(rec.ceiling_bps / 1000.0);
    r.recovery_hold_windows = rec.hold_windows;
    r.quiet_hold_windows = rec.quiet_hold_windows;
    r.recovery_clean_windows = rec.clean_windows;
    r.recovery_armed = rec.armed;
    r.evidence_suppressed = rec.evidence_suppressed;
    r.loaded = rec.loaded;
    r.clean = rec.clean;
    r.cut_reason = rec.cut_reason;
    r.deficit_bits = u64_round(rec.deficit_bits);
    r.deficit_offered_bits = u64_round(rec.deficit_offered_bits);
  }
  r.relay_congestion_raw = w.relay_congestion;
  r.delay_rising_raw = w.delay_rising;
  if (w.encoded_size) {
    r.encoded_width = w.encoded_size->width;
    r.encoded_height = w.encoded_size->height;
  }
  if (w.sender_window) {
    r.sender_window_start_ms = w.sender_window->start_ms;
    r.sender_window_end_ms = w.sender_window->end_ms;
  }
  if (w.receiver_window) {
    r.receiver_window_start_ms = w.receiver_window->start_ms;
    r.receiver_window_end_ms = w.receiver_window->end_ms;
  }
  r.encoder_backend = std::string(backend_word(w.encoder_backend));
  // UINT64_MAX means "no limit" and is not a number to report. With it the cap stays null and the
  // flag below is true; a cap of 60,000,000 is stored as it is and the flag is false.
  if (w.encoder_pps_cap != UINT64_MAX) r.encoder_pps_cap = w.encoder_pps_cap;
  r.encoder_pps_unlimited = w.encoder_pps_cap == UINT64_MAX;
  r.host_load = std::string(load_word(w.host_load));
  return r;
}

// ------------------------------------------------------------------ the recorder

struct HostEvidence::Shared {
  mutable std::mutex mu;     // the state; never held across file work
  mutable std::mutex io_mu;  // file work of the store and readers' listings
  // Totals since the last window. note_abr_window takes them and leaves empty ones behind.
  WindowAccumulators accumulators;
  // The running skip total seen at the previous window; empty until a window has brought one, and
  // cleared at session end.
  std::optional<std::uint64_t> cap_skip_baseline;
  HostStore store;
  std::unique_ptr<SystemSampler> sampler;
  // A reading made by sample_system, held for the next row and used up by it.
  std::optional<SysSample> kept_sample;
  bool sampling = false;

  // The file worker: started with the first work, ended (after the work
  // still queued) when the recorder goes.
  std::mutex work_mu;
  std::condition_variable work_cv;
  // Filled and emptied under work_mu, first in, first out, so file work is done in the order it
  // was handed over.
  std::deque<HostStore::FileWork> queue;
  std::uint64_t queued = 0;  // work items handed over so far
  std::uint64_t done = 0;    // of those, the ones finished
  bool stopping = false;
  std::thread worker;

  Shared(std::optional<fs::path> dir, bool sampling_on, std::unique_ptr<SystemSampler> s)
      : store(std::move(dir)), sampler(std::move(s)), sampling(sampling_on) {}

  // Joining before the members are destroyed matters because the worker thread holds a bare
  // pointer to this object. The flag alone does not end the worker: it first empties the queue, so
  // work handed over before this point is still written.
  ~Shared() {
    {
      std::lock_guard lock(work_mu);
      stopping = true;
    }
    work_cv.notify_all();
    if (worker.joinable()) worker.join();
  }

  // Gives an empty sample when sampling is off or no sampler is set; the row's system members then
  // stay null. Call it with mu held, since set_sampler may swap the sampler at any time.
  SysSample take_sample() {
    if (sampling && sampler) return sampler->sample();
    return {};
  }

  // Does the work now, on this thread.
  void perform_here(HostStore::FileWork& work) {
    // Lock order: io_mu first, then mu inside the callback. No code may take io_mu while it holds
    // mu, or two threads could wait for each other. mu is taken only for the short steps that
    // touch the store, so recording goes on while files are written.
    std::lock_guard io(io_mu);
    HostStore::perform(work, [this](auto&& fn) {
      std::lock_guard state(mu);
      fn(store);
    });
  }

  // Starts the worker on the first call and queues the work. Once started, the worker stays
  // joinable until the destructor joins it, so a second thread is never made. If the start fails,
  // the work is still whole, as it is moved only on the queueing path, and it runs on the caller's
  // thread after work_mu is released.
  void hand_over(HostStore::FileWork work) {
    {
      std::lock_guard lock(work_mu);
      if (!worker.joinable()) {
        if (auto spawned = corvane_core::thread::spawn("corvane-ev-host", [this] { run_worker(); })) {
          worker = std::move(*spawned);
        } else {
          // No thread to be had: this work is done here, and the next
          // hand-over tries again.
          corvane_core::logging::warn("corvane_host_runtime::evidence", "evidence file worker could not start",
                                      {{"error", spawned.error()}});
        }
      }
      if (worker.joinable()) {
        // The count goes up under the same lock as the push, so wait_idle can never see queued
        // work that is not yet counted.
        queue.push_back(std::move(work));
        ++queued;
        // The worker and the threads in wait_idle share this condition variable. Waking just one
        // could pick a waiting flush and leave the worker asleep.
        work_cv.notify_all();
        return;
      }
    }
    perform_here(work);
  }

  // Holds work_mu except while a piece of work runs. Releasing it there lets hand_over add to the
  // queue during slow file work.
  void run_worker() {
    std::unique_lock lock(work_mu);
    for (;;) {
      work_cv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and nothing left to write
      HostStore::FileWork work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      // An exception that left the thread function would end the whole process, so it is logged
      // here and the loop goes on with the next work.
      try {
        perform_here(work);
      } catch (const std::exception& e) {
        corvane_core::logging::error("corvane_host_runtime::evidence", "evidence file worker panicked",
                                     {{"error", e.what()}});
      } catch (...) {
        corvane_core::logging::error("corvane_host_runtime::evidence", "evidence file worker panicked",
                                     {{"error", "unknown exception"}});
      }
      lock.lock();
      // Failed work counts as finished too; if it did not, a flush waiting for it would never
      // return.
      ++done;
      work_cv.notify_all();
    }
  }

  // Waits for the work queued up to now and not for what others add later. With queued at 5 and
  // done at 3 it returns once done reaches 5, even if a sixth item has come in meanwhile.
  // Comparing counters works because the queue is handled in order by one thread.
  void wait_idle() {
    std::unique_lock lock(work_mu);
    const std::uint64_t target = queued;
    work_cv.wait(lock, [&] { return done >= target; });
  }
};

namespace {

std::int64_t capped_i64(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, I64_MAX_U)); }
std::int64_t flag_int(bool v) { return v ? 1 : 0; }

// Adds without wrapping: the test compares b with the room left above a, so the sum is only
// computed when it fits.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Codes 1 to 3 share one word, and a code not listed becomes "unknown" instead of failing.
std::string_view decode_semantics_word(std::uint8_t code) {
  switch (code) {
    case 0: return "decoded";
    case 1:
    case 2:
    case 3: return "sink";
    default: return "unknown";
  }
}

}  // namespace

// One recorder for the process, made on the first call. The handles returned share the same state,
// so it does not matter which one a caller uses. Without an evidence root the recorder is given no
// directory and keeps its records in memory only.
HostEvidence HostEvidence::global() {
  static HostEvidence recorder = [] {
    auto root = ve::evidence_root();
    return create(root ? std::optional<fs::path>(*root / "host") : std::nullopt, true);
  }();
  return recorder;
}

HostEvidence HostEvidence::create(std::optional<fs::path> dir, bool sampling, std::unique_ptr<SystemSampler> sampler) {
  return HostEvidence(std::make_shared<Shared>(std::move(dir), sampling, std::move(sampler)));
}

// Takes the state lock because take_sample may be using the old sampler on another thread, and the
// assignment destroys it.
void HostEvidence::set_sampler(std::unique_ptr<SystemSampler> sampler) {
  std::lock_guard lock(shared_->mu);
  shared_->sampler = std::move(sampler);
}

// Must be called after mu has been released: on the direct path perform_here locks mu again on
// this same thread, and a std::mutex cannot be locked twice. This is why the callers plan the work
// in an inner block and run it below.
void HostEvidence::perform(HostStore::FileWork work) const {
  if (work.empty()) return;
  if (!work.dir) {
    shared_->perform_here(work);  // records in memory only: nothing touches a file
    return;
  }
  shared_->hand_over(std::move(work));
}

// Covers work handed to the worker thread. Work done directly on a caller's thread is already
// finished when that call returns.
void HostEvidence::flush() const { shared_->wait_idle(); }

// The record is built with its transport and first event before the lock is taken, so the lock
// only covers the reset and the store's planning. The wall clock dates the record and its start
// event; the monotonic reading is stored alongside it.
void HostEvidence::begin_session(std::string session_id, std::optional<std::string> peer_device_id,
                                 std::string_view transport) {
  const std::uint64_t now = corvane_core::clock::unix_now_ms();
  const std::uint64_t mono = corvane_core::clock::mono_us();
  HostRecord record(std::move(session_id), std::move(peer_device_id), now, mono);
  record.set_fact("transport", std::string(ve::transport_enum(transport)));
  record.push_event(EventRec{now, "session_start", {}});
  HostStore::FileWork work;
  {
    std::lock_guard lock(shared_->mu);
    // Drops what an earlier session left over, so the first row of the new one counts only its own
    // heartbeats.
    shared_->accumulators = {};
    work = shared_->store.plan_begin(std::move(record), now);
  }
  perform(std::move(work));
}

void HostEvidence::end_session(std::string_view session_id, bool superseded) {
  const std::uint64_t now = corvane_core::clock::unix_now_ms();
  const std::string end_text = superseded ? "superseded" : "session_end";
  HostStore::FileWork work;
  {
    std::lock_guard lock(shared_->mu);
    // The end event is added only if the live record is the session being ended, so a late end for
    // an older session does not mark the newer record. It has to come before plan_end, which
    // closes the record.
    if (auto* live = shared_->store.live(); live != nullptr && live->session_id == session_id) {
      live->push_event(EventRec{now, "session_end", {{"end_reason", end_text}}});
    }
    work = shared_->store.plan_end(session_id, end_text, superseded, now);
    shared_->accumulators = {};
    shared_->cap_skip_baseline.reset();
  }
  perform(std::move(work));
}

// Closes one window: drains the accumulators, works out the skips, builds the row and appends it
// to the live record, all under one hold of the lock. Without a live record it returns before
// taking the sample or the totals.
void HostEvidence::note_abr_window(const AbrWindowFacts& window, std::uint8_t decode_semantics) {
  const std::uint64_t now = corvane_core::clock::unix_now_ms();
  HostStore::FileWork work;
  {
    std::lock_guard lock(shared_->mu);
    Shared& s = *shared_;
    auto* live = s.store.live();
    if (live == nullptr) return;
    SysSample sample;
    // A reading already made by sample_system is used first, so the system is not sampled twice
    // for the same window. It is then cleared, so one reading feeds one row only.
    if (s.kept_sample) {
      sample = std::move(*s.kept_sample);
      s.kept_sample.reset();
    } else {
      sample = s.take_sample();
    }
    // Reads and empties the totals in one step under the lock, so a heartbeat counts in exactly
    // one window.
    const WindowAccumulators acc = std::exchange(s.accumulators, {});
    std::optional<std::uint32_t> difference;
    if (window.cap_skipped_total) {
      const std::uint64_t total = *window.cap_skipped_total;
      // The source is a running total, and the row wants the change. The first window has no
      // baseline and uses the total itself, giving 0. After 100, a total of 130 gives 30; a later
      // total of 20, as after a counter restart, gives 0 and not a huge wrapped number.
      const std::uint64_t baseline = s.cap_skip_baseline.value_or(total);
      difference = ve::sat_u32(total > baseline ? total - baseline : 0);
    }
    // Set even when this window brought no total. The baseline is then empty, and the next total
    // starts afresh with 0 instead of charging several windows to one row.
    s.cap_skip_baseline = window.cap_skipped_total;
    HostRow row = host_row(now, window, acc, difference, sample);
    // Stored as the enum's number; host_section_from_records turns it back into a name, so the two
    // must stay in step. The same goes for codec.
    live->set_fact("enc_backend", static_cast<std::int64_t>(window.encoder_backend));
    // An unlimited cap of UINT64_MAX becomes INT64_MAX here. The section builder finds that above
    // UINT32_MAX and writes null for it.
    live->set_fact("enc_pps_cap", capped_i64(window.encoder_pps_cap));
    live->set_fact("codec", static_cast<std::int64_t>(window.codec));
    live->set_fact("decode_semantics", std::string(decode_semantics_word(decode_semantics)));
    live->push_row(std::move(row));
    work = s.store.plan_count_row();
  }
  perform(std::move(work));
}

// Adds one heartbeat's counts to the open window. Counters that come between sessions are dropped,
// so they cannot show up in a row.
void HostEvidence::note_heartbeat(const HeartbeatCounters& c) {
  std::lock_guard lock(shared_->mu);
  if (shared_->store.live() == nullptr) return;
  WindowAccumulators& a = shared_->accumulators;
  // Stops at the maximum, because a wrap to zero would make host_row treat the window as having no
  // heartbeats.
  if (a.heartbeats != UINT32_MAX) ++a.heartbeats;
  a.depth_peak_b = c.depth_peak_b;
  a.written_bytes = add_sat(a.written_bytes, c.written_bytes);
  a.write_blocked_ms = add_sat(a.write_blocked_ms, c.write_blocked_ms);
  if (c.accounting) {
    const auto& g = *c.accounting;
    if (a.acct_heartbeats != UINT32_MAX) ++a.acct_heartbeats;
    a.enc_bytes = add_sat(a.enc_bytes, g.enc_bytes);
    a.enc_frames = add_sat(a.enc_frames, g.enc_frames);
    a.wire_video_bytes = add_sat(a.wire_video_bytes, g.wire_video_bytes);
    a.wire_video_msgs = add_sat(a.wire_video_msgs, g.wire_video_msgs);
    a.wire_audio_bytes = add_sat(a.wire_audio_bytes, g.wire_audio_bytes);
    a.wire_other_bytes = add_sat(a.wire_other_bytes, g.wire_other_bytes);
    // A negative number means the heartbeat had no video message. The first valid number of the
    // window is kept and the last one is overwritten each time: heartbeats with 10 to 19, then -1
    // to -1, then 20 to 31 give 10 and 31.
    if (g.vseq_first >= 0 && !a.vseq_first) a.vseq_first = g.vseq_first;
    if (g.vseq_last >= 0) a.vseq_last = g.vseq_last;
  }
}

// Records a class decision twice: as an event with its details and time, and as facts that hold
// the class and platform for the record as a whole.
void HostEvidence::note_class(std::string_view event, std::string_view link_class, std::string_view platform,
                              std::string_view transport_class, std::string_view reason, double r_min_bps,
                              double r_max_bps, std::optional<double> r_hat_bps) {
  std::lock_guard lock(shared_->mu);
  auto* live = shared_->store.live();
  if (live == nullptr) return;
  EvMap fields{{"event", std::string(event)},
               {"link_class", std::string(link_class)},
               {"platform", std::string(platform)},
               {"class", std::string(transport_class)},
               {"reason", std::string(reason)}};
  // A rate that cannot be rounded to 32 bits leaves its key out of the event, so no placeholder
  // number appears. 1,500,000 bits/s is written as 1500.
  auto rate = [&](const char* key, double bps) {
    if (auto kbps = ve::u32_round(bps / 1000.0)) fields[key] = static_cast<std::int64_t>(*kbps);
  };
  rate("r_min_kbps", r_min_bps);
  rate("r_max_kbps", r_max_bps);
  if (r_hat_bps) rate("r_hat_kbps", *r_hat_bps);
  live->set_fact("class", std::string(transport_class));
  live->set_fact("platform", std::string(platform));
  live->push_event(EventRec{corvane_core::clock::unix_now_ms(), "class", std::move(fields)});
}

// Adds one event for a change of the host's load state. The CPU figures are put in only if the
// caller has them, so a missing key means "not known" and not zero.
void HostEvidence::note_host_busy(bool busy, std::uint8_t severity, std::uint32_t state_ms,
                                  std::optional<std::uint32_t> cpu_sys_pct10,
                                  std::optional<std::uint32_t> cpu_proc_pct10) {
  std::lock_guard lock(shared_->mu);
  auto* live = shared_->store.live();
  if (live == nullptr) return;
  EvMap fields{{"state", std::string(busy ? "busy" : "clear")},
               {"reason", std::string("cpu_other_apps")},
               {"severity", std::int64_t{severity}},
               {"state_ms", std::int64_t{state_ms}}};
  if (cpu_sys_pct10) fields["cpu_sys_pct10"] = std::int64_t{*cpu_sys_pct10};
  if (cpu_proc_pct10) fields["cpu_proc_pct10"] = std::int64_t{*cpu_proc_pct10};
  live->push_event(EventRec{corvane_core::clock::unix_now_ms(), "host_busy", std::move(fields)});
}

// Stores input totals as facts of the record, not as events or row values. Optional facts are left
// out when unknown, and the section then shows null for them.
void HostEvidence::note_input(const InputCounters& c, const InputSessionFacts& f) {
  std::lock_guard lock(shared_->mu);
  auto* live = shared_->store.live();
  if (live == nullptr) return;
  live->set_fact("in_mouse_moves", capped_i64(c.mouse_moves));
  live->set_fact("in_clicks", capped_i64(c.clicks));
  live->set_fact("in_scrolls", capped_i64(c.scrolls));
  live->set_fact("in_keys", capped_i64(c.keys));
  // host_section_from_records takes the presence of this fact as the sign that input was recorded
  // at all, so it must be set on every call, even when the count is zero.
  live->set_fact("in_injected", capped_i64(c.injected));
  live->set_fact("in_rejected", capped_i64(c.rejected));
  live->set_fact("in_last_reject",
                 std::string(c.last_reject ? corvane_host_core::session::reason_word(*c.last_reject) : "none"));
  live->set_fact("in_vo_drop_key", capped_i64(c.view_only_drop_key));
  live->set_fact("in_vo_drop_pointer", capped_i64(c.view_only_drop_pointer));
  live->set_fact("in_vo_drop_scroll", capped_i64(c.view_only_drop_scroll));
  live->set_fact("in_vo_drop_other", capped_i64(c.view_only_drop_other));
  live->set_fact("in_view_only_at_end", flag_int(f.view_only_at_end));
  if (f.accessibility_trusted) live->set_fact("in_ax_trusted", flag_int(*f.accessibility_trusted));
  if (f.screen_recording) live->set_fact("in_screen_recording", flag_int(*f.screen_recording));
  if (f.display_size) {
    live->set_fact("in_disp_w", std::int64_t{f.display_size->width});
    live->set_fact("in_disp_h", std::int64_t{f.display_size->height});
  }
  if (f.local_cursor) live->set_fact("in_local_cursor", flag_int(*f.local_cursor));
}

void HostEvidence::note_input_release(const InputReleaseCounts& counts) {
  std::lock_guard lock(shared_->mu);
  auto* live = shared_->store.live();
  if (live == nullptr) return;
  live->set_fact("in_release_keys_down", capped_i64(counts.keys_down));
  live->set_fact("in_release_buttons_down", capped_i64(counts.buttons_down));
  live->set_fact("in_release_key_posts", capped_i64(counts.key_releases_posted));
  live->set_fact("in_release_button_posts", capped_i64(counts.button_releases_posted));
}

// Returns a fresh reading and also keeps it for the next window's row. A second call before that
// window replaces the kept one.
SysSample HostEvidence::sample_system() {
  std::lock_guard lock(shared_->mu);
  SysSample sample = shared_->take_sample();
  shared_->kept_sample = sample;
  return sample;
}

// Returns a copy, so the caller can read it without the lock while recording goes on.
std::optional<HostRecord> HostEvidence::live_record() const {
  std::lock_guard lock(shared_->mu);
  const auto* live = shared_->store.live();
  if (live == nullptr) return std::nullopt;
  return *live;
}

// Copies the in-memory records under mu, releases it, and only then takes io_mu for the files.
// Holding both here would reverse the order used by perform_here and could deadlock, and it would
// also make recording wait for the disk.
std::vector<HostRecord> HostEvidence::all_records() const {
  HostStore::MemoryRecords memory;
  {
    std::lock_guard lock(shared_->mu);
    memory = shared_->store.memory_records();
  }
  std::lock_guard io(shared_->io_mu);
  return HostStore::merge_with_files(std::move(memory));
}

WindowAccumulators HostEvidence::accumulators() const {
  std::lock_guard lock(shared_->mu);
  return shared_->accumulators;
}

// ------------------------------------------------------------------ the host section

namespace {

// Accepts a null record and answers null, which lets the section builder run the same code when no
// session was chosen.
const EvVal* fact(const HostRecord* record, std::string_view key) { return record ? record->fact(key) : nullptr; }

// Gives nullopt both for an absent fact and for one of another type, so a record with an
// unexpected type does not throw.
std::optional<std::int64_t> fact_int(const HostRecord* record, std::string_view key) {
  const EvVal* v = fact(record, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::nullopt;
}

const std::string* fact_text(const HostRecord* record, std::string_view key) {
  const EvVal* v = fact(record, key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

SectionJson int_or_null(const HostRecord* record, std::string_view key) {
  auto v = fact_int(record, key);
  return v ? SectionJson(*v) : SectionJson(nullptr);
}

// Flags are stored as 0 or 1 by flag_int. Null means the fact was never set, which differs from
// false.
SectionJson bool_or_null(const HostRecord* record, std::string_view key) {
  auto v = fact_int(record, key);
  return v ? SectionJson(*v != 0) : SectionJson(nullptr);
}

Missing note(std::string path, Reason reason) { return Missing{std::move(path), reason, std::nullopt, std::nullopt}; }

// Explains why a column has no values. Accounting columns on a direct transport are marked as not
// measured on that path; on other transports, or with none known, as not collected. The test for
// "v_" takes in the viewer columns but not vseq_lo and vseq_hi, which have no underscore after the
// v.
Reason host_missing_reason(std::string_view column, const HostRecord& record) {
  if (column.starts_with("acct_")) {
    if (const auto* t = fact_text(&record, "transport")) {
      const auto word = ve::transport_enum(*t);
      if (word == "lan" || word == "tailscale" || word == "p2p-udp") return Reason::NotMeasuredOnPath;
    }
    return Reason::NotCollected;
  }
  if (column.starts_with("v_")) return Reason::NotReported;
  return Reason::NotCollected;
}

// "1.4.2+abc" gives "1.4.2". Without a plus sign find returns npos, and substr then keeps the
// whole text.
std::string_view version_before_plus(std::string_view text) { return text.substr(0, text.find('+')); }

}  // namespace

// Builds the host section in three stages: a snapshot from the chosen record's facts, the rows and
// summary through build_section, then size fitting and validation. Whatever the snapshot cannot
// fill is written as null, and the notes give reasons for gaps. With no matching session it still
// goes on, with a null record. A validation failure returns its text and no section.
std::expected<BuiltSection, std::string> host_section_from_records(std::span<const HostRecord> records,
                                                                   const HostSectionInput& input,
                                                                   const GzipMeasure& gzip_measure) {
  const auto selection = ve::select_session(records, input.wanted_session_id, input.now);
  // Points into the caller's records, so these must stay alive and unmoved until the function
  // returns.
  const HostRecord* chosen = selection.index ? &records[*selection.index] : nullptr;
  const std::string version(version_before_plus(input.version_text));
  std::vector<Missing> notes;
  SectionJson snapshot = SectionJson::object();

  snapshot["app"] = {{"id", input.app_id},
                     {"version", version},
                     {"build", ve::build_or_null(input.version_text)},
                     {"service_version", nullptr},
                     {"service_build", nullptr},
                     {"channel", "release"}};
  notes.push_back(note("snapshot.app.service_version", Reason::NotCollected));

  SectionJson encoder = SectionJson::object();
  const auto backend = fact_int(chosen, "enc_backend");
  if (backend) {
    static constexpr const char* NAMES[] = {"HardwareD3d11", "SoftwareSync", "VideoToolbox"};
    // The range check also guards the array index below: code 1 reads NAMES[0] and code 3 reads
    // NAMES[2]. Any other code gives null with a note.
    if (*backend >= 1 && *backend <= 3) {
      encoder["backend"] = NAMES[*backend - 1];
    } else {
      encoder["backend"] = nullptr;
      notes.push_back(note("snapshot.encoder.backend", Reason::NotReported));
    }
  } else {
    encoder["backend"] = nullptr;
    // Only noted when there is a record that lacks the fact; without a record there is no encoder
    // to speak of.
    if (chosen) notes.push_back(note("snapshot.encoder", Reason::NotCollected));
  }
  const auto codec = fact_int(chosen, "codec");
  encoder["codec"] = codec == 1 ? SectionJson("h264") : codec == 2 ? SectionJson("hevc") : SectionJson(nullptr);
  const auto pps = fact_int(chosen, "enc_pps_cap");
  // Lets through only values that fit an unsigned 32-bit number. The INT64_MAX stored for an
  // unlimited encoder fails this test and is noted as not reported.
  if (pps && *pps >= 0 && *pps <= static_cast<std::int64_t>(UINT32_MAX)) {
    encoder["pps_cap"] = *pps;
  } else {
    encoder["pps_cap"] = nullptr;
    if (pps) notes.push_back(note("snapshot.encoder.pps_cap", Reason::NotReported));
  }
  snapshot["encoder"] = std::move(encoder);

  const auto* transport = fact_text(chosen, "transport");
  snapshot["path"] = {{"kind", transport ? SectionJson(*transport) : SectionJson(nullptr)},
                      {"p2p", nullptr},
                      {"nat_class", nullptr}};
  notes.push_back(note("snapshot.path.p2p", Reason::NotCollected));
  notes.push_back(note("snapshot.path.nat_class", Reason::NotCollected));

  const auto* semantics = fact_text(chosen, "decode_semantics");
  snapshot["viewer_decode_semantics"] = semantics ? *semantics : std::string("unknown");

  if (fact(chosen, "in_injected") != nullptr) {
    static constexpr std::string_view REJECTS[] = {"none",           "unknown",           "ax_not_trusted",
                                                   "outside_display", "non_finite_coords", "send_input_blocked",
                                                   "event_create_failed", "source_create_failed"};
    SectionJson in = SectionJson::object();
    in["mouse_moves"] = int_or_null(chosen, "in_mouse_moves");
    in["clicks"] = int_or_null(chosen, "in_clicks");
    in["scrolls"] = int_or_null(chosen, "in_scrolls");
    in["keys"] = int_or_null(chosen, "in_keys");
    in["injected"] = int_or_null(chosen, "in_injected");
    in["rejected"] = int_or_null(chosen, "in_rejected");
    if (const auto* r = fact_text(chosen, "in_last_reject")) {
      // Only listed words reach the section; any other stored text becomes "unknown". A missing
      // fact gives null instead.
      const bool known = std::find(std::begin(REJECTS), std::end(REJECTS), *r) != std::end(REJECTS);
      in["last_reject"] = known ? *r : std::string("unknown");
    } else {
      in["last_reject"] = nullptr;
    }
    in["release"] = {{"keys_down", int_or_null(chosen, "in_release_keys_down")},
                     {"buttons_down", int_or_null(chosen, "in_release_buttons_down")},
                     {"key_releases_posted", int_or_null(chosen, "in_release_key_posts")},
                     {"button_releases_posted", int_or_null(chosen, "in_release_button_posts")}};
    in["view_only_dropped"] = {{"key", int_or_null(chosen, "in_vo_drop_key")},
                               {"pointer", int_or_null(chosen, "in_vo_drop_pointer")},
                               {"scroll", int_or_null(chosen, "in_vo_drop_scroll")},
                               {"other", int_or_null(chosen, "in_vo_drop_other")}};
    in["accessibility_trusted"] = bool_or_null(chosen, "in_ax_trusted");
    in["screen_recording"] = bool_or_null(chosen, "in_screen_recording");
    in["local_cursor"] = bool_or_null(chosen, "in_local_cursor");
    in["view_only_at_end"] = bool_or_null(chosen, "in_view_only_at_end");
    in["captured_w"] = int_or_null(chosen, "in_disp_w");
    in["captured_h"] = int_or_null(chosen, "in_disp_h");
    snapshot["input"] = std::move(in);
  } else {
    notes.push_back(note("snapshot.input", Reason::NotCollected));
  }
  for (const char* path : {"snapshot.system", "snapshot.permissions", "snapshot.displays", "snapshot.profile"}) {
    notes.push_back(note(path, Reason::NotCollected));
  }

  ve::SectionSpec<HostRow> params;
  params.section = "host";
  params.producer = input.producer;
  params.producer_version = version;
  params.producer_build = ve::is_build_class(input.version_text) ? std::optional(input.version_text) : std::nullopt;
  params.report_id = input.report_id;
  params.device_id = input.device_id;
  params.now = input.now;
  // The builder gets the same records, session id and time as select_session above. They must stay
  // the same, or the snapshot could describe one session and the rows another.
  params.wanted_session = input.wanted_session_id;
  params.records = records;
  params.snapshot = std::move(snapshot);
  params.notes = std::move(notes);
  params.withheld_columns = {"cpu_proc_pct10", "cpu_sys_pct10", "load1_x100", "rss_mb", "thermal", "host_load"};
  params.full_scope = true;
  params.missing_reason = host_missing_reason;
  params.summary = host_summary;
  BuiltSection built = ve::build_section(params);
  (void)ve::fit_byte_caps(built.section, gzip_measure);
  // Comes after the size fitting, so that the section is checked in the form in which it will be
  // sent.
  if (auto violation = ve::validate_section(built.section)) return std::unexpected(std::move(*violation));
  return built;
}

// ------------------------------------------------------------------ summary and peer evidence

namespace {

// Gives a share in tenths of a percent, rounded down: 3 of 40 is 3000 / 40 = 75, meaning 7.5 %.
// The product saturates before it can overflow. The divisor must not be zero; the callers write
// null in that case.
std::uint32_t per_mille(std::uint64_t number, std::uint64_t divisor) {
  const std::uint64_t product = number > UINT64_MAX / 1000 ? UINT64_MAX : number * 1000;
  return ve::sat_u32(product / divisor);
}

SectionJson pct_json(const std::vector<std::int64_t>& samples, std::uint32_t p) {
  auto v = ve::percentile(samples, p);
  return v ? SectionJson(*v) : SectionJson(nullptr);
}

}  // namespace

// Boils a record's rows down to one set of figures. Rows with something offered are "active"; of
// these, rows whose producer queue is not above 250 ms are "considered". Network figures use only
// considered rows, so windows held back by the producer do not count against the link. With no
// rows to divide by, shares are null and not zero.
SectionJson host_summary(const HostRecord& record) {
  std::vector<const HostRow*> active;
  std::vector<const HostRow*> considered;
  for (const auto& row : record.rows) {
    // A row with no offered rate is treated like one that offered nothing: it counts as idle.
    if (!row.offered_kbps || *row.offered_kbps == 0) continue;
    active.push_back(&row);
    if (row.producer_q_ms && *row.producer_q_ms > 250) continue;
    considered.push_back(&row);
  }
  std::vector<std::int64_t> r_hat, delivered, jitter, gap;
  std::uint64_t shortfall = 0, loss = 0;
  bool stalled = false;
  for (const HostRow* row : considered) {
    if (row->r_hat_kbps) r_hat.push_back(*row->r_hat_kbps);
    if (row->delivered_kbps) delivered.push_back(*row->delivered_kbps);
    if (row->v_jitter_ms10) jitter.push_back(*row->v_jitter_ms10);
    if (row->v_max_gap_ms) gap.push_back(*row->v_max_gap_ms);
    // Short means less than 85 % delivered, compared in integers: for 2000 offered, 1699 is short
    // (169,900 < 170,000) and 1700 is not. Widening to 64 bits first keeps the multiplication from
    // overflowing.
    if (row->delivered_kbps && row->offered_kbps && *row->offered_kbps != 0 &&
        std::uint64_t{*row->delivered_kbps} * 100 < std::uint64_t{*row->offered_kbps} * 85) {
      ++shortfall;
    }
    if (row->v_skips && *row->v_skips != 0) ++loss;
    // One such window marks the whole session as stalled. A gap counts from 500 ms upward, and
    // missing values do not count.
    if ((row->v_decode_fps10 && *row->v_decode_fps10 == 0) || (row->v_max_gap_ms && *row->v_max_gap_ms > 499)) {
      stalled = true;
    }
  }
  const std::uint64_t count = considered.size();
  const std::uint64_t active_n = active.size();
  // The class is taken from the last row, whether or not that row was active, so it tells how the
  // session ended.
  const HostRow* newest = record.rows.empty() ? nullptr : &record.rows.back();
  const std::optional<std::string> cls = newest ? newest->class_name : std::nullopt;
  const auto r_hat_p50 = ve::percentile(r_hat, 50);

  SectionJson s = SectionJson::object();
  s["class"] = cls ? SectionJson(*cls) : SectionJson(nullptr);
  if (cls && (*cls == "Lan" || *cls == "WifiRelay" || *cls == "DirectWan")) {
    s["link"] = "wifi";
  } else if (cls && *cls == "CellularRelay") {
    s["link"] = "cellular";
  } else {
    s["link"] = nullptr;
  }
  const auto* transport = fact_text(&record, "transport");
  s["transport"] = transport ? SectionJson(*transport) : SectionJson(nullptr);
  s["active_windows"] = ve::sat_u32(active_n);
  s["idle_windows"] = ve::sat_u32(record.rows.size() - active_n);
  s["r_hat_p10_kbps"] = pct_json(r_hat, 10);
  s["r_hat_p50_kbps"] = r_hat_p50 ? SectionJson(*r_hat_p50) : SectionJson(nullptr);
  s["r_hat_p90_kbps"] = pct_json(r_hat, 90);
  s["delivered_p50_kbps"] = pct_json(delivered, 50);
  s["shortfall_share_pct10"] = count ? SectionJson(per_mille(shortfall, count)) : SectionJson(nullptr);
  s["loss_share_pct10"] = count ? SectionJson(per_mille(loss, count)) : SectionJson(nullptr);
  s["jitter_p95_ms10"] = pct_json(jitter, 95);
  s["gap_p95_ms"] = pct_json(gap, 95);
  s["rtt_p50_ms"] = nullptr;
  s["rtt_p95_ms"] = nullptr;
  // The share of active windows set aside for their producer queue: 40 active and 30 considered
  // give 10 * 1000 / 40 = 250, or 25.0 %.
  s["producer_limited_share_pct10"] =
      active_n ? SectionJson(per_mille(active_n - count, active_n)) : SectionJson(nullptr);
  s["viewer_limited_share_pct10"] = nullptr;
  s["stalled"] = count ? SectionJson(stalled) : SectionJson(nullptr);
  // The limit for the median depends on the class: 2700 kbps for the cellular relay and 14400 kbps
  // for the Wi-Fi relay, the limit itself included. Other classes, or no median, give null, which
  // means "cannot tell" and not "no".
  if (cls && *cls == "CellularRelay" && r_hat_p50) {
    s["probe_limited"] = *r_hat_p50 >= 2700;
  } else if (cls && *cls == "WifiRelay" && r_hat_p50) {
    s["probe_limited"] = *r_hat_p50 >= 14400;
  } else {
    s["probe_limited"] = nullptr;
  }
  return s;
}

// Answers nullopt unless uploads are on, the record has an id and its transport is one of the two
// relay kinds. Direct sessions therefore never yield a summary.
std::optional<SessionSummaryUpload> plan_session_summary(bool enabled, const HostRecord& record) {
  if (!enabled || record.session_id.empty()) return std::nullopt;
  const auto* transport = fact_text(&record, "transport");
  if (transport == nullptr) return std::nullopt;
  const auto word = ve::transport_enum(*transport);
  if (word != "relay-ws" && word != "relay-quic") return std::nullopt;
  return SessionSummaryUpload{record.session_id, host_summary(record)};
}

// Works on a copy and leaves the input untouched. Both bounds are inclusive, and an end of 0 means
// no upper bound. With 1000 and 2000, rows at exactly 1000 and 2000 stay. A record that loses all
// its rows and events is still returned with its facts, so it can still be selected.
std::vector<HostRecord> clip_records_to_window(std::span<const HostRecord> records, std::uint64_t start,
                                               std::uint64_t end) {
  std::vector<HostRecord> out(records.begin(), records.end());
  // Both bounds at zero ask for no clipping at all.
  if (start == 0 && end == 0) return out;
  const std::uint64_t hi = end == 0 ? UINT64_MAX : end;
  for (auto& r : out) {
    std::erase_if(r.rows, [&](const HostRow& row) { return row.unix_ms < start || row.unix_ms > hi; });
    std::erase_if(r.events, [&](const EventRec& e) { return e.unix_ms < start || e.unix_ms > hi; });
  }
  return out;
}

// Stands in for a host section when consent was refused. It names the request and the producer but
// holds no rows, events or facts; the single "*" entry marks everything as missing for that
// reason.
SectionJson declined_host_section(std::string_view report_id, std::string_view session_id,
                                  const std::optional<std::string>& device_id, std::uint64_t now,
                                  std::string_view producer, std::string_view producer_version) {
  SectionJson s = SectionJson::object();
  s["schema"] = std::string(ve::SCHEMA);
  s["section"] = "host";
  s["status"] = "missing";
  s["missing"] = SectionJson::array({note("*", Reason::PeerDeclinedConsent).to_json()});
  s["provenance"] = {{"producer", std::string(producer)},
                     {"producer_version", std::string(producer_version)},
                     {"producer_build", nullptr},
                     {"collected_by", "peer"},
                     {"consent", "declined"},
                     {"collected_at_unix_ms", now},
                     {"report_id", std::string(report_id)},
                     {"session_id", session_id.empty() ? SectionJson(nullptr) : SectionJson(std::string(session_id))},
                     {"device_id", device_id ? SectionJson(*device_id) : SectionJson(nullptr)}};
  return s;
}

// Answers a request for evidence. The records are read only with consent; without it the declined
// section is sent, so the requester still gets an answer. Either way the JSON has passed
// validate_section before it is compressed, and the last field of the result tells the caller that
// consent was refused.
std::expected<PeerEvidenceUpload, std::string> plan_peer_evidence(const corvane_proto::EvidenceRequest& request,
                                                                   bool consent, std::span<const HostRecord> records,
                                                                   const HostSectionInput& input) {
  std::string json;
  if (consent) {
    const auto clipped = clip_records_to_window(records, request.t0_unix_ms, request.t1_unix_ms);
    HostSectionInput derived = input;
    // The request's report id replaces the caller's, which ties the section to the report that
    // asked for it. The session id is replaced only when the request names one; otherwise the
    // caller's choice stands.
    derived.report_id = request.report_id;
    if (!request.session_id.empty()) derived.wanted_session_id = request.session_id;
    auto built = host_section_from_records(clipped, derived, corvane_core::gzip::gzip_or_bytes_len);
    if (!built) return std::unexpected(built.error());
    json = ve::section_text(built->section);
  } else {
    const SectionJson declined =
        declined_host_section(request.report_id, request.session_id, input.device_id, input.now, input.producer,
                              version_before_plus(input.version_text));
    // The other branch needs no such check here, since host_section_from_records validates its own
    // result.
    if (auto violation = ve::validate_section(declined)) return std::unexpected(std::move(*violation));
    json = ve::section_text(declined);
  }
  return PeerEvidenceUpload{request.report_id, request.upload_token, corvane_core::gzip::gzip_or_bytes(json).bytes, !consent};
}

std::optional<std::string> evidence_url_from_relay_ws(std::string_view relay_ws_url, std::string_view report_id) {
  return corvane_evidence::evidence_url_from_relay_ws(relay_ws_url, report_id);
}

std::optional<std::string> session_summary_url_from_relay_ws(std::string_view relay_ws_url,
                                                             std::string_view session_id) {
  // The id is placed in the path as it stands, so it is checked before the URL is built. A refused
  // id or an unusable relay URL gives nullopt, and the caller then has nowhere to send the
  // summary.
  if (!ve::upload_id_allowed(session_id, "session id")) return std::nullopt;
  auto origin = ve::relay_http_origin(relay_ws_url);
  if (!origin) return std::nullopt;
  return *origin + "/api/v1/sessions/" + std::string(session_id) + "/summary";
}

// Sent under the agent's own token as plain JSON, unlike the peer upload below, which uses the
// token that came with the request.
corvane_core::http::Request summary_request(std::string url, std::string_view agent_token,
                                            const SessionSummaryUpload& upload) {
  corvane_core::http::Request r;
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer " + std::string(agent_token)}, {"Content-Type", "application/json"}};
  r.body = ve::section_text(upload.summary);
  r.timeout = std::chrono::seconds(20);
  return r;
}

corvane_core::http::Request peer_evidence_request(std::string url, const PeerEvidenceUpload& upload) {
  corvane_core::http::Request r;
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer " + upload.upload_token}, {"Content-Type", "application/gzip"}};
  // Already compressed by plan_peer_evidence; compressing it again here would wrap it twice.
  r.body = upload.body;
  r.timeout = std::chrono::seconds(20);
  return r;
}

}  // namespace corvane_host_runtime::evidence
