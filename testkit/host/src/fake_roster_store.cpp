/*
 * Holds paired clients and received agent tokens in memory, in place of a roster kept on disk.
 * pair() and add_paired_client() go through the same core upsert, so seeded and newly paired
 * clients follow the same rules. With fail_writes set, the fallible writers return an EROFS error,
 * while pair() ignores the switch and can still seed the list.
 */
#include "corvane_testkit/fake_roster_store.h"

#include <algorithm>
#include <cerrno>

namespace corvane_testkit {

namespace {

corvane_core::IoError write_refused() { return corvane_core::IoError::from_errno(EROFS, "fake roster store"); }

}  // namespace

void FakeRosterStore::pair(std::string_view device_id, std::string_view public_key_base64, std::string_view name,
                           PairingOrigin origin) {
  (void)corvane_core::storage::apply_paired_upsert(records, device_id, public_key_base64, name, origin, paired_at);
}

bool FakeRosterStore::is_paired_active(std::string_view device_id) {
  // A blocked record does not count as paired, even while its status is still "active".
  return std::ranges::any_of(
      records, [&](const PairedClient& r) { return r.user_id == device_id && r.status == "active" && !r.blocked; });
}

FakeRosterStore::Result<void> FakeRosterStore::add_paired_client(std::string_view device_id,
                                                                 std::string_view public_key_base64,
                                                                 std::string_view name, PairingOrigin origin) {
  // The refusal comes before the upsert, so a failed write leaves the records as they were.
  if (fail_writes) return std::unexpected(write_refused());
  (void)corvane_core::storage::apply_paired_upsert(records, device_id, public_key_base64, name, origin, paired_at);
  return {};
}

FakeRosterStore::Result<bool> FakeRosterStore::set_paired_client_status(std::string_view device_id,
                                                                        std::string_view status) {
  if (fail_writes) return std::unexpected(write_refused());
  const auto it = std::ranges::find_if(records, [&](const PairedClient& r) { return r.user_id == device_id; });
  // An unknown id is a normal false; the error value is kept for refused writes.
  if (it == records.end()) return false;
  it->status = std::string(status);
  return true;
}

FakeRosterStore::Result<void> FakeRosterStore::save_received_agent_token(std::string_view token) {
  if (fail_writes) return std::unexpected(write_refused());
  saved_tokens.emplace_back(token);
  return {};
}

}  // namespace corvane_testkit
