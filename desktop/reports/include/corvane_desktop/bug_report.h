// Problem reports: the envelope the relay's ingest endpoint reads, its
// pseudonymous identity, the redacted tail of the desktop's log, the session
// evidence of one role, and the attachments that carry them; the report is
// saved before anything is sent, posted once, and resent at later starts
// until the relay accepts it.
//
//   submit_bug_report      read request -> build -> save -> post -> receipt
//   retry_pending_reports  the start-up resend of what is still saved
//   reveal_bug_report      shows a saved report in the file manager
//
// Everything but the upload, the file work and the recorders is a pure
// function of its arguments, so tests feed it fixed clocks and ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/hash.h"
#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_platform_linux/backend.h"
#include "corvane_platform_linux/file_manager.h"
#include "corvane_viewer_core/io/evidence.h"

namespace corvane_desktop::bug_report {

using Json = corvane_core::json::Json;

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::bug_report";

inline constexpr std::size_t MAX_ATTACHMENTS = 4;
inline constexpr std::size_t ENVELOPE_CAP = 2'097'152;
inline constexpr std::size_t PAYLOAD_CAP = 1'048'576;
inline constexpr std::string_view PRODUCER = "desktop-linux";
inline constexpr std::string_view BUNDLE_SCHEMA = "cv-bundle/3";
inline constexpr std::string_view LOG_ATTACHMENT_NAME = "corvane-desktop.log";
inline constexpr std::string_view ELEVATION_ATTACHMENT_NAME = "elevation-evidence.txt";
inline constexpr std::string_view REDACTED = "<redacted>";

// The build's commit id, startup::revision(): 40 lower-case hex digits
// (zeros when the build tree was not a git checkout).
std::string_view git_sha() noexcept;

// ------------------------------------------------------------------ envelope

enum class Encoding : std::uint8_t { Gzip, Identity };
std::string_view encoding_text(Encoding encoding) noexcept;  // "gzip", "identity"

struct Attachment {
  std::string name;
  std::string kind;  // "log" or "evidence"
  Encoding encoding = Encoding::Gzip;
  std::uint64_t bytes_raw = 0;
  std::uint64_t bytes_encoded = 0;
  std::string sha256;
  bool truncated = false;
  std::string data;  // standard base64 of the payload
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct LinuxPlatform {
  std::string backend;
  std::string backend_source;
  std::string compositor;
  std::string decode_path;
  std::string decode_path_source;
  std::string distro_name;
  std::string distro_version;
};

struct AppBlock {
  std::string role;
  std::optional<std::string> git_sha;
};

struct PlatformBlock {
  std::string os = "linux";
  std::string os_version;
  std::string arch;
  std::optional<LinuxPlatform> linux_block;
};

// What the report sheet sends; see read_request for the keys.
struct BugReportRequest {
  std::string title;
  std::string body;
  std::string category;
  bool consent_log = false;
  bool consent_crash = false;
  bool include_machine_names = true;
  std::string diagnostics_text;
  std::optional<Json> session;
  Json readiness;    // null when absent
  Json permissions;  // null when absent
  std::optional<Json> rdp;
};

struct Envelope {
  std::string report_id;
  std::uint32_t envelope_version = 1;
  std::string created_at;
  std::int64_t created_at_unix = 0;
  AppBlock app;
  PlatformBlock platform;
  std::string device_id;
  std::optional<std::string> account_hash;
  std::optional<Json> session;
  std::string title, body, category;
  bool consent_log = false, consent_crash = false, include_machine_names = true;
  std::string diagnostics_text;
  Json readiness;
  Json permissions;
  std::vector<Attachment> attachments;
  std::optional<std::string> bundle_schema;
  std::optional<Json> report;
  std::optional<Json> rdp;
};

// This machine's platform block: "linux", the kernel release, the build's
// architecture and the Linux block (screen-capture and video-decoder
// backends this process chose, the desktop, the distribution).
PlatformBlock this_platform();
// The Linux block from its sources (pure): the os-release text, the
// XDG_CURRENT_DESKTOP value and the two backend choices.
LinuxPlatform linux_platform_from(std::string_view os_release, std::string_view current_desktop,
                                  const std::optional<corvane_platform_linux::backend::Choice>& capture,
                                  const std::optional<corvane_platform_linux::backend::Choice>& decoder);

// The text cut to at most `max` bytes at a UTF-8 character boundary.
std::string cut_utf8(std::string_view text, std::size_t max);

Envelope build_envelope(std::string report_id, std::int64_t created_at_unix, std::string device_id,
                        std::optional<std::string> account_hash, std::string_view role, const BugReportRequest& request,
                        std::vector<Attachment> attachments);

// The compact JSON text, or "too many attachments: 5 > 4", "envelope is N
// bytes, over the 2097152 cap" or the JSON writer's error.
std::expected<std::string, std::string> serialize_envelope(const Envelope& envelope);

// ------------------------------------------------------------------ identity

std::string hex(const corvane_core::hash::Sha256& digest);
__extension__ using U128 = unsigned __int128;
std::string derive_report_id(std::string_view device_id, U128 now_nanos, std::uint32_t process_id);
std::string account_hash(std::string_view device_id, std::string_view subject);
std::optional<std::string> jwt_subject(std::string_view token);
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// YYYY-MM-DDTHH:MM:SSZ in UTC.
std::string utc_date_time(std::int64_t unix_seconds);

// ------------------------------------------------------------------ attachments

struct Encoded {
  std::string payload;
  Encoding encoding = Encoding::Gzip;
};
// gzip at level 9, or the bytes themselves when compression fails.
Encoded encode_attachment(std::string_view bytes);
// The payload length encode_attachment gives: the evidence byte cap's measure.
std::size_t gzip_len(std::string_view bytes);
// The finished record; a payload over PAYLOAD_CAP sends only the newest
// whole lines that fit.
Attachment attachment_from_text(std::string_view name, std::string_view kind, std::string_view text, bool truncated);

// ------------------------------------------------------------------ log tail

// corvane-desktop.log in startup::log_dir(), the file the program's log writes.
std::filesystem::path log_file_path();

// The lines of the last 900 seconds before `now` (entries start with a
// line's "YYYY-MM-DDTHH:MM:SS" UTC time; continuation lines follow theirs),
// and whether anything was left out.
struct LogWindow {
  std::string text;
  bool cut = false;
};
LogWindow window_pass(std::string_view text, std::uint64_t now);

// ------------------------------------------------------------------ redaction

// What the redaction knows of this machine and its user.
struct RedactionContext {
  bool include_machine_names = true;
  // The user's home folder, rewritten to "~" where it is not under a folder
  // the home rule knows; empty for none.
  std::string home;
  // The login and real names, gone wherever they stand as words.
  std::vector<std::string> user_names;
  // This machine's host name and the paired devices' names, gone as words
  // when the user left machine names out.
  std::vector<std::string> machine_names;
};
// From $HOME, $USER, $LOGNAME, the password database, the host name and the
// pairing rosters.
RedactionContext redaction_context(bool include_machine_names);

// The one redaction every text of a report passes (the log tail, the
// evidence section, the elevation summary, the user's words, the
// diagnostics text): blocks over several lines (PEM, a VPN profile's inline
// keys), then each line by the rules of redact_line; a dropped line leaves
// no line.
std::string redact_text(std::string_view text, const RedactionContext& context);
// A JSON value with every string (keys too) redacted, and the value of a
// member whose key names a secret replaced whole.
Json redact_json(const Json& value, const RedactionContext& context);
// The request's texts and JSON values redacted (its flags as they are).
BugReportRequest redact_request(BugReportRequest request, const RedactionContext& context);

// The redaction of one line (none when the line is dropped).
std::optional<std::string> redact_line(std::string_view line, const RedactionContext& context);
// The same with only the machine-name flag and the home folder known.
std::optional<std::string> redact_line(std::string_view line, bool include_machine_names, std::string_view home);
std::string redact_kv(std::string_view line, std::string_view key);
std::string rewrite_home(std::string_view line, std::string_view prefix, char separator, std::string_view replacement);

// The attachment "corvane-desktop.log" from the log file at `path` (a
// regular file, never through a link); none when it cannot be read or is not
// UTF-8.
std::optional<Attachment> collect_log_tail_from(const std::filesystem::path& path, std::uint64_t now,
                                                bool include_machine_names, std::string_view home);
// The same for log_file_path() and $HOME.
std::optional<Attachment> collect_log_tail(std::uint64_t now, bool include_machine_names);

// ------------------------------------------------------------------ evidence

struct EvidenceAttachment {
  Attachment attachment;
  Json header;  // the envelope's "report"
  std::string role;  // "viewer" or "host"
};

// Which role's section a report carries, from both roles' records (newest
// first) and the wanted session id (empty for none).
std::string choose_role(std::span<const corvane_host_runtime::evidence::HostRecord> host,
                        std::span<const corvane_viewer_core::evidence::SessionRecord<corvane_viewer_core::evidence::ViewerRow>> viewer,
                        std::string_view wanted);
// "cv-bundle2-<role>-<first 8 letters or digits of the session id, or none>.json"
std::string section_attachment_name(std::string_view role, const std::optional<std::string>& session_id);

// The evidence section for a report from the given recorders; none when the
// chosen section fails the privacy check (logged).
std::optional<EvidenceAttachment> collect_evidence_with(const corvane_host_runtime::evidence::HostEvidence& host,
                                                        corvane_viewer_core::evidence::GlobalViewer& viewer,
                                                        std::string_view report_id, std::string_view device_id,
                                                        const BugReportRequest& request, std::uint64_t now_ms);
// The same from the process's recorders.
std::optional<EvidenceAttachment> collect_evidence(std::string_view report_id, std::string_view device_id,
                                                   const BugReportRequest& request, std::uint64_t now_ms);

// ------------------------------------------------------------------ request and receipt

// The request from its JSON form: an object with the snake_case keys (and
// consentLog, consentCrash, includeMachineNames, diagnosticsText; one field
// given in both forms counts as given twice), or an array of at most eleven
// values in the order title, body, category, consent_log, consent_crash,
// include_machine_names, diagnostics_text, session, readiness, permissions,
// rdp. Unknown keys are skipped; a repeated key or a value of the wrong type
// (null included for texts and flags) refuses the request.
std::expected<BugReportRequest, std::string> read_request(const Json& value);
// read_request as the command registry's argument reader takes a record.
corvane_core::json::Expected<void> read_into(const Json& value, BugReportRequest& out);

enum class SendOutcome : std::uint8_t { Accepted, RelayNotReady, Unauthorized, RetryLater, Rejected };
std::string_view outcome_text(SendOutcome outcome) noexcept;

struct UploadResult {
  SendOutcome outcome = SendOutcome::RetryLater;
  std::optional<std::string> detail;  // none exactly when accepted
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

struct BugReportReceipt {
  std::string report_id;
  std::string saved_path;
  std::uint64_t bytes = 0;
  SendOutcome outcome = SendOutcome::RetryLater;
  std::optional<std::string> detail;
  Json to_json() const;  // {report_id, saved_path, bytes, outcome, detail}
};

// ------------------------------------------------------------------ saved reports and upload

// <app_data>/bug-reports/<report id>.json (folder 0700, file 0600, written
// through a fresh temporary, no link followed); "create <folder>: <error>"
// or "write <file>: <error>".
std::expected<std::filesystem::path, std::string> save_report(const std::filesystem::path& app_data,
                                                              std::string_view report_id, std::string_view bytes);
// The saved reports' paths ("*.json" in that folder), sorted.
std::vector<std::filesystem::path> pending_reports(const std::filesystem::path& app_data);
// wss://host:port/... -> https://host:port/api/v1/bug-reports (ws:// ->
// http://); none for another scheme, an empty authority or one with user
// information.
std::optional<std::string> ingest_url_from_relay_ws(std::string_view relay_url);
// The outcome of an HTTP status.
UploadResult outcome_of_status(long status);

// One upload to the relay in force (the stored relay URL or the default),
// within 20 s; every failure is an outcome with its detail.
boost::asio::awaitable<UploadResult> post_report(std::string report_id, std::string json,
                                                 std::optional<std::string> agent_token);

// The stored agent token; none when missing, unreadable or empty.
std::optional<std::string> stored_agent_token();

// The whole submission: saved before the upload; fails only before the save.
boost::asio::awaitable<std::expected<BugReportReceipt, std::string>> submit_bug_report(const app::App& app,
                                                                                       BugReportRequest request);

// The start-up resend: posts every saved report, deletes the accepted ones
// and logs "pending bug report retried" for each; returns how many the relay
// accepted. The launch task runs it once per start and logs "pending bug
// reports delivered on launch" (field `accepted`) when the count is above 0.
boost::asio::awaitable<std::size_t> retry_pending_reports(const app::App& app);

// Shows a saved report in the file manager. Only a regular ".json" file
// whose real path lies directly in <app_data>/bug-reports is shown;
// anything else: "no such report: <path>".
std::expected<void, std::string> reveal_bug_report(const app::App& app, std::string_view path,
                                                   const corvane_platform_linux::file_manager::RevealWays& ways = {});

// ------------------------------------------------------------------ the viewer window's report button

// Raised by the viewer window's report button, drained by the page's poll.
inline std::atomic<bool> BUG_REPORT_REQUESTED{false};
// Raises the request (repeated presses collapse into one), logs it and
// brings the main window forward, where the page's poll opens the sheet.
void request_bug_report_sheet(app::App& app);
// The previous value, the flag cleared.
bool take_bug_report_request();

}  // namespace corvane_desktop::bug_report
