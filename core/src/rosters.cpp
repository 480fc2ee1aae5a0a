/*
 * Keeps the paired hosts and paired clients as two JSON lists in storage, with one record type and
 * one format. Single-record changes run as callbacks inside json::update, and a callback returns
 * false when there is nothing to save. Records are looked up by user_id and the first match is
 * used. Status changes also touch related stores, trusted_direct for hosts and device profiles for
 * clients, but only after the roster itself is saved.
 */
#include "corvane_core/rosters.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "corvane_core/base64.h"
#include "corvane_core/clock.h"
#include "corvane_core/device_profiles.h"
#include "corvane_core/json_store.h"
#include "corvane_core/logging.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {
namespace {

json::Json encode(const PairedClient& r) { return paired_client_to_json(r); }
json::Expected<void> decode(const json::Json& v, PairedClient& out) { return read_into(v, out); }

const json::StoredList<PairedClient> kHosts{PAIRED_HOSTS_KEY, LOG_TARGET,
                                            "Failed to deserialize paired hosts, starting fresh", decode, encode};
const json::StoredList<PairedClient> kClients{PAIRED_CLIENTS_KEY, LOG_TARGET,
                                              "Failed to deserialize paired clients, starting fresh", decode, encode};

// A roster and the word its log lines use for a record.
struct Roster {
  // Held by reference to one of the two constants above, which live as long as the program.
  const json::StoredList<PairedClient>& list;
  std::string_view kind;
};
const Roster kHostRoster{kHosts, "paired host"};
const Roster kClientRoster{kClients, "paired client"};

std::int64_t now_unix_seconds() { return static_cast<std::int64_t>(clock::unix_now_secs()); }

// Text that is not base64 is refused as well as a wrong length. A 32-byte key takes 44 characters
// in padded base64.
bool usable_key(std::string_view public_key) {
  if (public_key.empty()) return false;
  auto bytes = base64::decode(public_key);
  return bytes && bytes->size() == 32;
}

// Returns null when no record has the id. The pointer goes into the vector, so it is valid only
// until records are added or removed.
PairedClient* first_with_id(std::vector<PairedClient>& records, std::string_view id) {
  auto it = std::ranges::find_if(records, [&](const PairedClient& r) { return r.user_id == id; });
  return it == records.end() ? nullptr : &*it;
}

Result<void> upsert_paired_record(const Roster& roster, std::string_view user_id, std::string_view public_key,
                                  std::string_view name, PairingOrigin origin) {
  // Set inside the callback and logged after the save, so the logged count is that of the stored
  // list.
  std::size_t total = 0;
  auto saved = json::update(roster.list, [&](std::vector<PairedClient>& records) {
    if (!apply_paired_upsert(records, user_id, public_key, name, origin, now_unix_seconds())) {
      logging::warn(LOG_TARGET, "Refusing to create paired record with no usable 32-byte key (keyless roster entry)",
                    {{"user_id", user_id}, {"kind", roster.kind}});
      // Refusing is not a failure: nothing is saved, a warning is logged and the caller still gets
      // success. Errors are kept for the storage itself.
      return false;
    }
    total = records.size();
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  if (*saved) {
    logging::info(LOG_TARGET, "Paired record stored", {{"user_id", user_id}, {"kind", roster.kind}, {"total", total}});
  }
  return {};
}

// Runs `change` on the first record with the id and saves; false when none has it.
template <class Change>
Result<bool> change_first(const Roster& roster, std::string_view id, Change&& change) {
  return json::update(roster.list, [&](std::vector<PairedClient>& records) {
    PairedClient* found = first_with_id(records, id);
    if (found == nullptr) return false;
    // The callback reports a change even when the new value equals the old one, so true means that
    // the record was found.
    change(*found);
    return true;
  });
}

}  // namespace

std::string_view pairing_origin_text(PairingOrigin origin) noexcept {
  // There is no default label, so a compiler with switch warnings can point here when an origin is
  // added. Unknown, and a value outside the enum, reach the last return.
  switch (origin) {
    case PairingOrigin::Qr: return "qr";
    case PairingOrigin::Code: return "code";
    case PairingOrigin::Tailnet: return "tailnet";
    case PairingOrigin::Unknown: break;
  }
  return "unknown";
}

PairingOrigin pairing_origin_from_text(std::string_view text) noexcept {
  if (text == "qr") return PairingOrigin::Qr;
  if (text == "code") return PairingOrigin::Code;
  if (text == "tailnet") return PairingOrigin::Tailnet;
  // "unknown", as written by pairing_origin_text, also ends here, so all four origins survive a
  // round trip.
  return PairingOrigin::Unknown;
}

std::string_view tailnet_family_name(TailnetFamily family) noexcept {
  return family == TailnetFamily::V6 ? "V6" : "V4";
}

std::string default_status() { return "active"; }

// Updates the first record with the id or appends a new one; false means that nothing changed. A
// usable key pairs the device again: key, time and status are replaced, so an unpaired record
// becomes active. Without one, a known record keeps all three and can only get a new name, and an
// unknown id is refused. The blocked flag is not touched, so pairing again does not lift a block.
bool apply_paired_upsert(std::vector<PairedClient>& records, std::string_view user_id, std::string_view public_key,
                         std::string_view name, PairingOrigin origin, std::int64_t paired_at) {
  const bool key_ok = usable_key(public_key);
  if (PairedClient* found = first_with_id(records, user_id)) {
    if (key_ok) {
      found->public_key = std::string(public_key);
      found->paired_at = paired_at;
      found->status = default_status();
      // A pairing whose origin is not known does not erase one recorded earlier.
      if (origin != PairingOrigin::Unknown) found->origin = origin;
    }
    if (!name.empty()) found->name = std::string(name);
    return true;
  }
  if (!key_ok) return false;
  // Fields not set here, such as status and blocked, keep the defaults of the record type.
  PairedClient fresh;
  fresh.user_id = std::string(user_id);
  fresh.public_key = std::string(public_key);
  fresh.paired_at = paired_at;
  fresh.name = std::string(name);
  fresh.origin = origin;
  records.push_back(std::move(fresh));
  return true;
}

json::Json paired_client_to_json(const PairedClient& r) {
  // The names must match those in read_into, or a value saved here is lost at the next load.
  json::Json j = json::Json::object();
  j["user_id"] = r.user_id;
  j["public_key"] = r.public_key;
  j["paired_at"] = r.paired_at;
  j["name"] = r.name;
  j["status"] = r.status;
  j["blocked"] = r.blocked;
  j["mac"] = json::optional_text(r.mac);
  j["lan_url"] = json::optional_text(r.lan_url);
  j["relay_url"] = json::optional_text(r.relay_url);
  j["tailscale_url"] = json::optional_text(r.tailscale_url);
  j["tailscale_url_v6"] = json::optional_text(r.tailscale_url_v6);
  j["nickname"] = json::optional_text(r.nickname);
  j["origin"] = pairing_origin_text(r.origin);
  return j;
}

json::Expected<void> read_into(const json::Json& value, PairedClient& out) {
  // Filled separately and moved to out only when every field was read, so a bad record leaves the
  // caller's object as it was. Missing optional fields keep the defaults of a new record.
  PairedClient r;
  json::RecordReader reader(value, "paired record");
  reader.required("user_id", r.user_id);
  reader.required("public_key", r.public_key);
  reader.required("paired_at", r.paired_at);
  reader.optional("name", r.name);
  reader.optional("status", r.status);
  reader.optional("blocked", r.blocked);
  reader.optional("mac", r.mac);
  reader.optional("lan_url", r.lan_url);
  reader.optional("relay_url", r.relay_url);
  reader.optional("tailscale_url", r.tailscale_url);
  reader.optional("tailscale_url_v6", r.tailscale_url_v6);
  reader.optional("nickname", r.nickname);
  // Any well-formed value is accepted: only the three known strings name an origin.
  reader.field("origin", false, [&r](const json::Json& v) -> json::Expected<void> {
    r.origin = v.is_string() ? pairing_origin_from_text(v.get_ref<const std::string&>()) : PairingOrigin::Unknown;
    return {};
  });
  if (!reader.ok()) return std::unexpected(*reader.error());
  out = std::move(r);
  return {};
}

json::Expected<std::vector<PairedClient>> parse_paired_roster(std::string_view text) {
  // Both lists share the same decode and encode functions, so kHosts serves for the text of either
  // roster.
  return json::parse_list(kHosts, text);
}

json::Expected<std::string> paired_roster_to_json(const std::vector<PairedClient>& records) {
  return json::list_to_text(kHosts, std::span<const PairedClient>(records));
}

std::vector<PairedClient> load_paired_hosts() { return json::load(kHosts); }
std::vector<PairedClient> load_paired_clients() { return json::load(kClients); }

Result<void> save_paired_hosts(const std::vector<PairedClient>& records) {
  return json::save(kHosts, std::span<const PairedClient>(records));
}
Result<void> save_paired_clients(const std::vector<PairedClient>& records) {
  return json::save(kClients, std::span<const PairedClient>(records));
}

Result<void> add_paired_host_with_origin(std::string_view user_id, std::string_view public_key,
                                         std::string_view name, PairingOrigin origin) {
  return upsert_paired_record(kHostRoster, user_id, public_key, name, origin);
}

Result<void> add_paired_client_with_origin(std::string_view user_id, std::string_view public_key,
                                           std::string_view name, PairingOrigin origin) {
  return upsert_paired_record(kClientRoster, user_id, public_key, name, origin);
}

Result<bool> set_paired_host_status(std::string_view host_id, std::string_view status) {
  auto changed = change_first(kHostRoster, host_id, [&](PairedClient& r) { r.status = std::string(status); });
  // A storage error or an unknown id ends the call before any other store is touched.
  if (!changed || !*changed) return changed;
  if (status != "active") {
    // Any status other than "active" removes the host's trusted_direct entry. If that fails, the
    // caller gets an error although the new status is already stored. Calling again repeats the
    // removal, since an unchanged status still counts as a change.
    if (auto r = trusted_direct::remove(host_id); !r) return std::unexpected(r.error());
  }
  logging::info(LOG_TARGET, "Paired host status updated", {{"host_id", host_id}, {"status", status}});
  return true;
}

Result<bool> set_paired_client_status(std::string_view device_id, std::string_view status) {
  auto changed = change_first(kClientRoster, device_id, [&](PairedClient& r) { r.status = std::string(status); });
  if (!changed || !*changed) return changed;
  if (status == "unpaired") {
    // Only "unpaired" deletes the profile; other statuses keep it. Unlike the host case, a failure
    // here is just logged, because the status that is_paired_active checks is already saved.
    if (auto r = remove_device_profile(device_id); !r) {
      logging::warn(LOG_TARGET, "Unpair converged but the profile was not deleted",
                    {{"error", r.error().to_string()}, {"device_id", device_id}});
    }
  }
  logging::info(LOG_TARGET, "Paired client status updated", {{"device_id", device_id}, {"status", status}});
  return true;
}

Result<bool> set_paired_host_nickname(std::string_view host_id, std::optional<std::string> nickname) {
  // An empty optional clears the nickname.
  auto changed = change_first(kHostRoster, host_id, [&](PairedClient& r) { r.nickname = nickname; });
  if (changed && *changed) logging::info(LOG_TARGET, "Paired host nickname set", {{"host_id", host_id}});
  return changed;
}

Result<bool> set_paired_client_nickname(std::string_view device_id, std::optional<std::string> nickname) {
  auto changed = change_first(kClientRoster, device_id, [&](PairedClient& r) { r.nickname = nickname; });
  if (changed && *changed) logging::info(LOG_TARGET, "Paired client nickname set", {{"device_id", device_id}});
  return changed;
}

Result<bool> set_paired_host_tailscale_url(std::string_view host_id, TailnetFamily family,
                                           std::optional<std::string_view> url) {
  const std::string_view family_name = tailnet_family_name(family);
  // Stays empty when the caller passes no URL or the URL is refused, and is stored in either case.
  // A refused URL therefore clears the slot instead of leaving the old address there.
  std::optional<std::string> value;
  if (url) {
    const std::string_view trimmed = text::trim_unicode_whitespace(*url);
    // URLs write an IPv6 literal in square brackets, so a bracket tells the families apart.
    const bool is_v6_url = trimmed.find('[') != std::string_view::npos;
    if (!tailnet::tailnet_ip_of_url(trimmed)) {
      logging::warn(LOG_TARGET, "Refusing a non-tailnet url for the tailscale slot — storing None",
                    {{"host_id", host_id}, {"family", family_name}});
    } else if (is_v6_url != (family == TailnetFamily::V6)) {
      logging::warn(LOG_TARGET, "Refusing a tailnet url of the wrong family — storing None",
                    {{"host_id", host_id}, {"family", family_name}});
    } else {
      value = std::string(trimmed);
    }
  }
  // Only the slot of the given family changes, so a host can keep a V4 and a V6 URL side by side.
  auto changed = change_first(kHostRoster, host_id, [&](PairedClient& r) {
    (family == TailnetFamily::V6 ? r.tailscale_url_v6 : r.tailscale_url) = value;
  });
  if (changed && *changed) {
    logging::info(LOG_TARGET, "Paired host tailnet url updated", {{"host_id", host_id}, {"family", family_name}});
  }
  return changed;
}

Result<void> remove_all_paired_clients() {
  // The roster goes first: if it cannot be cleared, the profiles stay as they were. Once it is
  // cleared, pairing has ended for all clients, so a profile failure is only logged.
  if (auto r = save_paired_clients({}); !r) return r;
  if (auto r = save_device_profiles({}); !r) {
    logging::warn(LOG_TARGET, "Paired clients removed but device profiles could not be cleared",
                  {{"error", r.error().to_string()}});
  }
  logging::info(LOG_TARGET, "All paired clients removed");
  return {};
}

bool is_paired_active(std::string_view device_id) {
  const auto records = load_paired_clients();
  // With several records for one id, a single active and unblocked one is enough. An empty roster
  // gives false.
  return std::ranges::any_of(records, [&](const PairedClient& r) {
    return r.user_id == device_id && r.status == "active" && !r.blocked;
  });
}

// Drops active records that are older than another active one with the same name, ignoring case
// and outer white space. Given active "Phone" at 100, active " phone " at 200 and unpaired "Phone"
// at 50, only the first goes. Records with equal times all stay, and those that are not active are
// neither dropped nor compared.
std::vector<PairedClient> collapse_stale_duplicates(std::vector<PairedClient> records) {
  auto name_key = [](const PairedClient& r) { return text::to_lower_unicode(text::trim_unicode_whitespace(r.name)); };
  std::map<std::string, std::int64_t> newest;
  for (const auto& r : records) {
    if (r.status != "active") continue;
    auto [it, inserted] = newest.try_emplace(name_key(r), r.paired_at);
    if (!inserted) it->second = std::max(it->second, r.paired_at);
  }
  std::erase_if(records, [&](const PairedClient& r) {
    // The status test must come first: the first pass entered a name for each active record only,
    // and at throws for a name that is missing.
    return r.status == "active" && r.paired_at < newest.at(name_key(r));
  });
  return records;
}

}  // namespace corvane_core::storage
