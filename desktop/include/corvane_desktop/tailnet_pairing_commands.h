// The UI's row for Tailscale-verified pairing and its choice of connection
// path: four commands that all answer with one record, TailnetVerification,
// built afresh from the local Tailscale daemon, the stored pin and the
// stored path settings, so the UI redraws from each answer.
//
//   get_tailnet_verification     the state; never fails
//   verify_tailnet_identity      pins this machine's current identity
//   unverify_tailnet_identity    clears the pin (and "Connect over Tailscale")
//   set_connection_path          stores the path policy ("automatic",
//                                "never_relay", "no_tailscale")
//
// A changed pin is told to a running host runtime (apply_to_live_runtime);
// the commands hold no state of their own and run as tasks of the
// asynchronous runtime.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/json.h"
#include "corvane_host_core/tailscale_whois.h"

namespace corvane_desktop::tailnet_pairing_commands {

namespace tw = corvane_host_core::tailscale_whois;
using Json = corvane_core::json::Json;

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::tailnet_pairing_commands";

// The status word for a daemon that did not answer: "not-detected",
// "identity-unreadable", "unavailable" (transport, refused, malformed) or
// "unsupported".
std::string_view failure_status(const tw::WhoisError& error) noexcept;

struct TailnetVerification {
  bool verified = false;        // a pin is stored
  bool direct_enabled = false;  // "Connect over Tailscale"
  std::string path_policy;      // "automatic", "never_relay", "no_tailscale"
  std::string status;           // "verified", "identity-changed", "unverified" or a failure word
  std::optional<std::string> tailnet_name;
  std::optional<std::string> magic_dns_suffix;
  std::optional<std::string> login_name;
  std::optional<std::string> this_computer;
  bool can_verify = false;  // the daemon answered
  std::optional<std::string> pinned_login;

  // With the daemon's answer / without it; the pin and settings are read
  // from the state store.
  static TailnetVerification from_live(const tw::SelfIdentity& self_identity);
  static TailnetVerification from_error(const tw::WhoisError& error);

  // The object with its keys in the fixed order, absent texts as null.
  Json to_json() const;
  friend bool operator==(const TailnetVerification&, const TailnetVerification&) = default;
};

// Each success answer is a TailnetVerification; each failure a sentence.
boost::asio::awaitable<TailnetVerification> get_tailnet_verification();
boost::asio::awaitable<std::expected<TailnetVerification, std::string>> verify_tailnet_identity();
boost::asio::awaitable<std::expected<TailnetVerification, std::string>> unverify_tailnet_identity();
// `choice` is the command's argument of that name.
boost::asio::awaitable<std::expected<TailnetVerification, std::string>> set_connection_path(std::string choice);

// Tells a running host runtime that the pin changed (its tailnet pairing
// door); without one it does nothing. A runtime that stopped is only
// logged (warn "could not apply the tailnet verification setting to the
// live host runtime" with `error`). Never waits for the runtime.
void apply_to_live_runtime(bool enabled);

}  // namespace corvane_desktop::tailnet_pairing_commands
