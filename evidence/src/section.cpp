/*
 * Works out which time span a report covers, places events on the series' windows, puts the
 * finished parts together as one JSON section and shrinks that section until it fits the size
 * caps. report_window supplies the span, event_json and assemble_section produce the JSON, and
 * fit_byte_caps works last, on the assembled section, which it changes in place. Whatever is left
 * out or dropped is recorded as a note in the section's "missing" array, and a note there turns
 * the status from "present" to "partial". The small helpers map free input to fixed words or null.
 */
#include "corvane_evidence/section.h"

namespace corvane_evidence {

// ------------------------------------------------------------------ value helpers

bool is_build_class(std::string_view text) noexcept {
  // Only the first '+' splits the text; without one, `version` is the whole text. A second '+'
  // lands in the commit part and fails the hex test.
  const auto plus = text.find('+');
  const std::string_view version = text.substr(0, plus);
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test matters because all_of is true for an empty range. It refuses "", "1..3" and
    // a trailing dot as in "1.2.".
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return false;
  if (plus == std::string_view::npos) return true;
  const std::string_view commit = text.substr(plus + 1);
  // The commit is 7 to 40 lowercase hex digits, so "1.2.3+abcdef0" passes while "1.2.3+abc",
  // "1.2.3+ABCDEF0" and a bare "1.2.3+" do not.
  if (commit.size() < 7 || commit.size() > 40) return false;
  return std::all_of(commit.begin(), commit.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Text of any other form is replaced by null, so an odd build string never reaches the section.
SectionJson build_or_null(const std::optional<std::string>& text) {
  if (text && is_build_class(*text)) return SectionJson(*text);
  return SectionJson(nullptr);
}

// Nearest-rank percentile in whole numbers, taken on a sorted copy. For {5, 1, 3} at 50 the rank
// is (3 * 50 + 99) / 100 = 2, which picks the second smallest value, 3. The result is always one
// of the samples.
std::optional<std::int64_t> percentile(std::span<const std::int64_t> samples, std::uint32_t p) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::int64_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t n = sorted.size();
  // Capping at 100 keeps the rank at or below n, so the index below stays inside the array. At 0
  // the rank is 0, and the smallest sample is used.
  const std::uint64_t q = std::min<std::uint32_t>(p, 100);
  const std::uint64_t rank = (n * q + 99) / 100;  // ceil(n * q / 100)
  return sorted[rank == 0 ? 0 : rank - 1];
}

// Folds aliases into one fixed word each, such as "ws" and "relay" into "relay-ws". The match is
// exact, so "LAN" or " lan" gives "unknown".
std::string_view transport_enum(std::string_view text) noexcept {
  if (text == "lan") return "lan";
  if (text == "tailscale") return "tailscale";
  if (text == "relay" || text == "ws" || text == "relay-ws") return "relay-ws";
  if (text == "quic" || text == "relay-quic") return "relay-quic";
  if (text == "p2p" || text == "p2p-udp") return "p2p-udp";
  return "unknown";
}

// ------------------------------------------------------------------ sections

std::string_view reason_text(Reason reason) noexcept {
  switch (reason) {
    case Reason::PendingPeerFetch: return "pending_peer_fetch";
    case Reason::PeerOfflineExpired: return "peer_offline_expired";
    case Reason::PeerDeclinedConsent: return "peer_declined_consent";
    case Reason::PeerBuildUnsupported: return "peer_build_unsupported";
    case Reason::RetentionExpired: return "retention_expired";
    case Reason::RelayRestarted: return "relay_restarted";
    case Reason::RelayNotInPath: return "relay_not_in_path";
    case Reason::NotMeasuredOnPlatform: return "not_measured_on_platform";
    case Reason::NotMeasuredOnPath: return "not_measured_on_path";
    case Reason::NotReported: return "not_reported";
    case Reason::NotCollected: return "not_collected";
    case Reason::NoSession: return "no_session";
    case Reason::ReporterNotInSession: return "reporter_not_in_session";
    case Reason::CollectionFailed: return "collection_failed";
    case Reason::OverCapTruncated: return "over_cap_truncated";
    case Reason::RejectedByValidation: return "rejected_by_validation";
    case Reason::Unknown: return "unknown";
    case Reason::WithheldPrivacyScope: return "withheld_privacy_scope";
  }
  return "unknown";
}

SectionJson Missing::to_json() const {
  SectionJson j = SectionJson::object();
  j["path"] = path;
  j["reason"] = std::string(reason_text(reason));
  // An unknown time is written as null, but an absent dropped_windows leaves its key out
  // altogether.
  j["since_unix_ms"] = since_unix_ms ? SectionJson(*since_unix_ms) : SectionJson(nullptr);
  if (dropped_windows) j["dropped_windows"] = *dropped_windows;
  return j;
}

std::string_view basis_text(WindowBasis basis) noexcept {
  switch (basis) {
    case WindowBasis::SessionStartToReport: return "session_start_to_report";
    case WindowBasis::Last30Min: return "last_30_min";
    case WindowBasis::SessionWhole: return "session_whole";
    case WindowBasis::NoSession: return "no_session";
  }
  return "no_session";
}

SectionJson ReportWindow::to_json() const {
  SectionJson j = SectionJson::object();
  j["basis"] = std::string(basis_text(basis));
  j["t0_unix_ms"] = t0_unix_ms;
  j["t1_unix_ms"] = t1_unix_ms;
  return j;
}

// Picks the span a report covers: 15 minutes back without a session, otherwise at most the last 30
// minutes of the session. A live session ends at `now`, an ended one at its own end.
ReportWindow report_window(std::uint64_t now, std::optional<SessionTimes> session) {
  constexpr std::uint64_t NO_SESSION_SPAN_MS = 900'000;
  constexpr std::uint64_t SPAN_MS = 1'800'000;
  if (!session) {
    // Guards the unsigned subtraction: with now = 5 the span starts at 0 instead of wrapping to a
    // huge number.
    return {now > NO_SESSION_SPAN_MS ? now - NO_SESSION_SPAN_MS : 0, now, WindowBasis::NoSession};
  }
  const std::uint64_t start = session->started_unix_ms;
  // An end that lies after `now` is ignored here, so that session is handled as live below.
  if (session->ended_unix_ms && now >= *session->ended_unix_ms) {
    // An end before the start is lifted to the start, which keeps `t1 - start` from wrapping.
    const std::uint64_t t1 = std::max(*session->ended_unix_ms, start);
    if (t1 - start > SPAN_MS) return {t1 - SPAN_MS, t1, WindowBasis::Last30Min};
    return {start, t1, WindowBasis::SessionWhole};
  }
  // A start after `now` gives an empty span at the start, again so that the subtraction cannot
  // wrap. Exactly 30 minutes still counts as the whole session so far.
  const std::uint64_t t1 = std::max(now, start);
  if (t1 - start <= SPAN_MS) return {start, t1, WindowBasis::SessionStartToReport};
  return {t1 - SPAN_MS, t1, WindowBasis::Last30Min};
}

namespace detail {

// Places an event on the series by time: `dt_ms` is its distance from the series base and `i` the
// index of the window it falls in. The window ends are the running sums of the "window_ms" column.
SectionJson event_json(const EventRec& event, const SectionJson& series, std::uint64_t series_base) {
  std::vector<std::uint64_t> ends;
  if (series.is_object()) {
    auto it = series.find("window_ms");
    if (it != series.end() && it->is_array()) {
      std::uint64_t sum = 0;
      for (const auto& cell : *it) {
        // A null, negative or non-integer cell adds no time but still pushes an end, so positions
        // in `ends` keep matching the row numbers.
        std::uint64_t add = 0;
        if (cell.is_number_unsigned()) {
          add = cell.get<std::uint64_t>();
        } else if (cell.is_number_integer() && cell.get<std::int64_t>() >= 0) {
          add = static_cast<std::uint64_t>(cell.get<std::int64_t>());
        }
        // The sum sticks at the maximum, which keeps the ends in rising order for the search
        // below.
        sum = add > UINT64_MAX - sum ? UINT64_MAX : sum + add;
        ends.push_back(sum);
      }
    }
  }
  // An event before the base is counted as being at the base.
  const std::uint64_t dt = event.unix_ms > series_base ? event.unix_ms - series_base : 0;
  std::uint64_t i = 0;
  if (!ends.empty()) {
    // An event exactly on a boundary belongs to the earlier window. With ends 1000, 2000, 3000 and
    // 4000, dt 2500 gives index 2 and dt 1000 gives index 0.
    auto it = std::find_if(ends.begin(), ends.end(), [dt](std::uint64_t end) { return end >= dt; });
    // An event later than the last end goes to the last window. With no windows at all the index
    // stays 0.
    i = it == ends.end() ? ends.size() - 1 : static_cast<std::uint64_t>(it - ends.begin());
  }
  SectionJson j = SectionJson::object();
  j["i"] = i;
  j["dt_ms"] = dt;
  j["type"] = event.type;
  // The event's own fields are written last, so a field named "i", "dt_ms" or "type" replaces the
  // computed value.
  for (const auto& [key, value] : event.fields) {
    j[key] = std::visit([](const auto& v) { return SectionJson(v); }, value);
  }
  return j;
}

SectionJson assemble_section(SectionParts parts) {
  // Null and an empty object count as no snapshot. Together with no selected session this is the
  // one case that gives the status "missing".
  const bool snapshot_empty = parts.snapshot.is_null() || (parts.snapshot.is_object() && parts.snapshot.empty());
  std::string status;
  SectionJson missing = SectionJson::array();
  if (!parts.selected && snapshot_empty) {
    status = "missing";
    // The "*" note for the whole section borrows the reason of the first note, and all notes, that
    // first one included, still follow it.
    const Reason first = parts.missing.empty() ? Reason::NoSession : parts.missing.front().reason;
    missing.push_back(Missing{"*", first, std::nullopt, std::nullopt}.to_json());
  } else {
    status = parts.missing.empty() ? "present" : "partial";
  }
  for (const auto& note : parts.missing) missing.push_back(note.to_json());

  SectionJson provenance = SectionJson::object();
  provenance["collected_at_unix_ms"] = parts.now;
  provenance["collected_by"] = "reporter";
  provenance["consent"] = "reporter";
  provenance["device_id"] = parts.device_id ? SectionJson(*parts.device_id) : SectionJson(nullptr);
  provenance["producer"] = parts.producer;
  provenance["producer_build"] = parts.producer_build ? SectionJson(*parts.producer_build) : SectionJson(nullptr);
  provenance["producer_version"] = parts.producer_version;
  provenance["report_id"] = parts.report_id;
  provenance["session_id"] = parts.session_id ? SectionJson(*parts.session_id) : SectionJson(nullptr);

  SectionJson clock = SectionJson::object();
  clock["mono_origin_us"] = parts.mono_origin_us ? SectionJson(*parts.mono_origin_us) : SectionJson(nullptr);
  clock["offset_uncertainty_ms"] = nullptr;
  clock["offset_vs_relay_ms"] = nullptr;
  clock["t0_unix_ms"] = parts.series_base;

  SectionJson section = SectionJson::object();
  section["schema"] = std::string(SCHEMA);
  section["section"] = parts.section;
  section["status"] = status;
  section["missing"] = std::move(missing);
  section["provenance"] = std::move(provenance);
  section["clock"] = std::move(clock);
  section["dict"] = std::move(parts.dict);
  // An absent or empty series leaves the key out, unlike "dict", "snapshot", "events" and
  // "recent_sessions", which are always written.
  if (parts.series && !parts.series->empty()) section["series"] = std::move(*parts.series);
  section["snapshot"] = std::move(parts.snapshot);
  section["events"] = std::move(parts.events);
  section["recent_sessions"] = std::move(parts.recent_sessions);
  return section;
}

}  // namespace detail

// Records dropped entries under one path. Repeated calls add up in a single note, so the shrink
// loop leaves one note per path. A section without a "missing" array is left untouched.
void push_truncation(SectionJson& section, std::string_view path, std::uint32_t dropped) {
  if (!section.is_object()) return;
  auto missing = section.find("missing");
  if (missing == section.end() || !missing->is_array()) return;
  const std::string over(reason_text(Reason::OverCapTruncated));
  for (auto& note : *missing) {
    if (!note.is_object()) continue;
    auto p = note.find("path");
    auto r = note.find("reason");
    if (p == note.end() || r == note.end() || !p->is_string() || !r->is_string()) continue;
    // Both path and reason must match; a note on the same path for another reason is kept and a
    // separate one is added.
    if (p->get_ref<const std::string&>() != path || r->get_ref<const std::string&>() != over) continue;
    std::uint64_t previous = 0;
    if (auto d = note.find("dropped_windows"); d != note.end()) {
      if (d->is_number_unsigned()) {
        previous = d->get<std::uint64_t>();
      } else if (d->is_number_integer() && d->get<std::int64_t>() >= 0) {
        previous = static_cast<std::uint64_t>(d->get<std::int64_t>());
      }
    }
    // The sum is formed in 64 bits without wrapping and then capped to 32 bits. A note with no
    // usable count starts from 0.
    const std::uint64_t sum = previous > UINT64_MAX - dropped ? UINT64_MAX : previous + dropped;
    note["dropped_windows"] = sat_u32(sum);
    return;
  }
  missing->push_back(Missing{std::string(path), Reason::OverCapTruncated, std::nullopt, dropped}.to_json());
  // Only "present" is lowered; a status of "missing" or "partial" stays.
  if (auto status = section.find("status"); status != section.end() && *status == "present") *status = "partial";
}

std::string section_text(const SectionJson& section) {
  // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
  // character; the default handler would throw.
  return section.dump(-1, ' ', false, SectionJson::error_handler_t::replace);
}

// Drops data until the text fits both caps and returns that text. All events go first, then a
// tenth of the rows per round. Each round empties the events or shortens "window_ms" by at least
// one row, so the loop ends.
std::string fit_byte_caps(SectionJson& section, const std::function<std::size_t(std::string_view)>& gzip_len) {
  while (true) {
    std::string text = section_text(section);
    // The length test comes first, so gzip_len is called only on text already within the JSON cap.
    if (text.size() <= SECTION_JSON_CAP && gzip_len(text) <= SECTION_GZIP_CAP) return text;
    if (!section.is_object()) return text;
    if (auto events = section.find("events"); events != section.end() && events->is_array() && !events->empty()) {
      // The count must be taken before the array is replaced, or the note would report 0.
      const std::uint32_t n = sat_u32(events->size());
      *events = SectionJson::array();
      push_truncation(section, "events", n);
      continue;
    }
    auto series = section.find("series");
    if (series != section.end() && series->is_object()) {
      auto window = series->find("window_ms");
      if (window != series->end() && window->is_array() && !window->empty()) {
        // At least one row goes per round, also when fewer than ten are left. From 100 rows the
        // series shrinks to 90, 81 and 73.
        const std::size_t k = std::max<std::size_t>(1, window->size() / 10);
        for (auto& [column, cells] : series->items()) {
          (void)column;
          if (!cells.is_array()) continue;
          auto& array = cells.get_ref<SectionJson::array_t&>();
          // Rows leave from the front, the earliest windows, and by the same number in each
          // column, so the cells of a row stay at one index. The min protects a column shorter
          // than the others.
          array.erase(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(std::min(k, array.size())));
        }
        push_truncation(section, "series", sat_u32(k));
        continue;
      }
    }
    // Nothing is left to drop, so this text can still be over a cap; the caller gets it as it is.
    return text;
  }
}

}  // namespace corvane_evidence
