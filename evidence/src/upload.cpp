/*
 * Builds the HTTP address evidence is posted to out of the relay's WebSocket URL and a report id.
 * The id is checked before it is joined into the path, so it cannot add a slash, a query or an
 * escape. Each step returns none on bad input, and no address is built from a partly valid pair.
 */
#include "corvane_evidence/upload.h"

#include <algorithm>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_evidence {
namespace {
// The target these warnings have always been logged under, whichever role refuses the id.
constexpr std::string_view LOG_TARGET = "corvane_viewer_core::evidence_request";
}  // namespace

bool upload_id_allowed(std::string_view id, std::string_view what) {
  // The empty test is needed because all_of is true for an empty id.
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
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  return std::string(scheme) + std::string(authority);
}

std::optional<std::string> evidence_url_from_relay_ws(std::string_view relay_url, std::string_view report_id) {
  // The id is tested first, so a refused id is logged even when the relay URL is unusable too.
  if (!upload_id_allowed(report_id, "report id")) return std::nullopt;
  auto origin = relay_http_origin(relay_url);
  if (!origin) return std::nullopt;
  return *origin + "/api/v1/bug-reports/" + std::string(report_id) + "/evidence";
}

}  // namespace corvane_evidence
