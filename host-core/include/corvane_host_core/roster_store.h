// The host roster as the session engine sees it: the paired clients with
// their pinned keys and statuses, and the agent token a relayed pairing may
// bring. The engine reads and writes the roster only through this
// interface; the host runtime hands it the store over the state directory
// (io/state_roster_store.h), tests an in-memory one.
#pragma once

#include <string_view>
#include <vector>

#include "corvane_core/error.h"
#include "corvane_core/paired_record.h"

namespace corvane_host_core::roster_store {

using corvane_core::storage::PairedClient;
using corvane_core::storage::PairingOrigin;
template <class T>
using Result = corvane_core::storage::Result<T>;

class RosterStore {
 public:
  virtual ~RosterStore() = default;

  // Every record in stored order. Never fails: a roster that cannot be read
  // reads as empty.
  virtual std::vector<PairedClient> paired_clients() = 0;
  // Whether a record with exactly this id has the status "active" and is
  // not blocked.
  virtual bool is_paired_active(std::string_view device_id) = 0;
  // Adds or renews the pairing of `device_id` (rules of
  // corvane_core::storage::add_paired_client_with_origin).
  virtual Result<void> add_paired_client(std::string_view device_id, std::string_view public_key_base64,
                                         std::string_view name, PairingOrigin origin) = 0;
  // Sets the status of the first record with the id; false when none has it.
  virtual Result<bool> set_paired_client_status(std::string_view device_id, std::string_view status) = 0;
  // Stores the agent token a relayed pairing brought (the rules of
  // corvane_core::recovery::save_received_agent_token).
  virtual Result<void> save_received_agent_token(std::string_view token) = 0;
};

}  // namespace corvane_host_core::roster_store
