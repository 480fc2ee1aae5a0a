// The pairing rosters: the peers this machine is paired with and the static
// key pinned for each. Two rosters of one record type, each one JSON list
// under one state key:
//
//   "paired-hosts"    the viewer's roster: hosts this machine may connect to
//   "paired-clients"  the host's roster: viewers allowed to control this machine
//
// A record is never removed one at a time: an ended pairing stays with the
// status "unpaired". Every change is a load-change-save of the whole list
// under the key's process-wide lock (see json_store.h), so concurrent updates
// never lose one another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_core/paired_record.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {

// Never fail: a missing file gives an empty list silently, a file that does
// not parse gives an empty list with the "starting fresh" warning.
std::vector<PairedClient> load_paired_hosts();
std::vector<PairedClient> load_paired_clients();

Result<void> save_paired_hosts(const std::vector<PairedClient>& records);
Result<void> save_paired_clients(const std::vector<PairedClient>& records);

// Adds or renews the pairing of `user_id`. A usable key (standard Base64 of
// exactly 32 bytes) renews key, time, status and (unless Unknown) origin of
// the first record with the id; a non-empty name replaces the stored name
// either way. A new id with an unusable key is refused with a warning and
// success, writing nothing.
Result<void> add_paired_host_with_origin(std::string_view user_id, std::string_view public_key,
                                         std::string_view name, PairingOrigin origin);
Result<void> add_paired_client_with_origin(std::string_view user_id, std::string_view public_key,
                                           std::string_view name, PairingOrigin origin);
// True when a record was found and changed, false when none has the id.
// A host set to anything but "active" loses its trusted direct-path entry
// (a failure there is the operation's error, the status is saved already);
// a client set to "unpaired" loses its device media profile (a failure there
// is only logged).
Result<bool> set_paired_host_status(std::string_view host_id, std::string_view status);
Result<bool> set_paired_client_status(std::string_view device_id, std::string_view status);

// Stores the nickname unchanged; none clears it.
Result<bool> set_paired_host_nickname(std::string_view host_id, std::optional<std::string> nickname);
Result<bool> set_paired_client_nickname(std::string_view device_id, std::optional<std::string> nickname);

// Stores the trimmed URL in the family's slot when it names a tailnet
// address of that family; otherwise (and for none) the slot is cleared.
Result<bool> set_paired_host_tailscale_url(std::string_view host_id, TailnetFamily family,
                                           std::optional<std::string_view> url);

// Empties the host roster, then the device media profiles (a failure of the
// latter is only logged).
Result<void> remove_all_paired_clients();

// Whether the host roster holds a record with exactly this id, the status
// "active" and not blocked.
bool is_paired_active(std::string_view device_id);

}  // namespace corvane_core::storage
