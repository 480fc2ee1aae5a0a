/*
 * Gathers facts about the host into one inventory message. InventoryState keeps, behind a mutex,
 * the two facts that other code reports at run time, and process_state() is the one instance
 * shared by the process. collect() reads that state and combines it with the platform's facts and
 * the caller's build details.
 */
#include "corvane_host_core/host_inventory.h"

namespace corvane_host_core::host_inventory {

void InventoryState::set_host_kind(std::string_view kind) {
  std::lock_guard lock(mu_);
  // The first report wins, even an empty one; later calls change nothing.
  if (!host_kind_) host_kind_ = std::string(kind);
}

void InventoryState::set_update_state(std::string_view state, std::string_view seen_version) {
  std::lock_guard lock(mu_);
  // The latest report wins. Both strings are replaced under one lock, so a reader gets a state
  // together with the version that belongs to it.
  update_state_ = std::pair(std::string(state), std::string(seen_version));
}

std::string InventoryState::host_kind() const {
  std::lock_guard lock(mu_);
  return host_kind_.value_or(std::string());
}

std::optional<std::pair<std::string, std::string>> InventoryState::update_state() const {
  std::lock_guard lock(mu_);
  return update_state_;
}

InventoryState& process_state() {
  // Built on the first call, which the language makes thread-safe.
  static InventoryState state;
  return state;
}

void set_host_kind(std::string_view kind) { process_state().set_host_kind(kind); }
void set_update_state(std::string_view state, std::string_view seen_version) {
  process_state().set_update_state(state, seen_version);
}

corvane_proto::HostInventory collect(traits::HostFacts& facts, const InventoryState& state, std::string_view app_version,
                                     std::string_view build_sha, std::uint32_t readiness_check_count) {
  const auto update = state.update_state();
  corvane_proto::HostInventory inv;
  inv.os_name = facts.os_name();
  inv.os_version = facts.os_version();
  inv.hardware_model = facts.hardware_model();
  inv.chip = facts.chip();
  inv.app_version = std::string(app_version);
  // The placeholder "unknown" is sent as an empty string, while any other value passes unchanged.
  inv.build_sha = build_sha == "unknown" ? std::string() : std::string(build_sha);
  inv.host_kind = state.host_kind();
  inv.install_path = facts.install_path();
  // Until an update state has been reported, both fields keep their defaults.
  if (update) {
    inv.update_state = update->first;
    inv.update_seen_version = update->second;
  }
  inv.readiness_check_count = readiness_check_count;
  return inv;
}

corvane_proto::HostInventory collect(traits::HostFacts& facts, std::string_view app_version, std::string_view build_sha,
                                     std::uint32_t readiness_check_count) {
  return collect(facts, process_state(), app_version, build_sha, readiness_check_count);
}

}  // namespace corvane_host_core::host_inventory
