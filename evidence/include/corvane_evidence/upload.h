// Where evidence is posted: the relay's HTTP origin, derived from its
// WebSocket URL, and the ids a peer or the relay hands over, checked before
// they go into an upload URL. Both roles answer evidence requests and the
// host also posts its connection summaries this way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane_evidence {

// Whether an id from a peer or the relay may go into an upload URL: one or
// more ASCII letters, digits and '-'. Any other id is refused with a
// warning naming `what` ("report id", "session id").
bool upload_id_allowed(std::string_view id, std::string_view what);

// "http://" or "https://" and the authority of a "ws://" or "wss://" relay
// URL (schemes compared exactly; the authority keeps its port; the path is
// dropped). None for any other URL or an empty authority.
std::optional<std::string> relay_http_origin(std::string_view relay_url);

// origin + "/api/v1/bug-reports/" + report id + "/evidence"; none when the
// relay URL is unusable or the report id is refused.
std::optional<std::string> evidence_url_from_relay_ws(std::string_view relay_url, std::string_view report_id);

}  // namespace corvane_evidence
