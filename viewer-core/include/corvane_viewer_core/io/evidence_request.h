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
#include "corvane_evidence/upload.h"
#include "corvane_viewer_core/io/evidence.h"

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

// The upload address and the check of the ids that go into it (shared
// with the host's answers).
using corvane_evidence::evidence_url_from_relay_ws;
using corvane_evidence::relay_http_origin;
using corvane_evidence::upload_id_allowed;

}  // namespace corvane_viewer_core::evidence_request
