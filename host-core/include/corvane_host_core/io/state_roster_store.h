// The host roster in the state directory: the RosterStore the host runtime
// hands the session engine, over corvane_core's roster files and the relay
// token store. Every call reads or writes the files afresh; safe to use
// from any thread (the roster's own lock orders the writes).
#pragma once

#include "corvane_host_core/roster_store.h"

namespace corvane_host_core::roster_store {

class StateRosterStore final : public RosterStore {
 public:
  std::vector<PairedClient> paired_clients() override;
  bool is_paired_active(std::string_view device_id) override;
  Result<void> add_paired_client(std::string_view device_id, std::string_view public_key_base64,
                                 std::string_view name, PairingOrigin origin) override;
  Result<bool> set_paired_client_status(std::string_view device_id, std::string_view status) override;
  Result<void> save_received_agent_token(std::string_view token) override;
};

}  // namespace corvane_host_core::roster_store
