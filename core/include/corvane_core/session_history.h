// The session history: this machine's finished sessions of both roles,
// newest first, at most 500, as one JSON list under "session-history".
// The same record form travels to the UI unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {

inline constexpr std::string_view SESSION_HISTORY_KEY = "session-history";
inline constexpr std::size_t SESSION_HISTORY_CAP = 500;

// "host": this machine was controlled; the role of records written before
// roles existed.
std::string default_role();
// "streamed"; the other outcome written is "failed".
std::string default_outcome();

// One finished session, stored with all fourteen keys in this order.
struct SessionHistoryRecord {
  std::string id;
  std::string client_device_id;  // the peer: the viewer of a "host" record, the host of a "viewer" record
  std::string client_name;
  std::int64_t start_unix = 0;
  std::int64_t end_unix = 0;
  std::string transport;  // "lan", "tailscale", "relay"
  bool e2e_enabled = false;
  std::string role = "host";
  std::uint64_t frames = 0;
  float avg_fps = 0;  // finite; a non-finite value is written as 0
  std::uint32_t avg_kbps = 0;
  std::uint32_t max_height_lines = 0;
  std::string end_reason;
  std::string outcome = "streamed";

  friend bool operator==(const SessionHistoryRecord&, const SessionHistoryRecord&) = default;
};

json::Json session_record_to_json(const SessionHistoryRecord& record);
json::Expected<void> read_into(const json::Json& value, SessionHistoryRecord& out);

json::Expected<std::vector<SessionHistoryRecord>> parse_session_history(std::string_view text);
// The list as the compact JSON array the UI receives ("[]" when empty).
json::Expected<std::string> session_history_to_json(const std::vector<SessionHistoryRecord>& records);

// Never fails: empty when missing or unreadable (a parse failure warns).
std::vector<SessionHistoryRecord> load_session_history();
Result<void> save_session_history(const std::vector<SessionHistoryRecord>& records);
// Puts the record first and cuts the list to 500 from the end.
Result<void> append_session_record(SessionHistoryRecord record);
// Writes "[]".
Result<void> clear_session_history();

}  // namespace corvane_core::storage
