/*
 * Decides whether a host's announced direct URLs should replace, clear or leave the stored ones.
 * Each address family is judged alone: the announcement is trimmed, checked for scheme, host form,
 * port and Tailscale membership, then compared with the stored text. The result is a plan for the
 * caller; nothing is stored here.
 */
#include "corvane_viewer_core/direct_paths.h"

#include <cstdint>

#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"

namespace corvane_viewer_core::direct_paths {
namespace {

bool is_port(std::string_view port) {
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;  // checked per digit, so no overflow
  }
  return true;
}

}  // namespace

bool is_acceptable(std::string_view url, bool v6) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;

  const bool bracketed = authority.starts_with('[');
  std::string_view port;
  if (bracketed) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') return false;
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    port = authority.substr(colon + 1);
  }
  if (!is_port(port)) return false;
  if (bracketed != v6) return false;
  return corvane_core::tailnet::url_host_is_tailscale(url);
}

// An unacceptable announcement leaves the stored URL alone, while an absent or blank one clears
// it. An announcement equal to the stored text also gives unchanged, so no needless update is
// asked for.
LearnDecision decide(std::optional<std::string_view> announced, std::optional<std::string_view> stored, bool v6) {
  const auto trimmed = announced ? corvane_core::text::trim_unicode_whitespace(*announced) : std::string_view{};
  const bool has_stored = stored && !stored->empty();
  if (!trimmed.empty()) {
    if (is_acceptable(trimmed, v6) && (!has_stored || *stored != trimmed)) {
      return LearnDecision::update(std::string(trimmed));
    }
    return LearnDecision::unchanged();
  }
  return has_stored ? LearnDecision::clear() : LearnDecision::unchanged();
}

LearnPlan plan_learn(const corvane_proto::HostDirectPaths& announced, std::optional<std::string_view> stored_v4,
                     std::optional<std::string_view> stored_v6) {
  return {decide(announced.tailnet_v4_url, stored_v4, false), decide(announced.tailnet_v6_url, stored_v6, true)};
}

}  // namespace corvane_viewer_core::direct_paths
