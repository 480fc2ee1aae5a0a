// The viewer's desktop commands and the process-wide viewer state they
// share.
//
// Here so far: the viewer status the control dials are gated on (whether a
// session is started, and its transport once known), the relay URL of a
// control dial, the presence refresh, waking a host (a Wake-on-LAN
// broadcast beside a relay wake), and pairing by a typed code over the
// relay with the offer it leaves pending until the user confirms or
// cancels. Records answer their JSON form with the keys in a fixed order.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/json.h"
#include "corvane_viewer_core/device_list.h"

namespace corvane_desktop::viewer_commands {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::viewer_commands";

using Json = corvane_core::json::Json;  // ordered

// ---------------------------------------------------------------- viewer status

// Set while a viewer session is started: from an accepted start until that
// session ends. Read without a lock.
extern std::atomic<bool> VIEWER_STARTED;

// The polled viewer status.
struct ViewerStatus {
  // None until the session's path is known, then "lan", "tailscale" or "relay".
  std::optional<std::string> transport;
};

struct ViewerStatusCell {
  std::mutex mu;
  ViewerStatus status;
};
extern ViewerStatusCell VIEWER_STATUS;

// VIEWER_STATUS's transport, copied under its mutex.
std::optional<std::string> viewer_transport();

// ---------------------------------------------------------------- control dials

// The relay URL of a control dial: the stored relay-URL override when set,
// else the relay URL recorded for the host (with a host id: the first
// record of that id; without: the first active record that has one),
// trimmed; through resolve_relay_url, so the built-in relay when neither.
std::string control_dial_relay_url(std::optional<std::string_view> host_device_id);

// ---------------------------------------------------------------- presence refresh

struct PresenceRefresh {
  bool refreshed = false;
  bool gated = false;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> at_unix;
  std::optional<std::string> gate;  // "session", "no_hosts", "refused"

  // {refreshed, gated, reason, at_unix, gate}.
  Json to_json() const;
  friend bool operator==(const PresenceRefresh&, const PresenceRefresh&) = default;
};

// Renews the presence snapshot with a presence dial unless a gate holds it
// back; every outcome is in the result (it never fails).
boost::asio::awaitable<PresenceRefresh> refresh_presence();

// ---------------------------------------------------------------- waking a host

struct WolStatusView {
  std::string status;  // "proxied", "already_online", "not_wakeable", "no_proxy", "rate_limited", "unknown"
  std::uint32_t proxy_count = 0;
  std::string detail;

  static WolStatusView from(const corvane_viewer_core::device_list::WolStatus& status);
  // {status, proxy_count, detail}.
  Json to_json() const;
  friend bool operator==(const WolStatusView&, const WolStatusView&) = default;
};

struct WakeOutcome {
  bool local_sent = false;
  std::optional<std::string> local_error;
  std::optional<WolStatusView> relay;
  std::optional<std::string> relay_skipped;

  // {local_sent, local_error, relay, relay_skipped}.
  Json to_json() const;
  friend bool operator==(const WakeOutcome&, const WakeOutcome&) = default;
};

inline constexpr std::string_view NO_MAC_ON_RECORD = "no MAC on record \u2014 re-pair to capture it";

// Broadcasts `packet` three times, 100 ms apart, from a UDP socket bound to
// 0.0.0.0:0 to 255.255.255.255 port 9; the first failing step ends it with
// its text ("WoL socket bind: ...", "WoL set_broadcast: ...", "WoL send:
// ..."). Blocks for about 200 ms.
std::expected<void, std::string> send_wol_broadcast(std::span<const std::uint8_t> packet);

// Wakes the paired host `device_id` by a local broadcast and through the
// relay at once; gives what each way achieved, or fails when neither got
// anywhere (or the host is not in the roster).
boost::asio::awaitable<std::expected<WakeOutcome, std::string>> wake_host(std::string device_id);

// ---------------------------------------------------------------- pairing by code

inline constexpr std::string_view ENTER_THE_CODE = "Enter the 6-digit code shown on the other device.";

// The code trimmed of surrounding white space when that is exactly six
// ASCII digits; otherwise ENTER_THE_CODE.
std::expected<std::string, std::string> validate_pairing_code(std::string_view code);

struct CodePairOffer {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string sas;
  // {device_id, name, platform, sas}.
  Json to_json() const;
  friend bool operator==(const CodePairOffer&, const CodePairOffer&) = default;
};

struct PendingCodePair {
  std::string host_device_id;
  std::string name;
  std::string host_public_key;  // standard Base64 of the 32 key bytes
  friend bool operator==(const PendingCodePair&, const PendingCodePair&) = default;
};

struct PendingCodePairSlot {
  std::mutex mu;
  std::optional<PendingCodePair> offer;
};
extern PendingCodePairSlot PENDING_CODE_PAIR;

// The name this viewer gives a host: the system's host name (invalid UTF-8
// replaced), "Corvane Desktop" when empty.
std::string viewer_name();

// Sends the code with this viewer's identity through the relay in force,
// waits up to 15 s for the host's answer and gives the offer to show (the
// short authentication string of both keys), keeping it pending.
boost::asio::awaitable<std::expected<CodePairOffer, std::string>> pair_with_host_by_code(std::string code);
// Pins the pending host when `device_id` is the offer's: "paired with <name>".
std::expected<std::string, std::string> confirm_pairing_by_code(std::string_view device_id);
// Drops the pending offer.
void cancel_pairing_by_code();

}  // namespace corvane_desktop::viewer_commands
