// The saved RDP profiles: one file, "rdp-profiles.json" in the state store,
// read and written whole ({"version": 1, "profiles": [...]} in the indented
// form). No passwords are in it. A file of a newer schema is never written
// over: its load fails, so no command gets a list to save.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "corvane_desktop/rdp/profile.h"

namespace corvane_desktop::rdp::store {

using profile::RdpProfile;

inline constexpr const char* kKey = "rdp-profiles.json";

profile::Result<std::vector<RdpProfile>> load_all();
profile::Result<void> save_all(const std::vector<RdpProfile>& profiles);
// Replaces the profile with the same id in place, or appends it.
void upsert(std::vector<RdpProfile>& list, RdpProfile profile);
// Drops every profile with that id.
void remove(std::vector<RdpProfile>& list, const std::string& id);

// The document's text as save_all writes it, and its reading (load_all
// after the state store).
profile::Result<std::string> document_text(const std::vector<RdpProfile>& profiles);
profile::Result<std::vector<RdpProfile>> parse_document(std::string_view text);

// Held across every load-edit-save of the file (commands, imports, the
// tunnel's first-data action), so two overlapping edits cannot lose one.
std::mutex& edit_lock();

}  // namespace corvane_desktop::rdp::store
