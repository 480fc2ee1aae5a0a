// A RosterStore in memory: the host roster as a list the test reads and
// sets directly, with the store's own rules for adding and renewing a
// pairing (corvane_core::storage::apply_paired_upsert). One fake for every
// host test and fuzzer that needs a roster without a state directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_host_core/roster_store.h"

namespace corvane_testkit {

class FakeRosterStore final : public corvane_host_core::roster_store::RosterStore {
 public:
  using PairedClient = corvane_core::storage::PairedClient;
  using PairingOrigin = corvane_core::storage::PairingOrigin;
  template <class T>
  using Result = corvane_host_core::roster_store::Result<T>;

  // Adds (or renews) `device_id` as an active client with this key.
  void pair(std::string_view device_id, std::string_view public_key_base64, std::string_view name = "Viewer",
            PairingOrigin origin = PairingOrigin::Code);

  std::vector<PairedClient> paired_clients() override { return records; }
  bool is_paired_active(std::string_view device_id) override;
  Result<void> add_paired_client(std::string_view device_id, std::string_view public_key_base64,
                                 std::string_view name, PairingOrigin origin) override;
  Result<bool> set_paired_client_status(std::string_view device_id, std::string_view status) override;
  Result<void> save_received_agent_token(std::string_view token) override;

  std::vector<PairedClient> records;
  // Every token saved, oldest first.
  std::vector<std::string> saved_tokens;
  // Every write fails and changes nothing.
  bool fail_writes = false;
  // The stamp of new and renewed records (Unix seconds).
  std::int64_t paired_at = 0;
};

}  // namespace corvane_testkit
