// The host inventory sent to the relay (HOST_INVENTORY) and shown in
// viewers' device lists: this machine's facts (platform/host_facts.h), the
// caller's version texts and what the desktop shell and the updater stored
// earlier.
//
// The process keeps one InventoryState (process_state()); the free
// functions store into it. Tests make their own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_host_core/platform/host_facts.h"
#include "corvane_proto/host_info.h"

namespace corvane_host_core::host_inventory {

class InventoryState {
 public:
  // The first kind stored wins; later stores change nothing.
  void set_host_kind(std::string_view kind);
  // Replaces the stored update state and the update version seen.
  void set_update_state(std::string_view state, std::string_view seen_version);

  std::string host_kind() const;
  std::optional<std::pair<std::string, std::string>> update_state() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> host_kind_;
  std::optional<std::pair<std::string, std::string>> update_state_;
};

InventoryState& process_state();
void set_host_kind(std::string_view kind);
void set_update_state(std::string_view state, std::string_view seen_version);

// The inventory record: the facts, `app_version`, `build_sha` ("unknown"
// becomes empty), the stored kind and update state (empty when none) and
// `readiness_check_count`. Blocks while the facts are read; never fails.
corvane_proto::HostInventory collect(traits::HostFacts& facts, const InventoryState& state, std::string_view app_version,
                                     std::string_view build_sha, std::uint32_t readiness_check_count);
// The same with the process's state.
corvane_proto::HostInventory collect(traits::HostFacts& facts, std::string_view app_version, std::string_view build_sha,
                                     std::uint32_t readiness_check_count);

}  // namespace corvane_host_core::host_inventory
