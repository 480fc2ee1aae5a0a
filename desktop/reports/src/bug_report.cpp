// Problem reports: envelope, identity, attachments, the request reader and
// the receipt. The log tail lives in bug_report_log.cpp, the evidence
// section in bug_report_evidence.cpp, saving and sending in
// bug_report_send.cpp.
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/lifecycle.h"
#include "corvane_desktop/startup.h"

#include <sys/utsname.h>

#include <array>
#include <map>

#include <fmt/format.h>

#include "corvane_core/base64.h"
#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/gzip.h"
#include "corvane_core/text.h"
#include "corvane_host_linux/host_facts.h"
#include "corvane_viewer_core/control.h"

namespace corvane_desktop::bug_report {

namespace json = corvane_core::json;

std::string_view encoding_text(Encoding encoding) noexcept {
  return encoding == Encoding::Gzip ? "gzip" : "identity";
}

std::string_view outcome_text(SendOutcome outcome) noexcept {
  switch (outcome) {
    case SendOutcome::Accepted: return "accepted";
    case SendOutcome::RelayNotReady: return "relay_not_ready";
    case SendOutcome::Unauthorized: return "unauthorized";
    case SendOutcome::RetryLater: return "retry_later";
    case SendOutcome::Rejected: return "rejected";
  }
  // Reached only by a value outside the five enumerators, such as a cast integer. Such a value
  // reads as a report still to be sent again.
  return "retry_later";
}

// ------------------------------------------------------------------ identity

std::string hex(const corvane_core::hash::Sha256& digest) { return corvane_core::text::to_hex(digest); }

namespace {

// Gives a view of the text's own bytes, not a copy, so the text must stay alive and unchanged
// while the span is in use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A fixed 21-byte prefix that keeps the account hash apart from any other
// digest of the same values.
constexpr std::string_view ACCOUNT_HASH_DOMAIN = "corvane-bug-report-v1";
// Any change to the prefix changes every account hash, so new reports would no longer match
// earlier ones of the same account. The assertion stops only edits that change the length.
static_assert(ACCOUNT_HASH_DOMAIN.size() == 21);

}  // namespace

// Hashes the device id, the time and the process id, then lays the first 32 hex digits out as a
// version 4 UUID. Nothing random goes in: the same three arguments give the same id, and two
// reports differ only through the clock or the process.
std::string derive_report_id(std::string_view device_id, U128 now_nanos, std::uint32_t process_id) {
  corvane_core::hash::Sha256Hasher hasher;
  hasher.update(bytes_of(device_id));
  std::array<std::uint8_t, 20> tail{};
  // Shifting writes the lowest byte first whatever the machine's byte order. A time of 0x0102
  // gives tail[0] = 0x02, tail[1] = 0x01 and zeros up to tail[15]; the process id fills the last
  // four bytes the same way.
  for (std::size_t i = 0; i < 16; ++i) tail[i] = static_cast<std::uint8_t>(now_nanos >> (8 * i));
  for (std::size_t i = 0; i < 4; ++i) tail[16 + i] = static_cast<std::uint8_t>(process_id >> (8 * i));
  hasher.update(tail);
  const std::string h = hex(hasher.finalize());
  // A UUID's variant digit must be 8, 9, a or b. A digit that already fits stays, any other
  // becomes 8, so a hash with 'f' at position 16 gets '8'.
  const char variant = (h[16] == '8' || h[16] == '9' || h[16] == 'a' || h[16] == 'b') ? h[16] : '8';
  // Groups of 8, 4, 4, 4 and 12 digits. h[12] is skipped because the fixed version digit 4 takes
  // its place, and h[16] is replaced by the variant digit, so each later group still starts at its
  // own offset.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-" + variant + h.substr(17, 3) + "-" +
         h.substr(20, 12);
}

// The device id is part of the digest, so one account has a different hash on each device id and
// can't be matched across them by the hash alone.
std::string account_hash(std::string_view device_id, std::string_view subject) {
  corvane_core::hash::Sha256Hasher hasher;
  hasher.update(bytes_of(ACCOUNT_HASH_DOMAIN));
  hasher.update(bytes_of(device_id));
  // The zero byte marks where the device id ends. Without it, device "ab" with subject "c" and
  // device "a" with subject "bc" would feed the hasher the same bytes.
  const std::array<std::uint8_t, 1> zero{0};
  hasher.update(zero);
  hasher.update(bytes_of(subject));
  return hex(hasher.finalize());
}

// Takes the "sub" text from the middle of exactly three dot-separated parts. The other two parts
// are not looked at, so the result is what the token says of itself. Every failure gives none: a
// wrong number of dots, bad base64, bad JSON, or a "sub" that is missing or not a string. An empty
// "sub" comes back as an empty string.
std::optional<std::string> jwt_subject(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = corvane_core::base64::decode_url_unpadded(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()),
                           json::DuplicateKeys::Keep);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("sub");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {
// C++ division rounds toward zero, but dates before 1970 need rounding down. For -1 / 86400 the
// quotient is 0 with remainder -1; the signs differ, so one is taken off and the result is -1. The
// divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// Days since 1970-01-01, negative before it. The year is counted from March, so a leap day comes
// last and shifts no later month. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306,
// doe 135080, and 4 * 146097 + 135080 - 719468 = 0. Month and day are not checked.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (month <= 2) year -= 1;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  // (month + 9) % 12 numbers March as 0 and February as 11. (153 * m + 2) / 5 is then the count of
  // days before that month: 31 for April (m = 1), 61 for May (m = 2).
  const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::string utc_date_time(std::int64_t unix_seconds) {
  // Rounding down keeps the second of the day within 0 to 86399 for negative times too: -1 gives
  // day -1 and second 86399, printed as 1969-12-31T23:59:59Z.
  const std::int64_t days = floor_div(unix_seconds, 86'400);
  const std::int64_t sod = unix_seconds - days * 86'400;
  // The inverse of days_from_civil.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days passed so far before dividing by 365. Day 1460 of an era is a 29
  // February and still belongs to year 3: (1460 - 1) / 365 = 3, where a plain 1460 / 365 would
  // give 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so the calendar
  // year is one higher.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, sod / 3600, sod % 3600 / 60, sod % 60);
}

// ------------------------------------------------------------------ attachments

Encoded encode_attachment(std::string_view bytes) {
  auto packed = corvane_core::gzip::gzip_or_bytes(bytes);
  return {std::move(packed.bytes), packed.gzipped ? Encoding::Gzip : Encoding::Identity};
}

std::size_t gzip_len(std::string_view bytes) { return corvane_core::gzip::gzip_or_bytes_len(bytes); }

// Encodes the whole text first and cuts only if the payload is over the cap. The caller's
// truncated flag is kept, so a text that was already shortened stays marked even when it fits
// here.
Attachment attachment_from_text(std::string_view name, std::string_view kind, std::string_view text, bool truncated) {
  Encoded used = encode_attachment(text);
  const bool over = used.payload.size() > PAYLOAD_CAP;
  if (over) {
    // The limit counts raw bytes while the cap counts encoded ones, so each try must be encoded to
    // be judged. The last 1048576 bytes are tried first, then 524288, and so on by halves; the
    // result fits but need not be the longest tail that would.
    std::size_t limit = PAYLOAD_CAP;
    for (;;) {
      std::string_view part = text;
      if (limit < text.size()) {
        std::size_t start = text.size() - limit;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
        part = text.substr(start);
        // The cut usually lands inside a line, so everything up to the first newline goes. A tail
        // without a newline has no line to fall back to and is kept as it stands.
        if (const auto nl = part.find('\n'); nl != std::string_view::npos) part.remove_prefix(nl + 1);
      }
      used = encode_attachment(part);
      if (part.empty() || used.payload.size() <= PAYLOAD_CAP) break;
      limit /= 2;
      if (limit == 0) {
        used = encode_attachment("");
        break;
      }
    }
  }
  Attachment a;
  a.name = std::string(name);
  a.kind = std::string(kind);
  a.encoding = used.encoding;
  // Counts the whole text as passed in, even when only its tail is sent. The digest below covers
  // the encoded payload before base64, so a reader must undo the base64, but not the gzip, before
  // comparing.
  a.bytes_raw = text.size();
  a.bytes_encoded = used.payload.size();
  a.sha256 = hex(corvane_core::hash::sha256(bytes_of(used.payload)));
  a.truncated = truncated || over;
  a.data = corvane_core::base64::encode(bytes_of(used.payload));
  return a;
}

// ------------------------------------------------------------------ envelope

std::string_view git_sha() noexcept {
  const std::string_view revision = startup::revision();
  // A revision of another length or with other characters is replaced by forty zeros, so the field
  // has the same form in every build.
  const bool hex = revision.size() == 40 && revision.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  return hex ? revision : "0000000000000000000000000000000000000000";
}

std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[end] is the first byte left out. While it continues a character, the cut moves back to
  // that character's start: "aé" is three bytes, and with a max of 2 the result is "a", not half
  // of the é.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

LinuxPlatform linux_platform_from(std::string_view os_release, std::string_view current_desktop,
                                  const std::optional<corvane_platform_linux::backend::Choice>& capture,
                                  const std::optional<corvane_platform_linux::backend::Choice>& decoder) {
  LinuxPlatform p;
  // Without a choice both fields of the pair stay empty strings; their keys are still written to
  // the envelope.
  if (capture) {
    p.backend = capture->backend;
    p.backend_source = capture->source;
  }
  p.compositor = corvane_core::text::to_utf8_lossy(current_desktop);
  if (decoder) {
    p.decode_path = decoder->backend;
    p.decode_path_source = decoder->source;
  }
  p.distro_name = corvane_host_linux::host_facts::parse_os_release_name(os_release);
  p.distro_version = corvane_host_linux::host_facts::parse_os_release_version(os_release);
  return p;
}

PlatformBlock this_platform() {
  PlatformBlock p;
  p.os = "linux";
  struct utsname uts {};
  if (::uname(&uts) == 0) p.os_version = corvane_core::text::to_utf8_lossy(uts.release);
  p.arch = std::string(corvane_viewer_core::evidence::build_arch());
  auto os_release = corvane_core::files::read_whole_file("/etc/os-release");
  // The os-release convention keeps the vendor's copy here for systems without the one in /etc. If
  // neither can be read, the parsers get an empty text.
  if (!os_release) os_release = corvane_core::files::read_whole_file("/usr/lib/os-release");
  namespace backend = corvane_platform_linux::backend;
  p.linux_block = linux_platform_from(os_release ? *os_release : std::string(),
                                      corvane_core::env::text("XDG_CURRENT_DESKTOP").value_or(""),
                                      backend::latest_choice("screen capture"), backend::latest_choice("video decoder"));
  return p;
}

// Leaves bundle_schema and report unset, so a caller with an evidence section must fill them in
// before serializing. The text limits are in bytes, not characters, and cut without an error. No
// redaction happens here beyond dropping the rdp endpoint.
Envelope build_envelope(std::string report_id, std::int64_t created_at_unix, std::string device_id,
                        std::optional<std::string> account_hash_value, std::string_view role,
                        const BugReportRequest& request, std::vector<Attachment> attachments) {
  Envelope e;
  e.report_id = std::move(report_id);
  e.created_at_unix = created_at_unix;
  e.created_at = utc_date_time(created_at_unix);
  e.app.role = std::string(role);
  e.app.git_sha = std::string(git_sha());
  e.platform = this_platform();
  e.device_id = std::move(device_id);
  e.account_hash = std::move(account_hash_value);
  e.session = request.session;
  e.title = cut_utf8(request.title, 120);
  e.body = cut_utf8(request.body, 2000);
  e.category = cut_utf8(request.category, 64);
  e.consent_log = request.consent_log;
  e.consent_crash = request.consent_crash;
  e.include_machine_names = request.include_machine_names;
  e.diagnostics_text = cut_utf8(request.diagnostics_text, 4096);
  e.readiness = request.readiness;
  e.permissions = request.permissions;
  if (request.rdp) {
    Json rdp = *request.rdp;
    // Works on a copy because the request is const. Only a top-level "endpoint" is removed; one
    // nested deeper stays.
    if (!request.include_machine_names && rdp.is_object()) rdp.erase("endpoint");
    e.rdp = std::move(rdp);
  }
  e.attachments = std::move(attachments);
  return e;
}

namespace {

// A copied value in the writer's own form: objects with their keys in
// ascending byte order (the first of a repeated key kept).
Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  if (!value.is_object()) return value;
  // Holds pointers into value, which outlives the map, so subtrees are copied only once sorted.
  // emplace ignores a key already present, which is what keeps the first of a repeated key.
  std::map<std::string, const Json*> keys;
  for (const auto& [key, element] : value.items()) keys.emplace(key, &element);
  Json out = Json::object();
  for (const auto& [key, element] : keys) out[key] = sorted(*element);
  return out;
}

Json attachment_json(const Attachment& a) {
  Json j = Json::object();
  j["name"] = a.name;
  j["kind"] = a.kind;
  j["encoding"] = std::string(encoding_text(a.encoding));
  j["bytes_raw"] = a.bytes_raw;
  j["bytes_encoded"] = a.bytes_encoded;
  j["sha256"] = a.sha256;
  j["truncated"] = a.truncated;
  j["data"] = a.data;
  return j;
}

}  // namespace

// The session, bundle_schema, report and rdp keys are left out when unset, while git_sha,
// account_hash, readiness and permissions are written in every case.
std::expected<std::string, std::string> serialize_envelope(const Envelope& e) {
  if (e.attachments.size() > MAX_ATTACHMENTS) {
    return std::unexpected(fmt::format("too many attachments: {} > {}", e.attachments.size(), MAX_ATTACHMENTS));
  }
  const std::string version(corvane_viewer_core::control::app_version());
  Json j = Json::object();
  j["report_id"] = e.report_id;
  j["envelope_version"] = e.envelope_version;
  j["created_at"] = e.created_at;
  j["created_at_unix"] = e.created_at_unix;
  Json app = Json::object();
  app["id"] = "desktop";
  app["role"] = e.app.role;
  app["marketing_version"] = version;
  app["crate_version"] = version;
  app["git_sha"] = json::optional_text(e.app.git_sha);
  app["channel"] = "release";
  app["test_control"] = false;
  j["app"] = std::move(app);
  Json platform = Json::object();
  platform["os"] = e.platform.os;
  platform["os_version"] = e.platform.os_version;
  platform["arch"] = e.platform.arch;
  if (const auto& l = e.platform.linux_block) {
    platform["linux"] = Json{{"backend", l->backend},
                             {"backend_source", l->backend_source},
                             {"compositor", l->compositor},
                             {"decode_path", l->decode_path},
                             {"decode_path_source", l->decode_path_source},
                             {"distro_name", l->distro_name},
                             {"distro_version", l->distro_version}};
  }
  j["platform"] = std::move(platform);
  j["identity"] = Json{{"device_id", e.device_id}, {"account_hash", json::optional_text(e.account_hash)}};
  if (e.session) j["session"] = sorted(*e.session);
  j["user"] = Json{{"title", e.title},
                   {"body", e.body},
                   {"category", e.category},
                   {"consent_log", e.consent_log},
                   {"consent_crash", e.consent_crash},
                   {"include_machine_names", e.include_machine_names}};
  j["diagnostics_text"] = e.diagnostics_text;
  j["readiness"] = sorted(e.readiness);
  j["permissions"] = sorted(e.permissions);
  Json attachments = Json::array();
  for (const auto& a : e.attachments) attachments.push_back(attachment_json(a));
  j["attachments"] = std::move(attachments);
  if (e.bundle_schema) j["bundle_schema"] = *e.bundle_schema;
  if (e.report) j["report"] = sorted(*e.report);
  if (e.rdp) j["rdp"] = sorted(*e.rdp);
  auto text = json::dump_compact(j);
  if (!text) return std::unexpected(text.error());
  // Measured on the finished text, so base64 growth counts. One payload at the 1048576 cap becomes
  // 1398104 characters; two such attachments pass the count check but can't fit here. A text of
  // exactly the cap is accepted.
  if (text->size() > ENVELOPE_CAP) {
    return std::unexpected(fmt::format("envelope is {} bytes, over the {} cap", text->size(), ENVELOPE_CAP));
  }
  return text;
}

// ------------------------------------------------------------------ request and receipt

namespace {

// The order is the meaning of a request sent as an array: moving a name would silently assign
// values to other fields.
constexpr std::array<std::string_view, 11> POSITIONAL{
    "title", "body", "category", "consent_log", "consent_crash", "include_machine_names", "diagnostics_text",
    "session", "readiness", "permissions", "rdp"};

// The four fields the page also sends in camel case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> CAMEL{{{"consent_log", "consentLog"},
                                                                              {"consent_crash", "consentCrash"},
                                                                              {"include_machine_names", "includeMachineNames"},
                                                                              {"diagnostics_text", "diagnosticsText"}}};

constexpr std::string_view WHAT = "bug report request";

json::Expected<void> read_any(const Json& v, Json& out) {
  out = v;
  return {};
}

// An explicit null counts as absent, so the envelope omits the key. read_any keeps the null
// instead, because readiness and permissions are written either way.
json::Expected<void> read_optional_any(const Json& v, std::optional<Json>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    out = v;
  }
  return {};
}

}  // namespace

std::expected<BugReportRequest, std::string> read_request(const Json& value) {
  if (value.is_object()) {
    // To the reader the two spellings are different keys, so its own repeat check can't catch the
    // pair. Without this loop, {"consent_log": true, "consentLog": false} would let the spelling
    // read last decide a consent.
    for (const auto& [snake, camel] : CAMEL) {
      if (value.contains(std::string(snake)) && value.contains(std::string(camel))) {
        return std::unexpected(std::string(WHAT) + ": duplicate field `" + std::string(snake) + "`");
      }
    }
  }
  // A field that is not given keeps its default: empty texts, both consents false, machine names
  // included.
  BugReportRequest req;
  json::RecordReader r(value, WHAT, POSITIONAL, json::RepeatedKeys::RefuseAny);
  r.optional("title", req.title);
  r.optional("body", req.body);
  r.optional("category", req.category);
  r.optional("consent_log", req.consent_log);
  r.optional("consentLog", req.consent_log);
  r.optional("consent_crash", req.consent_crash);
  r.optional("consentCrash", req.consent_crash);
  r.optional("include_machine_names", req.include_machine_names);
  r.optional("includeMachineNames", req.include_machine_names);
  r.optional("diagnostics_text", req.diagnostics_text);
  r.optional("diagnosticsText", req.diagnostics_text);
  r.field("session", false, [&](const Json& v) { return read_optional_any(v, req.session); });
  r.field("readiness", false, [&](const Json& v) { return read_any(v, req.readiness); });
  r.field("permissions", false, [&](const Json& v) { return read_any(v, req.permissions); });
  r.field("rdp", false, [&](const Json& v) { return read_optional_any(v, req.rdp); });
  // Checked once after all the fields, so a half-filled request is never returned.
  if (!r.ok()) return std::unexpected(*r.error());
  return req;
}

json::Expected<void> read_into(const Json& value, BugReportRequest& out) {
  auto r = read_request(value);
  if (!r) return std::unexpected(r.error());
  // Reached only after a successful read; on an error the caller's record is left as it was.
  out = std::move(*r);
  return {};
}

Json BugReportReceipt::to_json() const {
  Json j = Json::object();
  j["report_id"] = report_id;
  j["saved_path"] = saved_path;
  j["bytes"] = bytes;
  j["outcome"] = std::string(outcome_text(outcome));
  j["detail"] = json::optional_text(detail);
  return j;
}

// ------------------------------------------------------------------ the report button

void request_bug_report_sheet(app::App& app) {
  (void)BUG_REPORT_REQUESTED.exchange(true);
  // The flag is already up before the window comes forward, so a poll that runs as soon as the
  // window shows finds the request.
  corvane_core::logging::info(LOG_TARGET, "bug-report sheet requested from the viewer window chrome");
  tray::front_main_window(app);
}

// Reads and clears in one atomic step. With a separate load and store, a press arriving between
// them would be wiped unseen.
bool take_bug_report_request() { return BUG_REPORT_REQUESTED.exchange(false); }

}  // namespace corvane_desktop::bug_report
