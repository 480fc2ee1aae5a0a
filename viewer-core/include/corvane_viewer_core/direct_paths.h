// Which of the Tailscale URLs a host announces about itself (HOST_DIRECT_PATHS)
// the viewer stores in the host's paired record. Pure: the caller writes the
// decisions into the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane_proto/host_info.h"

namespace corvane_viewer_core::direct_paths {

// What to do with one stored slot.
struct LearnDecision {
  enum Kind : std::uint8_t {
    Unchanged,  // leave the stored URL as it is
    Clear,      // forget the stored URL
    Update,     // store `url`
  };
  Kind kind = Unchanged;
  std::string url;  // only for Update

  static LearnDecision unchanged() { return {}; }
  static LearnDecision clear() { return {Clear, {}}; }
  static LearnDecision update(std::string url) { return {Update, std::move(url)}; }

  friend bool operator==(const LearnDecision&, const LearnDecision&) = default;
};

struct LearnPlan {
  LearnDecision v4;  // the Tailscale IPv4 slot (`tailscale_url`)
  LearnDecision v6;  // the Tailscale IPv6 slot (`tailscale_url_v6`)

  friend bool operator==(const LearnPlan&, const LearnPlan&) = default;
};

// Whether the URL may be stored in the slot: "ws://" only; a non-empty
// authority with a port of one or more digits up to 65535 (after "]:" for a
// bracketed host, else after the last ":"); a bracketed host only in the
// IPv6 slot and any other only in the IPv4 slot; and a Tailscale address.
bool is_acceptable(std::string_view url, bool v6);

// One slot: a non-empty trimmed announcement that is acceptable and differs
// from the stored URL is an Update; an absent or empty one Clears a stored
// URL. Everything else leaves the slot Unchanged. A stored empty text counts
// as nothing stored.
LearnDecision decide(std::optional<std::string_view> announced, std::optional<std::string_view> stored, bool v6);

// Both slots from the decoded announcement: element 0 (IPv4) and element 1 (IPv6).
LearnPlan plan_learn(const corvane_proto::HostDirectPaths& announced, std::optional<std::string_view> stored_v4,
                     std::optional<std::string_view> stored_v6);

}  // namespace corvane_viewer_core::direct_paths
