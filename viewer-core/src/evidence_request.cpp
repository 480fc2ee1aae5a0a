/*
 * Recognises an evidence request by its frame header, decodes the body and pairs it with the
 * consent flag the caller supplies. When consent is refused, a section without data can be built
 * that records the refusal. A separate path turns the relay's websocket address into the HTTP
 * address for the upload, and it checks the report id before the id becomes part of a path. The
 * functions share no state, so their order of calls is up to the caller.
 */
#include "corvane_viewer_core/evidence_request.h"

#include <algorithm>

#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_proto/message_type.h"

namespace corvane_viewer_core::evidence_request {
namespace {
constexpr std::string_view LOG_TARGET = "corvane_viewer_core::evidence_request";
constexpr std::size_t HEADER_LEN = 8;
}  // namespace

bool consumes_frame(std::span<const std::uint8_t> frame) noexcept {
  return frame.size() >= HEADER_LEN && frame[0] == corvane_proto::msg_type::MSG_EVIDENCE_REQUEST;
}

// Consent is carried along and not acted on: a valid request with consent false still yields an
// Answer, so the caller must look at the flag.
std::optional<Answer> consider_frame(std::span<const std::uint8_t> frame, bool consent) {
  // The size test inside consumes_frame has to come first, because it is what makes reading
  // frame[1] and cutting off the header valid on short input.
  if (!consumes_frame(frame) || frame[1] != 0) return std::nullopt;
  auto request = corvane_proto::EvidenceRequest::decode(frame.subspan(HEADER_LEN));
  if (!request) return std::nullopt;
  return Answer{std::move(*request), consent};
}

bool peer_share_stats_enabled() { return corvane_core::storage::read_peer_share_stats(); }

SectionJson declined_consent_section(std::string_view section, std::string_view report_id,
                                     std::string_view session_id, std::string_view producer,
                                     std::string_view producer_version, std::uint64_t window_start,
                                     std::uint64_t collected_at) {
  using evidence::Missing;
  using evidence::Reason;
  SectionJson s = SectionJson::object();
  s["clock"] = {{"mono_origin_us", 0},
                {"offset_uncertainty_ms", nullptr},
                {"offset_vs_relay_ms", nullptr},
                {"t0_unix_ms", window_start}};
  s["dict"] = SectionJson::object();
  s["events"] = SectionJson::array();
  // The single entry uses "*" as its section-wide marker and gives the reason, which keeps a
  // refusal apart from a section that is merely empty.
  s["missing"] = SectionJson::array({Missing{"*", Reason::PeerDeclinedConsent, std::nullopt, std::nullopt}.to_json()});
  s["provenance"] = {{"collected_at_unix_ms", collected_at},
                     {"collected_by", "peer"},
                     {"consent", "declined"},
                     {"device_id", nullptr},
                     {"producer", std::string(producer)},
                     {"producer_build", nullptr},
                     {"producer_version", std::string(producer_version)},
                     {"report_id", std::string(report_id)},
                     {"session_id", session_id.empty() ? SectionJson(nullptr) : SectionJson(std::string(session_id))}};
  s["recent_sessions"] = SectionJson::array();
  s["schema"] = std::string(evidence::SCHEMA);
  s["section"] = std::string(section);
  s["snapshot"] = SectionJson::object();
  s["status"] = "missing";
  return s;
}

bool upload_id_allowed(std::string_view id, std::string_view what) {
  // all_of is true for an empty range, so emptiness is tested separately. "ab-12" passes, while
  // "a/b" and "a.b" are refused, which keeps the id to one path segment.
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) {
    corvane_core::logging::warn(LOG_TARGET,
                                "[CV-EVIDENCE] upload refused: the id holds characters other than letters, digits and '-'",
                                {{"what", what}, {"id", corvane_core::text::debug_quote(id)}});
  }
  return ok;
}

// Maps wss to https and ws to http, keeps the host and port, and drops the path. The prefix match
// is case-sensitive, and other schemes give nullopt.
std::optional<std::string> relay_http_origin(std::string_view relay_url) {
  std::string_view scheme;
  std::string_view rest;
  if (relay_url.starts_with("wss://")) {
    scheme = "https://";
    rest = relay_url.substr(6);
  } else if (relay_url.starts_with("ws://")) {
    scheme = "http://";
    rest = relay_url.substr(5);
  } else {
    return std::nullopt;
  }
  // Without a slash, find returns npos and substr keeps the whole rest; "host:8443/ws" becomes
  // "host:8443".
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  return std::string(scheme) + std::string(authority);
}

std::optional<std::string> evidence_url_from_relay_ws(std::string_view relay_url, std::string_view report_id) {
  if (!upload_id_allowed(report_id, "report id")) return std::nullopt;
  auto origin = relay_http_origin(relay_url);
  if (!origin) return std::nullopt;
  return *origin + "/api/v1/bug-reports/" + std::string(report_id) + "/evidence";
}

}  // namespace corvane_viewer_core::evidence_request
