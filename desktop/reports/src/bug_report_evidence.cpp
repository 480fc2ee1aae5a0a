// The evidence section a problem report carries: one role's section, named,
// capped, checked, and the bundle header the envelope repeats.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_evidence/validate.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_viewer_core/control.h"

namespace corvane_desktop::bug_report {

namespace he = corvane_host_runtime::evidence;
namespace ve = corvane_viewer_core::evidence;
namespace logging = corvane_core::logging;

namespace {

// The time a record last showed activity: its end if it has one, otherwise its last row, otherwise
// its start. The final max keeps the result from falling before the start, so a record started at
// 1000 and ended at 900 counts as 1000. Only the last row is read, so rows must be in time order.
template <class R>
std::uint64_t activity(const corvane_evidence::SessionRecord<R>& record) {
  std::uint64_t mark = record.started_unix_ms;
  if (record.ended_unix_ms) {
    mark = *record.ended_unix_ms;
  } else if (!record.rows.empty()) {
    mark = static_cast<std::uint64_t>(record.rows.back().unix_ms);
  }
  return std::max(record.started_unix_ms, mark);
}

template <class R>
struct RoleFacts {
  bool has_id = false;
  bool live = false;
  std::uint64_t newest = 0;
};

// Folds one role's records into what choose_role compares. An empty wanted id matches nothing, and
// a record without an end time counts as live. With no records the flags stay false and newest
// stays 0.
template <class R>
RoleFacts<R> facts_of(std::span<const corvane_evidence::SessionRecord<R>> records, std::string_view wanted) {
  RoleFacts<R> f;
  for (const auto& r : records) {
    if (!wanted.empty() && r.session_id == wanted) f.has_id = true;
    if (!r.ended_unix_ms) f.live = true;
    f.newest = std::max(f.newest, activity(r));
  }
  return f;
}

// The session id the request asks for. A missing session, a non-object, a non-string id and an
// empty one all come out as nullopt, so callers have a single "no wish" case.
std::optional<std::string> wanted_session(const BugReportRequest& request) {
  if (!request.session || !request.session->is_object()) return std::nullopt;
  const auto it = request.session->find("session_id");
  if (it == request.session->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

// The order of the tests is the rule. A record with the wanted id wins, host before viewer; then
// the one side that is live; then the newer activity. With both live, host newest at 5000 and
// viewer at 6000, the viewer is chosen; at equal times the host is. With no records on either side
// the answer is "viewer".
std::string choose_role(std::span<const he::HostRecord> host,
                        std::span<const ve::SessionRecord<ve::ViewerRow>> viewer, std::string_view wanted) {
  const auto h = facts_of(host, wanted);
  const auto v = facts_of(viewer, wanted);
  if (h.has_id) return "host";
  if (v.has_id) return "viewer";
  if (h.live && !v.live) return "host";
  if (v.live && !h.live) return "viewer";
  if (host.empty()) return "viewer";
  if (!viewer.empty() && v.newest > h.newest) return "viewer";
  return "host";
}

// Only ASCII letters and digits of the id reach the file name, at most eight of them:
// "a1b2-c3d4-e5f6" for the host gives "cv-bundle2-host-a1b2c3d4.json". An id without such
// characters gives "none", as a missing id does.
std::string section_attachment_name(std::string_view role, const std::optional<std::string>& session_id) {
  std::string part;
  if (session_id) {
    for (char c : *session_id) {
      if (part.size() == 8) break;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) part += c;
    }
  }
  if (part.empty()) part = "none";
  return "cv-bundle2-" + std::string(role) + "-" + part + ".json";
}

std::optional<EvidenceAttachment> collect_evidence_with(const he::HostEvidence& host, ve::GlobalViewer& viewer,
                                                        std::string_view report_id, std::string_view device_id,
                                                        const BugReportRequest& request, std::uint64_t now_ms) {
  const std::optional<std::string> wanted = wanted_session(request);
  const std::vector<he::HostRecord> host_records = host.all_records();
  std::string role;
  std::string json;
  ve::BuiltSection built;
  std::optional<std::string> refusal;
  {
    // The lock is held over both the choice of role and the building of the viewer section, so
    // both work on the same state of the viewer's store. It is released before the fitting,
    // validation and redaction below.
    auto guard = viewer.lock();
    const auto viewer_records = guard->store().all_records();
    role = choose_role(host_records, viewer_records, wanted.value_or(""));
    if (role == "viewer") {
      const std::string version(corvane_viewer_core::control::app_version());
      built = guard->section(version, version + "+" + std::string(git_sha()), PRODUCER, report_id,
                             non_empty(device_id), wanted, now_ms, true);
    }
  }
  if (role == "viewer") {
    json = ve::fit_byte_caps(built.section, gzip_len);
    refusal = ve::validate_section(built.section);
  } else {
    he::HostSectionInput input;
    input.version_text = corvane_host_runtime::host_runtime::host_version();
    input.app_id = "desktop";
    input.producer = std::string(PRODUCER);
    input.report_id = std::string(report_id);
    input.device_id = non_empty(device_id);
    input.wanted_session_id = wanted;
    input.now = now_ms;
    // Uses the records read before the choice of role, not a second read, so the host section
    // rests on the same list that choose_role saw.
    auto made = he::host_section_from_records(host_records, input, gzip_len);
    if (made) {
      built = std::move(*made);
      json = ve::section_text(built.section);
    } else {
      refusal = made.error();
    }
  }
  // Both roles report a refusal through this one variable. It costs the report its evidence
  // section, not the report itself: the caller gets nullopt and the log gets the reason and the
  // role.
  if (refusal) {
    logging::warn(LOG_TARGET, "evidence section refused by \u00a77 validation \u2014 report ships without it",
                  {{"error", *refusal}, {"role", role}});
    return std::nullopt;
  }
  EvidenceAttachment out;
  out.role = role;
  // The section passes the report's one redaction, string by string.
  const RedactionContext redaction = redaction_context(request.include_machine_names);
  std::string section = corvane_core::text::to_utf8_lossy(json);
  if (auto parsed = corvane_core::json::parse(section, corvane_core::json::DuplicateKeys::Keep)) {
    if (auto written = corvane_core::json::dump_compact(redact_json(*parsed, redaction))) section = std::move(*written);
  } else {
    // Text that does not parse as JSON still goes through the line rules, as one plain text.
    section = redact_text(section, redaction);
  }
  out.attachment =
      attachment_from_text(section_attachment_name(role, built.session_id), "evidence", section, false);
  // The session id comes from the built section, not from the request, so the header and the
  // attachment name agree; without one it is null. An empty device id stays an empty string here,
  // while the section builders receive nullopt for it.
  nlohmann::json header = {
      {"clock", {{"reporter_sent_unix_ms", now_ms}}},
      {"consent", {{"include_machine_names", request.include_machine_names}, {"peer_share_setting", "unknown"}}},
      {"previous_sessions", built.recent_sessions},
      {"report_id", std::string(report_id)},
      {"reporter", {{"app", "desktop"}, {"device_id", std::string(device_id)}, {"role", role}}},
      {"session_id", built.session_id ? nlohmann::json(*built.session_id) : nlohmann::json(nullptr)},
      {"window", built.window.to_json()},
  };
  out.header = Json::parse(header.dump());
  return out;
}

// Binds the process-wide host and viewer stores; collect_evidence_with takes them as arguments, so
// it can run on other instances.
std::optional<EvidenceAttachment> collect_evidence(std::string_view report_id, std::string_view device_id,
                                                   const BugReportRequest& request, std::uint64_t now_ms) {
  return collect_evidence_with(he::HostEvidence::global(), ve::global_viewer(), report_id, device_id, request, now_ms);
}

}  // namespace corvane_desktop::bug_report
