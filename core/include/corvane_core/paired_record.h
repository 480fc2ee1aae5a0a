// One pairing roster record: the peer, its pinned key and what is known of
// it, with its JSON codec and the pure changes made to a loaded roster. The
// rosters themselves, stored under their state keys, are in rosters.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_core/storage_result.h"

namespace corvane_core::storage {

inline constexpr std::string_view PAIRED_HOSTS_KEY = "paired-hosts";
inline constexpr std::string_view PAIRED_CLIENTS_KEY = "paired-clients";

enum class PairingOrigin : std::uint8_t { Qr, Code, Unknown, Tailnet };

// "qr", "code", "unknown", "tailnet".
std::string_view pairing_origin_text(PairingOrigin origin) noexcept;
// Any value but exactly "qr", "code" or "tailnet" (case matters) is Unknown.
PairingOrigin pairing_origin_from_text(std::string_view text) noexcept;

// The slot of a tailnet URL: V4 is `tailscale_url`, V6 `tailscale_url_v6`.
enum class TailnetFamily : std::uint8_t { V4, V6 };
std::string_view tailnet_family_name(TailnetFamily family) noexcept;  // "V4" / "V6"

// The status of a usable pairing; only this exact text counts as active.
std::string default_status();

// One paired peer, stored with all thirteen keys in this order.
struct PairedClient {
  std::string user_id;      // the peer's device id, compared byte for byte
  std::string public_key;   // standard Base64 of its 32-byte static key
  std::int64_t paired_at = 0;
  std::string name;
  std::string status = "active";  // "active", "unpair_pending", "unpaired" (free text)
  bool blocked = false;
  std::optional<std::string> mac;
  std::optional<std::string> lan_url;
  std::optional<std::string> relay_url;
  std::optional<std::string> tailscale_url;
  std::optional<std::string> tailscale_url_v6;
  std::optional<std::string> nickname;
  PairingOrigin origin = PairingOrigin::Unknown;

  friend bool operator==(const PairedClient&, const PairedClient&) = default;
};

// Record codec, shared with anything that ships roster records as JSON.
json::Json paired_client_to_json(const PairedClient& record);
json::Expected<void> read_into(const json::Json& value, PairedClient& out);

// A roster's text: one compact JSON array; a parse failure names the fault.
json::Expected<std::vector<PairedClient>> parse_paired_roster(std::string_view text);
json::Expected<std::string> paired_roster_to_json(const std::vector<PairedClient>& records);

// The change those two make to a loaded list, with `paired_at` (Unix
// seconds) as the stamp of a new or renewed record. False when a new id
// comes with an unusable key: the list is unchanged and not to be written.
bool apply_paired_upsert(std::vector<PairedClient>& records, std::string_view user_id, std::string_view public_key,
                         std::string_view name, PairingOrigin origin, std::int64_t paired_at);

// Hides active records that a newer active record of the same name (trimmed,
// lower-cased) supersedes. For display only: never writes the roster.
std::vector<PairedClient> collapse_stale_duplicates(std::vector<PairedClient> records);

}  // namespace corvane_core::storage
