// Which relay WebSocket URLs a viewer session tries, in order. No state of
// its own, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core::relay_candidates {

inline constexpr std::size_t MAX_CANDIDATES = 4;

// The source list is the relay URL setting alone when it is present and not
// blank, else the provisioned list (even an empty one), else nothing when the
// fallback names the recovery relay host, else the fallback alone. From it
// the trimmed ws:// and wss:// entries are kept in order, without repeats,
// at most four.
std::vector<std::string> plan(const std::optional<std::string>& setting,
                              const std::optional<std::vector<std::string>>& provisioned, std::string_view fallback);

// The plan from the stored relay URL setting ("relay-url") and the
// provisioned "relay-candidates" list. A missing "relay-candidates" file
// means no provisioned list; an unreadable or corrupt one an empty list.
// Never fails.
std::vector<std::string> load(std::string_view fallback);

}  // namespace corvane_core::relay_candidates
