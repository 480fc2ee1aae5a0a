/*
 * Puts the roster interface over the corvane_core storage and recovery functions, passing
 * arguments and results straight through, so validation and error handling belong to those
 * functions and nothing is cached here.
 */
#include "corvane_host_core/io/state_roster_store.h"

#include "corvane_core/recovery.h"
#include "corvane_core/rosters.h"

namespace corvane_host_core::roster_store {

namespace storage = corvane_core::storage;

std::vector<PairedClient> StateRosterStore::paired_clients() { return storage::load_paired_clients(); }

bool StateRosterStore::is_paired_active(std::string_view device_id) { return storage::is_paired_active(device_id); }

// The origin is passed along with the client, so callers must state how the pairing came about.
Result<void> StateRosterStore::add_paired_client(std::string_view device_id, std::string_view public_key_base64,
                                                 std::string_view name, PairingOrigin origin) {
  return storage::add_paired_client_with_origin(device_id, public_key_base64, name, origin);
}

Result<bool> StateRosterStore::set_paired_client_status(std::string_view device_id, std::string_view status) {
  return storage::set_paired_client_status(device_id, status);
}

// Unlike the roster calls, this goes to the recovery module.
Result<void> StateRosterStore::save_received_agent_token(std::string_view token) {
  return corvane_core::recovery::save_received_agent_token(token);
}

}  // namespace corvane_host_core::roster_store
