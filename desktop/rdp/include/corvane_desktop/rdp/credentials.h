// Where remembered RDP and SSH passwords are kept: the store interface, its
// errors and status, and the keychain account of a profile's RDP password.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/rdp/profile.h"
#include "corvane_desktop/rdp/secret.h"

namespace corvane_desktop::rdp::credentials {

using secret::Secret;

enum class CredentialErrorKind { Unavailable, Backend };

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::Backend;
  std::string text;  // Backend: the keychain's description
  std::string message() const;
};

inline constexpr const char* kUnavailableText =
    "This build cannot save passwords yet, so the password is used for this connection only.";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored password; none when no item exists.
  virtual std::expected<std::optional<Secret>, CredentialError> load(std::string_view account) = 0;
  // Creates the item or replaces its password.
  virtual std::expected<void, CredentialError> store(std::string_view account, const Secret& secret) = 0;
  // Removes the item; success when there is none.
  virtual std::expected<void, CredentialError> remove(std::string_view account) = 0;
  virtual bool available() = 0;
};

struct CredentialStoreStatus {
  bool available = false;
  std::optional<std::string> unavailable_reason;
  profile::Json to_json() const;  // {"available": …, "unavailable_reason": … or null}
};

CredentialStoreStatus status_of(CredentialStore& store);

// "{id}|{username}@{host}:{port}" or "{id}|{domain}\{username}@…", an IPv6
// host in brackets; the parts copied as they are.
std::string credential_account(const profile::RdpProfile& profile);

// Deletes what the saved profile left in the keychain that the accepted one
// no longer reaches: its RDP item when the account changed or remembering was
// turned off, and its SSH item likewise. Errors are ignored (nothing to
// retry; the items are unreachable either way).
void retire(CredentialStore& store, const profile::RdpProfile& saved, const profile::RdpProfile& accepted);

}  // namespace corvane_desktop::rdp::credentials
