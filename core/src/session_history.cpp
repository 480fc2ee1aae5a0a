/*
 * Keeps the session records as one stored JSON list with the newest first. kHistory ties the state
 * key to the encode and decode functions, and loading, saving, updating and text conversion all go
 * through it. Appending is a read, change and write inside json::update, which is where the length
 * cap is applied.
 */
#include "corvane_core/session_history.h"
#include "corvane_core/json_store.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {
namespace {

json::Json encode(const SessionHistoryRecord& r) { return session_record_to_json(r); }
json::Expected<void> decode(const json::Json& v, SessionHistoryRecord& out) { return read_into(v, out); }

const json::StoredList<SessionHistoryRecord> kHistory{SESSION_HISTORY_KEY, LOG_TARGET,
                                                      "Failed to deserialize session history, starting fresh", decode,
                                                      encode};

}  // namespace

std::string default_role() { return "host"; }
std::string default_outcome() { return "streamed"; }

json::Json session_record_to_json(const SessionHistoryRecord& r) {
  json::Json j = json::Json::object();
  j["id"] = r.id;
  j["client_device_id"] = r.client_device_id;
  j["client_name"] = r.client_name;
  j["start_unix"] = r.start_unix;
  j["end_unix"] = r.end_unix;
  j["transport"] = r.transport;
  j["e2e_enabled"] = r.e2e_enabled;
  j["role"] = r.role;
  j["frames"] = r.frames;
  j["avg_fps"] = json::f32_value(r.avg_fps);
  j["avg_kbps"] = r.avg_kbps;
  j["max_height_lines"] = r.max_height_lines;
  j["end_reason"] = r.end_reason;
  j["outcome"] = r.outcome;
  return j;
}

json::Expected<void> read_into(const json::Json& value, SessionHistoryRecord& out) {
  // Fields are read into a local record, so out keeps its old content when the value is refused.
  SessionHistoryRecord r;
  json::RecordReader reader(value, "session record");
  reader.required("id", r.id);
  reader.required("client_device_id", r.client_device_id);
  reader.required("client_name", r.client_name);
  reader.required("start_unix", r.start_unix);
  reader.required("end_unix", r.end_unix);
  reader.required("transport", r.transport);
  // The fields up to this one must be present. Those from role on are optional, so a record
  // without them can still be read.
  reader.required("e2e_enabled", r.e2e_enabled);
  reader.optional("role", r.role);
  reader.optional("frames", r.frames);
  reader.optional("avg_fps", r.avg_fps);
  reader.optional("avg_kbps", r.avg_kbps);
  reader.optional("max_height_lines", r.max_height_lines);
  reader.optional("end_reason", r.end_reason);
  reader.optional("outcome", r.outcome);
  // The reader collects failures, which is why the calls above are not checked one by one.
  if (!reader.ok()) return std::unexpected(*reader.error());
  out = std::move(r);
  return {};
}

json::Expected<std::vector<SessionHistoryRecord>> parse_session_history(std::string_view text) {
  return json::parse_list(kHistory, text);
}

json::Expected<std::string> session_history_to_json(const std::vector<SessionHistoryRecord>& records) {
  return json::list_to_text(kHistory, std::span<const SessionHistoryRecord>(records));
}

// The return type has no place for an error, so a caller cannot learn from it why a history came
// back empty.
std::vector<SessionHistoryRecord> load_session_history() { return json::load(kHistory); }

Result<void> save_session_history(const std::vector<SessionHistoryRecord>& records) {
  return json::save(kHistory, std::span<const SessionHistoryRecord>(records));
}

Result<void> append_session_record(SessionHistoryRecord record) {
  auto saved = json::update(kHistory, [&](std::vector<SessionHistoryRecord>& records) {
    records.insert(records.begin(), std::move(record));
    // The new record went in at the front, so cutting the end drops the oldest. A full list grows
    // to SESSION_HISTORY_CAP + 1 and loses its last record.
    if (records.size() > SESSION_HISTORY_CAP) records.resize(SESSION_HISTORY_CAP);
    return true;
  });
  // Just the error is passed on, as callers have no use for what the update yields on success.
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// Clears by saving an empty list through the normal path, not by deleting the state file.
Result<void> clear_session_history() { return save_session_history({}); }

}  // namespace corvane_core::storage
