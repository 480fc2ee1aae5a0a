/*
 * Reads and writes the discovery answer and decides whether a caller gets one. decide runs its
 * checks in order and asks the answer source last, so a refused caller never causes an answer to
 * be built. answer_line turns an answer into one line of JSON, and parse_answer reads such a line
 * back, trimming the newline. Refusals come back as an empty optional without a cause; only a
 * login mismatch is logged.
 */
#include "corvane_proto/tailnet_discovery.h"

#include <array>

#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_proto::tailnet_discovery {

namespace {

// The target its lines have always been logged under.
constexpr std::string_view kDiscoveryTarget = "corvane_host_core::tailnet_discovery";
// Serves as the reader's member list and as the exact length demanded of an answer in array form.
constexpr std::array<std::string_view, 4> kAnswerMembers{"v", "d", "port", "p"};

}  // namespace

std::optional<DiscoveryAnswer> parse_answer(std::string_view bytes) {
  namespace json = corvane_core::json;
  if (!corvane_core::text::is_valid_utf8(bytes)) return std::nullopt;
  // Repeated keys are kept so that the reader refuses a repeated member and
  // skips a repeated unknown one.
  const auto doc = json::parse(corvane_core::text::trim_unicode_whitespace(bytes), json::DuplicateKeys::Keep);
  if (!doc) return std::nullopt;
  if (doc->is_array() && doc->size() != kAnswerMembers.size()) return std::nullopt;
  DiscoveryAnswer answer;
  json::RecordReader reader(*doc, "discovery answer", kAnswerMembers, json::RepeatedKeys::RefuseRead);
  reader.required("v", answer.v);
  reader.required("d", answer.d);
  // Read into 32 bits and range-checked before the cast below, which would otherwise turn 65537
  // into port 1.
  std::uint32_t port = 0;
  reader.field("port", true, [&](const json::Json& v) -> json::Expected<void> {
    if (auto r = json::read_into(v, port); !r) return r;
    if (port > 0xFFFF) return std::unexpected(std::string("port beyond 16 bits"));
    return {};
  });
  reader.required("p", answer.p);
  if (!reader.ok()) return std::nullopt;
  answer.port = static_cast<std::uint16_t>(port);
  // A blank d is refused, but an accepted d keeps its surrounding whitespace, since the trimmed
  // text is only tested.
  if (answer.v != 1 || answer.port == 0 || corvane_core::text::trim_unicode_whitespace(answer.d).empty()) {
    return std::nullopt;
  }
  return answer;
}

std::optional<std::string> answer_line(const DiscoveryAnswer& answer) {
  corvane_core::json::Json out = corvane_core::json::Json::object();
  out["v"] = answer.v;
  out["d"] = answer.d;
  out["port"] = answer.port;
  out["p"] = answer.p;
  auto text = corvane_core::json::dump_compact(out);
  if (!text) return std::nullopt;
  text->push_back('\n');
  return std::move(*text);
}

std::optional<DiscoveryAnswer> decide(std::string_view request, const corvane_core::ip::Endpoint& caller,
                                      const AnswerSource& answer_source, tw::TailnetVerifier& verifier) {
  // The whole request must match; extra bytes such as a trailing newline are refused.
  if (request != REQUEST) return std::nullopt;
  const auto pinned = verifier.pinned_identity();
  if (!pinned) return std::nullopt;
  const auto verdict = verifier.verify_peer(caller);
  if (!verdict) return std::nullopt;
  const tw::TailnetPeer* peer = verdict->peer();
  if (peer == nullptr) return std::nullopt;
  const auto self = verifier.self_identity();
  if (!self) return std::nullopt;
  // A value here is the reason for refusing, so an empty result is the one that lets the caller
  // through.
  if (const auto refusal = tw::check_same_login(*peer, *self, pinned)) {
    corvane_core::logging::debug(kDiscoveryTarget, "[CV-HOST] tailnet discovery: caller not answered",
                                 {{"why", tw::reason_text(*refusal)}});
    return std::nullopt;
  }
  if (!answer_source) return std::nullopt;
  return answer_source();
}

}  // namespace corvane_proto::tailnet_discovery
