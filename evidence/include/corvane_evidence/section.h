// The evidence section of one role ("cv-bundle/3"): the JSON object that
// carries the evidence of one reported session to a problem report or to a
// peer's evidence request. `build_section` selects the session, derives the
// report window, columnises the rows inside it, converts the events,
// summarises recent earlier sessions and explains every gap with a
// `Missing` note; `fit_byte_caps` shrinks a section until it fits the byte
// caps. Each role calls the builder over its own row type with its own
// snapshot, callbacks and provenance values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_evidence/record.h"

namespace corvane_evidence {

inline constexpr std::string_view SCHEMA = "cv-bundle/3";
inline constexpr std::size_t SECTION_JSON_CAP = 1'048'576;
inline constexpr std::size_t SECTION_GZIP_CAP = 262'144;

// ------------------------------------------------------------------ value helpers

// Three non-empty runs of digits joined by '.', optionally followed by '+'
// and 7 to 40 characters of 0-9 and a-f.
bool is_build_class(std::string_view text) noexcept;
// The text as a string when it is a build class, else null.
SectionJson build_or_null(const std::optional<std::string>& text);
// Nearest-rank percentile: index ceil(n * min(p, 100) / 100) - 1 (at least 0)
// of a sorted copy. None for no samples.
std::optional<std::int64_t> percentile(std::span<const std::int64_t> samples, std::uint32_t p);
// The transport word of facts and summaries ("lan", "tailscale",
// "relay-ws", "relay-quic", "p2p-udp" or "unknown"), compared exactly.
std::string_view transport_enum(std::string_view text) noexcept;

// ------------------------------------------------------------------ sections

enum class Reason : std::uint8_t {
  PendingPeerFetch,
  PeerOfflineExpired,
  PeerDeclinedConsent,
  PeerBuildUnsupported,
  RetentionExpired,
  RelayRestarted,
  RelayNotInPath,
  NotMeasuredOnPlatform,
  NotMeasuredOnPath,
  NotReported,
  NotCollected,
  NoSession,
  ReporterNotInSession,
  CollectionFailed,
  OverCapTruncated,
  RejectedByValidation,
  Unknown,
  WithheldPrivacyScope,
};

// "pending_peer_fetch", ..., "withheld_privacy_scope".
std::string_view reason_text(Reason reason) noexcept;

// One explanation of absent or shortened data.
struct Missing {
  std::string path;
  Reason reason = Reason::Unknown;
  std::optional<std::uint64_t> since_unix_ms;
  std::optional<std::uint32_t> dropped_windows;

  // {path, reason, since_unix_ms (or null), dropped_windows (only when set)}
  SectionJson to_json() const;
  friend bool operator==(const Missing&, const Missing&) = default;
};

enum class WindowBasis : std::uint8_t { SessionStartToReport, Last30Min, SessionWhole, NoSession };
std::string_view basis_text(WindowBasis basis) noexcept;

struct ReportWindow {
  std::uint64_t t0_unix_ms = 0;
  std::uint64_t t1_unix_ms = 0;
  WindowBasis basis = WindowBasis::NoSession;

  SectionJson to_json() const;  // {basis, t0_unix_ms, t1_unix_ms}
  friend bool operator==(const ReportWindow&, const ReportWindow&) = default;
};

// The report window for an optional session, given by its start and optional end.
struct SessionTimes {
  std::uint64_t started_unix_ms = 0;
  std::optional<std::uint64_t> ended_unix_ms;
};
ReportWindow report_window(std::uint64_t now, std::optional<SessionTimes> session);

template <SeriesRow R>
struct SectionSpec {
  std::string section;
  std::string producer;
  std::string producer_version;
  std::optional<std::string> producer_build;
  std::string report_id;
  std::optional<std::string> device_id;
  std::uint64_t now = 0;
  std::optional<std::string> wanted_session;
  std::span<const SessionRecord<R>> records;  // newest first
  SectionJson snapshot = SectionJson::object();
  std::vector<Missing> notes;
  std::vector<Missing> column_notes;
  std::vector<std::string> withheld_columns;
  bool full_scope = false;
  std::function<Reason(std::string_view column, const SessionRecord<R>& record)> missing_reason;
  std::function<SectionJson(const SessionRecord<R>& record)> summary;
};

struct BuiltSection {
  std::optional<std::string> session_id;
  ReportWindow window;
  SectionJson section;
  std::uint32_t recent_sessions = 0;
};

// The session a section is about: with a non-empty wanted id the first
// record with it; otherwise the first live record, else the first whose last
// activity is in the future or at most 30 minutes old. Also says why none
// was found (no_session or reporter_not_in_session).
struct Selection {
  std::optional<std::size_t> index;
  Reason reason = Reason::NoSession;
};

template <SeriesRow R>
std::uint64_t last_activity(const SessionRecord<R>& r) {
  if (r.ended_unix_ms) return std::max(r.started_unix_ms, *r.ended_unix_ms);
  if (!r.rows.empty()) return std::max<std::uint64_t>(r.started_unix_ms, r.rows.back().unix_ms);
  return r.started_unix_ms;
}

template <SeriesRow R>
Selection select_session(std::span<const SessionRecord<R>> records, const std::optional<std::string>& wanted,
                         std::uint64_t now) {
  if (wanted && !wanted->empty()) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].session_id == *wanted) return {i, Reason::NoSession};
    }
    return {std::nullopt, Reason::ReporterNotInSession};
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].ended_unix_ms) return {i, Reason::NoSession};
  }
  constexpr std::uint64_t RECENT_MS = 1'800'000;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t last = last_activity(records[i]);
    if (last > now || now - last <= RECENT_MS) return {i, Reason::NoSession};
  }
  return {std::nullopt, Reason::NoSession};
}

namespace detail {

// {"i", "dt_ms", "type"} plus the event's fields, placed against the series'
// window_ms running sums.
SectionJson event_json(const EventRec& event, const SectionJson& series, std::uint64_t series_base);

// The series of the kept rows, column by column; dict entries for text
// columns; notes for withheld and all-null columns.
struct Columns {
  SectionJson series = SectionJson::object();
  SectionJson dict = SectionJson::object();
  std::vector<Missing> notes;
};

template <SeriesRow R>
Columns columnise(const std::vector<const R*>& rows, const SectionSpec<R>& params, const SessionRecord<R>& record) {
  Columns out;
  const auto columns = R::columns();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string column(columns[c]);
    const std::string path = "series." + column;
    if (!params.full_scope &&
        std::find(params.withheld_columns.begin(), params.withheld_columns.end(), column) != params.withheld_columns.end()) {
      out.notes.push_back(Missing{path, Reason::WithheldPrivacyScope, std::nullopt, std::nullopt});
      continue;
    }
    SectionJson cells = SectionJson::array();
    std::vector<std::string_view> dictionary;
    bool all_null = true;
    for (const R* row : rows) {
      const Cell cell = row->cell(c);
      if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
        cells.push_back(*i);
        all_null = false;
      } else if (const auto* b = std::get_if<bool>(&cell.value)) {
        cells.push_back(*b);
        all_null = false;
      } else if (const auto* s = std::get_if<std::string_view>(&cell.value)) {
        auto it = std::find(dictionary.begin(), dictionary.end(), *s);
        if (it == dictionary.end()) {
          dictionary.push_back(*s);
          it = dictionary.end() - 1;
        }
        cells.push_back(static_cast<std::uint64_t>(it - dictionary.begin()));
        all_null = false;
      } else {
        cells.push_back(nullptr);
      }
    }
    if (all_null) {
      const bool explained = std::any_of(params.column_notes.begin(), params.column_notes.end(),
                                         [&](const Missing& m) { return m.path == path; });
      if (!explained) {
        const Reason reason = params.missing_reason ? params.missing_reason(column, record) : Reason::NotCollected;
        out.notes.push_back(Missing{path, reason, std::nullopt, std::nullopt});
      }
    }
    if (!dictionary.empty()) {
      SectionJson words = SectionJson::array();
      for (auto w : dictionary) words.push_back(std::string(w));
      out.dict[column] = std::move(words);
    }
    out.series[column] = std::move(cells);
  }
  return out;
}

// Assembles the section object from the parts every builder computes.
struct SectionParts {
  std::string section;
  std::string producer;
  std::string producer_version;
  std::optional<std::string> producer_build;
  std::string report_id;
  std::optional<std::string> device_id;
  std::uint64_t now = 0;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> mono_origin_us;
  std::uint64_t series_base = 0;
  SectionJson dict = SectionJson::object();
  std::optional<SectionJson> series;
  SectionJson snapshot = SectionJson::object();
  SectionJson events = SectionJson::array();
  SectionJson recent_sessions = SectionJson::array();
  std::vector<Missing> missing;  // caller's notes first, then the builder's
  bool selected = false;
};
SectionJson assemble_section(SectionParts parts);

}  // namespace detail

template <SeriesRow R>
BuiltSection build_section(const SectionSpec<R>& params) {
  constexpr std::uint64_t PAD_MS = 60'000;
  constexpr std::size_t MAX_SECTION_ROWS = 1800;
  constexpr std::size_t MAX_SECTION_EVENTS = 500;

  const Selection selection = select_session(params.records, params.wanted_session, params.now);
  const SessionRecord<R>* chosen = selection.index ? &params.records[*selection.index] : nullptr;
  const ReportWindow window =
      report_window(params.now, chosen ? std::optional<SessionTimes>(SessionTimes{chosen->started_unix_ms,
                                                                                chosen->ended_unix_ms})
                                     : std::nullopt);
  const std::uint64_t lo = window.t0_unix_ms > PAD_MS ? window.t0_unix_ms - PAD_MS : 0;
  const std::uint64_t hi = window.t1_unix_ms > UINT64_MAX - PAD_MS ? UINT64_MAX : window.t1_unix_ms + PAD_MS;

  detail::SectionParts parts;
  parts.section = params.section;
  parts.producer = params.producer;
  parts.producer_version = params.producer_version;
  parts.producer_build = params.producer_build;
  parts.report_id = params.report_id;
  parts.device_id = params.device_id;
  parts.now = params.now;
  parts.snapshot = params.snapshot;
  parts.series_base = window.t0_unix_ms;
  parts.selected = chosen != nullptr;
  std::vector<Missing> notes;

  if (chosen) {
    parts.session_id = chosen->session_id;
    parts.mono_origin_us = chosen->mono_origin_us;

    std::vector<const R*> rows;
    for (const auto& row : chosen->rows) {
      if (row.unix_ms >= lo && row.unix_ms <= hi) rows.push_back(&row);
    }
    std::uint32_t dropped = 0;
    if (rows.size() > MAX_SECTION_ROWS) {
      dropped = sat_u32(rows.size() - MAX_SECTION_ROWS);
      rows.erase(rows.begin(), rows.end() - MAX_SECTION_ROWS);
    }
    if (chosen->newest_evicted_unix_ms && *chosen->newest_evicted_unix_ms >= lo) {
      dropped = sat_u32(std::uint64_t{dropped} + chosen->evicted_rows);
    }
    if (dropped > 0) notes.push_back(Missing{"series", Reason::OverCapTruncated, std::nullopt, dropped});

    if (rows.empty()) {
      notes.push_back(Missing{"series", Reason::NotCollected, std::nullopt, std::nullopt});
    } else {
      const std::uint64_t first = rows.front()->unix_ms;
      const Cell first_window = rows.front()->cell(0);
      std::uint64_t window_ms = 0;
      if (const auto* v = std::get_if<std::int64_t>(&first_window.value); v && *v >= 0) {
        window_ms = static_cast<std::uint64_t>(*v);
      }
      parts.series_base = first > window_ms ? first - window_ms : 0;
      auto columns = detail::columnise(rows, params, *chosen);
      parts.series = std::move(columns.series);
      parts.dict = std::move(columns.dict);
      for (auto& n : columns.notes) notes.push_back(std::move(n));
    }

    std::vector<const EventRec*> events;
    for (const auto& event : chosen->events) {
      if (event.unix_ms >= lo && event.unix_ms <= hi) events.push_back(&event);
    }
    std::uint32_t dropped_events = 0;
    if (events.size() > MAX_SECTION_EVENTS) {
      dropped_events = sat_u32(events.size() - MAX_SECTION_EVENTS);
      events.erase(events.begin(), events.end() - MAX_SECTION_EVENTS);
    }
    if (dropped_events > 0 || chosen->evicted_events > 0) {
      notes.push_back(Missing{"events", Reason::OverCapTruncated, std::nullopt,
                              sat_u32(std::uint64_t{dropped_events} + chosen->evicted_events)});
    }
    const SectionJson empty_series = SectionJson::object();
    for (const EventRec* event : events) {
      parts.events.push_back(detail::event_json(*event, parts.series ? *parts.series : empty_series,
                                                parts.series_base));
    }
    for (const auto& note : params.column_notes) notes.push_back(note);
  } else {
    notes.push_back(Missing{"series", selection.reason, std::nullopt, std::nullopt});
    notes.push_back(Missing{"events", selection.reason, std::nullopt, std::nullopt});
  }

  std::uint32_t recent = 0;
  if (params.full_scope) {
    for (const auto& r : params.records) {
      if (recent >= 2) break;
      if (chosen && (r.session_id == chosen->session_id || r.started_unix_ms > chosen->started_unix_ms)) continue;
      std::uint64_t ended = r.started_unix_ms;
      if (r.ended_unix_ms) {
        ended = *r.ended_unix_ms;
      } else if (!r.rows.empty() && r.rows.back().unix_ms > r.started_unix_ms) {
        ended = r.rows.back().unix_ms;
      }
      SectionJson s = SectionJson::object();
      s["session_id"] = r.session_id;
      s["peer_device_id"] = r.peer_device_id ? SectionJson(*r.peer_device_id) : SectionJson(nullptr);
      s["started_unix_ms"] = r.started_unix_ms;
      s["ended_unix_ms"] = ended;
      s["end_reason"] = r.end_reason ? *r.end_reason : std::string("unknown");
      s["superseded"] = r.superseded;
      s["windows"] = sat_u32(r.rows.size());
      s["summary"] = params.summary ? params.summary(r) : SectionJson(nullptr);
      parts.recent_sessions.push_back(std::move(s));
      ++recent;
    }
  } else {
    notes.push_back(Missing{"recent_sessions", Reason::WithheldPrivacyScope, std::nullopt, std::nullopt});
  }

  parts.missing = params.notes;
  for (auto& n : notes) parts.missing.push_back(std::move(n));

  BuiltSection built;
  built.session_id = parts.session_id;
  built.window = window;
  built.recent_sessions = recent;
  built.section = detail::assemble_section(std::move(parts));
  return built;
}

// Adds `dropped` to the over_cap_truncated note of `path` ("events" or
// "series"), or appends one (a "present" status becomes "partial"). Nothing
// happens without a `missing` array.
void push_truncation(SectionJson& section, std::string_view path, std::uint32_t dropped);

// Shrinks the section until its compact JSON is at most 1 MiB and
// gzip_len of it at most 256 KiB: first the events go, then a tenth of the
// oldest series rows per round. Returns the last compact JSON, which is over
// a cap only when nothing is left to drop.
std::string fit_byte_caps(SectionJson& section, const std::function<std::size_t(std::string_view)>& gzip_len);

// The compact text of a section.
std::string section_text(const SectionJson& section);

}  // namespace corvane_evidence
