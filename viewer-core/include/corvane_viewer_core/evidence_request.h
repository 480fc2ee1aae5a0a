// The viewer's side of a peer evidence request: the relay's raw request
// frame (type 0x5C, flags 0), the user's consent, the short "declined"
// section and the address the answer is posted to. The viewer session's
// relay loop calls these and performs the upload itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane_proto/host_info.h"
#include "corvane_viewer_core/evidence.h"

namespace corvane_viewer_core::evidence_request {

using corvane_viewer_core::evidence::SectionJson;

struct Answer {
  corvane_proto::EvidenceRequest request;
  bool share = false;  // false: answer with the declined section
};

// At least 8 bytes and the type byte 0x5C: a cheap test for the frame loop.
bool consumes_frame(std::span<const std::uint8_t> frame) noexcept;

// The decoded request of an unsealed 0x5C frame with a well-formed body, and
// whether to share; none for anything else. The header's counter and
// length are not looked at: the body is everything after the 8 bytes.
std::optional<Answer> consider_frame(std::span<const std::uint8_t> frame, bool consent);

// Sharing is on unless "peer-share-stats" reads "false" or cannot be read.
bool peer_share_stats_enabled();

// The section sent when the user does not share: status "missing" with the
// one note {"*", peer_declined_consent}, no series.
SectionJson declined_consent_section(std::string_view section, std::string_view report_id,
                                     std::string_view session_id, std::string_view producer,
                                     std::string_view producer_version, std::uint64_t window_start,
                                     std::uint64_t collected_at);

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

}  // namespace corvane_viewer_core::evidence_request
