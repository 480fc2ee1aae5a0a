#include "corvane_viewer_core/io/evidence_request.h"

#include "corvane_core/settings.h"
#include "corvane_proto/message_type.h"

namespace corvane_viewer_core::evidence_request {
namespace {
constexpr std::size_t HEADER_LEN = 8;
}  // namespace

bool consumes_frame(std::span<const std::uint8_t> frame) noexcept {
  return frame.size() >= HEADER_LEN && frame[0] == corvane_proto::msg_type::MSG_EVIDENCE_REQUEST;
}

std::optional<Answer> consider_frame(std::span<const std::uint8_t> frame, bool consent) {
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

}  // namespace corvane_viewer_core::evidence_request
