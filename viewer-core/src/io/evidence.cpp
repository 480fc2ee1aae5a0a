/*
 * Records what a viewer session measured and how it connected, then turns stored records into a
 * report section. begin_session opens a record in the store, and the later note and end calls
 * write to whichever record is live. Path attempts can wait in a global list under a mutex until
 * they are taken out, and are kept in a record as numbered text facts. section selects one record,
 * parses those facts back into JSON for the snapshot, and hands everything to build_section
 * together with the summary function.
 */
#include "corvane_viewer_core/io/evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace corvane_viewer_core::evidence {
namespace fs = std::filesystem;

// Chosen by compile-time macros, so it names the architecture the binary was built for, not the
// machine it happens to run on.
std::string_view build_arch() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// ------------------------------------------------------------------ the viewer row

namespace {

// A column is found by position, so this order must match the case numbers in ViewerRow::cell.
// Indices 14 to 37 have no case there and come out as null cells.
constexpr std::string_view VIEWER_COLUMNS[] = {
    "window_ms",      "received_fps10", "throughput_kbps", "skips",         "jitter_ms10",       "depth",
    "decode_fps10",   "max_gap_ms",     "owd_min_ms10",    "owd_slope_x100", "owd_samples",      "rtt_ms",
    "relay_leg_rtt_ms", "bytes_rx_kb",  "frames_rx",       "decrypt_ok",    "decrypt_fail",      "configs_rx",
    "vt_sub",         "vt_drop",        "vt_fail",         "displayed_fps10", "paced_fps10",     "raw_fps10",
    "cushion_ms",     "cushion_frames", "starve_ticks",    "starvation_episodes", "reprime_episodes", "buffer_drops",
    "congestion_events", "link",        "expensive",       "constrained",   "thermal",           "low_power",
    "app_state",      "input_eps"};
// A changed count stops the build, but a reordered list does not, so the order has to be checked
// by hand against cell.
static_assert(std::size(VIEWER_COLUMNS) == 38);

// Values above INT32_MAX saturate, so a huge round-trip time stays a large positive number instead
// of turning negative.
std::int32_t clamp_to_i32(std::uint32_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(v); }

}  // namespace

// Scales fractional measurements before rounding so that some decimals survive in integer fields:
// 29.5 fps is stored as 295 in an fps10 field, and a slope of 0.25 as 25 in the x100 field.
// Optional inputs that are absent leave their fields as a new row has them.
ViewerRow ViewerRow::from_tick(const ViewerTick& t) {
  ViewerRow r;
  r.unix_ms = t.unix_ms;
  r.window_ms = u32_round(t.window_ms);
  r.received_fps10 = u32_round(t.received_fps * 10.0);
  // The input is treated as bytes per second, so 250,000 becomes 2,000 kilobits per second.
  r.throughput_kbps = u32_round(t.throughput_bps * 8.0 / 1000.0);
  r.skips = sat_u32(t.skips);
  r.jitter_ms10 = u32_round(t.jitter_ms * 10.0);
  r.depth = t.depth;
  r.decode_fps10 = u32_round(t.decode_fps * 10.0);
  r.max_gap_ms = u32_round(t.max_gap_ms);
  if (t.owd) {
    r.owd_min_ms10 = u32_round(t.owd->min_ms * 10.0);
    r.owd_slope_x100 = i32_round(t.owd->slope * 100.0);
    r.owd_samples = t.owd->samples;
  }
  if (t.rtt_ms) r.rtt_ms = clamp_to_i32(*t.rtt_ms);
  if (t.relay_leg_rtt_ms) r.relay_leg_rtt_ms = clamp_to_i32(*t.relay_leg_rtt_ms);
  r.bytes_rx_kb = bytes_to_kb(t.bytes_rx);
  return r;
}

std::span<const std::string_view> ViewerRow::columns() { return VIEWER_COLUMNS; }

// The null default serves both the columns that have no field in the row and any index beyond the
// list.
Cell ViewerRow::cell(std::size_t index) const {
  switch (index) {
    case 0: return Cell::from(window_ms);
    case 1: return Cell::from(received_fps10);
    case 2: return Cell::from(throughput_kbps);
    case 3: return Cell::from(skips);
    case 4: return Cell::from(jitter_ms10);
    case 5: return Cell::from(depth);
    case 6: return Cell::from(decode_fps10);
    case 7: return Cell::from(max_gap_ms);
    case 8: return Cell::from(owd_min_ms10);
    case 9: return Cell::from(owd_slope_x100);
    case 10: return Cell::from(owd_samples);
    case 11: return Cell::from(rtt_ms);
    case 12: return Cell::from(relay_leg_rtt_ms);
    case 13: return Cell::from(bytes_rx_kb);
    default: return Cell::null();
  }
}

// The keys must stay the same as those from_json reads, or a row would not survive being written
// and read back. Columns without a field in the row get no key at all.
RecordJson ViewerRow::to_json() const {
  using detail::optional_json;
  RecordJson j = RecordJson::object();
  j["unix_ms"] = unix_ms;
  j["window_ms"] = optional_json(window_ms);
  j["received_fps10"] = optional_json(received_fps10);
  j["throughput_kbps"] = optional_json(throughput_kbps);
  j["skips"] = optional_json(skips);
  j["jitter_ms10"] = optional_json(jitter_ms10);
  j["depth"] = optional_json(depth);
  j["decode_fps10"] = optional_json(decode_fps10);
  j["max_gap_ms"] = optional_json(max_gap_ms);
  j["owd_min_ms10"] = optional_json(owd_min_ms10);
  j["owd_slope_x100"] = optional_json(owd_slope_x100);
  j["owd_samples"] = optional_json(owd_samples);
  j["rtt_ms"] = optional_json(rtt_ms);
  j["relay_leg_rtt_ms"] = optional_json(relay_leg_rtt_ms);
  j["bytes_rx_kb"] = optional_json(bytes_rx_kb);
  return j;
}

std::optional<ViewerRow> ViewerRow::from_json(const RecordJson& json) {
  detail::RecordReader m(json, "viewer row", detail::RepeatedKeys::RefuseRead);
  ViewerRow r;
  m.required("unix_ms", r.unix_ms);
  m.optional("window_ms", r.window_ms);
  m.optional("received_fps10", r.received_fps10);
  m.optional("throughput_kbps", r.throughput_kbps);
  m.optional("skips", r.skips);
  m.optional("jitter_ms10", r.jitter_ms10);
  m.optional("depth", r.depth);
  m.optional("decode_fps10", r.decode_fps10);
  m.optional("max_gap_ms", r.max_gap_ms);
  m.optional("owd_min_ms10", r.owd_min_ms10);
  m.optional("owd_slope_x100", r.owd_slope_x100);
  m.optional("owd_samples", r.owd_samples);
  m.optional("rtt_ms", r.rtt_ms);
  m.optional("relay_leg_rtt_ms", r.relay_leg_rtt_ms);
  m.optional("bytes_rx_kb", r.bytes_rx_kb);
  // Failures are checked once after all the reads, so a partly filled row is dropped rather than
  // returned.
  if (!m.ok()) return std::nullopt;
  return r;
}

// ------------------------------------------------------------------ connection paths

namespace {

// A value outside the enumerators falls through the switch and is written as lan.
std::string_view kind_word(PathAttempt::Kind kind) {
  switch (kind) {
    case PathAttempt::Kind::Lan: return "lan";
    case PathAttempt::Kind::Relay: return "relay";
    case PathAttempt::Kind::Tailscale: return "tailscale";
  }
  return "lan";
}

std::string_view reason_word(PathAttempt::SkipReason reason) {
  switch (reason) {
    case PathAttempt::SkipReason::NoDirectCandidate: return "no_direct_candidate";
    case PathAttempt::SkipReason::PathPolicyNoTailscale: return "path_policy_no_tailscale";
    case PathAttempt::SkipReason::NoTailnetAddress: return "no_tailnet_address";
  }
  return "none";
}

// The path kind a session's transport used; none for p2p and unknown ones.
std::optional<PathAttempt::Kind> used_kind(std::string_view transport) {
  // The comparisons use the word that transport_enum returns, not the raw argument, and both relay
  // transports collapse into one kind.
  const auto word = transport_enum(transport);
  if (word == "lan") return PathAttempt::Kind::Lan;
  if (word == "relay-ws" || word == "relay-quic") return PathAttempt::Kind::Relay;
  if (word == "tailscale") return PathAttempt::Kind::Tailscale;
  return std::nullopt;
}

// Guards g_staged, which is shared by the whole process; stage_path_attempts and
// take_staged_path_attempts both hold it while touching the list.
std::mutex g_staged_mu;
std::vector<PathAttempt> g_staged;

}  // namespace

// Joins kind, outcome and reason with colons, as in "tailscale:skipped:no_tailnet_address" or
// "lan:succeeded:none". attempts_json splits at the first two colons, so the kind and outcome
// words must not contain one.
std::string PathAttempt::to_fact() const {
  return fmt::format("{}:{}:{}", kind_word(kind), outcome == Outcome::Succeeded ? "succeeded" : "skipped",
                     reason ? reason_word(*reason) : std::string_view("none"));
}

// Derives the skips that can be known from the plan alone. With no candidates and the no_tailscale
// policy, the result is a lan skip for want of a direct candidate followed by a tailscale skip due
// to policy.
std::vector<PathAttempt> planned_skip_attempts(PathPolicy policy, bool tailscale_direct_enabled,
                                               std::span<const EndpointCandidate> candidates) {
  using corvane_viewer_core::endpoint_plan::CandidateKind;
  auto has = [&](CandidateKind kind) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const EndpointCandidate& c) { return c.kind == kind; });
  };
  std::vector<PathAttempt> out;
  if (!has(CandidateKind::lan)) {
    out.push_back(PathAttempt::skipped(PathAttempt::Kind::Lan, PathAttempt::SkipReason::NoDirectCandidate));
  }
  // The policy is tested first, so it is the reason given even when no tailscale candidate exists
  // either. If direct tailscale is merely disabled, no tailscale entry is made.
  if (policy == PathPolicy::no_tailscale) {
    out.push_back(PathAttempt::skipped(PathAttempt::Kind::Tailscale, PathAttempt::SkipReason::PathPolicyNoTailscale));
  } else if (tailscale_direct_enabled && !has(CandidateKind::tailscale)) {
    out.push_back(PathAttempt::skipped(PathAttempt::Kind::Tailscale, PathAttempt::SkipReason::NoTailnetAddress));
  }
  return out;
}

// Merges the staged attempts with the path that the session ended up using. Staged skips for lan
// and tailscale with transport "lan" give the tailscale skip followed by a lan success. If nothing
// was staged, the answer is derived from the policy alone.
std::vector<PathAttempt> session_path_attempts(std::span<const PathAttempt> staged, PathPolicy policy,
                                               std::string_view transport) {
  if (staged.empty()) return policy_attempts(policy, transport);
  const auto kind = used_kind(transport);
  // Without a known kind there is no success to add, so the staged list is returned unchanged.
  if (!kind) return {staged.begin(), staged.end()};
  std::vector<PathAttempt> out;
  for (const auto& a : staged) {
    // Entries of the used kind are left out, or the same path would be listed as both skipped and
    // succeeded.
    if (a.kind != *kind) out.push_back(a);
  }
  out.push_back(PathAttempt::succeeded(*kind));
  return out;
}

std::vector<PathAttempt> policy_attempts(PathPolicy policy, std::string_view transport) {
  const auto kind = used_kind(transport);
  if (!kind) return {};
  // A session that used tailscale is reported as a single success even under no_tailscale, because
  // the branch below would add a skip for the same kind.
  if (*kind == PathAttempt::Kind::Tailscale) return {PathAttempt::succeeded(*kind)};
  if (policy == PathPolicy::no_tailscale) {
    return {PathAttempt::skipped(PathAttempt::Kind::Tailscale, PathAttempt::SkipReason::PathPolicyNoTailscale),
            PathAttempt::succeeded(*kind)};
  }
  return {PathAttempt::succeeded(*kind)};
}

void stage_path_attempts(std::vector<PathAttempt> attempts) {
  std::lock_guard lock(g_staged_mu);
  // Replaces the earlier list instead of appending, so attempts nobody took do not mix with the
  // new ones.
  g_staged = std::move(attempts);
}

std::vector<PathAttempt> take_staged_path_attempts() {
  std::lock_guard lock(g_staged_mu);
  // Empties the list while the lock is held, so a staged batch goes to one caller and a second
  // call gets an empty vector.
  return std::exchange(g_staged, {});
}

// ------------------------------------------------------------------ the viewer recorder

void ViewerEvidence::begin_session(std::string session_id, std::string_view transport, std::uint64_t now_ms,
                                   std::uint64_t mono_origin_us) {
  SessionRecord<ViewerRow> record(std::move(session_id), std::nullopt, now_ms, mono_origin_us);
  record.set_fact("transport", std::string(transport_enum(transport)));
  record.push_event(EventRec{now_ms, "session_start", {}});
  // The record is moved away here, so the transport fact and the start event have to be added
  // before this call.
  store_.begin(std::move(record), now_ms);
}

void ViewerEvidence::note_tick(const ViewerTick& tick) {
  auto* live = store_.live();
  // Ticks that come while no session is live are dropped, and no row is counted for them.
  if (live == nullptr) return;
  live->push_row(ViewerRow::from_tick(tick));
  store_.count_row();
}

void ViewerEvidence::note_path_attempts(std::optional<std::string_view> session_id,
                                        std::span<const PathAttempt> attempts) {
  auto* live = store_.live();
  // Attempts that name another session are ignored, while passing no id accepts whichever record
  // is live.
  if (live == nullptr || (session_id && *session_id != live->session_id)) return;
  // Attempts after the eighth are dropped. attempts_json reads the same range, attempt0 to
  // attempt7, so both limits must change together.
  for (std::size_t i = 0; i < attempts.size() && i < 8; ++i) {
    live->set_fact(fmt::format("attempt{}", i), attempts[i].to_fact());
  }
}

void ViewerEvidence::end_session(std::optional<std::string_view> session_id, std::string_view end_reason,
                                 std::uint64_t now_ms) {
  auto* live = store_.live();
  if (live != nullptr && (!session_id || *session_id == live->session_id)) {
    // Written before store_.end is called, while the session is still the live one and its record
    // can be reached through this pointer.
    live->push_event(EventRec{now_ms, "session_end", {{"end_reason", std::string(end_reason)}}});
  }
  // The store is told in every case, even when the id does not match or nothing is live; only the
  // event above depends on the match.
  store_.end(session_id, end_reason, false, now_ms);
}

namespace {

// A missing fact becomes JSON null, and a present one keeps the type that its variant holds.
SectionJson fact_json(const EvVal* value) {
  if (value == nullptr) return SectionJson(nullptr);
  return std::visit([](const auto& v) { return SectionJson(v); }, *value);
}

// The attempt objects of a record's "attempt0" .. "attempt7" facts.
SectionJson attempts_json(const SessionRecord<ViewerRow>& record) {
  SectionJson out = SectionJson::array();
  for (int i = 0; i < 8; ++i) {
    const EvVal* value = record.fact(fmt::format("attempt{}", i));
    const auto* text = value ? std::get_if<std::string>(value) : nullptr;
    // A fact that is absent, is not text or lacks two colons is passed over without ending the
    // loop, so a gap in the numbering does not hide later attempts.
    if (text == nullptr) continue;
    const auto first = text->find(':');
    if (first == std::string::npos) continue;
    const auto second = text->find(':', first + 1);
    if (second == std::string::npos) continue;
    SectionJson a = SectionJson::object();
    a["failure_kind"] = nullptr;
    a["kind"] = text->substr(0, first);
    // For "relay:succeeded:none" the colons are at 5 and 15, so this takes the 9 characters from
    // index 6, "succeeded".
    a["outcome"] = text->substr(first + 1, second - first - 1);
    // Only skips carry a reason, so the filler word "none" of a success stays out of the report.
    if (a["outcome"] == "skipped") a["skip_reason"] = text->substr(second + 1);
    out.push_back(std::move(a));
  }
  return out;
}

// The owd columns get their own reason because from_tick fills them only when a tick carries owd.
// The choice rests on the column name alone and does not look at the record.
Reason viewer_missing_reason(std::string_view column, const SessionRecord<ViewerRow>&) {
  if (column == "owd_min_ms10" || column == "owd_slope_x100" || column == "owd_samples") return Reason::NotReported;
  return Reason::NotMeasuredOnPlatform;
}

}  // namespace

BuiltSection ViewerEvidence::section(std::string_view version, const std::optional<std::string>& build,
                                     std::string_view producer, std::string_view report_id,
                                     const std::optional<std::string>& device_id,
                                     const std::optional<std::string>& wanted_session, std::uint64_t now,
                                     bool full_scope) const {
  const auto records = store_.all_records();
  const Selection selection = select_session(std::span<const SessionRecord<ViewerRow>>(records), wanted_session, now);
  // Points into records, which therefore has to stay alive and unchanged while chosen is in use.
  // It is null when nothing was selected, and the chosen path is then null and the attempts list
  // empty.
  const SessionRecord<ViewerRow>* chosen = selection.index ? &records[*selection.index] : nullptr;

  SectionJson snapshot = SectionJson::object();
  snapshot["app"] = {{"build", build_or_null(build)},
                     {"channel", "release"},
                     {"id", "desktop"},
                     {"version", std::string(version)}};
  snapshot["decode_semantics"] = "sink";
  snapshot["device"] = {{"arch", std::string(build_arch())},
                        {"model_identifier", nullptr},
                        {"os", "linux"},
                        {"os_version", nullptr}};
  SectionJson path = SectionJson::object();
  path["chosen"] = chosen ? fact_json(chosen->fact("transport")) : SectionJson(nullptr);
  SectionJson attempts = chosen ? attempts_json(*chosen) : SectionJson::array();
  // Remembered before the array is moved from, because the notes further down need the same
  // answer: the snapshot has either an attempts list or a note on why it is missing.
  const bool have_attempts = !attempts.empty();
  if (have_attempts) path["attempts"] = std::move(attempts);
  snapshot["path"] = std::move(path);

  SectionSpec<ViewerRow> params;
  params.section = "viewer";
  params.producer = std::string(producer);
  params.producer_version = std::string(version);
  // A build string that is_build_class rejects is left out here rather than passed on.
  params.producer_build = build && is_build_class(*build) ? build : std::nullopt;
  params.report_id = std::string(report_id);
  params.device_id = device_id;
  params.now = now;
  params.wanted_session = wanted_session;
  params.records = records;
  params.snapshot = std::move(snapshot);
  // These entries name snapshot fields that are null or left out above and give the reason for
  // each, so a new gap in the snapshot needs its own entry.
  params.notes = {
      Missing{"snapshot.device.os_version", Reason::NotCollected, std::nullopt, std::nullopt},
      Missing{"snapshot.device.model_identifier", Reason::NotMeasuredOnPlatform, std::nullopt, std::nullopt},
      Missing{"snapshot.link", Reason::NotMeasuredOnPlatform, std::nullopt, std::nullopt},
      Missing{"snapshot.extent", Reason::NotCollected, std::nullopt, std::nullopt},
      Missing{"snapshot.host_class_from_wire", Reason::NotCollected, std::nullopt, std::nullopt},
  };
  if (!have_attempts) {
    params.notes.push_back(Missing{"snapshot.path.attempts", Reason::NotCollected, std::nullopt, std::nullopt});
  }
  params.full_scope = full_scope;
  params.missing_reason = viewer_missing_reason;
  params.summary = viewer_summary;
  return build_section(params);
}

GlobalViewer& global_viewer() {
  // Initialised once, on the first call, even if several threads arrive together. If evidence_root
  // gives no directory, the object is built without a path.
  static GlobalViewer global([] {
    auto root = evidence_root();
    return root ? std::optional<fs::path>(*root / "viewer") : std::nullopt;
  }());
  return global;
}

// Reduces a record's rows to counts and percentiles. Rows with received_fps10 of 300, 0, absent
// and 250 give two active and two idle windows, and only the active ones feed the percentiles. The
// keys set to null are not computed here.
SectionJson viewer_summary(const SessionRecord<ViewerRow>& record) {
  std::uint64_t active = 0;
  std::vector<std::int64_t> jitter, gap, rtt;
  for (const auto& row : record.rows) {
    // Idle windows are skipped before their other fields are read, so values measured while no
    // frames came in do not shift the percentiles.
    if (!row.received_fps10 || *row.received_fps10 == 0) continue;
    ++active;
    // Each list grows only where its own field is present, so the three may differ in length.
    if (row.jitter_ms10) jitter.push_back(*row.jitter_ms10);
    if (row.max_gap_ms) gap.push_back(*row.max_gap_ms);
    if (row.rtt_ms) rtt.push_back(*row.rtt_ms);
  }
  auto pct = [](const std::vector<std::int64_t>& samples, std::uint32_t p) {
    auto v = percentile(samples, p);
    // When percentile yields no value the field becomes null, which keeps "no data" distinct from
    // a measured 0.
    return v ? SectionJson(*v) : SectionJson(nullptr);
  };
  SectionJson s = SectionJson::object();
  s["active_windows"] = sat_u32(active);
  s["class"] = nullptr;
  s["delivered_p50_kbps"] = nullptr;
  s["gap_p95_ms"] = pct(gap, 95);
  // active counts a subset of the rows, so this unsigned subtraction can't wrap.
  s["idle_windows"] = sat_u32(record.rows.size() - active);
  s["jitter_p95_ms10"] = pct(jitter, 95);
  s["link"] = nullptr;
  s["loss_share_pct10"] = nullptr;
  s["probe_limited"] = nullptr;
  s["producer_limited_share_pct10"] = nullptr;
  s["r_hat_p10_kbps"] = nullptr;
  s["r_hat_p50_kbps"] = nullptr;
  s["r_hat_p90_kbps"] = nullptr;
  s["rtt_p50_ms"] = pct(rtt, 50);
  s["rtt_p95_ms"] = pct(rtt, 95);
  s["shortfall_share_pct10"] = nullptr;
  s["stalled"] = nullptr;
  s["transport"] = fact_json(record.fact("transport"));
  s["viewer_limited_share_pct10"] = nullptr;
  return s;
}

}  // namespace corvane_viewer_core::evidence
