// The RDP commands the page calls: the connect request and its reader, the
// acceptance step that validates and saves a connection, and the bodies of
// the profile, pin and password commands. Every failure is one sentence for
// the user; passwords travel in Secret holders and are wiped on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_desktop/rdp/credentials.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_desktop/rdp/secret.h"

namespace corvane_desktop::app {
class App;
}

namespace corvane_desktop::rdp::commands {

using profile::Json;
using profile::Result;
using profile::RdpProfile;
using secret::Secret;

// The "req" argument of rdp_connect and rdp_start_session.
struct RdpConnectRequest {
  std::optional<std::string> profile_id;
  std::string name;
  std::string address;
  std::string username;
  std::optional<std::string> domain;
  profile::SecurityMode security = profile::SecurityMode::Auto;
  profile::DesktopSize desktop_size;
  std::optional<profile::DisplayOptions> display;
  bool remember_password = false;
  std::optional<Secret> password;
  bool save_profile = false;
  std::optional<std::string> reach_via_vpn_profile;
  // Absent keeps the saved jump host; null (an empty inner value) removes
  // it; a record sets it.
  std::optional<std::optional<corvane_ssh_tunnel::SshJump>> reach_via_ssh;
  std::optional<Secret> ssh_password;
  std::optional<std::string> ssh_accept_fingerprint;
  std::optional<std::uint64_t> ssh_setup_generation;

  // An object (unknown keys skipped, "address" and "username" required), or
  // an array of the sixteen values in field order. The error is the
  // reader's message ("missing field `address`", "invalid type: null,
  // expected a string", …).
  static corvane_core::json::Expected<RdpConnectRequest> from_command(const Json& value);
};

// The registry's record reader for the request.
corvane_core::json::Expected<void> read_into(const Json& value, RdpConnectRequest& out);

// The reply of rdp_connect and rdp_start_session. It carries no password.
struct RdpConnectAccepted {
  std::string profile_id;
  std::string host;
  std::uint16_t port = 3389;
  std::string username;
  std::optional<std::string> domain;
  bool has_pinned_certificate = false;
  bool needs_password = false;
  std::optional<std::string> credential_store_note;

  Json to_json() const;
};

struct Accepted {
  RdpProfile profile;
  std::optional<Secret> password;  // a copy of the typed password
  RdpConnectAccepted reply;
};

// Validates the request against the saved profiles, writes the profile when
// asked to (under the store's edit lock), retires keychain items the saved
// profile no longer reaches and remembers a typed password of a saved
// profile.
Result<Accepted> accept_connect(const RdpConnectRequest& request, credentials::CredentialStore& store);

// Keeps two session starts from overlapping: taken without waiting.
std::binary_semaphore& starting();

inline constexpr const char* kAlreadyConnected = "Corvane is already connected to a computer by address.";
inline constexpr const char* kVpnDraft = "DRAFT: VPN is not enabled in this build.";
inline constexpr const char* kSessionEnded = "That connection has already ended.";
inline constexpr const char* kSessionUnavailable =
    "Connecting to a computer by address is not available in this build yet.";
inline constexpr const char* kForgetCertificateWarning =
    "The next connection will accept whatever identity the computer presents, and you will be asked to check it "
    "again. Only do this if you know why the computer changed.";

// ---- command bodies

Result<std::vector<RdpProfile>> rdp_list_profiles();
credentials::CredentialStoreStatus rdp_credential_store_status(credentials::CredentialStore& store);
Result<RdpConnectAccepted> rdp_connect(const RdpConnectRequest& request, credentials::CredentialStore& store);
// One start at a time, refused while a session is live or starting; the
// acceptance, the VPN refusal, the SSH jump's tunnel (parked for the
// session) and the live session's start.
boost::asio::awaitable<Result<RdpConnectAccepted>> rdp_start_session(
    RdpConnectRequest request, std::shared_ptr<credentials::CredentialStore> store, std::shared_ptr<app::App> app);
Result<void> rdp_delete_profile(const std::string& id, credentials::CredentialStore& store);
Result<void> rdp_forget_password(const std::string& id, credentials::CredentialStore& store);
Result<void> rdp_pin_certificate(const std::string& id, const std::string& fingerprint_hex);
Result<void> rdp_forget_certificate(const std::string& id, bool confirmed);

}  // namespace corvane_desktop::rdp::commands

namespace corvane_desktop::rdp {
// Pins the certificate the user accepted for a saved profile.
profile::Result<void> pin_fingerprint(std::string profile_id, std::string fingerprint);
}  // namespace corvane_desktop::rdp
