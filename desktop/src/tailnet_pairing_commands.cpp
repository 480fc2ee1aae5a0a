/*
 * Reports and changes how this computer's tailnet identity is verified and which connection path
 * is preferred. The reading side combines the stored pin and settings with the live Tailscale
 * identity into one TailnetVerification, or with the error when that identity cannot be read. The
 * commands that change something write the store first, then tell a running host runtime where
 * needed, and finish by reading everything again, so the caller sees the resulting state.
 */
#include "corvane_desktop/tailnet_pairing_commands.h"

#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_viewer_core/endpoint_candidate.h"

namespace corvane_desktop::tailnet_pairing_commands {

namespace net = boost::asio;

namespace {

// The fields both constructors read from the state store.
TailnetVerification stored_view() {
  TailnetVerification v;
  const auto pin = tw::pinned_identity();
  // True as soon as a pin is stored, even if it belongs to another login; whether it matches the
  // live identity is told by status.
  v.verified = pin.has_value();
  v.direct_enabled = tw::tailnet_direct_enabled();
  const auto fallback = corvane_core::storage::load_relay_fallback();
  // The policy is derived from two stored settings, and a missing relay setting is passed on as
  // absent. The string_view points into fallback, which lives until the token has been copied.
  v.path_policy = std::string(
      corvane_viewer_core::endpoint_plan::PathPolicy::from_stored(corvane_core::storage::load_tailscale_direct_enabled(),
                                                   fallback ? std::optional<std::string_view>(*fallback) : std::nullopt)
          .token());
  // An empty login is left unset, so the reader sees no value instead of a blank one.
  if (pin && !pin->login_name.empty()) v.pinned_login = pin->login_name;
  return v;
}

}  // namespace

// Maps each kind of failure to the status word used here and in the peer list. Three kinds share
// "unavailable". The switch has no default, so a compiler can warn when a new kind is added, and
// the last return covers a value outside the enum.
std::string_view failure_status(const tw::WhoisError& error) noexcept {
  switch (error.kind) {
    case tw::WhoisError::Kind::NotDetected: return "not-detected";
    case tw::WhoisError::Kind::TokenUnreadable: return "identity-unreadable";
    case tw::WhoisError::Kind::Transport:
    case tw::WhoisError::Kind::Refused:
    case tw::WhoisError::Kind::Malformed: return "unavailable";
    case tw::WhoisError::Kind::Unsupported: return "unsupported";
  }
  return "unavailable";
}

// The status has three outcomes: no pin gives "unverified", a pin that matches the live identity
// gives "verified", and a pin for a different one gives "identity-changed". In the last case the
// verified field is still true.
TailnetVerification TailnetVerification::from_live(const tw::SelfIdentity& self_identity) {
  const auto pin = tw::pinned_identity();
  TailnetVerification v = stored_view();
  if (!pin) {
    v.status = "unverified";
  } else if (tw::pin_matching(pin, self_identity)) {
    v.status = "verified";
  } else {
    v.status = "identity-changed";
  }
  v.tailnet_name = self_identity.tailnet_name;
  v.magic_dns_suffix = self_identity.magic_dns_suffix;
  if (!self_identity.login_name.empty()) v.login_name = self_identity.login_name;
  v.this_computer = self_identity.host_name;
  // A live identity was read, so there is something to pin, whatever the present status is.
  v.can_verify = true;
  return v;
}

// The stored settings are still shown, but the live names stay unset and verification is not
// offered, because there is no identity to pin.
TailnetVerification TailnetVerification::from_error(const tw::WhoisError& error) {
  TailnetVerification v = stored_view();
  v.status = std::string(failure_status(error));
  v.can_verify = false;
  return v;
}

Json TailnetVerification::to_json() const {
  namespace json = corvane_core::json;
  Json out = Json::object();
  out["verified"] = verified;
  out["direct_enabled"] = direct_enabled;
  out["path_policy"] = path_policy;
  out["status"] = status;
  out["tailnet_name"] = json::optional_text(tailnet_name);
  out["magic_dns_suffix"] = json::optional_text(magic_dns_suffix);
  out["login_name"] = json::optional_text(login_name);
  out["this_computer"] = json::optional_text(this_computer);
  out["can_verify"] = can_verify;
  out["pinned_login"] = json::optional_text(pinned_login);
  return out;
}

// Has no error result of its own: a failed read is turned into a view whose status names the
// failure.
net::awaitable<TailnetVerification> get_tailnet_verification() {
  const auto identity = co_await tw::self_identity();
  if (!identity) co_return TailnetVerification::from_error(identity.error());
  co_return TailnetVerification::from_live(*identity);
}

// Pins the identity that is live now. The runtime is told only after the pin is stored, so a
// failed read or save leaves it as it was.
net::awaitable<std::expected<TailnetVerification, std::string>> verify_tailnet_identity() {
  const auto identity = co_await tw::self_identity();
  if (!identity) co_return std::unexpected(std::string(identity.error().reason_text()));
  if (auto pinned = tw::pin_verified_identity(*identity); !pinned) co_return std::unexpected(pinned.error());
  apply_to_live_runtime(true);
  co_return co_await get_tailnet_verification();
}

// Asks for no live identity before clearing the pin, so a failed Tailscale read does not prevent
// it; such a failure only shows in the view returned.
net::awaitable<std::expected<TailnetVerification, std::string>> unverify_tailnet_identity() {
  if (auto cleared = tw::clear_verified_identity(); !cleared) co_return std::unexpected(cleared.error());
  apply_to_live_runtime(false);
  co_return co_await get_tailnet_verification();
}

// Stores one choice as two settings. no_tailscale gives direct off and relay-never off;
// never_relay gives both on; another known policy gives direct on and relay-never off. An unknown
// token is refused before either is written.
net::awaitable<std::expected<TailnetVerification, std::string>> set_connection_path(std::string choice) {
  using corvane_viewer_core::endpoint_plan::PathPolicy;
  const auto policy = PathPolicy::from_token(choice);
  if (!policy) co_return std::unexpected("unknown connection path " + corvane_core::text::debug_quote(choice));
  if (auto flag = tw::set_tailnet_direct_enabled(policy->value != PathPolicy::no_tailscale); !flag) {
    co_return std::unexpected(flag.error());
  }
  if (auto fallback = corvane_core::storage::save_relay_fallback_never(policy->value == PathPolicy::never_relay);
      !fallback) {
    co_return std::unexpected(fallback.error().to_string());
  }
  co_return co_await get_tailnet_verification();
}

// A failure is only logged: the callers have already saved the change, and their result should
// describe the stored state.
void apply_to_live_runtime(bool enabled) {
  namespace hr = corvane_host_runtime::host_runtime;
  auto sent = host_commands::send_ui_if_running(hr::UiCmd::RearmTailnetDoor{enabled});
  if (!sent) {
    corvane_core::logging::warn(LOG_TARGET, "could not apply the tailnet verification setting to the live host runtime",
                                {{"error", sent.error()}});
  }
}

}  // namespace corvane_desktop::tailnet_pairing_commands
